// Stage 1 of the mesh grid: element numbering, leaf tiles, nodes and incidences.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/meshgrid/detail/MeshGridDiagnostics.h"
#include "mpm/meshgrid/detail/MeshGridIndex.h"
#include "mpm/meshgrid/detail/MeshGridInputs.h"
#include "mpm/meshgrid/MeshGridTopologyKVX.h"
#include "nexil/Logger.h"

namespace Tarnis {

namespace {

using Korvex::Math::float3;
using Korvex::Math::int3;
using ContainerPtr = std::shared_ptr<MeshGridContainer>;
namespace Diag = MeshGridDiagnostics;

constexpr int kLeaf = kMeshGridLeafLevel;
constexpr int kW = kMeshGridTileWidth;
constexpr int kNodes = kMeshGridTileNodes;
/// Grain of the refinement reduction (elements per leaf task).
constexpr std::size_t kRefineGrain = 50;
/// An element whose node box would need more leaf tiles than this adds nothing: such a
/// box comes from a stray vertex, and following it would fill memory with empty tiles.
constexpr uint64_t kMaxTilesPerElement = uint64_t(1) << 16;

/// Origin, on one axis, of the leaf tile holding node coordinate c.
inline int32_t leafOrigin(int32_t c) { return MeshGridTraits::origin(c, kLeaf); }

/// The record's copy of a shared component: cloned first when someone else holds it.
template <class T>
void makeSole(std::shared_ptr<T>& p) {
    if (p && p.use_count() > 1) p = std::make_shared<T>(*p);
}

std::shared_ptr<MeshGridChannel> newChannel(char const* name) {
    return std::make_shared<MeshGridChannel>(name, 0, KVX::TileTree3D::InitKind::Default, 0u, kLeaf, kLeaf);
}

/// Per-element inputs shared by the passes: the object's view, its sample range and
/// sample positions.
struct ElementSource {
    std::vector<MeshGridObjectView> const& views;
    std::vector<ArraySpan<uint32_t>> const& sampleOffsets;
    std::vector<ArraySpan<float3>> const& samplePositions;
    uint64_t const* elementOffsets;
    std::size_t objectCount;

    /// Object of global element e, searched upwards from `hint` (elements of a range
    /// come in increasing order, so the hint rarely moves).
    uint32_t object(uint64_t e, uint32_t hint) const {
        uint32_t k = hint < objectCount ? hint : 0;
        if (e < elementOffsets[k]) k = 0;
        while (e >= elementOffsets[k + 1]) ++k;
        return k;
    }
    /// Calls f(point) for every vertex and then every sample of the element, in order;
    /// nothing for an element that adds nothing.
    template <class F>
    void forEachPoint(uint32_t k, uint64_t local, F&& f) const {
        MeshGridObjectView const& view = views[k];
        uint32_t vertices[3];
        int const n = view.elementVertices(local, vertices);
        if (n < 0) return;
        for (int i = 0; i < n; ++i) f(view.pointPositions[vertices[i]]);
        ArraySpan<uint32_t> const offsets = k < sampleOffsets.size() ? sampleOffsets[k] : ArraySpan<uint32_t>();
        if (local + 1 >= offsets.size) return;
        ArraySpan<float3> const positions = k < samplePositions.size() ? samplePositions[k] : ArraySpan<float3>();
        uint64_t const end = std::min<uint64_t>(offsets[local + 1], positions.size);
        for (uint64_t s = offsets[local]; s < end; ++s) f(positions[s]);
    }
};

/// Grows the box by every stencil of the element and makes it exclusive; false (box
/// left empty) when nothing touches a node or the box is implausibly large.
bool buildBox(ElementSource const& src, uint32_t k, uint64_t local, float invDx, ElementNodeBox& box) {
    box.reset();
    src.forEachPoint(k, local, [&](float3 const& p) {
        int3 b;
        if (meshGridBaseNode(p, invDx, b)) box.extend(b);
    });
    if (!box.valid) return false;
    uint64_t tiles = 1;
    for (int a = 0; a < 3; ++a) {
        box.max[a] += 3;
        tiles *= uint64_t((int64_t(leafOrigin(box.max[a] - 1)) - leafOrigin(box.min[a])) / kW + 1);
    }
    if (tiles > kMaxTilesPerElement) {
        box.reset();
        return false;
    }
    return true;
}

/// Calls f(x, y, z) with the origin of every leaf tile overlapping the exclusive box.
template <class F>
void forEachBoxTile(ElementNodeBox const& box, F&& f) {
    int32_t const x0 = leafOrigin(box.min[0]), y0 = leafOrigin(box.min[1]), z0 = leafOrigin(box.min[2]);
    for (int32_t z = z0; z < box.max[2]; z += kW)
        for (int32_t y = y0; y < box.max[1]; y += kW)
            for (int32_t x = x0; x < box.max[0]; x += kW) f(x, y, z);
}

/// Box volume with the 32-bit wrap-around of its definition (empty boxes give 1).
int32_t boxVolume(ElementNodeBox const& b) {
    uint32_t v = 1;
    for (int a = 0; a < 3; ++a) v *= uint32_t(b.max[a]) - uint32_t(b.min[a]);
    return int32_t(v);
}

/// Spreads the 16 bits of v to every third bit of a 48-bit word.
uint64_t spreadBits(uint32_t v) {
    uint64_t x = v & 0xFFFFu;
    x = (x | (x << 16)) & 0x0000FF0000FFull;
    x = (x | (x << 8)) & 0x00F00F00F00Full;
    x = (x | (x << 4)) & 0x0C30C30C30C3ull;
    x = (x | (x << 2)) & 0x249249249249ull;
    return x;
}

struct MortonKey { // 24 bytes
    uint64_t high; // bits 16..31 of the three coordinates, interleaved
    uint64_t low;  // bits 0..15
    uint64_t slot; // ties (possible only between empty slots) keep slot order

