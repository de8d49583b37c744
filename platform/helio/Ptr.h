#pragma once
// Shared and sole pointers to framework objects.
//   Ptr<T>        shared, read-only
//   MutablePtr<T> sole, writable; converts into a Ptr when handed on
//   PtrGuard<T>   writable access to a shared object for a scope
#include <memory>
#include <utility>

namespace Helio {

template <class T>
class MutablePtr;

template <class T>
class Ptr {
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    explicit Ptr(std::shared_ptr<T> p) : m_p(std::move(p)) {}
    Ptr(MutablePtr<T>&& m) : m_p(std::move(m.m_p)) {}

    T const* get() const { return m_p.get(); }
    T const& operator*() const { return *m_p; }
    T const* operator->() const { return m_p.get(); }
    explicit operator bool() const { return bool(m_p); }
    void reset() { m_p.reset(); }
    long useCount() const { return m_p.use_count(); }

private:
    template <class U>
    friend class PtrGuard;
    std::shared_ptr<T> m_p;
};

template <class T>
class MutablePtr {
public:
    MutablePtr() = default;
    MutablePtr(std::nullptr_t) {}
    explicit MutablePtr(std::unique_ptr<T> p) : m_p(std::move(p)) {}
    MutablePtr(MutablePtr&&) noexcept = default;
    MutablePtr& operator=(MutablePtr&&) noexcept = default;
    MutablePtr(MutablePtr const&) = delete;
    MutablePtr& operator=(MutablePtr const&) = delete;

    T* get() const { return m_p.get(); }
    T& operator*() const { return *m_p; }
    T* operator->() const { return m_p.get(); }
    explicit operator bool() const { return bool(m_p); }

private:
    friend class Ptr<T>;
    std::shared_ptr<T> m_p;
};

/// Writable access to the object behind a Ptr for the guard's lifetime.
template <class T>
class PtrGuard {
public:
    explicit PtrGuard(Ptr<T>& p) : m_p(p.m_p) {}
    T* get() const { return m_p.get(); }
    T& operator*() const { return *m_p; }
    T* operator->() const { return m_p.get(); }
    explicit operator bool() const { return bool(m_p); }

private:
    std::shared_ptr<T> m_p;
};

template <class T, class... A>
MutablePtr<T> makeMutable(A&&... args) {
    return MutablePtr<T>(std::make_unique<T>(std::forward<A>(args)...));
}

} // namespace Helio
