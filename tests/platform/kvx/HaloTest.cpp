// Halo tiles: values across the upper faces, defaults where no tile is, and the same
// result whatever the number of threads.
#include <gtest/gtest.h>

#include <cstring>

#include "kvx/TileTree.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace KVX::TileTree3D;
using T55 = Traits<5, 5, 0, 1>;
using T24 = Traits<2, 4, 0, 1>;

// A value that names its voxel (in leaf voxels).
float voxelValue(int64_t x, int64_t y, int64_t z) { return float(x + 100 * y + 10000 * z); }

// Fills every tile of the level with voxelValue of its voxels' leaf coordinates.
template <class Traits, int N>
void fillByPosition(Container<Traits> const& grid, Channel<Traits, float, N, 0>& channel, int level) {
    int64_t const vw = Traits::tileWidth(level) / Traits::kLeafWidth;
    for (uint64_t t = 0; t < grid.tileCount(level); ++t) {
        Tile const& tile = grid.tile({t, level});
        TileData<float> d = channel.tileData({t, level});
        if (!tile.present || d.empty()) continue;
        for (int k = 0; k < N; ++k)
            for (int j = 0; j < N; ++j)
                for (int i = 0; i < N; ++i)
                    d(i, j, k) = voxelValue(tile.origin.x + i * vw, tile.origin.y + j * vw, tile.origin.z + k * vw);
    }
}

// Every halo value against the channel read voxel by voxel.
template <class Traits, int N>
void checkHalo(Container<Traits> const& grid, Channel<Traits, float, N + 1, 0> const& halo, int level, float def) {
    constexpr int M = N + 1;
    int64_t const vw = Traits::tileWidth(level) / Traits::kLeafWidth;
    auto acc = grid.constTileAccessor();
    for (uint64_t t = 0; t < grid.tileCount(level); ++t) {
        Tile const& tile = grid.tile({t, level});
        if (!tile.present) continue;
        ConstTileData<float> d = halo.tileData({t, level});
        ASSERT_EQ(d.size, size_t(M * M * M));
        for (int k = 0; k < M; ++k)
            for (int j = 0; j < M; ++j)
                for (int i = 0; i < M; ++i) {
                    int64_t const x = tile.origin.x + i * vw, y = tile.origin.y + j * vw, z = tile.origin.z + k * vw;
                    bool const inside = acc.tileImpl(int(x), int(y), int(z), level) >= 0;
                    ASSERT_EQ(d[i + M * (j + M * k)], inside ? voxelValue(x, y, z) : def)
                        << "tile " << t << " (" << i << "," << j << "," << k << ")";
                }
    }
}

TEST(KvxHalo, BordersComeFromUpperNeighbours) {
    Container<T55> grid("g", 1.0f);
    auto acc = grid.tileAccessor();
    TreeIndex const a = acc.addTile(0, 0, 0, 12);   // origin (-2, -2, -2)
    acc.addTile(5, 0, 0, 12);                        // +x neighbour
    acc.addTile(0, 5, 5, 12);                        // +y+z neighbour; +y, +z and the corner are missing
    acc.addTile(-5, 0, 0, 12);                       // a lower neighbour, never read by a's halo
    acc.addTile(0, 0, 0, 11);
    acc.addTile(25, 0, 0, 11);
    Channel<T55, float, 5, 0> channel("density", -1.0f, grid);
    fillByPosition(grid, channel, 12);
    fillByPosition(grid, channel, 11);
    Channel<T55, float, 6, 0> halo("densityHalo", -1.0f, grid);
    computeHalo(channel, grid, halo, 11, 12);
    checkHalo<T55, 5>(grid, halo, 12, -1.0f);
    checkHalo<T55, 5>(grid, halo, 11, -1.0f);
    EXPECT_TRUE(halo.tileData({0, 10}).empty()) << "levels outside the range get no storage";

    // Hand-checked corners of tile a: (5,0,0) is voxel (3,-2,-2) of the +x tile; (0,5,0)
    // lies in the missing +y tile; (0,5,5) in the +y+z tile.
    ConstTileData<float> d = halo.tileData(a);
    EXPECT_EQ(d[5], voxelValue(3, -2, -2));
    EXPECT_EQ(d[6 * 5], -1.0f);
    EXPECT_EQ(d[6 * (5 + 6 * 5)], voxelValue(-2, 3, 3));
    EXPECT_EQ(d[5 + 6 * (5 + 6 * 5)], -1.0f);
    EXPECT_EQ(d[1 + 6 * (2 + 6 * 3)], voxelValue(-1, 0, 1));

    // The same tile through setHaloTile, with and without the neighbour table; an
    // empty slot gives defaults.
    float out[216];
    for (bool table : {false, true}) {
        if (table) grid.precomputeTileNeighbors();
        setHaloTile(channel, grid, a, out);
        EXPECT_EQ(std::memcmp(out, d.data, sizeof(out)), 0);
    }
    TileSetChange removed;
    std::vector<std::vector<uint64_t>> drop(T55::kLevels);
    drop[12] = {a.index};
    grid.removeTiles(drop, removed, false);
    setHaloTile(channel, grid, a, out);
    for (float v : out) EXPECT_EQ(v, -1.0f);
}

TEST(KvxHalo, ColliderLayout) {
    Container<T24> grid("c", 1.0f);
    auto acc = grid.tileAccessor();
    acc.addTile(0, 0, 0, 28);
    acc.addTile(4, 4, 4, 28);
    acc.addTile(0, 0, 4, 28);
    acc.addTile(0, 0, 0, 27);
    Channel<T24, float, 4, 0> channel("sdf", 9.0f, grid);
    fillByPosition(grid, channel, 28);
    fillByPosition(grid, channel, 27);
    Channel<T24, float, 5, 0> halo("sdfHalo", 9.0f, grid);
    computeHalo(channel, grid, halo, 27, 28);
    checkHalo<T24, 4>(grid, halo, 28, 9.0f);
    checkHalo<T24, 4>(grid, halo, 27, 9.0f);
}

TEST(KvxHalo, SameResultForEveryThreadCount) {
    Container<T55> grid("g", 1.0f);
    TestSupport::Random rng(5);
    auto acc = grid.tileAccessor();
    for (int i = 0; i < 3000; ++i)
        acc.addTile(int(rng.below(150)) - 75, int(rng.below(150)) - 75, int(rng.below(60)) - 30, 12);
    Channel<T55, float, 5, 0> channel("c", 0.5f, grid);
    for (uint64_t t = 0; t < grid.tileCount(12); ++t) {
        TileData<float> d = channel.tileData({t, 12});
        for (size_t v = 0; v < d.size; ++v) d[v] = float(rng.uniform(-1.0, 1.0));
    }
    std::vector<float> first;
    for (int threads : TestSupport::kThreadCounts) {
        Channel<T55, float, 6, 0> halo("h", 0.5f, grid);
        TestSupport::withThreads(threads, [&] { computeHalo(channel, grid, halo, 12, 12); });
        ConstTileData<float> all = halo.tileData({0, 12});
        std::vector<float> values(all.data, all.data + grid.tileCount(12) * 216);
        if (first.empty())
            first = values;
        else
            EXPECT_EQ(std::memcmp(first.data(), values.data(), values.size() * sizeof(float)), 0) << threads;
    }
}

} // namespace
