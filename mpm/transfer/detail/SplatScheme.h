#pragma once
// The two-phase splat scheme every splat shares.
//
// Phase 1 (parallel over bins): each bin with an active record zeroes its own dense node
// window in the scratch buffer and adds its records' contributions in record order.
// Phase 2 (parallel over leaf tiles): each tile takes the window of its own bin and then
// adds the overlapping parts of the windows of its seven lower neighbour bins in a fixed
// order. No particle touches a tile, no atomics, no locks; every floating-point sum has
// an order fixed by the bins alone, so results do not depend on the thread schedule.
//
// The mass splats also rebuild the bin flags and index and fit the grid's tile set to
// the active stencils between the phases (activateTiles).
#include <algorithm>
#include <cstdint>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>

#include "korvex/Geometry.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/KvxTransfer.h"

namespace Tarnis {
namespace SplatScheme {

enum class WriteMode {
    Overwrite,  // a tile's voxels become the sum of the windows that reach it (zero if none)
    Accumulate, // the sum of the windows is added to what the tile holds
};

template <int D>
using DegreeTag = std::integral_constant<int, D>;

/// Calls f(DegreeTag<1>) or f(DegreeTag<2>); the degree must be valid.
template <class F>
decltype(auto) withDegree(int degree, F&& f) {
    return degree == 1 ? f(DegreeTag<1>{}) : f(DegreeTag<2>{});
}

/// Bin flags from the active records of bin b: bit 4ix+2iy+iz for every sub-block
/// (ix, iy, iz) an active stencil reaches (bit 0: the bin has an active record).
inline uint8_t binFlagsOf(PointBins const& bins, uint32_t b, int degree) {
    // Sub-blocks reached by a stencil that spills over on the axes of `spill` (bit 2 x,
    // bit 1 y, bit 0 z): every (ix, iy, iz) with each set index on a spilling axis.
    static constexpr uint8_t kReached[8] = {0x01, 0x03, 0x05, 0x0F, 0x11, 0x33, 0x55, 0xFF};
    int const t = kBinWidth - degree;
    uint8_t flags = 0;
    bins.forRecordRuns(bins.binStart[b], bins.binStart[b + 1], [&](BinRecord const* p, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            BinRecord const& r = p[i];
            if (!r.active()) continue;
            unsigned const spill = (r.lx() < t ? 0u : 4u) | (r.ly() < t ? 0u : 2u) | (r.lz() < t ? 0u : 1u);
            flags |= kReached[spill];
        }
    });
    return flags;
}

/// Sizes the bin flags for the current bins and empties the bin index; the mass splats
/// then rebuild both bin by bin (rebuildBin) in their first pass over the bins.
void resetFlagsAndIndex(Transfer& transfer);
/// Flags of bin b from its records, and its entry in the bin index.
inline void rebuildBin(Transfer& transfer, uint32_t b, int degree) {
    transfer.binIndex.insert({transfer.bins.binOrigin[b], b});
    transfer.binFlags[b] = binFlagsOf(transfer.bins, b, degree);
}

/// No work before a bin's window (the splats that keep the flags of the last mass splat).
struct NoBinPrologue {
    void operator()(uint32_t) const {}
};

/// The starting value of a window: zero, for the summing splats.
struct ZeroWindow {
    template <class Real>
    void operator()(Real* window, std::size_t size) const {
        std::fill(window, window + size, Real(0));
    }
};

/// Fits the grid's tile set to the bin flags: afterwards its leaf tiles are exactly the
/// tiles an active stencil reaches (plus the root tile), and the topology, the channel
/// and the object have followed the removal and then the addition.
template <class Traits, class ChannelT>
void activateTiles(Transfer const& transfer, KVX::TileTree3D::Container<Traits>& grid,
                   KVX::TileTree3D::VoxelTopology<Traits>& topology, ChannelT& channel, KVX::Object& object);

/// Phase 1: windows of `components` Reals per node, bin b at b * N^3 * components.
/// `splat(records, count, window, DegreeTag<D>)` adds the contributions of `count`
/// consecutive records of the bin, in order (eachRecord adapts a per-record splat). `prologue(b)`
/// runs first for each bin; a mass splat rebuilds the bin's flags there, while the
/// bin's records are being read anyway.
template <class Real, int Components, class Splat, class Prologue = NoBinPrologue, class Init = ZeroWindow>
void fillWindows(Transfer const& transfer, int degree, Real* windows, Splat const& splat,
                 Prologue const& prologue = Prologue(), Init const& init = Init()) {
    PointBins const& bins = transfer.bins;
    withDegree(degree, [&](auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        constexpr std::size_t stride = std::size_t(N) * N * N * Components;
        runLoop(LoopMode::Isolated, tbb::blocked_range<unsigned int>(0, unsigned(bins.binCount()), 1),
                [&](tbb::blocked_range<unsigned int> const& range) {
                    for (unsigned b = range.begin(); b != range.end(); ++b) {
                        prologue(b);
                        // A window whose bin has no active record is never read.
                        if (!(transfer.binFlags[b] & 1)) continue;
                        Real* window = windows + b * stride;
                        init(window, stride);
                        bins.forRecordRuns(bins.binStart[b], bins.binStart[b + 1],
                                           [&](BinRecord const* p, std::size_t count) {
                                               splat(p, count, window, tag);
                                           });
                    }
                },
                tbb::auto_partitioner());
    });
}

/// How a window of several Reals per node is laid out: node by node (the Reals of a node
/// together), or one plane of N^3 values per component, which lets the momentum and
/// stress kernels treat the nodes of a stencil row as one vector per component.
enum class Layout { Interleaved, Planar };

/// Phase 2: sums the windows into every present leaf tile of `grid` that has storage in
/// `channel` (a channel of Real or of Vec3<Real>, `Components` Reals per voxel).
template <WriteMode Mode, int Components, Layout WindowLayout = Layout::Interleaved, class Real, class Traits,
          class ChannelT>
void sumWindowsIntoTiles(Transfer const& transfer, int degree, Real const* windows,
                         KVX::TileTree3D::Container<Traits> const& grid, ChannelT& channel) {
    constexpr int L = kBinWidth;
    static_assert(sizeof(typename ChannelT::value_type) == Components * sizeof(Real), "channel layout");
    withDegree(degree, [&](auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        constexpr std::size_t stride = std::size_t(N) * N * N * Components;
        // Window position of component c of node n.
        constexpr auto at = [](int n, int c) {
            return WindowLayout == Layout::Planar ? c * N * N * N + n : n * Components + c;
        };
        runLoop(
            LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, grid.tileCount(kLeafLevel), 1),
            [&](tbb::blocked_range<std::size_t> const& range) {
                for (std::size_t t = range.begin(); t != range.end(); ++t) {
                    KVX::TileTree3D::TreeIndex const index{t, kLeafLevel};
                    KVX::TileTree3D::Tile const& tile = grid.tile(index);
                    if (!tile.present) continue;
                    auto data = channel.tileData(index);
                    if (data.size < std::size_t(L * L * L)) continue;
                    Real* out = reinterpret_cast<Real*>(data.data);
                    Korvex::Math::int3 const T = tile.origin;

                    auto const own = transfer.binIndex.find(T);
                    if (own != transfer.binIndex.end() && (transfer.binFlags[own->second] & 1)) {
                        Real const* win = windows + own->second * stride;
                        for (int u = 0; u < L; ++u)
                            for (int v = 0; v < L; ++v)
                                for (int w = 0; w < L; ++w)
                                    for (int c = 0; c < Components; ++c) {
                                        Real const value = win[at(windowIndex(N, u, v, w), c)];
                                        Real& voxel = out[(u + L * (v + L * w)) * Components + c];
                                        if constexpr (Mode == WriteMode::Overwrite)
                                            voxel = value;
                                        else
                                            voxel += value;
                                    }
                    } else if constexpr (Mode == WriteMode::Overwrite) {
                        std::fill(out, out + L * L * L * Components, Real(0));
                    }

                    // Lower neighbours, in the fixed order (0,0,1), (0,1,0), ..., (1,1,1).
                    for (int n = 1; n < 8; ++n) {
                        int const ix = n >> 2, iy = (n >> 1) & 1, iz = n & 1;
                        Korvex::Math::int3 const o{T.x - L * ix, T.y - L * iy, T.z - L * iz};
                        auto const it = transfer.binIndex.find(o);
                        if (it == transfer.binIndex.end() || !(transfer.binFlags[it->second] & (1u << n))) continue;
                        Real const* win = windows + it->second * stride;
                        int const nu = ix ? D : L, nv = iy ? D : L, nw = iz ? D : L;
                        for (int u = 0; u < nu; ++u)
                            for (int v = 0; v < nv; ++v)
                                for (int w = 0; w < nw; ++w)
                                    for (int c = 0; c < Components; ++c)
                                        out[(u + L * (v + L * w)) * Components + c] +=
                                            win[at(windowIndex(N, u + L * ix, v + L * iy, w + L * iz), c)];
                    }
                }
            },
            tbb::auto_partitioner());
    });
}

