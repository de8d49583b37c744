#pragma once
// Collider sets: the colliders of one call, read from the host's collider objects.
//
// A collider object points at a volume geometry ("volume") and, for a moving collider,
// at the volume of a later time ("next_volume"). The volume carries the signed
// distance, optionally a weight (fog density) by which the other channels are
// premultiplied, a velocity, a normal, and material parameters as properties that a
// channel of the same name may override per voxel. Each kind of record exists per tile
// layout; a set keeps alive, in its volume caches, every container and channel its
// records point at, including the halo channels it had to compute. A set lives for one
// call; workers use copies of it (the samplers' caches are per copy).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "kvx/TileTree.h"
#include "mpm/MpmExport.h"
#include "mpm/collision/VoxelSampler.h"

namespace Tarnis {

using ColliderLayout55 = GridTraits;
using ColliderLayout24 = KVX::TileTree3D::Traits<2, 4, 0, 1>;

/// Grid coordinates to world position. Both users scale by one factor: the simulation
/// container's voxel size (grid collision) or the mesh-grid node spacing, so the
/// transform is that factor rather than a type-erased callable on the per-voxel path.
struct GridToWorld { // 4 bytes
    float scale = 1.0f;
    Korvex::Math::float3 operator()(Korvex::Math::float3 const& p) const { return p * scale; }
};

/// Shared pointers keeping collider data alive, with rollback of a failed add: every
/// entry kept since the last commit() is released by rollback().
class MPM_EXPORT VolumeCache {
public:
    /// Keeps `p` alive with the cache and returns its raw pointer (null for a null `p`).
    template <class T>
    T const* keep(Helio::Ptr<T> p) {
        T const* raw = p.get();
        if (!raw) return nullptr;
        m_entries.push_back(std::make_shared<Helio::Ptr<T>>(std::move(p)));
        ++m_pending;
        return raw;
    }
    void commit() { m_pending = 0; }
    void rollback() {
        for (; m_pending > 0; --m_pending) m_entries.pop_back();
    }
    std::size_t size() const { return m_entries.size(); }
    std::size_t pending() const { return m_pending; }

private:
    std::deque<std::shared_ptr<void const>> m_entries;
    std::size_t m_pending = 0;
};

/// A collider sampled by world position (volume at its own time only).
template <class Traits>
struct SampledCollider {
    GridToWorld transform;
    ColliderField<Traits, float> inherit;    // "inherit_geo_velocity"
    ColliderField<Traits, float> friction;   // "friction"
    ColliderField<Traits, float> stickiness; // "stickiness"
    ColliderField<Traits, float> weight;     // fog density, uniform 1
    ColliderField<Traits, float> distance;   // signed distance, uniform +infinity
    ColliderField<Traits, Korvex::Math::float3> normal;   // "voxel_normal", uniform 0
    ColliderField<Traits, Korvex::Math::float3> velocity; // uniform 0
};

/// A collider on the simulation grid's own voxels: read voxel by voxel, no interpolation
/// and no weight. Null channels are absent.
struct AlignedCollider {
    using Container = KVX::TileTree3D::Container<ColliderLayout55>;
    template <class T>
    using Channel = KVX::TileTree3D::Channel<ColliderLayout55, T, 5, 0>;

    float inherit = 1.0f;
    float friction = 0.0f;
    float stickiness = 0.0f;
    Container const* container = nullptr;
    Channel<float> const* inheritChannel = nullptr;
    Channel<float> const* frictionChannel = nullptr;
    Channel<float> const* stickinessChannel = nullptr;
    Channel<float> const* distanceChannel = nullptr;
    Channel<Korvex::Math::float3> const* normalChannel = nullptr;
    Channel<Korvex::Math::float3> const* velocityChannel = nullptr;
    Container::ConstTileAccessor accessor;
};

/// A collider moving between the times of its two volumes. Its normal is the gradient of
/// the blended distance; it has no weight.
template <class Traits>
struct MovingCollider {
    GridToWorld transform;
    TimeBlendedField<Traits, float> inherit;
    TimeBlendedField<Traits, float> friction;
    TimeBlendedField<Traits, float> stickiness;
    TimeBlendedField<Traits, float> distance; // uniforms +infinity
    TimeBlendedField<Traits, Korvex::Math::float3> velocity;
};

/// Particle collision records: the grid records plus bounce parameters, the collider's
/// mask id and the distance offset (the volume's voxel size; the larger of the two for
/// a moving collider).
template <class Traits>
struct ParticleSampledCollider : SampledCollider<Traits> {
    ColliderField<Traits, float> bounciness;
    ColliderField<Traits, float> roughness;
    int64_t id = 0;
    float offset = 0.0f;
};
template <class Traits>
struct ParticleMovingCollider : MovingCollider<Traits> {
    TimeBlendedField<Traits, float> bounciness;
    TimeBlendedField<Traits, float> roughness;
    int64_t id = 0;
    float offset = 0.0f;
};

/// What every collider set offers its consumers: its colliders visited in processing
/// order, kind by kind, each through the visitor's overload for its record type
/// (resolved at compile time). `Set` names its lists once, in processing order, in a
/// static forEachList(set, f).
template <class Set>
class MPM_EXPORT ColliderVisits {
public:
    /// Calls f(record) on every collider, list by list, each list in insertion order.
    template <class F>
    void forEachCollider(F&& f) {
        Set::forEachList(self(), [&](auto& list) {
            for (auto& c : list) f(c);
        });
    }
    /// True when no list holds a collider.
    bool empty() const { return size() == 0; }
    /// The number of colliders of all kinds.
    std::size_t size() const {
        std::size_t n = 0;
        Set::forEachList(self(), [&](auto const& list) { n += list.size(); });
        return n;
    }

protected:
    /// Calls f on each of `lists`, in order.
    template <class F, class... Lists>
    static void visitEach(F& f, Lists&... lists) {
        (f(lists), ...);
    }

private:
    Set& self() { return static_cast<Set&>(*this); }
    Set const& self() const { return static_cast<Set const&>(*this); }
};

/// The colliders of a grid or mesh-grid velocity collision. `Friction` selects the grid
/// response (1: friction, 0: projection); `Real` is the grid precision (float).
template <int Friction, class Real, class Traits>
class MPM_EXPORT Colliders : public ColliderVisits<Colliders<Friction, Real, Traits>> {
public:
    /// An empty set; a grid voxel size of 0 disables aligned colliders.
    Colliders(GridToWorld transform, float gridVoxelSize);

