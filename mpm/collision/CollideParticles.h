#pragma once
// Particle collision: push particles out of colliders, then respond their velocities
// with contact (friction, stickiness, bounce with a roughness scatter) and the pull of
// sticky colliders; optionally record per particle on which side of each collider it
// lives and which of its 27 quadratic-stencil nodes lie on that side.
#include <array>
#include <cmath>
#include <cstdint>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "mpm/MpmExport.h"
#include "mpm/collision/Colliders.h"
#include "mpm/transfer/BlockRefs.h"
#include "mpm/transfer/TransferShouldBin.h"

namespace Tarnis {

/// Three numbers in [0, 1] from an integer cell and a seed (32-bit arithmetic modulo
/// 2^32, each number a 32-bit avalanche converted to float and scaled by 2^-32).
inline std::array<float, 3> cellHash(int32_t cx, int32_t cy, int32_t cz, uint32_t seed) {
    uint32_t const x = uint32_t(cx), y = uint32_t(cy), z = uint32_t(cz);
    uint32_t const t1 = 1721698055u * z - 38786688u * x + 1362131972u * y + seed + 374761397u;
    uint32_t const t2 = seed + 374761397u - 1028477379u * (1664750673u * x + 1768951549u * y + 657199723u * z);
    uint32_t const t3 = 1846378111u * x + 354030228u * y + 200354936u * z + seed + 374761397u;
    auto mix = [](uint32_t t) {
        uint32_t h = ((t >> 15) | (t << 17)) * 668265263u;
        h = (h ^ (h >> 15)) * 0x85EBCA77u;
        h = (h ^ (h >> 13)) * 0xC2B2AE3Du;
        h ^= h >> 16;
        return float(h) * 0x1p-32f;
    };
    return {mix(t1), mix(t2), mix(t3)};
}

/// Plane rotation (c, s) that turns the pair (a, b) into (r, 0): c = a / r, s = -b / r,
/// r computed without overflow; for |a| = |b| (zeros included) the signs of a and b
/// (sign bits for zeros) over sqrt(2).
struct PlaneRotation {
    float c, s;

    static PlaneRotation of(float a, float b) {
        float const fa = std::fabs(a), fb = std::fabs(b);
        float r;
        if (fb > fa) {
            float const q = a / fb;
            r = fb * std::sqrt(1.0f + q * q);
        } else if (fa > fb) {
            float const q = b / fa;
            r = fa * std::sqrt(1.0f + q * q);
        } else {
            float const k = 1.0f / std::sqrt(2.0f);
            return {std::copysign(1.0f, a) * k, -std::copysign(1.0f, b) * k};
        }
        return {a / r, -b / r};
    }
};

/// What one collider yields at one particle.
struct ContactSample { // 48 bytes
    Korvex::Math::float3 n;  // unit normal
    Korvex::Math::float3 vc; // collider velocity, inherit factor applied
    float mu, beta, rho, sigma;
    float d; // offset distance
};

/// The per-particle constants of the response.
struct ParticleContactState {
    float maxSpeed;    // C
    float rate;        // R
    float contactBand; // B
    float dt;
    float band; // 1.5 h: reach of contact and attraction
    float K;    // 18 / h^2
    Korvex::Math::int3 cell; // the particle's random cell
};

/// Unit bounce direction: n for a smooth collider, else n tilted by an angle whose
/// cosine is 1 - r1 * min(rho, 1) around n by 2 pi r2, (r1, r2) from the cell hash.
inline Korvex::Math::float3 bounceDirection(Korvex::Math::float3 const& n, float rho, Korvex::Math::int3 const& cell) {
    if (rho <= 0.0f) return n;
    float const rough = std::min(rho, 1.0f);
    std::array<float, 3> const r = cellHash(cell.x, cell.y, cell.z, 0);
    float const s = r[0] * rough;
    float const sinTheta = std::sqrt((2.0f - s) * s), cosTheta = 1.0f - s;
    float const phi = 6.2831855f * r[1];
    float const X = std::cos(phi) * sinTheta, Y = std::sin(phi) * sinTheta, Z = cosTheta;
    PlaneRotation const A = PlaneRotation::of(n.y, n.z);
    PlaneRotation const B = PlaneRotation::of(n.x, n.y * A.c - A.s * n.z);
    return {B.s * X + B.c * Z, B.c * A.c * X + A.s * Y - B.s * A.c * Z, -A.s * B.c * X + A.c * Y + B.s * A.s * Z};
}

/// Contact and attraction response of velocity v; true when v changed.
inline bool applyParticleResponse(ContactSample const& c, ParticleContactState const& p, Korvex::Math::float3& v) {
    using Korvex::Math::float3;
    bool changed = false;
    if (c.d < p.contactBand) {
        float3 const u = v - c.vc;
        float const un = Korvex::Math::dot(u, c.n);
        float const a = std::max(0.0f, -un); // approach speed
        float e = std::max(0.0f, un - c.sigma);
        float const bounce = 0.85f * c.beta * a;
        float const budget = (bounce + a + c.sigma) * c.mu;
        // Penetrating: separate at up to C, faster the deeper.
        if (c.d < 0.0f) e += std::max(0.0f, std::min(p.maxSpeed, a - c.d * p.rate) - a);
        float3 const ut = u - c.n * un;
        float const lt = Korvex::Math::length(ut);
        // No tangential speed (lt 0) stays none, whatever the sign of the budget.
        float3 const utNew = budget >= lt || !(lt > 0.0f) ? float3{0.0f, 0.0f, 0.0f} : ut * ((lt - budget) / lt);
        float3 w = utNew + c.n * e;
        if (bounce > 0.0f) w += bounceDirection(c.n, c.rho, p.cell) * bounce;
        v = c.vc + w;
        changed = true;
    }
    // Sticky colliders pull near particles in, the pull vanishing at 0 and at the band.
    if (c.sigma > 0.0f && 0.0f < c.d && c.d < p.band) {
        v += c.n * (c.sigma * p.dt * p.K * c.d * (c.d - p.band));
        changed = true;
    }
    return changed;
}

/// Collides the selected particles (active, and accepted by `shouldBin`) against the
/// colliders that have a "collider_id". Views without offsets or blocks are absent. With both
/// mask views the recording variant runs (side tracking, the side mask, and with
/// increments the contact output: the unit normal of the deciding contact, or 0). With
/// increments, velocities + increments are collided and the increments updated;
/// velocities are then only read. Views that do not cover the positions' blocks, and a
/// time step that is not a positive finite number or so short that the largest
/// correction speed or the penetration rate overflows, leave every output untouched.
/// Particles run in parallel; results do not depend on threads.
MPM_EXPORT void collideParticles(ParticleCollisionOptions<float> options, TransferShouldBin<float> shouldBin,
                                 Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
                                 ActiveParticleHandler const& active,
                                 BlockRefs<ArrayIter<Korvex::Math::float3>>& positions,
                                 BlockRefs<ArrayIter<Korvex::Math::float3>>& velocities,
                                 BlockRefs<ArrayIter<Korvex::Math::float3>>& velocityIncrements,
                                 BlockRefs<ArrayIter<Korvex::Math::float3>>& contactOutput,
                                 BlockRefs<ArrayIter<uint64_t>>& insideMask, BlockRefs<ArrayIter<uint64_t>>& seenMask,
                                 BlockRefs<ArrayIter<uint32_t>>& sideMask);

} // namespace Tarnis