/// Moves the transfer's cached scratch buffer out for the length of a splat and back at
/// the end; if the splat throws, the buffer is released with the guard.
template <class Real>
class ScratchLease {
public:
    explicit ScratchLease(Scratch<Real>& home) : m_home(home), m_local(std::move(home)) {}
    ~ScratchLease() {
        if (!std::uncaught_exceptions()) m_home = std::move(m_local);
    }
    Real* grow(std::size_t n) {
        m_local.grow(n);
        return m_local.data();
    }

private:
    Scratch<Real>& m_home;
    Scratch<Real> m_local;
};

/// Both phases of a splat that keeps the grid's tiles and the bin flags: windows of
/// `Components` Reals per node filled by `splat` (the run interface of fillWindows), then
/// summed into `channel` in write mode `Mode`.
template <WriteMode Mode, int Components, Layout WindowLayout = Layout::Interleaved, class Real, class Traits,
          class ChannelT, class Splat>
void runSplat(Transfer const& transfer, Scratch<Real>& scratch, int degree,
              KVX::TileTree3D::Container<Traits> const& grid, ChannelT& channel, Splat const& splat) {
    ScratchLease<Real> lease(scratch);
    int const n = windowWidth(degree);
    Real* windows = lease.grow(transfer.bins.binCount() * std::size_t(n * n * n) * Components);
    fillWindows<Real, Components>(transfer, degree, windows, splat);
    sumWindowsIntoTiles<Mode, Components, WindowLayout>(transfer, degree, windows, grid, channel);
}

