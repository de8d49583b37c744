// Replays every stored fuzz input (tests/fuzz/corpus/<target>/) through the same checks
// the fuzzers run, so inputs that once broke an entry point, or reach a corner worth
// keeping, stay tested in the ordinary build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzTargets.h"
#include "korvex/Object.h"
#include "mpm/collision/CollideMeshGridDuplicates.h"
#include "mpm/collision/CollideParticles.h"
#include "mpm/collision/CollideVelocity.h"
#include "tests/support/Grids.h"

namespace {

using Target = int (*)(uint8_t const*, std::size_t);

void replayDirectory(std::filesystem::path const& dir, Target target) {
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t replayed = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        try {
            target(bytes.data(), bytes.size());
        } catch (FuzzSupport::FuzzFailure const& e) {
            ADD_FAILURE() << entry.path().filename() << ": " << e.what();
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "empty corpus " << dir;
}

/// The stored corpus of one target; CTest names the corpus folder in MPM_FUZZ_CORPUS_DIR.
void replayCorpus(char const* name, Target target) {
    char const* corpus = std::getenv("MPM_FUZZ_CORPUS_DIR");
    ASSERT_NE(corpus, nullptr) << "MPM_FUZZ_CORPUS_DIR names the folder of the stored fuzz inputs";
    replayDirectory(std::filesystem::path(corpus) / name, target);
}

TEST(FuzzRegression, BinAndSplat) { replayCorpus("bin_and_splat", FuzzSupport::fuzzBinAndSplat); }
// triangles/nan-distance-from-an-infinite-vertex: two point triangles in block 1 binned at a
// finite vertex, whose positions view holds an infinite coordinate there; the signed
// distance splat once wrote NaN distances from it instead of skipping the triangle.
TEST(FuzzRegression, Triangles) { replayCorpus("triangles", FuzzSupport::fuzzTriangles); }
TEST(FuzzRegression, SubdivQuadrature) { replayCorpus("subdiv_quadrature", FuzzSupport::fuzzSubdivQuadrature); }
TEST(FuzzRegression, MeshGridTopology) { replayCorpus("meshgrid_topology", FuzzSupport::fuzzMeshGridTopology); }
// collide/nan-velocity-from-negative-friction-without-tangential-speed and
// collide/nan-increment-from-negative-friction-without-tangential-speed: particles moving
// straight into a collider of negative friction once got NaN velocities (0 * infinity in
// the tangential scaling).
TEST(FuzzRegression, Collide) { replayCorpus("collide", FuzzSupport::fuzzCollide); }
// meshgrid_stages/duplicates-output-kept-for-an-empty-topology: duplicate collision on a
// topology without nodes once handed back the velocity array of an earlier step instead
// of one sized to the (zero) duplicates.
TEST(FuzzRegression, MeshGridStages) { replayCorpus("meshgrid_stages", FuzzSupport::fuzzMeshGridStages); }

} // namespace

// Found by fuzzing: activity flags and binning predicate views with the right total but
// another split into blocks were read past the end of their blocks.
namespace {

using Korvex::Math::float3;
using TestSupport::BlockedData;

TEST(FuzzRegression, BinPointsRefusesActivityFlagsOfAnotherLayout) {
    TestSupport::GridSetup<float> setup;
    Tarnis::KvxTransfer<Tarnis::GridTraits, float> transfer(2);
    BlockedData<float3> positions({{0.5f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}, {2.5f, 0.5f, 0.5f}}, {0, 3});
    BlockedData<bool> flags({true, true, true}, {3, 0}); // same total, other blocks
    Tarnis::ActiveParticleHandler active;
    active.allActive = false;
    active.activeFlags = flags.uniformCapableView();
    EXPECT_FALSE(transfer.binPoints(2, setup.topology, positions.view(), {}, &active));
    EXPECT_TRUE(transfer.bins.records.empty());
}

TEST(FuzzRegression, BinPointsRefusesAPredicateOfAnotherLayout) {
    TestSupport::GridSetup<float> setup;
    Tarnis::KvxTransfer<Tarnis::GridTraits, float> transfer(2);
    BlockedData<float3> positions({{0.5f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}, {2.5f, 0.5f, 0.5f}}, {0, 3});
    BlockedData<bool> exclude({false, false, false}, {3, 0});
    BlockedData<float> limits({0.5f, 0.5f, 0.5f}, {3, 0});
    auto const excludeView = exclude.uniformCapableView();
    auto const limitView = limits.uniformCapableView();
    Tarnis::TransferShouldBin<float> shouldBin(excludeView, limitView, limitView);
    EXPECT_FALSE(transfer.binPoints(2, setup.topology, positions.view(), shouldBin, nullptr));
    EXPECT_TRUE(transfer.bins.records.empty());
}

} // namespace

// Found by fuzzing: duplicate collision left a stale velocity array for a topology
// without nodes, where every other mesh-grid output is sized to the duplicate count.
namespace {

TEST(FuzzRegression, DuplicateCollisionEmptiesItsOutputForATopologyWithoutNodes) {
    Helio::Array<Helio::Ptr<Korvex::Object>> geometry;
    geometry.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>()));
    Tarnis::MeshGridTopology const empty;
    Helio::Array<float> const mass;
    Helio::Array<Korvex::Math::float3> const momentum, massPosition;
    Helio::Array<Korvex::Math::float3> velocity(3, Korvex::Math::float3{1, 2, 3});
    Helio::MutablePtr<KVX::Object> grid;
    Tarnis::collideMeshGridDuplicates(geometry, empty, mass, momentum, massPosition, velocity, grid, nullptr);
    EXPECT_TRUE(velocity.empty());
}

} // namespace

// Found by fuzzing: a negative friction budget with no tangential relative speed scaled
// the zero tangential velocity by infinity, giving NaN velocities.
namespace {

TEST(FuzzRegression, ResponsesStayFiniteForNegativeFrictionWithoutTangentialSpeed) {
    using Korvex::Math::float3;
    float3 const n{0, 0, 1}, zero{0, 0, 0};
    // Approaching at 2 along the normal: the normal speed goes and nothing else is left.
    Tarnis::FrictionResponse const r = Tarnis::applyFrictionResponse(-0.5f, 0.0f, n, zero, float3{0, 0, -2});
    EXPECT_EQ(r.velocity, zero);
    EXPECT_TRUE(r.accepted);
    // The particle response inside by 0.1: separates at min(10, 2 + 0.1 * 20) - 2 = 2.
    Tarnis::ContactSample const s{n, zero, -0.5f, 0.0f, 0.0f, 0.0f, -0.1f};
    Tarnis::ParticleContactState const p{10.0f, 20.0f, 0.25f, 0.1f, 0.75f, 72.0f, {1, 2, 3}};
    float3 v{0, 0, -2};
    EXPECT_TRUE(Tarnis::applyParticleResponse(s, p, v));
    EXPECT_EQ(v, (float3{0, 0, 2}));
}

} // namespace
