#pragma once
// Hand-offs between threads, made visible to ThreadSanitizer.
//
// oneTBB as the system ships it is not built with ThreadSanitizer, so TSan does not see
// its scheduler pass a task to another thread, nor a caller wait for the tasks it spawned.
// Every read a task body makes of what the caller wrote before the loop, and every read
// the caller makes after the loop of what the bodies wrote, then looks like a race. In
// ThreadSanitizer builds the bodies of the parallel loops are therefore wrapped so that
// these hand-offs are announced:
//   - a body copy, once made, releases on its own address, and every call of that copy
//     acquires it first, so a task sees everything its creator had seen;
//   - every call releases on the loop's join token when it is done, and the caller
//     acquires the token once the loop has returned;
//   - oneTBB recycles task memory between threads in pools the sanitizer does not see,
//     so a body's first member (RecycledMemory) acquires, before anything else is
//     written, what the last object at its address released when it was destroyed.
// Nothing orders the bodies of one loop with each other, so a race between two of them
// is still reported. In other builds handOff() returns the body itself and all of this
// compiles to nothing.
#if defined(__SANITIZE_THREAD__)
#define HELIO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HELIO_THREAD_SANITIZER 1
#endif
#endif
#ifndef HELIO_THREAD_SANITIZER
#define HELIO_THREAD_SANITIZER 0
#endif

#if HELIO_THREAD_SANITIZER
extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}
#endif

namespace Helio {

/// Everything this thread did so far happens before what a later acquire of `token` does.
inline void handOffRelease(void const* token) {
#if HELIO_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(token));
#else
    (void)token;
#endif
}

/// What every earlier release of `token` covered happens before what this thread does next.
inline void handOffAcquire(void const* token) {
#if HELIO_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(token));
#else
    (void)token;
#endif
}

/// The join of one parallel loop: bodies release it, the caller acquires it after the loop.
class LoopJoin {
public:
    LoopJoin() = default;
    LoopJoin(LoopJoin const&) = delete;
    LoopJoin& operator=(LoopJoin const&) = delete;
    void release() const { handOffRelease(&m_token); }
    void acquire() const { handOffAcquire(&m_token); }

private:
    char m_token = 0;
};

/// The first member of an object that oneTBB may build in memory another thread used:
/// constructed first and destroyed last, it orders the previous occupant's last accesses
/// before this one's first.
class RecycledMemory {
public:
    RecycledMemory() { handOffAcquire(this); }
    RecycledMemory(RecycledMemory const&) : RecycledMemory() {}
    RecycledMemory& operator=(RecycledMemory const&) = delete;
    ~RecycledMemory() { handOffRelease(this); }
};

/// What every wrapped loop body shares: built first, in memory oneTBB may recycle
/// (RecycledMemory), it keeps the loop's join. A body made from another (a copy or a
/// split) acquires the other before reading it and publishes itself once made; every call
/// of a body enters first and leaves last.
class JoinedBody {
protected:
    explicit JoinedBody(LoopJoin const& join) : m_join(&join) {}
    JoinedBody(JoinedBody const& other) : m_join(acquired(other).m_join) {}
    JoinedBody& operator=(JoinedBody const&) = delete;

    /// Sees what was published of this body.
    void enter() const { handOffAcquire(this); }
    /// Makes this body's state seen by whoever enters it next.
    void publish() const { handOffRelease(this); }
    /// Publishes and releases the loop's join.
    void leave() const {
        publish();
        m_join->release();
    }

private:
    static JoinedBody const& acquired(JoinedBody const& other) {
        other.enter();
        return other;
    }

    RecycledMemory m_memory;
    LoopJoin const* m_join;
};

/// A parallel_for body that announces its hand-offs (see above). Holds the body by
/// address; the body and the join outlive the loop.
template <class Body>
class HandOffBody : JoinedBody {
public:
    HandOffBody(Body const& body, LoopJoin const& join) : JoinedBody(join), m_body(&body) {}
    HandOffBody(HandOffBody const& other) : JoinedBody(other), m_body(other.m_body) { publish(); }

    template <class Range>
    void operator()(Range const& range) const {
        enter();
        (*m_body)(range);
        leave();
    }

private:
    Body const* m_body;
};

/// The body to hand to a parallel_for whose `join` the caller acquires after the loop.
#if HELIO_THREAD_SANITIZER
template <class Body>
HandOffBody<Body> handOff(Body const& body, LoopJoin const& join) {
    return HandOffBody<Body>(body, join);
}
#else
template <class Body>
Body const& handOff(Body const& body, LoopJoin const&) {
    return body;
}
#endif

} // namespace Helio
