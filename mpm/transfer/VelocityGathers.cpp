// FLIP/PIC and APIC gathers: the grid velocity of a step back to the particles, through
// the shared gather pass.
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "mpm/transfer/detail/GatherPass.h"
#include "mpm/transfer/detail/SimdKernels.h"

namespace Tarnis {

namespace {

using GatherPass::RecordWeights;

/// Euclidean length as the square root of the sum of squares.
template <class Real>
inline Real euclideanLength(Korvex::Math::Vec3<Real> const& v) {
    return std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
}

/// The blend of a FLIP gather, shared by its plain and masked forms.
template <class Real>
struct FlipBlend {
    using Vec = Korvex::Math::Vec3<Real>;

    // Upper clamp for each particle's rate, and the rate every particle uses when no rates are
    // given.
    Real rateLimit;
    // Threshold as a fraction of the interpolated after speed; a FLIP velocity at least this far
    // from it counts as straying.
    Real deviationRatio;
    Real keep; // 1 - deviationPicShare clamped to [0, 1]: the largest FLIP share of a straying particle
    // Multiplies rate times factor in the denominator of the FLIP share; zero leaves every
    // particle pure FLIP unless it strays.
    Real rateScale;
    // Held by reference, like rates, so a blend must not outlive the arrays it was built from.
    BlockRefs<ArrayIter<Real const>> const& factors;
    BlockRefs<PossiblyUniformIterator<Real const>> const& rates;
    // Set when the rates array is empty; rates is then never indexed.
    bool noRates;

