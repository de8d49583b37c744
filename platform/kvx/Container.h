#pragma once
// Sparse tile tree: per level a vector of tile slots and a hash from tile origin to slot.
//
// Tiles are numbered per level by their slot. Removing a tile empties its slot
// (present = false); later additions reuse empty slots, lowest first, so numbers stay
// dense and channel storage indexed by slot stays compact. Nothing ever renumbers
// tiles except permute(). Adding a tile adds only that tile: the tree keeps no tiles of
// coarser levels it was not asked for, and lookups at a level see only that level.
//
// Threading: const members and ConstTileAccessor copies may be used by many threads at
// once; adding, removing, refining and permuting run on one thread with no readers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "helio/Ptr.h"
#include "helio/String.h"
#include "korvex/Math.h"
#include "kvx/Component.h"
#include "kvx/Traits.h"

namespace KVX {
namespace TileTree3D {

/// A fresh identity for a new container (copies keep their source's identity).
KVX_API uint64_t newContainerIdentity();

namespace Detail {

/// Tile widths of every level of a layout, in leaf voxels.
template <class TraitsT>
struct Widths {
    static constexpr std::array<int64_t, TraitsT::kLevels> make() {
        std::array<int64_t, TraitsT::kLevels> w{};
        for (int l = 0; l < TraitsT::kLevels; ++l) w[l] = TraitsT::tileWidth(l);
        return w;
    }
    static constexpr std::array<int64_t, TraitsT::kLevels> kValues = make();
};

/// Hash from tile origin to slot number: open addressing with linear probing in a
/// power-of-two table kept at most half full; deletion shifts the following entries
/// back instead of leaving tombstones, so lookups never slow down after removals.
class TileHash {
public:
    static constexpr uint32_t kEmpty = 0xffffffffu;

    TileHash() : m_entries(kMinCapacity), m_mask(kMinCapacity - 1) {}

    /// Slot of the tile with this origin, or -1.
    int64_t find(int32_t x, int32_t y, int32_t z) const {
        uint64_t i = mix(x, y, z) & m_mask;
        for (;;) {
            Entry const& e = m_entries[i];
            if (e.slot == kEmpty) return -1;
            if (e.x == x && e.y == y && e.z == z) return e.slot;
            i = (i + 1) & m_mask;
        }
    }
    /// Adds a key that is not in the table.
    void insert(int32_t x, int32_t y, int32_t z, uint32_t slot) {
        if (2 * (m_size + 1) > m_entries.size()) rehash(2 * m_entries.size());
        place(Entry{x, y, z, slot});
        ++m_size;
    }
    void erase(int32_t x, int32_t y, int32_t z) {
        uint64_t i = mix(x, y, z) & m_mask;
        for (;;) {
            Entry const& e = m_entries[i];
            if (e.slot == kEmpty) return;
            if (e.x == x && e.y == y && e.z == z) break;
            i = (i + 1) & m_mask;
        }
        // Close the hole at i: an entry further along may move into it unless its home
        // position lies cyclically in (i, j].
        for (uint64_t j = (i + 1) & m_mask; m_entries[j].slot != kEmpty; j = (j + 1) & m_mask) {
            uint64_t const home = mix(m_entries[j].x, m_entries[j].y, m_entries[j].z) & m_mask;
            bool const stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
            if (!stays) {
                m_entries[i] = m_entries[j];
                i = j;
            }
        }
        m_entries[i].slot = kEmpty;
        --m_size;
    }
    /// Renumbers every entry's slot through `newSlot`.
    template <class F>
    void remapSlots(F&& newSlot) {
        for (Entry& e : m_entries)
            if (e.slot != kEmpty) e.slot = newSlot(e.slot);
    }
    std::size_t size() const { return m_size; }

private:
    static constexpr std::size_t kMinCapacity = 16;
    struct Entry { // 16 bytes: four entries per cache line
        int32_t x = 0, y = 0, z = 0;
        uint32_t slot = kEmpty;
    };
    // Leaf origins are 5k - 2 and neighbouring tiles differ in one coordinate, so the
    // low bits of the coordinates alone would cluster: every coordinate is spread by
    // its own odd multiplier and the sum finished with a 64-bit avalanche.
    static uint64_t mix(int32_t x, int32_t y, int32_t z) {
        uint64_t h = uint64_t(uint32_t(x)) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(uint32_t(y)) * 0xC2B2AE3D27D4EB4Full;
        h ^= uint64_t(uint32_t(z)) * 0x165667B19E3779F9ull;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        return h;
    }
    void place(Entry const& e) {
        uint64_t i = mix(e.x, e.y, e.z) & m_mask;
        while (m_entries[i].slot != kEmpty) i = (i + 1) & m_mask;
        m_entries[i] = e;
    }
    void rehash(std::size_t capacity) {
        std::vector<Entry> old(capacity);
        old.swap(m_entries);
        m_mask = capacity - 1;
        for (Entry const& e : old)
            if (e.slot != kEmpty) place(e);
    }

