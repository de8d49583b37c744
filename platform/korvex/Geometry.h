#pragma once
// Geometry layer over Korvex::Object: name constants, components with element counts
// and array properties.
//
// A component (points, faces, voxels) is a sub-object stored on the geometry under the
// component's name; it records its element count. An array property is a sub-object
// stored on a component (or on the geometry) under the property's name, holding its
// data array under sData next to its metadata fields.
#include <cstdint>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Object.h"

namespace KVX {
class Object;
}

namespace Korvex {
namespace Geometry {

// Components.
extern char const* const sPointComp;
extern char const* const sFaceComp;
extern char const* const sVoxelComp;
// Properties.
extern char const* const sPointPosition;
extern char const* const sPointVelocity;
extern char const* const sFaceVertex;
extern char const* const sFaceOffset;
extern char const* const sFaceNormal;
extern char const* const sVoxelTileTree;
extern char const* const sVoxelSignedDistance;
extern char const* const sVoxelFogDensity;
extern char const* const sVoxelVelocity;
extern char const* const sVoxelMassDensity;
// Fields of a geometry property and of a component.
extern char const* const sData;
extern char const* const sTarget;
extern char const* const sDefault;
extern char const* const sDependsOn;
extern char const* const sInterp;
extern char const* const sElementCount;
/// Field of a volume geometry holding its volume object (a Helio::Ptr<KVX::Object>).
extern char const* const sVolume;

/// Element count of the named component; 0 when absent.
unsigned int getElementCount(Korvex::Object const& geometry, Helio::String const& component);
/// Makes `component` a geometry component of `count` elements.
void populateComponentGeoProperty(unsigned int count, Korvex::Object& component);
/// Creates the component on the geometry (replacing one of that name) and returns it.
Korvex::Object* addComponent(Korvex::Object& geometry, Helio::String const& component, unsigned int count);
/// The named sub-object, or null when absent or not an object.
Korvex::Object const* getSubObject(Korvex::Object const& object, Helio::String const& name);
Korvex::Object* getMutableSubObject(Korvex::Object& object, Helio::String const& name);

/// Stores `data` as the array property `name` of `owner`, with its target component.
template <class T>
void setArrayProperty(Korvex::Object& owner, Helio::String const& name, Helio::Array<T> data,
                      Helio::String const& target = Helio::String()) {
    Korvex::Object prop;
    prop.set(sData, Helio::Any(std::move(data)));
    prop.set(sTarget, Helio::Any(target));
    owner.set(name, Helio::Any(std::move(prop)));
}

/// The array of the array property `name` of element type T; any failure (absent,
/// not an object, no data, another element type) gives an empty array.
template <class T>
Helio::Array<T> readArrayProperty(Korvex::Object const& owner, Helio::String const& name) {
    Korvex::Object const* prop = getSubObject(owner, name);
    if (!prop) return {};
    Helio::Any data = prop->get(sData);
    Helio::Array<T> const* array = data.get<Helio::Array<T>>();
    return array ? *array : Helio::Array<T>();
}

/// Read-only view of the array of an array property without copying it; null on any failure.
template <class T>
Helio::Array<T> const* viewArrayProperty(Korvex::Object const& owner, Helio::String const& name) {
    Korvex::Object const* prop = getSubObject(owner, name);
    if (!prop) return nullptr;
    Helio::Any const* data = prop->find(sData);
    return data ? data->get<Helio::Array<T>>() : nullptr;
}

/// The volume view of a volume geometry; null when the object is not one.
Helio::Ptr<KVX::Object> shallow_copy_object_to_kvx_volume(Korvex::Object const& geometry);
/// Makes `geometry` a volume geometry holding `volume`.
void attachVolume(Korvex::Object& geometry, Helio::Ptr<KVX::Object> volume);

} // namespace Geometry
} // namespace Korvex
