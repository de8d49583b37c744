#pragma once
// Runs a callable under a fixed number of worker threads, for the determinism tests.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <utility>

namespace TestSupport {

/// The thread counts every determinism test compares.
constexpr int kThreadCounts[] = {1, 2, 4};

template <class F>
auto withThreads(int threads, F&& f) {
    // Lift the default worker limit (the core count) so that an arena of more threads
    // than cores really runs that many.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    tbb::task_arena arena(threads);
    return arena.execute(std::forward<F>(f));
}

/// Deterministic pseudo-random numbers (SplitMix64) so test inputs are the same on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in [lo, hi).
    double uniform(double lo, double hi) { return lo + (hi - lo) * double(next() >> 11) * 0x1.0p-53; }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }

private:
    uint64_t m_state;
};

} // namespace TestSupport
