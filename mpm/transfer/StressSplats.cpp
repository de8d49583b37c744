// Stress splats: per node, the force the particles' stresses exert on it (minus the
// stress applied to the gradient of the node's weight), on the tiles of the last mass
// splat, through the shared splat scheme.
#include "mpm/transfer/detail/MomentumKernels.h"
#include "mpm/transfer/detail/SimdKernels.h"

namespace Tarnis {

namespace {

using namespace SplatScheme;
using namespace MomentumKernels;

/// nS = -(c * M), element by element: the scaled stress, negated for the kernels.
template <class Real>
inline void negatedScaled(Korvex::Math::Mat3<Real> const& M, Real c, Real (&nS)[3][3]) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) nS[a][b] = -(c * M.row[a][b]);
}

/// The stress splats of weight gradients. `factor(r)` is the record's factor c before the
/// inactive scale; `maskOf(r)` its stencil mask.
template <WriteMode Mode, class Real, class Traits, class ChannelT, class Factor, class MaskOf>
void runStressSplat(Transfer const& transfer, Scratch<Real>& scratch, int degree,
                    KVX::TileTree3D::Container<Traits> const& grid, ChannelT& channel,
                    BlockRefs<ArrayIter<Korvex::Math::Mat3<Real> const>> const& stress, Real inactiveScale,
                    Factor const& factor, MaskOf const& maskOf) {
    bool const skipInactive = inactiveScale == Real(0);
    SimdKernels::StressSplat<Real> const kernel = SimdKernels::stressSplat<Real>(activeSimdPath());
    runSplat<Mode, 3, Layout::Planar>(
        transfer, scratch, degree, grid, channel, [&](BinRecord const* p, std::size_t count, Real* window, auto tag) {
            constexpr int D = decltype(tag)::value;
            // On a vector path (degree 2) the records whose whole stencil is selected go to
            // the kernel in batches; any other record first sends the batch before it, so
            // the window still receives the records in their order.
            bool const batching = D == 2 && kernel;
            SimdKernels::StressBatch<Real> batch;
            auto const flush = [&] {
                if (batch.count) kernel(batch, window);
                batch.count = 0;
            };
            for (std::size_t n = 0; n < count; ++n) {
                if (n + kPrefetchAhead < count) prefetchElement(stress[p[n + kPrefetchAhead].particle]);
                BinRecord const& r = p[n];
                Real c = factor(r);
                if (!r.active()) {
                    if (skipInactive) continue;
                    c *= inactiveScale;
                }
                uint32_t const mask = maskOf(r);
                bool const whole = (mask & fullStencilMask(D)) == fullStencilMask(D);
                if (batching && whole) {
                    batch.records[batch.count] = &r;
                    negatedScaled(stress[r.particle], c, batch.nS[batch.count]);
                    if (++batch.count == SimdKernels::StressBatch<Real>::kSize) flush();
                    continue;
                }
                flush();
                Real nS[3][3];
                negatedScaled(stress[r.particle], c, nS);
                if (whole)
                    addStress<Real, D, false>(r, nS, 0, window);
                else
                    addStress<Real, D, true>(r, nS, mask, window);
            }
            flush();
        });
}

/// Per-record factor of the adding stress splats: the particle's scale clamped to
/// [0, scaleLimit] (a value that is not a number counts as 0) over the voxel size, or
/// scaleLimit / voxel size without scales.
template <class Real>
struct ScaledFactor {
    BlockRefs<PossiblyUniformIterator<Real const>> const* scales;
    Real scaleLimit;
    Real inverseH;
    Real constant;

