// Mass and momentum splat of the mesh grid, and the node positions.
#include "mpm/meshgrid/MeshGridMassMomentum.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/enumerable_thread_specific.h>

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

// Tile width in nodes per axis and node count per tile; cursors hold one slot per tile node.
constexpr int kW = kMeshGridTileWidth;
constexpr int kNodes = kMeshGridTileNodes;
// Elements per task when zero-filling node arrays, so small arrays are not split finely.
constexpr std::size_t kZeroGrain = 1000;

/// The point arrays of one kind (vertices or samples) of every object.
struct PointArrays {
    // Members are references, so a PointArrays must not outlive the ObjectArrays it is built from.
    ObjectArrays<float const> const& mass;
    ObjectArrays<float3 const> const& velocity;
    ObjectArrays<float3x3 const> const& gradient;
    ObjectArrays<float3 const> const& position;

    /// Points of object k that every array covers.
    std::size_t usable(std::size_t k) const {
        // Points of object k that every one of mass, velocity, gradient and position covers; any
        // later point is not splatted.
        return std::min(std::min(mass.count(k), velocity.count(k)), std::min(gradient.count(k), position.count(k)));
    }
};

/// Per-tile state of the splat, one per worker thread.
struct TileScratch {
    // Reused for every tile a thread handles, so the vectors keep their capacity between tiles.
    std::vector<uint32_t> elements;
    std::vector<uint32_t> duplicate; // per incidence of the tile: the duplicate it uses
    // For each tile node, the index of the next incidence not yet passed; it only moves forward as
    // elements are processed.
    uint32_t cursor[kNodes];
};

/// Splats the points of the elements of one tile onto the tile's duplicates.
class TileSplat {
public:
    // Output pointers are raw and shared by all tiles; run adds into them with plain stores.
    TileSplat(MeshGridTopology const& topo, MeshGridIndex const& index, std::vector<MeshGridObjectView> const& views,
              PointArrays const& vertices, PointArrays const& samples, ObjectArrays<uint32_t const> const& sampleOffsets,
              float* mass, float3* momentum, float3* massPosition)
        : m_topo(topo), m_index(index), m_views(views), m_vertices(vertices), m_samples(samples),
          m_sampleOffsets(sampleOffsets), m_mass(mass), m_momentum(momentum), m_massPosition(massPosition) {}

    void run(std::size_t t, TileScratch& s) const {
        // Tiles beyond the topology's per-tile element lists are ignored.
        if (t >= m_topo.m_tile_elements.size()) return;
        MeshGridIndex::Tile const tile = m_index.tile(t);
        if (!tile.valid()) return;
        // The duplicate of every incidence, once per tile (kNoElement where the record
        // does not hold one), so the per-node work is a cursor check and one load.
        s.duplicate.assign(tile.incidenceCount(), kNoElement);
        // Each cursor starts at its node's first incidence, before any element has been visited.
        for (int v = 0; v < kNodes; ++v) s.cursor[v] = tile.begin(v);
        tile.forEachNode([&](MeshGridIndex::Node const& n) {
            for (uint32_t c = n.begin; c < n.end; ++c) s.duplicate[c] = m_index.duplicate(n.id, tile.label(c));
        });
        Tile const tl{tile, s.duplicate.data()};

        auto const& list = m_topo.m_tile_elements[t].elements;
        s.elements.assign(list.begin(), list.end());
        // Cursors only move forward, so elements are handled in ascending order. An element whose
        // incidences were already passed would find no match and contribute nothing.
        std::sort(s.elements.begin(), s.elements.end());
        uint64_t const* const offsets = m_topo.m_element_offsets.data();
        std::size_t const objects = m_topo.m_element_offsets.size() - 1;
        // Node boxes are used to limit cursor work only when there is exactly one box per element.
        bool const boxes = m_topo.m_element_boxes.size() == m_topo.elementCount();
        uint32_t k = 0;
        for (uint32_t const e : s.elements) {
            if (e >= m_topo.elementCount()) continue;
            // Object lookup runs only when e leaves the current object's offset range, which is
            // rare once elements are sorted.
            if (e < offsets[k] || e >= offsets[k + 1]) k = m_topo.findObject(e);
            if (k < m_views.size() && k < objects) splatElement(tl, s, k, e, e - offsets[k]);
            // Cursors advance even for elements that were skipped or inactive, so they stay
            // aligned for later elements.
            advanceCursors(tl, s, e, boxes);
        }
    }

private:
    /// The tile being splatted and the duplicate of each of its incidences.
    struct Tile {
        MeshGridIndex::Tile nodes;
        uint32_t const* duplicate;
    };

