#pragma once
// Mesh-grid velocity collision: every mesh-grid node is evaluated once against each
// collider at its world position, and the collider's response is applied to each
// duplicate of the node (same collider values, each duplicate's own velocity).
#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "mpm/MpmExport.h"
#include "mpm/meshgrid/MeshGridTopology.h"

namespace Tarnis {

/// Collides the duplicate velocities of `topology` (one entry per duplicate, updated in
/// place) against `colliders`: `friction` selects the friction response (else the
/// projection response), node coordinate c sits at c * dx, `time` is the evaluation
/// time of moving colliders, `reserved` has no effect. Overlapping colliders: the
/// deepest accepted one decides per node, later ones win ties, each starts from the
/// incoming velocities. Aligned colliders do not occur (the node grid has no voxel
/// size). Returns with the velocities untouched for an empty topology, no usable
/// collider, or a velocity array shorter than the duplicate count. Parallel over nodes,
/// isolated (no cancellation polling); results do not depend on the thread count.
template <class Real>
MPM_EXPORT void collideMeshGridVelocity(bool friction, float dx, float reserved, float time,
                                        MeshGridTopology const& topology,
                                        Helio::Array<Korvex::Math::float3>& velocities,
                                        Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders);

extern template MPM_EXPORT void collideMeshGridVelocity<float>(bool, float, float, float, MeshGridTopology const&,
                                                               Helio::Array<Korvex::Math::float3>&,
                                                               Helio::Array<Helio::Ptr<Korvex::Object>> const&);

} // namespace Tarnis
