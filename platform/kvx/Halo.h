#pragma once
// Halo channels: tiles one voxel wider than the data on their upper faces, so that
// trilinear interpolation inside a tile never has to look up a neighbour tile.
//
// Halo value (i, j, k), each 0..N, of a tile with origin o at level L is the channel
// value of the voxel o + (i, j, k) (in voxels of level L). Where i, j or k equals N
// that voxel lies in the neighbouring tile across the upper face(s), read at local
// coordinate 0 on those axes; a missing neighbour, or one without storage, gives the
// channel's default value.
#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "helio/ThreadHandOff.h"
#include "kvx/Channel.h"
#include "kvx/Container.h"

namespace KVX {
namespace TileTree3D {

/// Fills `out` ((N+1)^3 values) with the halo of tile t. A slot that is empty or out of
/// range gives default values throughout.
template <class TraitsT, class T, int N>
void setHaloTile(Channel<TraitsT, T, N, 0> const& channel, Container<TraitsT> const& container, TreeIndex t,
                 T* out) {
    constexpr int M = N + 1;
    constexpr std::size_t kSource = std::size_t(N) * N * N;
    T const fallback = channel.defaultValue();
    if (unsigned(t.level) >= unsigned(TraitsT::kLevels) || t.index >= container.tileCount(t.level) ||
        !container.tile(t).present) {
        std::fill(out, out + M * M * M, fallback);
        return;
    }
    // Source tile per upper-face combination: [dz][dy][dx], null when absent.
    T const* source[2][2][2];
    typename Container<TraitsT>::ConstTileAccessor accessor = container.constTileAccessor();
    for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                int64_t const n = (dx | dy | dz) ? accessor.tileNeighbor(t, dx, dy, dz) : int64_t(t.index);
                ConstTileData<T> data;
                if (n >= 0) data = channel.tileData(TreeIndex{uint64_t(n), t.level});
                source[dz][dy][dx] = data.size == kSource ? data.data : nullptr;
            }
    for (int k = 0; k < M; ++k) {
        int const bz = k == N, lk = bz ? 0 : k;
        for (int j = 0; j < M; ++j) {
            int const by = j == N, lj = by ? 0 : j;
            T* row = out + M * (j + M * k);
            for (int i = 0; i < M; ++i) {
                int const bx = i == N, li = bx ? 0 : i;
                T const* s = source[bz][by][bx];
                row[i] = s ? s[li + N * (lj + N * lk)] : fallback;
            }
        }
    }
}

/// Makes `halo` the halo of `channel` on the levels [minDepth, maxDepth]: the halo's
/// depth range becomes that range, its storage is sized for the container and every
/// present tile of the range is filled. Tiles are filled in parallel, each by one task.
template <class TraitsT, class T, int N>
void computeHalo(Channel<TraitsT, T, N, 0> const& channel, Container<TraitsT> const& container,
                 Channel<TraitsT, T, N + 1, 0>& halo, int minDepth, int maxDepth) {
    constexpr std::size_t kHaloValues = std::size_t(N + 1) * (N + 1) * (N + 1);
    int const lo = std::max(minDepth, 0), hi = std::min(maxDepth, TraitsT::kLeafLevel);
    halo.setMinDepth(lo);
    halo.setMaxDepth(hi);
    if (halo.valuesPerTile() != kHaloValues) halo.resize(kHaloValues);
    halo.update(container);
    for (int l = lo; l <= hi; ++l) {
        std::size_t const count = container.tileCount(l);
        auto fill = [&](tbb::blocked_range<std::size_t> const& r) {
            for (std::size_t t = r.begin(); t != r.end(); ++t) {
                TreeIndex const index{t, l};
                if (!container.tile(index).present) continue;
                TileData<T> d = halo.tileData(index);
                if (d.size == kHaloValues) setHaloTile(channel, container, index, d.data);
            }
        };
        tbb::blocked_range<std::size_t> const range(0, count, 64);
        if (!range.is_divisible()) {
            fill(range);
            continue;
        }
        tbb::task_group_context context(tbb::task_group_context::isolated);
        Helio::LoopJoin const join;
        tbb::parallel_for(range, Helio::handOff(fill, join), tbb::auto_partitioner(), context);
        join.acquire();
    }
}

} // namespace TileTree3D
} // namespace KVX