    /// The particle's new velocity from its velocity v and the interpolated before and after.
    Vec update(BlockId id, Vec const& v, Vec const& before, Vec const& after) const {
        // Rate and factor clamped below at 0; a value that is not a number counts as 0.
        Real r = rateLimit;
        // Example with rateLimit 2: a rate of 5 becomes 2, a rate of -1 becomes 0.
        if (!noRates) {
            Real const y = rates[id];
            r = y > rateLimit ? rateLimit : (y > Real(0) ? y : Real(0));
        }
        Real const f0 = factors[id];
        Real const f = f0 > Real(0) ? f0 : Real(0);
        // FLIP share b lies in (0, 1] for finite non-negative products. Example: r = 1, rateScale
        // = 2, f = 0.5 gives b = 1 / 2 = 0.5; r or f of 0 gives b = 1.
        Real b = Real(1) / (Real(1) + r * rateScale * f);
        // FLIP velocity: the particle's own velocity moved by the grid's change over the step.
        Vec const flip = v + (after - before);
        // Example: after = (1,0,0), flip = (1.5,0,0), deviationRatio 0.3 gives 0.5 >= 0.3, so b is
        // capped at keep. If after is zero, any flip meets the test, since both sides are then
        // compared against 0.
        if (euclideanLength(flip - after) >= deviationRatio * euclideanLength(after)) b = std::min(b, keep);
        Real const a = Real(1) - b;
        // a is the PIC share. With b = 0.5 in the example above the result is (1.25, 0, 0).
        return Vec{a * after.x + b * flip.x, a * after.y + b * flip.y, a * after.z + b * flip.z};
    }
};

/// Clamps the least PIC share of a straying particle to [0, 1] and returns 1 - it.
template <class Real>
Real flipKeep(Real deviationPicShare) {
    // Example: 1.5 gives keep 0 (pure PIC once straying), -0.2 gives keep 1 (no cap). A value that
    // is not a number fails both comparisons and also gives keep 1.
    Real const share = deviationPicShare > Real(1) ? Real(1) : (deviationPicShare > Real(0) ? deviationPicShare : Real(0));
    return Real(1) - share;
}

/// Both passes of a FLIP gather. `maskOf(record)` gives the record's stencil mask; a mask
/// that selects the whole stencil takes the unmasked interpolation.
template <class Real, class Traits, class Channel, class MaskOf>
void runFlip(KvxTransfer<Traits, Real> const& transfer, Scratch<Real>& scratch, int degree, Channel const& before,
             Channel const& after, KVX::TileTree3D::Container<Traits> const& grid,
             BlockRefs<ArrayIter<Korvex::Math::Vec3<Real>>> const& velocities,
             BlockRefs<ArrayIter<Korvex::Math::Vec3<Real>>> const& picVelocities, FlipBlend<Real> const& blend,
             MaskOf const& maskOf) {
    using Vec = Korvex::Math::Vec3<Real>;
    // One interpolated `before` per bin record, kept in the transfer's scratch buffer
    // between the two passes.
    scratch.resize(transfer.bins.records.size() * 3);
    // Three reals per record, indexed by the record's position in the bins' sequence. The first
    // pass writes them and the second reads them, so the buffer must not be resized between the
    // passes.
    Real* const saved = scratch.data();

    // The interpolation of one pass at a record: the plain one for a mask that selects the
    // whole stencil, else the masked one with `own(record)` for the nodes left out.
    auto const interpolate = [&](BinRecord const& r, Vec const* window, auto tag, auto const& own) {
        constexpr int D = decltype(tag)::value;
        RecordWeights<Real, D, false> const k(r);
        uint32_t const mask = maskOf(r);
        // Masks passed here are compared only on the bits of the full stencil, so ~0u always takes
        // the unmasked form. The unmasked form never reads its `own` argument, because nodeValue
        // returns the window value when Masked is false.
        return (mask & fullStencilMask(D)) == fullStencilMask(D)
                   ? GatherPass::interpolateVector<Real, D, false>(r, k, window, 0, window[0])
                   : GatherPass::interpolateVector<Real, D, true>(r, k, window, mask, own(r));
    };
    // A pass over a batch on the vector path: the records whose mask selects the whole
    // stencil through the kernel, the others one by one; done(record, position, u) takes
    // each result (records write only their own particle, so the order does not matter).
    SimdKernels::InterpolateGather<Real> const kernel = SimdKernels::interpolateGather<Real>(activeSimdPath());
    auto const batched = [&](auto const& own, auto const& done) {
        // `own` and `done` are copied into the returned lambda. Its signature matches
        // GatherPass::kBatched, so GatherPass::run hands it a bin's active records in batches
        // together with their positions.
        return [&, own, done](BinRecord const* const* records, std::size_t const* positions, std::size_t count,
                              Vec const* window, auto tag) {
            constexpr int D = decltype(tag)::value;
            // Only degree 2 goes through the kernel; other degrees evaluate each record with
            // `interpolate`.
            if constexpr (D == 2) {
                BinRecord const* whole[SimdKernels::kBatchSize];
                std::size_t at[SimdKernels::kBatchSize], n = 0;
                for (std::size_t q = 0; q < count; ++q) {
                    // A record whose mask leaves out a node needs per-node substitution, which the
                    // kernel does not take. It is finished here at once; full-stencil records are
                    // gathered for one kernel call.
                    if ((maskOf(*records[q]) & fullStencilMask(D)) == fullStencilMask(D)) {
                        whole[n] = records[q];
                        at[n++] = positions[q];
                    } else {
                        done(*records[q], positions[q], interpolate(*records[q], window, tag, own));
                    }
                }
                if (n) {
                    Vec u[SimdKernels::kBatchSize];
                    // Fills u[0..n) for the n gathered records, in the order of `whole`, so at[q]
                    // still pairs each result with its position.
                    kernel(whole, n, window, u);
                    for (std::size_t q = 0; q < n; ++q) done(*whole[q], at[q], u[q]);
                }
            } else {
                for (std::size_t q = 0; q < count; ++q)
                    done(*records[q], positions[q], interpolate(*records[q], window, tag, own));
            }
        };
    };
    // Masked-out nodes in the before pass take the particle's current velocity.
    auto const ownBefore = [&](BinRecord const& r) { return velocities[r.particle]; };
    // In the after pass they take the stored PIC velocity. That velocity is read during
    // interpolation, before `update` overwrites it for the same particle.
    auto const ownAfter = [&](BinRecord const& r) { return picVelocities[r.particle]; };
    // Before pass: stores the interpolated before value at the record's position for the after
    // pass to read.
    auto const keep = [saved](BinRecord const&, std::size_t position, Vec const& u) {
        saved[3 * position] = u.x;
        saved[3 * position + 1] = u.y;
        saved[3 * position + 2] = u.z;
    };
    auto const update = [&velocities, &picVelocities, &blend, saved](BinRecord const& r, std::size_t position,
                                                                       Vec const& u) {
        // Reads back the before value that the first pass saved at the same position; both passes
        // walk the same records, so the positions agree.
        Vec const ub{saved[3 * position], saved[3 * position + 1], saved[3 * position + 2]};
        // Read before the write below, because the blend needs the particle's old velocity.
        Vec const v = velocities[r.particle];
        // The plain interpolated after value is kept as the particle's PIC velocity, while
        // velocities gets the blended result.
        picVelocities[r.particle] = u;
        velocities[r.particle] = blend.update(r.particle, v, ub, u);
    };
    // Prefetches every element that `update` touches for the record, skipping rates when it is
    // empty.
    auto const prefetchBoth = [&](BinRecord const& r) {
        prefetchElement(velocities[r.particle]);
        prefetchElement(picVelocities[r.particle]);
        prefetchElement(blend.factors[r.particle]);
        if (!blend.noRates) prefetchElement(blend.rates[r.particle]);
    };
    // The before pass must finish first, since the after pass reads `saved`. The two passes differ
    // only in the channel and the callbacks.
    if (kernel) {
        GatherPass::run<Vec>(transfer, degree, grid, before, batched(ownBefore, keep),
                             GatherPass::prefetchOutput(velocities));
        GatherPass::run<Vec>(transfer, degree, grid, after, batched(ownAfter, update), prefetchBoth);
        // Returns so the record-by-record passes below do not run again.
        return;
    }
    // Without a kernel, the four-argument evaluate is used so that GatherPass::run supplies each
    // record's position.
    GatherPass::run<Vec>(
        transfer, degree, grid, before,
        [&](BinRecord const& r, Vec const* window, auto tag, std::size_t position) {
            keep(r, position, interpolate(r, window, tag, ownBefore));
        },
        GatherPass::prefetchOutput(velocities));
    GatherPass::run<Vec>(
        transfer, degree, grid, after,
        [&](BinRecord const& r, Vec const* window, auto tag, std::size_t position) {
            update(r, position, interpolate(r, window, tag, ownAfter));
        },
        prefetchBoth);
}

/// Velocity and affine matrix of one record against a window. Degree 1: the velocity
/// gradient; degree 2: 4 * sum of w (node - x)_a W_c, scaled by s after the factor 4.
template <class Real, int D, bool Masked>
inline void apicEvaluate(BinRecord const& r, Korvex::Math::Vec3<Real> const* window, uint32_t mask,
                         Korvex::Math::Vec3<Real> const& own, Real s, Korvex::Math::Vec3<Real>& velocity,
                         Korvex::Math::Mat3<Real>& affine) {
    using Vec = Korvex::Math::Vec3<Real>;
    // Degree 1: the affine matrix is the velocity gradient from the derivative weights, scaled by
    // s.
    if constexpr (D == 1) {
        RecordWeights<Real, D, true> const k(r);
        velocity = GatherPass::interpolateVector<Real, D, Masked>(r, k, window, mask, own);
        Real m[3][3];
        GatherPass::gradientVector<Real, D, Masked>(r, k, window, mask, own, m);
        affine = GatherPass::scaledRows(m, s);
    } else {
        // N nodes per window axis for degree D, as windowIndex expects.
        constexpr int N = windowWidth(D);
        RecordWeights<Real, D, false> const k(r);
        // The record's offsets, subtracted from the node index i, j or l to give each node's
        // position relative to the particle in node units.
        Real const d[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
#ifdef __SSE2__
        // Taken only for float without a mask; the masked or double case falls through to the
        // scalar loop below.
        if constexpr (std::is_same_v<Real, float> && !Masked) {
            // The components in lanes, each lane with the scalar loop's operations.
            __m128 sum = _mm_setzero_ps(), m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps(), m2 = _mm_setzero_ps();
            for (int i = 0; i <= D; ++i)
                for (int j = 0; j <= D; ++j) {
                    float const wij = k.w[0][i] * k.w[1][j];
                    Vec const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                    for (int l = 0; l <= D; ++l) {
                        float const w = wij * k.w[2][l];
                        __m128 const W = GatherPass::loadNode(row[l]);
                        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w), W));
                        // Rows m0, m1 and m2 hold the x, y and z offset weightings of the node
                        // vector W, matching m[0], m[1] and m[2] of the scalar loop.
                        m0 = _mm_add_ps(m0, _mm_mul_ps(_mm_set1_ps(w * (float(i) - d[0])), W));
                        m1 = _mm_add_ps(m1, _mm_mul_ps(_mm_set1_ps(w * (float(j) - d[1])), W));
                        m2 = _mm_add_ps(m2, _mm_mul_ps(_mm_set1_ps(w * (float(l) - d[2])), W));
                    }
                }
            // The factor 4 is applied before s, as in the scalar loop below.
            __m128 const four = _mm_set1_ps(4.0f);
            Vec const r0 = GatherPass::storeNode(_mm_mul_ps(four, m0)), r1 = GatherPass::storeNode(_mm_mul_ps(four, m1)),
                      r2 = GatherPass::storeNode(_mm_mul_ps(four, m2));
            Real const m[3][3] = {{r0.x, r0.y, r0.z}, {r1.x, r1.y, r1.z}, {r2.x, r2.y, r2.z}};
            velocity = GatherPass::storeNode(sum);
            affine = GatherPass::scaledRows(m, s);
            (void)mask, (void)own;
            return;
        }
#endif
        // Scalar path: the same sums as the vector path, with nodeValue substituting `own` for any
        // node the mask leaves out.
        Vec sum{Real(0), Real(0), Real(0)};
        Real m[3][3] = {};
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                Real const wij = k.w[0][i] * k.w[1][j];
                Vec const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) {
                    Real const w = wij * k.w[2][l];
                    Vec const& W = GatherPass::nodeValue<D, Masked>(row[l], own, mask, i, j, l);
                    sum.x += w * W.x;
                    sum.y += w * W.y;
                    sum.z += w * W.z;
                    // Weight times node-minus-offset on each axis. Row a of m accumulates these
                    // against W, so m[a][c] = sum of w (node - x)_a W_c.
                    Real const rel[3] = {w * (Real(i) - d[0]), w * (Real(j) - d[1]), w * (Real(l) - d[2])};
                    for (int a = 0; a < 3; ++a) {
                        m[a][0] += rel[a] * W.x;
                        m[a][1] += rel[a] * W.y;
                        m[a][2] += rel[a] * W.z;
                    }
                }
            }
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) m[a][c] = Real(4) * m[a][c];
        velocity = sum;
        affine = GatherPass::scaledRows(m, s);
    }
}

} // namespace

