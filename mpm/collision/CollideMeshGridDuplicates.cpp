// Duplicate-node collision: contact directions per node, the per-node contact solve and
// the granular grid voxel taking part in it.
#include "mpm/collision/CollideMeshGridDuplicates.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "korvex/Geometry.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/meshgrid/detail/MeshGridDiagnostics.h"
#include "mpm/meshgrid/detail/MeshGridIndex.h"
#include "mpm/meshgrid/detail/MeshGridInputs.h"
#include "mpm/meshgrid/MeshGridView.h"
#include "nexil/Logger.h"
#include "solver/Multicollider.h"

namespace Tarnis {

namespace {

namespace G = Korvex::Geometry;
namespace Diag = MeshGridDiagnostics;
using Korvex::Math::cross;
using Korvex::Math::dot;
using Korvex::Math::float3;
using Korvex::Math::int3;
using L55 = GridTraits;
using GridContainer = KVX::TileTree3D::Container<L55>;
// The same channel form as Granular::Channel in the header, so the pointers taken here fit its
// fields.
template <class T>
using GridChannel = KVX::TileTree3D::Channel<L55, T, 5, 0>;


/// Adds the contact directions of incidence (face f of `view`) at node position p.
void faceDirections(MeshGridObjectView const& view, uint64_t f, float3 const& p, std::size_t body,
                    Multicollider& mc) {
    // Without a normal for this face, it adds no direction at all.
    if (!view.faceNormals.present() || f >= view.faceNormals.size) return;
    float3 const N = view.faceNormals[f];
    bool anyOpen = false;
    if (view.hasAdjacency() && view.hasFaces() && 3 * f + 2 < view.faceVertices.size) {
        for (int k = 0; k < 3; ++k) {
            uint32_t const g = view.adjacentFace(f, k);
            // An edge counts as open when it has no neighbouring face or when that neighbour is
            // torn.
            bool const open = g == kNoElement || view.torn(g);
            if (!open) continue;
            anyOpen = true;
            uint32_t const a = view.faceVertices[3 * f + uint64_t(k)];
            uint32_t const b = view.faceVertices[3 * f + uint64_t((k + 1) % 3)];
            // Vertex indices out of range fall back to the two-sided face normal for that edge.
            if (a >= view.pointPositions.size || b >= view.pointPositions.size) {
                mc.addDirection(body, N, false);
                continue;
            }
            float3 const A = view.pointPositions[a], B = view.pointPositions[b];
            float3 const e = B - A, r = p - A;
            // Tests whether p lies on the side of the edge a→b that cross(e, N) points to.
            if (dot(cross(e, N), r) > 0.0f) {
                // Beyond the open edge, within the face's plane: push away from the edge.
                float const ee = dot(e, e);
                // t clamps the projection of p onto the edge to the segment, so q runs from the
                // nearest point of the edge to p.
                float const t = ee > 0.0f ? std::min(1.0f, std::max(0.0f, dot(r, e) / ee)) : 0.0f;
                float3 q = r - e * t;
                float const l = Korvex::Math::length(q);
                // A q shorter than kSmallestNormal is left unnormalized.
                if (l > kSmallestNormal) q = q * (1.0f / l);
                mc.addDirection(body, q, true);
            } else {
                mc.addDirection(body, N, false);
            }
        }
    }
    // Faces with only closed edges, or without adjacency, give a single two-sided normal.
    if (!anyOpen) mc.addDirection(body, N, false);
}

/// Everything one worker needs, copied per thread.
template <class GranularT>
struct Worker {
    // Each thread has its own copy, taken from the exemplar in collideTiles; centroid is scratch
    // reused from node to node.
    GranularT granular;
    Multicollider mc;
    std::vector<float3> centroid;
};

// References to shared read-only data plus arrays indexed by duplicate; only velocity is written,
// and only over each node's own duplicate range.
struct Inputs {
    MeshGridIndex const& index;
    std::vector<MeshGridObjectView> const& views;
    float const* mass;
    float3 const* momentum;
    float3 const* massPosition;
    float3* velocity;
};

template <class GranularT>
void collideNode(Inputs const& in, Worker<GranularT>& w, MeshGridIndex::Tile const& tile,
                 MeshGridIndex::Node const& node) {
    MeshGridIndex const& index = in.index;
    uint32_t const first = index.firstDuplicate(node.id);
    uint32_t const count = index.duplicateCount(node.id);
    if (count == 0) return;
    int3 const c = index.nodeCoordinates(node.id);
    float3 const p = index.nodePosition(node.id);
    float const* vm = nullptr;
    float3 const* vx = nullptr;
    float3* vp = nullptr;
    // The voxel joins only when its leaf tile exists and its mass reaches kSmallestNormal; it then
    // becomes the body at index count.
    bool const voxel = w.granular.voxel(c, vm, vx, vp) && *vm >= kSmallestNormal;
    std::size_t const bodies = count + (voxel ? 1 : 0);

    Multicollider& mc = w.mc;
    mc.reset(bodies);
    double total = 0;
    float3 sum{0, 0, 0};
    auto body = [&](std::size_t i, float m, float3 const& momentum) {
        // Skipping setBody leaves a massless body with zero inverse mass, so no pair involving it
        // is active.
        if (m < kSmallestNormal) return; // massless: mass, inverse mass and velocity 0
        mc.setBody(i, m, 1.0f / m, momentum * (1.0f / m));
    };
    for (uint32_t k = 0; k < count; ++k) {
        float const m = in.mass[first + k];
        total += m;
        sum += in.momentum[first + k];
        body(k, m, in.momentum[first + k]);
    }
    // The centre-of-mass velocity covers the duplicates only; the voxel is left out.
    mc.centreOfMassVelocity() = total > kSmallestNormal ? sum * float(1.0 / total) : float3{0, 0, 0};
    mc.position() = p;
    if (voxel) body(count, *vm, *vp);

    // A single body has nothing to push against, so its velocity is just momentum over mass.
    if (bodies > 1) {
        // Directions grouped per duplicate, in incidence order within each.
        uint32_t obj = 0;
        for (uint32_t k = 0; k < count; ++k)
            for (uint32_t i = node.begin; i < node.end; ++i) {
                // Scanning the node's incidences once per duplicate keeps the directions grouped
                // by duplicate, in incidence order within each.
                if (tile.label(i) != k) continue;
                uint64_t local;
                if (!index.locateFrom(tile.element(i), obj, local) || obj >= in.views.size()) continue;
                MeshGridObjectView const& view = in.views[obj];
                if (!view.hasFaces()) continue;
                faceDirections(view, local, p, k, mc);
            }
        mc.preparePairs();
        w.centroid.resize(bodies);
        for (std::size_t i = 0; i < bodies; ++i) {
            float3 const x = i < count ? in.massPosition[first + i] : *vx;
            // Scales each mass position by the body's inverse mass to get one centroid per body; a
            // massless body's centroid is the origin.
            w.centroid[i] = x * mc.inverseMass()[i];
        }
        auto const& dirs = mc.directions();
        for (std::size_t d = 0; d < dirs.size(); ++d)
            for (std::size_t i = 0; i < bodies; ++i)
                for (std::size_t j = 0; j < bodies; ++j) {
                    if (i == j) continue;
                    float const y = dot(w.centroid[j] - w.centroid[i], dirs[d].direction);
                    float const wi = mc.inverseMass()[i], wj = mc.inverseMass()[j];
                    // A pair is active only when both bodies have mass. A one-sided direction also
                    // requires the centroid of j not to lie behind the centroid of i along it.
                    bool const active = wi > 0.0f && wj > 0.0f && (!dirs[d].oneSided || !(y < 0.0f));
                    // The pair weight is the reduced mass: two bodies of inverse mass 0.5 each
                    // give 1 / (0.5 + 0.5) = 1. The work per node grows with directions × bodies².
                    mc.setPair(d, i, j, y > 0.0f ? 1 : (y < 0.0f ? -1 : 0), active ? 1.0f / (wi + wj) : 0.0f);
                }
        mc.solveInternal();
    }
    for (uint32_t k = 0; k < count; ++k) in.velocity[first + k] = mc.velocity()[k];
    // The voxel stores momentum, so the solved velocity is multiplied back by its mass.
    if (voxel) *vp = mc.velocity()[count] * *vm;
}

template <class GranularT>
void collideTiles(Inputs const& in, GranularT const& granular) {
    // enumerable_thread_specific copies this exemplar for each thread on first use.
    Worker<GranularT> const exemplar{granular, Multicollider(), {}};
    tbb::enumerable_thread_specific<Worker<GranularT>> workers(exemplar);
    // Grain 1 lets every tile be a separate task; each node reads and writes only its own
    // duplicates and its voxel.
    runLoop(LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, in.index.tileCount(), 1),
            [&](tbb::blocked_range<std::size_t> const& r) {
                Worker<GranularT>& w = workers.local();
                for (std::size_t t = r.begin(); t < r.end(); ++t) {
                    MeshGridIndex::Tile const tile = in.index.tile(t);
                    if (!tile.valid()) continue;
                    tile.forEachNode([&](MeshGridIndex::Node const& node) { collideNode(in, w, tile, node); });
                }
            });
}

template <class T>
void arrayLines(char const* name, Helio::Array<T> const& a) {
    // Writes size and hash lines for one array under the collideDuplicates prefix.
    std::string const prefix = std::string(": collideDuplicates.") + name;
    Diag::line((prefix + ".size = ").c_str(), a.size());
    Diag::line((prefix + ".hash = ").c_str(), meshGridArrayHash(a));
}

/// Takes the grid's container, topology and momentum out for the call and puts them back
/// however the call ends.
struct TakenComponents {
    KVX::Object* grid;
    Helio::MutablePtr<GridContainer> container;
    Helio::MutablePtr<KVX::TileTree3D::VoxelTopology<L55>> topology;
    Helio::MutablePtr<GridChannel<float3>> momentum;

