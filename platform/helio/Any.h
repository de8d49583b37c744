#pragma once
// Type-erased value of the graph runtime. Reading it as a type it does not hold gives
// nothing (a null pointer), which callers treat like an absent property.
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Helio {

class Any {
public:
    Any() = default;
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Any>>>
    Any(T&& value) : m_holder(std::make_shared<Holder<std::decay_t<T>>>(std::forward<T>(value))) {}

    bool empty() const { return !m_holder; }
    /// The held value when it is exactly of type T, else null.
    template <class T>
    T const* get() const {
        return m_holder && m_holder->type() == typeid(T) ? &static_cast<Holder<T> const*>(m_holder.get())->value
                                                         : nullptr;
    }
    /// Writable access; copies the value first when another Any shares it.
    template <class T>
    T* getMutable() {
        if (!m_holder || m_holder->type() != typeid(T)) return nullptr;
        if (m_holder.use_count() > 1) m_holder = m_holder->clone();
        return &static_cast<Holder<T>*>(m_holder.get())->value;
    }

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual std::type_info const& type() const = 0;
        virtual std::shared_ptr<HolderBase> clone() const = 0;
    };
    template <class T>
    struct Holder final : HolderBase {
        template <class U>
        explicit Holder(U&& v) : value(std::forward<U>(v)) {}
        std::type_info const& type() const override { return typeid(T); }
        std::shared_ptr<HolderBase> clone() const override { return std::make_shared<Holder<T>>(value); }
        T value;
    };
    // Values are shared between copies (copy on write): properties holding large
    // arrays are handed around without copying them.
    std::shared_ptr<HolderBase> m_holder;
};

} // namespace Helio
