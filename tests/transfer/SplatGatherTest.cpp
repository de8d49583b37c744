// Mass splats and plain gathers against hand-computed cases and against the plain
// reference of tests/support/Reference.h on random clouds, in float and double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>

#include <tbb/global_control.h>

#include "mpm/transfer/KvxTransfer.h"
#include "tests/transfer/TransferScene.h"

namespace {

using namespace TestSupport;
using Korvex::Math::float3;

// The fixture is empty; TYPED_TEST_SUITE runs every test below once with float and once with
// double.
template <class Real>
class SplatGather : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SplatGather, Precisions);

// ---- Hand cases ------------------------------------------------------------------

TYPED_TEST(SplatGather, OneQuadraticParticleAtTheOrigin) {
    // One active particle of mass 2 at the origin, at degree 2.
    Scene<TypeParam> s(handCloud({{0, 0, 0}}, {2.0}, {true}), 2);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(TypeParam(0)));
    // Quadratic B-spline weights for a particle lying exactly on a node: 0.75 at distance 0 and
    // 0.125 at distance 1.
    double const w[3] = {0.125, 0.75, 0.125};
    NodeMap const got = s.values();
    for (auto const& [n, v] : got) {
        bool const inStencil = n[0] >= -1 && n[0] <= 1 && n[1] >= -1 && n[1] <= 1 && n[2] >= -1 && n[2] <= 1;
        // For example node (0,0,0) gets 2·0.75³ = 0.84375 and node (1,-1,1) gets 2·0.125³ =
        // 0.00390625; nodes outside the 3×3×3 stencil must be exactly zero.
        double const want = inStencil ? 2 * w[n[0] + 1] * w[n[1] + 1] * w[n[2] + 1] : 0.0;
        EXPECT_EQ(v, want) << n[0] << " " << n[1] << " " << n[2];
    }
    EXPECT_EQ(total(got), 2.0);
    // The tile at -2 spans five nodes per axis (the next tile on x starts at 3), so one tile holds
    // the whole stencil of nodes -1 to 1.
    EXPECT_EQ(leafTiles(s.setup.grid), (TileSet{{-2, -2, -2}}));
    // Every voxel of the present tile is listed: 5³ = 125 values, 27 in the stencil and 98 zeros.
    EXPECT_EQ(got.size(), 125u);
    expectStorageFollows(s.setup);
    ASSERT_EQ(s.transfer.binFlags.size(), 1u);
    // A single particle gives a single bin, so there is exactly one flag.
    EXPECT_EQ(s.transfer.binFlags[0], 1);
}

TYPED_TEST(SplatGather, InactiveParticleAloneCreatesNoTile) {
    // Inactive particle, mass 2, splatted with scale 0.5.
    Scene<TypeParam> s(handCloud({{0, 0, 0}}, {2.0}, {false}), 2);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(TypeParam(0.5)));
    EXPECT_TRUE(leafTiles(s.setup.grid).empty());
    EXPECT_TRUE(s.values().empty());
}

TYPED_TEST(SplatGather, LocalBaseDecidesWhichNeighbourTilesAreReached) {
    // Degree 2, d = 1 on x: local base lx = x + 1 in the bin at -2.
    double const w[3] = {0.125, 0.75, 0.125};
    // x = lx - 1 puts the degree-2 base node at global x - 1 = lx - 2, so the stencil covers
    // global x from lx - 2 to lx.
    for (int lx = 2; lx <= 4; ++lx) {
        SCOPED_TRACE(lx);
        float const x = float(lx - 1);
        Scene<TypeParam> s(handCloud({{x, 0, 0}}, {1.0}, {true}), 2);
        ASSERT_TRUE(s.bin(2));
        ASSERT_EQ(s.transfer.bins.records.size(), 1u);
        EXPECT_EQ(s.transfer.bins.records[0].lx(), lx);
        ASSERT_TRUE(s.splat(TypeParam(0)));
        TileSet want{{-2, -2, -2}};
        // Only lx 3 and 4 push the stencil past global node 2 into the tile that starts at 3.
        if (lx > 2) want.insert({3, -2, -2});
        EXPECT_EQ(leafTiles(s.setup.grid), want);
        NodeMap const got = s.values();
        // Layers of the next tile: lx 3 reaches its first layer, lx 4 its first two.
        for (int layer = 3; layer <= 7; ++layer) {
            // With a single tile the nodes at 3 and above are absent, and map::at would throw on
            // them.
            if (want.size() == 1) break;
            // The weight index is the layer minus the base node lx - 2; for lx 4, layer 3 gives
            // w[1]·0.75·0.75 = 0.421875 and layer 4 gives w[2]·0.75² = 0.0703125.
            double const want0 = (layer <= lx) ? w[layer - (lx - 2)] * w[1] * w[1] : 0.0;
            EXPECT_EQ(got.at({layer, 0, 0}), want0) << "layer " << layer;
        }
        // The hand-checked nodes above are backed by a full comparison with the reference splat.
        expectMatches(got, referenceSplatMass(2, s.reference(2), s.cloud.mass, 0), kTol<TypeParam>);
        EXPECT_DOUBLE_EQ(total(got), 1.0);
    }
}

