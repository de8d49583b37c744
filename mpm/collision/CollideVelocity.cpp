// Grid velocity collision: the tile loop and the per-voxel evaluation of each collider kind.
#include "mpm/collision/CollideVelocity.h"

#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/collision/detail/ColliderBounds.h"
#include "mpm/collision/detail/ColliderProbe.h"
#include "mpm/collision/detail/GridContact.h"
#include "mpm/frame/LoopRunner.h"

namespace Tarnis {

namespace {
using float3 = Korvex::Math::float3;
} // namespace

// Takes the collider set by rvalue and moves it in, but only keeps pointers to the container, mass
// and velocity channels, so those must outlive the visitor and every per-thread copy of it;
// m_reserved is stored and never read.
template <int Friction, class Real, class Traits>
CollideVelocityVisitor<Friction, Real, Traits>::CollideVelocityVisitor(float reserved, float time,
                                                                       Container const& container,
                                                                       Channel<float> const& mass,
                                                                       Colliders<Friction, Real, Traits>&& colliders,
                                                                       Channel<float3>& velocity)
    : m_reserved(reserved), m_time(time), m_container(&container), m_mass(&mass), m_colliders(std::move(colliders)),
      m_velocity(&velocity) {
    (void)m_reserved;
}

// Works on one leaf tile: it snapshots the tile's velocities, resets the per-voxel depth, then
// lets each collider write its response straight into the velocity channel's tile, so one call
// touches only that tile's 125 voxels.
template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::visit(KVX::TileTree3D::TreeIndex tile) {
    auto const& t = m_container->tile(tile);
    if (!t.present) return;
    auto const mass = m_mass->tileData(tile);
    auto velocity = m_velocity->tileData(tile);
    // Both tiles must hold exactly 125 voxels, because the loops below index voxels 0 to 124
    // directly; a tile whose storage is partial or missing is left unchanged.
    if (mass.size != std::size_t(kVoxels) || velocity.size != std::size_t(kVoxels)) return;
    // The snapshot is taken before any collider runs, so a response written to out by an earlier
    // collider never becomes the input of a later one.
    std::copy(velocity.data, velocity.data + kVoxels, m_incoming.begin());
    // A depth of 0 means only voxels at or inside a surface can be taken by the first accepted
    // collider; each tile starts fresh because the arrays are reused across tiles on this thread.
    m_depth.fill(0.0f);
    m_colliders.forEachCollider([&](auto& c) { collide(c, t.origin, mass.data, velocity.data); });
}

// Sampled and moving colliders: the tile is first culled as a whole, then each voxel with mass is
// probed in collider space; the box from o to o+4 spans the five voxel positions per axis, and
// voxel runs x fastest, so (x=2, y=1, z=3) is 2 + 5 + 75 = 82.
template <int Friction, class Real, class Traits>
template <class C>
void CollideVelocityVisitor<Friction, Real, Traits>::collide(C& c, Korvex::Math::int3 const& o, float const* mass,
                                                             float3* out) {
    // Outside throughout the tile, d > 0 is above every depth value: nothing to do.
    if (boxIsOutside(c, c.transform(float3{float(o.x), float(o.y), float(o.z)}),
                     c.transform(float3{float(o.x + 4), float(o.y + 4), float(o.z + 4)}), m_time))
        return;
    ProbeRule const rule{m_time, kSmallestNormal};
    for (int z = 0, voxel = 0; z < 5; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x, ++voxel) {
                // Written as a negated >= so that NaN mass is skipped too; zero, negative and
                // subnormal masses also leave the voxel untouched.
                if (!(mass[voxel] >= kSmallestNormal)) continue;
                float3 const p = c.transform(float3{float(o.x + x), float(o.y + y), float(o.z + z)});
                auto probe = probeAt(c, p, rule);
                GridContact contact;
                // The current depth is handed to the contact test, so a collider shallower than an
                // earlier accepted one is turned away before any response is computed.
                if (gridContact<Friction>(probe, c, m_depth[voxel], contact))
                    respondToContact<Friction>(contact, m_incoming[voxel], out[voxel], m_depth[voxel]);
            }
}

// Aligned colliders share the grid's voxel size, so the collider's own leaf tile at the same
// origin is read voxel for voxel with no transform or interpolation.
template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::collide(AlignedCollider& c, Korvex::Math::int3 const& o,
                                                             float const* mass, float3* out) {
    constexpr int kLeaf = kLeafLevel;
    int64_t const t = c.accessor.tileImpl(o.x, o.y, o.z, kLeaf);
    // A negative index means the collider stores no tile at this origin, so it cannot touch this
    // grid tile.
    if (t < 0) return;
    KVX::TileTree3D::TreeIndex const index{uint64_t(t), kLeaf};
    // Whole tiles of each channel, or null where the channel or its tile storage is missing.
    auto tileOf = [&](auto const* channel) -> decltype(channel->tileData(index).data) {
        if (!channel) return nullptr;
        auto const data = channel->tileData(index);
        // A tile with partial storage counts as missing, which keeps the 0 to 124 indexing below
        // in range.
        return data.size == std::size_t(kVoxels) ? data.data : nullptr;
    };
    float const* distance = tileOf(c.distanceChannel);
    // Without a distance nothing can be decided; every other channel below falls back to the
    // collider's uniform value or to zero.
    if (!distance) return;
    float3 const* velocity = tileOf(c.velocityChannel);
    float3 const* normal = tileOf(c.normalChannel);
    float const* inherit = tileOf(c.inheritChannel);
    float const* friction = tileOf(c.frictionChannel);
    float const* stickiness = tileOf(c.stickinessChannel);
    for (int voxel = 0; voxel < kVoxels; ++voxel) {
        GridContact x;
        x.d = distance[voxel];
        // The negated comparison also skips a NaN distance; for example, after an earlier response
        // has lowered the depth to -0.3, a collider with d = -0.1 fails -0.3 >= -0.1 and is
        // skipped, while one with d = -0.5 is taken.
        if (!(mass[voxel] >= kSmallestNormal) || !(m_depth[voxel] >= x.d)) continue;
        float3 const vc = velocity ? velocity[voxel] : float3{0.0f, 0.0f, 0.0f};
        x.n = normal ? UnitNormal::of(normal[voxel]).n : float3{0.0f, 0.0f, 0.0f};
        // The per-voxel inherit value, or the uniform one, scales the collider velocity: k = 0.5
        // and vc = (2, 0, 0) give (1, 0, 0).
        float const k = inherit ? inherit[voxel] : c.inherit;
        x.vc = vc * k;
        x.mu = 0.0f;
        // The friction coefficient is only read in the friction build; the projection build keeps
        // mu at 0.
        if constexpr (Friction != 0) x.mu = friction ? friction[voxel] : c.friction;
        x.sigma = stickiness ? stickiness[voxel] : c.stickiness;
        respondToContact<Friction>(x, m_incoming[voxel], out[voxel], m_depth[voxel]);
    }
}

namespace {

// Builds the collider set once, then gives each thread its own copy of a visitor so the scratch
// arrays and sampler caches are never shared; each leaf tile is written by exactly one visit, so
// threads never write the same voxels.
template <int Friction, class Traits>
void collideWith(float reserved, float time, KVX::TileTree3D::Container<Traits> const& container,
                 KVX::TileTree3D::Channel<Traits, float, 5, 0> const& mass,
                 KVX::TileTree3D::Channel<Traits, float3, 5, 0>& velocity,
                 Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders) {
    Colliders<Friction, float, Traits> set(GridToWorld{container.voxelSize()}, container.voxelSize());
    // The return value of add is ignored: an object that fits no collider kind is simply dropped.
    for (std::size_t i = 0; i < colliders.size(); ++i) set.add(colliders[i]);
    // With no usable collider the velocity channel is never touched.
    if (set.empty()) return;
    using Visitor = CollideVelocityVisitor<Friction, float, Traits>;
    Visitor const exemplar(reserved, time, container, mass, std::move(set), velocity);
    // Each thread copies the exemplar the first time it calls local(), so the set is copied once
    // per thread rather than once per tile.
    tbb::enumerable_thread_specific<Visitor> visitors(exemplar);
    constexpr int kLeaf = Traits::kLeafLevel;
    runLoop(LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, container.tileCount(kLeaf), 1),
            [&](tbb::blocked_range<std::size_t> const& r) {
                Visitor& visitor = visitors.local();
                for (std::size_t t = r.begin(); t != r.end(); ++t) visitor.visit({uint64_t(t), kLeaf});
            });
}

} // namespace

