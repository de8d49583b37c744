/*
 * Checks the transfer object's state handling and input checks rather than its numerics. The typed
 * tests cover construction, storing the degree, and the copy and move constructors. They use
 * fillBins to build a one-bin state by hand instead of running a binning. The plain tests pin the
 * bit packing and byte layout of BinRecord. They also show that binPoints, splatMass and
 * interpolateToParticles refuse activity flags or particle views whose lengths do not match the
 * binned particles, and that a refused call leaves earlier bins, the grid and outputs as they
 * were.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "mpm/transfer/KvxTransfer.h"
#include "tests/support/Views.h"

namespace {

// Empty fixture: it only carries the precision type into each typed test, which then runs once for
// float and once for double.
template <class Real>
class TransferTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TransferTyped, Precisions);

// Fixes the grid traits, so the typed tests vary only in the real type.
template <class Real>
using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, Real>;

// Builds a state that looks like a binning of one particle: one record, binStart {0, 1} so bin 0
// holds records [0, 1), one bin origin, one flag per bin, and an index entry mapping that origin
// to bin 0. All four containers agree with one another, so the copy and move tests can check each
// of them.
template <class Real>
void fillBins(Transfer<Real>& t) {
    Tarnis::BinRecord r{};
    r.particle = Tarnis::BlockId(3, 1);
    r.offset = {0.5f, 1.0f, 1.25f};
    r.origin = {-2, 3, 8};
    // Active, with local base (1, 2, 3) in the packed fields.
    r.packedBase = Tarnis::BinRecord::pack(true, 1, 2, 3);
    t.bins.records.push_back(r);
    t.bins.binStart = {0, 1};
    t.bins.binOrigin = {r.origin};
    t.binFlags = {1};
    t.binIndex.insert({r.origin, 0u});
}

TYPED_TEST(TransferTyped, ConstructionStoresAnyDegree) {
    Transfer<TypeParam> t(3);
    EXPECT_EQ(t.interpolationDegree(), 3);
    EXPECT_TRUE(t.bins.records.empty());
    EXPECT_EQ(t.bins.binCount(), 0u);
    EXPECT_TRUE(t.binFlags.empty());
    EXPECT_TRUE(t.binIndex.empty());
    // The setter stores any int, even a negative one; this test pins only that the value is kept
    // as given.
    t.setInterpolationDegree(-7);
    EXPECT_EQ(t.interpolationDegree(), -7);
    EXPECT_EQ(Transfer<TypeParam>::bin_width, 5);
    // The destructor is virtual. Copy and move assignment are unavailable, while copy and move
    // construction are used by the next two tests.
    EXPECT_TRUE(std::has_virtual_destructor_v<Transfer<TypeParam>>);
    EXPECT_FALSE(std::is_copy_assignable_v<Transfer<TypeParam>>);
    EXPECT_FALSE(std::is_move_assignable_v<Transfer<TypeParam>>);
}

TYPED_TEST(TransferTyped, CopyIsDeepAndLeavesTheScratchCacheBehind) {
    Transfer<TypeParam> source(2);
    fillBins(source);
    Transfer<TypeParam> copy(source);
    EXPECT_EQ(copy.interpolationDegree(), 2);
    ASSERT_EQ(copy.bins.records.size(), 1u);
    EXPECT_EQ(copy.bins.records[0].particle, Tarnis::BlockId(3, 1));
    EXPECT_EQ(copy.bins.binOrigin[0], (Korvex::Math::int3{-2, 3, 8}));
    EXPECT_EQ(copy.binFlags[0], 1);
    ASSERT_EQ(copy.binIndex.count({-2, 3, 8}), 1u);
    // The copy starts with no scratch capacity, so the scratch cache is not carried over from the
    // source.
    EXPECT_EQ(copy.scratchCapacity(), 0u);
    // Deep: changing the copy leaves the source alone.
    copy.bins.records[0].offset.x = 9.0f;
    copy.binIndex.insert({{3, 3, 3}, 1u});
    EXPECT_EQ(source.bins.records[0].offset.x, 0.5f);
    EXPECT_EQ(source.binIndex.count({3, 3, 3}), 0u);
}

TYPED_TEST(TransferTyped, MoveTakesTheBinsAndEmptiesTheSource) {
    Transfer<TypeParam> source(1);
    fillBins(source);
    // After the move, every bin container of the source is empty, not merely left in some valid
    // state.
    Transfer<TypeParam> moved(std::move(source));
    EXPECT_EQ(moved.interpolationDegree(), 1);
    EXPECT_EQ(moved.bins.records.size(), 1u);
    EXPECT_EQ(moved.bins.binCount(), 1u);
    EXPECT_EQ(moved.binIndex.count({-2, 3, 8}), 1u);
    EXPECT_TRUE(source.bins.records.empty());
    EXPECT_EQ(source.bins.binCount(), 0u);
    EXPECT_TRUE(source.binFlags.empty());
    EXPECT_TRUE(source.binIndex.empty());
}

TEST(BinRecord, PackedLocalBase) {
    // The active flag alone gives 0x8000, bit 15. The three local coordinates sit in fields five
    // bits apart at shifts 10, 5 and 0, so (4, 3, 2) packs to 4096 + 96 + 2 = 4194.
    EXPECT_EQ(Tarnis::BinRecord::pack(true, 0, 0, 0), 0x8000);
    EXPECT_EQ(Tarnis::BinRecord::pack(false, 4, 3, 2), (4 << 10) | (3 << 5) | 2);
    Tarnis::BinRecord r{};
    r.packedBase = Tarnis::BinRecord::pack(true, 2, 1, 3);
    EXPECT_TRUE(r.active());
    EXPECT_EQ(r.lx(), 2);
    EXPECT_EQ(r.ly(), 1);
    EXPECT_EQ(r.lz(), 3);
    // The layout is pinned byte for byte: 36 bytes in all, offset at 8, origin at 20 and
    // packedBase at 32. Any added or reordered field changes these numbers and fails here.
    EXPECT_EQ(sizeof(Tarnis::BinRecord), 36u);
    EXPECT_EQ(offsetof(Tarnis::BinRecord, offset), 8u);
    EXPECT_EQ(offsetof(Tarnis::BinRecord, origin), 20u);
    EXPECT_EQ(offsetof(Tarnis::BinRecord, packedBase), 32u);
}

} // namespace

namespace {

TEST(PointBinning, ActivityFlagsOfAnotherLengthAreRefused) {
    using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, float>;
    KVX::TileTree3D::Container<Tarnis::GridTraits> grid("grid", 1.0f);
    KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits> topology(grid);
    // Two particles but only one activity flag, so the flag view below is one element short.
    TestSupport::BlockedData<Korvex::Math::float3> const positions({{0.5f, 0.5f, 0.5f}, {7.5f, 0.5f, 0.5f}});
    TestSupport::BlockedData<bool> const flags({true});
    Transfer transfer(1);
    // A null handler means no flags are read, so this first binning succeeds and leaves two
    // records.
    ASSERT_TRUE(transfer.binPoints(1, topology, positions.view(), {}, nullptr));
    ASSERT_EQ(transfer.bins.records.size(), 2u);

    Tarnis::ActiveParticleHandler active;
    active.activeFlags = flags.uniformCapableView();
    active.allActive = false;
    // With allActive false the flags are read, and one flag for two particles is refused.
    EXPECT_FALSE(transfer.binPoints(2, topology, positions.view(), {}, &active));
    // The refused call still stores its degree, while the records of the earlier binning stay.
    EXPECT_EQ(transfer.interpolationDegree(), 2);
    EXPECT_EQ(transfer.bins.records.size(), 2u); // the earlier bins stay
    // With the all-active flag set the flags are not read, whatever their length.
    active.allActive = true;
    EXPECT_TRUE(transfer.binPoints(2, topology, positions.view(), {}, &active));
}

} // namespace

namespace {

// Views shorter than the binned particles would be read or written past their end:
// the operations refuse them and leave grid, channel and outputs as they were.
TEST(PointBinning, ShortParticleViewsAreRefused) {
    using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, float>;
    using Korvex::Math::float3;
    auto gridPtr = KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", 1.0f);
    auto& grid = *gridPtr.get();
    KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits> topology(grid);
    KVX::TileTree3D::Channel<Tarnis::GridTraits, float, 5, 0> mass("mass", 0.0f, grid);
    KVX::Object object;
    // Three particles in blocks of 2 and 1; the views below must match this split block by block,
    // not only in total.
    TestSupport::BlockedData<float3> const positions({{0.5f, 0.5f, 0.5f}, {7.5f, 0.5f, 0.5f}, {1.5f, 2.5f, 0.5f}},
                                                     {2, 1});
    TestSupport::BlockedData<float> const masses({1.0f, 2.0f, 3.0f}, {2, 1});
    // oneBlockShort has no second block. blockTooSmall has the right total of three values but
    // splits them 1 and 2, so its first block is shorter than the first binned block.
    TestSupport::BlockedData<float> const oneBlockShort({1.0f, 2.0f}, {2});
    TestSupport::BlockedData<float> const blockTooSmall({1.0f, 2.0f, 3.0f}, {1, 2});
    Transfer transfer(1);
    ASSERT_TRUE(transfer.binPoints(1, topology, positions.view(), {}, nullptr));
    EXPECT_FALSE(transfer.splatMass(oneBlockShort.view(), grid, topology, mass, object, 0.0f));
    EXPECT_FALSE(transfer.splatMass(blockTooSmall.view(), grid, topology, mass, object, 0.0f));
    // Neither refused splat added tiles to the grid.
    EXPECT_EQ(grid.presentTileCount(12), 0u);
    ASSERT_TRUE(transfer.splatMass(masses.view(), grid, topology, mass, object, 0.0f));
    EXPECT_GT(grid.presentTileCount(12), 0u);

    TestSupport::BlockedData<float> out({-1.0f, -1.0f}, {2});
    // Two outputs for three binned particles is refused, and the first output keeps its -1.
    EXPECT_FALSE(transfer.interpolateToParticles(mass, grid, out.mutableView()));
    EXPECT_EQ(out.blocks()[0][0], -1.0f);
    TestSupport::BlockedData<float> full({-1.0f, -1.0f, -1.0f}, {2, 1});
    // With matching blocks the gather writes every particle, including the one in the second
    // block.
    EXPECT_TRUE(transfer.interpolateToParticles(mass, grid, full.mutableView()));
    EXPECT_NE(full.blocks()[1][0], -1.0f);
}

} // namespace
