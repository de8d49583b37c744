#pragma once
// The demo's colliders as the library reads them: signed-distance volumes on tile trees
// (distance, unit weight, normal, velocity, each with its halo), the material as
// properties of the volume, and a collider object pointing at the volume and, for a
// moving collider, at the volume of the end of the step.
#include <vector>

#include "examples/scenes/Scene.h"
#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Object.h"

namespace Demo {

class ColliderVolumes {
public:
    /// Volumes of voxel size dx for the scene's colliders; the static ones are built here.
    ColliderVolumes(Scene const& scene, float dx);
    /// The collider objects for a step from t0 to t1 (moving colliders rebuilt once per step).
    Helio::Array<Helio::Ptr<Korvex::Object>> const& forStep(float t0, float t1);

private:
    Helio::Ptr<Korvex::Object> volume(Collider const& c, float t) const;
    Helio::Ptr<Korvex::Object> object(std::size_t k, Helio::Ptr<Korvex::Object> volume,
                                      Helio::Ptr<Korvex::Object> next) const;

    std::vector<Collider> m_colliders;
    float m_dx;
    float m_t0 = -1, m_t1 = -1; // the step the moving volumes were last built for
    Helio::Array<Helio::Ptr<Korvex::Object>> m_objects;
};

} // namespace Demo