TYPED_TEST(SplatGather, InactiveRecordsAreScaledAndCannotReachNewTiles) {
    // Degree 1: the active particle at local base 0 reaches only its own tile; the inactive
    // one at local base 4 would spill into the tile at +5 x, which is not activated.
    Scene<TypeParam> s(handCloud({{-1.75f, 0.5f, 0.5f}, {2.5f, 0.5f, 0.5f}}, {1.0, 4.0}, {true, false}), 1);
    ASSERT_TRUE(s.bin(1));
    // The 0.5 scale applies to inactive records only, which the expected sums below rely on.
    ASSERT_TRUE(s.splat(TypeParam(0.5)));
    EXPECT_EQ(leafTiles(s.setup.grid), (TileSet{{-2, -2, -2}}));
    NodeMap const got = s.values();
    // Inactive: base (2, 0, 0), d = (0.5, 0.5, 0.5), mass 4 * 0.5; only x = 2 lies in the tile.
    EXPECT_EQ(got.at({2, 0, 0}), 2.0 * 0.125);
    EXPECT_EQ(got.at({2, 1, 1}), 2.0 * 0.125);
    // Active: base (-2, 0, 0), d = (0.25, 0.5, 0.5).
    EXPECT_EQ(got.at({-2, 0, 0}), 0.75 * 0.25);
    EXPECT_EQ(got.at({-1, 1, 0}), 0.25 * 0.25);
    expectMatches(got, referenceSplatMass(1, s.reference(1), s.cloud.mass, 0.5), kTol<TypeParam>);
    // The active particle contributes its mass 1, and the inactive one contributes 4·0.5 = 2, of
    // which only 1 falls inside the tile.
    EXPECT_EQ(total(got), 1.0 + 1.0);
}

TYPED_TEST(SplatGather, MaskedMassOnTheBaseNodeOnly) {
    Scene<TypeParam> s(handCloud({{0, 0, 0}}, {2.0}, {true}), 2);
    ASSERT_TRUE(s.bin(2));
    // With only the lowest bit set, only the first stencil node, the base node (-1,-1,-1),
    // receives mass.
    unsigned int const one = 1;
    // A view of a single value with count 1, so every record reads the same mask.
    auto const mask = uniformView(&one, 1);
    ASSERT_TRUE(s.transfer.splatMaskedMass(s.views->mass, mask, s.setup.grid, s.setup.topology, s.setup.mass,
                                           s.setup.object, TypeParam(0)));
    for (auto const& [n, v] : s.values()) {
        // The base node keeps its full weight product, 2·0.125³ = 0.00390625; every other node
        // must be exactly zero.
        double const want = n == Node{-1, -1, -1} ? 2 * 0.125 * 0.125 * 0.125 : 0.0;
        EXPECT_EQ(v, want) << n[0] << " " << n[1] << " " << n[2];
    }
    EXPECT_EQ(leafTiles(s.setup.grid), (TileSet{{-2, -2, -2}}));
}

TYPED_TEST(SplatGather, SplatOneCountsTheParticlesOfABin) {
    // Nine positions in [-1.5, 3.4) on each axis, so the stencils cross tile borders.
    Random rng(7);
    std::vector<float3> p;
    for (int i = 0; i < 9; ++i)
        p.push_back({float(rng.uniform(-1.5, 3.4)), float(rng.uniform(-1.5, 3.4)), float(rng.uniform(-1.5, 3.4))});
    for (int degree = 1; degree <= 2; ++degree) {
        Scene<TypeParam> s(handCloud(p, std::vector<double>(p.size(), 1.0), std::vector<bool>(p.size(), true)), degree);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.transfer.splatOne(s.setup.grid, s.setup.topology, s.setup.mass, s.setup.object));
        NodeMap const got = s.values();
        // splatOne adds weight 1 per particle, so the grid total counts the nine particles up to
        // rounding.
        EXPECT_NEAR(total(got), 9.0, 9 * kTol<TypeParam>);
        expectMatches(got, referenceSplatOne(degree, s.reference(degree)), kTol<TypeParam>);
    }
}