    std::vector<Entry> m_entries;
    uint64_t m_mask;
    std::size_t m_size = 0;
};

} // namespace Detail

/// The sparse tile tree of one layout. A level holds at most 2^31 - 1 slots.
template <class TraitsT>
class KVX_API Container : public ComponentBase {
public:
    using TreeTraits = TraitsT;
    using Int3 = Korvex::Math::int3;
    using Float3 = Korvex::Math::float3;
    static constexpr int kLevels = TraitsT::kLevels;
    static constexpr int kLeafLevel = TraitsT::kLeafLevel;
    static constexpr int kLeafWidth = TraitsT::kLeafWidth;
    static constexpr int32_t kRootOrigin = TraitsT::kRootOrigin;
    /// Entries per slot of the leaf neighbour table: offsets (dx, dy, dz) in -1..1.
    static constexpr int kNeighbors = 27;

    /// Lookups of tiles by voxel. Copies are independent (each thread takes its own);
    /// the last tile found per level is cached, so repeated lookups in the same tile
    /// cost three compares. A cache may name a tile that was removed or moved since:
    /// take a fresh accessor after removeTiles() or permute().
    class ConstTileAccessor {
    public:
        ConstTileAccessor() = default;
        explicit ConstTileAccessor(Container const& container) : m_container(&container) {}

        /// Number of the present tile of `level` (0..kLeafLevel) holding voxel (x, y, z), or -1.
        int64_t tileImpl(int x, int y, int z, int level) {
            Cached const& c = m_cache[level];
            if (uint32_t(x) - uint32_t(c.x) < c.width && uint32_t(y) - uint32_t(c.y) < c.width &&
                uint32_t(z) - uint32_t(c.z) < c.width)
                return c.index;
            return lookup(x, y, z, level);
        }
        /// Tile of the same level at (dx, dy, dz) tile widths (each -1..1) from tile t, or -1;
        /// a table read for leaf tiles once the container has precomputed its neighbours.
        int64_t tileNeighbor(TreeIndex t, int dx, int dy, int dz) const {
            return m_container->neighbor(t, dx, dy, dz);
        }
        Container const& container() const { return *m_container; }

    protected:
        struct Cached { // 24 bytes; width 0 marks an empty entry (no voxel matches)
            int32_t x = 0, y = 0, z = 0;
            uint32_t width = 0;
            int64_t index = -1;
        };

        int64_t lookup(int x, int y, int z, int level) {
            Int3 o;
            if (!originOf(x, y, z, level, o)) return -1;
            int64_t const t = m_container->m_levels[level].hash.find(o.x, o.y, o.z);
            if (t >= 0) remember(o, level, t);
            return t;
        }
        void remember(Int3 const& o, int level, int64_t t) {
            m_cache[level] = Cached{o.x, o.y, o.z, uint32_t(Detail::Widths<TraitsT>::kValues[level]), t};
        }

        Container const* m_container = nullptr;
        std::array<Cached, kLevels> m_cache{};
    };

    /// A tile accessor that can also add tiles.
    class TileAccessor : public ConstTileAccessor {
    public:
        TileAccessor() = default;
        explicit TileAccessor(Container& container) : ConstTileAccessor(container), m_target(&container) {}

        /// Adds, when missing, the tile of `level` holding voxel (x, y, z) and returns it.
        /// Throws std::out_of_range for a voxel outside the root tile.
        TreeIndex addTile(int x, int y, int z, int level) {
            int64_t const found = this->tileImpl(x, y, z, level);
            if (found >= 0) return {uint64_t(found), level};
            Int3 o;
            if (!originOf(x, y, z, level, o)) throw std::out_of_range("voxel outside the root tile");
            uint64_t const t = m_target->insertTile(o, level, nullptr);
            this->remember(o, level, int64_t(t));
            return {t, level};
        }

