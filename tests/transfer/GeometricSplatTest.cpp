/*
 * Typed tests, run for float and double, of KvxTransfer's geometric splats: relative positions,
 * surface counts, triangle point values and signed distances to triangle meshes. Each test bins
 * points or triangles, makes the tiles with splatMass or splatTriangleArea, then calls the splat
 * under test on the same grid and checks it voxel by voxel. Signed distances are checked against
 * planes, against a brute-force closest-point search on an octahedron, and in tie cases within one
 * bin and across bins. Other tests check that a bad interpolation degree writes nothing and that
 * results are bitwise equal for 1, 2 and 4 threads.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <vector>

#include "mpm/transfer/KvxTransfer.h"
#include "tests/support/Grids.h"
#include "tests/support/ThreadCounts.h"
#include "tests/support/Views.h"

namespace {

using Korvex::Math::Vec3;
using Korvex::Math::float3;

template <class Real>
class GeometricSplat : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(GeometricSplat, Precisions);

/// Random particles in a few bins, binned and mass-splatted (which makes the tiles).
template <class Real>
struct PointScene {
    TestSupport::GridSetup<Real> setup{0.5f};
    // The degree here is replaced by the constructor's own argument.
    Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer{2};
    std::vector<float3> points;
    TestSupport::BlockedData<float3> positions;
    TestSupport::BlockedData<Real> masses;

    PointScene(int degree, std::size_t n) : transfer(degree) {
        // The fixed seed gives the same particles on every run and machine.
        TestSupport::Random rng(9);
        std::vector<Real> m;
        for (std::size_t i = 0; i < n; ++i) {
            points.push_back({float(rng.uniform(-3, 4)), float(rng.uniform(-2, 2)), float(rng.uniform(0, 5))});
            m.push_back(Real(rng.uniform(0.5, 2)));
        }
        // The particles are split into two blocks, so splats must cross a block boundary.
        positions = TestSupport::BlockedData<float3>(points, {n / 2, n - n / 2});
        masses = TestSupport::BlockedData<Real>(m, {n / 2, n - n / 2});
        EXPECT_TRUE(transfer.binPoints(degree, setup.topology, positions.view(), {}, nullptr));
        EXPECT_TRUE(transfer.splatMass(masses.view(), setup.grid, setup.topology, setup.mass, setup.object, Real(0)));
    }
};

TYPED_TEST(GeometricSplat, RelativePositionsOfOneParticleSumToZero) {
    using Real = TypeParam;
    for (int degree = 1; degree <= 2; ++degree) {
        PointScene<Real> scene(degree, 1);
        TestSupport::GridChannel<Vec3<Real>> out("relative", Vec3<Real>{1, 1, 1}, scene.setup.grid);
        // Interpolation weights reproduce linear functions, so one particle's weighted offsets
        // cancel. The channel starts at (1, 1, 1), so a zero sum also needs every voxel to be
        // replaced rather than added to.
        ASSERT_TRUE(scene.transfer.splatRelativePosition(scene.masses.view(), scene.setup.grid, out));
        double sum[3] = {0, 0, 0};
        TestSupport::forEachVoxel(out, scene.setup.grid, [&](TestSupport::Node const&, Vec3<Real>& v) {
            for (int c = 0; c < 3; ++c) sum[c] += double(v[c]);
        });
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(sum[c], 0.0, 1e-5) << degree;
    }
}

TYPED_TEST(GeometricSplat, SurfaceCountsPositiveValues) {
    using Real = TypeParam;
    for (int degree = 1; degree <= 2; ++degree) {
        PointScene<Real> scene(degree, 400);
        auto& grid = scene.setup.grid;
        TestSupport::GridChannel<Real> one("one", Real(0), grid), surface("surface", Real(-1), grid);
        // The splatOne result is the expected bit pattern for surface counts of positive values.
        ASSERT_TRUE(scene.transfer.splatOne(grid, scene.setup.topology, one, scene.setup.object));
        // Every value positive, however large: the weighted count of all particles.
        // (one uniform block per particle block: a view of one block does not cover two).
        Real const big = Real(1e30);
        // Two uniform blocks of 200 match the two particle blocks of 400 particles.
        auto uniform = TestSupport::uniformView(&big, 200);
        uniform.blocks.push_back(uniform.blocks[0]);
        uniform.offsets.push_back(400);
        uniform.blockCount = 2;
        ASSERT_TRUE(scene.transfer.splatSurface(uniform, grid, surface));
        // A single block of 400 does not match the particle blocks and is refused.
        EXPECT_FALSE(scene.transfer.splatSurface(TestSupport::uniformView(&big, 400), grid, surface));
        EXPECT_EQ(TestSupport::channelBits(surface, grid), TestSupport::channelBits(one, grid));
        // Zero, negative and NaN values count nothing.
        std::vector<Real> values(400);
        // The values cycle through 0, -2 and NaN, none of which counts.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 3 == 0 ? Real(0) : i % 3 == 1 ? Real(-2) : Real(NAN);
        TestSupport::BlockedData<Real> const data(values, {200, 200});
        ASSERT_TRUE(scene.transfer.splatSurface(data.uniformCapableView(), grid, surface));
        // Every voxel ends at exactly zero, replacing the counts written just before.
        for (Real v : TestSupport::channelBits(surface, grid)) EXPECT_EQ(v, Real(0));
        // A view shorter than the particles is refused.
        TestSupport::BlockedData<Real> const shortData(std::vector<Real>(10, Real(1)), {5, 5});
        EXPECT_FALSE(scene.transfer.splatSurface(shortData.uniformCapableView(), grid, surface));
    }
}

TYPED_TEST(GeometricSplat, TrianglePointOfAUniformValue) {
    using Real = TypeParam;
    for (int degree = 1; degree <= 2; ++degree) {
        TestSupport::GridSetup<Real> setup(0.5f);
        Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer(degree);
        // Two triangles share the edge between vertices 1 and 2.
        TestSupport::BlockedData<unsigned int> const indices({0, 1, 2, 2, 1, 3});
        TestSupport::BlockedData<float3> const positions({{0.1f, 0.2f, 0.3f}, {2.7f, 0.4f, 1.1f}, {0.3f, 2.1f, 2.4f}, {2.2f, 2.5f, 0.4f}});
        ASSERT_TRUE(transfer.binTriangles(degree, setup.topology, indices.view(), positions.view(), {-10, -10, -10},
                                          {10, 10, 10}));
        ASSERT_TRUE(transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object));
        TestSupport::GridChannel<Real> out("value", Real(0), setup.grid);
        Real const v = Real(3);
        // With the same value 3 at every vertex, each node should get 3 times its triangle area
        // from the mass channel.
        ASSERT_TRUE(transfer.splatTrianglePoint(TestSupport::uniformView(&v, 4), indices.view(), setup.grid, out));
        auto const area = TestSupport::channelValues(setup.mass, setup.grid);
        auto const value = TestSupport::channelValues(out, setup.grid);
        ASSERT_EQ(area.size(), value.size());
        for (auto const& [node, a] : area) EXPECT_NEAR(value.at(node), 3.0 * a, 1e-5 * (1 + std::fabs(a))) << degree;

        // Vector values of one per vertex: component c interpolates the c-th coordinate.
        TestSupport::BlockedData<Vec3<Real>> const vectors({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
        TestSupport::GridChannel<Vec3<Real>> vout("vector", Vec3<Real>{0, 0, 0}, setup.grid);
        ASSERT_TRUE(transfer.splatTrianglePoint(vectors.uniformCapableView(), indices.view(), setup.grid, vout));
        TestSupport::forEachVoxel(vout, setup.grid, [&](TestSupport::Node const& n, Vec3<Real>& x) {
            // Component x of a value of 1 should equal the area, and y must stay exactly zero.
            EXPECT_NEAR(double(x.x), area.at(n), 1e-5 * (1 + std::fabs(area.at(n))));
            EXPECT_EQ(x.y, Real(0));
        });
        // An index addressing no value skips its triangle instead of reading past the block.
        TestSupport::BlockedData<Real> const few(std::vector<Real>{1, 1}, {2});
        EXPECT_TRUE(transfer.splatTrianglePoint(few.uniformCapableView(), indices.view(), setup.grid, out));
        for (Real x : TestSupport::channelBits(out, setup.grid)) EXPECT_EQ(x, Real(0));
    }
}

TYPED_TEST(GeometricSplat, BadDegreeWritesNothingAndThreadsAgree) {
    using Real = TypeParam;
    // 2000 particles give the threads enough work to split differently.
    PointScene<Real> scene(2, 2000);
    auto& grid = scene.setup.grid;
    TestSupport::GridChannel<Vec3<Real>> out("relative", Vec3<Real>{7, 7, 7}, grid);
    // Degree 3 is refused, and the channel keeps its initial 7.
    scene.transfer.setInterpolationDegree(3);
    EXPECT_FALSE(scene.transfer.splatRelativePosition(scene.masses.view(), grid, out));
    TestSupport::forEachVoxel(out, grid, [&](TestSupport::Node const&, Vec3<Real>& v) { EXPECT_EQ(v.x, Real(7)); });
    scene.transfer.setInterpolationDegree(2);
    std::vector<Vec3<Real>> first;
    for (int threads : TestSupport::kThreadCounts) {
        ASSERT_TRUE(TestSupport::withThreads(
            threads, [&] { return scene.transfer.splatRelativePosition(scene.masses.view(), grid, out); }));
        auto const bits = TestSupport::channelBits(out, grid);
        if (first.empty())
            first = bits;
        else
            EXPECT_EQ(0, std::memcmp(first.data(), bits.data(), bits.size() * sizeof(Vec3<Real>))) << threads;
    }
}

} // namespace

namespace {

TYPED_TEST(GeometricSplat, SignedDistanceToAPlaneTriangle) {
    using Real = TypeParam;
    using Vec = Vec3<Real>;
    for (int degree = 1; degree <= 2; ++degree) {
        TestSupport::GridSetup<Real> setup(0.5f);
        Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer(degree);
        // A large triangle in the plane z = 1, normal +z; nodes lie on z = 0.5 k.
        std::vector<float3> const corners = {{-3.1f, -3.1f, 1.0f}, {6.1f, -3.1f, 1.0f}, {-3.1f, 6.1f, 1.0f}};
        TestSupport::BlockedData<unsigned int> const indices({0, 1, 2});
        TestSupport::BlockedData<float3> const binning(corners);
        ASSERT_TRUE(transfer.binTriangles(degree, setup.topology, indices.view(), binning.view(), {-10, -10, -10},
                                          {10, 10, 10}));
        ASSERT_TRUE(transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object));
        std::vector<Vec> V;
        for (float3 const& c : corners) V.push_back({Real(c.x), Real(c.y), Real(c.z)});
        Vec const up{0, 0, 1};
        TestSupport::BlockedData<Vec> const positions(V), vertexNormals({up, up, up}), edgeNormals({up, up, up}),
            faceNormals({up});
        // Initial 5s show any voxel the splat does not write.
        TestSupport::GridChannel<Real> distance("distance", Real(5), setup.grid);
        TestSupport::GridChannel<Vec> direction("direction", Vec{5, 5, 5}, setup.grid);
        ASSERT_TRUE(transfer.splatSignedDistance(indices.view(), positions.view(), vertexNormals.view(),
                                                 edgeNormals.view(), faceNormals.view(), setup.grid, distance,
                                                 direction));
        std::size_t reached = 0, onFace = 0;
        std::map<TestSupport::Node, Vec> dirs;
        TestSupport::forEachVoxel(direction, setup.grid, [&](TestSupport::Node const& n, Vec& d) { dirs[n] = d; });
        TestSupport::forEachVoxel(distance, setup.grid, [&](TestSupport::Node const& n, Real& d) {
            Vec const dir = dirs.at(n);
            // Voxels no triangle reaches are positive infinity, with a zero direction.
            if (std::isinf(d)) {
                EXPECT_GT(d, 0);
                EXPECT_EQ(dir.x, Real(0));
                EXPECT_EQ(dir.z, Real(0));
                return;
            }
            ++reached;
            double const x = 0.5 * n[0], y = 0.5 * n[1], z = 0.5 * n[2];
            // Nodes over the inside of the triangle: the distance to its plane.
            if (x > -3.0 && y > -3.0 && x + y < 2.9) {
                // Above the plane the distance is positive, below it negative.
                EXPECT_NEAR(double(d), z - 1.0, 1e-5) << degree;
                if (z == 1.0) {
                    ++onFace;
                    // Rounding of the closest point leaves at most a few ulps in x and y.
                    EXPECT_GE(d, Real(0));
                    EXPECT_LT(d, Real(1e-5));
                    EXPECT_EQ(dir.z, Real(1)); // the face normal, not e / |e|
                } else {
                    // Off the plane the direction is the normalised offset from the face, which
                    // here is +z up to rounding.
                    EXPECT_NEAR(double(dir.z), 1.0, 1e-6);
                }
            }
        });
        EXPECT_GT(reached, 100u);
        EXPECT_GT(onFace, 10u);

        // Bad degree: nothing written; normals missing for the triangle: no distance.
        transfer.setInterpolationDegree(0);
        TestSupport::GridChannel<Real> untouched("d", Real(5), setup.grid);
        EXPECT_FALSE(transfer.splatSignedDistance(indices.view(), positions.view(), vertexNormals.view(),
                                                  edgeNormals.view(), faceNormals.view(), setup.grid, untouched,
                                                  direction));
        for (Real x : TestSupport::channelBits(untouched, setup.grid)) EXPECT_EQ(x, Real(5));
        transfer.setInterpolationDegree(degree);
        // An empty face normal view gives the triangle no distance, so every voxel becomes
        // infinite.
        TestSupport::BlockedData<Vec> const noFaces(std::vector<Vec>{}, {0});
        ASSERT_TRUE(transfer.splatSignedDistance(indices.view(), positions.view(), vertexNormals.view(),
                                                 edgeNormals.view(), noFaces.view(), setup.grid, untouched, direction));
        for (Real x : TestSupport::channelBits(untouched, setup.grid)) EXPECT_TRUE(std::isinf(x));
    }
}

} // namespace

namespace {

/// Closest point of triangle (a, b, c) to p, by the Voronoi regions of its features.
std::array<double, 3> closestOnTriangle(std::array<double, 3> const& p, std::array<double, 3> const& a,
                                        std::array<double, 3> const& b, std::array<double, 3> const& c) {
    // Classifies p by the feature regions: vertex a, vertex b, edge ab, vertex c, edge ac, edge
    // bc, and finally the face interior. For a = (0, 0, 0), b = (1, 0, 0), c = (0, 1, 0) and p =
    // (0.2, 0.2, 5), every test fails; then va = 0.6 and vb = vc = 0.2, giving v = w = 0.2 and the
    // point (0.2, 0.2, 0).
    auto sub = [](auto const& x, auto const& y) { return std::array<double, 3>{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
    auto dot = [](auto const& x, auto const& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    auto at = [](auto const& o, auto const& e, double t) {
        return std::array<double, 3>{o[0] + t * e[0], o[1] + t * e[1], o[2] + t * e[2]};
    };
    auto const ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    double const d1 = dot(ab, ap), d2 = dot(ac, ap);
    // p lies on the far side of a along both edges, so a is closest.
    if (d1 <= 0 && d2 <= 0) return a;
    auto const bp = sub(p, b);
    double const d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    double const vc = d1 * d4 - d3 * d2;
    // vc at or below zero puts p outside the face across edge ab; the edge parameter is d1 / (d1 -
    // d3).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return at(a, ab, d1 / (d1 - d3));
    auto const cp = sub(p, c);
    double const d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    double const vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return at(a, ac, d2 / (d2 - d6));
    double const va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) return at(b, sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // Interior case: v and w are the barycentric weights of b and c.
    double const denom = 1 / (va + vb + vc), v = vb * denom, w = vc * denom;
    return {a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w};
}

TYPED_TEST(GeometricSplat, SignedDistanceToAnOctahedronMatchesBruteForce) {
    using Real = TypeParam;
    using Vec = Vec3<Real>;
    // Vertices on the grid (a = 1.25, voxel 0.25): nodes lie on faces, edges and vertices,
    // and many are equally far from two or four triangles, within a bin and across bins.
    constexpr double a = 1.25;
    std::vector<float3> corners;
    std::vector<Vec> V, vertexNormals;
    // Vertex 2*axis is +a and vertex 2*axis+1 is -a on that axis; each vertex normal is the unit
    // axis vector.
    for (int axis = 0; axis < 3; ++axis)
        for (int s : {1, -1}) {
            float3 c{0, 0, 0};
            c[axis] = float(s * a);
            corners.push_back(c);
            Vec n{0, 0, 0};
            n[axis] = Real(s);
            V.push_back({Real(c.x), Real(c.y), Real(c.z)});
            vertexNormals.push_back(n);
        }
    std::vector<unsigned int> indices;
    std::vector<Vec> edgeNormals, faceNormals;
    for (int sx = 0; sx < 2; ++sx)
        for (int sy = 0; sy < 2; ++sy)
            for (int sz = 0; sz < 2; ++sz) {
                // Takes one vertex per axis, with sx, sy and sz choosing the signs, so the eight
                // triangles are the eight faces.
                unsigned tri[3] = {unsigned(sx), unsigned(2 + sy), unsigned(4 + sz)};
                if ((sx + sy + sz) % 2) std::swap(tri[1], tri[2]); // outward winding
                indices.insert(indices.end(), tri, tri + 3);
                Real const r3 = Real(1 / std::sqrt(3.0)), r2 = Real(1 / std::sqrt(2.0));
                // The face normal points away from the origin, into the octant of the face.
                faceNormals.push_back({sx ? -r3 : r3, sy ? -r3 : r3, sz ? -r3 : r3});
                for (int e = 0; e < 3; ++e) {
                    Vec const p = vertexNormals[tri[e]], q = vertexNormals[tri[(e + 1) % 3]];
                    // Two perpendicular unit vertex normals sum to length sqrt(2), so scaling by
                    // 1/sqrt(2) gives a unit edge normal.
                    edgeNormals.push_back({(p.x + q.x) * r2, (p.y + q.y) * r2, (p.z + q.z) * r2});
                }
            }
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        TestSupport::GridSetup<Real> setup(0.25f);
        Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer(degree);
        TestSupport::BlockedData<unsigned int> const idx(indices);
        TestSupport::BlockedData<float3> const binning(corners);
        ASSERT_TRUE(transfer.binTriangles(degree, setup.topology, idx.view(), binning.view(), {-3, -3, -3}, {3, 3, 3}));
        ASSERT_TRUE(transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object));
        TestSupport::BlockedData<Vec> const positions(V), vn(vertexNormals), en(edgeNormals), fn(faceNormals);
        TestSupport::GridChannel<Real> distance("distance", Real(0), setup.grid);
        TestSupport::GridChannel<Vec> direction("direction", Vec{}, setup.grid);
        ASSERT_TRUE(transfer.splatSignedDistance(idx.view(), positions.view(), vn.view(), en.view(), fn.view(),
                                                 setup.grid, distance, direction));
        std::map<TestSupport::Node, Vec> dirs;
        TestSupport::forEachVoxel(direction, setup.grid, [&](TestSupport::Node const& n, Vec& d) { dirs[n] = d; });
        std::size_t reached = 0, bad = 0;
        TestSupport::forEachVoxel(distance, setup.grid, [&](TestSupport::Node const& n, Real& d) {
            if (std::isinf(d)) return;
            ++reached;
            // With voxel size 0.25, node n lies at 0.25 n.
            std::array<double, 3> const p{0.25 * n[0], 0.25 * n[1], 0.25 * n[2]};
            double best = std::numeric_limits<double>::infinity();
            // Brute force takes the minimum distance over all eight faces.
            for (std::size_t t = 0; t < indices.size() / 3; ++t) {
                auto corner = [&](int c) {
                    float3 const& v = corners[indices[3 * t + std::size_t(c)]];
                    return std::array<double, 3>{v.x, v.y, v.z};
                };
                auto const q = closestOnTriangle(p, corner(0), corner(1), corner(2));
                best = std::min(best, std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                                                (p[2] - q[2]) * (p[2] - q[2])));
            }
            // The level is positive outside the octahedron and negative inside.
            double const level = std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]) - a;
            bool ok = std::fabs(std::fabs(double(d)) - best) < 1e-5;
            // Sign and direction are checked only away from the surface; on the surface only d >=
            // 0 is required.
            if (best > 1e-4) {
                ok = ok && (d > 0) == (level > 0);
                // Direction: unit, from the closest point of the surface to the node.
                Vec const dir = dirs.at(n);
                double const len = std::sqrt(double(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z));
                // Stepping back d along the direction should land on the surface, where |x| + |y|
                // + |z| = a.
                double const q0 = p[0] - double(d) * dir.x, q1 = p[1] - double(d) * dir.y, q2 = p[2] - double(d) * dir.z;
                ok = ok && std::fabs(len - 1) < 1e-5 && std::fabs(std::fabs(q0) + std::fabs(q1) + std::fabs(q2) - a) < 1e-5;
            } else {
                ok = ok && d >= 0;
            }
            // Every mismatch is counted, but only the first five are reported.
            if (!ok && bad++ < 5)
                ADD_FAILURE() << "node (" << n[0] << ", " << n[1] << ", " << n[2] << "): " << d << " vs " << best;
        });
        EXPECT_EQ(bad, 0u);
        EXPECT_GT(reached, 500u);
    }
}

} // namespace

namespace {

TYPED_TEST(GeometricSplat, SignedDistanceTiesGoToTheLaterTriangle) {
    using Real = TypeParam;
    using Vec = Vec3<Real>;
    // The same triangle twice, facing up and then down: every node is equally far from
    // both, so the second (later in every bin) decides the sign and the direction.
    TestSupport::GridSetup<Real> setup(0.5f);
    Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer(2);
    std::vector<float3> const corners = {{-3.1f, -3.1f, 1.0f}, {6.1f, -3.1f, 1.0f}, {-3.1f, 6.1f, 1.0f}};
    TestSupport::BlockedData<unsigned int> const indices({0, 1, 2, 0, 1, 2});
    TestSupport::BlockedData<float3> const binning(corners);
    ASSERT_TRUE(transfer.binTriangles(2, setup.topology, indices.view(), binning.view(), {-10, -10, -10}, {10, 10, 10}));
    ASSERT_TRUE(transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object));
    std::vector<Vec> V;
    for (float3 const& c : corners) V.push_back({Real(c.x), Real(c.y), Real(c.z)});
    Vec const up{0, 0, 1}, down{0, 0, -1};
    // Vertex normals are shared by both triangles; the edge and face normals are their own.
    TestSupport::BlockedData<Vec> const positions(V), vertexNormals({up, up, up}),
        edgeNormals({up, up, up, down, down, down}), faceNormals({up, down});
    TestSupport::GridChannel<Real> distance("distance", Real(0), setup.grid);
    TestSupport::GridChannel<Vec> direction("direction", Vec{}, setup.grid);
    ASSERT_TRUE(transfer.splatSignedDistance(indices.view(), positions.view(), vertexNormals.view(), edgeNormals.view(),
                                             faceNormals.view(), setup.grid, distance, direction));
    std::map<TestSupport::Node, Vec> dirs;
    TestSupport::forEachVoxel(direction, setup.grid, [&](TestSupport::Node const& n, Vec& d) { dirs[n] = d; });
    std::size_t checked = 0;
    TestSupport::forEachVoxel(distance, setup.grid, [&](TestSupport::Node const& n, Real& d) {
        double const x = 0.5 * n[0], y = 0.5 * n[1], z = 0.5 * n[2];
        // Only nodes above the plane, over the triangle's inside, are checked.
        if (std::isinf(d) || !(x > -3.0 && y > -3.0 && x + y < 2.9) || z <= 1.0) return;
        ++checked;
        EXPECT_NEAR(double(d), -(z - 1.0), 1e-5); // above the plane, behind the downward face
        EXPECT_NEAR(double(dirs.at(n).z), -1.0, 1e-6);
    });
    EXPECT_GT(checked, 20u);
}

} // namespace

namespace {

TYPED_TEST(GeometricSplat, SignedDistanceTiesAcrossBinsGoToTheOwnBin) {
    using Real = TypeParam;
    using Vec = Vec3<Real>;
    // Two planes 0.75 voxel either side of the nodes x = 3, the first leaf tile of the
    // bin at x = 3: A (x = 3.75) is binned there, B (x = 2.25) in the bin below, whose
    // window reaches x = 3 (for both degrees; neither plane lies on a cell boundary).
    // Both face +x, so A puts the nodes behind it (-0.75) and B in front of it (+0.75);
    // the own bin keeps its value on a tie.
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        TestSupport::GridSetup<Real> setup(1.0f);
        Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer(degree);
        std::vector<float3> const corners = {{3.75f, -8, -8}, {3.75f, 12, -8}, {3.75f, -8, 12},
                                             {2.25f, -8, -8}, {2.25f, 12, -8}, {2.25f, -8, 12}};
        TestSupport::BlockedData<unsigned int> const indices({0, 1, 2, 3, 4, 5});
        TestSupport::BlockedData<float3> const binning(corners);
        ASSERT_TRUE(transfer.binTriangles(degree, setup.topology, indices.view(), binning.view(), {-20, -20, -20},
                                          {20, 20, 20}));
        ASSERT_TRUE(transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object));
        std::vector<Vec> V;
        for (float3 const& c : corners) V.push_back({Real(c.x), Real(c.y), Real(c.z)});
        Vec const px{1, 0, 0};
        TestSupport::BlockedData<Vec> const positions(V), normals(std::vector<Vec>(6, px)), faces({px, px});
        TestSupport::GridChannel<Real> distance("distance", Real(0), setup.grid);
        TestSupport::GridChannel<Vec> direction("direction", Vec{}, setup.grid);
        ASSERT_TRUE(transfer.splatSignedDistance(indices.view(), positions.view(), normals.view(), normals.view(),
                                                 faces.view(), setup.grid, distance, direction));
        std::size_t checked = 0;
        TestSupport::forEachVoxel(distance, setup.grid, [&](TestSupport::Node const& n, Real& d) {
            // These 25 nodes (y and z in -3..1) lie well inside both large planes.
            if (n[0] != 3 || n[1] < -3 || n[1] > 1 || n[2] < -3 || n[2] > 1) return; // well inside both
            ++checked;
            // 3.75 - 3 and 3 - 2.25 are exact in float, so exact equality holds.
            EXPECT_EQ(d, Real(-0.75)) << n[1] << " " << n[2];
        });
        EXPECT_EQ(checked, 25u);
    }
}

TYPED_TEST(GeometricSplat, SignedDistanceSkipsATriangleWithAnInfiniteCorner) {
    using Real = TypeParam;
    using Vec = Vec3<Real>;
    // Two triangles binned at finite corners; the positions handed to the distance splat
    // give the second an infinite corner. It has no closest point and must add nothing:
    // the result is bit for bit that of the first triangle alone, with no NaN anywhere.
    TestSupport::GridSetup<Real> setup(0.5f);
    Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer(2);
    std::vector<float3> const corners = {{-3.1f, -3.1f, 1.0f}, {6.1f, -3.1f, 1.0f}, {-3.1f, 6.1f, 1.0f},
                                         {-3.1f, -3.1f, 2.0f}, {6.1f, -3.1f, 2.0f}, {-3.1f, 6.1f, 2.0f}};
    TestSupport::BlockedData<unsigned int> const indices({0, 1, 2, 3, 4, 5});
    TestSupport::BlockedData<float3> const binning(corners);
    ASSERT_TRUE(transfer.binTriangles(2, setup.topology, indices.view(), binning.view(), {-10, -10, -10}, {10, 10, 10}));
    ASSERT_TRUE(transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object));
    Real const inf = std::numeric_limits<Real>::infinity();
    std::vector<Vec> V;
    for (float3 const& c : corners) V.push_back({Real(c.x), Real(c.y), Real(c.z)});
    std::vector<Vec> Vbad = V;
    // Only the distance splat sees the infinite corner; binning used the finite one.
    Vbad[4] = {inf, Real(-3.1f), Real(2)};
    Vec const up{0, 0, 1};
    TestSupport::BlockedData<Vec> const bad(Vbad), normals(std::vector<Vec>(6, up)), faces({up, up});
    TestSupport::GridChannel<Real> distance("distance", Real(0), setup.grid), expected("expected", Real(0), setup.grid);
    TestSupport::GridChannel<Vec> direction("direction", Vec{}, setup.grid), expectedDir("dir", Vec{}, setup.grid);
    ASSERT_TRUE(transfer.splatSignedDistance(indices.view(), bad.view(), normals.view(), normals.view(), faces.view(),
                                             setup.grid, distance, direction));
    // The reference: the same bins with the second triangle skipped by another rule, a
    // face normal view that ends before it.
    TestSupport::BlockedData<Vec> const firstFace({up});
    // A one-element face normal view leaves triangle 2 without a face normal, which skips it as in
    // the empty-view check of the plane test.
    ASSERT_TRUE(transfer.splatSignedDistance(indices.view(), bad.view(), normals.view(), normals.view(),
                                             firstFace.view(), setup.grid, expected, expectedDir));
    auto const got = TestSupport::channelBits(distance, setup.grid), want = TestSupport::channelBits(expected, setup.grid);
    ASSERT_EQ(got.size(), want.size());
    std::size_t finite = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_FALSE(std::isnan(got[i]));
        // The distances must match bit for bit, not just within a tolerance.
        EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(Real)), 0) << i;
        finite += std::isfinite(got[i]) ? 1 : 0;
    }
    // More than 100 finite distances make sure the comparison is not vacuous.
    EXPECT_GT(finite, 100u);
}

} // namespace
