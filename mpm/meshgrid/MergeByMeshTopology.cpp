// Stage 2 of the mesh grid: split every node into one duplicate per connected piece of
// mesh among the elements touching it, judged from mesh topology alone.
#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/meshgrid/detail/MeshGridDiagnostics.h"
#include "mpm/meshgrid/detail/MeshGridIndex.h"
#include "mpm/meshgrid/MeshGridTopologyKVX.h"
#include "nexil/Logger.h"

namespace Tarnis {

namespace {

namespace Diag = MeshGridDiagnostics;

/// The lower-numbered neighbours of local element e of `view`, as global ids (offset
/// added), into out[0..kAdjacencySlots): ascending, without repeats, the rest 0xFFFFFFFF.
void listNeighbours(MeshGridObjectView const& view, uint64_t e, uint64_t offset, uint32_t* out) {
    uint32_t found[kAdjacencySlots];
    int n = 0;
    if (view.hasAdjacency()) {
        if (!view.torn(e))
            for (int k = 0; k < 3; ++k) {
                uint32_t const g = view.adjacentFace(e, k);
                if (g != kNoElement && g <= e && !view.torn(g)) found[n++] = uint32_t(offset + g);
            }
    } else if (view.hasStrands() && !view.failed(e)) {
        // Only the previous segment of the same strand is listed; the next one is larger.
        uint32_t strand, v;
        if (findStrandSegment(view.strandOffsets, e, strand, v, view.strandsIncreasing) &&
            v > view.strandOffsets[strand] && !view.failed(e - 1))
            found[n++] = uint32_t(offset + e - 1);
    }
    // At most three entries: an insertion sort (std::sort's unrolled small-range path
    // trips the compiler's array-bounds check on a three-element array).
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && found[j - 1] > found[j]; --j) std::swap(found[j - 1], found[j]);
    int const unique = int(std::unique(found, found + n) - found);
    for (int i = 0; i < kAdjacencySlots; ++i) out[i] = i < unique ? found[i] : kNoElement;
}

struct NodeScratch {
    NodeScratch() {
        // Room for the largest node that is split: no growth inside the node loop.
        for (uint32_t i = 0; i + 1 < kMaxSplitIncidences; ++i) sets.add();
        sets.clear();
    }
    DisjointSets<unsigned char> sets;
};

/// Labels the c incidences of one node (elements el[0..c), ascending) by connected piece:
/// the incidences of two elements that the adjacency lists as neighbours share a piece,
/// pieces numbered 0.. in the order of their smallest member. Returns the piece count.
uint32_t labelPieces(MeshGridTopology const& topo, uint32_t const* el, uint32_t c, uint32_t const* adjacency,
                     DisjointSets<unsigned char>& sets, uint8_t* out) {
    if (c >= kMaxSplitIncidences || c == 1) {
        std::fill(out, out + c, uint8_t(0));
        return 1;
    }
    uint64_t const* const elementOffsets = topo.m_element_offsets.data();
    // Labels are worked on in a local copy: byte stores into the tile's array could
    // alias anything, the sets' own fields included.
    uint8_t label[kMaxSplitIncidences];
    sets.clear();
    uint32_t k = topo.findObject(el[0]);
    uint32_t objectStart = 0; // first incidence of el[j]'s object
    for (uint32_t j = 0; j < c; ++j) {
        uint32_t const e = el[j];
        label[j] = sets.add();
        if (e >= elementOffsets[k + 1]) {
            while (e >= elementOffsets[k + 1]) ++k;
            objectStart = j;
        }
        // The earlier incidences that e lists as neighbours, in ascending order. Both
        // sides are sorted; with at most three neighbours against up to 255 incidences,
        // bisecting for each neighbour beats a merge walk (which is quadratic per node).
        uint32_t const* const a = adjacency + uint64_t(e) * kAdjacencySlots;
        uint32_t const* from = el + objectStart;
        for (int n = 0; n < kAdjacencySlots && a[n] != kNoElement; ++n) {
            from = std::lower_bound(from, el + j, a[n]);
            if (from == el + j) break;
            if (*from == a[n]) sets.unite(uint8_t(from - el), uint8_t(j), label);
        }
    }
    // Number the sets in the order of their smallest members.
    uint8_t d = 0;
    for (uint32_t j = 0; j < c; ++j) {
        uint8_t const root = sets.find(uint8_t(j));
        if (label[root] == j) {
            label[j] = d;
            label[root] = d;
            ++d;
        } else {
            label[j] = label[root];
        }
    }
    std::copy(label, label + c, out);
    return d;
}

} // namespace

