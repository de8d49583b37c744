// Mesh-grid topology on a flat cloth sheet with four samples per triangle, triangle legs
// one node spacing long: the first call (fresh record: new container, adjacency built)
// and repeated calls (container and adjacency reused), at 1 and 2 threads.
//
// Benchmark names: op/triangles/morton/threads. The per_element counter is the wall time
// per triangle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>

#include <tbb/global_control.h>

#include "mpm/meshgrid/MeshGridTopology.h"
#include "tests/meshgrid/MeshGridScenes.h"

#include "bench/Yardstick.h"

namespace {

using TestSupport::MeshGridInput;

constexpr float kDx = 0.01f;
constexpr int64_t kSizes[] = {100000, 1000000};

/// The cloth of about `triangles` triangles, built once per size.
MeshGridInput const& cloth(int64_t triangles) {
    static std::map<int64_t, MeshGridInput> scenes;
    auto it = scenes.find(triangles);
    if (it == scenes.end()) {
        uint32_t const n = uint32_t(std::lround(std::sqrt(double(triangles) / 2.0)));
        it = scenes.emplace(triangles, MeshGridInput({TestSupport::clothSheet(n, kDx, 0.37f * kDx, 4)})).first;
    }
    return it->second;
}

uint64_t elementsOf(MeshGridInput const& input) {
    Tarnis::MeshGridTopology t;
    Tarnis::computeMeshGridTopology(input.geometry, input.samples, kDx, t, nullptr);
    return t.elementCount();
}

template <class Body>
void registerTimed(char const* op, int64_t triangles, bool morton, int threads, Body body) {
    std::string const name = std::string(op) + "/triangles:" + std::to_string(triangles) +
                             (morton ? "/morton" : "/tree_order") + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                     tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                                     MeshGridInput const& input = cloth(triangles);
                                     body(state, input);
                                     state.counters["per_element"] = benchmark::Counter(
                                         double(elementsOf(input)),
                                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void registerSize(int64_t triangles, bool morton, int threads) {
    registerTimed("first_call", triangles, morton, threads, [=](benchmark::State& state, MeshGridInput const& input) {
        for (auto _ : state) {
            Tarnis::MeshGridTopology t;
            t.m_permute_tiles = morton;
            Tarnis::computeMeshGridTopology(input.geometry, input.samples, kDx, t, nullptr);
            benchmark::DoNotOptimize(t.m_node_count);
            state.PauseTiming(); // the record's release is not part of the call
            t = Tarnis::MeshGridTopology();
            state.ResumeTiming();
        }
    });
    registerTimed("repeated_call", triangles, morton, threads, [=](benchmark::State& state, MeshGridInput const& input) {
        Tarnis::MeshGridTopology t;
        t.m_permute_tiles = morton;
        Tarnis::computeMeshGridTopology(input.geometry, input.samples, kDx, t, nullptr);
        for (auto _ : state) {
            Tarnis::computeMeshGridTopology(input.geometry, input.samples, kDx, t, nullptr);
            benchmark::DoNotOptimize(t.m_node_count);
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    for (int64_t n : kSizes)
        for (bool morton : {true, false})
            for (int threads : {1, 2}) registerSize(n, morton, threads);
    return Yardstick::run(argc, argv);
}