TYPED_TEST(SplatGather, TriangleAreaLandsUnweightedOnEveryStencilNode) {
    using R = TypeParam;
    // Pieces as triangle binning leaves them: area-weighted barycentric weights in the
    // offset slots, a cell as base node, active; some near the upper faces of their bins.
    Random rng(17);
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        GridSetup<R> g;
        Transfer<R> t(degree);
        double area = 0;
        for (uint32_t i = 0; i < 200; ++i) {
            int base[3];
            // Base nodes in [-12, 11] on each axis, so records fall into many bins, some near
            // their upper faces.
            for (int& c : base) c = int(rng.below(24)) - 12;
            float const a = float(rng.uniform(0, 0.3));
            // The three slots sum to a; the total area is accumulated in double from the float
            // slot values.
            float3 const slots{a * 0.25f, a * 0.5f, a * 0.25f};
            area += (double(slots.x) + slots.y) + slots.z;
            Tarnis::BinRecord r{};
            r.particle = Tarnis::BlockId(i / 3, 0);
            r.offset = slots;
            int local[3];
            for (int c = 0; c < 3; ++c) {
                r.origin[c] = referenceBinOrigin(base[c]);
                local[c] = base[c] - r.origin[c];
            }
            // The true flag marks every piece active.
            r.packedBase = Tarnis::BinRecord::pack(true, local[0], local[1], local[2]);
            t.bins.records.push_back(r);
        }
        // Records are sorted and deduplicated before the splat, as binning would leave them.
        t.bins.sortDedup();
        ASSERT_TRUE(t.splatTriangleArea(g.grid, g.topology, g.mass, g.object));
        auto const records = recordsOf(t.bins, {0});
        ASSERT_EQ(records.size(), 200u);
        NodeMap const got = channelValues(g.mass, g.grid);
        // Each stencil node gets the unweighted slot sum, so the total is (degree + 1)³ times the
        // area; for example, degree 2 and a = 0.2 add 27·0.2 = 5.4.
        double const nodes = std::pow(degree + 1, 3);
        EXPECT_NEAR(total(got), nodes * area, kTol<R> * nodes * area);
        expectMatches(got, referenceSplatTriangleArea(degree, records), kTol<R>);
        EXPECT_EQ(leafTiles(g.grid), referenceTiles(degree, records));
    }
}

TYPED_TEST(SplatGather, UnusableDegreeChangesNothing) {
    Scene<TypeParam> s(randomCloud(3, 500), 2);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(TypeParam(0)));
    // Bits, tiles and scratch capacity are captured so the refused calls below can be shown to
    // leave all three untouched.
    auto const before = channelBits(s.setup.mass, s.setup.grid);
    TileSet const tiles = leafTiles(s.setup.grid);
    std::size_t const scratch = s.transfer.scratchCapacity();
    unsigned int const one = 1;
    // A uniform mask view with count cloud.size(), so only the degree can cause the refusal.
    auto const mask = uniformView(&one, s.cloud.size());
    // Degrees 0 and 3 lie outside the supported 1 and 2.
    for (int degree : {0, 3}) {
        s.transfer.setInterpolationDegree(degree);
        auto& g = s.setup;
        EXPECT_FALSE(s.transfer.splatMass(s.views->mass, g.grid, g.topology, g.mass, g.object, TypeParam(0)));
        EXPECT_FALSE(s.transfer.splatMaskedMass(s.views->mass, mask, g.grid, g.topology, g.mass, g.object, 0));
        EXPECT_FALSE(s.transfer.splatOne(g.grid, g.topology, g.mass, g.object));
        EXPECT_FALSE(s.transfer.splatTriangleArea(g.grid, g.topology, g.mass, g.object));
        EXPECT_EQ(leafTiles(g.grid), tiles);
        EXPECT_EQ(channelBits(g.mass, g.grid), before);
        EXPECT_EQ(s.transfer.scratchCapacity(), scratch);
    }
}

// ---- Random clouds -----------------------------------------------------------------

