#pragma once
// Growable work buffer of Real. grow() keeps the storage when it is large enough and
// never initialises elements, so a cached buffer costs nothing on reuse.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace Tarnis {

template <class Real>
class Scratch {
public:
    Scratch() = default;
    Scratch(Scratch&& o) noexcept
        : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)),
          m_capacity(std::exchange(o.m_capacity, 0)) {}
    Scratch& operator=(Scratch&& o) noexcept {
        if (this != &o) {
            release();
            m_data = std::exchange(o.m_data, nullptr);
            m_size = std::exchange(o.m_size, 0);
            m_capacity = std::exchange(o.m_capacity, 0);
        }
        return *this;
    }
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;
    ~Scratch() { release(); }

    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    Real* data() { return m_data; }
    Real const* data() const { return m_data; }

    /// Afterwards at least n elements are available; values are unspecified.
    void grow(std::size_t n) {
        if (n > m_capacity) {
            // Contents mean nothing between uses: no copy on growth.
            release();
            m_data = static_cast<Real*>(::operator new(n * sizeof(Real), std::align_val_t(64)));
            m_capacity = n;
        }
        if (m_size < n) m_size = n;
    }
    /// Afterwards size() is n; storage is kept (or grown, keeping the values).
    void resize(std::size_t n) {
        if (n > m_capacity) {
            Real* p = static_cast<Real*>(::operator new(n * sizeof(Real), std::align_val_t(64)));
            for (std::size_t i = 0; i < m_size; ++i) p[i] = m_data[i];
            std::size_t oldSize = m_size;
            release();
            m_data = p;
            m_size = oldSize;
            m_capacity = n;
        }
        m_size = n;
    }

private:
    void release() {
        if (m_data) ::operator delete(m_data, std::align_val_t(64));
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
    }
    Real* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace Tarnis
