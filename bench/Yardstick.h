#pragma once
// The yardstick of the benchmark programs that have no particle transfer of their own
// (collisions, mesh grid, geometry): every per-item figure of a run is printed at the end
// as a ratio to the plain scalar dense-grid P2G of ReferenceApic.h, timed in the same
// process on 10^6 particles in cell order, one thread. A collision per voxel or particle, or
// a mesh-grid stage per element, is then judged against the cost of splatting one
// particle the plain way, whatever the machine's speed that day.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/ReferenceApic.h"

namespace Yardstick {

/// Nanoseconds per particle of the reference P2G on 10^6 particles, 8 jittered per cell
/// in cell order: the median of five calls.
inline double referenceP2g() {
    using Korvex::Math::float3;
    std::size_t const n = 1000000, side = 63; // 63^3 cells of 8 particles: about 10^6
    uint64_t seed = 42;
    auto jitter = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return float(seed >> 40) * (1.0f / float(1 << 24));
    };
    std::vector<float3> x;
    x.reserve(n);
    for (std::size_t cell = 0; x.size() < n; ++cell)
        for (int k = 0; k < 8 && x.size() < n; ++k)
            x.push_back({100.0f + float(cell % side) + jitter(), -40.0f + float((cell / side) % side) + jitter(),
                         7.0f + float(cell / (side * side)) + jitter()});
    std::vector<float> mass(n);
    for (float& m : mass) m = 0.5f + jitter();
    std::vector<float3> v(n, float3{0.5f, -1.0f, 0.25f});
    ReferenceApic::Mat affine, stress;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            affine.row[a][b] = 0.1f * float(a - b);
            stress.row[a][b] = a == b ? 2.0f : 0.3f;
        }
    std::vector<ReferenceApic::Mat> affines(n, affine), stresses(n, stress);
    ReferenceApic::DenseGrid grid(x.data(), n);
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        auto const start = std::chrono::steady_clock::now();
        grid.p2g(x.data(), mass.data(), v.data(), affines.data(), stresses.data(), n);
        times.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + 2, times.end());
    return times[2] / double(n);
}

/// Console output, then each run's per-item figure against the reference P2G. Counters
/// whose name starts with "ns_" are in nanoseconds, the other per-item counters
/// ("per_element", "per_face", "per_triangle") in seconds.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& r : runs)
            for (auto const& [name, counter] : r.counters) {
                bool const ns = name.rfind("ns_per_", 0) == 0;
                if (ns || name.rfind("per_", 0) == 0)
                    m_items.push_back({r.benchmark_name() + " " + name, ns ? counter.value : counter.value * 1e9});
            }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (m_items.empty()) return;
        double const p2g = referenceP2g();
        std::printf("\nAgainst the reference P2G (plain scalar dense-grid APIC loop, 10^6 particles in cell order, "
                    "1 thread): %.1f ns per particle\n",
                    p2g);
        for (auto const& [name, ns] : m_items) std::printf("  %-90s %10.1f ns  %7.2f x ref P2G\n", name.c_str(), ns, ns / p2g);
    }

private:
    std::vector<std::pair<std::string, double>> m_items;
};

/// The main of a benchmark program with the yardstick.
inline int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace Yardstick
