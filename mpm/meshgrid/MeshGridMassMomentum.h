#pragma once
// Mass, momentum and mass position of the mesh-grid duplicates from the vertices and
// samples of the simulated meshes and strands (quadratic B-spline kernel with an affine
// momentum term), and the world position of every duplicate.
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

/// Splats the vertices ("point_mass", velocity, "point_velocity_gradient", position) of
/// `geometry` and the samples of `samples` (the arrays the topology was built from) onto
/// the duplicates of `topology`: node mass, node momentum (with the affine term of each
/// point's velocity gradient) and node mass position (sum of m w (x_point - x_node) / dx).
/// Each vertex is splatted once, by the element that owns it; with torn faces or failed
/// segments that is the smallest active element touching it.
/// A topology without nodes empties the outputs. Otherwise the outputs end sized to the
/// duplicate count, unless a mass, velocity or gradient array differs in size from its
/// positions: then "<a> and  <b> have different sizes in computeMeshGridMassMomentum" is
/// logged (services given and enabled) and the outputs are left untouched. Points
/// without position data are skipped. Bound-mode loops: cancellation throws
/// std::runtime_error with KVX::exceptionMessage, leaving the outputs partly written.
MPM_EXPORT void computeMeshGridMassMomentum(Helio::Array<Helio::Ptr<Korvex::Object>> const& geometry,
                                            Helio::Array<Helio::Ptr<Korvex::Object>> const& samples,
                                            MeshGridTopology const& topology, Helio::Array<float>& nodeMass,
                                            Helio::Array<Korvex::Math::float3>& nodeMomentum,
                                            Helio::Array<Korvex::Math::float3>& nodeMassPosition,
                                            Helio::RuntimeServices const* services);

/// World position of every duplicate: its node's grid coordinates times dx.
MPM_EXPORT void computeMeshGridPosition(MeshGridTopology const& topology,
                                        Helio::Array<Korvex::Math::float3>& positions);

/// The splat stage (inputs per object, one entry per sample object and geometry object).
/// Resizes and zeroes the outputs to the duplicate count, then splats in parallel over
/// tiles, each tile writing only the duplicates of its own nodes in a fixed order (the
/// tile's elements ascending, each element's vertices then samples), so the sums are the
/// same whatever the thread count. Per object only the points below every one of its
/// position, mass, velocity and gradient counts are splatted. The views' claim arrays
/// are reset and filled here.
MPM_EXPORT void splatElementMassMomentum(
    MeshGridTopology const& topology, std::vector<MeshGridObjectView>& views,
    ObjectArrays<float const> const& sampleMass, ObjectArrays<Korvex::Math::float3 const> const& sampleVelocity,
    ObjectArrays<Korvex::Math::float3x3 const> const& sampleGradient,
    ObjectArrays<Korvex::Math::float3 const> const& samplePositions, ObjectArrays<uint32_t const> const& sampleOffsets,
    ObjectArrays<float const> const& vertexMass, ObjectArrays<Korvex::Math::float3 const> const& vertexVelocity,
    ObjectArrays<Korvex::Math::float3x3 const> const& vertexGradient,
    ObjectArrays<Korvex::Math::float3 const> const& vertexPositions, Helio::Array<float>& nodeMass,
    Helio::Array<Korvex::Math::float3>& nodeMomentum, Helio::Array<Korvex::Math::float3>& nodeMassPosition);

/// Node positions stage: resizes `positions` to the duplicate count (new entries zero)
/// and writes every duplicate's position, in parallel over nodes.
MPM_EXPORT void computeNodePositions(MeshGridTopology const& topology, Helio::Array<Korvex::Math::float3>& positions);

} // namespace Tarnis