// Returns false and writes nothing when the transfer is not ready to read or any given array is
// not covered. Rates may be empty, in which case every particle uses rateLimit.
template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::flipToParticles(Real rateLimit, Real deviationRatio, Real deviationPicShare,
                                                Real rateScale, In<Real> const& factors, Uniform<Real> const& rates,
                                                Channel<Vec> const& before, Channel<Vec> const& after,
                                                Container const& grid, Out<Vec> const& velocities,
                                                Out<Vec> const& picVelocities) const {
    // An empty rates array is allowed; only a non-empty one has to be covered.
    bool const noRates = rates.size() == 0;
    if (!readyToRead() || !covers(factors) || (!noRates && !covers(rates)) || !covers(velocities) ||
        !covers(picVelocities))
        return false;
    FlipBlend<Real> const blend{rateLimit, deviationRatio, flipKeep(deviationPicShare), rateScale, factors, rates,
                                noRates};
    runFlip(*this, m_scratch, degree, before, after, grid, velocities, picVelocities, blend,
            [](BinRecord const&) { return ~0u; });
    return true;
}

// Same as flipToParticles, except that stencil nodes left out by a particle's mask take the
// particle's own velocity (before pass) or PIC velocity (after pass).
template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::maskedFlipToParticles(Real rateLimit, Real deviationRatio, Real deviationPicShare,
                                                      Real rateScale, Uniform<unsigned int> const& mask,
                                                      In<Real> const& factors, Uniform<Real> const& rates,
                                                      Channel<Vec> const& before, Channel<Vec> const& after,
                                                      Container const& grid, Out<Vec> const& velocities,
                                                      Out<Vec> const& picVelocities) const {
    bool const noRates = rates.size() == 0;
    if (!readyToRead() || !covers(mask) || !covers(factors) || (!noRates && !covers(rates)) ||
        !covers(velocities) || !covers(picVelocities))
        return false;
    FlipBlend<Real> const blend{rateLimit, deviationRatio, flipKeep(deviationPicShare), rateScale, factors, rates,
                                noRates};
    runFlip(*this, m_scratch, degree, before, after, grid, velocities, picVelocities, blend,
            [&](BinRecord const& r) { return uint32_t(mask[r.particle]); });
    return true;
}

