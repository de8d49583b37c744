#pragma once
// The mesh grid: the nodes of a regular grid of spacing dx that lie in the quadratic
// B-spline stencil of some vertex or sample of a simulated mesh or strand, stored
// sparsely on leaf tiles of a tile tree, with each node split into one copy (duplicate)
// per connected piece of mesh touching it. Mass, momentum and velocity of the mesh
// grid live on duplicates, so pieces that only overlap in space never exchange them.
//
// computeMeshGridTopology builds the record once per solver step; every other mesh-grid
// function only reads it. The record keeps its tile container, its channels and the
// element adjacency between calls and rebuilds everything else.
//
// Conventions: the base node of a point x is floor(x / dx - 0.5) per axis and its stencil
// the 3 x 3 x 3 nodes from there; node (i, j, k) sits at (i, j, k) * dx. A leaf tile holds
// 5 x 5 x 5 nodes, local index x + 5 * (y + 5 * z).
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <tbb/concurrent_vector.h>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "helio/RuntimeServices.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "kvx/TileTree.h"
#include "mpm/MpmExport.h"
#include "mpm/frame/GridLayout.h"
#include "mpm/meshgrid/DisjointSets.h"
#include "mpm/meshgrid/MeshGridView.h"

namespace Tarnis {

using MeshGridTraits = GridTraits;
using MeshGridContainer = KVX::TileTree3D::Container<MeshGridTraits>;
/// Per-tile int data of the mesh grid (leaf tiles only, another value count per tile).
using MeshGridChannel = KVX::TileTree3D::Channel<MeshGridTraits, int, 5, 0>;

constexpr int kMeshGridLeafLevel = kLeafLevel;
constexpr int kMeshGridTileWidth = MeshGridTraits::kLeafWidth;
constexpr int kMeshGridTileNodes = MeshGridTraits::kLeafVoxels;
/// A node with this many incidences or more is never split (labels are one byte).
constexpr uint32_t kMaxSplitIncidences = 256;

/// The node range touched by the stencils of one element: [min, max) once built.
struct MPM_EXPORT ElementNodeBox { // 28 bytes
    int32_t min[3];
    int32_t max[3];
    bool valid;

    ElementNodeBox() { reset(); }
    void reset() {
        min[0] = min[1] = min[2] = INT32_MAX;
        max[0] = max[1] = max[2] = INT32_MIN;
        valid = false;
    }
    /// Grows the (inclusive) box by a base node.
    void extend(Korvex::Math::int3 const& b) {
        for (int a = 0; a < 3; ++a) {
            if (b[a] < min[a]) min[a] = b[a];
            if (b[a] > max[a]) max[a] = b[a];
        }
        valid = true;
    }
};

/// A directed edge of a mesh. Exported for hosts that build mesh topology; no stage of
/// the mesh grid reads it.
struct MPM_EXPORT HalfEdge { // 8 bytes
    uint32_t first = 0;
    uint32_t second = 0;

    HalfEdge() = default;
    HalfEdge(uint32_t a, uint32_t b) : first(a), second(b) {}
    HalfEdge(HalfEdge const&) = default;
    HalfEdge(HalfEdge&&) = default;
    HalfEdge& operator=(HalfEdge const& other);
    HalfEdge& operator=(HalfEdge&& other);
};

/// Which build an element adjacency belongs to: it is reused while all three match.
struct MeshGridBuildKey { // 12 bytes
    uint32_t elementCount = 0;
    uint32_t pointCount = 0;
    uint32_t extra = 0; // always 0 from construct_tile_tree

    friend bool operator==(MeshGridBuildKey const& a, MeshGridBuildKey const& b) {
        return a.elementCount == b.elementCount && a.pointCount == b.pointCount && a.extra == b.extra;
    }
    friend bool operator!=(MeshGridBuildKey const& a, MeshGridBuildKey const& b) { return !(a == b); }
};

/// The elements whose node box overlaps one tile; filled concurrently, sorted per tile.
struct TileElementList {
    tbb::concurrent_vector<uint32_t> elements;
};

/// Listed neighbours per element in the element adjacency: a face lists at most its
/// three corner neighbours, a segment its predecessor.
constexpr int kAdjacencySlots = 3;

/// The mesh-grid record. Node numbering: tile node offset of the node's tile plus the
/// node-slot channel value. Incidence = (node, element) pair; every incidence names one
/// of its node's duplicates.
class MPM_EXPORT MeshGridTopology {
public:
    using Int3 = Korvex::Math::int3;

    MeshGridTopology() = default;
    MeshGridTopology(MeshGridTopology const&) = default;
    MeshGridTopology(MeshGridTopology&&) = default;
    MeshGridTopology& operator=(MeshGridTopology const&) = default;
    MeshGridTopology& operator=(MeshGridTopology&&) = default;

    /// Total duplicate count: last entry of m_duplicate_offset, 0 when it is empty.
    uint32_t getNumberOfDuplicates() const { return m_duplicate_offset.empty() ? 0u : m_duplicate_offset.back(); }
    /// Element count of the last build.
    uint64_t elementCount() const { return m_element_offsets.empty() ? 0 : m_element_offsets.back(); }
    /// The object k holding global element e (element offset[k] <= e < element offset[k+1]),
    /// searching from the lookup cursor; 0xFFFFFFFF when no object holds e.
    uint32_t findObject(uint64_t e) const;
    /// Leaf tile slots numbered by the last build.
    uint32_t tileCount() const { return m_tile_node_offsets.empty() ? 0u : uint32_t(m_tile_node_offsets.size() - 1); }