/// Adds q * wx_i * wy_j * wz_k (left to right) to every stencil node the mask selects.
template <class Real, int D, bool Masked>
inline void addWeighted(BinRecord const& r, Real q, uint32_t mask, Real* window) {
    constexpr int N = windowWidth(D);
    Real wx[D + 1], wy[D + 1], wz[D + 1];
    kernelWeights<Real, D>(Real(r.offset.x), wx);
    kernelWeights<Real, D>(Real(r.offset.y), wy);
    kernelWeights<Real, D>(Real(r.offset.z), wz);
    int const lx = r.lx(), ly = r.ly(), lz = r.lz();
#ifdef __SSE2__
    if constexpr (std::is_same_v<Real, float> && !Masked && D == 1) {
        // The D + 1 nodes of a row are contiguous: one vector per row, with the same
        // single-precision products and sums as the scalar loop, node by node.
        for (int i = 0; i <= D; ++i) {
            float const qi = q * wx[i];
            for (int j = 0; j <= D; ++j) {
                __m128 const qij = _mm_set1_ps(qi * wy[j]);
                float* row = window + windowIndex(N, lx + i, ly + j, lz);
                if constexpr (D == 1) {
                    __m128 const w = _mm_setr_ps(wz[0], wz[1], 0.0f, 0.0f);
                    __m128 const old = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(row)));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_castps_si128(_mm_add_ps(old, _mm_mul_ps(qij, w))));
                } else {
                    // Four lanes over the three nodes and one node of this window's row
                    // beside them, which is written back unchanged (the lane outside
                    // the row points left when the stencil ends at the row's end).
                    bool const atEnd = lz + 4 > N;
                    float* at = atEnd ? row - 1 : row;
                    __m128 const w = atEnd ? _mm_setr_ps(0.0f, wz[0], wz[1], wz[2]) : _mm_setr_ps(wz[0], wz[1], wz[2], 0.0f);
                    __m128 const keep = _mm_castsi128_ps(atEnd ? _mm_setr_epi32(0, -1, -1, -1) : _mm_setr_epi32(-1, -1, -1, 0));
                    __m128 const old = _mm_loadu_ps(at);
                    __m128 const sum = _mm_add_ps(old, _mm_mul_ps(qij, w));
                    _mm_storeu_ps(at, _mm_or_ps(_mm_and_ps(keep, sum), _mm_andnot_ps(keep, old)));
                }
            }
        }
        return;
    }
