#pragma once
// A probed collider's response on grid velocities, shared by grid and mesh-grid
// collision: the collider evaluated at a point (distance, normal, collider velocity,
// friction, stickiness), then the friction or projection response applied to an
// incoming velocity under the overlap rule (depth value, deepest accepted wins).
#include <cmath>

#include "korvex/Math.h"
#include "mpm/collision/CollideVelocity.h"
#include "mpm/collision/detail/ColliderProbe.h"

namespace Tarnis {

/// What the grid responses need of a collider at a point.
struct GridContact {
    float d;
    Korvex::Math::float3 n;  // normalised when longer than the smallest normal float
    Korvex::Math::float3 vc; // inherit factor applied
    float mu;                // 0 for the projection response
    float sigma;
};

/// Evaluates a probe of record `c` for a grid response at a point whose depth value is
/// `depth`; false when the collider does not act there (the weight not above the floor,
/// or the distance infinite, NaN or above the depth value).
template <int Friction, class Probe, class Record>
bool gridContact(Probe& probe, Record& c, float depth, GridContact& out) {
    if (!probe.distance(out.d) || !std::isfinite(out.d) || out.d > depth) return false;
    out.n = UnitNormal::of(probe.normal()).n;
    out.vc = probe.velocity();
    out.mu = 0.0f;
    if constexpr (Friction != 0) out.mu = probe.material(c.friction);
    out.sigma = probe.material(c.stickiness);
    return true;
}

/// The response of `x` to the incoming velocity v: the friction response always writes
/// `out` and sets `depth` when accepted; the projection response writes both only when
/// it applies.
template <int Friction>
void respondToContact(GridContact const& x, Korvex::Math::float3 const& v, Korvex::Math::float3& out, float& depth) {
    if constexpr (Friction != 0) {
        FrictionResponse const r = applyFrictionResponse(x.mu, x.sigma, x.n, x.vc, v);
        out = r.velocity;
        if (r.accepted) depth = x.d;
    } else {
        ProjectionResponse const r = applyProjectionResponse(x.sigma, x.n, x.vc, v);
        if (!r.applied) return;
        out = r.velocity;
        depth = x.d;
    }
}

} // namespace Tarnis
