#pragma once
// The one parallel loop runner of the core. Every parallel loop goes through it, in one
// of two modes:
//   Isolated: the loop runs in a task group of its own and never polls cancellation
//             (transfer, binning, grid collision).
//   Bound:    after a loop that really ran as parallel tasks, the host's cancellation is
//             polled and a cancelled job aborts with std::runtime_error carrying
//             KVX::exceptionMessage (mesh-grid stages).
// A range no longer than its grain runs in the calling thread, with no task overhead.
#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_scan.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "helio/RuntimeServices.h"

namespace Tarnis {

enum class LoopMode { Isolated, Bound };

/// Throws the host's cancellation exception when the running job has been cancelled.
inline void pollCancellation() {
    if (Helio::isJobCancelled()) throw std::runtime_error(KVX::exceptionMessage.c_str());
}

/// parallel_for over `range` with `partitioner`; see the modes above.
template <class Range, class Body, class Partitioner>
void runLoop(LoopMode mode, Range const& range, Body const& body, Partitioner&& partitioner) {
    if (!range.is_divisible()) {
        if (!range.empty()) body(range);
        return;
    }
    tbb::task_group_context context(mode == LoopMode::Isolated ? tbb::task_group_context::isolated
                                                               : tbb::task_group_context::bound);
    tbb::parallel_for(range, body, partitioner, context);
    if (mode == LoopMode::Bound) pollCancellation();
}

template <class Range, class Body>
void runLoop(LoopMode mode, Range const& range, Body const& body) {
    runLoop(mode, range, body, tbb::auto_partitioner());
}

/// Deterministic reduction: the split points depend only on the range and its grain, so
/// a floating-point result is the same whatever the number of threads.
template <class Range, class Value, class RealBody, class Reduction>
Value runDeterministicReduce(LoopMode mode, Range const& range, Value const& identity, RealBody const& body,
                             Reduction const& reduction) {
    if (!range.is_divisible()) return range.empty() ? identity : body(range, identity);
    tbb::task_group_context context(mode == LoopMode::Isolated ? tbb::task_group_context::isolated
                                                               : tbb::task_group_context::bound);
    Value result = tbb::parallel_deterministic_reduce(range, identity, body, reduction, tbb::simple_partitioner(),
                                                      context);
    if (mode == LoopMode::Bound) pollCancellation();
    return result;
}

/// parallel_scan (auto partitioner) of a scan body with the usual pre-scan / final-scan
/// members. The scan takes no task group of its own: it runs isolated from the caller's
/// other work and, in bound mode, polls cancellation afterwards like the other loops.
template <class Range, class Body>
void runScan(LoopMode mode, Range const& range, Body& body) {
    if (!range.is_divisible()) {
        if (!range.empty()) body(range, tbb::final_scan_tag());
        return;
    }
    tbb::this_task_arena::isolate([&] { tbb::parallel_scan(range, body, tbb::auto_partitioner()); });
    if (mode == LoopMode::Bound) pollCancellation();
}

/// parallel_sort of [begin, end) by `less`; with keys that are all distinct the result does
/// not depend on scheduling. Short ranges are sorted in the calling thread.
template <class Iterator, class Less>
void runSort(LoopMode mode, Iterator begin, Iterator end, Less const& less) {
    constexpr std::ptrdiff_t kSerialBelow = 500; // parallel_sort's own serial cut-off
    if (end - begin <= kSerialBelow) {
        std::sort(begin, end, less);
        return;
    }
    tbb::this_task_arena::isolate([&] { tbb::parallel_sort(begin, end, less); });
    if (mode == LoopMode::Bound) pollCancellation();
}

} // namespace Tarnis
