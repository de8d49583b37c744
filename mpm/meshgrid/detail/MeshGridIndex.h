#pragma once
// The one reading of a built mesh-grid record: which nodes of a leaf tile exist, where
// their incidences lie in the tile's lists, their global node numbers and the duplicate
// every incidence uses. The tile layout is written here too (writeTileLayout), so the
// encoding and its reading cannot drift apart.
//
// Layout of a leaf tile, kept in the record's two channels: pair offset v (v = 0..124) is
// the first incidence of local node v in the tile's incidence lists and value 125 the
// tile's incidence count, so node v exists where value v < value v + 1; node slot v is the
// number of existing nodes of the tile with a smaller local index. Global node number =
// tile node offset + node slot; node n owns duplicates [m_duplicate_offset[n],
// m_duplicate_offset[n + 1]) and an incidence's label picks one of them.
//
// Everything on the per-node path is an inline load: no allocation, lookup or call per
// node. An index is cheap to make (a few pointers) and is made per call, once the record's
// arrays have their sizes: it keeps their addresses and reads their contents when asked
// (the duplicates stage makes it once the label arrays and duplicate offsets are sized,
// then fills them).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "korvex/Math.h"
#include "mpm/meshgrid/MeshGridTopology.h"

namespace Tarnis {

class MeshGridIndex {
public:
    using Float3 = Korvex::Math::float3;
    using Int3 = Korvex::Math::int3;

    static constexpr int kTileWidth = kMeshGridTileWidth;
    static constexpr int kTileNodes = kMeshGridTileNodes;
    static constexpr int kLeaf = kMeshGridLeafLevel;

    /// Local index of the node (x, y, z) of a tile (each 0..4), x fastest.
    static int localIndex(int x, int y, int z) { return x + kTileWidth * (y + kTileWidth * z); }
    /// Grid coordinates of local node v of the tile at `origin`.
    static Int3 nodeCoordinates(Int3 const& origin, int v) {
        return Int3{origin.x + v % kTileWidth, origin.y + (v / kTileWidth) % kTileWidth,
                    origin.z + v / (kTileWidth * kTileWidth)};
    }

    /// Totals of one tile's layout.
    struct TileTotals {
        uint32_t incidences;
        uint32_t nodes;
    };
    /// Writes the layout of a tile from the incidence count of each local node: pair
    /// offsets (kTileNodes + 1 values) and node slots (kTileNodes values).
    static TileTotals writeTileLayout(uint32_t const count[kTileNodes], int* pair, int* slot) {
        uint32_t incidences = 0, nodes = 0;
        pair[0] = 0;
        for (int v = 0; v < kTileNodes; ++v) {
            slot[v] = int(nodes);
            if (count[v]) ++nodes;
            incidences += count[v];
            pair[v + 1] = int(incidences);
        }
        return {incidences, nodes};
    }
    /// Calls f(v) for every existing local node v of a tile's pair offsets, ascending.
    template <class F>
    static void forEachLocalNode(int const* pair, F&& f) {
        for (int v = 0; v < kTileNodes; ++v)
            if (pair[v] < pair[v + 1]) f(v);
    }

    /// One existing node of a tile: local index, global node number and its incidences
    /// [begin, end) in the tile's lists.
    struct Node {
        int local;
        uint64_t id;
        uint32_t begin;
        uint32_t end;
    };

    /// One leaf tile of the record. Invalid (valid() false) for a tile the record holds
    /// no nodes for: outside the numbered tiles, without incidences, with labels that do
    /// not match its incidences, or with channels short of a layout.
    class Tile {
    public:
        bool valid() const { return m_elements != nullptr; }
        Int3 const& origin() const { return m_origin; }
        uint32_t incidenceCount() const { return m_incidences; }
        /// Incidence range of local node v (empty where the node does not exist).
        uint32_t begin(int v) const { return uint32_t(m_pair[v]); }
        uint32_t end(int v) const { return uint32_t(m_pair[v + 1]); }
        /// Global node number of local node v (meaningful where the node exists).
        uint64_t node(int v) const { return m_nodeBase + uint64_t(m_slot[v]); }
        /// Element and duplicate label of incidence i.
        uint32_t element(uint32_t i) const { return m_elements[i]; }
        uint8_t label(uint32_t i) const { return m_labels[i]; }
        uint32_t const* elements() const { return m_elements; }
        uint8_t const* labels() const { return m_labels; }

