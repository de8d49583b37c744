#pragma once
// Geometry objects: a dictionary from property name to type-erased value.
#include <map>

#include "helio/Any.h"
#include "helio/Ptr.h"
#include "helio/String.h"

namespace Korvex {

class Object {
public:
    /// The property's value; an empty value when it is absent.
    Helio::Any get(Helio::String const& name) const;
    /// The stored value of a present property, else null.
    Helio::Any const* find(Helio::String const& name) const;
    /// Writable access to a present property, else null.
    Helio::Any* getMutable(Helio::String const& name);
    /// Stores the value under the name; an empty name is refused and nothing is stored.
    bool set(Helio::String const& name, Helio::Any value);
    bool has(Helio::String const& name) const { return m_properties.count(name) != 0; }
    bool erase(Helio::String const& name) { return m_properties.erase(name) != 0; }
    std::size_t propertyCount() const { return m_properties.size(); }

private:
    std::map<Helio::String, Helio::Any> m_properties;
};

Helio::MutablePtr<Object> createObject();

} // namespace Korvex
