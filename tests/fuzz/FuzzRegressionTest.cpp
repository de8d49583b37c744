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
