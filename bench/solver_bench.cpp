// PointBins::sortDedup on point-binning records, in ns per record, with 1 and 2 threads.
//   Binned:   records already in bin order (particles numbered bin by bin)
//   CellOrder: particles numbered cell by cell, so bins interleave along each row
//   Random:   the same records in random order (triangle binning's concurrent appends)
// Every case has 8 records per cell in a block of cells.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tbb/global_control.h>

#include "solver/PointBins.h"

namespace {

using Tarnis::BinRecord;

enum Order { Binned = 0, CellOrder = 1, Random = 2 };

struct Block {
    int nx, ny, nz; // cells
};

Block blockFor(int64_t records) { return records == 1000000 ? Block{50, 50, 50} : Block{100, 100, 50}; }

BinRecord makeRecord(uint64_t id, int cx, int cy, int cz, int k) {
    BinRecord r;
    r.particle = Tarnis::BlockId::fromPacked(((id >> 16) << 32) | (id & 0xffff)); // blocks of 65536
    r.offset = {0.125f * float(k & 1), 0.125f * float((k >> 1) & 1), 0.125f * float(k >> 2)};
    int const c[3] = {cx, cy, cz};
    int32_t o[3];
    int l[3];
    for (int a = 0; a < 3; ++a) {
        o[a] = 5 * (c[a] / 5) - 2;
        l[a] = c[a] % 5;
    }
    r.origin = {o[0], o[1], o[2]};
    r.packedBase = BinRecord::pack(true, l[0], l[1], l[2]);
    return r;
}

std::vector<BinRecord> makeRecords(int64_t count, Order order) {
    Block const b = blockFor(count);
    std::vector<BinRecord> v;
    v.reserve(std::size_t(count));
    uint64_t id = 0;
    if (order == Binned) {
        for (int bx = 0; bx < b.nx; bx += 5)
            for (int by = 0; by < b.ny; by += 5)
                for (int bz = 0; bz < b.nz; bz += 5)
                    for (int x = bx; x < bx + 5; ++x)
                        for (int y = by; y < by + 5; ++y)
                            for (int z = bz; z < bz + 5; ++z)
                                for (int k = 0; k < 8; ++k) v.push_back(makeRecord(id++, x, y, z, k));
    } else {
        for (int x = 0; x < b.nx; ++x)
            for (int y = 0; y < b.ny; ++y)
                for (int z = 0; z < b.nz; ++z)
                    for (int k = 0; k < 8; ++k) v.push_back(makeRecord(id++, x, y, z, k));
    }
    if (order == Random) {
        uint64_t state = 12345;
        for (std::size_t i = v.size(); i > 1; --i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            std::swap(v[i - 1], v[(state >> 33) % i]);
        }
    }
    return v;
}

void load(Tarnis::PointBins& bins, std::vector<BinRecord> const& input) {
    if (bins.records.size() != input.size()) {
        bins.records.clear();
        bins.records.grow_by(input.size());
    }
    std::copy(input.begin(), input.end(), bins.records.begin());
}

void SortDedup(benchmark::State& state) {
    int64_t const count = state.range(0);
    Order const order = Order(state.range(1));
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, std::size_t(state.range(2)));
    std::vector<BinRecord> const input = makeRecords(count, order);
    Tarnis::PointBins bins;
    load(bins, input);
    // Steady state of a simulation: the sort's work buffers exist from the last step.
    bins.sortDedup();
    load(bins, input);
    for (auto _ : state) {
        // Binned input stays binned; the others are restored before each run.
        if (order != Binned) {
            state.PauseTiming();
            load(bins, input);
            state.ResumeTiming();
        }
        bins.sortDedup();
        benchmark::DoNotOptimize(bins.binStart.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["ns_per_record"] =
        benchmark::Counter(double(count) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bins"] = double(bins.binCount());
}

BENCHMARK(SortDedup)
    ->ArgNames({"records", "order", "threads"})
    ->ArgsProduct({{1000000, 4000000}, {Binned, CellOrder, Random}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