    /// Adds the collider if a kind accepts it, trying moving (5^3 tiles, then 4^3
    /// tiles), aligned (5^3 tiles with the grid's voxel size), sampled (5^3, then 4^3).
    /// False, nothing kept, for a null pointer or an unusable collider.
    bool add(Helio::Ptr<Korvex::Object> const& collider);
    /// Calls f on each list of `set`, in processing order.
    template <class Self, class F>
    static void forEachList(Self& set, F&& f) {
        ColliderVisits<Colliders>::visitEach(f, set.aligned, set.sampled55, set.moving55, set.sampled24,
                                             set.moving24);
    }

    VolumeCache alignedCache;
    VolumeCache cache55;
    VolumeCache cache24;
    GridToWorld transform;
    float gridVoxelSize;
    // Processing order of the collision loops.
    std::deque<AlignedCollider> aligned;
    std::deque<SampledCollider<ColliderLayout55>> sampled55;
    std::deque<MovingCollider<ColliderLayout55>> moving55;
    std::deque<SampledCollider<ColliderLayout24>> sampled24;
    std::deque<MovingCollider<ColliderLayout24>> moving24;
};

/// Options of particle collision (passed by value).
template <class Real>
struct ParticleCollisionOptions {
    Real voxelSize;       // h
    Real timeStep;        // dt
    Real time;            // evaluation time of moving colliders
    Real penetrationRate; // penetration depth to separating speed
    Real maxCorrection;   // largest separating correction, voxels per step
    Real maxPush;         // largest push-out per collider, voxels
    Real contactDistance; // contact band thickness, voxels
};

/// The colliders of a particle collision, with the constants derived from its options.
template <class Real>
class MPM_EXPORT ParticleColliders : public ColliderVisits<ParticleColliders<Real>> {
public:
    explicit ParticleColliders(ParticleCollisionOptions<Real> const& options);

    /// Adds the collider when it has a "collider_id", trying moving (5^3, then 4^3
    /// tiles) and sampled (5^3, then 4^3). False, nothing kept, otherwise.
    bool add(Helio::Ptr<Korvex::Object> const& collider);
    /// Calls f on each list of `set`, in processing order.
    template <class Self, class F>
    static void forEachList(Self& set, F&& f) {
        ColliderVisits<ParticleColliders>::visitEach(f, set.sampled55, set.moving55, set.sampled24, set.moving24);
    }

    float halfInverseVoxelSize; // 0.5 / h
    float maxSpeed;             // C = maxCorrection * h / dt
    float maxPush;              // P = maxPush * h
    float rate;                 // R = penetrationRate / dt
    float contactBand;          // B = contactDistance * h
    float voxelSize;            // h
    float timeStep;             // dt
    float time;
    VolumeCache cache55;
    VolumeCache cache24;
    std::deque<ParticleSampledCollider<ColliderLayout55>> sampled55;
    std::deque<ParticleMovingCollider<ColliderLayout55>> moving55;
    std::deque<ParticleSampledCollider<ColliderLayout24>> sampled24;
    std::deque<ParticleMovingCollider<ColliderLayout24>> moving24;
};

/// The signed distance derived from a weight channel: -dx where the weight exceeds
/// 0.0001 and +dx elsewhere, redistanced by the host's level-set library (zero crossing
/// kept in place), then lowered by
/// 2 dx (the collider thickened by two voxels); returned as a halo channel named
/// `name` whose default is the depth-0 voxel diagonal. dx is the container's voxel size.
template <class Traits>
MPM_EXPORT Helio::MutablePtr<KVX::TileTree3D::Channel<Traits, float, Traits::kLeafWidth + 1, 0>>
deriveSignedDistance(KVX::TileTree3D::Container<Traits> const& container,
                     KVX::TileTree3D::Channel<Traits, float, Traits::kLeafWidth, 0> const& weight,
                     Helio::String const& name);

extern template class Colliders<0, float, ColliderLayout55>;
extern template class Colliders<1, float, ColliderLayout55>;
extern template class ParticleColliders<float>;

} // namespace Tarnis