/// The records binning produced are those of the reference binning, bin by bin.
template <class Real>
void expectBinsMatch(Scene<Real> const& s, std::vector<RefRecord> const& ref) {
    auto const& bins = s.transfer.bins;
    std::vector<RefRecord> const got = recordsOf(bins, s.cloud.blockOffsets());
    std::size_t kept = 0;
    // Excluded particles must produce no record, so only the non-excluded ones are counted.
    for (RefRecord const& r : ref) kept += !r.excluded;
    ASSERT_EQ(got.size(), kept);
    // Bin structure: contiguous, origins distinct and matching their records.
    ASSERT_EQ(bins.binStart.size(), bins.binCount() + 1);
    EXPECT_EQ(bins.binStart[bins.binCount()], got.size());
    std::set<Node> origins;
    for (std::size_t b = 0; b < bins.binCount(); ++b) {
        auto const& o = bins.binOrigin[b];
        // insert returns false for an origin already seen, so two bins sharing an origin fail.
        EXPECT_TRUE(origins.insert({o.x, o.y, o.z}).second);
        for (uint32_t i = bins.binStart[b]; i < bins.binStart[b + 1]; ++i) EXPECT_EQ(bins.records[i].origin, o);
    }
    std::size_t bad = 0;
    for (RefRecord const& g : got) {
        // Reference records are indexed by global particle index, matched to each binned record
        // through its global field.
        RefRecord const& r = ref[g.global];
        bool same = !r.excluded && g.active == r.active && g.particle == r.particle;
        for (int a = 0; a < 3; ++a)
            same = same && g.d[a] == r.d[a] && g.origin[a] == r.origin[a] && g.local[a] == r.local[a];
        // Only the first five mismatches are reported, to keep the output short; bad still counts
        // them all.
        if (!same && bad++ < 5) ADD_FAILURE() << "record of particle " << g.global << " differs from the reference";
    }
    EXPECT_EQ(bad, 0u);
}

TYPED_TEST(SplatGather, RandomCloudsMatchTheReference) {
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Scene<TypeParam> s(randomCloud(100 + degree, 10000), degree, 0.5f);
        ASSERT_TRUE(s.bin(degree));
        auto const ref = s.reference(degree);
        expectBinsMatch(s, ref);
        // The scale 0.5 applies to inactive records, matching the last argument of
        // referenceSplatMass.
        ASSERT_TRUE(s.splat(TypeParam(0.5)));
        EXPECT_EQ(leafTiles(s.setup.grid), referenceTiles(degree, ref));
        expectMatches(s.values(), referenceSplatMass(degree, ref, s.cloud.mass, 0.5), kTol<TypeParam>);
        expectStorageFollows(s.setup);

        auto& g = s.setup;
        ASSERT_TRUE(s.transfer.splatOne(g.grid, g.topology, g.mass, g.object));
        expectMatches(s.values(), referenceSplatOne(degree, ref), kTol<TypeParam>);

        Random rng(5);
        std::vector<uint32_t> masks(s.cloud.size());
        // One mask in four has all bits set and the rest are random, so most records splat onto
        // only part of their stencil.
        for (uint32_t& m : masks) m = rng.below(4) == 0 ? ~0u : uint32_t(rng.next());
        BlockedData<unsigned int> maskData(std::vector<unsigned int>(masks.begin(), masks.end()), s.cloud.blockSizes);
        ASSERT_TRUE(s.transfer.splatMaskedMass(s.views->mass, maskData.uniformCapableView(), g.grid, g.topology,
                                               g.mass, g.object, TypeParam(0.25)));
        expectMatches(s.values(), referenceSplatMaskedMass(degree, ref, s.cloud.mass, masks, 0.25), kTol<TypeParam>);
        EXPECT_EQ(leafTiles(g.grid), referenceTiles(degree, ref));
    }
}

TYPED_TEST(SplatGather, MassIsConserved) {
    CloudShape shape;
    // No inactive particles, so no record is scaled and the grid total must equal the sum of the
    // non-excluded masses.
    shape.inactive = 0;
    for (int degree = 1; degree <= 2; ++degree) {
        Scene<TypeParam> s(randomCloud(200 + degree, 10000, shape), degree, 0.25f);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(TypeParam(0)));
        double expected = 0;
        for (RefRecord const& r : s.reference(degree))
            if (!r.excluded) expected += s.cloud.mass[r.global];
        EXPECT_GT(expected, 0.0);
        EXPECT_NEAR(total(s.values()), expected, expected * kTol<TypeParam>);
    }
}

TYPED_TEST(SplatGather, MaskedWithEmptyMaskIsSplatMassBitForBit) {
    for (int degree = 1; degree <= 2; ++degree) {
        Scene<TypeParam> s(randomCloud(300 + degree, 3000), degree);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(TypeParam(0.5)));
        auto const plain = s.values();
        // An empty mask view must give the plain splat with the same scale, bit for bit.
        auto const empty = emptyView<Tarnis::PossiblyUniformIterator<unsigned int const>>();
        ASSERT_TRUE(s.transfer.splatMaskedMass(s.views->mass, empty, s.setup.grid, s.setup.topology, s.setup.mass,
                                               s.setup.object, TypeParam(0.5)));
        EXPECT_EQ(s.values(), plain);
        // A second plain splat on the same bins gives the same values too.
        ASSERT_TRUE(s.splat(TypeParam(0.5)));
        EXPECT_EQ(s.values(), plain);
    }
}