    private:
        Container* m_target = nullptr;
    };

    /// An empty container (no tile at any level).
    Container(Helio::String name, float voxelSize)
        : m_name(std::move(name)), m_voxelSize(voxelSize), m_identity(newContainerIdentity()) {
        m_lastAdded.perLevel.resize(kLevels);
        m_lastRemoved.perLevel.resize(kLevels);
    }
    /// Deep copy; the copy keeps the source's identity, so a topology that followed the
    /// source sees the copy as the same grid.
    Container(Container const&) = default;
    Container(Container&&) = default;
    Container& operator=(Container const&) = default;
    Container& operator=(Container&&) = default;

    /// Edge length of a leaf voxel in world units.
    float voxelSize() const { return m_voxelSize; }
    Helio::String const& name() const { return m_name; }
    /// Slots of the level, including empty ones.
    std::size_t tileCount(int level) const { return m_levels[level].tiles.size(); }
    /// Present tiles of the level.
    std::size_t presentTileCount(int level) const { return m_levels[level].present; }
    /// The slot t (t.index < tileCount(t.level)).
    Tile const& tile(TreeIndex t) const { return m_levels[t.level].tiles[t.index]; }
    /// True when no level holds a present tile.
    bool empty() const {
        for (Level const& l : m_levels)
            if (l.present) return false;
        return true;
    }

    ConstTileAccessor constTileAccessor() const { return ConstTileAccessor(*this); }
    TileAccessor tileAccessor() { return TileAccessor(*this); }

    /// Removes the listed tiles (per level, tile numbers; numbers of empty or missing
    /// slots are ignored). `removed` receives, per level, what was removed. With `flag`
    /// the removal is recorded for dependants (see VoxelTopology::update).
    void removeTiles(std::vector<std::vector<uint64_t>> const& lists, TileSetChange& removed, bool flag);
    /// Adds every tile of `other` that this container lacks (same origin and level),
    /// level by level in other's slot order. The pointer is unused. With `flag` the
    /// additions are recorded for dependants.
    void refine(Container const& other, void* unused, bool flag);
    /// Builds the leaf neighbour table (27 entries per leaf slot); from then on it is
    /// kept up to date through additions, removals, refinement and permutation.
    void precomputeTileNeighbors();
    bool hasTileNeighbors() const { return m_hasNeighbors; }
    /// Renumbers tiles: new slot i of level L holds old slot order[L][i]. A list must be
    /// a permutation of 0..tileCount(L)-1; an empty list (or a missing level) keeps the
    /// level as it is. Invalid input throws std::invalid_argument and changes nothing.
    /// Channels are not renumbered: they must be refilled afterwards.
    void permute(std::vector<std::vector<uint64_t>> const& order);

    /// World position of a voxel corner: voxel * voxelSize.
    Float3 toWorldSpace(Int3 const& voxel) const {
        return {float(voxel.x) * m_voxelSize, float(voxel.y) * m_voxelSize, float(voxel.z) * m_voxelSize};
    }
    /// World length of the diagonal of one voxel of `level` (W_L / kLeafWidth leaf voxels wide).
    float worldSpaceTileVoxelDiagonal(int level) const {
        double const voxels = double(Detail::Widths<TraitsT>::kValues[level] / kLeafWidth);
        return float(voxels * double(m_voxelSize) * std::sqrt(3.0));
    }
    /// Calls f(Tile const&, TreeIndex) for every present tile, levels 0 to leaf, slot order.
    template <class F>
    void visitTiles(F&& f) const {
        for (int l = 0; l < kLevels; ++l) {
            std::vector<Tile> const& tiles = m_levels[l].tiles;
            for (std::size_t t = 0; t < tiles.size(); ++t)
                if (tiles[t].present) f(tiles[t], TreeIndex{uint64_t(t), l});
        }
    }

    std::shared_ptr<ComponentBase> cloneComponent() const override { return std::make_shared<Container>(*this); }

