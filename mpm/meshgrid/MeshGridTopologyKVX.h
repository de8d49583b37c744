#pragma once
// The tile-tree implementation of the mesh-grid record: the two stages that
// computeMeshGridTopology runs, exposed for the tests and for hosts that gather their
// own views.
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_scan.h>

#include "korvex/Math.h"
#include "mpm/MpmExport.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "mpm/meshgrid/MeshGridView.h"

namespace Tarnis {

class MPM_EXPORT MeshGridTopologyKVX {
public:
    using Float3 = Korvex::Math::float3;
    using Int3 = Korvex::Math::int3;

    /// Stage 1: element numbering, tiles, nodes and node-element incidences. Vectors are
    /// per geometry object: its sample offsets (n + 1 entries for n elements), its sample
    /// positions and its geometry point positions. Bound-mode loops (may throw on
    /// cancellation).
    static void construct_tile_tree(MeshGridTopology& topology, float dx, std::vector<MeshGridObjectView> const& views,
                                    std::vector<ArraySpan<uint32_t>> const& sampleOffsets,
                                    std::vector<ArraySpan<Float3>> const& samplePositions,
                                    std::vector<ArraySpan<Float3>> const& pointPositions);

    /// Stage 2: element adjacency (cached by build key) and the duplicates: which of its
    /// node's copies each incidence uses, and the per-node duplicate offsets.
    static void mergeByMeshTopology(MeshGridTopology& topology, std::vector<MeshGridObjectView> const& views);

    /// Exclusive prefix of the per-tile incidence and node counts into the record's tile
    /// offsets, writing the grid coordinates of every tile's nodes on the final pass.
    struct ParallelScanBody {
        MeshGridTopology* topology;
        uint64_t const* tileIncidences; // per tile
        uint64_t const* tileNodes;      // per tile
        uint64_t incidenceSum = 0;
        uint64_t nodeSum = 0;

        ParallelScanBody(MeshGridTopology& t, uint64_t const* incidences, uint64_t const* nodes)
            : topology(&t), tileIncidences(incidences), tileNodes(nodes) {}
        ParallelScanBody(ParallelScanBody& other, tbb::split)
            : topology(other.topology), tileIncidences(other.tileIncidences), tileNodes(other.tileNodes) {}
        template <class Tag>
        void operator()(tbb::blocked_range<std::size_t> const& r, Tag);
        void reverse_join(ParallelScanBody& left) {
            incidenceSum += left.incidenceSum;
            nodeSum += left.nodeSum;
        }
        void assign(ParallelScanBody& other) {
            incidenceSum = other.incidenceSum;
            nodeSum = other.nodeSum;
        }
    };

    /// In-place inclusive prefix sum of a uint32 array range (entries 1..n of an offsets
    /// array whose entry 0 is 0: the result is the exclusive prefix of the counts).
    struct PartialSumBody {
        uint32_t* values;
        uint32_t sum = 0;

        explicit PartialSumBody(uint32_t* v) : values(v) {}
        PartialSumBody(PartialSumBody& other, tbb::split) : values(other.values) {}
        template <class Tag>
        void operator()(tbb::blocked_range<std::size_t> const& r, Tag) {
            uint32_t s = sum;
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                s += values[i];
                if (Tag::is_final_scan()) values[i] = s;
            }
            sum = s;
        }
        void reverse_join(PartialSumBody& left) { sum += left.sum; }
        void assign(PartialSumBody& other) { sum = other.sum; }
    };
};

} // namespace Tarnis
