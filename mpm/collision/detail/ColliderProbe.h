#pragma once
// The collider probe: one evaluation of a sampled or moving collider at one world
// position, shared by grid, mesh-grid and particle collision.
//
// A probe reads in the order every consumer needs: the distance first (the cheap
// rejections), then, for the points that survive, the normal, the collider velocity and
// the material parameters. What the distance read leaves behind (1 / weight of a sampled
// collider; the velocity and the traced positions of a moving one) serves the reads that
// follow, and can be saved and restored so that a consumer evaluating the same position
// twice samples once.
//
// Sampled collider: the channels hold weight-premultiplied values, so every
// channel-backed value except the weight is divided by the weight at the same position;
// uniform values are used as they are. The weight's sampler finds the point's cell once;
// the other channels of the volume read the same cell (one tile search per point, not
// one per channel, with the bits of separate searches). Each consumer states its weight
// floor (weights at or below it leave the collider undefined there).
//
// Moving collider at time b: the velocity vc is blended at p; each side of the distance,
// normal and inherit factor is read where vc carries p to that side's time,
// p - (b - tA) vc and p + (tB - b) vc; the material parameters are read the same way
// with vc scaled by the inherit factor. The normal is the blended distance gradient.
//
// The probes are small values built per point: no allocation, no virtual call.
#include <cmath>
#include <type_traits>

#include "korvex/Math.h"
#include "mpm/collision/Colliders.h"

namespace Tarnis {

/// The rule of one consumer: the evaluation time of moving colliders and the weight at
/// or below which a sampled collider is undefined at a point.
struct ProbeRule {
    float time;
    float weightFloor;
};

/// What the distance read leaves for the later reads of the same point.
struct ProbeTrace { // 64 bytes
    float r = 0.0f;                               // sampled: 1 / weight
    Korvex::Math::float3 vc{0, 0, 0};             // moving: blended collider velocity
    Korvex::Math::float3 pA{0, 0, 0}, pB{0, 0, 0}; // moving: the traced positions
    SharedCell cell;                              // sampled: the cell the weight was read in
};
static_assert(sizeof(ProbeTrace) == 64, "ProbeTrace is saved per collider and particle");

/// The unit normal of n, and whether n had a usable length (above the smallest normal
/// float and finite). A length not above the smallest normal float leaves n as it is:
/// the grid responses take n either way (a zero normal means friction only), particle
/// contacts only a usable one.
struct UnitNormal {
    Korvex::Math::float3 n;
    bool unit;

    static UnitNormal of(Korvex::Math::float3 const& n) {
        float const l = Korvex::Math::length(n);
        if (!(l > kSmallestNormal)) return {n, false};
        return {n * (1.0f / l), std::isfinite(l)};
    }
};

/// A sampled collider at one point.
template <class L>
class SampledProbe {
public:
    using float3 = Korvex::Math::float3;

    SampledProbe(SampledCollider<L>& collider, float3 const& p, ProbeRule const& rule)
        : m_c(collider), m_p(p), m_weightFloor(rule.weightFloor) {}

    /// The weight-divided distance (+infinity without a distance channel); false where
    /// the weight is not above the floor.
    bool distance(float& d) {
        float const w = m_c.weight.sampled() ? m_c.weight.sampler.sample(m_p, m_cell) : m_c.weight.uniform;
        if (!(w > m_weightFloor)) return false;
        m_r = 1.0f / w;
        d = read(m_c.distance);
        return true;
    }
    /// The normal as stored, not normalised ((0, 0, 0) without a normal channel).
    float3 normal() { return read(m_c.normal); }
    /// The collider velocity times the inherit factor.
    float3 velocity() {
        float3 const vc = read(m_c.velocity);
        float const k = read(m_c.inherit);
        return vc * k;
    }
    /// A material parameter of the record (friction, stickiness, bounciness, ...).
    float material(ColliderField<L, float>& f) { return read(f); }

    /// Only what the later reads need: 1 / weight and the cell it was read in.
    void save(ProbeTrace& t) const {
        t.r = m_r;
        t.cell = m_cell;
    }
    void restore(ProbeTrace const& t) {
        m_r = t.r;
        m_cell = t.cell;
    }

private:
    template <class T>
    T read(ColliderField<L, T>& f) {
        return f.sampled() ? f.sampler.sampleIn(m_p, m_cell) * m_r : f.uniform;
    }

    SampledCollider<L>& m_c;
    float3 m_p;
    float m_weightFloor;
    float m_r = 0.0f;
    SharedCell m_cell; // where the weight was read; tile -1 before
};

/// A moving collider at one point and the rule's time. The material reads follow
/// velocity(), which traces the positions they are read at.
template <class L>
class MovingProbe {
public:
    using float3 = Korvex::Math::float3;

    MovingProbe(MovingCollider<L>& collider, float3 const& p, ProbeRule const& rule)
        : m_c(collider), m_p(p), m_b(rule.time) {}

    /// The blended distance at the positions the collider velocity traces; always true.
    bool distance(float& d) {
        float const b = m_b;
        m_t.vc = m_c.velocity.value(b, m_p, m_p);
        m_t.pA = m_p - m_t.vc * (b - m_c.distance.timeA);
        m_t.pB = m_p + m_t.vc * (m_c.distance.timeB - b);
        d = m_c.distance.value(b, m_t.pA, m_t.pB);
        return true;
    }
    /// The blended distance gradient, not normalised.
    float3 normal() { return m_c.distance.gradient(m_b, m_t.pA, m_t.pB); }
    /// The collider velocity times the inherit factor; traces the material positions.
    float3 velocity() {
        float const b = m_b;
        float3 const vc = m_t.vc * m_c.inherit.value(b, m_t.pA, m_t.pB);
        m_qA = m_p - vc * (b - m_c.distance.timeA);
        m_qB = m_p + vc * (m_c.distance.timeB - b);
        return vc;
    }
    float material(TimeBlendedField<L, float>& f) { return f.value(m_b, m_qA, m_qB); }

    void save(ProbeTrace& t) const { t = m_t; }
    void restore(ProbeTrace const& t) { m_t = t; }

private:
    MovingCollider<L>& m_c;
    float3 m_p;
    float m_b;
    ProbeTrace m_t;
    float3 m_qA{0, 0, 0}, m_qB{0, 0, 0};
};

/// The probe of a record at p (particle records probe as their grid kinds).
template <class L>
SampledProbe<L> probeAt(SampledCollider<L>& c, Korvex::Math::float3 const& p, ProbeRule const& rule) {
    return {c, p, rule};
}
template <class L>
MovingProbe<L> probeAt(MovingCollider<L>& c, Korvex::Math::float3 const& p, ProbeRule const& rule) {
    return {c, p, rule};
}

/// Aligned colliders are read tile by tile on the grid's own voxels, never probed.
template <class C>
constexpr bool kProbed = !std::is_same_v<std::decay_t<C>, AlignedCollider>;

} // namespace Tarnis
