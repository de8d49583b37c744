#pragma once
// Whole-box rejection of colliders: true only when every distance the collision loops
// could read for positions inside a world box is positive, so that skipping the box
// changes no result. Distances blend the values of one halo cell, never below the
// smallest value of the tile holding the cell; a value of at least 1e-6 stays above 0
// when divided by any finite weight, and a time blend of two such values is positive.
#include <cmath>
#include <limits>

#include "mpm/collision/Colliders.h"

namespace Tarnis {

/// Sampled collider: no distance channel (+infinity everywhere), or every distance
/// value around the box at least 1e-6.
template <class L>
bool sampledBoxIsOutside(SampledCollider<L>& c, Korvex::Math::float3 const& p0, Korvex::Math::float3 const& p1) {
    if (!c.distance.sampled()) return true;
    return c.distance.sampler.allAtLeast(p0, p1, 1e-6f);
}

/// Moving collider at time b: each evaluated side reads its distance at p - (b - tA) vc,
/// resp. p + (tB - b) vc, with |vc| at most the longest collider velocity around the box,
/// so inside the box grown by that reach (plus a margin for rounding). True when every
/// side's value there is at least `bound` (> 0).
template <class L>
bool movingBoxIsOutside(MovingCollider<L>& c, Korvex::Math::float3 const& p0, Korvex::Math::float3 const& p1,
                        float b, float bound = 1e-6f) {
    using Korvex::Math::float3;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    BlendWeights const w = c.velocity.weights(b);
    float speed = 0.0f;
    if (w.useA)
        speed = std::max(speed, c.velocity.samplerA.valid() ? c.velocity.samplerA.maxLengthInBox(p0, p1)
                                                             : Korvex::Math::length(c.velocity.uniformA));
    if (w.useB)
        speed = std::max(speed, c.velocity.samplerB.valid() ? c.velocity.samplerB.maxLengthInBox(p0, p1)
                                                             : Korvex::Math::length(c.velocity.uniformB));
    if (!(speed < kInfinity)) return false;
    float const slack = 1e-5f * (std::fabs(p0.x) + std::fabs(p0.y) + std::fabs(p0.z) + std::fabs(p1.x) +
                                 std::fabs(p1.y) + std::fabs(p1.z)) + kSmallestNormal;
    BlendWeights const dw = c.distance.weights(b);
    auto sideOutside = [&](VoxelSamplerLinear<L, float>& sampler, float uniform, float span) {
        float const reach = std::fabs(span) * speed * 1.001f + slack;
        if (!(reach < kInfinity)) return false;
        if (!sampler.valid()) return uniform >= bound;
        float3 const grow{reach, reach, reach};
        return sampler.allAtLeast(p0 - grow, p1 + grow, bound);
    };
    if (dw.useA && !sideOutside(c.distance.samplerA, c.distance.uniformA, b - c.distance.timeA)) return false;
    if (dw.useB && !sideOutside(c.distance.samplerB, c.distance.uniformB, c.distance.timeB - b)) return false;
    return true;
}

/// The kind's box test.
template <class L>
bool boxIsOutside(SampledCollider<L>& c, Korvex::Math::float3 const& p0, Korvex::Math::float3 const& p1, float) {
    return sampledBoxIsOutside(c, p0, p1);
}
template <class L>
bool boxIsOutside(MovingCollider<L>& c, Korvex::Math::float3 const& p0, Korvex::Math::float3 const& p1, float b) {
    return movingBoxIsOutside(c, p0, p1, b);
}

/// Particle collision: true only when the collider leaves every particle whose positions
/// stay inside the box as it is. A sampled collider is undefined where its weight is not
/// above `weightFloor`. With `beyond` > 0 (calls that record no sides), a collider also
/// acts on no particle where every distance it reads is at least `beyond` (past the
/// contact band and the collider's offset) or not finite: it neither pushes nor responds.
/// Bounds on values become bounds on samples up to rounding, hence the margins.
constexpr float kBoundMargin = 1.0001f;

template <class L>
bool particleBoxIsClear(ParticleSampledCollider<L>& c, Korvex::Math::float3 const& p0,
                        Korvex::Math::float3 const& p1, float weightFloor, float beyond, float) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    float const w = c.weight.sampled() ? c.weight.sampler.maxInBox(p0, p1) : c.weight.uniform;
    if (w * kBoundMargin <= weightFloor) return true;
    if (!(beyond > 0.0f) || !(w < kInfinity) || !(weightFloor >= 0.0f)) return false;
    // The distance read is the sample divided by a weight in (floor, w].
    if (!c.distance.sampled()) return !std::isfinite(c.distance.uniform) || c.distance.uniform >= beyond;
    float const sample = beyond * w * kBoundMargin * kBoundMargin;
    return sample < kInfinity && c.distance.sampler.allAtLeast(p0, p1, sample);
}
template <class L>
bool particleBoxIsClear(ParticleMovingCollider<L>& c, Korvex::Math::float3 const& p0,
                        Korvex::Math::float3 const& p1, float, float beyond, float b) {
    return beyond > 0.0f && movingBoxIsOutside(c, p0, p1, b, beyond * kBoundMargin);
}

} // namespace Tarnis
