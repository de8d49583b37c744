/*
 * Tests the two mesh-grid collision stages on flat cloth sheets: collideMeshGridVelocity against a
 * wall collider, and collideMeshGridDuplicates, which resolves approach between the duplicates of
 * one node and, when a grid is given, between a duplicate and a granular voxel. Each test builds
 * Sheets, derives a MeshGridTopology from them, and for the duplicate stage splats unit masses and
 * uniform velocities through splat(). duplicateObjects maps every duplicate to its sheet so
 * expectations can differ per sheet. Each stage's output is compared bit for bit across thread
 * counts, and short or empty inputs must leave outputs unchanged or empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "korvex/Geometry.h"
#include "kvx/TileTree.h"
#include "mpm/collision/CollideMeshGridDuplicates.h"
#include "mpm/collision/CollideMeshGridVelocity.h"
#include "mpm/meshgrid/MeshGridMassMomentum.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "nexil/Logger.h"
#include "tests/collision/CollisionScenes.h"
#include "tests/meshgrid/MeshGridScenes.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace TestSupport;
using Korvex::Math::float3;
using Korvex::Math::int3;
using Tarnis::MeshGridTopology;
namespace G = Korvex::Geometry;
using L55 = KVX::TileTree3D::Traits<5, 5, 0, 1>;
template <class T>
using GridChannel = KVX::TileTree3D::Channel<L55, T, 5, 0>;

// Bytewise equality, stricter than element ==: -0 and +0 differ, and two identical NaNs match.
// Sizes are compared first, and two empty arrays are equal without calling memcmp.
template <class T>
bool sameBits(Helio::Array<T> const& a, Helio::Array<T> const& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

/// Geometry and sample objects of cloth sheets, each with "tri_normal" +z per face.
struct Sheets {
    // Kept so splat can read each piece's points, samples and triVertices.
    std::vector<MeshGridPiece> pieces;
    // Parallel to pieces: entry k holds the geometry and sample objects of piece k.
    Helio::Array<Helio::Ptr<Korvex::Object>> geometry, samples;

    explicit Sheets(std::vector<MeshGridPiece> p) : pieces(std::move(p)) {
        for (MeshGridPiece const& piece : pieces) {
            Korvex::Object g = piece.geometryObject();
            // One +z normal per element of the piece.
            G::setArrayProperty(g, "tri_normal", Helio::Array<float3>(piece.elementCount(), float3{0, 0, 1}));
            geometry.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(g))));
            samples.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(piece.sampleObject())));
        }
    }
    // Recomputes the topology from the stored objects on every call.
    MeshGridTopology topology(float dx) const {
        MeshGridTopology t;
        Tarnis::computeMeshGridTopology(geometry, samples, dx, t, nullptr);
        return t;
    }
};

/// The object of every duplicate (all of one object in these scenes).
std::vector<int> duplicateObjects(MeshGridTopology const& t) {
    // Starts at -1, so a duplicate that no incidence reaches keeps -1.
    std::vector<int> owner(t.getNumberOfDuplicates(), -1);
    // For each of the 125 voxels of each tile, incidences pair[v] to pair[v+1] belong to voxel v.
    // The node is the tile's first node plus the voxel's slot, the duplicate is that node's first
    // duplicate plus the incidence's local duplicate, and its owner is the object of the
    // incidence's element.
    for (std::size_t tile = 0; tile < t.tileCount(); ++tile) {
        auto const pair = std::as_const(*t.m_pair_offsets).tileData({tile, 12});
        auto const slot = std::as_const(*t.m_node_slots).tileData({tile, 12});
        for (int v = 0; v < 125; ++v)
            for (int i = pair[v]; i < pair[v + 1]; ++i) {
                uint64_t const node = t.m_tile_node_offsets[tile] + uint64_t(slot[v]);
                uint32_t const d = t.m_duplicate_offset[node] + t.m_tile_incidence_duplicates[tile][std::size_t(i)];
                owner[d] = int(t.findObject(t.m_tile_incidence_elements[tile][std::size_t(i)]));
            }
    }
    return owner;
}

// ---------------------------------------------------------------------------------
// Node-wise velocity collision.

TEST(MeshGridVelocityCollision, TwoDuplicatesOfOneNodeWithAndWithoutFriction) {
    // Two overlapping sheets give two duplicates per node; a wall x < 0.25 with normal +x
    // and friction 0.5 holds the nodes at x <= 0.2.
    float const dx = 0.1f;
    MeshGridPiece const p = clothSheet(6, 0.1f, 0.0f, 1);
    // The same piece twice, so every node has two duplicates, one per sheet.
    Sheets const s({p, p});
    MeshGridTopology const t = s.topology(dx);
    std::vector<int> const owner = duplicateObjects(t);
    CollisionTest::VolumeBuilder<L55> b(0.05f, {-10, -10, -10}, {20, 20, 10});
    // Distance is negative for x < 0.25, so that region lies inside the wall whose normal is +x.
    b.distance([](float3 q) { return q.x - 0.25f; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
    b.property("friction", 0.5f);
    auto const colliders = CollisionTest::array({CollisionTest::collider(b.finish())});
    Helio::Array<float3> initial(t.getNumberOfDuplicates());
    float3 const approaching{-1, 1, 0}, separating{2, 1, 0};
    // Sheet 0 moves at -1 in x, into the wall; sheet 1 moves at +2 in x, away from it.
    for (std::size_t d = 0; d < initial.size(); ++d) initial[d] = owner[d] == 0 ? approaching : separating;
    for (bool friction : {false, true}) {
        Helio::Array<float3> v = initial;
        Tarnis::collideMeshGridVelocity<float>(friction, dx, 0.0f, 0.0f, t, v, colliders);
        int inside = 0;
        for (uint32_t n = 0; n < t.m_node_count; ++n) {
            // A node is inside when its x index times dx is below 0.25: index 2 gives 0.2 and is
            // inside, index 3 gives 0.3 and is not.
            bool const in = float(t.m_node_indices[n].x) * dx < 0.25f;
            inside += in;
            for (uint32_t d = t.m_duplicate_offset[n]; d < t.m_duplicate_offset[n + 1]; ++d) {
                if (!in || owner[std::size_t(d)] == 1) {
                    ASSERT_TRUE(v[d] == initial[d]); // outside, or separating faster than sigma = 0
                } else if (friction) {
                    // Normal approach removed; the tangential speed 1 drops by 0.5 * 1.
                    ASSERT_NEAR(v[d].x, 0.0f, 1e-6f);
                    ASSERT_NEAR(v[d].y, 0.5f, 1e-6f);
                } else {
                    // Without friction only the normal component is removed; the tangential speed
                    // must stay exactly 1.
                    ASSERT_NEAR(v[d].x, 0.0f, 1e-6f);
                    ASSERT_EQ(v[d].y, 1.0f);
                }
            }
        }
        // At least 21 nodes inside, so the per-duplicate checks above are not vacuous.
        EXPECT_GT(inside, 20);
        // Every thread count must reproduce the single-run result bit for bit.
        for (int threads : kThreadCounts) {
            Helio::Array<float3> w = initial;
            withThreads(threads, [&] { Tarnis::collideMeshGridVelocity<float>(friction, dx, 0.0f, 0.0f, t, w, colliders); });
            EXPECT_TRUE(sameBits(v, w)) << threads;
        }
    }
    // A collider volume whose voxel size equals dx is still sampled (no aligned path): the
    // same wall at voxel size 0.1 holds the same nodes.
    {
        CollisionTest::VolumeBuilder<L55> same(dx, {-5, -5, -5}, {10, 10, 5});
        same.distance([](float3 q) { return q.x - 0.25f; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
        Helio::Array<float3> w = initial;
        Tarnis::collideMeshGridVelocity<float>(false, dx, 0.0f, 0.0f, t, w,
                                               CollisionTest::array({CollisionTest::collider(same.finish())}));
        for (uint32_t n = 0; n < t.m_node_count; ++n)
            for (uint32_t d = t.m_duplicate_offset[n]; d < t.m_duplicate_offset[n + 1]; ++d) {
                // Held means inside the wall and owned by sheet 0; every other duplicate keeps its
                // initial x velocity. Only x is checked here.
                bool const held = float(t.m_node_indices[n].x) * dx < 0.25f && owner[std::size_t(d)] == 0;
                ASSERT_EQ(w[d].x, held ? 0.0f : initial[d].x);
            }
    }
    // A short velocity array, an empty collider list and an empty topology change nothing.
    Helio::Array<float3> shortV(initial.size() - 1, approaching);
    Helio::Array<float3> const shortBefore = shortV;
    Tarnis::collideMeshGridVelocity<float>(true, dx, 0.0f, 0.0f, t, shortV, colliders);
    EXPECT_TRUE(sameBits(shortV, shortBefore));
    Helio::Array<float3> v = initial;
    // An empty collider list and then an empty topology must both leave v equal to initial.
    Tarnis::collideMeshGridVelocity<float>(true, dx, 0.0f, 0.0f, t, v, {});
    Tarnis::collideMeshGridVelocity<float>(true, dx, 0.0f, 0.0f, MeshGridTopology(), v, colliders);
    EXPECT_TRUE(sameBits(v, initial));
}

// ---------------------------------------------------------------------------------
// Duplicate-node collision.

struct Splat {
    // One entry per duplicate in each array, as computeMeshGridMassMomentum fills them.
    Helio::Array<float> mass;
    Helio::Array<float3> momentum, massPosition;
};

/// Mass, momentum and mass position per duplicate for sheets moving at `velocity`
/// (unit vertex masses) over one sheet at rest.
Splat splat(Sheets const& s, MeshGridTopology const& t, std::vector<float3> const& velocity) {
    Helio::Array<Helio::Ptr<Korvex::Object>> g, q;
    for (std::size_t k = 0; k < s.pieces.size(); ++k) {
        // Copies of the shared objects, so the added properties do not touch the ones in s.
        Korvex::Object go = *s.geometry[k], so = *s.samples[k];
        std::size_t const n = s.pieces[k].points.size(), m = s.pieces[k].samples.size();
        Helio::Array<uint32_t> dual, offsets(n + 1, 0);
        std::vector<std::vector<uint32_t>> around(n);
        // Builds, per vertex, the list of triangle corners that reference it, in offset form. For
        // triVertices {0,1,2, 2,1,3}, vertex 1 gets corners 1 and 4, and offsets are {0,1,3,5,6}.
        for (uint32_t c = 0; c < s.pieces[k].triVertices.size(); ++c) around[s.pieces[k].triVertices[c]].push_back(c);
        for (std::size_t v = 0; v < n; ++v) {
            for (uint32_t c : around[v]) dual.push_back(c);
            offsets[v + 1] = uint32_t(dual.size());
        }
        G::setArrayProperty(go, "dual_tri_vertex", dual);
        G::setArrayProperty(go, "dual_tri_offset", offsets);
        // Unit mass, the piece's uniform velocity and a zero velocity gradient for every vertex
        // and every sample; velocity needs one entry per piece.
        G::setArrayProperty(go, "point_mass", Helio::Array<float>(n, 1.0f));
        G::setArrayProperty(go, G::sPointVelocity, Helio::Array<float3>(n, velocity[k]));
        G::setArrayProperty(go, "point_velocity_gradient", Helio::Array<Korvex::Math::float3x3>(n, Korvex::Math::float3x3::zero()));
        G::setArrayProperty(so, "point_mass", Helio::Array<float>(m, 1.0f));
        G::setArrayProperty(so, G::sPointVelocity, Helio::Array<float3>(m, velocity[k]));
        G::setArrayProperty(so, "point_velocity_gradient", Helio::Array<Korvex::Math::float3x3>(m, Korvex::Math::float3x3::zero()));
        g.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(go))));
        q.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(so))));
    }
    Splat out;
    Tarnis::computeMeshGridMassMomentum(g, q, t, out.mass, out.momentum, out.massPosition, nullptr);
    return out;
}

// Rebuilds the momentum of duplicates first to end from velocities and masses, for comparison with
// the splatted momentum.
float3 nodeMomentum(Helio::Array<float> const& m, Helio::Array<float3> const& v, uint32_t first, uint32_t end) {
    float3 p{0, 0, 0};
    for (uint32_t d = first; d < end; ++d) p += v[d] * m[d];
    return p;
}

TEST(MeshGridDuplicateCollision, ApproachingSheetsStopAndKeepTheirMomentum) {
    float const dx = 0.1f;
    // Sheet 0 at z = 0 moving up, sheet 1 a quarter cell above moving down.
    Sheets const s({clothSheet(8, 0.1f, 0.0f, 2), clothSheet(8, 0.1f, 0.025f, 2)});
    MeshGridTopology const t = s.topology(dx);
    // Sheet 0 moves up at 1 with a sideways 0.2; sheet 1 moves down at 1, so the two approach.
    Splat const in = splat(s, t, {{0.2f, 0, 1}, {0, 0, -1}});
    std::vector<int> const owner = duplicateObjects(t);
    Helio::Array<float3> v;
    Helio::MutablePtr<KVX::Object> noGrid;
    // The output starts empty and must come back sized to the duplicates; noGrid holds no grid, so
    // no voxels take part.
    Tarnis::collideMeshGridDuplicates(s.geometry, t, in.mass, in.momentum, in.massPosition, v, noGrid, nullptr);
    ASSERT_EQ(v.size(), t.getNumberOfDuplicates());
    int pairs = 0;
    for (uint32_t n = 0; n < t.m_node_count; ++n) {
        uint32_t const first = t.m_duplicate_offset[n], end = t.m_duplicate_offset[n + 1];
        // Momentum of the node is kept.
        float3 before{0, 0, 0};
        for (uint32_t d = first; d < end; ++d) before += in.momentum[d];
        float3 const after = nodeMomentum(in.mass, v, first, end);
        // Node momentum must be kept to within a relative tolerance of 1e-5 * (1 + |p|) per axis.
        for (int a = 0; a < 3; ++a) ASSERT_NEAR(after[a], before[a], 1e-5f * (1 + std::fabs(before[a])));
        // Where both sheets meet, sheet 1 no longer moves down relative to sheet 0.
        float lower = NAN, upper = NAN;
        for (uint32_t d = first; d < end; ++d) {
            // Duplicates without mass are skipped; lower and upper stay NaN when a sheet has no
            // massive duplicate at the node.
            if (!(in.mass[d] > 0)) continue;
            (owner[d] == 0 ? lower : upper) = v[d].z;
        }
        // Nodes beyond the sheets' open edges have in-plane contact directions only.
        int3 const c = t.m_node_indices[n];
        bool const interior = c.x >= 1 && c.x <= 7 && c.y >= 1 && c.y <= 7;
        if (std::isnan(lower) || std::isnan(upper) || !interior) continue;
        ++pairs;
        // Sheet 1 may not move down relative to sheet 0 by more than 1e-5 after the collision.
        EXPECT_GE(upper - lower, -1e-5f) << n;
    }
    // At least 31 interior nodes had both sheets present, so the check ran on real contacts.
    EXPECT_GT(pairs, 30);
    // Same bits from every thread count.
    for (int threads : kThreadCounts) {
        Helio::Array<float3> w;
        withThreads(threads, [&] {
            Tarnis::collideMeshGridDuplicates(s.geometry, t, in.mass, in.momentum, in.massPosition, w, noGrid,
                                              nullptr);
        });
        EXPECT_TRUE(sameBits(v, w)) << threads;
    }
}

TEST(MeshGridDuplicateCollision, SingleDuplicatesMasslessAndBadInput) {
    float const dx = 0.1f;
    Sheets const s({clothSheet(4, 0.1f, 0.0f, 1)});
    MeshGridTopology const t = s.topology(dx);
    Splat in = splat(s, t, {{0.5f, -1.0f, 2.0f}});
    // The zero mass makes duplicate 0 massless, which must come out with velocity 0.
    in.mass[0] = 0.0f; // massless duplicate: velocity 0
    Helio::Array<float3> v;
    Helio::MutablePtr<KVX::Object> noGrid;
    Tarnis::collideMeshGridDuplicates(s.geometry, t, in.mass, in.momentum, in.massPosition, v, noGrid, nullptr);
    ASSERT_EQ(v.size(), t.getNumberOfDuplicates());
    EXPECT_TRUE(v[0] == (float3{0, 0, 0}));
    // One sheet moving as a whole: no approach anywhere, every duplicate keeps its bits.
    for (std::size_t d = 1; d < v.size(); ++d) {
        // Duplicates below the smallest normal float are skipped; the rest must equal momentum
        // times the reciprocal of mass exactly, so a direct division could fail by one unit in the
        // last place.
        if (in.mass[d] < 1.1754944e-38f) continue;
        ASSERT_TRUE(v[d] == in.momentum[d] * (1.0f / in.mass[d]));
    }
    // Short inputs leave the output untouched; no geometry empties it.
    Helio::Array<float3> const before = v;
    // One element short and all zero; the output must stay as it was.
    Helio::Array<float> shortMass(in.mass.size() - 1);
    Tarnis::collideMeshGridDuplicates(s.geometry, t, shortMass, in.momentum, in.massPosition, v, noGrid, nullptr);
    EXPECT_TRUE(sameBits(v, before));
    // An empty geometry list must empty v.
    Tarnis::collideMeshGridDuplicates({}, t, in.mass, in.momentum, in.massPosition, v, noGrid, nullptr);
    EXPECT_TRUE(v.empty());
}

TEST(MeshGridDuplicateCollision, GranularVoxelTakesPartAndGetsItsMomentum) {
    float const dx = 0.1f;
    Sheets const s({clothSheet(4, 0.1f, 0.0f, 1)});
    MeshGridTopology const t = s.topology(dx);
    Splat const in = splat(s, t, {{0, 0, 1}}); // the sheet moves up
    // A grid over the sheet's nodes: every voxel holds mass 2, moves down (momentum -4 z)
    // and has its mass centre two cells above the node, so above the sheet at every node.
    auto container = KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", dx);
    {
        // One tile per node position, so every node has a voxel to collide with.
        auto accessor = container->tileAccessor();
        for (uint32_t n = 0; n < t.m_node_count; ++n) {
            int3 const c = t.m_node_indices[n];
            accessor.addTile(c.x, c.y, c.z, 12);
        }
    }
    auto density = Helio::makeMutable<GridChannel<float>>(G::sVoxelMassDensity, 2.0f, *container);
    auto relative = Helio::makeMutable<GridChannel<float3>>("voxel_relative_position", float3{0, 0, 4.0f}, *container);
    auto momentum = Helio::makeMutable<GridChannel<float3>>("voxel_momentum", float3{0, 0, -4.0f}, *container);
    // Every tile's 125 values are written explicitly, so the mass, offset and momentum hold in
    // every voxel.
    for (std::size_t tile = 0; tile < container->tileCount(12); ++tile) {
        auto m = density->tileData({tile, 12});
        auto x = relative->tileData({tile, 12});
        auto p = momentum->tileData({tile, 12});
        for (std::size_t i = 0; i < 125; ++i) {
            m.data[i] = 2.0f;
            x.data[i] = {0, 0, 4.0f};
            p.data[i] = {0, 0, -4.0f};
        }
    }
    Helio::MutablePtr<KVX::Object> grid = Helio::makeMutable<KVX::Object>();
    // The voxel topology is built from the container before the next line moves it away; reversing
    // the two would read a moved-from pointer.
    grid->putComponent(G::sVoxelComp, Helio::makeMutable<KVX::TileTree3D::VoxelTopology<L55>>(*container));
    grid->putComponent(G::sVoxelTileTree, std::move(container));
    grid->putComponent(G::sVoxelMassDensity, std::move(density));
    grid->putComponent("voxel_relative_position", std::move(relative));
    grid->putComponent("voxel_momentum", std::move(momentum));

    Helio::Array<float3> v;
    Tarnis::collideMeshGridDuplicates(s.geometry, t, in.mass, in.momentum, in.massPosition, v, grid, nullptr);
    // The stage must leave the tile tree, voxel topology and momentum in the grid.
    ASSERT_TRUE(grid->hasComponent(G::sVoxelTileTree) && grid->hasComponent(G::sVoxelComp) &&
                grid->hasComponent("voxel_momentum"));
    auto const g = grid->component<KVX::TileTree3D::Container<L55>>(G::sVoxelTileTree);
    auto const p = grid->component<GridChannel<float3>>("voxel_momentum");
    auto accessor = g->constTileAccessor();
    int moved = 0;
    for (uint32_t n = 0; n < t.m_node_count; ++n) {
        uint32_t const d = t.m_duplicate_offset[n];
        int3 const c = t.m_node_indices[n];
        // Interior nodes (beyond the open edges the contact directions lie in the plane).
        if (!(in.mass[d] > 0) || c.x < 1 || c.x > 3 || c.y < 1 || c.y > 3) continue;
        // A negative tile index means no tile covers the node.
        int64_t const tile = accessor.tileImpl(c.x, c.y, c.z, 12);
        ASSERT_GE(tile, 0);
        auto const& o = g->tile({uint64_t(tile), 12}).origin;
        // The voxel is addressed by its coordinates relative to its tile's origin.
        float3 const voxel = std::as_const(*p).tileData({uint64_t(tile), 12})(c.x - o.x, c.y - o.y, c.z - o.z);
        // The voxel no longer comes down onto the sheet, its momentum changed, and the
        // momentum of the pair is kept (contact directions other than the normal may act
        // too, so the pair need not end at one common velocity).
        ASSERT_GE(voxel.z / 2.0f - v[d].z, -1e-5f);
        ASSERT_GT(voxel.z, -4.0f + 1e-3f);
        float3 const before = in.momentum[d] + float3{0, 0, -4.0f};
        float3 const after = v[d] * in.mass[d] + voxel;
        for (int a = 0; a < 3; ++a) ASSERT_NEAR(after[a], before[a], 1e-5f);
        // Kinetic energy before, as p squared over 2m: the duplicate's term plus the voxel's 16 /
        // (2 * 2) = 4. The energy afterwards may not exceed it by more than a relative 1e-5.
        float const e0 = 0.5f * Korvex::Math::dot(in.momentum[d], in.momentum[d]) / in.mass[d] + 0.25f * 16.0f;
        float const e1 = 0.5f * in.mass[d] * Korvex::Math::dot(v[d], v[d]) + 0.25f * Korvex::Math::dot(voxel, voxel);
        ASSERT_LE(e1, e0 * (1 + 1e-5f));
        ++moved;
    }
    // At least the 9 interior nodes of the 3 by 3 range must have been checked.
    EXPECT_GE(moved, 9);
}

TEST(MeshGridDuplicateCollision, DiagnosticLinesAndTimers) {
    Sheets const s({clothSheet(3, 0.1f, 0.0f, 1)});
    MeshGridTopology const t = s.topology(0.1f);
    Splat const in = splat(s, t, {{0, 0, 1}});
    Helio::Array<float3> v;
    Helio::MutablePtr<KVX::Object> noGrid;
    // Timer count before the call, so the check below needs exactly one new entry.
    unsigned const stage = Nexil::Logger::timerCount("MPM::mesh_grid.collideDuplicates_tile_tree");
    Nexil::Logger::clearDebugText();
    // Verbose level 1 turns on the diagnostic lines checked below; the level goes back to 0 right
    // after the call.
    Nexil::Logger::setVerboseLevel(1);
    Tarnis::collideMeshGridDuplicates(s.geometry, t, in.mass, in.momentum, in.massPosition, v, noGrid, nullptr);
    Nexil::Logger::setVerboseLevel(0);
    std::string const text = Nexil::Logger::debugText();
    Nexil::Logger::clearDebugText();
    EXPECT_NE(text.find(": collideDuplicates.getNumberOfDuplicates() = " + std::to_string(t.getNumberOfDuplicates())),
              std::string::npos);
    for (char const* line : {": collideDuplicates.node_mass.size = ", ": collideDuplicates.node_momentum.hash = ",
                             ": collideDuplicates.node_mass_position.size = ", ": collideDuplicates.node_velocity.hash = "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(Nexil::Logger::timerCount("MPM::mesh_grid.collideDuplicates_tile_tree"), stage + 1);
    // At verbose level 0, after the buffer was cleared, a further call must add no debug text.
    Tarnis::collideMeshGridDuplicates(s.geometry, t, in.mass, in.momentum, in.massPosition, v, noGrid, nullptr);
    EXPECT_TRUE(Nexil::Logger::debugText().empty());
}

} // namespace