TYPED_TEST(SplatGather, ActivationFollowsMovingParticles) {
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Scene<TypeParam> s(randomCloud(400 + degree, 4000), degree);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(TypeParam(0.5)));
        TileSet const first = leafTiles(s.setup.grid);
        // Shift by 13 voxels on x and keep half of the particles: tiles are both added and removed.
        Cloud moved = s.cloud;
        for (auto& p : moved.positions) p.x += 13.0f;
        moved.positions.resize(2000);
        moved.mass.resize(2000);
        moved.active.resize(2000);
        moved.exclude.resize(2000);
        moved.lower.resize(2000);
        moved.upper.resize(2000);
        // Sizes 700, 0 and 1300 sum to the 2000 kept particles and include an empty middle block.
        moved.blockSizes = {700, 0, 1300};
        s.setCloud(moved);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(TypeParam(0.5)));
        auto const ref = s.reference(degree);
        TileSet const second = leafTiles(s.setup.grid);
        EXPECT_EQ(second, referenceTiles(degree, ref));
        bool added = false, removed = false;
        for (Node const& t : second) added = added || !first.count(t);
        for (Node const& t : first) removed = removed || !second.count(t);
        EXPECT_TRUE(added);
        EXPECT_TRUE(removed);
        // Every voxel of every present tile, reused slots included, holds the new values only.
        expectMatches(s.values(), referenceSplatMass(degree, ref, s.cloud.mass, 0.5), kTol<TypeParam>);
        expectStorageFollows(s.setup);
    }
}

// ---- Gathers -------------------------------------------------------------------------


TYPED_TEST(SplatGather, ConstantAndLinearFieldsAreReproduced) {
    using R = TypeParam;
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Scene<R> s(randomCloud(500 + degree, 3000), degree, 0.5f);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        auto const ref = s.reference(degree);
        auto const& grid = s.setup.grid;
        // h is the node spacing passed to the scene, and a is the slope per node, so the gradient
        // in world units is a / h = 6.
        double const h = 0.5, a = 3.0;

        GridChannel<Vec<R>> constant("c", Vec<R>{}, grid);
        fill(constant, grid, [](Node const&) { return Vec<R>{R(1.5), R(-2), R(0.25)}; });
        GridChannel<R> linear("x", R(0), grid);
        fill(linear, grid, [&](Node const& n) { return R(a * n[0]); });
        GridChannel<Vec<R>> yField("y", Vec<R>{}, grid);
        fill(yField, grid, [](Node const& n) { return Vec<R>{0, R(n[1]), 0}; });

        std::size_t const n = s.cloud.size();
        // Sentinel fills let the checks tell untouched particles from written ones.
        BlockedData<Vec<R>> values(std::vector<Vec<R>>(n, sentinelVec<R>()), s.cloud.blockSizes);
        BlockedData<R> scalars(std::vector<R>(n, R(-777)), s.cloud.blockSizes);
        BlockedData<Vec<R>> gradients(std::vector<Vec<R>>(n, sentinelVec<R>()), s.cloud.blockSizes);
        BlockedData<Mat<R>> matrices(std::vector<Mat<R>>(n, Mat<R>{}), s.cloud.blockSizes);
        ASSERT_TRUE(s.transfer.interpolateToParticles(constant, grid, values.mutableView()));
        ASSERT_TRUE(s.transfer.interpolateToParticles(linear, grid, scalars.mutableView()));
        ASSERT_TRUE(s.transfer.gradientToParticles(linear, grid, gradients.mutableView()));
        ASSERT_TRUE(s.transfer.gradientToParticles(yField, grid, matrices.mutableView()));

        double const tol = std::is_same_v<R, float> ? 1e-4 : 1e-12;
        std::size_t written = 0;
        for (RefRecord const& r : ref) {
            Tarnis::BlockId const id = r.particle;
            // Excluded and inactive particles must keep their sentinel outputs.
            if (r.excluded || !r.active) {
                // Left as they were.
                EXPECT_EQ(values.at(id).x, R(-777));
                EXPECT_EQ(scalars.at(id), R(-777));
                EXPECT_EQ(gradients.at(id).y, R(-777));
                continue;
            }
            ++written;
            Vec<R> const v = values.at(id);
            EXPECT_NEAR(v.x, 1.5, tol);
            EXPECT_NEAR(v.y, -2.0, tol);
            EXPECT_NEAR(v.z, 0.25, tol);
            // Position in node units is base plus d; for example base 4 and d 0.3 give x = 4.3 and
            // an expected value of 3·4.3 = 12.9.
            double const x = double(r.base[0]) + double(r.d[0]);
            EXPECT_NEAR(scalars.at(id), a * x, tol * (1 + std::fabs(a * x)));
            Vec<R> const g = gradients.at(id);
            EXPECT_NEAR(g.x, a / h, tol * 100);
            EXPECT_NEAR(g.y, 0.0, tol * 100);
            EXPECT_NEAR(g.z, 0.0, tol * 100);
            Mat<R> const m = matrices.at(id);
            for (int row = 0; row < 3; ++row)
                for (int c = 0; c < 3; ++c) {
                    // Only the y component varies, and only along y, so entry (1,1) must be 1 / h
                    // = 2, columns 0 and 2 must be exactly zero, and the other entries of column 1
                    // only near zero.
                    if (row == 1 && c == 1)
                        EXPECT_NEAR(m[row][c], 1 / h, tol * 100);
                    else if (c != 1)
                        EXPECT_EQ(m[row][c], R(0));
                    else
                        EXPECT_NEAR(m[row][c], 0.0, tol * 100);
                }
        }
        // More than half the particles must have been written, so the checks above cover real
        // work.
        EXPECT_GT(written, n / 2);
    }
}

