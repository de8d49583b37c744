#pragma once
// Contiguous array of the graph runtime. Storage comes from the element type's
// allocator (byte counts, 64-byte aligned so that SIMD loads over float arrays never
// split a cache line; large blocks on huge pages, see ArrayStorage.cpp); capacity
// doubles on growth, 0 becoming 1.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Helio {

namespace Internal {
/// Blocks from this size on are taken in whole huge pages (ArrayStorage.cpp).
constexpr std::size_t kLargeBlock = std::size_t(8) << 20;
/// A block of at least kLargeBlock bytes, 2 MiB aligned; throws std::bad_alloc.
void* allocateLarge(std::size_t bytes);
/// Releases a block from allocateLarge.
void releaseLarge(void* p) noexcept;
} // namespace Internal

/// Allocator every array uses for its elements; allocate and deallocate by byte count.
template <class T>
struct ElementAllocator {
    static constexpr std::size_t alignment = alignof(T) > 64 ? alignof(T) : 64;
    static void* allocate(std::size_t bytes) {
        return bytes < Internal::kLargeBlock ? ::operator new(bytes, std::align_val_t(alignment))
                                             : Internal::allocateLarge(bytes);
    }
    static void deallocate(void* p, std::size_t bytes) {
        if (bytes < Internal::kLargeBlock)
            ::operator delete(p, std::align_val_t(alignment));
        else
            Internal::releaseLarge(p);
    }
};

namespace Internal {

template <class T>
class ArrayImpl;

/// Iterator of an array: a plain pointer; element i of a block is the pointer plus i.
template <class Ptr, class Container>
struct WrappedIterator {
    using pointer = Ptr;
    using reference = decltype(*std::declval<Ptr>());
    using value_type = std::remove_cv_t<std::remove_reference_t<reference>>;
    using difference_type = std::ptrdiff_t;

    Ptr m_ptr = nullptr;

    WrappedIterator() = default;
    explicit WrappedIterator(Ptr p) : m_ptr(p) {}
    // A mutable iterator converts to its const counterpart.
    template <class P2, class = std::enable_if_t<std::is_convertible_v<P2, Ptr>>>
    WrappedIterator(WrappedIterator<P2, Container> const& o) : m_ptr(o.m_ptr) {}

    reference operator*() const { return *m_ptr; }
    Ptr operator->() const { return m_ptr; }
    reference operator[](std::ptrdiff_t i) const { return m_ptr[i]; }
    WrappedIterator& operator++() { ++m_ptr; return *this; }
    WrappedIterator operator++(int) { WrappedIterator r = *this; ++m_ptr; return r; }
    WrappedIterator& operator+=(std::ptrdiff_t n) { m_ptr += n; return *this; }
    friend WrappedIterator operator+(WrappedIterator it, std::ptrdiff_t n) { it.m_ptr += n; return it; }
    friend std::ptrdiff_t operator-(WrappedIterator a, WrappedIterator b) { return a.m_ptr - b.m_ptr; }
    friend bool operator==(WrappedIterator a, WrappedIterator b) { return a.m_ptr == b.m_ptr; }
    friend bool operator!=(WrappedIterator a, WrappedIterator b) { return a.m_ptr != b.m_ptr; }
    Ptr get() const { return m_ptr; }
};

template <class T>
class ArrayImpl {
public:
    using value_type = T;
    using iterator = WrappedIterator<T*, ArrayImpl<T>>;
    using const_iterator = WrappedIterator<T const*, ArrayImpl<T>>;
    using Alloc = ElementAllocator<T>;