    // Selection mirrors the gather: takesPart, active, owned vertices, then the element's sample
    // range clamped to the usable points.
    void splatElement(Tile const& tl, TileScratch const& s, uint32_t k, uint32_t e, uint64_t local) const {
        MeshGridObjectView const& view = m_views[k];
        if (!K::takesPart(view) || !view.active(local)) return;
        std::size_t const vertexCount = m_vertices.usable(k);
        K::forEachOwnedVertex(view, local, [&](uint32_t u) {
            if (u < vertexCount) splatPoint(tl, s, e, m_vertices, k, u);
        });
        ArraySpan<uint32_t> const offsets = m_sampleOffsets.span(k);
        // The sample range needs offsets[local] and offsets[local+1]; without both, the element
        // has no samples here.
        if (local + 1 >= offsets.size) return;
        uint64_t const end = std::min<uint64_t>(offsets[local + 1], m_samples.usable(k));
        for (uint64_t i = offsets[local]; i < end; ++i) splatPoint(tl, s, e, m_samples, k, i);
    }

    void splatPoint(Tile const& tl, TileScratch const& s, uint32_t e, PointArrays const& a, std::size_t k,
                    uint64_t i) const {
        int3 const& origin = tl.nodes.origin();
        // Most points of a tile's elements miss the tile: clip the stencil before the weights.
        K::PointStencil st;
        float3 const x = a.position.at(k)[i];
        // Points whose base node cannot be computed contribute nothing.
        if (!meshGridBaseNode(x, m_topo.m_inv_dx, st.base)) return;
        int lo[3], hi[3];
        for (int ax = 0; ax < 3; ++ax) {
            // The stencil spans base..base+2 and the tile spans origin..origin+kW-1 on each axis;
            // lo and hi are their overlap in tile-local coordinates. For example, base.x =
            // origin.x − 1 gives lo 0 and hi 1, which are stencil columns 1 and 2.
            lo[ax] = std::max(st.base[ax], origin[ax]) - origin[ax];
            hi[ax] = std::min(st.base[ax] + 2, origin[ax] + kW - 1) - origin[ax];
            // No overlap on any axis means the point misses this tile; it returns before weights
            // are computed.
            if (lo[ax] > hi[ax]) return;
        }
        K::stencilWeights(x, m_topo.m_inv_dx, st);
        float* const massOut = m_mass;
        float3* const momentumOut = m_momentum;
        float3* const massPositionOut = m_massPosition;
        float const m = a.mass.at(k)[i];
        float3 const vel = a.velocity.at(k)[i];
        float3x3 const& grad = a.gradient.at(k)[i];
        float const dx = m_topo.m_dx;
        // Scaled by dx so that g times d, with d in grid units, is the gradient times the
        // world-space offset.
        float g[9]; // memory order of the matrix, times dx
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) g[3 * c + r] = grad.row[c][r] * dx;
        for (int z = lo[2]; z <= hi[2]; ++z) {
            // Stencil index 0..2 of this tile node along each axis, used to pick weights and the
            // offset.
            int const oz = origin.z + z - st.base.z;
            for (int y = lo[1]; y <= hi[1]; ++y) {
                int const oy = origin.y + y - st.base.y;
                for (int x = lo[0]; x <= hi[0]; ++x) {
                    int const ox = origin.x + x - st.base.x;
                    int const v = MeshGridIndex::localIndex(x, y, z);
                    uint32_t const c = s.cursor[v];
                    // The cursor names this element's incidence unless the points moved
                    // since the topology was built; such contributions are dropped.
                    if (c >= tl.nodes.end(v) || tl.nodes.element(c) != e) continue;
                    uint32_t const dup = tl.duplicate[c];
                    if (dup == kNoElement) continue;
                    // Kernel weight already multiplied by the point's mass, so mass, momentum and
                    // mass-position all accumulate mass-weighted values.
                    float const w = st.w[0][ox] * st.w[1][oy] * st.w[2][oz] * m;
                    float const d[3] = {float(ox) - st.f[0], float(oy) - st.f[1], float(oz) - st.f[2]};
                    massOut[dup] += w;
                    float3& p = momentumOut[dup];
                    // Momentum receives m·w·(v + C·offset), with column c of grad applied to d[c].
                    // This matches the gather's B[3c + r] layout, so the two stay transposes of
                    // each other.
                    for (int r = 0; r < 3; ++r) p[r] += w * (vel[r] + (g[r] * d[0] + g[3 + r] * d[1] + g[6 + r] * d[2]));
                    float3& q = massPositionOut[dup];
                    // Subtracting w·d accumulates the mass-weighted offset from node to point in
                    // grid units.
                    for (int r = 0; r < 3; ++r) q[r] -= w * d[r];
                }
            }
        }
    }

    /// Moves past element e every cursor of the tile that names one of its incidences.
    /// All of them lie in e's node box, so only that part of the tile is visited.
    void advanceCursors(Tile const& tl, TileScratch& s, uint32_t e, bool boxes) const {
        // Without usable boxes the whole tile is scanned.
        int lo[3] = {0, 0, 0}, hi[3] = {kW - 1, kW - 1, kW - 1};
        int3 const& origin = tl.nodes.origin();
        if (boxes) {
            ElementNodeBox const& b = m_topo.m_element_boxes[e];
            // An invalid box moves no cursor.
            if (!b.valid) return;
            for (int ax = 0; ax < 3; ++ax) {
                lo[ax] = std::max(b.min[ax], origin[ax]) - origin[ax];
                // The box max is exclusive, hence max − 1. The clip into the tile mirrors the one
                // in splatPoint.
                hi[ax] = std::min(b.max[ax] - 1, origin[ax] + kW - 1) - origin[ax];
                if (lo[ax] > hi[ax]) return;
            }
        }
        for (int z = lo[2]; z <= hi[2]; ++z)
            for (int y = lo[1]; y <= hi[1]; ++y)
                for (int x = lo[0]; x <= hi[0]; ++x) {
                    int const v = MeshGridIndex::localIndex(x, y, z);
                    uint32_t& c = s.cursor[v];
                    // Only a cursor that currently names e moves, by one incidence, so a node is
                    // never advanced past another element's incidence.
                    if (c < tl.nodes.end(v) && tl.nodes.element(c) == e) ++c;
                }
    }

    MeshGridTopology const& m_topo;
    MeshGridIndex const& m_index;
    std::vector<MeshGridObjectView> const& m_views;
    PointArrays const& m_vertices;
    PointArrays const& m_samples;
    ObjectArrays<uint32_t const> const& m_sampleOffsets;
    float* m_mass;
    float3* m_momentum;
    float3* m_massPosition;
};