// Writes, for each active record, the gradient of the channel at the particle, scaled by the
// inverse voxel size. Nodes left out by the mask take the particle's entry in `values`.
template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::maskedFlipGradientToParticles(In<Vec> const& values, Uniform<unsigned int> const& mask,
                                                              Channel<Vec> const& channel, Container const& grid,
                                                              Out<Mat> const& out) const {
    if (!readyToRead() || !covers(values) || !covers(mask) || !covers(out)) return false;
    // Converts the tile-space gradient to world units through scaledRows.
    Real const s = inverseVoxelSize<Real>(grid.voxelSize());
    GatherPass::run<Vec>(*this, degree, grid, channel, [&](BinRecord const& r, Vec const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        RecordWeights<Real, D, true> const k(r);
        uint32_t const m = mask[r.particle];
        Real g[3][3];
        // A full-stencil mask takes the unmasked gradient, which never reads `values`.
        if ((m & fullStencilMask(D)) == fullStencilMask(D))
            GatherPass::gradientVector<Real, D, false>(r, k, window, 0, window[0], g);
        else
            GatherPass::gradientVector<Real, D, true>(r, k, window, m, values[r.particle], g);
        out[r.particle] = GatherPass::scaledRows(g, s);
    }, GatherPass::prefetchOutput(out));
    return true;
}

