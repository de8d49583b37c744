// Volume geometries: a geometry object carrying a volume object under sVolume.
#include "korvex/Geometry.h"
#include "kvx/Object.h"

namespace Korvex {
namespace Geometry {

Helio::Ptr<KVX::Object> shallow_copy_object_to_kvx_volume(Korvex::Object const& geometry) {
    Helio::Any const* field = geometry.find(sVolume);
    if (!field) return nullptr;
    Helio::Ptr<KVX::Object> const* volume = field->get<Helio::Ptr<KVX::Object>>();
    if (!volume || !*volume) return nullptr;
    // A new object sharing the components: changes through it clone what they touch.
    return Helio::Ptr<KVX::Object>(std::make_shared<KVX::Object>(**volume));
}

void attachVolume(Korvex::Object& geometry, Helio::Ptr<KVX::Object> volume) {
    geometry.set(sVolume, Helio::Any(std::move(volume)));
}

} // namespace Geometry
} // namespace Korvex