    /// Origin of the tile of `level` holding voxel (x, y, z); false outside the root tile.
    static bool originOf(int x, int y, int z, int level, Int3& origin) {
        int64_t const root = Detail::Widths<TraitsT>::kValues[0];
        uint64_t const sx = uint64_t(int64_t(x) - kRootOrigin), sy = uint64_t(int64_t(y) - kRootOrigin),
                       sz = uint64_t(int64_t(z) - kRootOrigin);
        if (sx >= uint64_t(root) || sy >= uint64_t(root) || sz >= uint64_t(root)) return false;
        // Inside the root the offsets fit 32 bits; at the leaf the divisor is a constant,
        // which the compiler turns into a multiplication.
        if (level == kLeafLevel) {
            constexpr uint32_t w = uint32_t(kLeafWidth);
            origin = {int32_t(uint32_t(sx) / w * w + uint32_t(kRootOrigin)),
                      int32_t(uint32_t(sy) / w * w + uint32_t(kRootOrigin)),
                      int32_t(uint32_t(sz) / w * w + uint32_t(kRootOrigin))};
        } else {
            uint32_t const w = uint32_t(Detail::Widths<TraitsT>::kValues[level]);
            origin = {int32_t(uint32_t(sx) / w * w + uint32_t(kRootOrigin)),
                      int32_t(uint32_t(sy) / w * w + uint32_t(kRootOrigin)),
                      int32_t(uint32_t(sz) / w * w + uint32_t(kRootOrigin))};
        }
        return true;
    }

private:
    template <class>
    friend class VoxelTopology;

    struct Level {
        std::vector<Tile> tiles;
        Detail::TileHash hash;
        std::vector<uint64_t> freeSlots; // min-heap of empty slots: the lowest is reused first
        std::size_t present = 0;
    };

    static int neighborSlot(int dx, int dy, int dz) { return (dx + 1) + 3 * (dy + 1) + 9 * (dz + 1); }

    int64_t neighbor(TreeIndex t, int dx, int dy, int dz) const {
        if (t.level == kLeafLevel && m_hasNeighbors) {
            if (t.index >= m_levels[kLeafLevel].tiles.size()) return -1;
            return m_neighbors[t.index * kNeighbors + neighborSlot(dx, dy, dz)];
        }
        return neighborByHash(t, dx, dy, dz);
    }
    int64_t neighborByHash(TreeIndex t, int dx, int dy, int dz) const {
        Level const& level = m_levels[t.level];
        if (t.index >= level.tiles.size() || !level.tiles[t.index].present) return -1;
        Int3 const& o = level.tiles[t.index].origin;
        int64_t const w = Detail::Widths<TraitsT>::kValues[t.level];
        int64_t const x = o.x + dx * w, y = o.y + dy * w, z = o.z + dz * w;
        int64_t const lo = kRootOrigin, hi = kRootOrigin + Detail::Widths<TraitsT>::kValues[0];
        if (x < lo || x >= hi || y < lo || y >= hi || z < lo || z >= hi) return -1;
        return level.hash.find(int32_t(x), int32_t(y), int32_t(z));
    }

    uint64_t insertTile(Int3 const& origin, int level, bool* added);
    void eraseTile(uint64_t slot, int level);
    void linkLeaf(uint64_t slot);
    void unlinkLeaf(uint64_t slot);

    Helio::String m_name;
    float m_voxelSize;
    uint64_t m_identity;
    uint64_t m_changeSerial = 0; // bumped by every recorded change
    TileSetChange m_lastAdded;   // what the last recorded change added ...
    TileSetChange m_lastRemoved; // ... or removed
    std::array<Level, kLevels> m_levels;
    bool m_hasNeighbors = false;
    std::vector<int32_t> m_neighbors; // kNeighbors per leaf slot, -1 where no tile
};

namespace Command {
/// A new, empty container of layout Traits<Branch, Leaf, A, 1>.
template <int Branch, int Leaf, int A>
Helio::MutablePtr<Container<Traits<Branch, Leaf, A, 1>>> createContainer(Helio::String name, float voxelSize) {
    return Helio::makeMutable<Container<Traits<Branch, Leaf, A, 1>>>(std::move(name), voxelSize);
}
} // namespace Command

} // namespace TileTree3D
} // namespace KVX

#include "kvx/ContainerImpl.h"