// Writes each active particle's interpolated velocity and affine matrix; both outputs must be
// covered, or it returns false without writing.
template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::apicToParticles(Channel<Vec> const& channel, Container const& grid,
                                                Out<Vec> const& velocities, Out<Mat> const& affine) const {
    if (!readyToRead() || !covers(velocities) || !covers(affine)) return false;
    Real const s = inverseVoxelSize<Real>(grid.voxelSize());
    auto const one = [&](BinRecord const& r, Vec const* window, auto tag) {
        apicEvaluate<Real, decltype(tag)::value, false>(r, window, 0, window[0], s, velocities[r.particle],
                                                        affine[r.particle]);
    };
    auto const prefetch = [&](BinRecord const& r) {
        prefetchElement(velocities[r.particle]);
        prefetchElement(affine[r.particle]);
    };
    // Tests false when the active SIMD path has no APIC kernel, and the record-by-record pass at
    // the end is used instead.
    if (SimdKernels::ApicGather<Real> const kernel = SimdKernels::apicGather<Real>(activeSimdPath())) {
        // The vector path: a bin's active records in batches; degree 1 record by record.
        auto const batch = [&](BinRecord const* const* records, std::size_t const*, std::size_t count,
                               Vec const* window, auto tag) {
            if constexpr (decltype(tag)::value == 2) {
                // The batch holds pointers into the output arrays, and the kernel writes through
                // them; each record owns its particle's elements.
                SimdKernels::ApicBatch<Real> b;
                b.count = count;
                for (std::size_t q = 0; q < count; ++q) {
                    b.records[q] = records[q];
                    b.velocity[q] = &velocities[records[q]->particle];
                    b.affine[q] = &affine[records[q]->particle];
                }
                kernel(b, window, s);
            } else {
                // Degree 1 has no batched kernel and evaluates each record through apicEvaluate.
                for (std::size_t q = 0; q < count; ++q) one(*records[q], window, tag);
            }
        };
        GatherPass::run<Vec>(*this, degree, grid, channel, batch, prefetch);
        return true;
    }
    GatherPass::run<Vec>(*this, degree, grid, channel, one, prefetch);
    return true;
}