void MeshGridTopologyKVX::mergeByMeshTopology(MeshGridTopology& topo, std::vector<MeshGridObjectView> const& views) {
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid.mergeByMeshTopology_tile_tree");
    int const verbose = Nexil::Logger::verboseLevel();
    uint64_t const elements = topo.elementCount();
    std::size_t const objects = std::min<std::size_t>(views.size(), topo.m_element_offsets.size() - 1);
    uint64_t const* const elementOffsets = topo.m_element_offsets.data();

    // Element adjacency, reused while the build key matches.
    if (!topo.m_adjacency_valid || topo.m_build_key != topo.m_adjacency_key ||
        topo.m_element_adjacency.size() != elements * kAdjacencySlots) {
        topo.m_adjacency_valid = false; // stays clear if the rebuild is cancelled
        topo.m_element_adjacency.clear();
        topo.m_element_adjacency.resize(elements * kAdjacencySlots, kNoElement);
        uint32_t* const adjacency = topo.m_element_adjacency.data();
        runLoop(LoopMode::Bound, tbb::blocked_range<uint64_t>(0, elements, 1024),
                [&](tbb::blocked_range<uint64_t> const& r) {
                    uint32_t k = topo.findObject(r.begin());
                    for (uint64_t e = r.begin(); e < r.end(); ++e) {
                        while (e >= elementOffsets[k + 1]) ++k;
                        if (k >= objects || !views[k].hasMeshElements()) continue;
                        listNeighbours(views[k], e - elementOffsets[k], elementOffsets[k],
                                       adjacency + e * kAdjacencySlots);
                    }
                });
        topo.m_adjacency_key = topo.m_build_key;
        topo.m_adjacency_valid = true;
    }

    // Duplicates per node.
    uint32_t const nodes = topo.m_node_count;
    std::size_t const tiles = topo.m_tile_incidence_elements.size();
    topo.m_duplicate_offset.clear();
    topo.m_duplicate_offset.resize(std::size_t(nodes) + 1, 0);
    topo.m_tile_incidence_duplicates.resize(tiles);
    uint32_t* const duplicateCounts = topo.m_duplicate_offset.data() + 1;
    uint32_t const* const adjacency = topo.m_element_adjacency.data();
    MeshGridIndex const index(topo);
    tbb::enumerable_thread_specific<NodeScratch, tbb::cache_aligned_allocator<NodeScratch>> scratches;
    if (nodes > 0)
        runLoop(LoopMode::Bound, tbb::blocked_range<std::size_t>(0, tiles), [&](tbb::blocked_range<std::size_t> const& r) {
            DisjointSets<unsigned char>& sets = scratches.local().sets;
            for (std::size_t t = r.begin(); t < r.end(); ++t) {
                Helio::Array<uint8_t>& labels = topo.m_tile_incidence_duplicates[t];
                labels.resize(topo.m_tile_incidence_elements[t].size());
                MeshGridIndex::Tile const tile = index.tile(t);
                if (!tile.valid()) continue;
                tile.forEachNode([&](MeshGridIndex::Node const& n) {
                    duplicateCounts[n.id] = labelPieces(topo, tile.elements() + n.begin, n.end - n.begin, adjacency,
                                                        sets, labels.data() + n.begin);
                });
            }
        });

    // Duplicate offsets.
    PartialSumBody sum(topo.m_duplicate_offset.data());
    runScan(LoopMode::Bound, tbb::blocked_range<std::size_t>(1, std::size_t(nodes) + 1), sum);
    if (verbose >= 1) {
        Diag::line(": mergeByMeshTopology.getNumberOfDuplicates() = ", topo.getNumberOfDuplicates());
        Diag::line(": mergeByMeshTopology.m_duplicate_offset.size = ", topo.m_duplicate_offset.size());
        Diag::line(": mergeByMeshTopology.m_duplicate_offset.hash = ", meshGridArrayHash(topo.m_duplicate_offset));
    }
}

} // namespace Tarnis
