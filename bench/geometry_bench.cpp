// Geometry on the grid and on meshes: the quadrature rule of a quad sheet per face, and
// the signed distance of a triangulated sheet per triangle (binning of the triangles,
// then the splat), at 1 and 2 threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "helio/RuntimeServices.h"
#include "korvex/Geometry.h"
#include "kvx/TileTree.h"
#include "mpm/quadrature/SubdivQuadrature.h"
#include "mpm/transfer/KvxTransfer.h"

#include "bench/Yardstick.h"

namespace {

namespace G = Korvex::Geometry;
using Korvex::Math::float3;

/// An n x n sheet of quads as a mesh object (point count and face arrays).
Korvex::Object quadSheet(unsigned n) {
    // Builds a quad sheet and a wavy triangle sheet and times two operations on them, each with
    // parallelism capped by the second benchmark argument. The first computes the subdivision
    // quadrature rule on a fresh copy of the quad mesh in each iteration. The second re-bins the
    // triangles and splats their signed distance and direction into grid channels; the grid tiles
    // are created once beforehand by an untimed binning and area splat. Each benchmark reports a
    // per-item counter in seconds, which the Yardstick reporter turns into nanoseconds and a ratio
    // to the reference P2G.
    Korvex::Object sheet;
    G::addComponent(sheet, G::sPointComp, (n + 1) * (n + 1));
    Korvex::Object* faces = G::addComponent(sheet, G::sFaceComp, n * n);
    // The offsets start with 0 and gain one entry per face, so face f uses vertices[offsets[f] ..
    // offsets[f+1]), here always 4 of them.
    Helio::Array<uint32_t> vertices, offsets{0};
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) {
            // Lower-left corner in a row-major grid n + 1 points wide. The corners v, v+1, v+n+2,
            // v+n+1 go round the quad; for n = 2, face (0, 0) gives 0, 1, 4, 3.
            uint32_t const v = j * (n + 1) + i;
            for (uint32_t c : {v, v + 1, v + n + 2, v + n + 1}) vertices.push_back(c);
            offsets.push_back(uint32_t(vertices.size()));
        }
    G::setArrayProperty(*faces, G::sFaceVertex, vertices, G::sFaceComp);
    G::setArrayProperty(*faces, G::sFaceOffset, offsets, G::sFaceComp);
    return sheet;
}

void quadrature(benchmark::State& state) {
    unsigned const n = unsigned(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(state.range(1)));
    Helio::RuntimeServices services;
    Korvex::Object const sheet = quadSheet(n);
    for (auto _ : state) {
        // Copies the sheet each iteration so every call starts from the unmodified mesh; the copy
        // is inside the timed region.
        Korvex::Object mesh = sheet;
        Tarnis::compute_subdiv_quadrature_rule(mesh, services);
        benchmark::DoNotOptimize(mesh);
    }
    // n * n faces; the value is in seconds per face.
    state.counters["per_face"] = benchmark::Counter(double(n) * n, benchmark::Counter::kIsIterationInvariantRate |
                                                                       benchmark::Counter::kInvert);
}

Korvex::Math::float3 unitVector(Korvex::Math::float3 const& v) {
    float const l = Korvex::Math::length(v);
    // A zero vector, as from a degenerate triangle, is returned unchanged instead of being divided
    // by zero.
    return l > 0.0f ? Korvex::Math::float3{v.x / l, v.y / l, v.z / l} : v;
}

/// A wavy sheet of 2 n^2 triangles with its vertex, edge and face normals, spanning about
/// 60 voxels per side.
struct TriangleSheet {
    using Vec = Korvex::Math::Vec3<float>;
    Helio::Array<unsigned int> indices;
    Helio::Array<float3> positions;
    Helio::Array<Vec> vertexNormals, edgeNormals, faceNormals;