// Like apicToParticles, but nodes left out by a particle's mask take that particle's current
// velocity, which is then overwritten by the result.
template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::maskedApicToParticles(Uniform<unsigned int> const& mask, Channel<Vec> const& channel,
                                                      Container const& grid, Out<Vec> const& velocities,
                                                      Out<Mat> const& affine) const {
    if (!readyToRead() || !covers(mask) || !covers(velocities) || !covers(affine)) return false;
    Real const s = inverseVoxelSize<Real>(grid.voxelSize());
    GatherPass::run<Vec>(*this, degree, grid, channel, [&](BinRecord const& r, Vec const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        uint32_t const m = mask[r.particle];
        Vec velocity;
        Mat matrix;
        // A full-stencil mask skips the read of the particle's velocity altogether.
        if ((m & fullStencilMask(D)) == fullStencilMask(D)) {
            apicEvaluate<Real, D, false>(r, window, 0, window[0], s, velocity, matrix);
        } else {
            Vec const own = velocities[r.particle]; // read once, before it is overwritten
            apicEvaluate<Real, D, true>(r, window, m, own, s, velocity, matrix);
        }
        // Both outputs are written only after evaluation, because the masked evaluation reads
        // `own` from the same velocity element.
        velocities[r.particle] = velocity;
        affine[r.particle] = matrix;
    }, GatherPass::prefetchOutput(velocities));
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::flipToParticles(Real rateLimit, Real deviationRatio, \
        Real deviationPicShare, Real rateScale, In<Real> const& factors, Uniform<Real> const& rates, \
        Channel<Vec> const& before, Channel<Vec> const& after, Container const& grid, Out<Vec> const& velocities, \
        Out<Vec> const& picVelocities) const; \
    template bool KvxTransfer<GridTraits, Real>::maskedFlipToParticles(Real rateLimit, Real deviationRatio, \
        Real deviationPicShare, Real rateScale, Uniform<unsigned int> const& mask, In<Real> const& factors, \
        Uniform<Real> const& rates, Channel<Vec> const& before, Channel<Vec> const& after, Container const& grid, \
        Out<Vec> const& velocities, Out<Vec> const& picVelocities) const; \
    template bool KvxTransfer<GridTraits, Real>::maskedFlipGradientToParticles(In<Vec> const& values, \
        Uniform<unsigned int> const& mask, Channel<Vec> const& channel, Container const& grid, \
        Out<Mat> const& out) const; \
    template bool KvxTransfer<GridTraits, Real>::apicToParticles(Channel<Vec> const& channel, Container const& grid, \
        Out<Vec> const& velocities, Out<Mat> const& affine) const; \
    template bool KvxTransfer<GridTraits, Real>::maskedApicToParticles(Uniform<unsigned int> const& mask, \
        Channel<Vec> const& channel, Container const& grid, Out<Vec> const& velocities, \
        Out<Mat> const& affine) const;
// Each member defined in this file is instantiated once for float and once for double.
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