    explicit TakenComponents(KVX::Object* g) : grid(g) {
        if (!grid) return;
        // A component that is missing leaves its pointer null, which decides later whether the
        // granular path runs.
        container = grid->extractComponent<GridContainer>(G::sVoxelTileTree);
        topology = grid->extractComponent<KVX::TileTree3D::VoxelTopology<L55>>(G::sVoxelComp);
        momentum = grid->extractComponent<GridChannel<float3>>("voxel_momentum");
    }
    // The destructor puts the components back on every way out of the enclosing block, including
    // exceptions.
    ~TakenComponents() {
        if (!grid) return;
        // Only what was taken goes back: a component of another type stays where it was.
        if (container) grid->putComponent(G::sVoxelTileTree, std::move(container));
        if (topology) grid->putComponent(G::sVoxelComp, std::move(topology));
        if (momentum) grid->putComponent("voxel_momentum", std::move(momentum));
    }
};

} // namespace

void collideMeshGridDuplicates(Helio::Array<Helio::Ptr<Korvex::Object>> const& geometry,
                               MeshGridTopology const& topology, Helio::Array<float> const& nodeMass,
                               Helio::Array<float3> const& nodeMomentum, Helio::Array<float3> const& nodeMassPosition,
                               Helio::Array<float3>& nodeVelocity, Helio::MutablePtr<KVX::Object>& grid,
                               Helio::RuntimeServices const* /*services*/) {
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid");
    int const verbose = Nexil::Logger::verboseLevel();
    std::size_t const duplicates = topology.getNumberOfDuplicates();
    // With any per-duplicate input shorter than the duplicate count, nodeVelocity is left as it
    // was.
    bool const shortInput =
        nodeMass.size() < duplicates || nodeMomentum.size() < duplicates || nodeMassPosition.size() < duplicates;
    if (geometry.size() == 0) {
        // With no geometry there are no faces, and the output is emptied.
        nodeVelocity.clear();
    } else if (!shortInput) {
        std::vector<MeshGridObjectView> const views = buildViews(geometry, topology);
        // The components come out before the density and relative-position channels are read. They
        // go back when this block ends, after collideTiles returns.
        TakenComponents taken(grid.get());
        Helio::Ptr<GridChannel<float>> density;
        Helio::Ptr<GridChannel<float3>> relative;
        if (grid) {
            density = grid->component<GridChannel<float>>(G::sVoxelMassDensity);
            relative = grid->component<GridChannel<float3>>("voxel_relative_position");
        }
        Nexil::Logger::Timer const stage = Nexil::Logger::timer("MPM::mesh_grid.collideDuplicates_tile_tree");
        MeshGridIndex const index(topology);
        if (index.hasTiles() && index.hasNodes()) {
            // Sized before data() is taken, so the pointer in Inputs covers every duplicate.
            nodeVelocity.resize(duplicates);
            Inputs const in{index, views, nodeMass.data(), nodeMomentum.data(), nodeMassPosition.data(),
                            nodeVelocity.data()};
            // The granular voxel takes part only when all five grid components are present;
            // otherwise NoGranular makes every node duplicates-only.
            if (taken.container && taken.topology && taken.momentum && density && relative) {
                Granular<float, L55> g;
                g.container = taken.container.get();
                g.accessor = GridContainer::ConstTileAccessor(*taken.container);
                g.density = density.get();
                g.relativePosition = relative.get();
                g.momentum = taken.momentum.get();
                collideTiles(in, g);
            } else {
                collideTiles(in, NoGranular<float>());
            }
        } else if (duplicates == 0) {
            // When the index has no tiles or nodes but some duplicates exist, the output is left
            // untouched.
            nodeVelocity.clear(); // sized to the duplicate count like every other output
        }
    }
    // Diagnostics run on every path, including the early-out ones, and report the arrays as they
    // stand.
    if (verbose >= 1) {
        Diag::line(": collideDuplicates.getNumberOfDuplicates() = ", topology.getNumberOfDuplicates());
        arrayLines("node_mass", nodeMass);
        arrayLines("node_momentum", nodeMomentum);
        arrayLines("node_mass_position", nodeMassPosition);
        arrayLines("node_velocity", nodeVelocity);
    }
}

} // namespace Tarnis