#endif
    for (int i = 0; i <= D; ++i) {
        Real const qi = q * wx[i];
        for (int j = 0; j <= D; ++j) {
            Real const qij = qi * wy[j];
            Real* row = window + windowIndex(N, lx + i, ly + j, lz);
            for (int k = 0; k <= D; ++k) {
                if constexpr (Masked)
                    if (!((mask >> stencilBit(D, i, j, k)) & 1u)) continue;
                row[k] += qij * wz[k];
            }
        }
    }
}

/// Adapts a splat of one record, f(record, window, tag), to the run interface of fillWindows.
template <class F>
struct EachRecord {
    F f;
    template <class Real, class Tag>
    void operator()(BinRecord const* p, std::size_t count, Real* window, Tag tag) const {
        for (std::size_t i = 0; i < count; ++i) f(p[i], window, tag);
    }
};
template <class F>
EachRecord<F> eachRecord(F f) {
    return {std::move(f)};
}

/// Unmasked weighted splat of q(record) over runs of records: records with the same
/// local base (particles of one cell, consecutive in a coherent order) share the
/// stencil nodes, so their sums are kept in registers for the run and written once.
/// Each node still receives window + c1 + c2 + ... in record order, the products taken
/// as in addWeighted: the result is that of addWeighted record by record, bit for bit.
///
/// `prefetch(record)` is called for the record kPrefetchAhead places ahead: in random
/// particle order the quantities of a bin's records are scattered over the host's
/// arrays, and fetching them early hides most of the memory latency.
constexpr std::size_t kPrefetchAhead = 16;
struct NoPrefetch {
    void operator()(BinRecord const&) const {}
};
template <class Real, int D, class Quantity, class Prefetch = NoPrefetch>
inline void addWeightedRuns(BinRecord const* p, std::size_t count, Real* window, Quantity const& q,
                            Prefetch const& prefetch = Prefetch()) {
#ifdef __SSE2__
    if constexpr (std::is_same_v<Real, float> && D == 2) {
        constexpr int N = windowWidth(D);
        std::size_t i = 0;
        while (i < count) {
            uint16_t const base = p[i].packedBase & 0x7fff;
            int const lx = p[i].lx(), ly = p[i].ly(), lz = p[i].lz();
            // Four lanes over the three nodes of a row and one node beside them in the
            // same row (to the left when the stencil ends at the row's end), which is
            // written back as it was.
            bool const atEnd = lz + 4 > N;
            float* const first = window + windowIndex(N, lx, ly, lz) - (atEnd ? 1 : 0);
            __m128 acc[9];
            for (int row = 0; row < 9; ++row) acc[row] = _mm_loadu_ps(first + (row / 3) * N * N + (row % 3) * N);
            for (; i < count && (p[i].packedBase & 0x7fff) == base; ++i) {
                if (i + kPrefetchAhead < count) prefetch(p[i + kPrefetchAhead]);
                BinRecord const& r = p[i];
                float wx[3], wy[3], wz[3];
                kernelWeights<float, 2>(r.offset.x, wx);
                kernelWeights<float, 2>(r.offset.y, wy);
                kernelWeights<float, 2>(r.offset.z, wz);
                __m128 const w = atEnd ? _mm_setr_ps(0.0f, wz[0], wz[1], wz[2]) : _mm_setr_ps(wz[0], wz[1], wz[2], 0.0f);
                float const qr = q(r);
                for (int a = 0; a < 3; ++a) {
                    float const qa = qr * wx[a];
                    for (int b = 0; b < 3; ++b) acc[3 * a + b] = _mm_add_ps(acc[3 * a + b], _mm_mul_ps(_mm_set1_ps(qa * wy[b]), w));
                }
            }
            __m128 const keep = _mm_castsi128_ps(atEnd ? _mm_setr_epi32(0, -1, -1, -1) : _mm_setr_epi32(-1, -1, -1, 0));
            for (int row = 0; row < 9; ++row) {
                float* const at = first + (row / 3) * N * N + (row % 3) * N;
                __m128 const old = _mm_loadu_ps(at);
                _mm_storeu_ps(at, _mm_or_ps(_mm_and_ps(keep, acc[row]), _mm_andnot_ps(keep, old)));
            }
        }
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kPrefetchAhead < count) prefetch(p[i + kPrefetchAhead]);
        addWeighted<Real, D, false>(p[i], q(p[i]), 0, window);
    }
}

} // namespace SplatScheme
} // namespace Tarnis