    ArrayImpl() = default;
    explicit ArrayImpl(std::size_t n) { resize(n); }
    ArrayImpl(std::size_t n, T const& value) { resize(n, value); }
    ArrayImpl(std::initializer_list<T> init) {
        reserve(init.size());
        for (T const& v : init) push_back(v);
    }
    ArrayImpl(ArrayImpl const& o) {
        reserve(o.m_size);
        std::uninitialized_copy(o.m_data, o.m_data + o.m_size, m_data);
        m_size = o.m_size;
    }
    ArrayImpl(ArrayImpl&& o) noexcept
        : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)),
          m_capacity(std::exchange(o.m_capacity, 0)) {}
    ArrayImpl& operator=(ArrayImpl const& o) {
        if (this != &o) {
            ArrayImpl tmp(o);
            swap(tmp);
        }
        return *this;
    }
    ArrayImpl& operator=(ArrayImpl&& o) noexcept {
        if (this != &o) {
            release();
            m_data = std::exchange(o.m_data, nullptr);
            m_size = std::exchange(o.m_size, 0);
            m_capacity = std::exchange(o.m_capacity, 0);
        }
        return *this;
    }
    ~ArrayImpl() { release(); }

    void swap(ArrayImpl& o) noexcept {
        std::swap(m_data, o.m_data);
        std::swap(m_size, o.m_size);
        std::swap(m_capacity, o.m_capacity);
    }

    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_data; }
    T const* data() const { return m_data; }
    T& operator[](std::size_t i) { return m_data[i]; }
    T const& operator[](std::size_t i) const { return m_data[i]; }
    T& back() { return m_data[m_size - 1]; }
    T const& back() const { return m_data[m_size - 1]; }

    iterator begin() { return iterator(m_data); }
    iterator end() { return iterator(m_data + m_size); }
    const_iterator begin() const { return const_iterator(m_data); }
    const_iterator end() const { return const_iterator(m_data + m_size); }

    /// Makes room for at least n elements without changing the size.
    void reserve(std::size_t n) {
        if (n > m_capacity) reallocate(n);
    }
    /// New elements are value-initialised (zero for arithmetic types).
    void resize(std::size_t n) { resizeImpl(n, [](T* p) { ::new (static_cast<void*>(p)) T(); }); }
    void resize(std::size_t n, T const& value) {
        resizeImpl(n, [&](T* p) { ::new (static_cast<void*>(p)) T(value); });
    }
    void clear() { destroy(0); }
    void push_back(T const& v) { emplace_back(v); }
    void push_back(T&& v) { emplace_back(std::move(v)); }
    template <class... A>
    T& emplace_back(A&&... args) {
        if (m_size == m_capacity) {
            // Construct first: args may refer to an element of this array.
            T tmp(std::forward<A>(args)...);
            reallocate(grownCapacity(m_size + 1));
            ::new (static_cast<void*>(m_data + m_size)) T(std::move(tmp));
        } else {
            ::new (static_cast<void*>(m_data + m_size)) T(std::forward<A>(args)...);
        }
        return m_data[m_size++];
    }

private:
    std::size_t grownCapacity(std::size_t needed) const {
        std::size_t c = m_capacity == 0 ? 1 : m_capacity;
        while (c < needed) c *= 2;
        return c;
    }
    template <class Init>
    void resizeImpl(std::size_t n, Init init) {
        if (n < m_size) {
            destroy(n);
            return;
        }
        if (n > m_capacity) reallocate(grownCapacity(n));
        for (std::size_t i = m_size; i < n; ++i) init(m_data + i);
        m_size = n;
    }
    void destroy(std::size_t from) {
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (std::size_t i = from; i < m_size; ++i) m_data[i].~T();
        m_size = std::min(m_size, from);
    }
    void reallocate(std::size_t cap) {
        T* p = static_cast<T*>(Alloc::allocate(cap * sizeof(T)));
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (m_size) std::memcpy(static_cast<void*>(p), m_data, m_size * sizeof(T));
        } else {
            for (std::size_t i = 0; i < m_size; ++i) {
                ::new (static_cast<void*>(p + i)) T(std::move(m_data[i]));
                m_data[i].~T();
            }
        }
        if (m_data) Alloc::deallocate(m_data, m_capacity * sizeof(T));
        m_data = p;
        m_capacity = cap;
    }
    void release() {
        destroy(0);
        if (m_data) Alloc::deallocate(m_data, m_capacity * sizeof(T));
        m_data = nullptr;
        m_capacity = 0;
    }

    T* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace Internal

template <class T>
using Array = Internal::ArrayImpl<T>;

} // namespace Helio