    friend bool operator<(MortonKey const& a, MortonKey const& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return a.slot < b.slot;
    }
};

MortonKey mortonKey(int3 const& origin, uint64_t slot) {
    uint32_t const x = uint32_t(int64_t(origin.x) - MeshGridTraits::kRootOrigin);
    uint32_t const y = uint32_t(int64_t(origin.y) - MeshGridTraits::kRootOrigin);
    uint32_t const z = uint32_t(int64_t(origin.z) - MeshGridTraits::kRootOrigin);
    return {spreadBits(x >> 16) | spreadBits(y >> 16) << 1 | spreadBits(z >> 16) << 2,
            spreadBits(x) | spreadBits(y) << 1 | spreadBits(z) << 2, slot};
}

/// Puts the tiles of every level in Morton order (levels already in order are left alone).
void permuteToMorton(MeshGridContainer& container) {
    constexpr int kLevels = MeshGridTraits::kLevels;
    std::vector<std::vector<uint64_t>> order(kLevels);
    bool any = false;
    std::vector<MortonKey> keys;
    for (int l = 0; l < kLevels; ++l) {
        std::size_t const n = container.tileCount(l);
        keys.resize(n);
        for (std::size_t t = 0; t < n; ++t) keys[t] = mortonKey(container.tile({t, l}).origin, t);
        if (std::is_sorted(keys.begin(), keys.end())) continue;
        runSort(LoopMode::Bound, keys.begin(), keys.end(), std::less<MortonKey>());
        order[l].resize(n);
        for (std::size_t i = 0; i < n; ++i) order[l][i] = keys[i].slot;
        any = true;
    }
    if (any) container.permute(order);
}

/// Scratch of the per-tile incidence pass, one per worker thread.
struct TileScratch {
    std::vector<uint32_t> elements;
    std::vector<uint32_t> pairElement; // incidences found, in discovery order ...
    std::vector<uint8_t> pairNode;     // ... and their local node
    int32_t marker[kNodes];
    uint32_t count[kNodes];
    uint32_t cursor[kNodes];
};

/// Brings the record to the empty state of a build without elements: tiles and channels
/// kept, no nodes, incidences or duplicates.
void clearToEmpty(MeshGridTopology& topo) {
    topo.m_element_boxes.clear();
    std::size_t tiles = 0;
    if (topo.m_container) {
        tiles = topo.m_container->tileCount(kLeaf);
        for (auto* channel : {&topo.m_pair_offsets, &topo.m_node_slots})
            if (*channel) {
                makeSole(*channel);
                (*channel)->update(*topo.m_container);
                (*channel)->resize((*channel)->valuesPerTile()); // every value back to 0
            }
    }
    topo.m_tile_elements.resize(tiles);
    for (TileElementList& list : topo.m_tile_elements) list.elements.clear();
    topo.m_tile_incidence_elements.resize(tiles);
    for (auto& a : topo.m_tile_incidence_elements) a.clear();
    topo.m_tile_incidence_duplicates.resize(tiles);
    for (auto& a : topo.m_tile_incidence_duplicates) a.clear();
    topo.m_incidence_count = 0;
    topo.m_node_count = 0;
    topo.m_tile_incidence_offsets.clear();
    topo.m_tile_incidence_offsets.resize(tiles + 1, 0);
    topo.m_tile_node_offsets.clear();
    topo.m_tile_node_offsets.resize(tiles + 1, 0);
    topo.m_node_indices.clear();
    topo.m_duplicate_offset.clear();
    topo.m_duplicate_offset.push_back(0);
}

/// Header and element numbering: dx, the object slots and lookup cursor, the element
/// offsets. Returns the element count and the total geometry point count.
std::pair<uint64_t, uint64_t> numberElements(MeshGridTopology& topo, float dx,
                                             std::vector<ArraySpan<uint32_t>> const& sampleOffsets,
                                             std::size_t objects,
                                             std::vector<ArraySpan<float3>> const& pointPositions) {
    topo.m_dx = dx;
    topo.m_inv_dx = 1.0f / dx;
    topo.m_object_slots.clear();
    topo.m_object_slots.resize(objects, 0);
    topo.m_cursor_first_object = 0;
    topo.m_cursor_object_bound = 0;
    topo.m_element_offsets.clear();
    topo.m_element_offsets.push_back(0);
    uint64_t points = 0;
    for (std::size_t k = 0; k < objects; ++k) {
        uint64_t const n = k < sampleOffsets.size() ? elementCountOf(sampleOffsets[k]) : 0;
        topo.m_element_offsets.push_back(topo.m_element_offsets.back() + n);
        points += k < pointPositions.size() ? pointPositions[k].size : 0;
    }
    return {topo.m_element_offsets.back(), points};
}

/// Keeps the container while its voxel size is dx and replaces it after a reset; creates
/// missing channels; takes sole ownership of all three before they change.
void prepareContainer(MeshGridTopology& topo, float dx, int verbose) {
    if (!topo.m_container || !(topo.m_container->voxelSize() == dx)) {
        topo.m_container = std::make_shared<MeshGridContainer>("mesh_grid", dx);
        topo.m_reset = true;
    }
    if (!topo.m_pair_offsets) topo.m_pair_offsets = newChannel("mesh_grid_pair_offset");
    if (!topo.m_node_slots) topo.m_node_slots = newChannel("mesh_grid_node_slot");
    if (topo.m_reset && !topo.m_container->empty()) {
        if (verbose >= 2) std::cout << "Resetting container " << std::endl;
        topo.m_container = std::make_shared<MeshGridContainer>("mesh_grid", dx);
    }
    makeSole(topo.m_container);
    makeSole(topo.m_pair_offsets);
    makeSole(topo.m_node_slots);
}

/// Element node boxes and the leaf tiles they need. Every leaf task collects the tiles
/// its elements need that the container lacks, in a container of its own; joining keeps
/// the left one's order and appends the right one's new tiles, so the merged order (and
/// with it tile numbering) depends only on the element order.
void refineTiles(MeshGridTopology& topo, ElementSource const& src, float dx, int verbose) {
    MeshGridContainer& container = *topo.m_container;
    uint64_t const elements = topo.elementCount();
    float const invDx = topo.m_inv_dx;
    ElementNodeBox* const boxes = topo.m_element_boxes.data();
    std::size_t const tilesBefore = container.tileCount(kLeaf);
    MeshGridContainer const& existing = container;
    ContainerPtr const result = runDeterministicReduce(
        LoopMode::Bound, tbb::blocked_range<uint64_t>(0, elements, kRefineGrain), ContainerPtr(),
        [&](tbb::blocked_range<uint64_t> const& r, ContainerPtr const& init) {
            ContainerPtr acc = init;
            MeshGridContainer::ConstTileAccessor known(existing);
            MeshGridContainer::TileAccessor adder;
            bool adding = false;
            uint32_t k = 0;
            for (uint64_t e = r.begin(); e < r.end(); ++e) {
                k = src.object(e, k);
                if (!buildBox(src, k, e - src.elementOffsets[k], invDx, boxes[e])) continue;
                forEachBoxTile(boxes[e], [&](int32_t x, int32_t y, int32_t z) {
                    if (known.tileImpl(x, y, z, kLeaf) >= 0) return;
                    if (!acc) {
                        acc = std::make_shared<MeshGridContainer>("mesh_grid_part", dx);
                        acc->tileAccessor().addTile(0, 0, 0, 0);
                    }
                    if (!adding) {
                        adder = acc->tileAccessor();
                        adding = true;
                    }
                    adder.addTile(x, y, z, kLeaf);
                });
            }
            return acc;
        },
        [](ContainerPtr const& left, ContainerPtr const& right) {
            if (!left) return right;
            if (!right) return left;
            left->refine(*right, nullptr, false);
            return left;
        });
    if (container.tileCount(0) == 0) container.tileAccessor().addTile(0, 0, 0, 0);
    if (result) container.refine(*result, nullptr, true);
    // The container keeps its neighbour table up to date from then on.
    if (!container.hasTileNeighbors()) container.precomputeTileNeighbors();
    std::size_t const tiles = container.tileCount(kLeaf);
    if (tiles != tilesBefore && verbose >= 1) {
        int32_t maxVolume = boxVolume(boxes[0]);
        for (uint64_t e = 1; e < elements; ++e)
            if (boxes[e].valid && boxVolume(boxes[e]) > maxVolume) maxVolume = boxVolume(boxes[e]);
        std::cout << "tile_count = " << tiles << std::endl;
        std::cout << "max_bbox.volume = " << maxVolume << std::endl;
    }
}

/// Tile order, the channels' layout and the reset rule: a tile count that drifts by more
/// than a fifth from the count at the last reset starts the next build afresh.
void layOutTiles(MeshGridTopology& topo) {
    MeshGridContainer& container = *topo.m_container;
    if (topo.m_permute_tiles) permuteToMorton(container);
    topo.m_pair_offsets->update(container);
    topo.m_pair_offsets->resize(kNodes + 1);
    topo.m_node_slots->update(container);
    topo.m_node_slots->resize(kNodes);
    std::size_t const tiles = container.tileCount(kLeaf);
    if (topo.m_reset) {
        topo.m_tile_count_at_reset = std::max<uint64_t>(tiles, 1);
        topo.m_reset = false;
    } else if (topo.m_tile_count_at_reset > 0) {
        float const last = float(topo.m_tile_count_at_reset);
        float const drift = std::abs(float(tiles) - last) / last;
        if (drift > 0.2f) topo.m_reset = true;
    }
}

/// The elements whose node box overlaps each tile (unordered: sorted per tile later).
void listTileElements(MeshGridTopology& topo) {
    MeshGridContainer const& container = *topo.m_container;
    topo.m_tile_elements.resize(container.tileCount(kLeaf));
    for (TileElementList& list : topo.m_tile_elements) list.elements.clear();
    TileElementList* const lists = topo.m_tile_elements.data();
    ElementNodeBox const* const boxes = topo.m_element_boxes.data();
    runLoop(LoopMode::Bound, tbb::blocked_range<uint64_t>(0, topo.elementCount(), 256),
            [&](tbb::blocked_range<uint64_t> const& r) {
                MeshGridContainer::ConstTileAccessor accessor(container);
                for (uint64_t e = r.begin(); e < r.end(); ++e) {
                    if (!boxes[e].valid) continue;
                    forEachBoxTile(boxes[e], [&](int32_t x, int32_t y, int32_t z) {
                        int64_t const t = accessor.tileImpl(x, y, z, kLeaf);
                        if (t >= 0) lists[t].elements.push_back(uint32_t(e));
                    });
                }
            });
}

/// Records every (node, element) pair of tile t at its discovery, in ascending element
/// order, once per pair (the marker holds the last element position seen per node).
void discoverIncidences(ElementSource const& src, float invDx, int3 const& o, TileElementList const& list,
                        TileScratch& s) {
    s.elements.assign(list.elements.begin(), list.elements.end());
    std::sort(s.elements.begin(), s.elements.end());
    s.pairElement.clear();
    s.pairNode.clear();
    std::fill(std::begin(s.marker), std::end(s.marker), -1);
    std::fill(std::begin(s.count), std::end(s.count), 0u);
    uint32_t k = 0;
    for (std::size_t p = 0; p < s.elements.size(); ++p) {
        uint32_t const e = s.elements[p];
        k = src.object(e, k);
        src.forEachPoint(k, e - src.elementOffsets[k], [&](float3 const& point) {
            int3 b;
            if (!meshGridBaseNode(point, invDx, b)) return;
            int lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::max(b[a], o[a]) - o[a];
                hi[a] = std::min(b[a] + 2, o[a] + kW - 1) - o[a];
                if (lo[a] > hi[a]) return;
            }
            for (int z = lo[2]; z <= hi[2]; ++z)
                for (int y = lo[1]; y <= hi[1]; ++y)
                    for (int x = lo[0]; x <= hi[0]; ++x) {
                        int const v = MeshGridIndex::localIndex(x, y, z);
                        if (s.marker[v] == int32_t(p)) continue;
                        s.marker[v] = int32_t(p);
                        ++s.count[v];
                        s.pairElement.push_back(e);
                        s.pairNode.push_back(uint8_t(v));
                    }
        });
    }
}

/// Nodes and incidences of tile t: its layout in the channels and its incidence list
/// grouped by local node. Returns the tile's totals.
MeshGridIndex::TileTotals buildTile(MeshGridTopology& topo, ElementSource const& src, std::size_t t, TileScratch& s) {
    KVX::TileTree3D::TreeIndex const index{t, kLeaf};
    KVX::TileTree3D::Tile const& tile = topo.m_container->tile(index);
    Helio::Array<uint32_t>& incidence = topo.m_tile_incidence_elements[t];
    incidence.clear();
    if (!tile.present) return {0, 0};
    discoverIncidences(src, topo.m_inv_dx, tile.origin, topo.m_tile_elements[t], s);
    int* const pair = topo.m_pair_offsets->tileData(index).data;
    MeshGridIndex::TileTotals const totals =
        MeshGridIndex::writeTileLayout(s.count, pair, topo.m_node_slots->tileData(index).data);
    for (int v = 0; v < kNodes; ++v) s.cursor[v] = uint32_t(pair[v]);
    // Discovery order is ascending by element, so a stable placement by node leaves
    // every node's elements ascending.
    incidence.resize(totals.incidences);
    for (std::size_t i = 0; i < s.pairElement.size(); ++i) incidence[s.cursor[s.pairNode[i]]++] = s.pairElement[i];
    return totals;
}

/// Every tile's nodes and incidences, in parallel; per-tile totals into `tileIncidences`
/// and `tileNodes`, the record's totals by atomic additions.
void buildTiles(MeshGridTopology& topo, ElementSource const& src, std::vector<uint64_t>& tileIncidences,
                std::vector<uint64_t>& tileNodes) {
    std::size_t const tiles = topo.m_container->tileCount(kLeaf);
    topo.m_tile_incidence_elements.resize(tiles);
    topo.m_tile_incidence_duplicates.resize(tiles);
    topo.m_incidence_count = 0;
    topo.m_node_count = 0;
    topo.m_tile_incidence_offsets.clear();
    topo.m_tile_incidence_offsets.resize(tiles + 1, 0);
    topo.m_tile_node_offsets.clear();
    topo.m_tile_node_offsets.resize(tiles + 1, 0);
    tileIncidences.assign(tiles, 0);
    tileNodes.assign(tiles, 0);
    std::atomic<uint64_t> incidenceTotal{0}, nodeTotal{0};
    tbb::enumerable_thread_specific<TileScratch, tbb::cache_aligned_allocator<TileScratch>> scratches;
    runLoop(LoopMode::Bound, tbb::blocked_range<std::size_t>(0, tiles, 1), [&](tbb::blocked_range<std::size_t> const& r) {
        TileScratch& s = scratches.local();
        uint64_t rangeIncidences = 0, rangeNodes = 0;
        for (std::size_t t = r.begin(); t < r.end(); ++t) {
            MeshGridIndex::TileTotals const totals = buildTile(topo, src, t, s);
            tileIncidences[t] = totals.incidences;
            tileNodes[t] = totals.nodes;
            topo.m_tile_incidence_offsets[t + 1] = totals.incidences;
            topo.m_tile_node_offsets[t + 1] = totals.nodes;
            rangeIncidences += totals.incidences;
            rangeNodes += totals.nodes;
        }
        incidenceTotal.fetch_add(rangeIncidences, std::memory_order_relaxed);
        nodeTotal.fetch_add(rangeNodes, std::memory_order_relaxed);
    });
    topo.m_incidence_count = incidenceTotal.load();
    topo.m_node_count = uint32_t(nodeTotal.load());
}

/// Tile offsets (exclusive prefixes of the per-tile totals) and the grid coordinates of
/// every node in global node order.
void numberNodes(MeshGridTopology& topo, std::vector<uint64_t> const& tileIncidences,
                 std::vector<uint64_t> const& tileNodes) {
    std::size_t const tiles = tileNodes.size();
    topo.m_node_indices.clear();
    topo.m_node_indices.resize(topo.m_node_count);
    MeshGridTopologyKVX::ParallelScanBody body(topo, tileIncidences.data(), tileNodes.data());
    runScan(LoopMode::Bound, tbb::blocked_range<std::size_t>(0, tiles), body);
    if (tiles > 0) {
        topo.m_tile_incidence_offsets[tiles] += topo.m_tile_incidence_offsets[tiles - 1];
        topo.m_tile_node_offsets[tiles] += topo.m_tile_node_offsets[tiles - 1];
    }
}

} // namespace

