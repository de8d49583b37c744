// Momentum and impulse splats: PIC and APIC momentum (overwrite) and impulses (accumulate)
// on the tiles of the last mass splat, through the shared splat scheme.
//
// The windows hold one plane of N^3 values per component, so the three nodes of a
// stencil row are contiguous in each plane and the single-precision quadratic kernel
// adds a row of one component with one vector operation.
#include "mpm/transfer/detail/MomentumKernels.h"

namespace Tarnis {

namespace {

using namespace SplatScheme;
using namespace MomentumKernels;

/// Runs a momentum-like splat of 3 Reals per node in write mode `Mode`. `value(r)` gives the
/// record's NodeValue (velocity, affine terms) and `mask(r)` its stencil mask.
template <WriteMode Mode, bool Affine, class Real, class Traits, class ChannelT, class Quantity, class Value,
          class MaskOf, class Prefetch>
void runMomentumSplat(Transfer const& transfer, Scratch<Real>& scratch, int degree,
                      KVX::TileTree3D::Container<Traits> const& grid, ChannelT& channel, Real inactiveScale,
                      Quantity const& quantity, Value const& value, MaskOf const& maskOf, Prefetch const& prefetch) {
    // Only an exact zero scale skips inactive records. Any other scale, including negative ones,
    // multiplies their quantity.
    bool const skipInactive = inactiveScale == Real(0);
    // Writes three Reals per node in planar layout onto the grid's existing tiles. The grid is
    // const here, so no tiles are added or removed.
    runSplat<Mode, 3, Layout::Planar>(
        transfer, scratch, degree, grid, channel, [&](BinRecord const* p, std::size_t count, Real* window, auto tag) {
            constexpr int D = decltype(tag)::value;
            for (std::size_t n = 0; n < count; ++n) {
                // Prefetches kPrefetchAhead records ahead, stopping before the end of the run so
                // no record past count is touched.
                if (n + kPrefetchAhead < count) prefetch(p[n + kPrefetchAhead]);
                BinRecord const& r = p[n];
                Real q = quantity(r);
                if (!r.active()) {
                    if (skipInactive) continue;
                    q *= inactiveScale;
                }
                uint32_t const mask = maskOf(r);
                // When the mask holds every bit of the full stencil for degree D, the unmasked
                // kernel runs with mask 0. Otherwise the masked kernel uses the mask to select
                // nodes. Extra bits above the stencil do not matter.
                if ((mask & fullStencilMask(D)) == fullStencilMask(D))
                    addMomentum<Real, D, false, Affine>(r, q, value(r), 0, window);
                else
                    addMomentum<Real, D, true, Affine>(r, q, value(r), mask, window);
            }
        });
}

// With every bit set, ANDing with any fullStencilMask(D) gives that mask back, so unmasked callers
// always take the full-stencil path.
constexpr uint32_t kAllNodes = ~0u;

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatPicMomentum(In<Real> const& mass, In<Vec> const& velocity, Container const& grid,
                                                 Channel<Vec>& channel, Real inactiveScale) const {
    // Returns false without writing the channel if readyToRead() fails or the mass or velocity
    // array does not cover the particles.
    if (!readyToRead() || !covers(mass) || !covers(velocity)) return false;
    // Each record adds its mass times its velocity, so after the overwrite each node holds
    // weighted momentum.
    runMomentumSplat<WriteMode::Overwrite, false>(
        *this, m_scratch, degree, grid, channel, inactiveScale, [&](BinRecord const& r) { return mass[r.particle]; },
        [&](BinRecord const& r) { return NodeValue<Real>::constant(velocity[r.particle]); },
        [](BinRecord const&) { return kAllNodes; },
        [&](BinRecord const& r) {
            prefetchElement(mass[r.particle]);
            prefetchElement(velocity[r.particle]);
        });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatMaskedPicMomentum(In<Real> const& mass, In<Vec> const& velocity,
                                                       Uniform<unsigned int> const& mask, Container const& grid,
                                                       Channel<Vec>& channel, Real inactiveScale) const {
    if (!readyToRead()) return false;
    // With an empty mask this is the unmasked PIC splat, which does its own covers checks.
    if (mask.size() == 0) return splatPicMomentum(mass, velocity, grid, channel, inactiveScale);
    // Coverage of the mask is checked only when it has entries, since masks are indexed per
    // particle.
    if (!covers(mass) || !covers(velocity) || !covers(mask)) return false;
    runMomentumSplat<WriteMode::Overwrite, false>(
        *this, m_scratch, degree, grid, channel, inactiveScale, [&](BinRecord const& r) { return mass[r.particle]; },
        [&](BinRecord const& r) { return NodeValue<Real>::constant(velocity[r.particle]); },
        [&](BinRecord const& r) { return uint32_t(mask[r.particle]); },
        [&](BinRecord const& r) {
            prefetchElement(mass[r.particle]);
            prefetchElement(velocity[r.particle]);
        });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatApicMomentum(In<Real> const& mass, In<Vec> const& velocity, In<Mat> const& affine,
                                                  Container const& grid, Channel<Vec>& channel,
                                                  Real inactiveScale) const {
    if (!readyToRead() || !covers(mass) || !covers(velocity) || !covers(affine)) return false;
    // The voxel size is passed to NodeValue::affine together with each particle's affine matrix.
    Real const h = Real(grid.voxelSize());
    // The Affine flag selects the kernel that uses the affine terms of the NodeValue.
    runMomentumSplat<WriteMode::Overwrite, true>(
        *this, m_scratch, degree, grid, channel, inactiveScale, [&](BinRecord const& r) { return mass[r.particle]; },
        [&](BinRecord const& r) { return NodeValue<Real>::affine(velocity[r.particle], affine[r.particle], h); },
        [](BinRecord const&) { return kAllNodes; },
        [&](BinRecord const& r) {
            prefetchElement(mass[r.particle]);
            prefetchElement(velocity[r.particle]);
            prefetchElement(affine[r.particle]);
        });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatMaskedApicMomentum(In<Real> const& mass, In<Vec> const& velocity,
                                                        In<Mat> const& affine, Uniform<unsigned int> const& mask,
                                                        Container const& grid, Channel<Vec>& channel,
                                                        Real inactiveScale) const {
    if (!readyToRead()) return false;
    // An empty mask falls back to the unmasked APIC splat before any coverage check.
    if (mask.size() == 0) return splatApicMomentum(mass, velocity, affine, grid, channel, inactiveScale);
    if (!covers(mass) || !covers(velocity) || !covers(affine) || !covers(mask)) return false;
    Real const h = Real(grid.voxelSize());
    runMomentumSplat<WriteMode::Overwrite, true>(
        *this, m_scratch, degree, grid, channel, inactiveScale, [&](BinRecord const& r) { return mass[r.particle]; },
        [&](BinRecord const& r) { return NodeValue<Real>::affine(velocity[r.particle], affine[r.particle], h); },
        [&](BinRecord const& r) { return uint32_t(mask[r.particle]); },
        [&](BinRecord const& r) {
            prefetchElement(mass[r.particle]);
            prefetchElement(velocity[r.particle]);
            prefetchElement(affine[r.particle]);
        });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatImpulse(In<Real> const& mass, Uniform<Vec> const& impulse, Container const& grid,
                                             Channel<Vec>& channel, Real inactiveScale) const {
    if (!readyToRead() || !covers(mass) || !covers(impulse)) return false;
    // Accumulate adds onto what the channel already holds, so impulses sum over calls. The
    // momentum splats above overwrite instead.
    runMomentumSplat<WriteMode::Accumulate, false>(
        *this, m_scratch, degree, grid, channel, inactiveScale, [&](BinRecord const& r) { return mass[r.particle]; },
        [&](BinRecord const& r) { return NodeValue<Real>::constant(impulse[r.particle]); },
        [](BinRecord const&) { return kAllNodes; }, [&](BinRecord const& r) { prefetchElement(mass[r.particle]); });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatMaskedImpulse(In<Real> const& mass, Uniform<Vec> const& impulse,
                                                   Uniform<unsigned int> const& mask, Container const& grid,
                                                   Channel<Vec>& channel, Real inactiveScale) const {
    // No empty-mask shortcut here: the mask is read for every particle.
    if (!readyToRead() || !covers(mass) || !covers(impulse) || !covers(mask)) return false;
    // Accumulates masked impulses: nodes outside a partial mask keep their current value.
    runMomentumSplat<WriteMode::Accumulate, false>(
        *this, m_scratch, degree, grid, channel, inactiveScale, [&](BinRecord const& r) { return mass[r.particle]; },
        [&](BinRecord const& r) { return NodeValue<Real>::constant(impulse[r.particle]); },
        [&](BinRecord const& r) { return uint32_t(mask[r.particle]); },
        [&](BinRecord const& r) { prefetchElement(mass[r.particle]); });
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::splatPicMomentum(In<Real> const& mass, In<Vec> const& velocity, \
        Container const& grid, Channel<Vec>& channel, Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatMaskedPicMomentum(In<Real> const& mass, \
        In<Vec> const& velocity, Uniform<unsigned int> const& mask, Container const& grid, Channel<Vec>& channel, \
        Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatApicMomentum(In<Real> const& mass, In<Vec> const& velocity, \
        In<Mat> const& affine, Container const& grid, Channel<Vec>& channel, Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatMaskedApicMomentum(In<Real> const& mass, \
        In<Vec> const& velocity, In<Mat> const& affine, Uniform<unsigned int> const& mask, Container const& grid, \
        Channel<Vec>& channel, Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatImpulse(In<Real> const& mass, Uniform<Vec> const& impulse, \
        Container const& grid, Channel<Vec>& channel, Real inactiveScale) const; \
    template bool KvxTransfer<GridTraits, Real>::splatMaskedImpulse(In<Real> const& mass, \
        Uniform<Vec> const& impulse, Uniform<unsigned int> const& mask, Container const& grid, \
        Channel<Vec>& channel, Real inactiveScale) const;
// Instantiates the six members for float and double Reals on GridTraits.
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
