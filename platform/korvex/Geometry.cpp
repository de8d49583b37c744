/*
 * Defines the property-name constants of the geometry layer and the helpers that find sub-objects,
 * read element counts and create components. Lookups go through Object::find or getMutable, so the
 * pointers they return refer into the stored property values; an absent name or a value of another
 * type gives null or 0 rather than an error.
 */
#include "korvex/Geometry.h"

namespace Korvex {
namespace Geometry {

char const* const sPointComp = "points";
char const* const sFaceComp = "faces";
char const* const sVoxelComp = "voxels";
char const* const sPointPosition = "position";
char const* const sPointVelocity = "velocity";
char const* const sFaceVertex = "face_vertex";
char const* const sFaceOffset = "face_offset";
char const* const sFaceNormal = "face_normal";
char const* const sVoxelTileTree = "tile_tree";
char const* const sVoxelSignedDistance = "signed_distance";
char const* const sVoxelFogDensity = "fog_density";
char const* const sVoxelVelocity = "velocity";
char const* const sVoxelMassDensity = "mass_density";
char const* const sData = "data";
char const* const sTarget = "target";
char const* const sDefault = "default";
char const* const sDependsOn = "depends_on";
char const* const sInterp = "interp";
char const* const sElementCount = "element_count";
char const* const sVolume = "kvx_volume";

Korvex::Object const* getSubObject(Korvex::Object const& object, Helio::String const& name) {
    // The stored value, not a copy, so that the pointer lives as long as the property.
    Helio::Any const* value = object.find(name);
    return value ? value->get<Korvex::Object>() : nullptr;
}

Korvex::Object* getMutableSubObject(Korvex::Object& object, Helio::String const& name) {
    Helio::Any* value = object.getMutable(name);
    return value ? value->getMutable<Korvex::Object>() : nullptr;
}

unsigned int getElementCount(Korvex::Object const& geometry, Helio::String const& component) {
    Korvex::Object const* comp = getSubObject(geometry, component);
    if (!comp) return 0;
    // get() returns a copy, so the count is read from that copy; a count stored as another integer
    // type reads as 0.
    Helio::Any count = comp->get(sElementCount);
    unsigned int const* n = count.get<unsigned int>();
    return n ? *n : 0;
}

void populateComponentGeoProperty(unsigned int count, Korvex::Object& component) {
    component.set(sElementCount, Helio::Any(count));
}

Korvex::Object* addComponent(Korvex::Object& geometry, Helio::String const& component, unsigned int count) {
    Korvex::Object comp;
    populateComponentGeoProperty(count, comp);
    // set() replaces any property of the same name and refuses only an empty name, which gives
    // null here.
    if (!geometry.set(component, Helio::Any(std::move(comp)))) return nullptr;
    // Looked up again because comp was moved into the stored value; the pointer refers into the
    // geometry's property, not to the local.
    return getMutableSubObject(geometry, component);
}

} // namespace Geometry
} // namespace Korvex