template <class Real, class Traits>
void collideVelocity(bool friction, float reserved, float time, KVX::TileTree3D::Container<Traits> const& container,
                     KVX::TileTree3D::Channel<Traits, float, 5, 0> const& mass,
                     KVX::TileTree3D::Channel<Traits, Korvex::Math::float3, 5, 0>& velocity,
                     Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders) {
    // The runtime flag becomes the Friction template argument, so the per-voxel loops carry no
    // branch on it.
    if (friction)
        collideWith<1>(reserved, time, container, mass, velocity, colliders);
    else
        collideWith<0>(reserved, time, container, mass, velocity, colliders);
}

// Only the ColliderLayout55 builds are compiled here; other layouts would fail to link.
template class CollideVelocityVisitor<0, float, ColliderLayout55>;
template class CollideVelocityVisitor<1, float, ColliderLayout55>;
template MPM_EXPORT void collideVelocity<float, ColliderLayout55>(
    bool, float, float, KVX::TileTree3D::Container<ColliderLayout55> const&,
    KVX::TileTree3D::Channel<ColliderLayout55, float, 5, 0> const&,
    KVX::TileTree3D::Channel<ColliderLayout55, Korvex::Math::float3, 5, 0>&,
    Helio::Array<Helio::Ptr<Korvex::Object>> const&);

} // namespace Tarnis