template <class Tag>
void MeshGridTopologyKVX::ParallelScanBody::operator()(tbb::blocked_range<std::size_t> const& r, Tag) {
    uint64_t incidences = incidenceSum, nodes = nodeSum;
    for (std::size_t t = r.begin(); t < r.end(); ++t) {
        if (Tag::is_final_scan()) {
            topology->m_tile_incidence_offsets[t] = incidences;
            topology->m_tile_node_offsets[t] = nodes;
            if (tileNodes[t]) {
                KVX::TileTree3D::TreeIndex const index{t, kLeaf};
                int3 const origin = topology->m_container->tile(index).origin;
                int3* out = topology->m_node_indices.data() + nodes;
                MeshGridIndex::forEachLocalNode(std::as_const(*topology->m_pair_offsets).tileData(index).data,
                                                [&](int v) { *out++ = MeshGridIndex::nodeCoordinates(origin, v); });
            }
        }
        incidences += tileIncidences[t];
        nodes += tileNodes[t];
    }
    incidenceSum = incidences;
    nodeSum = nodes;
}

void MeshGridTopologyKVX::construct_tile_tree(MeshGridTopology& topo, float dx,
                                              std::vector<MeshGridObjectView> const& views,
                                              std::vector<ArraySpan<uint32_t>> const& sampleOffsets,
                                              std::vector<ArraySpan<Float3>> const& samplePositions,
                                              std::vector<ArraySpan<Float3>> const& pointPositions) {
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid.construct_tile_tree");
    int const verbose = Nexil::Logger::verboseLevel();
    std::size_t const objects = views.size();
    auto const [elements, points] = numberElements(topo, dx, sampleOffsets, objects, pointPositions);
    if (verbose >= 1) {
        Diag::line(": construct.num_elem = ", elements);
        for (std::size_t i = 0; i < samplePositions.size(); ++i) {
            Diag::indexedLine(": construct.in_sample_positions[", i, "].size = ", samplePositions[i].size);
            Diag::indexedLine(": construct.in_sample_positions[", i, "].hash = ", meshGridArrayHash(samplePositions[i]));
        }
    }
    // Without elements the record is emptied: nodes and duplicates of an earlier build
    // would name elements that no longer exist.
    if (elements == 0 || elements >= uint64_t(kNoElement)) return clearToEmpty(topo);
    topo.m_build_key = {uint32_t(elements), uint32_t(points), 0};

    prepareContainer(topo, dx, verbose);
    topo.m_element_boxes.resize(elements);
    ElementSource const src{views, sampleOffsets, samplePositions, topo.m_element_offsets.data(), objects};
    refineTiles(topo, src, dx, verbose);
    layOutTiles(topo);
    listTileElements(topo);
    std::vector<uint64_t> tileIncidences, tileNodes;
    buildTiles(topo, src, tileIncidences, tileNodes);
    numberNodes(topo, tileIncidences, tileNodes);

    if (verbose >= 1) {
        Diag::line(": construct.tile_count = ", tileNodes.size());
        Diag::line(": construct.m_node_indices.size = ", topo.m_node_indices.size());
        Diag::line(": construct.m_node_indices.hash = ", meshGridArrayHash(topo.m_node_indices));
    }
}

} // namespace Tarnis
