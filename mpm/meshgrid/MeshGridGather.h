#pragma once
// Velocity gather of the mesh grid: the kernel-weighted velocity of the duplicates each
// vertex and sample uses, and an APIC velocity gradient from the same nodes. Kernel,
// stencil and duplicate choice are those of the mass-momentum splat, so the gather is
// its exact transpose.
#include <vector>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "helio/RuntimeServices.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "mpm/MpmExport.h"
#include "mpm/meshgrid/MeshGridObjectArrays.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "mpm/meshgrid/MeshGridView.h"

namespace Tarnis {

/// Writes the velocity and "point_velocity_gradient" of every vertex and sample whose
/// constraint weight is below 1 from `nodeVelocity` (one entry per duplicate). Refused,
/// with a message "... in gatherMeshGridVelocity" (services given and enabled) and no
/// point written: a node velocity array of another size than the duplicate count, or a
/// velocity or gradient array of another size than its positions. Bound-mode loops:
/// cancellation throws std::runtime_error with KVX::exceptionMessage.
MPM_EXPORT void gatherMeshGridVelocity(MeshGridTopology const& topology,
                                       Helio::Array<Korvex::Math::float3> const& nodeVelocity,
                                       Helio::Array<Helio::PtrGuard<Korvex::Object>>& geometry,
                                       Helio::Array<Helio::PtrGuard<Korvex::Object>>& samples,
                                       Helio::RuntimeServices const* services);

/// The gather stage, in parallel over elements: every active element gathers the
/// vertices it owns and then its samples (points of weight 1 or more are skipped). The
/// gradient is 4 / dx times the weighted sum of u_r d_c at index 3c + r (d the node
/// offset from the point in grid units). Per object only points below every one of its
/// position, velocity and gradient counts are written. The views' claim arrays are
/// reset and filled here.
MPM_EXPORT void gatherElementVelocity(MeshGridTopology const& topology, std::vector<MeshGridObjectView>& views,
                                      Helio::Array<Korvex::Math::float3> const& nodeVelocity,
                                      ObjectArrays<uint32_t const> const& sampleOffsets,
                                      ObjectArrays<Korvex::Math::float3 const> const& samplePositions,
                                      ObjectArrays<Korvex::Math::float3 const> const& vertexPositions,
                                      std::vector<ConstraintWeights> const& sampleWeights,
                                      std::vector<ConstraintWeights> const& vertexWeights,
                                      ObjectArrays<Korvex::Math::float3> const& sampleVelocity,
                                      ObjectArrays<Korvex::Math::float3x3> const& sampleGradient,
                                      ObjectArrays<Korvex::Math::float3> const& vertexVelocity,
                                      ObjectArrays<Korvex::Math::float3x3> const& vertexGradient);

} // namespace Tarnis
