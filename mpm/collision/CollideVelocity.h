#pragma once
// Grid velocity collision: every grid voxel that carries mass and lies inside or on a
// collider gets the collider's response in place of its velocity.
//
// Overlap rule: a collider acts on a voxel only where its signed distance d is not
// above the voxel's depth value (0 at first, so only voxels inside or on a surface);
// an accepted response lowers the depth to d. The deepest accepted collider therefore
// decides, later colliders win ties, and every collider starts from the velocity the
// voxel had before any collider acted.
#include <array>
#include <cmath>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "kvx/TileTree.h"
#include "mpm/MpmExport.h"
#include "mpm/collision/Colliders.h"

namespace Tarnis {

struct FrictionResponse {
    Korvex::Math::float3 velocity;
    bool accepted; // the normal relative speed did not exceed the stickiness
};

/// Coulomb friction against a collider moving at vc with unit normal n (or 0): the
/// approaching or slowly separating normal speed is removed, a faster separating one
/// keeps its excess over sigma; the tangential speed drops by (approach + sigma) * mu.
inline FrictionResponse applyFrictionResponse(float mu, float sigma, Korvex::Math::float3 const& n,
                                              Korvex::Math::float3 const& vc, Korvex::Math::float3 const& v) {
    using Korvex::Math::float3;
    float3 const u = v - vc;
    float const un = Korvex::Math::dot(u, n);
    float3 const ut = u - n * un;
    float const budget = (std::max(0.0f, -un) + sigma) * mu;
    float const unNew = std::max(0.0f, un - sigma);
    float const lt = Korvex::Math::length(ut);
    // No tangential speed (lt 0) stays none, whatever the sign of the budget.
    float3 const utNew = budget >= lt || !(lt > 0.0f) ? float3{0.0f, 0.0f, 0.0f} : ut * ((lt - budget) / lt);
    return {vc + utNew + n * unNew, unNew <= 0.0f};
}

struct ProjectionResponse {
    bool applied;
    Korvex::Math::float3 velocity; // set when applied
};

/// Removes the whole normal relative velocity when it is below sigma; the tangential
/// velocity stays. Not applied otherwise.
inline ProjectionResponse applyProjectionResponse(float sigma, Korvex::Math::float3 const& n,
                                                  Korvex::Math::float3 const& vc, Korvex::Math::float3 const& v) {
    float const un = Korvex::Math::dot(v - vc, n);
    if (!(sigma > un)) return {false, v};
    return {true, v - n * un};
}

/// The per-thread state of the tile loop: the colliders (each thread its own copy, for
/// the samplers' caches) and the two per-tile scratch tiles.
template <int Friction, class Real, class Traits>
class CollideVelocityVisitor {
public:
    using float3 = Korvex::Math::float3;
    using Container = KVX::TileTree3D::Container<Traits>;
    template <class T>
    using Channel = KVX::TileTree3D::Channel<Traits, T, 5, 0>;
    static constexpr int kVoxels = 125;

    CollideVelocityVisitor(float reserved, float time, Container const& container, Channel<float> const& mass,
                           Colliders<Friction, Real, Traits>&& colliders, Channel<float3>& velocity);

    /// Collides the voxels of leaf tile `tile`; a tile without mass or velocity storage is skipped.
    void visit(KVX::TileTree3D::TreeIndex tile);

private:
    /// An aligned collider: its channels' tiles read on the grid's own voxels.
    void collide(AlignedCollider& c, Korvex::Math::int3 const& o, float const* mass, float3* out);
    /// A sampled or moving collider, probed at every voxel with mass.
    template <class C>
    void collide(C& c, Korvex::Math::int3 const& o, float const* mass, float3* out);

    float m_reserved; // kept for the interface; no routine reads it
    float m_time;
    Container const* m_container;
    Channel<float> const* m_mass;
    Colliders<Friction, Real, Traits> m_colliders; // moved in; each thread copy caches its own tiles
    Channel<float3>* m_velocity;
    std::array<float, kVoxels> m_depth{};     // deepest accepted distance per voxel
    std::array<float3, kVoxels> m_incoming{}; // velocities before any collider acted
};

/// Collides the velocities of `velocity` on the leaf tiles of `container` against the
/// colliders: `friction` selects the friction response (else projection), `time` is the
/// evaluation time of moving colliders, `reserved` has no effect. Voxels with mass below
/// the smallest normal float never change. With no usable collider the channel is left
/// bit-for-bit as it was. Leaf tiles run in parallel, isolated; results do not depend
/// on the number of threads.
template <class Real, class Traits>
MPM_EXPORT void collideVelocity(bool friction, float reserved, float time,
                                KVX::TileTree3D::Container<Traits> const& container,
                                KVX::TileTree3D::Channel<Traits, float, 5, 0> const& mass,
                                KVX::TileTree3D::Channel<Traits, Korvex::Math::float3, 5, 0>& velocity,
                                Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders);

extern template MPM_EXPORT void collideVelocity<float, ColliderLayout55>(
    bool, float, float, KVX::TileTree3D::Container<ColliderLayout55> const&,
    KVX::TileTree3D::Channel<ColliderLayout55, float, 5, 0> const&,
    KVX::TileTree3D::Channel<ColliderLayout55, Korvex::Math::float3, 5, 0>&,
    Helio::Array<Helio::Ptr<Korvex::Object>> const&);

} // namespace Tarnis