        /// Calls f(Node) for every existing node whose incidences lie in the tile's lists
        /// and whose duplicates the record numbers, local index ascending.
        template <class F>
        void forEachNode(F&& f) const {
            for (int v = 0; v < kTileNodes; ++v) {
                uint32_t const b = begin(v), e = end(v);
                if (b >= e || e > m_incidences || node(v) >= m_nodeEnd) continue;
                f(Node{v, node(v), b, e});
            }
        }
        /// Position of element e among the incidences of local node v (ascending by
        /// element), or -1 when e does not touch the node.
        int64_t findIncidence(int v, uint32_t e) const {
            uint32_t const b = begin(v), en = end(v);
            if (b >= en || en > m_incidences) return -1;
            uint32_t const* const found = std::lower_bound(m_elements + b, m_elements + en, e);
            return found == m_elements + en || *found != e ? -1 : int64_t(found - m_elements);
        }

    private:
        friend class MeshGridIndex;
        Int3 m_origin{0, 0, 0};
        int const* m_pair = nullptr;
        int const* m_slot = nullptr;
        uint32_t const* m_elements = nullptr;
        uint8_t const* m_labels = nullptr;
        uint64_t m_nodeBase = 0;
        uint64_t m_nodeEnd = 0; // nodes numbered with duplicate offsets
        uint32_t m_incidences = 0;
    };

    explicit MeshGridIndex(MeshGridTopology const& topology)
        : m_topo(topology), m_container(topology.m_container.get()), m_pair(topology.m_pair_offsets.get()),
          m_slot(topology.m_node_slots.get()), m_tileElements(topology.m_tile_incidence_elements.data()),
          m_tileLabels(topology.m_tile_incidence_duplicates.data()),
          m_tileNodeOffsets(topology.m_tile_node_offsets.data()),
          m_duplicateOffset(topology.m_duplicate_offset.data()), m_offsetCount(topology.m_duplicate_offset.size()),
          m_duplicates(topology.getNumberOfDuplicates()), m_nodeIndices(topology.m_node_indices.data()),
          m_dx(topology.m_dx),
          m_nodeEnd(std::min<uint64_t>(topology.m_node_count, m_offsetCount ? m_offsetCount - 1 : 0)) {
        if (hasTiles())
            m_tiles = std::min({m_container->tileCount(kLeaf), topology.m_tile_incidence_elements.size(),
                                topology.m_tile_incidence_duplicates.size(), std::size_t(topology.tileCount())});
    }

    /// The record has its container and both channels: tiles can be read.
    bool hasTiles() const { return m_container && m_pair && m_slot; }
    /// The record has nodes, and coordinates and duplicate offsets for every one of them.
    bool hasNodes() const {
        uint32_t const n = m_topo.m_node_count;
        return n > 0 && m_topo.m_node_indices.size() >= n && m_offsetCount >= std::size_t(n) + 1;
    }
    /// Nodes with coordinates and duplicate offsets: 0 .. nodeCount() - 1.
    uint64_t nodeCount() const { return m_nodeEnd; }
    /// Leaf tiles numbered by the last build that the container still holds (0 without tiles).
    std::size_t tileCount() const {
        return hasTiles() ? std::min<std::size_t>(m_container->tileCount(kLeaf), m_topo.tileCount()) : 0;
    }
    MeshGridContainer const& container() const { return *m_container; }

