#pragma once
// Per-voxel data on the tiles of a container.
//
// Storage: one contiguous buffer per level, tile t at t * valuesPerTile(); within a
// tile, value (x, y, z) (local voxel coordinates of that level, 0..N-1) sits at
// x + N * (y + N * z). Levels outside [minDepth, maxDepth] have no storage.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "helio/String.h"
#include "kvx/Component.h"
#include "kvx/Container.h"
#include "kvx/Topology.h"
#include "kvx/Traits.h"

namespace KVX {
namespace TileTree3D {

/// Read-only values of one tile; size 0 when the tile has no storage.
template <class T>
struct ConstTileData { // 24 bytes
    T const* data = nullptr;
    std::size_t size = 0;
    int width = 0;

    bool empty() const { return size == 0; }
    T const& operator[](std::size_t i) const { return data[i]; }
    T const& operator()(int x, int y, int z) const { return data[x + width * (y + width * z)]; }
};

/// Writable values of one tile; size 0 when the tile has no storage.
template <class T>
struct TileData { // 24 bytes
    T* data = nullptr;
    std::size_t size = 0;
    int width = 0; // N: values per row for local-triple addressing

    bool empty() const { return size == 0; }
    T& operator[](std::size_t i) const { return data[i]; }
    T& operator()(int x, int y, int z) const { return data[x + width * (y + width * z)]; }
    operator ConstTileData<T>() const { return {data, size, width}; }
};

/// How storage for new tiles is filled.
enum class InitKind { Default /* with the default value */, Uninitialized /* left unspecified */ };

/// What all channels share, whatever their value type and layout.
class KVX_API ChannelBase : public ComponentBase {
public:
    Helio::String const& name() const { return m_name; }
    uint32_t flags() const { return m_flags; }

protected:
    ChannelBase(Helio::String name, uint32_t flags) : m_name(std::move(name)), m_flags(flags) {}

private:
    Helio::String m_name;
    uint32_t m_flags;
};

/// One T per voxel of every tile of the levels in [minDepth, maxDepth]. N is the tile
/// width of the data: the layout's leaf width (plain) or one more (halo).
template <class TraitsT, class T, int N, int Flags>
class KVX_API Channel : public ChannelBase {
public:
    using TreeTraits = TraitsT;
    using ValueType = T;
    using value_type = T;
    static constexpr int kLevels = TraitsT::kLevels;
    static constexpr int kLeafLevel = TraitsT::kLeafLevel;
    static constexpr int kWidth = N;
    static constexpr std::size_t kTileValues = std::size_t(N) * N * N;
    static_assert(N == TraitsT::kLeafWidth || N == TraitsT::kLeafWidth + 1, "plain or halo tile width");

    /// A channel with no storage yet (update() or updateTilesAdded() sizes it).
    Channel(Helio::String name, T defaultValue, InitKind init, uint32_t flags, int minDepth, int maxDepth)
        : ChannelBase(std::move(name), flags), m_default(defaultValue), m_init(init),
          m_minDepth(clampDepth(minDepth)), m_maxDepth(clampDepth(maxDepth)) {
        m_slots.fill(0);
    }
    /// A channel over all levels, sized for `container` and default-filled.
    Channel(Helio::String name, T defaultValue, Container<TraitsT> const& container)
        : Channel(std::move(name), defaultValue, InitKind::Default, 0, 0, kLeafLevel) {
        update(container);
    }

