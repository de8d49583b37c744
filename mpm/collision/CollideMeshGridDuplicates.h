#pragma once
// Duplicate-node collision of the mesh grid: the duplicates of each node (one per
// unconnected piece of mesh touching it), and optionally the granular grid voxel at the
// node, are handed as bodies to a contact solver that removes their approach along the
// contact directions of their faces, so overlapping pieces stop moving through each
// other.
#include "helio/Array.h"
#include "helio/Ptr.h"
#include "helio/RuntimeServices.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "kvx/TileTree.h"
#include "mpm/MpmExport.h"
#include "mpm/meshgrid/MeshGridTopology.h"

namespace Tarnis {

/// Per-thread access to a granular simulation grid: its leaf tiles (through a cached
/// accessor), mass density, relative position and momentum per voxel.
template <class Real, class Traits>
struct Granular {
    using Container = KVX::TileTree3D::Container<Traits>;
    template <class T>
    using Channel = KVX::TileTree3D::Channel<Traits, T, 5, 0>;

    Container const* container = nullptr;
    typename Container::ConstTileAccessor accessor;
    Channel<float> const* density = nullptr;
    Channel<Korvex::Math::float3> const* relativePosition = nullptr;
    Channel<Korvex::Math::float3>* momentum = nullptr;

    /// The voxel of grid coordinates c, when its leaf tile exists: its values, by pointer.
    bool voxel(Korvex::Math::int3 const& c, float const*& m, Korvex::Math::float3 const*& x,
               Korvex::Math::float3*& p) {
        int64_t const t = accessor.tileImpl(c.x, c.y, c.z, Traits::kLeafLevel);
        if (t < 0) return false;
        KVX::TileTree3D::TreeIndex const index{uint64_t(t), Traits::kLeafLevel};
        auto const& origin = container->tile(index).origin;
        auto const md = density->tileData(index);
        auto const xd = relativePosition->tileData(index);
        auto const pd = momentum->tileData(index);
        constexpr int kW = Traits::kLeafWidth;
        constexpr std::size_t kVoxels = Traits::kLeafVoxels;
        int const v = (c.x - origin.x) + kW * ((c.y - origin.y) + kW * (c.z - origin.z));
        if (md.size < kVoxels || xd.size < kVoxels || pd.size < kVoxels) return false;
        m = md.data + v;
        x = xd.data + v;
        p = pd.data + v;
        return true;
    }
};

/// The same role when no grid takes part: there is never a voxel.
template <class Real>
struct NoGranular {
    bool voxel(Korvex::Math::int3 const&, float const*&, Korvex::Math::float3 const*&, Korvex::Math::float3*&) {
        return false;
    }
};

/// Solves the contacts between the duplicates of every node of `topology` and writes one
/// velocity per duplicate into `nodeVelocity` (resized to the duplicate count). Inputs
/// per duplicate: mass, momentum and mass position (grid units) from the mass-momentum
/// splat. Contact directions come from the faces of `geometry` (the objects the topology
/// was built from): the face normal (two-sided), or, for a node beyond an open corner
/// edge, the one-sided direction from that edge to the node; faces without adjacency
/// have closed corners. With a grid volume holding a tile tree, voxel topology,
/// "voxel_momentum", mass density and "voxel_relative_position", the voxel at each node
/// joins the solve as one more body and its momentum is written back. Inputs shorter
/// than the duplicate count leave the output untouched. `services` sends no messages
/// here. Tiles in parallel, isolated; results do not depend on the thread count.
MPM_EXPORT void collideMeshGridDuplicates(Helio::Array<Helio::Ptr<Korvex::Object>> const& geometry,
                                          MeshGridTopology const& topology, Helio::Array<float> const& nodeMass,
                                          Helio::Array<Korvex::Math::float3> const& nodeMomentum,
                                          Helio::Array<Korvex::Math::float3> const& nodeMassPosition,
                                          Helio::Array<Korvex::Math::float3>& nodeVelocity,
                                          Helio::MutablePtr<KVX::Object>& grid, Helio::RuntimeServices const* services);

} // namespace Tarnis
