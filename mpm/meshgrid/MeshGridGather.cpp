// Velocity gather of the mesh grid.
#include "mpm/meshgrid/MeshGridGather.h"

#include <algorithm>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>

#include "korvex/Geometry.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/frame/Messages.h"
#include "mpm/meshgrid/detail/MeshGridDiagnostics.h"
#include "mpm/meshgrid/detail/MeshGridIndex.h"
#include "mpm/meshgrid/detail/MeshGridInputs.h"
#include "mpm/meshgrid/detail/MeshGridPointKernel.h"
#include "nexil/Logger.h"

namespace Tarnis {

namespace {

namespace G = Korvex::Geometry;
namespace Diag = MeshGridDiagnostics;
namespace K = MeshGridKernel;
using Korvex::Math::float3;
using Korvex::Math::float3x3;
using Korvex::Math::int3;

// Level handed to the accessor's tile lookup in search, so each node is looked up in the leaf tile
// that holds it.
constexpr int kLeaf = kMeshGridLeafLevel;

/// Gathers points of elements; one per task (it holds a tile accessor).
class PointGather {
public:
    // Keeps references to the topology and index, so both must outlive the object. The duplicate
    // count is the node velocity size, and search uses it to bound every index it returns. The
    // accessor, the per-element cache and the last-tile memo all change during gather, which is
    // why each task builds its own instance.
    PointGather(MeshGridTopology const& topo, MeshGridIndex const& index, Helio::Array<float3> const& nodeVelocity)
        : m_topo(topo), m_index(index), m_accessor(index.container()), m_velocity(nodeVelocity.data()),
          m_duplicates(nodeVelocity.size()) {}

    /// Starts element e: the duplicates it uses are remembered per node of its node box
    /// (every point of the element looks into that box), so each (node, element) pair is
    /// searched for once per element rather than once per point.
    void beginElement(uint32_t e) {
        m_element = e;
        m_cacheActive = false;
        // When the boxes do not match the element count, or e has no box, the cache stays off and
        // every node goes straight to search.
        if (m_topo.m_element_boxes.size() != m_topo.elementCount() || e >= m_topo.m_element_boxes.size()) return;
        ElementNodeBox const& b = m_topo.m_element_boxes[e];
        if (!b.valid) return;
        int64_t volume = 1;
        for (int a = 0; a < 3; ++a) {
            m_boxMin[a] = b.min[a];
            // The box max is exclusive. For example, min (2,3,4) and max (5,6,7) give dims 3,3,3,
            // a volume of 27 and 27 cache slots.
            m_boxDims[a] = int64_t(b.max[a]) - b.min[a];
            volume *= m_boxDims[a];
        }
        // Empty or inverted boxes, and boxes over kMaxCachedNodes (for example 11×10×10 = 1100
        // nodes), leave the cache off instead of allocating a large vector.
        if (volume <= 0 || volume > kMaxCachedNodes) return;
        // Every slot is reset for each element, because the duplicate found for a node depends on
        // which element asks.
        m_cache.assign(std::size_t(volume), kUnknown);
        m_cacheActive = true;
    }

    /// Velocity and gradient at point p for the current element.
    void gather(float3 const& p, float3& velocity, float3x3& gradient) {
        K::PointStencil st;
        float3 v{0, 0, 0};
        float B[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        // If the stencil cannot be built, v and B stay zero, so the point is written with zero
        // velocity and zero gradient.
        if (K::pointStencil(p, m_topo.m_inv_dx, st)) {
            for (int ox = 0; ox < 3; ++ox)
                for (int oy = 0; oy < 3; ++oy)
                    for (int oz = 0; oz < 3; ++oz) {
                        int3 const n{st.base.x + ox, st.base.y + oy, st.base.z + oz};
                        int64_t const dup = duplicateAt(n);
                        // Nodes with no duplicate for this element are skipped and the remaining
                        // weights are not renormalised, so such a point gathers less than the full
                        // kernel sum.
                        if (dup < 0) continue;
                        float3 const u = m_velocity[dup];
                        float const w = st.w[0][ox] * st.w[1][oy] * st.w[2][oz];
                        // Node offset from the point in grid units along each axis; st.f is the
                        // point's position relative to the stencil base.
                        float const d[3] = {float(ox) - st.f[0], float(oy) - st.f[1], float(oz) - st.f[2]};
                        v += w * u;
                        for (int c = 0; c < 3; ++c)
                            for (int r = 0; r < 3; ++r) B[3 * c + r] += w * u[r] * d[c];
                    }
        }
        velocity = v;
        // Because d is in grid units, 4 · inv_dx · d equals 4 / dx² times the world-space offset.
        // For example, dx = 0.5 gives inv_dx = 2 and scale = 8.
        float const scale = 4.0f * m_topo.m_inv_dx;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) gradient.row[c][r] = scale * B[3 * c + r];
    }

private:
    static constexpr int64_t kMaxCachedNodes = 1024;
    // Distinct from -1, so a node found to have no duplicate is cached as well and is not searched
    // again.
    static constexpr int64_t kUnknown = -2;

