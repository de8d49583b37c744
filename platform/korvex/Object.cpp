/*
 * Implements Object's dictionary on a std::map: get copies a value out, find and getMutable point
 * at the stored entry, and set overwrites.
 */
#include "korvex/Object.h"

namespace Korvex {

Helio::Any Object::get(Helio::String const& name) const {
    auto it = m_properties.find(name);
    return it == m_properties.end() ? Helio::Any() : it->second;
}

Helio::Any const* Object::find(Helio::String const& name) const {
    auto it = m_properties.find(name);
    return it == m_properties.end() ? nullptr : &it->second;
}

Helio::Any* Object::getMutable(Helio::String const& name) {
    auto it = m_properties.find(name);
    return it == m_properties.end() ? nullptr : &it->second;
}

bool Object::set(Helio::String const& name, Helio::Any value) {
    if (name.empty()) return false;
    // operator[] inserts on first use, so one call both adds and replaces.
    m_properties[name] = std::move(value);
    return true;
}

Helio::MutablePtr<Object> createObject() { return Helio::makeMutable<Object>(); }

} // namespace Korvex
