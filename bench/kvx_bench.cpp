// Leaf-tile lookups through a tile accessor: the operation every splat and gather does
// per bin, so it has to stay far below the cost of the work done per tile.
//   Cached:    the same tile again (the accessor's per-level cache).
//   Uncached:  random present tiles of a dense block of n tiles (hash lookup).
//   Miss:      random voxels beside the block, in no tile.
//   Neighbour: tileNeighbor, from the precomputed table and by hash.
// Lookup figures are per lookup (the time column divided by the 1024 lookups of an iteration).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kvx/TileTree.h"

namespace {

using namespace KVX::TileTree3D;
using Grid = Container<Traits<5, 5, 0, 1>>;
using Korvex::Math::int3;

constexpr int kLeaf = 12;
constexpr std::size_t kQueries = 1 << 20;
constexpr int kBatch = 1024;

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// Block of sx x sy x sz leaf tiles from voxel 0 on.
struct Block {
    int sx, sy, sz;
};

Block blockOf(int64_t tiles) {
    switch (tiles) {
    case 1000: return {10, 10, 10};
    case 10000: return {25, 20, 20};
    case 100000: return {50, 50, 40};
    default: return {100, 100, 100};
    }
}

/// The grid of a block, tiles inserted in random order so that slot order is not
/// spatial order; built once per size.
Grid const& grid(int64_t tiles) {
    static std::map<int64_t, std::unique_ptr<Grid>> grids;
    std::unique_ptr<Grid>& g = grids[tiles];
    if (!g) {
        Block const b = blockOf(tiles);
        g = std::make_unique<Grid>("bench", 1.0f);
        std::vector<int3> origins;
        for (int z = 0; z < b.sz; ++z)
            for (int y = 0; y < b.sy; ++y)
                for (int x = 0; x < b.sx; ++x) origins.push_back({5 * x, 5 * y, 5 * z});
        uint64_t s = 1;
        for (std::size_t i = origins.size(); i > 1; --i) std::swap(origins[i - 1], origins[splitmix(s) % i]);
        auto acc = g->tileAccessor();
        for (int3 const& o : origins) acc.addTile(o.x, o.y, o.z, kLeaf);
        g->precomputeTileNeighbors();
    }
    return *g;
}

std::vector<int3> queries(Block const& b, bool present) {
    std::vector<int3> q(kQueries);
    uint64_t s = present ? 2 : 3;
    for (int3& v : q) {
        int const x = int(splitmix(s) % uint64_t(5 * b.sx)), y = int(splitmix(s) % uint64_t(5 * b.sy)),
                  z = int(splitmix(s) % uint64_t(5 * b.sz));
        v = present ? int3{x, y, z} : int3{x, y, -z - 10};
    }
    return q;
}

void runLookups(benchmark::State& state, bool present) {
    Grid const& g = grid(state.range(0));
    std::vector<int3> const q = queries(blockOf(state.range(0)), present);
    auto acc = g.constTileAccessor();
    std::size_t i = 0;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int b = 0; b < kBatch; ++b, i = (i + 1) & (kQueries - 1))
            sum += acc.tileImpl(q[i].x, q[i].y, q[i].z, kLeaf);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LookupCached(benchmark::State& state) {
    auto acc = grid(100000).constTileAccessor();
    int64_t sum = 0;
    for (auto _ : state) {
        // Voxels 13..16 x 3..7 x 33..34 all lie in the leaf tile at (13, 3, 33).
        for (int b = 0; b < kBatch; ++b) sum += acc.tileImpl(13 + (b & 3), 3 + (b & 4), 34 - (b & 1), kLeaf);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LookupUncached(benchmark::State& state) { runLookups(state, true); }
void BM_LookupMiss(benchmark::State& state) { runLookups(state, false); }

void runNeighbours(benchmark::State& state, Grid const& g) {
    auto acc = g.constTileAccessor();
    uint64_t s = 4;
    std::vector<uint64_t> tiles(kQueries);
    for (uint64_t& t : tiles) t = splitmix(s) % g.tileCount(kLeaf);
    std::size_t i = 0;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int b = 0; b < kBatch; ++b, i = (i + 1) & (kQueries - 1))
            sum += acc.tileNeighbor({tiles[i], kLeaf}, 1, b & 1, 0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_NeighbourTable(benchmark::State& state) { runNeighbours(state, grid(100000)); }

void BM_NeighbourHash(benchmark::State& state) {
    Grid plain("plain", 1.0f);
    plain.refine(grid(100000), nullptr, false);
    runNeighbours(state, plain);
}

} // namespace

BENCHMARK(BM_LookupCached);
BENCHMARK(BM_LookupUncached)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_LookupMiss)->Arg(100000);
BENCHMARK(BM_NeighbourTable);
BENCHMARK(BM_NeighbourHash);
BENCHMARK_MAIN();
