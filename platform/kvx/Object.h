#pragma once
// Volume objects: named components (the tile container, its channels, anything else).
//
// Components are shared between copies of an object (a copy is shallow); an object
// that changes a component another owner still holds works on a clone of it first.
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "helio/Ptr.h"
#include "helio/String.h"
#include "kvx/Component.h"
#include "kvx/Topology.h"

namespace KVX {

namespace Detail {
/// Wrapper for a component type that does not derive from ComponentBase.
template <class T>
class KVX_API AnyComponent final : public ComponentBase {
public:
    explicit AnyComponent(std::shared_ptr<T> v) : value(std::move(v)) {}
    std::shared_ptr<ComponentBase> cloneComponent() const override {
        if constexpr (std::is_copy_constructible_v<T>)
            return std::make_shared<AnyComponent>(std::make_shared<T>(*value));
        else
            throw std::logic_error("component cannot be copied");
    }
    std::shared_ptr<T> value;
};
} // namespace Detail

class KVX_API Object {
public:
    Object() = default;

    /// The named component as a T (or a base of it); null when absent or of another type.
    template <class T>
    Helio::Ptr<T> component(Helio::String const& name) const {
        auto it = m_components.find(name);
        if (it == m_components.end()) return nullptr;
        return Helio::Ptr<T>(cast<T>(it->second));
    }
    /// Takes the named component out of the object. It is moved out when the object
    /// held the only reference, copied when others share it. Null, and the object
    /// unchanged, when absent or not exactly of type T.
    template <class T>
    Helio::MutablePtr<T> extractComponent(Helio::String const& name) {
        auto it = m_components.find(name);
        if (it == m_components.end()) return nullptr;
        std::shared_ptr<T> held = cast<T>(it->second);
        if (!held) return nullptr;
        if constexpr (std::is_polymorphic_v<T>)
            if (typeid(*held) != typeid(T)) return nullptr;
        m_components.erase(it);
        if (held.use_count() == 1) return Helio::MutablePtr<T>(std::make_unique<T>(std::move(*held)));
        return Helio::MutablePtr<T>(std::make_unique<T>(std::as_const(*held)));
    }
    /// Stores the component under the name, replacing any component of that name.
    template <class T>
    void putComponent(Helio::String const& name, Helio::MutablePtr<T> component) {
        if (!component) {
            m_components.erase(name);
            return;
        }
        // Ownership stays with the Ptr made from the sole pointer; the stored pointer
        // shares it and points at the same object.
        auto owner = std::make_shared<Helio::Ptr<T>>(std::move(component));
        std::shared_ptr<T> object(owner, const_cast<T*>(owner->get()));
        if constexpr (std::is_base_of_v<ComponentBase, T>)
            m_components[name] = std::move(object);
        else
            m_components[name] = std::make_shared<Detail::AnyComponent<T>>(std::move(object));
    }

    bool hasComponent(Helio::String const& name) const { return m_components.count(name) != 0; }
    bool removeComponent(Helio::String const& name) { return m_components.erase(name) != 0; }
    std::size_t componentCount() const { return m_components.size(); }
    std::vector<Helio::String> componentNames() const;

    /// Lets every component that follows tiles of this layout follow the topology's additions.
    template <class TraitsT>
    void updateTilesAdded(TileTree3D::VoxelTopology<TraitsT> const& topology) {
        for (auto& entry : m_components)
            if (ComponentBase* c = writable(entry.second, TraitsT::kLayoutId)) c->onTilesAdded(topology);
    }
    /// Lets every component that follows tiles of this layout drop the removed tiles.
    template <class TraitsT>
    void updateTilesRemoved(TileTree3D::TileSetChange const& removed,
                            TileTree3D::VoxelTopology<TraitsT> const& topology) {
        for (auto& entry : m_components)
            if (ComponentBase* c = writable(entry.second, TraitsT::kLayoutId)) c->onTilesRemoved(removed, topology);
    }

private:
    template <class T>
    static std::shared_ptr<T> cast(std::shared_ptr<ComponentBase> const& c) {
        if constexpr (std::is_base_of_v<ComponentBase, T>) {
            return std::dynamic_pointer_cast<T>(c);
        } else {
            auto any = std::dynamic_pointer_cast<Detail::AnyComponent<T>>(c);
            return any ? any->value : nullptr;
        }
    }
    /// The component, cloned first when shared, if it follows tiles of `layout`; else null.
    static ComponentBase* writable(std::shared_ptr<ComponentBase>& c, int layout);

    std::map<Helio::String, std::shared_ptr<ComponentBase>> m_components;
};

/// Object::updateTilesAdded as a free function, the form the core calls.
template <class TraitsT>
void updateTilesAdded(TileTree3D::VoxelTopology<TraitsT> const& topology, Object& object) {
    object.updateTilesAdded(topology);
}
/// Object::updateTilesRemoved as a free function.
template <class TraitsT>
void updateTilesRemoved(TileTree3D::TileSetChange const& removed, TileTree3D::VoxelTopology<TraitsT> const& topology,
                        Object& object) {
    object.updateTilesRemoved(removed, topology);
}

} // namespace KVX
