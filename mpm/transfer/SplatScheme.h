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
    int const t = kBinWidth - degree;
    uint8_t flags = 0;
    for (uint32_t i = bins.binStart[b], end = bins.binStart[b + 1]; i != end; ++i) {
        BinRecord const& r = bins.records[i];
        if (!r.active()) continue;
        int const mx = r.lx() < t ? 0 : 1, my = r.ly() < t ? 0 : 1, mz = r.lz() < t ? 0 : 1;
        for (int ix = 0; ix <= mx; ++ix)
            for (int iy = 0; iy <= my; ++iy)
                for (int iz = 0; iz <= mz; ++iz) flags |= uint8_t(1u << subBlockBit(ix, iy, iz));
    }
    return flags;
}

/// Rebuilds the bin flags and the bin index of the transfer for its current bins.
void rebuildFlagsAndIndex(Transfer& transfer, int degree);

/// Fits the grid's tile set to the bin flags: afterwards its leaf tiles are exactly the
/// tiles an active stencil reaches (plus the root tile), and the topology, the channel
/// and the object have followed the removal and then the addition.
template <class Traits, class ChannelT>
void activateTiles(Transfer const& transfer, KVX::TileTree3D::Container<Traits>& grid,
                   KVX::TileTree3D::VoxelTopology<Traits>& topology, ChannelT& channel, KVX::Object& object);

/// Phase 1: windows of `components` Reals per node, bin b at b * N^3 * components.
/// `splat(record, window, DegreeTag<D>)` adds one record's contribution.
template <class Real, int Components, class Splat>
void fillWindows(Transfer const& transfer, int degree, Real* windows, Splat const& splat) {
    PointBins const& bins = transfer.bins;
    withDegree(degree, [&](auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        constexpr std::size_t stride = std::size_t(N) * N * N * Components;
        runLoop(LoopMode::Isolated, tbb::blocked_range<unsigned int>(0, unsigned(bins.binCount()), 1),
                [&](tbb::blocked_range<unsigned int> const& range) {
                    for (unsigned b = range.begin(); b != range.end(); ++b) {
                        // A window whose bin has no active record is never read.
                        if (!(transfer.binFlags[b] & 1)) continue;
                        Real* window = windows + b * stride;
                        std::fill(window, window + stride, Real(0));
                        for (uint32_t i = bins.binStart[b], end = bins.binStart[b + 1]; i != end; ++i)
                            splat(bins.records[i], window, tag);
                    }
                },
                tbb::auto_partitioner());
    });
}

/// Phase 2: sums the windows into every present leaf tile of `grid` that has storage in
/// `channel` (a channel of Real or of Vec3<Real>, `Components` Reals per voxel).
template <WriteMode Mode, int Components, class Real, class Traits, class ChannelT>
void sumWindowsIntoTiles(Transfer const& transfer, int degree, Real const* windows,
                         KVX::TileTree3D::Container<Traits> const& grid, ChannelT& channel) {
    constexpr int L = kBinWidth;
    constexpr int kLeaf = 12;
    static_assert(sizeof(typename ChannelT::value_type) == Components * sizeof(Real), "channel layout");
    withDegree(degree, [&](auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        constexpr std::size_t stride = std::size_t(N) * N * N * Components;
        runLoop(
            LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, grid.tileCount(kLeaf), 1),
            [&](tbb::blocked_range<std::size_t> const& range) {
                for (std::size_t t = range.begin(); t != range.end(); ++t) {
                    KVX::TileTree3D::TreeIndex const index{t, kLeaf};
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
                                        Real const value = win[windowIndex(N, u, v, w) * Components + c];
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
                                            win[windowIndex(N, u + L * ix, v + L * iy, w + L * iz) * Components + c];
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

/// Adds q * wx_i * wy_j * wz_k (left to right) to every stencil node the mask selects.
template <class Real, int D, bool Masked>
inline void addWeighted(BinRecord const& r, Real q, uint32_t mask, Real* window) {
    constexpr int N = windowWidth(D);
    Real wx[D + 1], wy[D + 1], wz[D + 1];
    kernelWeights<Real, D>(Real(r.offset.x), wx);
    kernelWeights<Real, D>(Real(r.offset.y), wy);
    kernelWeights<Real, D>(Real(r.offset.z), wz);
    int const lx = r.lx(), ly = r.ly(), lz = r.lz();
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

} // namespace SplatScheme
} // namespace Tarnis
