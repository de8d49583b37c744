#pragma once
// What the dependants of a container (channels, samplers) need to follow it: the
// mapping between world and voxel space, and the tiles added or removed by its last
// recorded change.
#include <array>
#include <cstdint>

#include "korvex/Math.h"
#include "kvx/Container.h"

namespace KVX {
namespace TileTree3D {

/// Voxel-space view of a container and the tile changes since the previous update.
///
/// update() compares the container (identity and change serial) with the one seen
/// last: when it changed, tilesAdded()/tilesRemoved() are the container's last change
/// recorded with flag = true (so update after each such change); otherwise both are
/// empty. Tiles added through an accessor are never recorded: Channel::update() sizes
/// storage for them.
template <class TraitsT>
class KVX_API VoxelTopology {
public:
    using Float3 = Korvex::Math::float3;
    using Double3 = Korvex::Math::double3;
    static constexpr int kLevels = TraitsT::kLevels;

    VoxelTopology() {
        m_counts.fill(0);
        m_added.perLevel.resize(kLevels);
        m_removed.perLevel.resize(kLevels);
    }
    /// Follows `container` from its current state on (nothing counts as added).
    explicit VoxelTopology(Container<TraitsT> const& container) : VoxelTopology() {
        m_voxelSize = container.m_voxelSize;
        for (int l = 0; l < kLevels; ++l) m_counts[l] = container.tileCount(l);
        m_identity = container.m_identity;
        m_serial = container.m_changeSerial;
    }

    /// Refreshes tile counts and voxel size, and picks up the container's last change.
    void update(Container<TraitsT> const& container) {
        m_voxelSize = container.m_voxelSize;
        for (int l = 0; l < kLevels; ++l) m_counts[l] = container.tileCount(l);
        for (auto& l : m_added.perLevel) l.clear();
        for (auto& l : m_removed.perLevel) l.clear();
        if (container.m_identity != m_identity || container.m_changeSerial != m_serial) {
            m_added = container.m_lastAdded;
            m_removed = container.m_lastRemoved;
        }
        m_identity = container.m_identity;
        m_serial = container.m_changeSerial;
    }

    /// World position to voxel units (grid nodes at integers): world / voxelSize per axis.
    Float3 toTileSpace(Float3 const& world) const {
        return {world.x / m_voxelSize, world.y / m_voxelSize, world.z / m_voxelSize};
    }
    Double3 toTileSpace(Double3 const& world) const {
        double const s = m_voxelSize;
        return {world.x / s, world.y / s, world.z / s};
    }
    /// Voxel units to world position: tile * voxelSize per axis.
    Float3 toWorldSpace(Float3 const& tile) const {
        return {tile.x * m_voxelSize, tile.y * m_voxelSize, tile.z * m_voxelSize};
    }
    float voxelSize() const { return m_voxelSize; }
    /// Slots of the level at the last update.
    std::size_t tileCount(int level) const { return m_counts[level]; }
    /// Tile numbers added, per level, by the change picked up at the last update.
    TileSetChange const& tilesAdded() const { return m_added; }
    TileSetChange const& tilesRemoved() const { return m_removed; }

private:
    float m_voxelSize = 1.0f;
    std::array<std::size_t, kLevels> m_counts;
    uint64_t m_identity = 0; // no container has identity 0
    uint64_t m_serial = 0;
    TileSetChange m_added;
    TileSetChange m_removed;
};

} // namespace TileTree3D
} // namespace KVX