TYPED_TEST(SplatGather, GathersMatchTheReference) {
    using R = TypeParam;
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Scene<R> s(randomCloud(600 + degree, 10000), degree, 0.5f);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        auto const ref = s.reference(degree);
        auto const& grid = s.setup.grid;
        Random rng(11);
        GridChannel<R> scalar("s", R(0), grid);
        fill(scalar, grid, [&](Node const&) { return R(rng.uniform(-1, 1)); });
        GridChannel<Vec<R>> vector("v", Vec<R>{}, grid);
        fill(vector, grid, [&](Node const&) {
            return Vec<R>{R(rng.uniform(-1, 1)), R(rng.uniform(-1, 1)), R(rng.uniform(-1, 1))};
        });
        NodeMap const sv = channelValues(scalar, grid);
        std::map<Node, Vec3d> vv;
        forEachVoxel(vector, grid, [&](Node const& n, Vec<R>& v) { vv[n] = {double(v.x), double(v.y), double(v.z)}; });
        // Nodes outside the present tiles give NaN, so any reference stencil reading there fails
        // the tolerance check.
        auto vField = [&](Node const& n) {
            auto it = vv.find(n);
            double const nan = std::numeric_limits<double>::quiet_NaN();
            return it == vv.end() ? Vec3d{nan, nan, nan} : it->second;
        };

        std::size_t const n = s.cloud.size();
        BlockedData<R> si(std::vector<R>(n, R(-777)), s.cloud.blockSizes);
        BlockedData<Vec<R>> vi(std::vector<Vec<R>>(n, sentinelVec<R>()), s.cloud.blockSizes);
        BlockedData<Vec<R>> sg(std::vector<Vec<R>>(n, sentinelVec<R>()), s.cloud.blockSizes);
        BlockedData<Mat<R>> vg(std::vector<Mat<R>>(n, Mat<R>{}), s.cloud.blockSizes);
        ASSERT_TRUE(s.transfer.interpolateToParticles(scalar, grid, si.mutableView()));
        ASSERT_TRUE(s.transfer.interpolateToParticles(vector, grid, vi.mutableView()));
        ASSERT_TRUE(s.transfer.gradientToParticles(scalar, grid, sg.mutableView()));
        ASSERT_TRUE(s.transfer.gradientToParticles(vector, grid, vg.mutableView()));

        auto const rsi = referenceInterpolate(degree, ref, mapField(sv));
        auto const rvi = referenceInterpolate(degree, ref, std::function<Vec3d(Node const&)>(vField));
        auto const rsg = referenceGradient(degree, ref, mapField(sv), 0.5);
        auto const rvg = referenceGradient(degree, ref, std::function<Vec3d(Node const&)>(vField), 0.5);
        double const tol = std::is_same_v<R, float> ? 3e-5 : 1e-13;
        std::size_t bad = 0;
        // Absolute plus relative tolerance: want 2 allows 3·tol. The negated comparison also fails
        // when got is NaN.
        auto check = [&](double got, double want, uint64_t g) {
            if (!(std::fabs(got - want) <= tol * (1 + std::fabs(want))) && bad++ < 5)
                ADD_FAILURE() << "particle " << g << ": " << got << " vs " << want;
        };
        auto const ids = s.cloud.ids();
        for (uint64_t g = 0; g < n; ++g) {
            Tarnis::BlockId const id = ids[g];
            // Particles the reference does not gather must keep their sentinel and zero outputs.
            if (!rsi.count(g)) {
                EXPECT_EQ(si.at(id), R(-777));
                EXPECT_EQ(vg.at(id)[2].z, R(0));
                continue;
            }
            check(si.at(id), rsi.at(g), g);
            for (int a = 0; a < 3; ++a) {
                check(vi.at(id)[a], rvi.at(g)[a], g);
                check(sg.at(id)[a], rsg.at(g)[a], g);
                for (int c = 0; c < 3; ++c) check(vg.at(id)[a][c], rvg.at(g)[a][c], g);
            }
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_GT(rsi.size(), n / 2);
    }
}