template <class T>
void zeroFill(Helio::Array<T>& a, std::size_t n, T const& zero) {
    // Resizing keeps old values, so the parallel fill is what clears them before the splat adds
    // into them.
    a.resize(n);
    T* const data = a.data();
    runLoop(LoopMode::Bound, tbb::blocked_range<std::size_t>(0, n, kZeroGrain),
            [&](tbb::blocked_range<std::size_t> const& r) { std::fill(data + r.begin(), data + r.end(), zero); });
}

template <class T>
void inputLines(char const* name, ObjectArrays<T const> const& a, std::size_t i) {
    std::string const prefix = std::string(": splatElementMassMomentum.") + name + "[";
    Diag::indexedLine(prefix.c_str(), i, "].size = ", a.count(i));
    Diag::indexedLine(prefix.c_str(), i, "].hash = ", meshGridArrayHash(a.span(i)));
}

template <class T>
void outputLines(char const* name, Helio::Array<T> const& a) {
    std::string const prefix = std::string(": splatElementMassMomentum.") + name;
    Diag::line((prefix + ".size = ").c_str(), a.size());
    Diag::line((prefix + ".hash = ").c_str(), meshGridArrayHash(a));
}

} // namespace

void splatElementMassMomentum(MeshGridTopology const& topo, std::vector<MeshGridObjectView>& views,
                              ObjectArrays<float const> const& sampleMass,
                              ObjectArrays<float3 const> const& sampleVelocity,
                              ObjectArrays<float3x3 const> const& sampleGradient,
                              ObjectArrays<float3 const> const& samplePositions,
                              ObjectArrays<uint32_t const> const& sampleOffsets,
                              ObjectArrays<float const> const& vertexMass,
                              ObjectArrays<float3 const> const& vertexVelocity,
                              ObjectArrays<float3x3 const> const& vertexGradient,
                              ObjectArrays<float3 const> const& vertexPositions, Helio::Array<float>& nodeMass,
                              Helio::Array<float3>& nodeMomentum, Helio::Array<float3>& nodeMassPosition) {
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid.splatElementMassMomentum");
    int const verbose = Nexil::Logger::verboseLevel();
    // Inputs are logged before the splat, with one line pair per object and array.
    if (verbose >= 1) {
        for (std::size_t i = 0; i < samplePositions.objects(); ++i) {
            inputLines("in_sample_offsets", sampleOffsets, i);
            inputLines("in_sample_mass", sampleMass, i);
            inputLines("in_sample_velocity", sampleVelocity, i);
            inputLines("in_sample_affine_velocity", sampleGradient, i);
            inputLines("in_sample_position", samplePositions, i);
        }
        for (std::size_t i = 0; i < vertexPositions.objects(); ++i) {
            inputLines("in_vertex_mass", vertexMass, i);
            inputLines("in_vertex_velocity", vertexVelocity, i);
            inputLines("in_vertex_affine_velocity", vertexGradient, i);
            inputLines("in_vertex_positions", vertexPositions, i);
        }
    }

    // Outputs are sized to the duplicate count and zeroed even when nothing is splatted
    // afterwards.
    std::size_t const duplicates = topo.getNumberOfDuplicates();
    zeroFill(nodeMass, duplicates, 0.0f);
    zeroFill(nodeMomentum, duplicates, float3{0, 0, 0});
    zeroFill(nodeMassPosition, duplicates, float3{0, 0, 0});

    MeshGridIndex const index(topo);
    if (duplicates > 0 && index.hasTiles()) {
        // Claims are filled before the parallel loop, so forEachOwnedVertex reads complete claim
        // arrays.
        K::claimVertices(topo, views);
        PointArrays const vertices{vertexMass, vertexVelocity, vertexGradient, vertexPositions};
        PointArrays const samples{sampleMass, sampleVelocity, sampleGradient, samplePositions};
        TileSplat const splat(topo, index, views, vertices, samples, sampleOffsets, nodeMass.data(),
                              nodeMomentum.data(), nodeMassPosition.data());
        // One scratch per thread, cache-aligned so scratches of different threads do not share
        // cache lines.
        tbb::enumerable_thread_specific<TileScratch, tbb::cache_aligned_allocator<TileScratch>> scratches;
        std::size_t const tiles = index.tileCount();
        // Grain 1 makes each tile its own unit of work.
        runLoop(LoopMode::Bound, tbb::blocked_range<std::size_t>(0, tiles, 1),
                [&](tbb::blocked_range<std::size_t> const& r) {
                    TileScratch& s = scratches.local();
                    for (std::size_t t = r.begin(); t < r.end(); ++t) splat.run(t, s);
                });
    }

    if (verbose >= 1) {
        Diag::line(": splatElementMassMomentum.getNumberOfDuplicates() = ", topo.getNumberOfDuplicates());
        outputLines("node_mass", nodeMass);
        outputLines("node_momentum", nodeMomentum);
        outputLines("node_mass_position", nodeMassPosition);
    }
}

