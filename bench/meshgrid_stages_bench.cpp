// Mesh-grid stages after the topology: mass-momentum splat, node positions and velocity
// gather, and the mesh-grid collisions, on a flat cloth of about 2e5 triangles with four
// samples per triangle, triangle legs one node spacing long, at 1 and 2 threads. Sheets
// with and without torn faces (every seventh face torn: the vertex claims pass runs
// first); velocity collision against one sampled collider (a half space over half the
// sheet, with friction); duplicate collision on two overlapping sheets of 1e5 triangles
// each, one coming down onto the other.
//
// Benchmark names: op/triangles/scene/threads. The per_element counter is the wall time
// per triangle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include <tbb/global_control.h>

#include "korvex/Geometry.h"
#include "mpm/meshgrid/MeshGridGather.h"
#include "mpm/meshgrid/MeshGridMassMomentum.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "mpm/collision/CollideMeshGridDuplicates.h"
#include "mpm/collision/CollideMeshGridVelocity.h"
#include "tests/collision/CollisionScenes.h"
#include "tests/meshgrid/MeshGridScenes.h"

#include "bench/Yardstick.h"

namespace {

namespace G = Korvex::Geometry;
using Korvex::Math::float3;
using Korvex::Math::float3x3;
using TestSupport::MeshGridPiece;

constexpr float kDx = 0.01f;
constexpr int64_t kTriangles = 200000;

/// The cloth with dual arrays and per-point mass, velocity and gradient, its topology and
/// the node velocities of one splat.
struct Scene {
    Helio::Array<Helio::Ptr<Korvex::Object>> geometry, samples;
    Tarnis::MeshGridTopology topology;
    Helio::Array<float> mass;
    Helio::Array<float3> momentum, massPosition, nodeVelocity;
    uint64_t elements = 0;
};

template <class T>
Helio::Array<T> filled(std::size_t n, T const& value) {
    return Helio::Array<T>(n, value);
}

enum class Kind { Whole, Torn, TwoSheets };

/// One sheet's geometry and sample objects, moving at `velocity`.
void addSheet(Scene& s, MeshGridPiece const& p, float3 velocity) {
    Korvex::Object g = p.geometryObject(), q = p.sampleObject();
    // Dual arrays: the corners around each vertex, ascending.
    std::vector<uint32_t> count(p.points.size() + 1, 0);
    for (uint32_t v : p.triVertices) ++count[v + 1];
    Helio::Array<uint32_t> offsets(p.points.size() + 1, 0), dual(p.triVertices.size());
    for (std::size_t v = 0; v < p.points.size(); ++v) offsets[v + 1] = offsets[v] + count[v + 1];
    std::vector<uint32_t> cursor(offsets.data(), offsets.data() + offsets.size());
    for (uint32_t c = 0; c < p.triVertices.size(); ++c) dual[cursor[p.triVertices[c]]++] = c;
    G::setArrayProperty(g, "dual_tri_vertex", dual);
    G::setArrayProperty(g, "dual_tri_offset", offsets);
    G::setArrayProperty(g, "tri_normal", filled(p.elementCount(), float3{0, 0, 1}));
    float3x3 const grad{{{0.1f, 0.2f, 0.0f}, {-0.1f, 0.0f, 0.3f}, {0.0f, 0.05f, 0.0f}}};
    for (Korvex::Object* o : {&g, &q}) {
        std::size_t const points = o == &g ? p.points.size() : p.samples.size();
        G::setArrayProperty(*o, "point_mass", filled(points, 0.25f));
        G::setArrayProperty(*o, G::sPointVelocity, filled(points, velocity));
        G::setArrayProperty(*o, "point_velocity_gradient", filled(points, grad));
    }
    s.geometry.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(g))));
    s.samples.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(q))));
}

Scene& scene(Kind kind) {
    static std::map<Kind, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[kind];
    if (s) return *s;
    s = std::make_unique<Scene>();
    // Two sheets share the triangle count between them.
    int64_t const perSheet = kind == Kind::TwoSheets ? kTriangles / 2 : kTriangles;
    uint32_t const n = uint32_t(std::lround(std::sqrt(double(perSheet) / 2.0)));
    MeshGridPiece p = TestSupport::clothSheet(n, kDx, 0.37f * kDx, 4);
    if (kind == Kind::Torn)
        for (uint32_t f = 0; f < p.elementCount(); ++f) p.torn.push_back(f % 7 == 3);
    addSheet(*s, p, float3{0.0f, 0.0f, -1.0f});
    if (kind == Kind::TwoSheets) // a quarter cell above, coming down onto the first
        addSheet(*s, TestSupport::clothSheet(n, kDx, 0.62f * kDx, 4), float3{0.1f, 0.0f, -2.0f});
    Tarnis::computeMeshGridTopology(s->geometry, s->samples, kDx, s->topology, nullptr);
    s->elements = s->topology.elementCount();
    Tarnis::computeMeshGridMassMomentum(s->geometry, s->samples, s->topology, s->mass, s->momentum, s->massPosition,
                                        nullptr);
    s->nodeVelocity.resize(s->mass.size());
    for (std::size_t i = 0; i < s->mass.size(); ++i)
        s->nodeVelocity[i] = s->mass[i] > 0 ? s->momentum[i] * (1.0f / s->mass[i]) : float3{0, 0, 0};
    return *s;
}