TYPED_TEST(SplatGather, GathersRefuseUnusableDegreesAndAcceptNoBins) {
    using R = TypeParam;
    Scene<R> s(randomCloud(700, 300), 2);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(0)));
    auto const& grid = s.setup.grid;
    GridChannel<Vec<R>> vector("v", Vec<R>{R(1), R(2), R(3)}, grid);
    std::size_t const n = s.cloud.size();
    BlockedData<R> si(std::vector<R>(n, R(-777)), s.cloud.blockSizes);
    BlockedData<Vec<R>> vi(std::vector<Vec<R>>(n, sentinelVec<R>()), s.cloud.blockSizes);
    BlockedData<Vec<R>> sg(std::vector<Vec<R>>(n, sentinelVec<R>()), s.cloud.blockSizes);
    BlockedData<Mat<R>> vg(std::vector<Mat<R>>(n, Mat<R>{}), s.cloud.blockSizes);
    // Every particle must still hold its initial sentinel or zero output.
    auto untouched = [&] {
        for (Tarnis::BlockId const id : s.cloud.ids()) {
            EXPECT_EQ(si.at(id), R(-777));
            EXPECT_EQ(vi.at(id).x, R(-777));
            EXPECT_EQ(sg.at(id).z, R(-777));
            EXPECT_EQ(vg.at(id)[1].y, R(0));
        }
    };
    for (int degree : {0, 3}) {
        s.transfer.setInterpolationDegree(degree);
        EXPECT_FALSE(s.transfer.interpolateToParticles(s.setup.mass, grid, si.mutableView()));
        EXPECT_FALSE(s.transfer.interpolateToParticles(vector, grid, vi.mutableView()));
        EXPECT_FALSE(s.transfer.gradientToParticles(s.setup.mass, grid, sg.mutableView()));
        EXPECT_FALSE(s.transfer.gradientToParticles(vector, grid, vg.mutableView()));
        untouched();
    }
    // A transfer that has never binned: nothing to write.
    Transfer<R> fresh(2);
    EXPECT_TRUE(fresh.interpolateToParticles(s.setup.mass, grid, si.mutableView()));
    EXPECT_TRUE(fresh.interpolateToParticles(vector, grid, vi.mutableView()));
    EXPECT_TRUE(fresh.gradientToParticles(s.setup.mass, grid, sg.mutableView()));
    EXPECT_TRUE(fresh.gradientToParticles(vector, grid, vg.mutableView()));
    untouched();
}

TYPED_TEST(SplatGather, InactiveParticleKeepsItsOutputWhileItsBinIsWritten) {
    using R = TypeParam;
    // Two particles in one bin; the second is inactive.
    Scene<R> s(handCloud({{0.2f, 0.3f, 0.4f}, {0.6f, 0.1f, 0.9f}}, {1.0, 1.0}, {true, false}), 2);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(1)));
    ASSERT_EQ(s.transfer.bins.binCount(), 1u);
    GridChannel<R> c("c", R(0), s.setup.grid);
    // The field is linear, n0 + 2n1 - n2, which the quadratic gather reproduces, so the active
    // particle gets 0.2 + 0.6 - 0.4 = 0.4.
    fill(c, s.setup.grid, [](Node const& n) { return R(n[0] + 2 * n[1] - n[2]); });
    // A single block holding both particles, each starting at -1.
    BlockedData<R> out(std::vector<R>{R(-1), R(-1)});
    ASSERT_TRUE(s.transfer.interpolateToParticles(c, s.setup.grid, out.mutableView()));
    double const want = 0.2 + 2 * 0.3 - 0.4;
    EXPECT_NEAR(out.blocks()[0][0], want, 1e-5);
    // The inactive particle shares the written bin but keeps its -1.
    EXPECT_EQ(out.blocks()[0][1], R(-1));
}

// ---- Threads ----------------------------------------------------------------------


