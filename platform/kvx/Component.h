#pragma once
// Base of everything a volume object holds as a named component.
#include <memory>

#include "kvx/Traits.h"

namespace KVX {
namespace TileTree3D {
template <class TraitsT>
class VoxelTopology;
} // namespace TileTree3D

/// A component of a KVX::Object. Components whose storage follows the tiles of a grid
/// (channels) override the tile hooks; the object calls them for every such component
/// when the grid's tiles change. The hooks are not on any hot path.
class KVX_API ComponentBase {
public:
    using Topology55 = TileTree3D::VoxelTopology<TileTree3D::Traits<5, 5, 0, 1>>;
    using Topology24 = TileTree3D::VoxelTopology<TileTree3D::Traits<2, 4, 0, 1>>;

    virtual ~ComponentBase();
    /// Deep copy; the object uses it before changing a component another owner shares.
    virtual std::shared_ptr<ComponentBase> cloneComponent() const = 0;
    /// Layout id (Traits::kLayoutId) of the grid whose tiles the storage follows; 0: none.
    virtual int followedLayout() const { return 0; }
    virtual void onTilesAdded(Topology55 const&) {}
    virtual void onTilesAdded(Topology24 const&) {}
    virtual void onTilesRemoved(TileTree3D::TileSetChange const&, Topology55 const&) {}
    virtual void onTilesRemoved(TileTree3D::TileSetChange const&, Topology24 const&) {}

protected:
    ComponentBase() = default;
    ComponentBase(ComponentBase const&) = default;
    ComponentBase(ComponentBase&&) = default;
    ComponentBase& operator=(ComponentBase const&) = default;
    ComponentBase& operator=(ComponentBase&&) = default;
};

} // namespace KVX