    /// Tile t of the container (invalid past the tiles the last build numbered). Called
    /// whenever a walk moves to another tile, so it only compares and loads.
    Tile tile(std::size_t t) const {
        Tile tile;
        if (t >= m_tiles) return tile;
        KVX::TileTree3D::TreeIndex const index{t, kLeaf};
        KVX::TileTree3D::Tile const& leaf = m_container->tile(index);
        Helio::Array<uint32_t> const& elements = m_tileElements[t];
        Helio::Array<uint8_t> const& labels = m_tileLabels[t];
        KVX::TileTree3D::ConstTileData<int> const pair = m_pair->tileData(index);
        KVX::TileTree3D::ConstTileData<int> const slot = m_slot->tileData(index);
        if (!leaf.present || elements.empty() || labels.size() != elements.size() ||
            pair.size < std::size_t(kTileNodes + 1) || slot.size < std::size_t(kTileNodes))
            return tile;
        tile.m_origin = leaf.origin;
        tile.m_pair = pair.data;
        tile.m_slot = slot.data;
        tile.m_elements = elements.data();
        tile.m_labels = labels.data();
        tile.m_nodeBase = m_tileNodeOffsets[t];
        tile.m_nodeEnd = m_nodeEnd;
        tile.m_incidences = uint32_t(elements.size());
        return tile;
    }

    /// Duplicates of node n: [firstDuplicate(n), firstDuplicate(n) + duplicateCount(n)).
    uint32_t firstDuplicate(uint64_t n) const { return m_duplicateOffset[n]; }
    uint32_t duplicateCount(uint64_t n) const { return m_duplicateOffset[n + 1] - m_duplicateOffset[n]; }
    /// The duplicate that an incidence with `label` at node n uses, or kNoElement when
    /// the record holds no such duplicate.
    uint32_t duplicate(uint64_t n, uint8_t label) const {
        if (n + 1 >= m_offsetCount) return kNoElement;
        uint64_t const d = uint64_t(m_duplicateOffset[n]) + label;
        return d < m_duplicates ? uint32_t(d) : kNoElement;
    }

    /// Grid coordinates and world position (coordinates times dx) of node n.
    Int3 const& nodeCoordinates(uint64_t n) const { return m_nodeIndices[n]; }
    Float3 nodePosition(uint64_t n) const {
        Int3 const c = m_nodeIndices[n];
        return Float3{float(c.x) * m_dx, float(c.y) * m_dx, float(c.z) * m_dx};
    }

    /// The object holding global element e and e's index within it; false when no
    /// object holds e.
    bool locate(uint32_t e, uint32_t& object, uint64_t& local) const {
        object = m_topo.findObject(e);
        if (object == kNoElement) return false;
        local = e - m_topo.m_element_offsets[object];
        return true;
    }
    /// As locate, trying first the object that `object` names on entry: the elements of a
    /// node or a tile mostly belong to one object, so a walk over them then costs two
    /// compares per element instead of a search. The answer is locate's.
    bool locateFrom(uint32_t e, uint32_t& object, uint64_t& local) const {
        uint64_t const* const offsets = m_topo.m_element_offsets.data();
        if (std::size_t(object) + 1 < m_topo.m_element_offsets.size() && e >= offsets[object] &&
            e < offsets[object + 1]) {
            local = e - offsets[object];
            return true;
        }
        return locate(e, object, local);
    }

private:
    MeshGridTopology const& m_topo;
    MeshGridContainer const* m_container;
    MeshGridChannel const* m_pair;
    MeshGridChannel const* m_slot;
    Helio::Array<uint32_t> const* m_tileElements;
    Helio::Array<uint8_t> const* m_tileLabels;
    uint64_t const* m_tileNodeOffsets;
    std::size_t m_tiles = 0; // tiles the record holds per-tile data for
    uint32_t const* m_duplicateOffset;
    std::size_t m_offsetCount;
    uint64_t m_duplicates;
    Int3 const* m_nodeIndices;
    float m_dx;
    uint64_t m_nodeEnd; // nodes numbered with duplicate offsets
};

// Copied whenever a walk moves to another tile.
static_assert(sizeof(MeshGridIndex::Tile) == 72, "a tile view is its origin, four arrays, node numbering and a count");
static_assert(sizeof(MeshGridIndex::Node) == 24, "a node is its local index, number and incidence range");

} // namespace Tarnis