void computeMeshGridMassMomentum(Helio::Array<Helio::Ptr<Korvex::Object>> const& geometry,
                                 Helio::Array<Helio::Ptr<Korvex::Object>> const& samples,
                                 MeshGridTopology const& topology, Helio::Array<float>& nodeMass,
                                 Helio::Array<float3>& nodeMomentum, Helio::Array<float3>& nodeMassPosition,
                                 Helio::RuntimeServices const* services) {
    constexpr char const* kFunction = "computeMeshGridMassMomentum";
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid");
    // Without nodes the outputs are cleared rather than zero-filled.
    if (topology.m_node_count == 0) {
        nodeMass.clear();
        nodeMomentum.clear();
        nodeMassPosition.clear();
        return;
    }

    ObjectArrays<float3 const> const samplePositions = gatherArrays<float3>(samples, G::sPointPosition);
    ObjectArrays<float const> const sampleMass = gatherArrays<float>(samples, "point_mass");
    ObjectArrays<float3 const> const sampleVelocity = gatherArrays<float3>(samples, G::sPointVelocity);
    ObjectArrays<float3x3 const> const sampleGradient = gatherArrays<float3x3>(samples, "point_velocity_gradient");
    // On any size mismatch an error is reported and the outputs keep their previous contents,
    // since the splat has not run.
    if (!sampleMass.sameSizes(samplePositions))
        return reportError(services, "sample_position and  sample_mass have different sizes", kFunction);
    if (!sampleVelocity.sameSizes(samplePositions))
        return reportError(services, "sample_position and  sample_velocity have different sizes", kFunction);
    if (!sampleGradient.sameSizes(samplePositions))
        return reportError(services, "sample_position and  sample_velocity_gradient have different sizes", kFunction);

    // Sample offsets split each object's samples by element, as used in splatElement.
    ObjectArrays<uint32_t const> const sampleOffsets = gatherSampleOffsets(samples);
    // Views with the element counts the topology numbered (claim arrays come with them).
    std::vector<MeshGridObjectView> views = buildViews(geometry, topology);

    ObjectArrays<float3 const> const vertexPositions = gatherArrays<float3>(geometry, G::sPointPosition);
    ObjectArrays<float3 const> const vertexVelocity = gatherArrays<float3>(geometry, G::sPointVelocity);
    ObjectArrays<float3x3 const> const vertexGradient = gatherArrays<float3x3>(geometry, "point_velocity_gradient");
    ObjectArrays<float const> const vertexMass = gatherArrays<float>(geometry, "point_mass");
    if (!vertexMass.sameSizes(vertexPositions))
        return reportError(services, "vertex_position and  vertex_mass have different sizes", kFunction);
    if (!vertexVelocity.sameSizes(vertexPositions))
        return reportError(services, "vertex_position and  vertex_velocity have different sizes", kFunction);
    if (!vertexGradient.sameSizes(vertexPositions))
        return reportError(services, "vertex_position and  vertex_velocity_gradient have different sizes", kFunction);

    splatElementMassMomentum(topology, views, sampleMass, sampleVelocity, sampleGradient, samplePositions,
                             sampleOffsets, vertexMass, vertexVelocity, vertexGradient, vertexPositions, nodeMass,
                             nodeMomentum, nodeMassPosition);
}