    /// Duplicate of node n used by the current element, or -1 when the node has none
    /// for it (the points moved since the topology was built).
    int64_t duplicateAt(int3 const& n) {
        if (m_cacheActive) {
            // Node coordinates are taken relative to the box minimum. Stencil nodes that fall
            // outside the box bypass the cache and are searched on every call.
            int64_t const x = int64_t(n.x) - m_boxMin[0], y = int64_t(n.y) - m_boxMin[1], z = int64_t(n.z) - m_boxMin[2];
            if (x >= 0 && y >= 0 && z >= 0 && x < m_boxDims[0] && y < m_boxDims[1] && z < m_boxDims[2]) {
                // Linear slot x + dimX·(y + dimY·z). For example, with dims 3,3,3 the offset
                // (1,2,0) maps to slot 1 + 3·(2 + 0) = 7.
                int64_t& slot = m_cache[std::size_t(x + m_boxDims[0] * (y + m_boxDims[1] * z))];
                if (slot == kUnknown) slot = search(n);
                return slot;
            }
        }
        return search(n);
    }

    int64_t search(int3 const& n) {
        int64_t const t = m_accessor.tileImpl(n.x, n.y, n.z, kLeaf);
        // A negative tile means no leaf tile contains the node, so it has no duplicate for any
        // element.
        if (t < 0) return -1;
        // Neighbouring stencil nodes usually share a tile, so the tile record is fetched again
        // only when the tile changes.
        if (t != m_lastTile) {
            m_lastTile = t;
            m_last = m_index.tile(std::size_t(t));
        }
        if (!m_last.valid()) return -1;
        int3 const& o = m_last.origin();
        int const local = MeshGridIndex::localIndex(n.x - o.x, n.y - o.y, n.z - o.z);
        // Finds the incidence of the current element at this tile node; it is negative when the
        // element has none there.
        int64_t const i = m_last.findIncidence(local, m_element);
        if (i < 0) return -1;
        uint32_t const dup = m_index.duplicate(m_last.node(local), m_last.label(uint32_t(i)));
        // kNoElement, or an index at or past the velocity array size, becomes -1, so gather never
        // reads m_velocity out of range.
        return dup == kNoElement || dup >= m_duplicates ? -1 : int64_t(dup);
    }

