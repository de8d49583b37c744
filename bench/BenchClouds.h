#pragma once
// Particle clouds and benchmark registration shared by the transfer benchmarks: clouds of
// 8 jittered particles per cell in coherent order (sorted by bin, as a host that reorders
// its particles keeps them) or in random order, and wall-time benchmarks with a
// per_particle counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include <tbb/global_control.h>

#include "mpm/transfer/KvxTransfer.h"

namespace {

using Korvex::Math::float3;

constexpr int kPerCell = 8;

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
float unit(uint64_t& s) { return float(splitmix(s) >> 40) * (1.0f / float(1 << 24)); }

/// A particle cloud in one block (voxel size 1, so world space is tile space).
struct Cloud {
    Helio::Array<float3> positions;
    Helio::Array<float> mass;
    Helio::Array<float> scalarOut;
    Helio::Array<float3> vectorOut;

    template <class T>
    static Tarnis::BlockRefs<Tarnis::ArrayIter<T>> refs(Helio::Array<std::remove_const_t<T>>& a) {
        Tarnis::BlockRefs<Tarnis::ArrayIter<T>> r;
        r.blocks.push_back(Tarnis::ArrayIter<T>(a.data()));
        r.offsets.push_back(0);
        r.offsets.push_back(a.size());
        r.firstBlock = 0;
        r.blockCount = 1;
        return r;
    }
};

/// Bin of a particle for the degree: the sort key of coherent order.
std::array<int32_t, 3> binOf(float3 const& p, int degree) {
    std::array<int32_t, 3> o{};
    for (int a = 0; a < 3; ++a) {
        Tarnis::AxisStencil s{};
        o[a] = Tarnis::mapAxis(degree, p[a], s) ? s.origin : 0;
    }
    return o;
}

/// n particles, 8 jittered per cell, in a box of cells about as deep as it is wide;
/// coherent order sorts them by bin, random order shuffles them.
Cloud const& cloud(int64_t n, bool coherent, int degree) {
    static std::map<std::tuple<int64_t, bool, int>, std::unique_ptr<Cloud>> clouds;
    auto& slot = clouds[{n, coherent, degree}];
    if (slot) return *slot;
    slot = std::make_unique<Cloud>();
    Cloud& c = *slot;
    int64_t const cells = n / kPerCell;
    int const side = int(std::ceil(std::cbrt(double(cells))));
    std::vector<float3> points;
    points.reserve(std::size_t(n));
    uint64_t seed = 42;
    for (int64_t cell = 0; cell < cells; ++cell) {
        int const x = int(cell % side), y = int((cell / side) % side), z = int(cell / (int64_t(side) * side));
        for (int k = 0; k < kPerCell; ++k)
            points.push_back({100.0f + float(x) + unit(seed), -40.0f + float(y) + unit(seed), 7.0f + float(z) + unit(seed)});
    }
    std::vector<uint32_t> order(points.size());
    std::iota(order.begin(), order.end(), 0u);
    if (coherent) {
        std::vector<std::array<int32_t, 3>> bins(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) bins[i] = binOf(points[i], degree);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return bins[a] < bins[b]; });
    } else {
        for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[splitmix(seed) % i]);
    }
    c.positions.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) c.positions[i] = points[order[i]];
    c.mass.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) c.mass[i] = 0.5f + unit(seed);
    return c;
}

std::string nameOf(char const* op, int degree, int64_t n, bool coherent, int threads) {
    return std::string(op) + "/degree:" + std::to_string(degree) + "/n:" + std::to_string(n) +
           (coherent ? "/coherent" : "/random") + "/threads:" + std::to_string(threads);
}

void perParticle(benchmark::State& state, int64_t n) {
    state.counters["per_particle"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// Console output that also keeps every run's adjusted real time by name, for the ratio
/// tables the programs print at the end.
class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& r : runs) m_seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    }

protected:
    /// Time of the named benchmark (without the "/real_time" suffix), or a negative
    /// value when it did not run.
    double seconds(std::string const& name) const {
        auto const it = m_seconds.find(name + "/real_time");
        return it == m_seconds.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

/// Registers body(state) under its name, run with `threads` threads, in wall time.
template <class Body>
void registerTimed(char const* op, int degree, int64_t n, bool coherent, int threads, Body body) {
    benchmark::RegisterBenchmark(nameOf(op, degree, n, coherent, threads).c_str(),
                                 [=](benchmark::State& state) {
                                     tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                                     body(state);
                                     perParticle(state, n);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace
