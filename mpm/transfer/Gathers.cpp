// Interpolation and gradient gathers.
#include "mpm/transfer/detail/GatherPass.h"
#include "mpm/transfer/detail/SimdKernels.h"

namespace Tarnis {

// Sums run with i outermost and k innermost, each starting at zero, products taken left
// to right: the order is part of the result, bit for bit.

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::interpolateToParticles(Channel<Vec> const& channel, Container const& grid,
                                                       Out<Vec> const& out) const {
    // Refuses before reading or writing anything. readyToRead needs a degree of 1 or 2 and bin
    // flags sized to the current bin count. covers needs out to have every binned block with
    // enough elements, so out[r.particle] stays in range.
    if (!readyToRead() || !covers(out)) return false;
    // Handles one record. The tag carries the degree as a compile-time value, and the record
    // writes only its own particle's element.
    auto const one = [&](BinRecord const& r, Vec const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        GatherPass::RecordWeights<Real, D, false> const k(r);
        out[r.particle] = GatherPass::interpolateVector<Real, D, false>(r, k, window, 0, window[0]);
    };
    // A kernel that converts to false means the active SIMD path has none, so the scalar pass
    // below runs instead; both passes return true.
    if (SimdKernels::InterpolateGather<Real> const kernel = SimdKernels::interpolateGather<Real>(activeSimdPath())) {
        // The vector path: a bin's active records in batches; degree 1 record by record.
        auto const batch = [&](BinRecord const* const* records, std::size_t const*, std::size_t count,
                               Vec const* window, auto tag) {
            // Only degree 2 goes through the batched kernel, which writes count results into u. u
            // holds kBatchSize vectors, so a batch must not hold more records than that.
            if constexpr (decltype(tag)::value == 2) {
                Vec u[SimdKernels::kBatchSize];
                kernel(records, count, window, u);
                // Results go back by each record's particle, in batch order.
                for (std::size_t q = 0; q < count; ++q) out[records[q]->particle] = u[q];
            } else {
                // Degree 1 reuses the scalar lambda, so its values match the scalar pass exactly.
                for (std::size_t q = 0; q < count; ++q) one(*records[q], window, tag);
            }
        };
        GatherPass::run<Vec>(*this, degree, grid, channel, batch, GatherPass::prefetchOutput(out));
        return true;
    }
    GatherPass::run<Vec>(*this, degree, grid, channel, one, GatherPass::prefetchOutput(out));
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::interpolateToParticles(Channel<Real> const& channel, Container const& grid,
                                                       Out<Real> const& out) const {
    if (!readyToRead() || !covers(out)) return false;
    GatherPass::run<Real>(*this, degree, grid, channel, [&](BinRecord const& r, Real const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        GatherPass::RecordWeights<Real, D, false> const k(r);
        Real sum = Real(0);
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                // The pair weight is formed before the z weight and the node value are applied,
                // which fixes the product order. Example: with axis weights (0.75, 0.25), (0.5,
                // 0.5) and (0.25, 0.75), i = 0, j = 1, l = 1 gives 0.375 * 0.75 = 0.28125 times
                // the node value.
                Real const wij = k.w[0][i] * k.w[1][j];
                // row addresses window node (lx + i, ly + j, lz). z is the fastest index of
                // windowIndex, so row[l] walks the stencil's z nodes contiguously.
                Real const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) sum += wij * k.w[2][l] * row[l];
            }
        out[r.particle] = sum;
    }, GatherPass::prefetchOutput(out));
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::gradientToParticles(Channel<Real> const& channel, Container const& grid,
                                                    Out<Vec> const& out) const {
    if (!readyToRead() || !covers(out)) return false;
    // s turns tile-space derivatives (per voxel) into world-space ones. It is computed once per
    // call and applied only after the sums.
    Real const s = inverseVoxelSize<Real>(grid.voxelSize());
    GatherPass::run<Real>(*this, degree, grid, channel, [&](BinRecord const& r, Real const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        // The true argument asks for derivative values g alongside the weights w.
        GatherPass::RecordWeights<Real, D, true> const k(r);
        Real gx = 0, gy = 0, gz = 0;
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                Real const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) {
                    Real const W = row[l];
                    // Each component takes the derivative along its own axis only, with the
                    // weights along the other two. For degree 1 the derivatives are -1 and 1 on
                    // every axis.
                    gx += k.g[0][i] * k.w[1][j] * k.w[2][l] * W;
                    gy += k.w[0][i] * k.g[1][j] * k.w[2][l] * W;
                    gz += k.w[0][i] * k.w[1][j] * k.g[2][l] * W;
                }
            }
        out[r.particle] = Vec{s * gx, s * gy, s * gz};
    }, GatherPass::prefetchOutput(out));
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::gradientToParticles(Channel<Vec> const& channel, Container const& grid,
                                                    Out<Mat> const& out) const {
    if (!readyToRead() || !covers(out)) return false;
    Real const s = inverseVoxelSize<Real>(grid.voxelSize());
    GatherPass::run<Vec>(*this, degree, grid, channel, [&](BinRecord const& r, Vec const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        GatherPass::RecordWeights<Real, D, true> const k(r);
        Real m[3][3];
        // gradientVector fills the tile-space 3x3 gradient. scaledRows then multiplies it row by
        // row by s before it replaces the particle's matrix.
        GatherPass::gradientVector<Real, D, false>(r, k, window, 0, window[0], m);
        out[r.particle] = GatherPass::scaledRows(m, s);
    }, GatherPass::prefetchOutput(out));
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::interpolateToParticles(Channel<Vec> const& channel, \
        Container const& grid, Out<Vec> const& out) const; \
    template bool KvxTransfer<GridTraits, Real>::interpolateToParticles(Channel<Real> const& channel, \
        Container const& grid, Out<Real> const& out) const; \
    template bool KvxTransfer<GridTraits, Real>::gradientToParticles(Channel<Real> const& channel, \
        Container const& grid, Out<Vec> const& out) const; \
    template bool KvxTransfer<GridTraits, Real>::gradientToParticles(Channel<Vec> const& channel, \
        Container const& grid, Out<Mat> const& out) const;
// Only float and double are instantiated, so any other Real fails to link.
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