/// One sampled collider: the half space x < 1.5 (world units), voxels of 2 node spacings.
Helio::Array<Helio::Ptr<Korvex::Object>> const& halfSpaceCollider() {
    static Helio::Array<Helio::Ptr<Korvex::Object>> colliders;
    if (colliders.empty()) {
        float const h = 2 * kDx;
        CollisionTest::VolumeBuilder<Tarnis::ColliderLayout55> b(h, {-10, -10, -10}, {170, 170, 10},
                                                                  [](float3) { return true; });
        b.distance([](float3 q) { return q.x - 1.5f; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
        b.property("friction", 0.3f);
        colliders.push_back(CollisionTest::collider(b.finish()));
    }
    return colliders;
}

template <class Body>
void registerTimed(char const* op, Kind kind, int threads, Body body) {
    char const* const kindName = kind == Kind::Whole ? "/whole" : (kind == Kind::Torn ? "/torn" : "/two_sheets");
    std::string const name = std::string(op) + "/triangles:" + std::to_string(kTriangles) + kindName +
                             "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                     tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                                     Scene& s = scene(kind);
                                     body(state, s);
                                     state.counters["per_element"] = benchmark::Counter(
                                         double(s.elements),
                                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void registerAll() {
    for (Kind kind : {Kind::Whole, Kind::Torn})
        for (int threads : {1, 2}) {
            registerTimed("computeMeshGridMassMomentum", kind, threads, [](benchmark::State& state, Scene& s) {
                Helio::Array<float> mass;
                Helio::Array<float3> momentum, massPosition;
                for (auto _ : state) {
                    Tarnis::computeMeshGridMassMomentum(s.geometry, s.samples, s.topology, mass, momentum,
                                                        massPosition, nullptr);
                    benchmark::DoNotOptimize(mass.data());
                }
            });
            registerTimed("gatherMeshGridVelocity", kind, threads, [](benchmark::State& state, Scene& s) {
                Helio::Array<Helio::PtrGuard<Korvex::Object>> g, q;
                g.push_back(Helio::PtrGuard<Korvex::Object>(s.geometry[0]));
                q.push_back(Helio::PtrGuard<Korvex::Object>(s.samples[0]));
                for (auto _ : state) {
                    Tarnis::gatherMeshGridVelocity(s.topology, s.nodeVelocity, g, q, nullptr);
                    benchmark::ClobberMemory();
                }
            });
        }
    for (int threads : {1, 2}) {
        registerTimed("computeMeshGridPosition", Kind::Whole, threads, [](benchmark::State& state, Scene& s) {
            Helio::Array<float3> positions;
            for (auto _ : state) {
                Tarnis::computeMeshGridPosition(s.topology, positions);
                benchmark::DoNotOptimize(positions.data());
            }
        });
        registerTimed("collideMeshGridVelocity", Kind::Whole, threads, [](benchmark::State& state, Scene& s) {
            auto const& colliders = halfSpaceCollider();
            Helio::Array<float3> v;
            for (auto _ : state) {
                state.PauseTiming();
                v = s.nodeVelocity;
                state.ResumeTiming();
                Tarnis::collideMeshGridVelocity<float>(true, kDx, 0.0f, 0.0f, s.topology, v, colliders);
                benchmark::DoNotOptimize(v.data());
            }
        });
        registerTimed("collideMeshGridDuplicates", Kind::TwoSheets, threads, [](benchmark::State& state, Scene& s) {
            Helio::Array<float3> v;
            Helio::MutablePtr<KVX::Object> noGrid;
            for (auto _ : state) {
                Tarnis::collideMeshGridDuplicates(s.geometry, s.topology, s.mass, s.momentum, s.massPosition, v, noGrid,
                                                  nullptr);
                benchmark::DoNotOptimize(v.data());
            }
        });
    }
}

} // namespace

int main(int argc, char** argv) {
    registerAll();
    return Yardstick::run(argc, argv);
}
