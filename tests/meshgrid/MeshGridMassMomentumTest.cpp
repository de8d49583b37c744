/*
 * Tests the splat of per-point mass and momentum onto the duplicates of a mesh-grid record, the
 * node positions, the gather of node velocities back onto vertices and samples, the claiming of
 * vertices by elements, and the diagnostics and cancellation of these stages. A Scene turns
 * MeshGridPieces into paired geometry and sample objects and attaches each piece's PointData to
 * them as array properties. topologyOf builds the record and splat runs
 * computeMeshGridMassMomentum on it; gather writes velocities and gradients back into the scene's
 * objects. Results are checked against hand values, conservation sums, plain map-based splats and
 * gathers bit for bit, and equal bits across thread counts.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvex/Geometry.h"
#include "mpm/collision/CollideMeshGridDuplicates.h"
#include "mpm/meshgrid/MeshGridGather.h"
#include "mpm/meshgrid/MeshGridMassMomentum.h"
#include "mpm/meshgrid/detail/MeshGridPointKernel.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "nexil/Logger.h"
#include "tests/meshgrid/MeshGridReference.h"
#include "tests/meshgrid/MeshGridScenes.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace TestSupport;
using Korvex::Math::float3x3;
using Tarnis::MeshGridTopology;
namespace G = Korvex::Geometry;

/// Per-point data of one piece: mass, velocity and gradient of its vertices and samples.
struct PointData {
    // Vertex arrays are indexed by point and sample arrays by sample of the piece.
    std::vector<float> vertexMass, sampleMass;
    std::vector<float3> vertexVelocity, sampleVelocity;
    std::vector<float3x3> vertexGradient, sampleGradient;
};

/// The first corner listed around each vertex is the one of the smallest corner index.
void dualArrays(MeshGridPiece const& p, Helio::Array<uint32_t>& dual, Helio::Array<uint32_t>& offsets) {
    // For each vertex, the corners that use it in ascending order (c only grows), laid out with
    // leading-zero offsets; corners naming a vertex out of range are dropped. With triVertices 0,
    // 1, 2, 2, 1, 3, vertex 1 lists corners 1 and 4, vertex 2 lists 2 and 3.
    std::vector<std::vector<uint32_t>> around(p.points.size());
    for (uint32_t c = 0; c < p.triVertices.size(); ++c)
        if (p.triVertices[c] < p.points.size()) around[p.triVertices[c]].push_back(c);
    offsets.push_back(0);
    for (auto const& a : around) {
        for (uint32_t c : a) dual.push_back(c);
        offsets.push_back(uint32_t(dual.size()));
    }
}

/// Geometry and sample objects of `pieces` carrying `data`, faces with dual arrays.
struct Scene {
    std::vector<MeshGridPiece> pieces;
    std::vector<PointData> data;
    Helio::Array<Helio::Ptr<Korvex::Object>> geometry, samples;

    // Builds one geometry and one sample object per piece, geometry[k] and samples[k] in step;
    // dual arrays are added only to pieces with faces.
    Scene(std::vector<MeshGridPiece> p, std::vector<PointData> d) : pieces(std::move(p)), data(std::move(d)) {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            Korvex::Object g = pieces[k].geometryObject(), s = pieces[k].sampleObject();
            if (!pieces[k].triVertices.empty()) {
                Helio::Array<uint32_t> dual, offsets;
                dualArrays(pieces[k], dual, offsets);
                G::setArrayProperty(g, "dual_tri_vertex", dual);
                G::setArrayProperty(g, "dual_tri_offset", offsets);
            }
            PointData const& pd = data[k];
            G::setArrayProperty(g, "point_mass", MeshGridPiece::array(pd.vertexMass));
            G::setArrayProperty(g, G::sPointVelocity, MeshGridPiece::array(pd.vertexVelocity));
            G::setArrayProperty(g, "point_velocity_gradient", MeshGridPiece::array(pd.vertexGradient));
            G::setArrayProperty(s, "point_mass", MeshGridPiece::array(pd.sampleMass));
            G::setArrayProperty(s, G::sPointVelocity, MeshGridPiece::array(pd.sampleVelocity));
            G::setArrayProperty(s, "point_velocity_gradient", MeshGridPiece::array(pd.sampleGradient));
            geometry.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(g))));
            samples.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(s))));
        }
    }
    // The stored objects are reached as const, so tests that edit a scene's object in place cast
    // that away here.
    Korvex::Object& geometryObject(std::size_t k) { return const_cast<Korvex::Object&>(*geometry[k]); }
    Korvex::Object& sampleObject(std::size_t k) { return const_cast<Korvex::Object&>(*samples[k]); }
};

// The arguments fill the three rows in order; rows are read as axes by the field code below.
float3x3 matrix(float a, float b, float c, float d, float e, float f, float g, float h, float i) {
    return {{{a, b, c}, {d, e, f}, {g, h, i}}};
}

/// Random masses, velocities and gradients for every point of `p`.
PointData randomData(MeshGridPiece const& p, Random& rng) {
    // A uniform value in [-s, s].
    auto r = [&](double s) { return float(rng.uniform(-s, s)); };
    PointData d;
    // Masses in [0.5, 1.5], velocity components in [-1, 1], gradient entries in [-2, 2].
    auto fill = [&](std::size_t n, std::vector<float>& m, std::vector<float3>& v, std::vector<float3x3>& g) {
        for (std::size_t i = 0; i < n; ++i) {
            m.push_back(float(rng.uniform(0.5, 1.5)));
            v.push_back({r(1), r(1), r(1)});
            g.push_back(matrix(r(2), r(2), r(2), r(2), r(2), r(2), r(2), r(2), r(2)));
        }
    };
    fill(p.points.size(), d.vertexMass, d.vertexVelocity, d.vertexGradient);
    fill(p.samples.size(), d.sampleMass, d.sampleVelocity, d.sampleGradient);
    return d;
}

/// A field v(x) = a + G x with gradient G at every point (unit masses).
PointData affineData(MeshGridPiece const& p, float3 a, float3x3 const& Gm) {
    PointData d;
    auto at = [&](float3 const& x) {
        // Gradient row c belongs to axis c: v_r = a_r + sum_c G[c][r] x_c.
        float3 v = a;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) v[r] += Gm.row[c][r] * x[c];
        return v;
    };
    for (float3 const& x : p.points) {
        d.vertexMass.push_back(1.0f);
        d.vertexVelocity.push_back(at(x));
        d.vertexGradient.push_back(Gm);
    }
    for (float3 const& x : p.samples) {
        d.sampleMass.push_back(1.0f);
        d.sampleVelocity.push_back(at(x));
        d.sampleGradient.push_back(Gm);
    }
    return d;
}

/// Strands with `failed` flags, two samples per segment.
MeshGridPiece strandSet(std::vector<uint32_t> const& lengths, std::vector<bool> failed, float3 origin) {
    // Consecutive points of a strand form its segments, so a strand of L points gives L - 1 of
    // them; lengths {4, 3} give segments 0-2 and 3-4 and ten samples.
    MeshGridPiece p;
    p.segmentSamples = true;
    p.strandOffsets.push_back(0);
    for (std::size_t j = 0; j < lengths.size(); ++j) {
        for (uint32_t i = 0; i < lengths[j]; ++i)
            p.points.push_back(origin + float3{0.13f * float(i), 0.21f * float(j), 0.05f * float(i * j)});
        p.strandOffsets.push_back(uint32_t(p.points.size()));
    }
    p.sampleOffsets.push_back(0);
    for (auto const& s : strandSegments(p.strandOffsets)) {
        float3 const a = p.points[s[0]], b = p.points[s[1]];
        // Two samples per segment, at its quarter and three-quarter points.
        p.samples.push_back(a * 0.75f + b * 0.25f);
        p.samples.push_back(a * 0.25f + b * 0.75f);
        p.sampleOffsets.push_back(uint32_t(p.samples.size()));
    }
    // `failed` is indexed by segment and may be shorter than the segment list; missing entries
    // count as not failed.
    p.failed = std::move(failed);
    return p;
}

/// Cloth with torn faces every `tearEvery` faces (none for 0), slightly crumpled.
MeshGridPiece cloth(uint32_t n, float h, float z, uint32_t tearEvery, uint64_t seed) {
    MeshGridPiece p = clothSheet(n, h, z, 4);
    Random rng(seed);
    // Each vertex moves in z by up to 0.3 h either way.
    for (float3& x : p.points) x.z += float(rng.uniform(-0.3 * h, 0.3 * h));
    if (tearEvery)
        for (uint32_t f = 0; f < p.elementCount(); ++f) p.torn.push_back(f % tearEvery == 1);
    return p;
}

/// Mass that must reach the nodes: every vertex touched by an active element once, and
/// the samples of active elements.
double expectedMass(MeshGridPiece const& p, PointData const& d) {
    // The set counts a vertex shared by several active elements once; vertices only torn or failed
    // elements touch add nothing.
    std::set<uint32_t> vertices;
    double samples = 0.0;
    bool const strands = p.triVertices.empty();
    auto segments = strandSegments(p.strandOffsets);
    for (uint32_t e = 0; e < p.elementCount(); ++e) {
        if (strands) {
            // Elements past the strand's segments (as for a strand of one point) are skipped too.
            if ((e < p.failed.size() && p.failed[e]) || e >= segments.size()) continue;
            for (uint32_t v : segments[e]) vertices.insert(v);
        } else {
            if (e < p.torn.size() && p.torn[e]) continue;
            for (int k = 0; k < 3; ++k) vertices.insert(p.triVertices[3 * e + k]);
        }
        for (uint32_t s = p.sampleOffsets[e]; s < p.sampleOffsets[e + 1]; ++s) samples += d.sampleMass[s];
    }
    double m = samples;
    for (uint32_t v : vertices) m += d.vertexMass[v];
    return m;
}

struct Splat {
    Helio::Array<float> mass;
    Helio::Array<float3> momentum, massPosition;
};

// Runs the splat into fresh output arrays; `services` receives any logged messages.
Splat splat(Scene const& s, MeshGridTopology const& t, Helio::RuntimeServices const* services = nullptr) {
    Splat out;
    Tarnis::computeMeshGridMassMomentum(s.geometry, s.samples, t, out.mass, out.momentum, out.massPosition, services);
    return out;
}

MeshGridTopology topologyOf(Scene const& s, float dx) {
    MeshGridTopology t;
    Tarnis::computeMeshGridTopology(s.geometry, s.samples, dx, t, nullptr);
    return t;
}

template <class T>
bool sameBits(Helio::Array<T> const& a, Helio::Array<T> const& b) {
    // Compares bytes, so -0 against 0 or any NaN differs where == would not; two empty arrays
    // compare equal.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Wraps each object for writing, as the gather needs; the guards refer to the elements of
// `objects`.
Helio::Array<Helio::PtrGuard<Korvex::Object>> guards(Helio::Array<Helio::Ptr<Korvex::Object>>& objects) {
    Helio::Array<Helio::PtrGuard<Korvex::Object>> g;
    for (auto& o : objects) g.push_back(Helio::PtrGuard<Korvex::Object>(o));
    return g;
}

void gather(Scene& s, MeshGridTopology const& t, Helio::Array<float3> const& nodeVelocity,
            Helio::RuntimeServices const* services = nullptr) {
    auto g = guards(s.geometry);
    auto q = guards(s.samples);
    Tarnis::gatherMeshGridVelocity(t, nodeVelocity, g, q, services);
}

template <class T>
Helio::Array<T> const& arrayOf(Korvex::Object const& o, char const* name) {
    static Helio::Array<T> const empty;
    auto const* a = G::viewArrayProperty<T>(o, name);
    return a ? *a : empty;
}

/// What a gather leaves on a sample object: positions read, velocities and gradients written.
struct Gathered {
    // References into the sample object: later writes to that object show through them.
    Helio::Array<float3> const& x;
    Helio::Array<float3> const& v;
    Helio::Array<float3x3> const& g;
};
Gathered gathered(Korvex::Object const& samples) {
    return {arrayOf<float3>(samples, G::sPointPosition), arrayOf<float3>(samples, G::sPointVelocity),
            arrayOf<float3x3>(samples, "point_velocity_gradient")};
}

/// A mixed scene: crumpled cloth with tears, a second sheet over it, strands with failures.
Scene mixedScene(uint64_t seed, bool tears) {
    Random rng(seed);
    // The strand set's lengths give 3 + 0 + 5 + 1 + 4 = 13 segments; with tears, three of the nine
    // flagged ones fail and the last four count as active.
    std::vector<MeshGridPiece> pieces{
        cloth(12, 0.1f, 0.0f, tears ? 5 : 0, seed), cloth(7, 0.13f, 0.02f, tears ? 3 : 0, seed + 1),
        strandSet({4, 1, 6, 2, 5}, tears ? std::vector<bool>{false, true, false, false, true, false, false, true, false}
                                         : std::vector<bool>{},
                  {0.2f, 0.1f, 0.05f})};
    std::vector<PointData> data;
    for (auto const& p : pieces) data.push_back(randomData(p, rng));
    return Scene(pieces, data);
}

// Accumulates in double to keep rounding out of the conservation checks; the float result is a
// convenience.
float3 sum(Helio::Array<float3> const& a, double& x, double& y, double& z) {
    x = y = z = 0;
    for (auto const& v : a) {
        x += v.x;
        y += v.y;
        z += v.z;
    }
    return {float(x), float(y), float(z)};
}

/// The object each duplicate belongs to (-1 for none, -2 for a mix of objects).
std::vector<int> duplicateObjects(MeshGridTopology const& t) {
    // A duplicate's number is its node's duplicate offset plus the incidence's label; the node is
    // the tile's node offset plus the local node's slot.
    std::vector<int> owner(t.getNumberOfDuplicates(), -1);
    for (std::size_t tile = 0; tile < t.tileCount(); ++tile) {
        auto const pair = std::as_const(*t.m_pair_offsets).tileData({tile, 12});
        auto const slot = std::as_const(*t.m_node_slots).tileData({tile, 12});
        auto const& inc = t.m_tile_incidence_elements[tile];
        auto const& lab = t.m_tile_incidence_duplicates[tile];
        for (int v = 0; v < 125; ++v)
            for (int i = pair[v]; i < pair[v + 1]; ++i) {
                uint64_t const node = t.m_tile_node_offsets[tile] + uint64_t(slot[v]);
                uint32_t const d = t.m_duplicate_offset[node] + lab[std::size_t(i)];
                int const k = int(t.findObject(inc[std::size_t(i)]));
                // The first object seen sets the owner; any later different object marks the
                // duplicate -2.
                owner[d] = owner[d] == -1 || owner[d] == k ? k : -2;
            }
    }
    return owner;
}

// ---------------------------------------------------------------------------------

TEST(MeshGridMassMomentum, SingleSampleHandValues) {
    // One sample at f = 1 on every axis: weights (1/8, 3/4, 1/8) per axis.
    float const dx = 0.5f;
    // The strand is far off at 10 and its vertices weigh nothing, so only the sample's 27 nodes
    // near the origin carry mass.
    MeshGridPiece strands = strandSet({2}, {}, {10.f, 10.f, 10.f});
    strands.samples = {{1.0f * dx, 1.0f * dx, 1.0f * dx}};
    strands.sampleOffsets = {0, 1};
    PointData d;
    d.vertexMass = {0.0f, 0.0f};
    d.vertexVelocity = {{0, 0, 0}, {0, 0, 0}};
    d.vertexGradient = {float3x3::zero(), float3x3::zero()};
    d.sampleMass = {2.0f};
    d.sampleVelocity = {{1.0f, -2.0f, 3.0f}};
    d.sampleGradient = {matrix(0.5f, 0, 0, 0, 0, 0, 0, 0, 0)}; // d v_x / d x = 0.5
    Scene s({strands}, {d});
    MeshGridTopology const t = topologyOf(s, dx);
    Splat const out = splat(s, t);
    ASSERT_EQ(out.mass.size(), t.getNumberOfDuplicates());
    Helio::Array<float3> pos;
    Tarnis::computeMeshGridPosition(t, pos);
    ASSERT_EQ(pos.size(), out.mass.size());
    float const w[3] = {0.125f, 0.75f, 0.125f};
    double total = 0;
    int seen = 0;
    for (std::size_t i = 0; i < pos.size(); ++i) {
        // Node offsets 0, 1, 2 per axis around the sample at cell coordinate 1.
        int const o[3] = {int(std::lround(pos[i].x / dx)), int(std::lround(pos[i].y / dx)),
                          int(std::lround(pos[i].z / dx))};
        if (o[0] < 0 || o[0] > 2 || o[1] < 0 || o[1] > 2 || o[2] < 0 || o[2] > 2) continue; // the far strand
        ++seen;
        // The centre node gets 0.75^3 * 2 = 0.84375; a corner node (1/8)^3 * 2 = 0.00390625.
        float const wn = w[o[0]] * w[o[1]] * w[o[2]] * 2.0f;
        EXPECT_FLOAT_EQ(out.mass[i], wn);
        // ddx is the node's offset from the sample in cells: -1, 0 or 1.
        float const ddx = float(o[0]) - 1.0f;
        // Affine term: v_x + dx * g_xx * d_x.
        EXPECT_NEAR(out.momentum[i].x, wn * (1.0f + dx * 0.5f * ddx), 1e-6f);
        EXPECT_NEAR(out.momentum[i].y, wn * -2.0f, 1e-6f);
        EXPECT_NEAR(out.momentum[i].z, wn * 3.0f, 1e-6f);
        // Mass position holds minus the weighted offset, so for x it is -wn * ddx.
        EXPECT_NEAR(out.massPosition[i].x, -wn * ddx, 1e-6f);
        total += out.mass[i];
    }
    EXPECT_EQ(seen, 27);
    EXPECT_NEAR(total, 2.0, 1e-6);
    double x, y, z;
    sum(out.massPosition, x, y, z);
    EXPECT_NEAR(x, 0.0, 1e-6); // f = 1: the weighted offsets cancel
    EXPECT_NEAR(y, 0.0, 1e-6);
    EXPECT_NEAR(z, 0.0, 1e-6);
}

TEST(MeshGridMassMomentum, MassAndMomentumAreConserved) {
    for (bool tears : {false, true}) {
        Scene const s = mixedScene(7, tears);
        MeshGridTopology const t = topologyOf(s, 0.07f);
        Splat const out = splat(s, t);
        ASSERT_EQ(out.mass.size(), t.getNumberOfDuplicates());
        double expected = 0, mass = 0;
        for (std::size_t k = 0; k < s.pieces.size(); ++k) expected += expectedMass(s.pieces[k], s.data[k]);
        for (float m : out.mass) mass += m;
        // Relative tolerance, since the summed mass grows with the scene.
        EXPECT_NEAR(mass, expected, 1e-5 * expected) << tears;
        // Momentum: the affine terms cancel, every point gives m v.
        double px = 0, py = 0, pz = 0;
        double mx, my, mz;
        // Only the affine terms of the splat are left out of the expected sum; they add up to zero
        // over each point's stencil.
        sum(out.momentum, mx, my, mz);
        // Expected momentum: sum of m v over the same points as the mass.
        for (std::size_t k = 0; k < s.pieces.size(); ++k) {
            MeshGridPiece const& p = s.pieces[k];
            PointData const& d = s.data[k];
            std::set<uint32_t> vertices;
            bool const strands = p.triVertices.empty();
            auto segments = strandSegments(p.strandOffsets);
            for (uint32_t e = 0; e < p.elementCount(); ++e) {
                if (strands ? ((e < p.failed.size() && p.failed[e]) || e >= segments.size())
                            : (e < p.torn.size() && p.torn[e]))
                    continue;
                if (strands)
                    for (uint32_t v : segments[e]) vertices.insert(v);
                else
                    for (int c = 0; c < 3; ++c) vertices.insert(p.triVertices[3 * e + c]);
                for (uint32_t i = p.sampleOffsets[e]; i < p.sampleOffsets[e + 1]; ++i) {
                    px += d.sampleMass[i] * d.sampleVelocity[i].x;
                    py += d.sampleMass[i] * d.sampleVelocity[i].y;
                    pz += d.sampleMass[i] * d.sampleVelocity[i].z;
                }
            }
            for (uint32_t v : vertices) {
                px += d.vertexMass[v] * d.vertexVelocity[v].x;
                py += d.vertexMass[v] * d.vertexVelocity[v].y;
                pz += d.vertexMass[v] * d.vertexVelocity[v].z;
            }
        }
        // Momentum is allowed more slack than mass, as the affine terms cancel only up to
        // rounding.
        EXPECT_NEAR(mx, px, 2e-4 * expected);
        EXPECT_NEAR(my, py, 2e-4 * expected);
        EXPECT_NEAR(mz, pz, 2e-4 * expected);
    }
}

TEST(MeshGridMassMomentum, StrandVerticesAreSplattedOnceWithFailedSegments) {
    // Unit vertex masses, no samples: node mass counts the vertices that reach the grid.
    struct Case {
        std::vector<uint32_t> lengths;
        std::vector<bool> failed;
        double vertices;
    };
    // Strands of 4 and 3 vertices: segments 0-2 and 3-4.
    std::vector<Case> const cases{
        {{4, 3}, {}, 7},
        {{4, 3}, {false, true, false, false, false}, 7},   // middle segment failed: its ends stay
        {{4, 3}, {true, false, false, false, false}, 6},   // first vertex lost with its segment
        {{4, 3}, {false, false, true, false, false}, 6},   // last vertex of strand 0 lost
        {{4, 3}, {true, true, true, false, false}, 3},     // strand 0 gone
        {{4, 1, 3}, {false, false, false, false, true}, 6}, // a strand of one vertex has no segment
    };
    // A vertex reaches the grid once if any active segment touches it; in case 3 vertex 0 is
    // touched only by failed segment 0.
    for (Case const& c : cases) {
        MeshGridPiece p = strandSet(c.lengths, c.failed, {0.05f, 0.05f, 0.05f});
        p.samples.clear();
        // Samples are dropped so that node mass counts vertices only.
        p.noSamples(uint32_t(strandSegments(p.strandOffsets).size()));
        PointData d;
        for (std::size_t i = 0; i < p.points.size(); ++i) {
            d.vertexMass.push_back(1.0f);
            d.vertexVelocity.push_back({1, 0, 0});
            d.vertexGradient.push_back(float3x3::zero());
        }
        Scene s({p}, {d});
        MeshGridTopology const t = topologyOf(s, 0.1f);
        Splat const out = splat(s, t);
        double mass = 0;
        for (float m : out.mass) mass += m;
        EXPECT_NEAR(mass, c.vertices, 1e-5) << c.vertices;
    }
}

TEST(MeshGridMassMomentum, SameBitsFromEveryThreadCount) {
    for (bool tears : {false, true}) {
        Scene s = mixedScene(11, tears);
        MeshGridTopology const t = topologyOf(s, 0.05f);
        Splat const one = withThreads(1, [&] { return splat(s, t); });
        // The scene must be large enough for several threads to split the work.
        ASSERT_GT(one.mass.size(), 100u);
        Helio::Array<float3> velocity(one.mass.size());
        for (std::size_t i = 0; i < velocity.size(); ++i)
            velocity[i] = one.mass[i] > 0 ? one.momentum[i] * (1.0f / one.mass[i]) : float3{0, 0, 0};
        // The gather writes into objects of its own, so that the splat inputs stay put.
        Scene out(s.pieces, s.data);
        withThreads(1, [&] { gather(out, t, velocity); });
        // v1 and g1 are copies, not references, so the later gathers into other scenes cannot
        // change them.
        auto const v1 = arrayOf<float3>(*out.geometry[0], G::sPointVelocity);
        auto const g1 = arrayOf<float3x3>(*out.samples[2], "point_velocity_gradient");
        for (int threads : kThreadCounts) {
            Splat const other = withThreads(threads, [&] { return splat(s, t); });
            EXPECT_TRUE(sameBits(one.mass, other.mass)) << threads;
            EXPECT_TRUE(sameBits(one.momentum, other.momentum)) << threads;
            EXPECT_TRUE(sameBits(one.massPosition, other.massPosition)) << threads;
            // A fresh scene for each gather, so every thread count starts from the same point
            // data.
            Scene again(s.pieces, s.data);
            withThreads(threads, [&] { gather(again, t, velocity); });
            EXPECT_TRUE(sameBits(v1, arrayOf<float3>(*again.geometry[0], G::sPointVelocity))) << threads;
            EXPECT_TRUE(sameBits(g1, arrayOf<float3x3>(*again.samples[2], "point_velocity_gradient"))) << threads;
        }
    }
}

TEST(MeshGridMassMomentum, ClaimedVerticesGoToTheSmallestActiveElement) {
    // A large torn cloth and strands with failures, claimed with several threads: every
    // touched vertex belongs to the smallest active element touching it, untouched ones
    // to none.
    std::vector<MeshGridPiece> pieces{cloth(60, 0.1f, 0.0f, 3, 5),
                                      strandSet(std::vector<uint32_t>(200, 7), std::vector<bool>(1200, false), {0, 0, 0})};
    // Every fourth segment, starting at segment 1, fails; the 200 strands of 7 points make 1200
    // segments.
    for (std::size_t s = 0; s < pieces[1].elementCount(); ++s) pieces[1].failed[s] = s % 4 == 1;
    Random rng(2);
    std::vector<PointData> data;
    for (auto const& p : pieces) data.push_back(randomData(p, rng));
    Scene const scene(pieces, data);
    MeshGridTopology const t = topologyOf(scene, 0.07f);
    for (int threads : kThreadCounts) {
        std::vector<Tarnis::MeshGridObjectView> views;
        for (std::size_t k = 0; k < pieces.size(); ++k)
            views.emplace_back(*scene.geometry[k], pieces[k].elementCount(), true);
        // Claims are written into each view: each vertex to the smallest active element touching
        // it, else 0xFFFFFFFF.
        withThreads(threads, [&] { Tarnis::MeshGridKernel::claimVertices(t, views); });
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            MeshGridPiece const& p = pieces[k];
            std::vector<uint32_t> expected(p.points.size(), 0xFFFFFFFFu);
            auto segments = strandSegments(p.strandOffsets);
            for (uint32_t e = 0; e < p.elementCount(); ++e) {
                if (k == 0 ? p.torn[e] : p.failed[e]) continue;
                std::vector<uint32_t> touched;
                if (k == 0)
                    touched.assign(p.triVertices.begin() + 3 * e, p.triVertices.begin() + 3 * e + 3);
                else
                    touched.assign(segments[e].begin(), segments[e].end());
                for (uint32_t u : touched) expected[u] = std::min(expected[u], e);
            }
            // Faces and segments keep their claims in separate arrays; the sheet has faces, the
            // strand set segments.
            auto const& claims = k == 0 ? views[k].faceVertexClaims : views[k].segmentVertexClaims;
            ASSERT_EQ(claims.size(), expected.size());
            for (std::size_t u = 0; u < expected.size(); ++u) ASSERT_EQ(claims[u], expected[u]) << k << " " << u;
        }
    }
}

TEST(MeshGridMassMomentum, SizeMismatchesOnlyLog) {
    Scene s = mixedScene(3, true);
    MeshGridTopology const t = topologyOf(s, 0.07f);
    struct Case {
        bool sample;
        char const* property;
        char const* message;
    };
    std::vector<Case> const cases{
        {true, "point_mass", "sample_position and  sample_mass have different sizes"},
        {true, G::sPointVelocity, "sample_position and  sample_velocity have different sizes"},
        {true, "point_velocity_gradient", "sample_position and  sample_velocity_gradient have different sizes"},
        {false, "point_mass", "vertex_position and  vertex_mass have different sizes"},
        {false, G::sPointVelocity, "vertex_position and  vertex_velocity have different sizes"},
        {false, "point_velocity_gradient", "vertex_position and  vertex_velocity_gradient have different sizes"},
    };
    for (Case const& c : cases) {
        // The copy shares the other objects; only object 1 is swapped for an edited copy below.
        Scene broken = s;
        Korvex::Object copy = c.sample ? *broken.samples[1] : *broken.geometry[1];
        // With the property gone its size is 0 against the positions, which the splat reports.
        copy.erase(c.property); // missing: size 0 against the positions
        (c.sample ? broken.samples[1] : broken.geometry[1]) =
            Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(copy));
        Splat out;
        // After the error the mass output keeps its earlier size and values, and the empty outputs
        // stay empty.
        out.mass.resize(3, 7.0f);
        Helio::RecordingRuntimeServices services;
        Tarnis::computeMeshGridMassMomentum(broken.geometry, broken.samples, t, out.mass, out.momentum,
                                            out.massPosition, &services);
        auto const messages = services.messages();
        ASSERT_EQ(messages.size(), 1u) << c.message;
        EXPECT_EQ(messages[0].category, Helio::RuntimeMessageCategory::Error);
        // The logged text is the message as given, with the function name and a line break
        // appended.
        EXPECT_EQ(std::string(messages[0].text.c_str()), std::string(c.message) + " in computeMeshGridMassMomentum\n");
        EXPECT_EQ(out.mass.size(), 3u);
        EXPECT_EQ(out.mass[2], 7.0f);
        EXPECT_TRUE(out.momentum.empty() && out.massPosition.empty());
    }
}

TEST(MeshGridMassMomentum, EmptyTopologyEmptiesAndMissingObjectsStillSize) {
    Scene s = mixedScene(5, false);
    Splat out;
    // Presized so that the empty topology is seen to clear the outputs.
    out.mass.resize(4);
    out.momentum.resize(4);
    MeshGridTopology empty;
    Tarnis::computeMeshGridMassMomentum(s.geometry, s.samples, empty, out.mass, out.momentum, out.massPosition, nullptr);
    EXPECT_TRUE(out.mass.empty() && out.momentum.empty() && out.massPosition.empty());
    // A topology with nodes but no objects handed in: outputs sized, all zero.
    MeshGridTopology const t = topologyOf(s, 0.07f);
    Helio::Array<Helio::Ptr<Korvex::Object>> none;
    // With no objects nothing is splatted, yet the outputs are sized to the duplicates and zeroed.
    Tarnis::computeMeshGridMassMomentum(none, none, t, out.mass, out.momentum, out.massPosition, nullptr);
    ASSERT_EQ(out.mass.size(), t.getNumberOfDuplicates());
    ASSERT_EQ(out.massPosition.size(), t.getNumberOfDuplicates());
    for (float m : out.mass) EXPECT_EQ(m, 0.0f);
    Helio::Array<float3> pos;
    Tarnis::computeMeshGridPosition(empty, pos);
    EXPECT_TRUE(pos.empty());
}

TEST(MeshGridPosition, DuplicatesSitAtTheirNode) {
    Scene const s = mixedScene(2, true);
    MeshGridTopology const t = topologyOf(s, 0.07f);
    Helio::Array<float3> pos;
    for (int threads : kThreadCounts) {
        withThreads(threads, [&] { Tarnis::computeMeshGridPosition(t, pos); });
        ASSERT_EQ(pos.size(), t.getNumberOfDuplicates());
        // Every duplicate of node n lies between its offset and the next node's, all at the node's
        // coordinates times dx, exactly.
        for (uint32_t n = 0; n < t.m_node_count; ++n)
            for (uint32_t d = t.m_duplicate_offset[n]; d < t.m_duplicate_offset[n + 1]; ++d) {
                auto const c = t.m_node_indices[n];
                ASSERT_TRUE(pos[d] == (float3{float(c.x) * 0.07f, float(c.y) * 0.07f, float(c.z) * 0.07f}));
            }
    }
}

TEST(MeshGridGather, UniformAndLinearNodeVelocities) {
    Scene s = mixedScene(9, true);
    float const dx = 0.07f;
    MeshGridTopology const t = topologyOf(s, dx);
    Helio::Array<float3> pos;
    Tarnis::computeMeshGridPosition(t, pos);
    float3 const u{0.3f, -1.25f, 2.0f};
    // One velocity for all duplicates: any point reached must get it back with a zero gradient.
    Helio::Array<float3> velocity(pos.size(), u);
    gather(s, t, velocity);
    int written = 0;
    for (std::size_t k = 0; k < s.pieces.size(); ++k)
        for (Korvex::Object const* o : {s.geometry[k].get(), s.samples[k].get()}) {
            auto const& v = arrayOf<float3>(*o, G::sPointVelocity);
            auto const& g = arrayOf<float3x3>(*o, "point_velocity_gradient");
            for (std::size_t i = 0; i < v.size(); ++i) {
                float3 const e = v[i] - u;
                // Points not reached keep their random velocity, far from u, and are left out.
                if (!(std::fabs(e.x) + std::fabs(e.y) + std::fabs(e.z) < 1e-5f)) continue; // not reached
                ++written;
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) EXPECT_NEAR(g[i].row[r][c], 0.0f, 2e-4f);
            }
        }
    EXPECT_GT(written, 500);

    // u(x) = a + G x: velocity and gradient G back at every gathered point.
    float3x3 const Gm = matrix(0.5f, -1.0f, 0.25f, 2.0f, 0.0f, -0.75f, 1.5f, 0.3f, -0.2f);
    float3 const a{0.1f, 0.2f, -0.3f};
    for (std::size_t i = 0; i < pos.size(); ++i) {
        float3 v = a;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) v[r] += Gm.row[c][r] * pos[i][c];
        velocity[i] = v;
    }
    gather(s, t, velocity);
    for (std::size_t k = 0; k < s.pieces.size(); ++k) {
        auto const [x, v, g] = gathered(*s.samples[k]);
        MeshGridPiece const& p = s.pieces[k];
        for (uint32_t e = 0; e < p.elementCount(); ++e) {
            bool const inactive = p.triVertices.empty() ? (e < p.failed.size() && p.failed[e])
                                                        : (e < p.torn.size() && p.torn[e]);
            // Samples of torn or failed elements are not written and keep their old data.
            if (inactive) continue;
            for (uint32_t i = p.sampleOffsets[e]; i < p.sampleOffsets[e + 1]; ++i) {
                for (int r = 0; r < 3; ++r) {
                    float expected = a[r];
                    for (int c = 0; c < 3; ++c) expected += Gm.row[c][r] * x[i][c];
                    ASSERT_NEAR(v[i][r], expected, 1e-4f);
                    // Gradients get a looser tolerance than velocities.
                    for (int c = 0; c < 3; ++c) ASSERT_NEAR(g[i].row[c][r], Gm.row[c][r], 2e-3f);
                }
            }
        }
    }
}

TEST(MeshGridGather, SplatThenGatherReproducesAnAffineField) {
    float3x3 const Gm = matrix(0.4f, 0.1f, -0.2f, -0.3f, 0.6f, 0.0f, 0.2f, -0.5f, 0.3f);
    float3 const a{1.0f, -0.5f, 0.25f};
    std::vector<MeshGridPiece> pieces{cloth(10, 0.1f, 0.0f, 4, 1), strandSet({5, 4}, {false, false, true}, {0.1f, 0.2f, 0.0f})};
    std::vector<PointData> data;
    for (auto const& p : pieces) data.push_back(affineData(p, a, Gm));
    Scene s(pieces, data);
    MeshGridTopology const t = topologyOf(s, 0.06f);
    Splat const out = splat(s, t);
    Helio::Array<float3> velocity(out.mass.size());
    // Node velocity is momentum over mass for each duplicate.
    for (std::size_t i = 0; i < velocity.size(); ++i) velocity[i] = out.momentum[i] * (1.0f / out.mass[i]);
    // Scramble the point data so that only what the gather writes can match.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        Helio::Array<float3> junk(pieces[k].points.size(), float3{9, 9, 9});
        // Every vertex velocity is set to (9, 9, 9), so only vertices the gather reaches lose it.
        G::setArrayProperty(s.geometryObject(k), G::sPointVelocity, junk);
    }
    gather(s, t, velocity);
    int checked = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        auto const& v = arrayOf<float3>(*s.geometry[k], G::sPointVelocity);
        auto const& g = arrayOf<float3x3>(*s.geometry[k], "point_velocity_gradient");
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == float3{9, 9, 9}) continue; // not reached (torn or failed all round)
            ++checked;
            for (int r = 0; r < 3; ++r) {
                // Splat then gather of an affine field gives the original vertex velocities and
                // the gradient back.
                EXPECT_NEAR(v[i][r], data[k].vertexVelocity[i][r], 2e-5f);
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(g[i].row[c][r], Gm.row[c][r], 2e-3f);
            }
        }
    }
    EXPECT_GT(checked, 100);
}

TEST(MeshGridGather, ConstraintWeights) {
    MeshGridPiece p = cloth(3, 0.1f, 0.0f, 0, 4);
    Random rng(1);
    Scene s({p}, {randomData(p, rng)});
    MeshGridTopology const t = topologyOf(s, 0.07f);
    Helio::Array<float3> velocity(t.getNumberOfDuplicates(), float3{1, 2, 3});
    // Vertex 0 at 1.0 is kept, vertex 1 at 0.999 is written; samples held by a plain 1.0.
    Helio::Array<float> w(p.points.size(), 0.0f);
    w[0] = 1.0f;
    w[1] = 0.999f;
    G::setArrayProperty(s.geometryObject(0), "point_constraint_weight", w);
    // A single float rather than an array applies to every sample of the object.
    s.sampleObject(0).set("point_constraint_weight", Helio::Any(1.0f));
    gather(s, t, velocity);
    auto const& v = arrayOf<float3>(*s.geometry[0], G::sPointVelocity);
    EXPECT_TRUE(v[0] == s.data[0].vertexVelocity[0]);
    EXPECT_NEAR(v[1].z, 3.0f, 1e-5f);
    EXPECT_NEAR(v[5].y, 2.0f, 1e-5f);
    auto const& sv = arrayOf<float3>(*s.samples[0], G::sPointVelocity);
    for (std::size_t i = 0; i < sv.size(); ++i) ASSERT_TRUE(sv[i] == s.data[0].sampleVelocity[i]);
    // A plain weight below 1 gathers every sample.
    s.sampleObject(0).set("point_constraint_weight", Helio::Any(0.5f));
    gather(s, t, velocity);
    auto const& sv2 = arrayOf<float3>(*s.samples[0], G::sPointVelocity);
    // At 0.5 every sample gets the node velocity.
    for (std::size_t i = 0; i < sv2.size(); ++i) ASSERT_NEAR(sv2[i].x, 1.0f, 1e-5f);
}

TEST(MeshGridGather, OverlappingSheetsKeepTheirOwnDuplicates) {
    // Two identical sheets, not connected: no duplicate mixes them.
    MeshGridPiece const p = cloth(6, 0.1f, 0.0f, 0, 8);
    Random rng(3);
    Scene s({p, p}, {randomData(p, rng), randomData(p, rng)});
    MeshGridTopology const t = topologyOf(s, 0.08f);
    std::vector<int> const owner = duplicateObjects(t);
    Helio::Array<float3> velocity(t.getNumberOfDuplicates());
    for (std::size_t d = 0; d < owner.size(); ++d) {
        // No duplicate is shared by the two sheets or left without an owner.
        ASSERT_GE(owner[d], 0);
        velocity[d] = owner[d] == 0 ? float3{1, 0, 0} : float3{0, 0, -1};
    }
    gather(s, t, velocity);
    auto const& a = arrayOf<float3>(*s.geometry[0], G::sPointVelocity);
    auto const& b = arrayOf<float3>(*s.geometry[1], G::sPointVelocity);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].x, 1.0f, 1e-5f);
        EXPECT_NEAR(a[i].z, 0.0f, 1e-6f);
        EXPECT_NEAR(b[i].x, 0.0f, 1e-6f);
        EXPECT_NEAR(b[i].z, -1.0f, 1e-5f);
    }
    // The splat keeps the two sheets' masses apart as well.
    Splat const out = splat(s, t);
    double m[2] = {0, 0};
    // Summing mass per owning sheet checks that the splat keeps the sheets apart.
    for (std::size_t d = 0; d < owner.size(); ++d) m[owner[d]] += out.mass[d];
    EXPECT_NEAR(m[0], expectedMass(p, s.data[0]), 1e-4 * m[0]);
    EXPECT_NEAR(m[1], expectedMass(p, s.data[1]), 1e-4 * m[1]);
}

/// The duplicate of every (node, element) pair of the record, read plainly from its
/// arrays: key (node x, y, z, global element).
std::map<std::array<int64_t, 4>, uint32_t> duplicateMap(MeshGridTopology const& t) {
    // Node coordinates are the tile origin plus the local index split x fastest: v % 5, (v / 5) %
    // 5, v / 25.
    std::map<std::array<int64_t, 4>, uint32_t> duplicateOf;
    for (std::size_t tile = 0; tile < t.tileCount(); ++tile) {
        auto const pair = std::as_const(*t.m_pair_offsets).tileData({tile, 12});
        auto const slot = std::as_const(*t.m_node_slots).tileData({tile, 12});
        Korvex::Math::int3 const o = t.m_container->tile({tile, 12}).origin;
        for (int v = 0; v < 125; ++v)
            for (int i = pair[v]; i < pair[v + 1]; ++i) {
                uint64_t const node = t.m_tile_node_offsets[tile] + uint64_t(slot[v]);
                std::array<int64_t, 4> const key{o.x + v % 5, o.y + (v / 5) % 5, o.z + v / 25,
                                                 t.m_tile_incidence_elements[tile][std::size_t(i)]};
                duplicateOf[key] = t.m_duplicate_offset[node] + t.m_tile_incidence_duplicates[tile][std::size_t(i)];
            }
    }
    return duplicateOf;
}

/// Calls f(ox, oy, oz, duplicate) for each node of the stencil `st` that element `id`
/// has a duplicate at, in stencil order; returns how many nodes it has none at.
template <class F>
int forEachStencilDuplicate(std::map<std::array<int64_t, 4>, uint32_t> const& duplicateOf,
                            Tarnis::MeshGridKernel::PointStencil const& st, int64_t id, F&& f) {
    // Walks the 27 nodes from the stencil's base, z fastest; nodes where the element has no
    // incidence are counted and skipped.
    int missing = 0;
    for (int ox = 0; ox < 3; ++ox)
        for (int oy = 0; oy < 3; ++oy)
            for (int oz = 0; oz < 3; ++oz) {
                auto const it = duplicateOf.find({st.base.x + ox, st.base.y + oy, st.base.z + oz, id});
                if (it == duplicateOf.end())
                    ++missing;
                else
                    f(ox, oy, oz, it->second);
            }
    return missing;
}

/// Moves the samples of every other face of the first piece by (0.6, 0, 0.45) dx.
void moveSamples(Scene& s, float dx) {
    // Only the sample object's positions change; the point data and the record built before stay
    // as they were, so some stencils leave their element's node box.
    MeshGridPiece const& first = s.pieces[0];
    Helio::Array<float3> moved = MeshGridPiece::array(first.samples);
    for (uint32_t e = 1; e < first.elementCount(); e += 2)
        for (uint32_t i = first.sampleOffsets[e]; i < first.sampleOffsets[e + 1]; ++i)
            moved[i] += float3{0.6f * dx, 0.0f, 0.45f * dx};
    G::setArrayProperty(s.sampleObject(0), G::sPointPosition, moved);
}

TEST(MeshGridMassMomentum, SameBitsAsAPlainSplatAlsoForMovedPoints) {
    // Two crumpled sheets without tears (each vertex goes to the face of its first
    // corner), some samples moved after the build. The plain splat walks the elements in
    // ascending order and finds each (node, element) duplicate in a map: every duplicate
    // then receives the same additions in the same order as from the tiled splat.
    Random rng(5);
    std::vector<MeshGridPiece> pieces{cloth(9, 0.1f, 0.0f, 0, 4), cloth(6, 0.13f, 0.03f, 0, 6)};
    std::vector<PointData> data;
    for (auto const& p : pieces) data.push_back(randomData(p, rng));
    Scene s(pieces, data);
    float const dx = 0.06f;
    MeshGridTopology const t = topologyOf(s, dx);
    auto const duplicateOf = duplicateMap(t);
    moveSamples(s, dx);
    Splat const out = splat(s, t);

    std::size_t const n = t.getNumberOfDuplicates();
    std::vector<float> mass(n, 0.0f);
    std::vector<float3> momentum(n, float3{0, 0, 0}), massPosition(n, float3{0, 0, 0});
    int dropped = 0;
    auto splatPoint = [&](int64_t id, float3 const& x, float m, float3 const& vel, float3x3 const& grad) {
        Tarnis::MeshGridKernel::PointStencil st;
        // The stencil gives the base node, per-axis weights w and the point's offset f from the
        // base in cells.
        ASSERT_TRUE(Tarnis::MeshGridKernel::pointStencil(x, t.m_inv_dx, st));
        float g[9];
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) g[3 * c + r] = grad.row[c][r] * dx;
        dropped += forEachStencilDuplicate(duplicateOf, st, id, [&](int ox, int oy, int oz, uint32_t dup) {
            float const w = st.w[0][ox] * st.w[1][oy] * st.w[2][oz] * m;
            float const d[3] = {float(ox) - st.f[0], float(oy) - st.f[1], float(oz) - st.f[2]};
            mass[dup] += w;
            for (int r = 0; r < 3; ++r)
                momentum[dup][r] += w * (vel[r] + (g[r] * d[0] + g[3 + r] * d[1] + g[6 + r] * d[2]));
            for (int r = 0; r < 3; ++r) massPosition[dup][r] -= w * d[r];
        });
    };
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        MeshGridPiece const& p = pieces[k];
        auto const& xs = arrayOf<float3>(*s.samples[k], G::sPointPosition);
        // Each vertex goes with the face holding its smallest corner; without tears that face is
        // always active.
        std::vector<uint32_t> firstCorner(p.points.size(), Tarnis::kNoElement);
        for (uint32_t c = 0; c < p.triVertices.size(); ++c)
            firstCorner[p.triVertices[c]] = std::min(firstCorner[p.triVertices[c]], c);
        for (uint32_t e = 0; e < p.elementCount(); ++e) {
            // The global element id is the object's element offset in the record plus the local
            // index.
            int64_t const id = int64_t(t.m_element_offsets[k] + e);
            for (uint32_t c = 3 * e; c < 3 * e + 3; ++c) {
                uint32_t const u = p.triVertices[c];
                if (firstCorner[u] == c)
                    splatPoint(id, p.points[u], data[k].vertexMass[u], data[k].vertexVelocity[u],
                               data[k].vertexGradient[u]);
            }
            for (uint32_t i = p.sampleOffsets[e]; i < p.sampleOffsets[e + 1]; ++i)
                splatPoint(id, xs[i], data[k].sampleMass[i], data[k].sampleVelocity[i], data[k].sampleGradient[i]);
        }
    }
    // Stencil nodes without a duplicate for the element are dropped; the moved samples should
    // cause many.
    EXPECT_GT(dropped, 100) << "the moved samples should reach nodes their elements do not touch";
    ASSERT_EQ(out.mass.size(), n);
    EXPECT_EQ(std::memcmp(out.mass.data(), mass.data(), n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(out.momentum.data(), momentum.data(), n * sizeof(float3)), 0);
    EXPECT_EQ(std::memcmp(out.massPosition.data(), massPosition.data(), n * sizeof(float3)), 0);
}

TEST(MeshGridGather, SameBitsAsAPlainLookupAlsoForMovedPoints) {
    // Every sample's velocity and gradient, bit for bit, against a gather whose duplicate
    // of each (node, element) pair comes from a plain map of the record; with the samples
    // of every other face of the first sheet moved after the build, so that some of their
    // stencil nodes lie outside their element's node box (those the element has no
    // incidence at contribute nothing).
    Scene s = mixedScene(21, false);
    float const dx = 0.07f;
    MeshGridTopology const t = topologyOf(s, dx);
    auto const duplicateOf = duplicateMap(t);
    Helio::Array<float3> velocity(t.getNumberOfDuplicates());
    // Distinct values per duplicate, so a wrong duplicate shows in the bits.
    for (std::size_t d = 0; d < velocity.size(); ++d)
        velocity[d] = {std::sin(float(d)), std::cos(0.7f * float(d)), 1e-3f * float(d)};

    moveSamples(s, dx);
    gather(s, t, velocity);

    int outside = 0;
    for (std::size_t k = 0; k < s.pieces.size(); ++k) {
        auto const [x, v, g] = gathered(*s.samples[k]);
        MeshGridPiece const& p = s.pieces[k];
        for (uint32_t e = 0; e < p.elementCount(); ++e) {
            int64_t const id = int64_t(t.m_element_offsets[k] + e);
            for (uint32_t i = p.sampleOffsets[e]; i < p.sampleOffsets[e + 1]; ++i) {
                Tarnis::MeshGridKernel::PointStencil st;
                ASSERT_TRUE(Tarnis::MeshGridKernel::pointStencil(x[i], t.m_inv_dx, st));
                // u sums weighted node velocities; B sums weighted velocity times cell offset,
                // stored by axis c like g above.
                float3 u{0, 0, 0};
                float B[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
                outside += forEachStencilDuplicate(duplicateOf, st, id, [&](int ox, int oy, int oz, uint32_t dup) {
                    float3 const n = velocity[dup];
                    float const w = st.w[0][ox] * st.w[1][oy] * st.w[2][oz];
                    float const d[3] = {float(ox) - st.f[0], float(oy) - st.f[1], float(oz) - st.f[2]};
                    u += w * n;
                    for (int c = 0; c < 3; ++c)
                        for (int r = 0; r < 3; ++r) B[3 * c + r] += w * n[r] * d[c];
                });
                ASSERT_EQ(std::memcmp(&v[i], &u, sizeof u), 0) << "object " << k << " sample " << i;
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 3; ++r) {
                        // The gradient is B scaled by 4 / dx.
                        float const expected = 4.0f * t.m_inv_dx * B[3 * c + r];
                        ASSERT_EQ(std::memcmp(&g[i].row[c][r], &expected, sizeof expected), 0);
                    }
            }
        }
    }
    EXPECT_GT(outside, 100) << "the moved samples should reach nodes their elements do not touch";
}

TEST(MeshGridGather, BadSizesOnlyLog) {
    Scene s = mixedScene(4, false);
    MeshGridTopology const t = topologyOf(s, 0.07f);
    Helio::Array<float3> velocity(t.getNumberOfDuplicates(), float3{5, 5, 5});
    // A copy, so the checks can see whether a failing gather changed object 0.
    auto const before = arrayOf<float3>(*s.geometry[0], G::sPointVelocity);
    auto check = [&](Scene& scene, Helio::Array<float3> const& v, std::string const& message) {
        Helio::RecordingRuntimeServices services;
        gather(scene, t, v, &services);
        auto const messages = services.messages();
        ASSERT_EQ(messages.size(), 1u) << message;
        EXPECT_EQ(std::string(messages[0].text.c_str()), message + " in gatherMeshGridVelocity\n");
        // A failing gather logs one error and leaves the point velocities as they were.
        EXPECT_TRUE(sameBits(before, arrayOf<float3>(*scene.geometry[0], G::sPointVelocity))) << message;
    };
    // One value short of the duplicates.
    Helio::Array<float3> shorter(velocity.size() - 1);
    check(s, shorter, "node_velocity is incorrect size");
    struct Case {
        bool sample;
        char const* property;
        char const* message;
    };
    for (Case const& c : std::vector<Case>{
             {true, G::sPointVelocity, "sample_position and  sample_velocity have different sizes"},
             {true, "point_velocity_gradient", "sample_position and  sample_affine_velocity have different sizes"},
             {false, G::sPointVelocity, "vertex_position and  vertex_velocity have different sizes"},
             {false, "point_velocity_gradient", "vertex_position and  vertex_affine_velocity have different sizes"}}) {
        Scene broken = s;
        // Object 2 is the strand set; its property is replaced by a one-element array of the right
        // type.
        Korvex::Object copy = c.sample ? *broken.samples[2] : *broken.geometry[2];
        Helio::Array<float3> one(1);
        Helio::Array<float3x3> oneMatrix(1);
        if (std::string(c.property) == G::sPointVelocity)
            G::setArrayProperty(copy, c.property, one);
        else
            G::setArrayProperty(copy, c.property, oneMatrix);
        (c.sample ? broken.samples[2] : broken.geometry[2]) =
            Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(copy));
        check(broken, velocity, c.message);
    }
}

TEST(MeshGridMassMomentum, DiagnosticLinesTimersAndCancellation) {
    Scene s = mixedScene(6, true);
    MeshGridTopology const t = topologyOf(s, 0.07f);
    Nexil::Logger::clearDebugText();
    // Level 1 writes the diagnostic lines below into the debug text.
    Nexil::Logger::setVerboseLevel(1);
    // Timer counts before the calls, so only the increments are checked.
    unsigned const calls = Nexil::Logger::timerCount("MPM::mesh_grid");
    unsigned const positions = Nexil::Logger::timerCount("MPM::mesh_grid.computeNodePositions");
    unsigned const gathers = Nexil::Logger::timerCount("MPM::mesh_grid.gatherElementVelocity_tile_tree");
    Splat const out = splat(s, t);
    Helio::Array<float3> pos;
    Tarnis::computeMeshGridPosition(t, pos);
    gather(s, t, pos);
    Nexil::Logger::setVerboseLevel(0);
    std::string const text = Nexil::Logger::debugText();
    Nexil::Logger::clearDebugText();
    for (char const* line :
         {": splatElementMassMomentum.in_sample_offsets[0].size = ", ": splatElementMassMomentum.in_sample_position[2].hash = ",
          ": splatElementMassMomentum.in_vertex_affine_velocity[1].size = ",
          ": splatElementMassMomentum.getNumberOfDuplicates() = ", ": splatElementMassMomentum.node_mass.hash = ",
          ": splatElementMassMomentum.node_mass_position.size = ", ": gatherElementVelocity.in_sample_positions[1].size = ",
          ": gatherElementVelocity.out_vertex_affine_velocity[2].hash = ", ": gatherElementVelocity.node_velocity.hash = "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    std::string const dupLine = ": splatElementMassMomentum.getNumberOfDuplicates() = " +
                                std::to_string(t.getNumberOfDuplicates()) + "\n";
    EXPECT_NE(text.find(dupLine), std::string::npos);
    // The position call adds to its own timer, not to this one.
    EXPECT_EQ(Nexil::Logger::timerCount("MPM::mesh_grid"), calls + 2); // the splat and the gather
    EXPECT_EQ(Nexil::Logger::timerCount("MPM::mesh_grid.computeNodePositions"), positions + 1);
    EXPECT_EQ(Nexil::Logger::timerCount("MPM::mesh_grid.gatherElementVelocity_tile_tree"), gathers + 1);
    // Level 0 writes nothing.
    splat(s, t);
    EXPECT_TRUE(Nexil::Logger::debugText().empty());

    for (int threads : {1, 2}) {
        withThreads(threads, [&] {
            // Set before the call, so each stage throws with KVX::exceptionMessage.
            Helio::setJobCancelled(true);
            Splat o;
            EXPECT_THROW(
                {
                    try {
                        Tarnis::computeMeshGridMassMomentum(s.geometry, s.samples, t, o.mass, o.momentum,
                                                            o.massPosition, nullptr);
                    } catch (std::runtime_error const& e) {
                        EXPECT_STREQ(e.what(), KVX::exceptionMessage.c_str());
                        throw;
                    }
                },
                std::runtime_error);
            EXPECT_THROW(gather(s, t, pos), std::runtime_error);
            Helio::setJobCancelled(false);
        });
    }
    // After the flag is cleared the splat gives the same bits as before.
    EXPECT_TRUE(sameBits(splat(s, t).mass, out.mass));
}

// A host cancels from a thread of its own while a stage runs. Wherever the cancellation
// lands, after whichever parallel loop, the stage either finishes or throws the
// cancellation message, and the next uncancelled call gives exactly what a call on a
// fresh record gives. The delays spread over the length of one uncancelled call, so the
// cancellation lands before, during and after the stage. The duplicate collision runs
// isolated and never stops for a cancellation: it finishes with the same result.
TEST(MeshGridStages, CancellationFromAnotherThreadAtAnyPoint) {
    using Clock = std::chrono::steady_clock;
    // Torn sheets and strands for split nodes, and a large sheet so that each stage runs
    // long enough (milliseconds) for a cancellation to land between its loops.
    Random rng(17);
    // The last sheet is large so that each stage lasts long enough for a cancellation to land
    // between its loops.
    std::vector<MeshGridPiece> pieces{cloth(12, 0.1f, 0.0f, 5, 17), cloth(7, 0.13f, 0.02f, 3, 18),
                                      strandSet({4, 1, 6, 2, 5},
                                                {false, true, false, false, true, false, false, true, false},
                                                {0.2f, 0.1f, 0.05f}),
                                      cloth(90, 0.012f, 0.5f, 0, 19)};
    std::vector<PointData> data;
    for (auto const& p : pieces) data.push_back(randomData(p, rng));
    Scene s(pieces, data);
    float const dx = 0.03f;
    MeshGridTopology const fresh = topologyOf(s, dx);
    Helio::Array<float3> expectedPositions;
    Tarnis::computeMeshGridPosition(fresh, expectedPositions);
    Helio::Array<float3> velocity(expectedPositions.size());
    for (std::size_t i = 0; i < velocity.size(); ++i) velocity[i] = {0.1f * float(i % 7), -1.0f, 0.2f * float(i % 3)};
    auto gathered = [&] {
        std::vector<Helio::Array<float3>> out;
        for (std::size_t k = 0; k < s.pieces.size(); ++k)
            for (Korvex::Object const* o : {s.geometry[k].get(), s.samples[k].get()})
                out.push_back(arrayOf<float3>(*o, G::sPointVelocity));
        return out;
    };
    // The gather writes the point velocities the splat reads: gathered once first, every
    // later gather writes the same values and the splat sees the same inputs.
    gather(s, fresh, velocity);
    auto const expectedGather = gathered();
    Splat const expected = splat(s, fresh);
    Helio::MutablePtr<KVX::Object> noGrid;
    Helio::Array<float3> expectedCollided;
    Tarnis::collideMeshGridDuplicates(s.geometry, fresh, expected.mass, expected.momentum, expected.massPosition,
                                      expectedCollided, noGrid, nullptr);
    // The scene must split some nodes, so that the duplicate-based stages have work that differs
    // from per-node work.
    ASSERT_GT(fresh.getNumberOfDuplicates(), fresh.m_node_count); // some nodes are split
    // A rebuild on a record that holds a build keeps that build's tiles and may number
    // nodes in another order; a rebuild after a cancellation starts from an empty record.
    // Either is a correct record.
    MeshGridTopology reused = fresh;
    Tarnis::computeMeshGridTopology(s.geometry, s.samples, dx, reused, nullptr);
    Splat const expectedReused = splat(s, reused);

    enum Stage { Topology, MassMomentum, Position, Gather, Duplicates, kStages };
    // Runs stage `stage` once on `record`; true when the output matches the fresh call's.
    auto run = [&](int stage, MeshGridTopology& record) {
        switch (stage) {
        case Topology: {
            Tarnis::computeMeshGridTopology(s.geometry, s.samples, dx, record, nullptr);
            Splat const again = splat(s, record);
            // A topology rebuild may match either the fresh build or the rebuild on a used record.
            return record.m_node_count == fresh.m_node_count &&
                   ((sameBits(again.mass, expected.mass) && sameBits(again.momentum, expected.momentum)) ||
                    (sameBits(again.mass, expectedReused.mass) && sameBits(again.momentum, expectedReused.momentum)));
        }
        case MassMomentum: {
            Splat const again = splat(s, record);
            return sameBits(again.mass, expected.mass) && sameBits(again.momentum, expected.momentum) &&
                   sameBits(again.massPosition, expected.massPosition);
        }
        case Position: {
            Helio::Array<float3> positions;
            Tarnis::computeMeshGridPosition(record, positions);
            return sameBits(positions, expectedPositions);
        }
        case Gather: {
            gather(s, record, velocity);
            auto const again = gathered();
            for (std::size_t i = 0; i < again.size(); ++i)
                if (!sameBits(again[i], expectedGather[i])) return false;
            return true;
        }
        // The Duplicates stage.
        default: {
            Helio::Array<float3> collided;
            Tarnis::collideMeshGridDuplicates(s.geometry, record, expected.mass, expected.momentum,
                                              expected.massPosition, collided, noGrid, nullptr);
            return sameBits(collided, expectedCollided);
        }
        }
    };

    int cancelled = 0;
    int thrown[kStages] = {};
    for (int threads : {1, 2}) {
        withThreads(threads, [&] {
            for (int stage = 0; stage < kStages; ++stage) {
                // The stage runs once uncancelled on a copy to measure how long it takes.
                MeshGridTopology timing = fresh;
                auto const t0 = Clock::now();
                ASSERT_TRUE(run(stage, timing)) << "stage " << stage;
                auto const length = Clock::now() - t0;
                // Nine cancellation points from 0 to the full length; with two thread counts that
                // is 18 calls per stage.
                for (int point = 0; point <= 8; ++point) {
                    SCOPED_TRACE(testing::Message() << "stage " << stage << ", " << threads << " threads, point " << point);
                    // A new copy for each point, since a cancelled stage may leave the record half
                    // rebuilt.
                    MeshGridTopology record = fresh; // a record the stage may leave half rebuilt
                    std::thread host([&] {
                        std::this_thread::sleep_for(length * point / 8);
                        Helio::setJobCancelled(true);
                    });
                    bool threw = false;
                    try {
                        run(stage, record);
                    } catch (std::runtime_error const& e) {
                        EXPECT_STREQ(e.what(), KVX::exceptionMessage.c_str());
                        threw = true;
                    }
                    // Joined before clearing, so the host's set always comes before the clear.
                    host.join();
                    Helio::setJobCancelled(false);
                    cancelled += threw;
                    thrown[stage] += threw;
                    if (stage == Duplicates) {
                        EXPECT_FALSE(threw);
                    }
                    // After any cancellation, an uncancelled rerun on the same record must give
                    // the expected output.
                    EXPECT_TRUE(run(stage, record));
                }
            }
        });
    }
    EXPECT_GT(cancelled, 0);
    std::printf("cancelled calls per stage (of 18): topology %d, mass and momentum %d, positions %d, gather %d, "
                "duplicates %d\n", thrown[0], thrown[1], thrown[2], thrown[3], thrown[4]);
}

} // namespace
