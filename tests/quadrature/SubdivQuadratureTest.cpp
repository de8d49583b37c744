/*
 * Tests Tarnis::compute_subdiv_quadrature_rule, which writes four Gauss points per ptex face onto
 * a mesh object. It adds their weights, per-point shape functions with first and second
 * derivatives, and support regions listing the control vertices each point depends on. The helpers
 * here build small meshes from face vertex lists and read outputs back by component and property
 * name. The checks cover point counts and weights, partition of unity and offset consistency, and
 * the area of a flat grid. They also cover bit-for-bit agreement with OpenSubdiv's limit stencil
 * factory, identical bytes at any thread count, and that bad input only reports one message and
 * leaves the mesh untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "korvex/Geometry.h"
#include "korvex/Math.h"
#include "mpm/quadrature/SubdivQuadrature.h"
#include "tests/support/ThreadCounts.h"

#include <opensubdiv/far/stencilTableFactory.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

namespace {

namespace G = Korvex::Geometry;
using Korvex::Math::float3x2;

/// A mesh object with the given point count and faces (vertex lists).
Korvex::Object mesh(unsigned points, std::vector<std::vector<uint32_t>> const& faces) {
    // Faces are stored as a flat vertex list plus an offset array that starts at 0 and ends at the
    // total vertex count, so face f spans vertices[offsets[f]] up to vertices[offsets[f + 1]]; two
    // quads, for example, give offsets {0, 4, 8}.
    Korvex::Object m;
    G::addComponent(m, G::sPointComp, points);
    Korvex::Object* f = G::addComponent(m, G::sFaceComp, unsigned(faces.size()));
    Helio::Array<uint32_t> vertices, offsets{0};
    for (auto const& face : faces) {
        for (uint32_t v : face) vertices.push_back(v);
        offsets.push_back(uint32_t(vertices.size()));
    }
    G::setArrayProperty(*f, G::sFaceVertex, vertices, G::sFaceComp);
    G::setArrayProperty(*f, G::sFaceOffset, offsets, G::sFaceComp);
    return m;
}

/// An n x n grid of quads.
Korvex::Object quadGrid(unsigned n) {
    std::vector<std::vector<uint32_t>> faces;
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) {
            // Vertices are numbered row by row with n + 1 per row, so for n = 3 face (0, 0) is {0,
            // 1, 5, 4}, going round its unit square.
            uint32_t const v = j * (n + 1) + i;
            faces.push_back({v, v + 1, v + n + 2, v + n + 1});
        }
    return mesh((n + 1) * (n + 1), faces);
}

template <class T>
Helio::Array<T> read(Korvex::Object const& m, char const* component, char const* name) {
    Korvex::Object const* c = G::getSubObject(m, component);
    // A missing component yields an empty array rather than a failure, so reading output from a
    // mesh that got none just gives size zero.
    return c ? G::readArrayProperty<T>(*c, name) : Helio::Array<T>();
}

double totalWeight(Korvex::Object const& m) {
    // Accumulates in double before the exact EXPECT_DOUBLE_EQ comparisons.
    double total = 0;
    for (float w : read<float>(m, "quadrature_location_component", "quadrature_weights")) total += w;
    return total;
}

TEST(SubdivQuadrature, GaussConstantsAreTheStatedBits) {
    // These are the two-point Gauss-Legendre nodes on [0, 1]. The test pins the exact float bits
    // these literals round to, and factoryStencils below uses the same literals for its locations.
    float const a = 0.211324871f, b = 0.788675129f;
    uint32_t ba, bb;
    std::memcpy(&ba, &a, 4);
    std::memcpy(&bb, &b, 4);
    EXPECT_EQ(ba, 0x3E58658Cu);
    EXPECT_EQ(bb, 0x3F49E69Du);
}

TEST(SubdivQuadrature, WeightsPerFaceKind) {
    Helio::RecordingRuntimeServices services;
    Korvex::Object quads = quadGrid(3);
    // A 3 x 3 grid has 9 quads, each a single ptex face with 4 points, giving 36 points whose
    // weights sum to the parameter area 9, that is 0.25 per point.
    Tarnis::compute_subdiv_quadrature_rule(quads, services);
    EXPECT_TRUE(services.messages().empty());
    EXPECT_EQ(G::getElementCount(quads, "quadrature_location_component"), 36u);
    EXPECT_DOUBLE_EQ(totalWeight(quads), 9.0);

    // A triangle and a pentagon sharing an edge: 3 + 5 ptex faces of weight 0.0625 points.
    Korvex::Object mixed = mesh(6, {{0, 1, 2}, {0, 2, 3, 4, 5}});
    // A triangle splits into 3 ptex faces and a pentagon into 5, so 8 x 4 = 32 points. At 0.0625
    // each, the totals are 12 x 0.0625 = 0.75 and 20 x 0.0625 = 1.25.
    Tarnis::compute_subdiv_quadrature_rule(mixed, services);
    EXPECT_TRUE(services.messages().empty());
    EXPECT_EQ(G::getElementCount(mixed, "quadrature_location_component"), 32u);
    EXPECT_DOUBLE_EQ(totalWeight(mixed), 0.75 + 1.25);
    for (float w : read<float>(mixed, "quadrature_location_component", "quadrature_weights")) EXPECT_EQ(w, 0.0625f);
}

/// A closed cube of six quads (valence-3 corners).
Korvex::Object cube() {
    return mesh(8, {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}});
}

/// A closed torus of u x v quads (every vertex regular).
Korvex::Object torus(unsigned u, unsigned v) {
    std::vector<std::vector<uint32_t>> faces;
    for (unsigned j = 0; j < v; ++j)
        for (unsigned i = 0; i < u; ++i) {
            // Indices wrap modulo u and v, so the last row and column of faces reuse the first row
            // and column of vertices and the surface has no boundary; torus(6, 4) has 24 vertices
            // and 24 faces.
            auto id = [&](unsigned a, unsigned b) { return uint32_t((b % v) * u + (a % u)); };
            faces.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)});
        }
    return mesh(u * v, faces);
}

/// Every point: shape functions summing to 1 and derivative columns summing to 0; the
/// offsets consistent; support ids ascending within a region.
void expectConsistentRule(Korvex::Object const& m, std::size_t points) {
    // Each float3x2 entry is read as six consecutive floats starting at row[0].x: the value first,
    // then five derivatives. At every point the first sum must therefore be 1 and the others 0.
    auto const shapes = read<float3x2>(m, "quadrature_shape_component", "quadrature_N");
    auto const shapeOffsets = read<uint32_t>(m, "quadrature_location_component", "shape_offsets");
    auto const quadOffsets = read<uint32_t>(m, "support_region_component", "quadrature_offsets");
    auto const supportOffsets = read<uint32_t>(m, "support_region_component", "support_offsets");
    auto const ids = read<uint32_t>(m, "support_vertex_component", "support_point_id");
    // shape_offsets is an offset array over points, hence points + 1 entries ending at the number
    // of shape entries. The region arrays pair quadrature offsets over points with support offsets
    // over support vertices in the same way.
    ASSERT_EQ(shapeOffsets.size(), points + 1);
    EXPECT_EQ(shapeOffsets.back(), shapes.size());
    EXPECT_EQ(G::getElementCount(m, "quadrature_shape_component"), shapes.size());
    ASSERT_EQ(quadOffsets.size(), supportOffsets.size());
    EXPECT_EQ(G::getElementCount(m, "support_region_component"), quadOffsets.size() - 1);
    EXPECT_EQ(G::getElementCount(m, "support_vertex_component"), ids.size());
    EXPECT_EQ(quadOffsets.back(), points);
    EXPECT_EQ(supportOffsets.back(), ids.size());
    for (std::size_t q = 0; q + 1 < shapeOffsets.size(); ++q) {
        double sum[6] = {0, 0, 0, 0, 0, 0};
        for (uint32_t e = shapeOffsets[q]; e < shapeOffsets[q + 1]; ++e) {
            float const* v = &shapes[e].row[0].x;
            for (int c = 0; c < 6; ++c) sum[c] += v[c];
        }
        EXPECT_NEAR(sum[0], 1.0, 1e-5) << q;
        for (int c = 1; c < 6; ++c) EXPECT_NEAR(sum[c], 0.0, 1e-4) << q << " " << c;
    }
    for (std::size_t r = 0; r + 1 < quadOffsets.size(); ++r) {
        // Every point of a region has exactly one shape entry per support vertex of that region,
        // which lets shape entries be matched to support ids by position.
        uint32_t const length = supportOffsets[r + 1] - supportOffsets[r];
        for (uint32_t q = quadOffsets[r]; q < quadOffsets[r + 1]; ++q)
            EXPECT_EQ(shapeOffsets[q + 1] - shapeOffsets[q], length);
        // Strictly increasing ids also rule out the same vertex appearing twice in one region.
        for (uint32_t k = supportOffsets[r] + 1; k < supportOffsets[r + 1]; ++k) EXPECT_LT(ids[k - 1], ids[k]);
    }
}

TEST(SubdivQuadrature, PartitionOfUnityOnOpenClosedAndMixedMeshes) {
    Helio::RecordingRuntimeServices services;
    struct Case {
        char const* name;
        Korvex::Object m;
        std::size_t points;
    };
    // A pentagon with a triangle on two of its edges: 20 + 2 * 12 points, with boundary.
    Case cases[] = {{"grid", quadGrid(4), 64},
                    {"cube", cube(), 24},
                    {"torus", torus(6, 4), 96},
                    {"mixed", mesh(7, {{0, 1, 2, 3, 4}, {1, 0, 5}, {3, 2, 6}}), 44}};
    // Expected counts are four points per ptex face: 16, 6 and 24 quads, and 5 + 3 + 3 ptex faces
    // for the mixed mesh.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarnis::compute_subdiv_quadrature_rule(c.m, services);
        EXPECT_TRUE(services.messages().empty());
        expectConsistentRule(c.m, c.points);
    }
}

TEST(SubdivQuadrature, FlatGridIntegratesTheAreaOfItsInteriorFaces) {
    // Unit squares in the plane z = 0; the limit surface of an interior face of a regular
    // flat grid is that square, so the rule with the Jacobian |x_s x x_t| integrates 1
    // to 1 on each of them.
    constexpr unsigned n = 6;
    Helio::RecordingRuntimeServices services;
    Korvex::Object m = quadGrid(n);
    Tarnis::compute_subdiv_quadrature_rule(m, services);
    auto const shapes = read<float3x2>(m, "quadrature_shape_component", "quadrature_N");
    auto const shapeOffsets = read<uint32_t>(m, "quadrature_location_component", "shape_offsets");
    auto const weights = read<float>(m, "quadrature_location_component", "quadrature_weights");
    auto const quadOffsets = read<uint32_t>(m, "support_region_component", "quadrature_offsets");
    auto const supportOffsets = read<uint32_t>(m, "support_region_component", "support_offsets");
    auto const ids = read<uint32_t>(m, "support_vertex_component", "support_point_id");
    ASSERT_EQ(weights.size(), 4u * n * n);
    double interior = 0;
    for (std::size_t r = 0; r + 1 < quadOffsets.size(); ++r)
        for (uint32_t q = quadOffsets[r]; q < quadOffsets[r + 1]; ++q) {
            // The face index is recovered as q / 4, so points must come out four per face in face
            // order; i and j are the face's column and row. The outer ring is skipped, leaving (n
            // - 2)^2 = 16 interior faces of the 6 x 6 grid, each expected to integrate to 1.
            unsigned const face = q / 4, i = face % n, j = face / n;
            if (i == 0 || j == 0 || i + 1 == n || j + 1 == n) continue;
            double xs[2] = {0, 0}, xt[2] = {0, 0};
            for (uint32_t e = shapeOffsets[q]; e < shapeOffsets[q + 1]; ++e) {
                // Shape entry e of point q belongs to the support vertex at the same position in
                // its region, and a vertex id maps back to grid position (id % (n + 1), id / (n +
                // 1)) in the z = 0 plane.
                uint32_t const id = ids[supportOffsets[r] + (e - shapeOffsets[q])];
                double const p[2] = {double(id % (n + 1)), double(id / (n + 1))};
                for (int a = 0; a < 2; ++a) {
                    // As the factory comparison below shows, row[0].y and row[1].x hold the
                    // derivatives in s and t, so these sums are the tangents x_s and x_t.
                    xs[a] += shapes[e].row[0].y * p[a];
                    xt[a] += shapes[e].row[1].x * p[a];
                }
            }
            // The 2D cross product is the area element, and the Gauss weight scales it to this
            // point's share of the face.
            interior += weights[q] * std::fabs(xs[0] * xt[1] - xs[1] * xt[0]);
        }
    EXPECT_NEAR(interior, double((n - 2) * (n - 2)), 1e-4);
}

TEST(SubdivQuadrature, RegularInteriorFaceIsOneRegionOf16Vertices) {
    Helio::RecordingRuntimeServices services;
    Korvex::Object m = quadGrid(5);
    Tarnis::compute_subdiv_quadrature_rule(m, services);
    auto const quadOffsets = read<uint32_t>(m, "support_region_component", "quadrature_offsets");
    auto const supportOffsets = read<uint32_t>(m, "support_region_component", "support_offsets");
    // Face 12 is the centre of the 5 x 5 grid: points 48..51.
    bool found = false;
    // The region whose points run from 48 up to 52 is the centre face's, and a regular interior
    // bicubic patch depends on a 4 x 4 block of control vertices.
    for (std::size_t r = 0; r + 1 < quadOffsets.size(); ++r)
        if (quadOffsets[r] == 48 && quadOffsets[r + 1] == 52) {
            found = true;
            EXPECT_EQ(supportOffsets[r + 1] - supportOffsets[r], 16u);
        }
    EXPECT_TRUE(found);
}

/// The limit stencils of the four Gauss points of every ptex face of `m`, straight from
/// OpenSubdiv's limit stencil factory (a Catmull-Clark refiner with edge-and-corner
/// boundaries, adaptive to level 4, first and second derivatives).
std::unique_ptr<OpenSubdiv::Far::LimitStencilTableReal<float> const> factoryStencils(Korvex::Object const& m) {
    using namespace OpenSubdiv;
    // Rebuilds per-face vertex counts from the offset array, since the topology descriptor takes
    // counts rather than offsets.
    auto const vertices = read<uint32_t>(m, G::sFaceComp, G::sFaceVertex);
    auto const offsets = read<uint32_t>(m, G::sFaceComp, G::sFaceOffset);
    std::vector<int> counts;
    for (std::size_t f = 0; f + 1 < offsets.size(); ++f) counts.push_back(int(offsets[f + 1] - offsets[f]));
    // Four locations per ptex face, paired index by index: (s0, t0), (s1, t0), (s0, t1), (s1, t1).
    static float const s[4] = {0.211324871f, 0.788675129f, 0.211324871f, 0.788675129f};
    static float const t[4] = {0.211324871f, 0.211324871f, 0.788675129f, 0.788675129f};
    Far::LimitStencilTableFactoryReal<float>::LocationArrayVec locations;
    int ptex = 0;
    for (int n : counts)
        for (int k = 0; k < (n == 4 ? 1 : n); ++k) {
            Far::LimitStencilTableFactoryReal<float>::LocationArray a;
            a.ptexIdx = ptex++;
            a.numLocations = 4;
            a.s = s;
            a.t = t;
            locations.push_back(a);
        }
    Far::TopologyDescriptor descriptor;
    descriptor.numVertices = int(G::getElementCount(m, G::sPointComp));
    descriptor.numFaces = int(counts.size());
    descriptor.numVertsPerFace = counts.data();
    // The uint32 face vertices are reinterpreted as Far::Index, which needs both types to be 32
    // bits wide and every id to fit in an int.
    descriptor.vertIndicesPerFace = reinterpret_cast<Far::Index const*>(vertices.data());
    Sdc::Options options;
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_AND_CORNER);
    using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
    std::unique_ptr<Far::TopologyRefiner> refiner(
        Factory::Create(descriptor, Factory::Options(Sdc::SCHEME_CATMARK, options)));
    // Refines adaptively to level 4 with the secondary level raised to 15. Together with the
    // derivative options, these settings define the reference that the rule must reproduce bit for
    // bit.
    Far::TopologyRefiner::AdaptiveOptions adaptive(4);
    adaptive.SetSecondaryLevel(15);
    refiner->RefineAdaptive(adaptive);
    Far::LimitStencilTableFactoryReal<float>::Options stencilOptions;
    stencilOptions.generate1stDerivatives = true;
    stencilOptions.generate2ndDerivatives = true;
    return std::unique_ptr<Far::LimitStencilTableReal<float> const>(
        Far::LimitStencilTableFactoryReal<float>::Create(*refiner, locations, nullptr, nullptr, stencilOptions));
}

TEST(SubdivQuadrature, ShapeFunctionsAreTheBitsOfTheLimitStencilFactory) {
    // Regular, boundary, extraordinary and n-gon faces, and a grid of more faces than the
    // rule evaluates in one batch.
    struct Case {
        char const* name;
        Korvex::Object m;
    };
    std::vector<std::vector<uint32_t>> fan;
    // Seven quads around vertex 0 use ring vertices 1..7 and outer vertices 8..14, giving vertex 0
    // valence 7.
    for (uint32_t k = 0; k < 7; ++k) fan.push_back({0, 1 + k, 8 + k, 1 + (k + 1) % 7});
    // The large grid has 37 x 37 = 1369 quads.
    Case cases[] = {{"grid", quadGrid(5)},
                    {"cube", cube()},
                    {"torus", torus(6, 4)},
                    {"mixed", mesh(7, {{0, 1, 2, 3, 4}, {1, 0, 5}, {3, 2, 6}})},
                    {"valence 7", mesh(15, fan)},
                    {"large grid", quadGrid(37)}};
    Helio::RecordingRuntimeServices services;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto const table = factoryStencils(c.m);
        ASSERT_TRUE(table);
        Tarnis::compute_subdiv_quadrature_rule(c.m, services);
        ASSERT_TRUE(services.messages().empty());
        auto const shapes = read<float3x2>(c.m, "quadrature_shape_component", "quadrature_N");
        auto const shapeOffsets = read<uint32_t>(c.m, "quadrature_location_component", "shape_offsets");
        auto const quadOffsets = read<uint32_t>(c.m, "support_region_component", "quadrature_offsets");
        auto const supportOffsets = read<uint32_t>(c.m, "support_region_component", "support_offsets");
        auto const ids = read<uint32_t>(c.m, "support_vertex_component", "support_point_id");
        // The factory makes one stencil per location, so the rule must produce exactly one point
        // per stencil.
        ASSERT_EQ(shapeOffsets.size(), std::size_t(table->GetNumStencils()) + 1);
        std::vector<float> const* weights[6] = {&table->GetWeights(),    &table->GetDuWeights(),
                                                &table->GetDvWeights(),  &table->GetDuuWeights(),
                                                &table->GetDuvWeights(), &table->GetDvvWeights()};
        std::size_t region = 0;
        // The region index only ever moves forward, since points are stored region after region in
        // increasing order.
        for (int q = 0; q < table->GetNumStencils(); ++q) {
            while (quadOffsets[region + 1] <= uint32_t(q)) ++region;
            // The factory's entries sorted by vertex, against the rule's.
            int const first = table->GetOffsets()[std::size_t(q)], size = table->GetSizes()[std::size_t(q)];
            std::vector<int> order(static_cast<std::size_t>(size));
            for (int j = 0; j < size; ++j) order[std::size_t(j)] = first + j;
            std::sort(order.begin(), order.end(), [&](int a, int b) {
                return table->GetControlIndices()[std::size_t(a)] < table->GetControlIndices()[std::size_t(b)];
            });
            ASSERT_EQ(shapeOffsets[std::size_t(q) + 1] - shapeOffsets[std::size_t(q)], uint32_t(size)) << q;
            for (int j = 0; j < size; ++j) {
                uint32_t const e = shapeOffsets[std::size_t(q)] + uint32_t(j);
                EXPECT_EQ(ids[supportOffsets[region] + uint32_t(j)],
                          uint32_t(table->GetControlIndices()[std::size_t(order[std::size_t(j)])]));
                float const* got = &shapes[e].row[0].x;
                for (int k = 0; k < 6; ++k) {
                    float const want = (*weights[k])[std::size_t(order[std::size_t(j)])];
                    // Compared as raw bits, so even a last-place rounding difference or a
                    // differently signed zero fails.
                    uint32_t a, b;
                    std::memcpy(&a, &got[k], 4);
                    std::memcpy(&b, &want, 4);
                    EXPECT_EQ(a, b) << "point " << q << " entry " << j << " weight " << k;
                }
            }
        }
    }
}

TEST(SubdivQuadrature, SameRuleWhateverTheThreadCount) {
    Helio::RecordingRuntimeServices services;
    auto rule = [&](int threads) {
        // Each call builds a fresh 45 x 45 grid, 2025 faces and 8100 points, so no run sees
        // another's output.
        Korvex::Object m = quadGrid(45);
        TestSupport::withThreads(threads, [&] { Tarnis::compute_subdiv_quadrature_rule(m, services); });
        return m;
    };
    Korvex::Object const one = rule(1);
    // Compares raw bytes so results must be identical, not merely close, to the single-threaded
    // run.
    auto const bytes = [](auto const& a) {
        return std::vector<char>(reinterpret_cast<char const*>(a.data()),
                                 reinterpret_cast<char const*>(a.data() + a.size()));
    };
    for (int threads : TestSupport::kThreadCounts) {
        Korvex::Object const other = rule(threads);
        EXPECT_EQ(bytes(read<float3x2>(other, "quadrature_shape_component", "quadrature_N")),
                  bytes(read<float3x2>(one, "quadrature_shape_component", "quadrature_N")));
        using Name = std::pair<char const*, char const*>;
        for (auto [component, name] : {Name{"quadrature_location_component", "shape_offsets"},
                                       Name{"support_region_component", "quadrature_offsets"},
                                       Name{"support_region_component", "support_offsets"},
                                       Name{"support_vertex_component", "support_point_id"}})
            EXPECT_EQ(bytes(read<uint32_t>(other, component, name)), bytes(read<uint32_t>(one, component, name)))
                << name << " at " << threads << " threads";
    }
}

TEST(SubdivQuadrature, MissingAndInconsistentInputOnlyReport) {
    Helio::RecordingRuntimeServices services;
    Korvex::Object empty;
    // A mesh with no face component is not an error: nothing is reported and no property is added.
    Tarnis::compute_subdiv_quadrature_rule(empty, services);
    EXPECT_TRUE(services.messages().empty());
    EXPECT_EQ(empty.propertyCount(), 0u);

    // Takes the mesh by value so each case works on its own copy. It expects exactly one message
    // of category 1 whose text is the reason followed by the function name and a newline, and no
    // change to the property count.
    auto expectOnly = [&](Korvex::Object m, char const* text) {
        services.clear();
        std::size_t const before = m.propertyCount();
        Tarnis::compute_subdiv_quadrature_rule(m, services);
        auto const messages = services.messages();
        ASSERT_EQ(messages.size(), 1u) << text;
        EXPECT_EQ(int(messages[0].category), 1);
        EXPECT_STREQ(messages[0].text.c_str(), (std::string(text) + " in compute_subdiv_quadrature_rule\n").c_str());
        EXPECT_EQ(m.propertyCount(), before);
        EXPECT_FALSE(m.has("quadrature_location_component"));
    };
    Korvex::Object noOffsets = quadGrid(2);
    G::getMutableSubObject(noOffsets, G::sFaceComp)->erase(G::sFaceOffset);
    expectOnly(noOffsets, "Missing face_offset_ptr");
    Korvex::Object noVertices = quadGrid(2);
    G::getMutableSubObject(noVertices, G::sFaceComp)->erase(G::sFaceVertex);
    expectOnly(noVertices, "Missing face_vertices_ptr");
    // Vertex id 9 is out of range for a 4-point mesh.
    expectOnly(mesh(4, {{0, 1, 9, 3}}), "Invalid face_vertices");
    // A two-vertex face is reported as a bad offset array, not as bad vertices.
    expectOnly(mesh(4, {{0, 1}}), "Invalid face_offset");
    Korvex::Object shortOffsets = quadGrid(2);
    // The last offset, 20, runs past the 16 vertices of a 2 x 2 grid.
    G::setArrayProperty(*G::getMutableSubObject(shortOffsets, G::sFaceComp), G::sFaceOffset,
                        Helio::Array<uint32_t>{0, 4, 8, 12, 20}, G::sFaceComp);
    expectOnly(shortOffsets, "Invalid face_offset");

    // With the log disabled nothing is sent and the mesh is still unchanged.
    services.clear();
    // Even with the log disabled, invalid input must still be rejected without touching the mesh.
    services.setEnabled(false);
    Korvex::Object again = mesh(4, {{0, 1, 9, 3}});
    Tarnis::compute_subdiv_quadrature_rule(again, services);
    EXPECT_TRUE(services.messages().empty());
    EXPECT_FALSE(again.has("quadrature_location_component"));
}

} // namespace
