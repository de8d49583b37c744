// Mesh-grid stages after the topology: mass-momentum splat, node positions and velocity
// gather, on a flat cloth sheet of about 2e5 triangles with four samples per triangle,
// triangle legs one node spacing long, at 1 and 2 threads. Sheets with and without torn
// faces (every seventh face torn: the vertex claims pass runs first).
//
// Benchmark names: op/triangles/tears/threads. The per_element counter is the wall time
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
#include "tests/meshgrid/MeshGridScenes.h"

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
    Helio::Array<float3> nodeVelocity;
    uint64_t elements = 0;
};

template <class T>
Helio::Array<T> filled(std::size_t n, T const& value) {
    return Helio::Array<T>(n, value);
}

Scene& scene(bool tears) {
    static std::map<bool, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[tears];
    if (s) return *s;
    s = std::make_unique<Scene>();
    uint32_t const n = uint32_t(std::lround(std::sqrt(double(kTriangles) / 2.0)));
    MeshGridPiece p = TestSupport::clothSheet(n, kDx, 0.37f * kDx, 4);
    if (tears)
        for (uint32_t f = 0; f < p.elementCount(); ++f) p.torn.push_back(f % 7 == 3);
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
    float3x3 const grad{{{0.1f, 0.2f, 0.0f}, {-0.1f, 0.0f, 0.3f}, {0.0f, 0.05f, 0.0f}}};
    for (Korvex::Object* o : {&g, &q}) {
        std::size_t const points = o == &g ? p.points.size() : p.samples.size();
        G::setArrayProperty(*o, "point_mass", filled(points, 0.25f));
        G::setArrayProperty(*o, G::sPointVelocity, filled(points, float3{0.0f, 0.0f, -1.0f}));
        G::setArrayProperty(*o, "point_velocity_gradient", filled(points, grad));
    }
    s->geometry.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(g))));
    s->samples.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(q))));
    Tarnis::computeMeshGridTopology(s->geometry, s->samples, kDx, s->topology, nullptr);
    s->elements = s->topology.elementCount();
    Helio::Array<float> mass;
    Helio::Array<float3> momentum, massPosition;
    Tarnis::computeMeshGridMassMomentum(s->geometry, s->samples, s->topology, mass, momentum, massPosition, nullptr);
    s->nodeVelocity.resize(mass.size());
    for (std::size_t i = 0; i < mass.size(); ++i)
        s->nodeVelocity[i] = mass[i] > 0 ? momentum[i] * (1.0f / mass[i]) : float3{0, 0, 0};
    return *s;
}

template <class Body>
void registerTimed(char const* op, bool tears, int threads, Body body) {
    std::string const name = std::string(op) + "/triangles:" + std::to_string(kTriangles) +
                             (tears ? "/torn" : "/whole") + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                     tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                                     Scene& s = scene(tears);
                                     body(state, s);
                                     state.counters["per_element"] = benchmark::Counter(
                                         double(s.elements),
                                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void registerAll() {
    for (bool tears : {false, true})
        for (int threads : {1, 2}) {
            registerTimed("computeMeshGridMassMomentum", tears, threads, [](benchmark::State& state, Scene& s) {
                Helio::Array<float> mass;
                Helio::Array<float3> momentum, massPosition;
                for (auto _ : state) {
                    Tarnis::computeMeshGridMassMomentum(s.geometry, s.samples, s.topology, mass, momentum,
                                                        massPosition, nullptr);
                    benchmark::DoNotOptimize(mass.data());
                }
            });
            registerTimed("gatherMeshGridVelocity", tears, threads, [](benchmark::State& state, Scene& s) {
                Helio::Array<Helio::PtrGuard<Korvex::Object>> g, q;
                g.push_back(Helio::PtrGuard<Korvex::Object>(s.geometry[0]));
                q.push_back(Helio::PtrGuard<Korvex::Object>(s.samples[0]));
                for (auto _ : state) {
                    Tarnis::gatherMeshGridVelocity(s.topology, s.nodeVelocity, g, q, nullptr);
                    benchmark::ClobberMemory();
                }
            });
            if (!tears)
                registerTimed("computeMeshGridPosition", tears, threads, [](benchmark::State& state, Scene& s) {
                    Helio::Array<float3> positions;
                    for (auto _ : state) {
                        Tarnis::computeMeshGridPosition(s.topology, positions);
                        benchmark::DoNotOptimize(positions.data());
                    }
                });
        }
}

} // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
