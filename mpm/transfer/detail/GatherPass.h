#pragma once
// The gather pass every gather shares: per bin with an active record, fill a per-thread
// dense node window from the flagged sub-blocks of the grid (at most eight tile lookups
// per bin), then evaluate each active record against the window. Threads write disjoint
// output elements (one record per particle), so no lock is needed.
#include <cstdint>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/KvxTransfer.h"
#include "mpm/transfer/detail/SplatScheme.h"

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
    return [&out](BinRecord const& r) { prefetchElement(out[r.particle]); };
}

/// True when an evaluation takes the record's position as a fourth argument.
template <class Evaluate, class T, class Tag>
constexpr bool kWithPosition = std::is_invocable_v<Evaluate const&, BinRecord const&, T*, Tag, std::size_t>;

/// Active records handed to a batch evaluation at once, at most.
constexpr std::size_t kBatchSize = 16;

/// True when an evaluation takes a batch of a bin's active records with their positions
/// in the bins' record sequence, evaluate(records, positions, count, window, tag): the
/// vector paths serve several records with one instruction.
template <class Evaluate, class T, class Tag>
constexpr bool kBatched =
    std::is_invocable_v<Evaluate const&, BinRecord const* const*, std::size_t const*, std::size_t, T*, Tag>;

/// Runs `evaluate(record, window, DegreeTag<D>)` for every active record of every bin
/// with an active record; `T` is the channel's element type. An `evaluate` that takes a
/// fourth argument also receives the record's position in the bins' record sequence; one
/// that takes batches (kBatched) gets a bin's active records in order, up to kBatchSize
/// at a time. `prefetch(record)` runs kPrefetchAhead records ahead.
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
                        std::size_t position = bins.binStart[b];
                        BinRecord const* batch[kBatchSize];
                        std::size_t positions[kBatchSize];
                        std::size_t batched = 0;
                        bins.forRecordRuns(bins.binStart[b], bins.binStart[b + 1],
                                           [&](BinRecord const* p, std::size_t count) {
                                               for (std::size_t i = 0; i < count; ++i) {
                                                   if (i + kPrefetchAhead < count) prefetch(p[i + kPrefetchAhead]);
                                                   if (!p[i].active()) continue;
                                                   if constexpr (kBatched<Evaluate, T, decltype(tag)>) {
                                                       positions[batched] = position + i;
                                                       batch[batched++] = &p[i];
                                                       if (batched == kBatchSize) {
                                                           evaluate(batch, positions, batched, pad.data(), tag);
                                                           batched = 0;
                                                       }
                                                   } else if constexpr (kWithPosition<Evaluate, T, decltype(tag)>) {
                                                       evaluate(p[i], pad.data(), tag, position + i);
                                                   } else {
                                                       evaluate(p[i], pad.data(), tag);
                                                   }
                                               }
                                               position += count;
                                           });
                        if constexpr (kBatched<Evaluate, T, decltype(tag)>)
                            if (batched) evaluate(batch, positions, batched, pad.data(), tag);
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

#ifdef __SSE2__
/// A float node value (x, y, z) in lanes 0 to 2; lane 3 reads the next node, or the pad's
/// slack, and is never used.
inline __m128 loadNode(Korvex::Math::Vec3<float> const& v) { return _mm_loadu_ps(&v.x); }
inline Korvex::Math::Vec3<float> storeNode(__m128 v) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return {f[0], f[1], f[2]};
}
#endif

/// The stencil value of a node: the window value, or `own` for a node the mask leaves out.
template <int D, bool Masked, class T>
inline T const& nodeValue(T const& windowValue, T const& own, uint32_t mask, int i, int j, int k) {
    if constexpr (Masked)
        if (!((mask >> stencilBit(D, i, j, k)) & 1u)) return own;
    return windowValue;
}