TYPED_TEST(SplatGather, IdenticalResultsWithOneTwoAndFourThreads) {
    using R = TypeParam;
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Cloud const cloud = randomCloud(800 + degree, 10000);
        std::map<Node, R> firstValues;
        std::vector<R> firstScalars;
        std::vector<Mat<R>> firstMatrices;
        for (int threads : kThreadCounts) {
            SCOPED_TRACE(threads);
            // Lift the default worker limit (cores - 1) so that the arena really gets its threads.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
            Scene<R> s(cloud, degree, 0.5f);
            std::map<Node, R> values;
            std::vector<R> scalars;
            std::vector<Mat<R>> matrices;
            withThreads(threads, [&] {
                ASSERT_TRUE(s.bin(degree));
                ASSERT_TRUE(s.splat(R(0.5)));
                auto const& grid = s.setup.grid;
                forEachVoxel(s.setup.mass, grid, [&](Node const& n, R& v) { values[n] = v; });
                GridChannel<Vec<R>> vector("v", Vec<R>{}, grid);
                fill(vector, grid, [](Node const& n) {
                    return Vec<R>{R(std::sin(n[0] * 0.3)), R(std::cos(n[1] * 0.2)), R(n[2] * 0.1)};
                });
                BlockedData<R> si(std::vector<R>(cloud.size(), R(-777)), cloud.blockSizes);
                BlockedData<Mat<R>> vg(std::vector<Mat<R>>(cloud.size(), Mat<R>{}), cloud.blockSizes);
                ASSERT_TRUE(s.transfer.interpolateToParticles(s.setup.mass, grid, si.mutableView()));
                ASSERT_TRUE(s.transfer.gradientToParticles(vector, grid, vg.mutableView()));
                for (Tarnis::BlockId const id : cloud.ids()) {
                    scalars.push_back(si.at(id));
                    matrices.push_back(vg.at(id));
                }
            });
            // The results of the first run (one thread) become the reference for the later thread
            // counts.
            if (threads == 1) {
                firstValues = values;
                firstScalars = scalars;
                firstMatrices = matrices;
                continue;
            }
            ASSERT_EQ(values.size(), firstValues.size());
            std::size_t differing = 0;
            // Grid values are compared with memcmp, so summation order across threads must not
            // change even the last bit.
            for (auto const& [n, v] : values) differing += std::memcmp(&v, &firstValues.at(n), sizeof(R)) != 0;
            EXPECT_EQ(differing, 0u);
            EXPECT_TRUE(sameBits(scalars, firstScalars));
            EXPECT_TRUE(sameBits(matrices, firstMatrices));
        }
    }
}

// ---- Bad input ----------------------------------------------------------------------

TYPED_TEST(SplatGather, MismatchedPredicateViewsAreRefused) {
    using R = TypeParam;
    Scene<R> s(randomCloud(900, 200), 2);
    ASSERT_TRUE(s.bin(2));
    std::size_t const records = s.transfer.bins.records.size();
    std::size_t const binCount = s.transfer.bins.binCount();
    // The predicate view is one element longer than the cloud, so the view lengths disagree.
    BlockedData<bool> longer(std::vector<bool>(s.cloud.size() + 1, false));
    auto const longerView = longer.uniformCapableView();
    Tarnis::TransferShouldBin<R> bad(longerView, s.views->lowerView, s.views->upperView);
    EXPECT_FALSE(s.transfer.binPoints(1, s.setup.topology, s.views->positions, bad, &s.views->active));
    // After the refusal the interpolation degree reads the requested 1, while the degree-2 records
    // and bins stay as they were.
    EXPECT_EQ(s.transfer.interpolationDegree(), 1);
    EXPECT_EQ(s.transfer.bins.records.size(), records);
    EXPECT_EQ(s.transfer.bins.binCount(), binCount);
}

TYPED_TEST(SplatGather, NaNAndHugePositionsAreExcludedAndCreateNoTiles) {
    using R = TypeParam;
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    // Only the last position is finite and in range; the others are NaN, infinite or far out on
    // one axis.
    std::vector<float3> p = {{nan, 0, 0},        {0, nan, 0},         {0, 0, nan},      {1e12f, 0, 0},
                             {0, -1e12f, 0},     {inf, 0, 0},         {0, 0, -inf},     {610351616.0f, 0, 0},
                             {-610351616.0f, 0, 0}, {0.5f, 0.5f, 0.5f}};
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Scene<R> s(handCloud(p, std::vector<double>(p.size(), 1.0), std::vector<bool>(p.size(), true)), degree);
        ASSERT_TRUE(s.bin(degree));
        auto const& bins = s.transfer.bins;
        ASSERT_EQ(bins.binCount(), 1u);
        ASSERT_EQ(bins.binStart[1] - bins.binStart[0], 1u);
        // The single record belongs to the last particle, the only one at a usable position.
        EXPECT_EQ(bins.records[bins.binStart[0]].particle, Tarnis::BlockId(9, 0));
        ASSERT_TRUE(s.splat(R(0)));
        EXPECT_EQ(leafTiles(s.setup.grid), referenceTiles(degree, s.reference(degree)));
        EXPECT_EQ(leafTiles(s.setup.grid).size(), 1u);
        // Only the one usable particle of mass 1 reaches the grid.
        EXPECT_DOUBLE_EQ(total(s.values()), 1.0);
    }
}

} // namespace
