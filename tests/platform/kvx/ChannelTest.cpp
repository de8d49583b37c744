// Channel storage following the tile set of its container.
#include <gtest/gtest.h>

#include "kvx/TileTree.h"

namespace {

using namespace KVX::TileTree3D;
using Korvex::Math::double3;
using Korvex::Math::float3;
using T55 = Traits<5, 5, 0, 1>;
using Grid = Container<T55>;

// Builds a value of each tested type from an integer; vector types get a negated second component,
// so different indices give different values.
template <class T>
T make(int i) {
    if constexpr (std::is_same_v<T, float3>)
        return {float(i), float(-i), 0.5f};
    else if constexpr (std::is_same_v<T, double3>)
        return {double(i), double(-i), 0.25};
    else
        return T(i);
}

template <class T>
class KvxChannel : public ::testing::Test {};
using ValueTypes = ::testing::Types<float, double, int, float3, double3>;
// Every typed test runs once for each of the five value types.
TYPED_TEST_SUITE(KvxChannel, ValueTypes);

// The tile-set change the mass splat makes: remove, update topology, tell the channel,
// refine with the new set, update topology, tell the channel.
TYPED_TEST(KvxChannel, StorageFollowsRemoveAndRefine) {
    using T = TypeParam;
    using Data = Channel<T55, T, 5, 0>;
    // -7 differs from every value written below, all of which come from indices of zero or more,
    // so slots that were only default-filled can be told apart.
    T const def = make<T>(-7);
    Grid grid("g", 1.0f);
    {
        auto acc = grid.tileAccessor();
        // Five leaf tiles at level 12, with x set 5 voxels apart; at a leaf width of 5 each one
        // holds 125 values.
        for (int i = 0; i < 5; ++i) acc.addTile(5 * i, 0, 0, 12);
    }
    VoxelTopology<T55> topology(grid);
    Data channel("c", def, grid);
    for (uint64_t t = 0; t < 5; ++t) {
        TileData<T> d = channel.tileData({t, 12});
        ASSERT_EQ(d.size, 125u);
        for (size_t v = 0; v < d.size; ++v) {
            EXPECT_EQ(d[v], def);
            // 1000 * t + v is unique across tiles because v stays below 125.
            d[v] = make<T>(int(1000 * t + v));
        }
    }

    // Keep tiles 0, 2, 4 (origins -2, 8, 18); drop 1 and 3; add three new tiles.
    Grid next("next", 1.0f);
    {
        auto acc = next.tileAccessor();
        // The tiles at 0, 10 and 20 match three existing tiles; the tiles at 100, 105 and 110 are
        // new.
        for (int x : {0, 10, 20, 100, 105, 110}) acc.addTile(x, 0, 0, 12);
    }
    std::vector<std::vector<uint64_t>> drop(T55::kLevels);
    grid.visitTiles([&](Tile const& tile, TreeIndex t) {
        // A negative result means next has no tile there, so that tile is queued for removal at
        // its level.
        if (next.constTileAccessor().tileImpl(tile.origin.x, tile.origin.y, tile.origin.z, t.level) < 0)
            drop[t.level].push_back(t.index);
    });
    TileSetChange removed;
    // removed records that tiles 1 and 3 went away; the channel is told of this before refine adds
    // tiles.
    grid.removeTiles(drop, removed, true);
    topology.update(grid);
    EXPECT_EQ(topology.tilesRemoved().perLevel[12], (std::vector<uint64_t>{1, 3}));
    channel.updateTilesRemoved(removed);
    // The three new tiles take indices 1, 3 and 5 while the kept tiles stay at 0, 2 and 4, as the
    // checks below confirm.
    grid.refine(next, nullptr, true);
    topology.update(grid);
    EXPECT_EQ(topology.tilesAdded().perLevel[12], (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(topology.tileCount(12), 6u);
    // Slots for the added tiles are filled with the default.
    channel.updateTilesAdded(topology);

    EXPECT_EQ(channel.storedTileCount(12), 6u);
    for (uint64_t t = 0; t < 6; ++t) {
        ConstTileData<T> d = std::as_const(channel).tileData({t, 12});
        ASSERT_EQ(d.size, 125u);
        bool const kept = t == 0 || t == 2 || t == 4;
        // Kept tiles have their values unchanged; added tiles hold only the default.
        for (size_t v = 0; v < d.size; ++v) ASSERT_EQ(d[v], kept ? make<T>(int(1000 * t + v)) : def) << t;
    }
    // An update with no change in between reports nothing added.
    topology.update(grid);
    // tilesAdded and tilesRemoved describe only the change since the previous update.
    EXPECT_TRUE(topology.tilesAdded().empty());
    EXPECT_TRUE(topology.tilesRemoved().empty());
}

TEST(KvxChannelStorage, DepthRangeAndUpdate) {
    Grid grid("g", 1.0f);
    auto acc = grid.tileAccessor();
    acc.addTile(0, 0, 0, 0);
    acc.addTile(0, 0, 0, 11);
    acc.addTile(0, 0, 0, 12);
    // The depth range 11 to 12 leaves level 0 without storage, and this constructor allocates
    // nothing until update() is called.
    Channel<T55, float, 5, 0> c("c", 2.0f, InitKind::Default, 0, 11, 12);
    EXPECT_TRUE(c.tileData({0, 12}).empty()) << "no storage before the first update";
    c.update(grid);
    EXPECT_EQ(c.minDepth(), 11);
    EXPECT_EQ(c.maxDepth(), 12);
    EXPECT_TRUE(c.tileData({0, 0}).empty());
    EXPECT_EQ(c.tileData({0, 11}).size, 125u);
    EXPECT_TRUE(c.tileData({1, 12}).empty()) << "slot beyond storage";
    EXPECT_TRUE(c.tileData({0, 13}).empty()) << "level beyond the tree";
    c.tileData({0, 12})(1, 2, 3) = 5.0f;
    // Voxel (i, j, k) is at i + 5 * (j + 5 * k), here 1 + 5 * 17 = 86.
    EXPECT_EQ(c.tileData({0, 12})[1 + 5 * (2 + 5 * 3)], 5.0f);

    // update() keeps existing values and default-fills the new slot.
    acc.addTile(7, 0, 0, 12);
    // The tile at x = 7 becomes index 1 at level 12 and is filled with the default 2.0.
    c.update(grid);
    EXPECT_EQ(c.tileData({0, 12})(1, 2, 3), 5.0f);
    EXPECT_EQ(c.tileData({1, 12})(1, 2, 3), 2.0f);
    // Lowering the maximum depth to 11 drops the storage for level 12.
    c.setMaxDepth(11);
    EXPECT_TRUE(c.tileData({0, 12}).empty());
    EXPECT_EQ(c.tileData({0, 11}).size, 125u);

    // The all-depths constructor sizes every level.
    Channel<T55, double, 6, 0> halo("h", 0.0, grid);
    // With a width of 6, each tile holds 6 * 6 * 6 = 216 values at every level.
    EXPECT_EQ(halo.tileData({0, 0}).size, 216u);
    EXPECT_EQ(halo.tileData({1, 12}).size, 216u);
    EXPECT_EQ(halo.valuesPerTile(), 216u);
}

TEST(KvxChannelStorage, ResizeToOtherValueCounts) {
    Grid grid("g", 1.0f);
    auto acc = grid.tileAccessor();
    acc.addTile(0, 0, 0, 0);
    for (int i = 0; i < 3; ++i) acc.addTile(5 * i, 0, 0, 12);
    Channel<T55, int, 5, 0> pairs("pairs", -1, grid);
    pairs.setMinDepth(12);
    pairs.tileData({0, 12})[0] = 9;
    // Resizing makes every tile hold 126 values and refills them with the default -1, so the 9
    // written before is gone; level 0 stays empty because the minimum depth is now 12.
    pairs.resize(126);
    EXPECT_EQ(pairs.valuesPerTile(), 126u);
    EXPECT_TRUE(pairs.tileData({0, 0}).empty());
    for (uint64_t t = 0; t < 3; ++t) {
        TileData<int> d = pairs.tileData({t, 12});
        ASSERT_EQ(d.size, 126u);
        for (size_t v = 0; v < 126; ++v) {
            EXPECT_EQ(d[v], -1);
            d[v] = int(126 * t + v);
        }
    }
    // Tiles stay contiguous at t * 126: the last value of a tile precedes the first of the next.
    EXPECT_EQ(pairs.tileData({1, 12}).data, pairs.tileData({0, 12}).data + 126);
    // Added tiles get the new count too.
    Grid more("m", 1.0f);
    more.tileAccessor().addTile(50, 0, 0, 12);
    grid.refine(more, nullptr, true);
    VoxelTopology<T55> topology;
    topology.update(grid);
    pairs.updateTilesAdded(topology);
    EXPECT_EQ(pairs.tileData({3, 12}).size, 126u);
    // The added tile gets 126 default values, while tile 2 keeps the last value written to it.
    EXPECT_EQ(pairs.tileData({3, 12})[125], -1);
    EXPECT_EQ(pairs.tileData({2, 12})[125], 2 * 126 + 125);
}

TEST(KvxChannelStorage, TopologySpaces) {
    Grid grid("g", 0.1f);
    VoxelTopology<T55> topology(grid);
    EXPECT_EQ(topology.voxelSize(), 0.1f);
    float3 const w{1.0f, -0.35f, 2.5f};
    float3 const t = topology.toTileSpace(w);
    // toTileSpace divides by the voxel size, so 1.0 becomes 1.0 / 0.1f.
    EXPECT_EQ(t.x, 1.0f / 0.1f);
    EXPECT_EQ(t.y, -0.35f / 0.1f);
    double3 const td = topology.toTileSpace(double3{1.0, -0.35, 2.5});
    // The double form divides by the float voxel size widened to double, not by 0.1 itself.
    EXPECT_EQ(td.y, -0.35 / double(0.1f));
    EXPECT_EQ(topology.toWorldSpace(float3{10.0f, 2.0f, -4.0f}).z, -4.0f * 0.1f);
    // A fresh topology picks up the last recorded change only; accessor additions are not recorded.
    grid.tileAccessor().addTile(0, 0, 0, 12);
    VoxelTopology<T55> fresh;
    fresh.update(grid);
    // Tiles added through the accessor are counted but not reported as added.
    EXPECT_TRUE(fresh.tilesAdded().empty());
    EXPECT_EQ(fresh.tileCount(12), 1u);
    Grid more("m", 0.1f);
    more.tileAccessor().addTile(50, 0, 0, 12);
    grid.refine(more, nullptr, true);
    VoxelTopology<T55> late;
    late.update(grid);
    // refine records the change, so a topology created afterwards still reports the new tile,
    // index 1.
    EXPECT_EQ(late.tilesAdded().perLevel[12], (std::vector<uint64_t>{1}));
}

} // namespace