/// Interpolated vector: the sum over the stencil of ((wx_i * wy_j) * wz_k) * W, i
/// outermost, k innermost, from zero; W as nodeValue gives it.
template <class Real, int D, bool Masked, bool G>
inline Korvex::Math::Vec3<Real> interpolateVector(BinRecord const& r, RecordWeights<Real, D, G> const& k,
                                                  Korvex::Math::Vec3<Real> const* window, uint32_t mask,
                                                  Korvex::Math::Vec3<Real> const& own) {
    constexpr int N = windowWidth(D);
#ifdef __SSE2__
    if constexpr (std::is_same_v<Real, float> && !Masked) {
        // The components in lanes: each lane takes the scalar sum's operations.
        __m128 sum = _mm_setzero_ps();
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                float const wij = k.w[0][i] * k.w[1][j];
                Korvex::Math::Vec3<float> const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wij * k.w[2][l]), loadNode(row[l])));
            }
        (void)mask, (void)own;
        return storeNode(sum);
    }
#endif
    Korvex::Math::Vec3<Real> sum{Real(0), Real(0), Real(0)};
    for (int i = 0; i <= D; ++i)
        for (int j = 0; j <= D; ++j) {
            Real const wij = k.w[0][i] * k.w[1][j];
            Korvex::Math::Vec3<Real> const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
            for (int l = 0; l <= D; ++l) {
                Real const w = wij * k.w[2][l];
                Korvex::Math::Vec3<Real> const& W = nodeValue<D, Masked>(row[l], own, mask, i, j, l);
                sum.x += w * W.x;
                sum.y += w * W.y;
                sum.z += w * W.z;
            }
        }
    return sum;
}

/// Tile-space gradient of a vector: m[a][c] = sum of D_a * W_c, D_0 = (gx_i * wy_j) * wz_k,
/// D_1 = (wx_i * gy_j) * wz_k, D_2 = (wx_i * wy_j) * gz_k, in the order of interpolateVector.
template <class Real, int D, bool Masked>
inline void gradientVector(BinRecord const& r, RecordWeights<Real, D, true> const& k,
                           Korvex::Math::Vec3<Real> const* window, uint32_t mask, Korvex::Math::Vec3<Real> const& own,
                           Real (&m)[3][3]) {
    constexpr int N = windowWidth(D);
#ifdef __SSE2__
    if constexpr (std::is_same_v<Real, float> && !Masked) {
        __m128 acc[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                Korvex::Math::Vec3<float> const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) {
                    __m128 const W = loadNode(row[l]);
                    acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(_mm_set1_ps(k.g[0][i] * k.w[1][j] * k.w[2][l]), W));
                    acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(_mm_set1_ps(k.w[0][i] * k.g[1][j] * k.w[2][l]), W));
                    acc[2] = _mm_add_ps(acc[2], _mm_mul_ps(_mm_set1_ps(k.w[0][i] * k.w[1][j] * k.g[2][l]), W));
                }
            }
        for (int a = 0; a < 3; ++a) {
            Korvex::Math::Vec3<float> const v = storeNode(acc[a]);
            m[a][0] = v.x, m[a][1] = v.y, m[a][2] = v.z;
        }
        (void)mask, (void)own;
        return;
    }
#endif
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) m[a][c] = Real(0);
    for (int i = 0; i <= D; ++i)
        for (int j = 0; j <= D; ++j) {
            Korvex::Math::Vec3<Real> const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
            for (int l = 0; l <= D; ++l) {
                Real const dr[3] = {k.g[0][i] * k.w[1][j] * k.w[2][l], k.w[0][i] * k.g[1][j] * k.w[2][l],
                                    k.w[0][i] * k.w[1][j] * k.g[2][l]};
                Korvex::Math::Vec3<Real> const& W = nodeValue<D, Masked>(row[l], own, mask, i, j, l);
                for (int a = 0; a < 3; ++a) {
                    m[a][0] += dr[a] * W.x;
                    m[a][1] += dr[a] * W.y;
                    m[a][2] += dr[a] * W.z;
                }
            }
        }
}

/// m scaled by s into the rows of a matrix.
template <class Real>
inline Korvex::Math::Mat3<Real> scaledRows(Real const (&m)[3][3], Real s) {
    Korvex::Math::Mat3<Real> result;
    for (int a = 0; a < 3; ++a) result.row[a] = {s * m[a][0], s * m[a][1], s * m[a][2]};
    return result;
}

} // namespace GatherPass
} // namespace Tarnis
