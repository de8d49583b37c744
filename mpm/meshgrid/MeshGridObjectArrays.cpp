/*
 * Finds writable array properties on a geometry object and reads the per-point constraint weights
 * of one object. findMutableArrayProperty tries the object itself, then its point component, then
 * its face component, and checks each place read-only before asking for writable access.
 * readConstraintWeights prefers a float array, then a plain float property, then 0.
 */
#include "mpm/meshgrid/MeshGridObjectArrays.h"

namespace Tarnis {

namespace G = Korvex::Geometry;

namespace {

template <class T>
Helio::Array<T>* mutableOn(Korvex::Object& owner, char const* name) {
    // Checked read-only first: a writable lookup of a shared property copies it.
    if (!G::viewArrayProperty<T>(owner, name)) return nullptr;
    Korvex::Object* prop = G::getMutableSubObject(owner, name);
    Helio::Any* data = prop ? prop->getMutable(G::sData) : nullptr;
    return data ? data->getMutable<Helio::Array<T>>() : nullptr;
}

} // namespace

template <class T>
Helio::Array<T>* findMutableArrayProperty(Korvex::Object& object, char const* name) {
    if (Helio::Array<T>* a = mutableOn<T>(object, name)) return a;
    // The component is checked read-only first, so a component that lacks the array is never
    // fetched writable and never copied.
    for (char const* component : {G::sPointComp, G::sFaceComp}) {
        Korvex::Object const* c = G::getSubObject(object, component);
        if (!c || !G::viewArrayProperty<T>(*c, name)) continue;
        if (Korvex::Object* mc = G::getMutableSubObject(object, component))
            if (Helio::Array<T>* a = mutableOn<T>(*mc, name)) return a;
    }
    return nullptr;
}

// Explicit instantiations: only these three element types exist for callers of the header
// template.
template MPM_EXPORT Helio::Array<Korvex::Math::float3>* findMutableArrayProperty(Korvex::Object&, char const*);
template MPM_EXPORT Helio::Array<Korvex::Math::float3x3>* findMutableArrayProperty(Korvex::Object&, char const*);
template MPM_EXPORT Helio::Array<float>* findMutableArrayProperty(Korvex::Object&, char const*);

ConstraintWeights readConstraintWeights(Korvex::Object const& object) {
    constexpr char const* kName = "point_constraint_weight";
    ArraySpan<float> const a = findArrayProperty<float>(object, kName);
    // The array is present: per-point values, and uniform 0 for indices past its end.
    if (a.present()) return {a.data, a.size, 0.0f};
    Korvex::Object const* points = G::getSubObject(object, G::sPointComp);
    // The object is tried before its point component; a missing point component is skipped.
    for (Korvex::Object const* owner : {&object, points}) {
        if (!owner) continue;
        if (Helio::Any const* v = owner->find(kName))
            if (float const* f = v->get<float>()) return {nullptr, 0, *f};
    }
    // Neither form found: no data and uniform 0, so every point reads 0.
    return {};
}

} // namespace Tarnis
