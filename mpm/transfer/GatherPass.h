#pragma once
// The gather pass every gather shares: per bin with an active record, fill a per-thread
// dense node window from the flagged sub-blocks of the grid (at most eight tile lookups
// per bin), then evaluate each active record against the window. Threads write disjoint
// output elements (one record per particle), so no lock is needed.
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/KvxTransfer.h"
#include "mpm/transfer/SplatScheme.h"

namespace Tarnis {
namespace GatherPass {

/// Copies the flagged sub-blocks of the bin at `origin` from `channel` into `window`
/// (N = 5 + D nodes per axis, c fastest). A sub-block whose tile is missing, or has no
/// storage in the channel, reads the channel's default value.
template <int D, class T, class Traits, class ChannelT, class Accessor>
inline void fillWindow(ChannelT const& channel, Accessor& accessor, Korvex::Math::int3 origin, uint8_t flags,
                       T* window) {
    constexpr int N = windowWidth(D);
    constexpr int L = kBinWidth;
    constexpr int kLeaf = Traits::kLeafLevel;
    for (int ix = 0; ix < 2; ++ix)
        for (int iy = 0; iy < 2; ++iy)
            for (int iz = 0; iz < 2; ++iz) {
                if (!(flags & (1u << subBlockBit(ix, iy, iz)))) continue;
                int const nu = ix ? D : L, nv = iy ? D : L, nw = iz ? D : L;
                int64_t const t = accessor.tileImpl(origin.x + L * ix, origin.y + L * iy, origin.z + L * iz, kLeaf);
                T const* data = nullptr;
                if (t >= 0) {
                    auto tileData = channel.tileData(KVX::TileTree3D::TreeIndex{uint64_t(t), kLeaf});
                    if (tileData.size >= std::size_t(L * L * L)) data = tileData.data;
                }
                for (int u = 0; u < nu; ++u)
                    for (int v = 0; v < nv; ++v)
                        for (int w = 0; w < nw; ++w)
                            window[windowIndex(N, L * ix + u, L * iy + v, L * iz + w)] =
                                data ? data[u + L * (v + L * w)] : channel.defaultValue();
            }
}

/// Records are evaluated this many places after their output is prefetched.
constexpr std::size_t kPrefetchAhead = 16;

/// Prefetches the output element of a record for writing: in random particle order a
/// bin's outputs are scattered over the host's arrays.
template <class Out>
auto prefetchOutput(Out const& out) {
    return [&out](BinRecord const& r) { __builtin_prefetch(&out[r.particle], 1); };
}

/// Runs `evaluate(record, window, DegreeTag<D>)` for every active record of every bin
/// with an active record; `T` is the channel's element type. `prefetch(record)` runs
/// kPrefetchAhead records ahead.
template <class T, class Traits, class ChannelT, class Evaluate, class Prefetch>
void run(Transfer const& transfer, int degree, KVX::TileTree3D::Container<Traits> const& grid,
         ChannelT const& channel, Evaluate const& evaluate, Prefetch const& prefetch) {
    using Accessor = typename KVX::TileTree3D::Container<Traits>::ConstTileAccessor;
    PointBins const& bins = transfer.bins;
    Accessor const exemplar = grid.constTileAccessor();
    SplatScheme::withDegree(degree, [&](auto tag) {
        constexpr int D = decltype(tag)::value;
        using Pad = OwnedPad<T, windowWidth(D)>;
        tbb::enumerable_thread_specific<Pad, tbb::cache_aligned_allocator<Pad>> pads;
        tbb::enumerable_thread_specific<Accessor, tbb::cache_aligned_allocator<Accessor>> accessors(exemplar);
        runLoop(LoopMode::Isolated, tbb::blocked_range<unsigned int>(0, unsigned(bins.binCount()), 1),
                [&](tbb::blocked_range<unsigned int> const& range) {
                    Pad& pad = pads.local();
                    Accessor& accessor = accessors.local();
                    for (unsigned b = range.begin(); b != range.end(); ++b) {
                        uint8_t const flags = transfer.binFlags[b];
                        if (!(flags & 1)) continue;
                        fillWindow<D, T, Traits>(channel, accessor, bins.binOrigin[b], flags, pad.data());
                        bins.forRecordRuns(bins.binStart[b], bins.binStart[b + 1],
                                           [&](BinRecord const* p, std::size_t count) {
                                               for (std::size_t i = 0; i < count; ++i) {
                                                   if (i + kPrefetchAhead < count) prefetch(p[i + kPrefetchAhead]);
                                                   if (p[i].active()) evaluate(p[i], pad.data(), tag);
                                               }
                                           });
                    }
                },
                tbb::auto_partitioner());
    });
}

/// Per-axis weights (and, when asked, derivatives) of a record in precision Real.
template <class Real, int D, bool Derivatives>
struct RecordWeights {
    Real w[3][D + 1];
    Real g[3][D + 1];
    explicit RecordWeights(BinRecord const& r) {
        Real const d[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        for (int a = 0; a < 3; ++a) {
            kernelWeights<Real, D>(d[a], w[a]);
            if constexpr (Derivatives) kernelDerivatives<Real, D>(d[a], g[a]);
        }
    }
};

} // namespace GatherPass
} // namespace Tarnis