    MeshGridTopology const& m_topo;
    MeshGridIndex const& m_index;
    MeshGridContainer::ConstTileAccessor m_accessor;
    // Raw pointer into the caller's node velocity array, indexed by duplicate.
    float3 const* m_velocity;
    std::size_t m_duplicates;
    uint32_t m_element = 0;
    bool m_cacheActive = false;
    int64_t m_boxMin[3] = {0, 0, 0};
    int64_t m_boxDims[3] = {0, 0, 0};
    std::vector<int64_t> m_cache;
    // -1 means no tile has been fetched yet; tileImpl results below zero are rejected before they
    // are compared with it.
    int64_t m_lastTile = -1;
    MeshGridIndex::Tile m_last;
};

template <class T>
void arrayLines(char const* name, ArraySpan<T> a, std::size_t i) {
    std::string const prefix = std::string(": gatherElementVelocity.") + name + "[";
    Diag::indexedLine(prefix.c_str(), i, "].size = ", a.size);
    Diag::indexedLine(prefix.c_str(), i, "].hash = ", meshGridArrayHash(a));
}

/// Writable arrays `name` of every object, as a multi-object view.
template <class T>
ObjectArrays<T> writableProperty(Helio::Array<Helio::PtrGuard<Korvex::Object>>& objects, char const* name) {
    ObjectArrays<T> a;
    for (Helio::PtrGuard<Korvex::Object>& o : objects) {
        // A null object or a missing property adds a null, zero-size entry instead of being
        // dropped, so entry k still lines up with object k.
        Helio::Array<T>* array = o ? findMutableArrayProperty<T>(*o, name) : nullptr;
        a.add(array ? array->data() : nullptr, array ? array->size() : 0);
    }
    return a;
}

} // namespace

void gatherElementVelocity(MeshGridTopology const& topo, std::vector<MeshGridObjectView>& views,
                           Helio::Array<float3> const& nodeVelocity, ObjectArrays<uint32_t const> const& sampleOffsets,
                           ObjectArrays<float3 const> const& samplePositions,
                           ObjectArrays<float3 const> const& vertexPositions,
                           std::vector<ConstraintWeights> const& sampleWeights,
                           std::vector<ConstraintWeights> const& vertexWeights,
                           ObjectArrays<float3> const& sampleVelocity, ObjectArrays<float3x3> const& sampleGradient,
                           ObjectArrays<float3> const& vertexVelocity, ObjectArrays<float3x3> const& vertexGradient) {
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid.gatherElementVelocity_tile_tree");
    int const verbose = Nexil::Logger::verboseLevel();
    uint64_t const elements = topo.elementCount();
    MeshGridIndex const index(topo);
    // With no elements or no tiles the loop is skipped and no point is written; only the
    // diagnostics below run.
    if (elements > 0 && index.hasTiles()) {
        // Claims are filled before the parallel loop, so forEachOwnedVertex reads complete claim
        // arrays from every task.
        K::claimVertices(topo, views);
        uint64_t const* const offsets = topo.m_element_offsets.data();
        // m_element_offsets has one more entry than there are objects; k is capped by both this
        // count and the views.
        std::size_t const objects = std::min<std::size_t>(views.size(), topo.m_element_offsets.size() - 1);
        auto usable = [](std::size_t a, std::size_t b, std::size_t c) { return std::min(a, std::min(b, c)); };
        runLoop(LoopMode::Bound, tbb::blocked_range<uint64_t>(0, elements, 1),
                [&](tbb::blocked_range<uint64_t> const& r) {
                    // One gatherer per range, because its tile accessor and node cache are mutated
                    // and cannot be shared between threads.
                    PointGather g(topo, index, nodeVelocity);
                    uint32_t k = topo.findObject(r.begin());
                    for (uint64_t e = r.begin(); e < r.end(); ++e) {
                        while (e >= offsets[k + 1]) ++k;
                        // Elements are visited in ascending order, so once k is out of range the
                        // rest of the range is also beyond the known objects.
                        if (k >= objects) return;
                        MeshGridObjectView const& view = views[k];
                        uint64_t const local = e - offsets[k];
                        if (!K::takesPart(view) || !view.active(local)) continue;
                        // Must come before any gather for this element, since the node cache
                        // belongs to the element set here.
                        g.beginElement(uint32_t(e));
                        std::size_t const vertexCount =
                            usable(vertexPositions.count(k), vertexVelocity.count(k), vertexGradient.count(k));
                        ConstraintWeights const vw = k < vertexWeights.size() ? vertexWeights[k] : ConstraintWeights();
                        K::forEachOwnedVertex(view, local, [&](uint32_t u) {
                            // Vertices past the shortest of the three arrays are skipped. Weights
                            // of 1 or more, and NaN because of the negated test, also leave the
                            // vertex untouched.
                            if (u >= vertexCount || !(vw(u) < 1.0f)) return;
                            g.gather(vertexPositions.at(k)[u], vertexVelocity.at(k)[u], vertexGradient.at(k)[u]);
                        });
                        ArraySpan<uint32_t> const so = sampleOffsets.span(k);
                        // Samples of element local are so[local]..so[local+1], so both entries
                        // must exist.
                        if (local + 1 >= so.size) continue;
                        std::size_t const sampleCount =
                            usable(samplePositions.count(k), sampleVelocity.count(k), sampleGradient.count(k));
                        ConstraintWeights const sw = k < sampleWeights.size() ? sampleWeights[k] : ConstraintWeights();
                        // Clamps the range to the usable samples. For example, so = {0,3,7}, local
                        // 1 and sampleCount 5 give samples 3 and 4.
                        uint64_t const end = std::min<uint64_t>(so[local + 1], sampleCount);
                        for (uint64_t s = so[local]; s < end; ++s)
                            if (sw(s) < 1.0f)
                                g.gather(samplePositions.at(k)[s], sampleVelocity.at(k)[s], sampleGradient.at(k)[s]);
                    }
                });
    }
    // Diagnostics are written after the gather, so the output hashes reflect the values written
    // here.
    if (verbose >= 1) {
        for (std::size_t i = 0; i < samplePositions.objects(); ++i)
            arrayLines("in_sample_positions", samplePositions.span(i), i);
        for (std::size_t i = 0; i < sampleOffsets.objects(); ++i)
            arrayLines("in_sample_offsets", sampleOffsets.span(i), i);
        for (std::size_t i = 0; i < vertexPositions.objects(); ++i)
            arrayLines("in_vertex_positions", vertexPositions.span(i), i);
        for (std::size_t i = 0; i < sampleVelocity.objects(); ++i)
            arrayLines("out_sample_velocity", sampleVelocity.span(i), i);
        for (std::size_t i = 0; i < sampleGradient.objects(); ++i)
            arrayLines("out_sample_affine_velocity", sampleGradient.span(i), i);
        for (std::size_t i = 0; i < vertexVelocity.objects(); ++i)
            arrayLines("out_vertex_velocity", vertexVelocity.span(i), i);
        for (std::size_t i = 0; i < vertexGradient.objects(); ++i)
            arrayLines("out_vertex_affine_velocity", vertexGradient.span(i), i);
        Diag::line(": gatherElementVelocity.node_velocity.size = ", nodeVelocity.size());
        Diag::line(": gatherElementVelocity.node_velocity.hash = ", meshGridArrayHash(nodeVelocity));
    }
}

void gatherMeshGridVelocity(MeshGridTopology const& topology, Helio::Array<float3> const& nodeVelocity,
                            Helio::Array<Helio::PtrGuard<Korvex::Object>>& geometry,
                            Helio::Array<Helio::PtrGuard<Korvex::Object>>& samples,
                            Helio::RuntimeServices const* services) {
    constexpr char const* kFunction = "gatherMeshGridVelocity";
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid");
    std::size_t const duplicates = topology.getNumberOfDuplicates();
    // The node velocity must hold exactly one entry per duplicate. Otherwise an error is reported
    // and nothing is written.
    if (nodeVelocity.size() != duplicates) return reportError(services, "node_velocity is incorrect size", kFunction);
    // With no duplicates there is nothing to gather from, and the outputs are left as they are.
    if (duplicates == 0) return;

    // Writable arrays first: taking one may copy a shared component, and the read-only
    // views below must point into the arrays that stay.
    ObjectArrays<float3> const sampleVelocity = writableProperty<float3>(samples, G::sPointVelocity);
    ObjectArrays<float3x3> const sampleGradient = writableProperty<float3x3>(samples, "point_velocity_gradient");
    ObjectArrays<float3 const> const samplePositions = gatherArrays<float3>(samples, G::sPointPosition);
    ObjectArrays<uint32_t const> const sampleOffsets = gatherSampleOffsets(samples);
    // Only sizes are compared; values in the writable arrays are overwritten later only for the
    // points that are gathered.
    if (!sampleVelocity.sameSizes(samplePositions))
        return reportError(services, "sample_position and  sample_velocity have different sizes", kFunction);
    if (!sampleGradient.sameSizes(samplePositions))
        return reportError(services, "sample_position and  sample_affine_velocity have different sizes", kFunction);
    // Samples are reached only through the elements of geometry objects, so without geometry there
    // is nothing to write.
    if (geometry.size() == 0) return;

    ObjectArrays<float3> const vertexVelocity = writableProperty<float3>(geometry, G::sPointVelocity);
    ObjectArrays<float3x3> const vertexGradient = writableProperty<float3x3>(geometry, "point_velocity_gradient");
    // Views are built before the read-only vertex positions, following the ordering rule stated
    // above for writable arrays.
    std::vector<MeshGridObjectView> views = buildViews(geometry, topology);
    ObjectArrays<float3 const> const vertexPositions = gatherArrays<float3>(geometry, G::sPointPosition);
    if (!vertexVelocity.sameSizes(vertexPositions))
        return reportError(services, "vertex_position and  vertex_velocity have different sizes", kFunction);
    if (!vertexGradient.sameSizes(vertexPositions))
        return reportError(services, "vertex_position and  vertex_affine_velocity have different sizes", kFunction);

    std::vector<ConstraintWeights> vertexWeights, sampleWeights;
    // One weight entry per object, default-constructed for null objects, so the index k used in
    // the loop stays aligned.
    for (Helio::PtrGuard<Korvex::Object>& o : geometry) vertexWeights.push_back(o ? readConstraintWeights(*o) : ConstraintWeights());
    for (Helio::PtrGuard<Korvex::Object>& o : samples) sampleWeights.push_back(o ? readConstraintWeights(*o) : ConstraintWeights());
    gatherElementVelocity(topology, views, nodeVelocity, sampleOffsets, samplePositions, vertexPositions, sampleWeights,
                          vertexWeights, sampleVelocity, sampleGradient, vertexVelocity, vertexGradient);
}

} // namespace Tarnis