void computeNodePositions(MeshGridTopology const& topo, Helio::Array<float3>& positions) {
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid.computeNodePositions");
    std::size_t const duplicates = topo.getNumberOfDuplicates();
    // Resized before the node check, so an empty index still leaves one entry per duplicate.
    positions.resize(duplicates);
    MeshGridIndex const index(topo);
    if (!index.hasNodes()) return;
    float3* const out = positions.data();
    runLoop(LoopMode::Bound, tbb::blocked_range<uint32_t>(0, topo.m_node_count, 1),
            [&](tbb::blocked_range<uint32_t> const& r) {
                // A copy of its own: the stores below cannot then touch what it reads
                // (dx is a float), so nothing is read again per node.
                MeshGridIndex const nodes = index;
                for (uint32_t n = r.begin(); n < r.end(); ++n) {
                    float3 const p = nodes.nodePosition(n);
                    uint32_t const first = nodes.firstDuplicate(n);
                    // Clamped so a node's duplicate range never runs past the resized array.
                    uint32_t const end = std::min<uint32_t>(first + nodes.duplicateCount(n), uint32_t(duplicates));
                    // Every duplicate of a node gets that node's position.
                    for (uint32_t d = first; d < end; ++d) out[d] = p;
                }
            });
}

void computeMeshGridPosition(MeshGridTopology const& topology, Helio::Array<float3>& positions) {
    // Forwards unchanged to computeNodePositions.
    computeNodePositions(topology, positions);
}

} // namespace Tarnis
