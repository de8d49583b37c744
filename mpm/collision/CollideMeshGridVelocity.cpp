// Mesh-grid velocity collision: the node loop, each node probing every collider once.
#include "mpm/collision/CollideMeshGridVelocity.h"

#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/collision/Colliders.h"
#include "mpm/collision/detail/ColliderProbe.h"
#include "mpm/collision/detail/GridContact.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/meshgrid/detail/MeshGridIndex.h"

namespace Tarnis {

namespace {

using float3 = Korvex::Math::float3;
constexpr uint32_t kGrain = 1024;

/// Per-thread state: a copy of the collider set (its samplers cache per copy) and the
/// incoming velocities of the node at hand.
template <int Friction>
struct NodeCollider {
    using Set = Colliders<Friction, float, ColliderLayout55>;

    Set set;
    std::vector<float3> incoming;

    /// Every duplicate of the node at p sees the same collider values; the depth value
    /// is the node's.
    void node(float3 const& p, float time, float3* v, uint32_t count) {
        incoming.assign(v, v + count);
        float depth = 0.0f;
        ProbeRule const rule{time, kSmallestNormal};
        set.forEachCollider([&](auto& c) {
            // The set is built without a grid voxel size: no aligned colliders.
            if constexpr (kProbed<decltype(c)>) {
                auto probe = probeAt(c, p, rule);
                GridContact x;
                if (!gridContact<Friction>(probe, c, depth, x)) return;
                for (uint32_t j = 0; j < count; ++j) respondToContact<Friction>(x, incoming[j], v[j], depth);
            }
        });
    }
};

template <int Friction>
void collideWith(float dx, float time, MeshGridIndex const& index, Helio::Array<float3>& velocities,
                 Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders) {
    NodeCollider<Friction> exemplar{typename NodeCollider<Friction>::Set(GridToWorld{dx}, 0.0f), {}};
    for (Helio::Ptr<Korvex::Object> const& c : colliders) exemplar.set.add(c);
    if (exemplar.set.empty()) return;
    tbb::enumerable_thread_specific<NodeCollider<Friction>> workers(exemplar);
    float3* const v = velocities.data();
    runLoop(LoopMode::Isolated, tbb::blocked_range<uint32_t>(0, uint32_t(index.nodeCount()), kGrain),
            [&](tbb::blocked_range<uint32_t> const& r) {
                NodeCollider<Friction>& w = workers.local();
                for (uint32_t n = r.begin(); n < r.end(); ++n) {
                    uint32_t const first = index.firstDuplicate(n), count = index.duplicateCount(n);
                    if (count == 0) continue;
                    Korvex::Math::int3 const c = index.nodeCoordinates(n);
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
    MeshGridIndex const index(topology);
    if (!index.hasNodes() || velocities.size() < topology.getNumberOfDuplicates()) return;
    if (friction)
        collideWith<1>(dx, time, index, velocities, colliders);
    else
        collideWith<0>(dx, time, index, velocities, colliders);
}

template MPM_EXPORT void collideMeshGridVelocity<float>(bool, float, float, float, MeshGridTopology const&,
                                                        Helio::Array<float3>&,
                                                        Helio::Array<Helio::Ptr<Korvex::Object>> const&);

} // namespace Tarnis