    /// The value of voxels without a tile.
    T const& defaultValue() const { return m_default; }
    InitKind initKind() const { return m_init; }
    int minDepth() const { return m_minDepth; }
    int maxDepth() const { return m_maxDepth; }
    /// Levels leaving the range lose their storage; levels entering it get storage at the next update.
    void setMinDepth(int depth) {
        m_minDepth = clampDepth(depth);
        releaseOutsideRange();
    }
    void setMaxDepth(int depth) {
        m_maxDepth = clampDepth(depth);
        releaseOutsideRange();
    }
    /// Values per tile: N^3 unless resize() changed it.
    std::size_t valuesPerTile() const { return m_valuesPerTile; }
    /// Stores `valuesPerTile` values per tile from now on; every tile with storage
    /// keeps it, all values reset to the default.
    void resize(std::size_t valuesPerTile) {
        m_valuesPerTile = valuesPerTile;
        for (int l = 0; l < kLevels; ++l) m_values[l].assign(m_slots[l] * valuesPerTile, m_default);
    }
    /// Slots of the level that have storage.
    std::size_t storedTileCount(int level) const { return m_slots[level]; }

    TileData<T> tileData(TreeIndex t) {
        if (unsigned(t.level) >= unsigned(kLevels) || t.index >= m_slots[t.level]) return {};
        return {m_values[t.level].data() + t.index * m_valuesPerTile, m_valuesPerTile, N};
    }
    ConstTileData<T> tileData(TreeIndex t) const {
        if (unsigned(t.level) >= unsigned(kLevels) || t.index >= m_slots[t.level]) return {};
        return {m_values[t.level].data() + t.index * m_valuesPerTile, m_valuesPerTile, N};
    }

    /// Gives every slot of the container storage: slots that had storage keep their
    /// values, new ones get the default.
    void update(Container<TraitsT> const& container) {
        for (int l = m_minDepth; l <= m_maxDepth; ++l) sizeLevel(l, container.tileCount(l));
    }
    /// Storage follows the tile counts of the topology; the slots it reports added (new
    /// or reused) get the default value.
    void updateTilesAdded(VoxelTopology<TraitsT> const& topology) {
        auto const& added = topology.tilesAdded().perLevel;
        for (int l = m_minDepth; l <= m_maxDepth; ++l) {
            sizeLevel(l, topology.tileCount(l));
            if (std::size_t(l) < added.size()) fillSlots(l, added[l]);
        }
    }
    /// Removed slots are reset to the default, so that a later reuse starts clean.
    void updateTilesRemoved(TileSetChange const& removed) {
        for (int l = m_minDepth; l <= m_maxDepth; ++l)
            if (std::size_t(l) < removed.perLevel.size()) fillSlots(l, removed.perLevel[l]);
    }

    std::shared_ptr<ComponentBase> cloneComponent() const override { return std::make_shared<Channel>(*this); }
    int followedLayout() const override { return TraitsT::kLayoutId; }
    void onTilesAdded(VoxelTopology<TraitsT> const& topology) override { updateTilesAdded(topology); }
    void onTilesRemoved(TileSetChange const& removed, VoxelTopology<TraitsT> const&) override {
        updateTilesRemoved(removed);
    }

private:
    static int clampDepth(int d) { return std::clamp(d, 0, kLeafLevel); }
    void releaseOutsideRange() {
        for (int l = 0; l < kLevels; ++l)
            if (l < m_minDepth || l > m_maxDepth) {
                m_slots[l] = 0;
                std::vector<T>().swap(m_values[l]);
            }
    }
    void sizeLevel(int level, std::size_t slots) {
        m_values[level].resize(slots * m_valuesPerTile, m_default);
        m_slots[level] = slots;
    }
    void fillSlots(int level, std::vector<uint64_t> const& slots) {
        if (m_init != InitKind::Default) return;
        for (uint64_t t : slots)
            if (t < m_slots[level]) {
                T* p = m_values[level].data() + t * m_valuesPerTile;
                std::fill(p, p + m_valuesPerTile, m_default);
            }
    }

    T m_default;
    InitKind m_init;
    int m_minDepth;
    int m_maxDepth;
    std::size_t m_valuesPerTile = kTileValues;
    std::array<std::size_t, kLevels> m_slots;
    std::array<std::vector<T>, kLevels> m_values;
};

} // namespace TileTree3D
} // namespace KVX