    ScaledFactor(BlockRefs<PossiblyUniformIterator<Real const>> const* scales, Real scaleLimit, float voxelSize)
        : scales(scales), scaleLimit(scaleLimit), inverseH(inverseVoxelSize<Real>(voxelSize)),
          constant(scaleLimit / Real(voxelSize)) {}
    Real operator()(BinRecord const& r) const {
        if (!scales) return constant;
        Real const y = (*scales)[r.particle];
        Real const scale = y > scaleLimit ? scaleLimit : (y > Real(0) ? y : Real(0));
        return scale * inverseH;
    }
};

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatStress(In<Mat> const& stress, Container const& grid, Channel<Vec>& out,
                                            Real inactiveScale) const {
    if (!readyToRead() || !covers(stress)) return false;
    Real const c = inverseVoxelSize<Real>(grid.voxelSize());
    runStressSplat<WriteMode::Overwrite>(
        *this, m_scratch, degree, grid, out, stress, inactiveScale, [c](BinRecord const&) { return c; },
        [](BinRecord const&) { return ~0u; });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatStress(Real scaleLimit, In<Mat> const& stress, Container const& grid,
                                            Channel<Vec>& out, Uniform<Real> const* scales,
                                            Real inactiveScale) const {
    if (!readyToRead() || !covers(stress) || (scales && !covers(*scales))) return false;
    runStressSplat<WriteMode::Accumulate>(*this, m_scratch, degree, grid, out, stress, inactiveScale,
                                          ScaledFactor<Real>(scales, scaleLimit, grid.voxelSize()),
                                          [](BinRecord const&) { return ~0u; });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatMaskedStress(Real scaleLimit, In<Mat> const& stress,
                                                  Uniform<unsigned int> const& mask, Container const& grid,
                                                  Channel<Vec>& out, Uniform<Real> const* scales,
                                                  Real inactiveScale) const {
    if (!readyToRead() || !covers(stress) || !covers(mask) || (scales && !covers(*scales))) return false;
    runStressSplat<WriteMode::Accumulate>(*this, m_scratch, degree, grid, out, stress, inactiveScale,
                                          ScaledFactor<Real>(scales, scaleLimit, grid.voxelSize()),
                                          [&](BinRecord const& r) { return uint32_t(mask[r.particle]); });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatLeastSquaresStress(In<Mat> const& stress, Container const& grid,
                                                        Channel<Vec>& out) const {
    if (!readyToRead() || !covers(stress)) return false;
    Real const c = inverseVoxelSize<Real>(grid.voxelSize());
    runSplat<WriteMode::Overwrite, 3, Layout::Planar>(
        *this, m_scratch, degree, grid, out, eachRecord([&](BinRecord const& r, Real* window, auto tag) {
            constexpr int D = decltype(tag)::value;
            constexpr int N = windowWidth(D);
            constexpr int N3 = N * N * N;
            // The weights' second moment about the particle is 1/4 (quadratic) or 1/6 (linear)
            // per axis: K cancels it, so that an affine field's gradient is recovered.
            constexpr Real K = D == 2 ? Real(4) : Real(6);
            Korvex::Math::Mat3<Real> const& M = stress[r.particle];
            Real S[3][3];
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) S[a][b] = c * M.row[a][b];
            Real w[3][D + 1];
            Real const d[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
            for (int a = 0; a < 3; ++a) kernelWeights<Real, D>(d[a], w[a]);
            for (int i = 0; i <= D; ++i)
                for (int j = 0; j <= D; ++j)
                    for (int k = 0; k <= D; ++k) {
                        Real const wn = (w[0][i] * w[1][j]) * w[2][k];
                        Real const rel[3] = {Real(i) - d[0], Real(j) - d[1], Real(k) - d[2]};
                        int const node = windowIndex(N, r.lx() + i, r.ly() + j, r.lz() + k);
                        for (int b = 0; b < 3; ++b) {
                            Real const sum = (S[0][b] * rel[0] + S[1][b] * rel[1]) + S[2][b] * rel[2];
                            window[b * N3 + node] += -((K * wn) * sum);
                        }
                    }
        }));
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::splatStress(In<Mat> const& stress, Container const& grid, \
        Channel<Vec>& out, Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatStress(Real scaleLimit, In<Mat> const& stress, \
        Container const& grid, Channel<Vec>& out, Uniform<Real> const* scales, Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatMaskedStress(Real scaleLimit, In<Mat> const& stress, \
        Uniform<unsigned int> const& mask, Container const& grid, Channel<Vec>& out, Uniform<Real> const* scales, \
        Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatLeastSquaresStress(In<Mat> const& stress, \
        Container const& grid, Channel<Vec>& out) const;
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