    // Header.
    float m_dx = 0.0f;
    float m_inv_dx = 0.0f;
    Helio::Array<uint32_t> m_object_slots;     // one per object, all 0
    uint32_t m_cursor_first_object = 0;        // element lookup searches objects from here ...
    uint32_t m_cursor_object_bound = 0;        // ... to here (0: to the last object)
    Helio::Array<uint64_t> m_element_offsets;  // object count + 1 entries

    // Tiles and channels (kept between calls).
    std::shared_ptr<MeshGridContainer> m_container;
    /// 126 values per tile: value v < 125 is the first incidence of local node v, value
    /// 125 the tile's incidence count; node v exists where value v < value v + 1.
    std::shared_ptr<MeshGridChannel> m_pair_offsets;
    /// 125 values per tile: value v = existing nodes of the tile with a smaller local index.
    std::shared_ptr<MeshGridChannel> m_node_slots;
    uint64_t m_tile_count_at_reset = 0;
    bool m_reset = false; // the next build starts from an empty container

    // Elements and incidences.
    std::vector<ElementNodeBox> m_element_boxes;
    std::vector<TileElementList> m_tile_elements;
    /// Per tile: the element of each incidence, grouped by local node, ascending by
    /// element within a node.
    std::vector<Helio::Array<uint32_t>> m_tile_incidence_elements;
    /// Per tile, parallel to the above: which of the node's duplicates the incidence uses.
    std::vector<Helio::Array<uint8_t>> m_tile_incidence_duplicates;
    uint64_t m_incidence_count = 0;
    uint32_t m_node_count = 0;
    Helio::Array<uint64_t> m_tile_incidence_offsets; // tile count + 1, exclusive prefix
    Helio::Array<uint64_t> m_tile_node_offsets;      // tile count + 1, exclusive prefix
    Helio::Array<Int3> m_node_indices;               // grid coordinates, global node order
    Helio::Array<uint32_t> m_duplicate_offset;       // node count + 1, exclusive prefix

    /// Put tiles in Morton (Z-curve) order before numbering nodes. Set by default: node
    /// numbers then follow space, which keeps the later per-node passes cache friendly.
    bool m_permute_tiles = true;

    // Element adjacency cache.
    MeshGridBuildKey m_build_key;
    MeshGridBuildKey m_adjacency_key;
    /// kAdjacencySlots entries per element: the listed neighbours (global ids, ascending,
    /// all of the element's own object and not above it), unused slots 0xFFFFFFFF.
    Helio::Array<uint32_t> m_element_adjacency;
    bool m_adjacency_valid = false;
};

/// Builds the mesh grid of `geometry` (meshes, strands, point sets) and `samples` (one
/// point object per geometry object, paired by index) at node spacing dx: tiles, nodes,
/// incidences and duplicates. dx not above 0 logs "dx must be positive" through
/// `services` (when given and enabled) and leaves the record untouched. A call without
/// elements leaves an empty record (no nodes, incidences or duplicates).
/// Parallel; polls the host's cancellation after each parallel loop and then throws
/// std::runtime_error with KVX::exceptionMessage, leaving a record the next call rebuilds.
MPM_EXPORT void computeMeshGridTopology(Helio::Array<Helio::Ptr<Korvex::Object>> const& geometry,
                                        Helio::Array<Helio::Ptr<Korvex::Object>> const& samples, float dx,
                                        MeshGridTopology& topology, Helio::RuntimeServices const* services);

/// Base node of a point in node units: floor(p * inv_dx - 0.5) per axis. False (and no
/// node) for a point that is not finite or whose stencil leaves the tile tree's root.
inline bool meshGridBaseNode(Korvex::Math::float3 const& p, float invDx, Korvex::Math::int3& base) {
    // Compared in double, where these bounds are exact (floats are 64 apart up here).
    constexpr double kLow = double(MeshGridTraits::kRootOrigin);
    constexpr double kHigh = double(-MeshGridTraits::kRootOrigin - 2); // last base whose stencil fits
    for (int a = 0; a < 3; ++a) {
        double const f = std::floor(p[a] * invDx - 0.5f);
        if (!(f >= kLow && f <= kHigh)) return false; // also NaN
        base[a] = int32_t(f);
    }
    return true;
}

/// Weighted mean of an array that does not depend on the thread count (diagnostics):
/// weight w_i from a mix of the index i, value the sum of the element's components, sums
/// in double by a deterministic reduction. 0 for an empty array.
MPM_EXPORT double meshGridArrayHash(ArraySpan<Korvex::Math::float3> a);
MPM_EXPORT double meshGridArrayHash(ArraySpan<Korvex::Math::int3> a);
MPM_EXPORT double meshGridArrayHash(ArraySpan<uint32_t> a);
MPM_EXPORT double meshGridArrayHash(ArraySpan<float> a);
/// A matrix element counts with the sum of its nine components.
MPM_EXPORT double meshGridArrayHash(ArraySpan<Korvex::Math::float3x3> a);
template <class T>
double meshGridArrayHash(Helio::Array<T> const& a) {
    return meshGridArrayHash(ArraySpan<T>(&a));
}
/// The weight of index i in meshGridArrayHash, in [0, 1).
MPM_EXPORT double meshGridHashWeight(uint64_t i);

} // namespace Tarnis