    explicit TriangleSheet(unsigned n) {
        // The step is chosen so the sheet spans 60 units whatever n is; its height stays within
        // plus or minus 3.
        float const step = 60.0f / float(n);
        for (unsigned j = 0; j <= n; ++j)
            for (unsigned i = 0; i <= n; ++i) {
                float const x = float(i) * step, y = float(j) * step;
                positions.push_back({x, y, 3.0f * std::sin(0.2f * x) * std::cos(0.15f * y)});
            }
        for (unsigned j = 0; j < n; ++j)
            for (unsigned i = 0; i < n; ++i) {
                unsigned const v = j * (n + 1) + i;
                // Two triangles per quad, (v, v+1, v+n+2) and (v, v+n+2, v+n+1), with the same
                // winding.
                for (unsigned c : {v, v + 1, v + n + 2, v, v + n + 2, v + n + 1}) indices.push_back(c);
            }
        vertexNormals.resize(positions.size());
        for (auto& nrm : vertexNormals) nrm = Vec{0, 0, 0};
        // Each vertex normal sums the unit normals of its adjacent faces, so all faces weigh
        // equally regardless of area. Each triangle also gets three edge-normal entries, all equal
        // to its face normal.
        for (std::size_t t = 0; t < indices.size() / 3; ++t) {
            float3 const a = positions[indices[3 * t]], b = positions[indices[3 * t + 1]], c = positions[indices[3 * t + 2]];
            float3 const nrm = unitVector(Korvex::Math::cross(b - a, c - a));
            faceNormals.push_back(nrm);
            for (int k = 0; k < 3; ++k) {
                vertexNormals[indices[3 * t + std::size_t(k)]] += nrm;
                edgeNormals.push_back(nrm);
            }
        }
        // Normalises the summed vertex normals.
        for (auto& nrm : vertexNormals) nrm = unitVector(nrm);
    }
    template <class T>
    static Tarnis::BlockRefs<Tarnis::ArrayIter<T const>> view(Helio::Array<T> const& a) {
        Tarnis::BlockRefs<Tarnis::ArrayIter<T const>> r;
        r.blocks.push_back(Tarnis::ArrayIter<T const>(a.data()));
        r.offsets.push_back(0);
        r.offsets.push_back(a.size());
        r.blockCount = 1;
        return r;
    }
};

void signedDistance(benchmark::State& state) {
    unsigned const n = unsigned(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(state.range(1)));
    using Grid = KVX::TileTree3D::Container<Tarnis::GridTraits>;
    using Vec = Korvex::Math::Vec3<float>;
    TriangleSheet const sheet(n);
    // Voxel size 1, so the sheet's 60 units cover about 60 voxels per side.
    Grid grid("grid", 1.0f);
    KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits> topology(grid);
    KVX::TileTree3D::Channel<Tarnis::GridTraits, float, 5, 0> area("area", 0.0f, grid), distance("d", 0.0f, grid);
    KVX::TileTree3D::Channel<Tarnis::GridTraits, Vec, 5, 0> direction("n", Vec{}, grid);
    KVX::Object object;
    Tarnis::KvxTransfer<Tarnis::GridTraits, float> transfer(1);
    auto const indices = TriangleSheet::view(sheet.indices);
    auto const positions = TriangleSheet::view(sheet.positions);
    // An untimed first binning and area splat add the tiles the sheet touches; the box from -10 to
    // 70 encloses the 0..60 sheet and its height. The distance and direction channels are then
    // brought up to those tiles.
    transfer.binTriangles(1, topology, indices, positions, {-10, -10, -10}, {70, 70, 70});
    transfer.splatTriangleArea(grid, topology, area, object);
    distance.updateTilesAdded(topology);
    direction.updateTilesAdded(topology);
    // Each iteration bins again before the splat, so binning is part of the measured cost.
    for (auto _ : state) {
        transfer.binTriangles(1, topology, indices, positions, {-10, -10, -10}, {70, 70, 70});
        transfer.splatSignedDistance(indices, positions, TriangleSheet::view(sheet.vertexNormals),
                                     TriangleSheet::view(sheet.edgeNormals), TriangleSheet::view(sheet.faceNormals),
                                     grid, distance, direction);
    }
    // 2 n^2 triangles; the value is in seconds per triangle.
    state.counters["per_triangle"] = benchmark::Counter(2.0 * n * n, benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
}

} // namespace

// 10^4 and 10^5 faces (100 and 316 per side), 10^5 triangles (224 per side, two per quad).
BENCHMARK(quadrature)->ArgsProduct({{100, 316, 1000}, {1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond);
// n = 71 gives 2 * 71^2 = 10082 triangles and n = 224 gives 100352, about 10^4 and 10^5.
BENCHMARK(signedDistance)->ArgsProduct({{71, 224}, {1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond);
// Runs the benchmarks through the Yardstick reporter, which prints each per_face and per_triangle
// figure against the reference P2G.
int main(int argc, char** argv) { return Yardstick::run(argc, argv); }
