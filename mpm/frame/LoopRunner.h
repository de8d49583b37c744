#pragma once
// The one parallel loop runner of the core. Every parallel loop goes through it, in one
// of two modes:
//   Isolated: the loop runs in a task group of its own and never polls cancellation
//             (transfer, binning, grid collision).
//   Bound:    after a loop that really ran as parallel tasks, the host's cancellation is
//             polled and a cancelled job aborts with std::runtime_error carrying
//             KVX::exceptionMessage (mesh-grid stages).
// A range no longer than its grain runs in the calling thread, with no task overhead.
// In ThreadSanitizer builds every loop announces its hand-offs between threads
// (helio/ThreadHandOff.h), and sorts run in the calling thread.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_scan.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "helio/RuntimeServices.h"
#include "helio/ThreadHandOff.h"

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
    Helio::LoopJoin const join;
    tbb::parallel_for(range, Helio::handOff(body, join), partitioner, context);
    join.acquire();
    if (mode == LoopMode::Bound) pollCancellation();
}

template <class Range, class Body>
void runLoop(LoopMode mode, Range const& range, Body const& body) {
    runLoop(mode, range, body, tbb::auto_partitioner());
}

namespace LoopDetail {

/// The imperative reduction body of runDeterministicReduce: value = body(range, value) on
/// each subrange and value = reduction(left, right) at each join, from `identity` in every
/// split-off body (what oneTBB's functional form does), with the hand-offs announced.
template <class Range, class Value, class RealBody, class Reduction>
class ReduceBody : Helio::JoinedBody {
public:
    ReduceBody(Value const& identity, RealBody const& body, Reduction const& reduction, Helio::LoopJoin const& join)
        : JoinedBody(join), m_identity(&identity), m_body(&body), m_reduction(&reduction), m_value(identity) {}
    ReduceBody(ReduceBody& other, tbb::split)
        : JoinedBody(other), m_identity(other.m_identity), m_body(other.m_body), m_reduction(other.m_reduction),
          m_value(*m_identity) {
        publish();
    }
    ReduceBody(ReduceBody const&) = delete;

    void operator()(Range const& range) {
        enter();
        m_value = (*m_body)(range, static_cast<Value const&>(m_value));
        leave();
    }
    // The right body is read here and destroyed later, perhaps on another thread.
    void join(ReduceBody& right) {
        right.enter();
        enter();
        m_value = (*m_reduction)(static_cast<Value const&>(m_value), static_cast<Value const&>(right.m_value));
        right.publish();
        leave();
    }
    Value const& value() const { return m_value; }

private:
    Value const* m_identity;
    RealBody const* m_body;
    Reduction const* m_reduction;
    Value m_value;
};

/// The scan body of runScan: forwards to the caller's body (the root) or to a split-off
/// body of its own, with the hand-offs announced.
template <class Body>
class ScanBody : Helio::JoinedBody {
public:
    ScanBody(Body& body, Helio::LoopJoin const& join) : JoinedBody(join), m_body(&body) {}
    ScanBody(ScanBody& other, tbb::split)
        : JoinedBody(other), m_own(std::in_place, *other.m_body, tbb::split()), m_body(&*m_own) {
        publish();
    }
    ScanBody(ScanBody const&) = delete;

    template <class Range, class Tag>
    void operator()(Range const& range, Tag tag) {
        enter();
        (*m_body)(range, tag);
        leave();
    }
    // Both bodies are read here and used again later, perhaps on other threads: both
    // publish.
    void reverse_join(ScanBody& left) {
        left.enter();
        enter();
        m_body->reverse_join(*left.m_body);
        left.publish();
        leave();
    }
    void assign(ScanBody& other) {
        other.enter();
        enter();
        m_body->assign(*other.m_body);
        other.publish();
        leave();
    }

private:
    std::optional<Body> m_own;
    Body* m_body;
};

} // namespace LoopDetail

/// Deterministic reduction: the split points depend only on the range and its grain, so
/// a floating-point result is the same whatever the number of threads.
template <class Range, class Value, class RealBody, class Reduction>
Value runDeterministicReduce(LoopMode mode, Range const& range, Value const& identity, RealBody const& body,
                             Reduction const& reduction) {
    if (!range.is_divisible()) return range.empty() ? identity : body(range, identity);
    tbb::task_group_context context(mode == LoopMode::Isolated ? tbb::task_group_context::isolated
                                                               : tbb::task_group_context::bound);
    Helio::LoopJoin const join;
    LoopDetail::ReduceBody<Range, Value, RealBody, Reduction> reduceBody(identity, body, reduction, join);
    tbb::parallel_deterministic_reduce(range, reduceBody, tbb::simple_partitioner(), context);
    join.acquire();
    if (mode == LoopMode::Bound) pollCancellation();
    return reduceBody.value();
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
    Helio::LoopJoin const join;
    LoopDetail::ScanBody<Body> scanBody(body, join);
    tbb::this_task_arena::isolate([&] { tbb::parallel_scan(range, scanBody, tbb::auto_partitioner()); });
    join.acquire();
    if (mode == LoopMode::Bound) pollCancellation();
}

/// parallel_sort of [begin, end) by `less`; with keys that are all distinct the result does
/// not depend on scheduling. Short ranges are sorted in the calling thread, and so is every
/// range in ThreadSanitizer builds: parallel_sort moves the elements between threads
/// inside oneTBB, where no hand-off can be announced, and the result is the same.
template <class Iterator, class Less>
void runSort(LoopMode mode, Iterator begin, Iterator end, Less const& less) {
    constexpr std::ptrdiff_t kSerialBelow = 500; // parallel_sort's own serial cut-off
    if (HELIO_THREAD_SANITIZER || end - begin <= kSerialBelow) {
        std::sort(begin, end, less);
        return;
    }
    tbb::this_task_arena::isolate([&] { tbb::parallel_sort(begin, end, less); });
    if (mode == LoopMode::Bound) pollCancellation();
}

} // namespace Tarnis
