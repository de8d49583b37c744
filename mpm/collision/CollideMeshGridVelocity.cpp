// Mesh-grid velocity collision: the node loop and the evaluation of a collider at one point.
#include "mpm/collision/CollideMeshGridVelocity.h"

#include <cmath>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/collision/CollideVelocity.h"
#include "mpm/collision/Colliders.h"
#include "mpm/frame/LoopRunner.h"

namespace Tarnis {

namespace {

using float3 = Korvex::Math::float3;
constexpr uint32_t kGrain = 1024;

float3 unitOrSame(float3 n) {
    float const l = Korvex::Math::length(n);
    return l > kTinyFloat ? n * (1.0f / l) : n;
}

/// The collider at one point: distance, normal, collider velocity (inherit applied),
/// friction and stickiness.
struct ColliderValues {
    float d;
    float3 n;
    float3 vc;
    float mu;
    float sigma;
};

template <int Friction, class L>
bool evaluate(SampledCollider<L>& c, float3 const& p, float /*time*/, ColliderValues& out) {
    if (!c.distance.sampled()) return false; // +infinity everywhere
    float const w = c.weight.value(p);
    if (!(w > kTinyFloat)) return false;
    float const r = 1.0f / w;
    out.d = c.distance.sampler.sample(p) * r;
    if (!std::isfinite(out.d)) return false;
    out.n = c.normal.sampled() ? unitOrSame(c.normal.sampler.sample(p) * r) : c.normal.uniform;
    float3 const vc = c.velocity.sampled() ? c.velocity.sampler.sample(p) * r : c.velocity.uniform;
    float const k = c.inherit.sampled() ? c.inherit.sampler.sample(p) * r : c.inherit.uniform;
    out.vc = vc * k;
    out.mu = 0.0f;
    if constexpr (Friction != 0) out.mu = c.friction.sampled() ? c.friction.sampler.sample(p) * r : c.friction.uniform;
    out.sigma = c.stickiness.sampled() ? c.stickiness.sampler.sample(p) * r : c.stickiness.uniform;
    return true;
}

template <int Friction, class L>
bool evaluate(MovingCollider<L>& c, float3 const& p, float time, ColliderValues& out) {
    float const b = time;
    float const tA = c.distance.timeA, tB = c.distance.timeB;
    float3 vc = c.velocity.value(b, p, p);
    float3 const pA = p - vc * (b - tA), pB = p + vc * (tB - b);
    out.d = c.distance.value(b, pA, pB);
    if (!std::isfinite(out.d)) return false;
    out.n = unitOrSame(c.distance.gradient(b, pA, pB));
    vc = vc * c.inherit.value(b, pA, pB);
    float3 const qA = p - vc * (b - tA), qB = p + vc * (tB - b);
    out.vc = vc;
    out.mu = 0.0f;
    if constexpr (Friction != 0) out.mu = c.friction.value(b, qA, qB);
    out.sigma = c.stickiness.value(b, qA, qB);
    return true;
}

/// Per-thread state: a copy of the collider set (its samplers cache per copy) and the
/// incoming velocities of the node at hand.
template <int Friction>
struct NodeCollider {
    using Set = Colliders<Friction, float, ColliderLayout55>;

    Set set;
    std::vector<float3> incoming;

    template <class C>
    void apply(C& c, float3 const& p, float time, float3* v, uint32_t count, float& depth) {
        ColliderValues x;
        if (!evaluate<Friction>(c, p, time, x) || x.d > depth) return;
        for (uint32_t j = 0; j < count; ++j) {
            if constexpr (Friction != 0) {
                FrictionResponse const r = applyFrictionResponse(x.mu, x.sigma, x.n, x.vc, incoming[j]);
                v[j] = r.velocity;
                if (r.accepted) depth = x.d;
            } else {
                ProjectionResponse const r = applyProjectionResponse(x.sigma, x.n, x.vc, incoming[j]);
                if (r.applied) {
                    v[j] = r.velocity;
                    depth = x.d;
                }
            }
        }
    }

    void node(float3 const& p, float time, float3* v, uint32_t count) {
        incoming.assign(v, v + count);
        float depth = 0.0f;
        for (auto& c : set.sampled55) apply(c, p, time, v, count, depth);
        for (auto& c : set.moving55) apply(c, p, time, v, count, depth);
        for (auto& c : set.sampled24) apply(c, p, time, v, count, depth);
        for (auto& c : set.moving24) apply(c, p, time, v, count, depth);
    }
};

template <int Friction>
void collideWith(float dx, float time, MeshGridTopology const& topo, Helio::Array<float3>& velocities,
                 Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders) {
    NodeCollider<Friction> exemplar{typename NodeCollider<Friction>::Set(GridToWorld{dx}, 0.0f), {}};
    for (Helio::Ptr<Korvex::Object> const& c : colliders) exemplar.set.add(c);
    if (exemplar.set.empty()) return;
    tbb::enumerable_thread_specific<NodeCollider<Friction>> workers(exemplar);
    uint32_t const nodes = topo.m_node_count;
    Korvex::Math::int3 const* const indices = topo.m_node_indices.data();
    uint32_t const* const offsets = topo.m_duplicate_offset.data();
    float3* const v = velocities.data();
    runLoop(LoopMode::Isolated, tbb::blocked_range<uint32_t>(0, nodes, kGrain),
            [&](tbb::blocked_range<uint32_t> const& r) {
                NodeCollider<Friction>& w = workers.local();
                for (uint32_t n = r.begin(); n < r.end(); ++n) {
                    uint32_t const first = offsets[n], count = offsets[n + 1] - first;
                    if (count == 0) continue;
                    Korvex::Math::int3 const c = indices[n];
                    float3 const p{float(c.x) * dx, float(c.y) * dx, float(c.z) * dx};
                    w.node(p, time, v + first, count);
                }
            });
}

} // namespace

template <class Real>
void collideMeshGridVelocity(bool friction, float dx, float /*reserved*/, float time, MeshGridTopology const& topology,
                             Helio::Array<float3>& velocities,
                             Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders) {
    uint32_t const nodes = topology.m_node_count;
    if (nodes == 0 || topology.m_node_indices.size() < nodes || topology.m_duplicate_offset.size() < std::size_t(nodes) + 1)
        return;
    if (velocities.size() < topology.getNumberOfDuplicates()) return;
    if (friction)
        collideWith<1>(dx, time, topology, velocities, colliders);
    else
        collideWith<0>(dx, time, topology, velocities, colliders);
}

template MPM_EXPORT void collideMeshGridVelocity<float>(bool, float, float, float, MeshGridTopology const&,
                                                        Helio::Array<float3>&,
                                                        Helio::Array<Helio::Ptr<Korvex::Object>> const&);

} // namespace Tarnis
