/*
 * Tests the loop runner's contract. A loop visits each index exactly once at every thread count.
 * With the job marked cancelled, a Bound loop still finishes and then throws the host's exception
 * text, while an Isolated loop never throws. A range no larger than its grain runs once on the
 * calling thread without a cancellation check. A deterministic reduce gives bit-identical sums at
 * any thread count. CancelGuard holds the cancelled state for one test only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <tbb/blocked_range.h>

#include "mpm/frame/LoopRunner.h"
#include "tests/support/ThreadCounts.h"

namespace {

using Range = tbb::blocked_range<unsigned int>;

// Clearing the flag in the destructor keeps it from leaking into later tests, even when a failed
// assertion leaves the test early.
struct CancelGuard {
    CancelGuard() { Helio::setJobCancelled(true); }
    ~CancelGuard() { Helio::setJobCancelled(false); }
};

TEST(LoopRunner, VisitsEveryIndexOnce) {
    for (int threads : TestSupport::kThreadCounts) {
        // The counters are atomic because bodies on different threads touch neighbouring indices,
        // and they are rebuilt for each thread count so hits do not add up across runs.
        std::vector<std::atomic<int>> hits(10000);
        TestSupport::withThreads(threads, [&] {
            Tarnis::runLoop(Tarnis::LoopMode::Isolated, Range(0, 10000, 16), [&](Range const& r) {
                for (unsigned i = r.begin(); i != r.end(); ++i) hits[i]++;
            });
        });
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
}

TEST(LoopRunner, BoundModeThrowsHostTextAfterParallelLoop) {
    CancelGuard cancelled;
    std::atomic<int> visited{0};
    try {
        Tarnis::runLoop(Tarnis::LoopMode::Bound, Range(0, 1000, 1), [&](Range const& r) { visited += int(r.size()); });
        FAIL() << "a cancelled job must abort a bound loop";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), KVX::exceptionMessage.c_str());
    }
    // Cancellation is polled after the loop: the loop itself completed.
    EXPECT_EQ(visited.load(), 1000);
}

TEST(LoopRunner, IsolatedModeNeverPolls) {
    CancelGuard cancelled;
    std::atomic<int> visited{0};
    EXPECT_NO_THROW(Tarnis::runLoop(Tarnis::LoopMode::Isolated, Range(0, 1000, 1),
                                    [&](Range const& r) { visited += int(r.size()); }));
    EXPECT_EQ(visited.load(), 1000);
}

// A size of 16 with grain 16 cannot be split, so the body runs once on the caller, and the test
// expects no throw even though the job is cancelled.
TEST(LoopRunner, RangeWithinGrainRunsInCallingThreadWithoutPolling) {
    CancelGuard cancelled;
    std::thread::id const caller = std::this_thread::get_id();
    std::thread::id ran;
    int calls = 0;
    EXPECT_NO_THROW(Tarnis::runLoop(Tarnis::LoopMode::Bound, Range(0, 16, 16), [&](Range const& r) {
        ran = std::this_thread::get_id();
        ++calls;
        EXPECT_EQ(r.size(), 16u);
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ran, caller);
    // An empty range runs nothing.
    Tarnis::runLoop(Tarnis::LoopMode::Bound, Range(5, 5, 1), [&](Range const&) { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(LoopRunner, DeterministicReduceIsThreadCountIndependent) {
    std::vector<double> values(100000);
    TestSupport::Random rng(7);
    // The values span about 16 orders of magnitude, so the sum's rounding depends on the order of
    // addition; exact equality at every thread count shows the grouping stays fixed.
    for (double& v : values) v = rng.uniform(-1e6, 1e6) * std::pow(10.0, rng.uniform(-8, 8));
    auto sum = [&] {
        return Tarnis::runDeterministicReduce(
            Tarnis::LoopMode::Isolated, tbb::blocked_range<size_t>(0, values.size(), 64), 0.0,
            [&](tbb::blocked_range<size_t> const& r, double acc) {
                for (size_t i = r.begin(); i != r.end(); ++i) acc += values[i];
                return acc;
            },
            [](double a, double b) { return a + b; });
    };
    double const reference = TestSupport::withThreads(1, sum);
    for (int threads : TestSupport::kThreadCounts)
        for (int repeat = 0; repeat < 3; ++repeat) EXPECT_EQ(TestSupport::withThreads(threads, sum), reference);
}

} // namespace
