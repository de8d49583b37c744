// Grid velocity collision: the tile loop and the per-voxel evaluation of each collider kind.
#include "mpm/collision/CollideVelocity.h"

#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/collision/detail/ColliderBounds.h"
#include "mpm/frame/LoopRunner.h"

namespace Tarnis {

namespace {
using float3 = Korvex::Math::float3;

float3 normalised(float3 n) {
    float const l = Korvex::Math::length(n);
    return l > kTinyFloat ? n * (1.0f / l) : n;
}
} // namespace


template <int Friction, class Real, class Traits>
CollideVelocityVisitor<Friction, Real, Traits>::CollideVelocityVisitor(float reserved, float time,
                                                                       Container const& container,
                                                                       Channel<float> const& mass,
                                                                       Colliders<Friction, Real, Traits>&& colliders,
                                                                       Channel<float3>& velocity)
    : m_reserved(reserved), m_time(time), m_container(&container), m_mass(&mass),
      m_aligned(std::move(colliders.aligned)), m_sampled55(std::move(colliders.sampled55)),
      m_moving55(std::move(colliders.moving55)), m_sampled24(std::move(colliders.sampled24)),
      m_moving24(std::move(colliders.moving24)), m_velocity(&velocity) {
    (void)m_reserved;
}

template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::visit(KVX::TileTree3D::TreeIndex tile) {
    auto const& t = m_container->tile(tile);
    if (!t.present) return;
    auto const mass = m_mass->tileData(tile);
    auto velocity = m_velocity->tileData(tile);
    if (mass.size != std::size_t(kVoxels) || velocity.size != std::size_t(kVoxels)) return;
    std::copy(velocity.data, velocity.data + kVoxels, m_incoming.begin());
    m_depth.fill(0.0f);
    for (auto& c : m_aligned) collide(c, t.origin, mass.data, velocity.data);
    for (auto& c : m_sampled55) collide(c, t.origin, mass.data, velocity.data);
    for (auto& c : m_moving55) collide(c, t.origin, mass.data, velocity.data);
    for (auto& c : m_sampled24) collide(c, t.origin, mass.data, velocity.data);
    for (auto& c : m_moving24) collide(c, t.origin, mass.data, velocity.data);
}

template <int Friction, class Real, class Traits>
bool CollideVelocityVisitor<Friction, Real, Traits>::respond(int voxel, float d, float mu, float sigma,
                                                             float3 const& n, float3 const& vc, float3* out) {
    float3 const& v = m_incoming[voxel];
    if constexpr (Friction != 0) {
        FrictionResponse const r = applyFrictionResponse(mu, sigma, n, vc, v);
        out[voxel] = r.velocity;
        if (r.accepted) m_depth[voxel] = d;
        return r.accepted;
    } else {
        (void)mu;
        ProjectionResponse const r = applyProjectionResponse(sigma, n, vc, v);
        if (!r.applied) return false;
        out[voxel] = r.velocity;
        m_depth[voxel] = d;
        return true;
    }
}

template <int Friction, class Real, class Traits>
template <class L>
void CollideVelocityVisitor<Friction, Real, Traits>::collideSampled(SampledCollider<L>& c,
                                                                    Korvex::Math::int3 const& o, float const* mass,
                                                                    float3* out) {
    // Outside throughout the tile, d > 0 is above every depth value: nothing to do.
    if (sampledBoxIsOutside(c, c.transform(float3{float(o.x), float(o.y), float(o.z)}),
                            c.transform(float3{float(o.x + 4), float(o.y + 4), float(o.z + 4)})))
        return;
    for (int z = 0, voxel = 0; z < 5; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x, ++voxel) {
                if (!(mass[voxel] >= kTinyFloat)) continue;
                float3 const p = c.transform(float3{float(o.x + x), float(o.y + y), float(o.z + z)});
                float const w = c.weight.value(p);
                if (!(w > kTinyFloat)) continue;
                float const r = 1.0f / w;
                float const d = c.distance.sampler.sample(p) * r;
                if (!std::isfinite(d) || d > m_depth[voxel]) continue;
                float3 const n = c.normal.sampled() ? normalised(c.normal.sampler.sample(p) * r) : c.normal.uniform;
                float3 vc = c.velocity.sampled() ? c.velocity.sampler.sample(p) * r : c.velocity.uniform;
                float const k = c.inherit.sampled() ? c.inherit.sampler.sample(p) * r : c.inherit.uniform;
                vc = vc * k;
                float mu = 0.0f;
                if constexpr (Friction != 0)
                    mu = c.friction.sampled() ? c.friction.sampler.sample(p) * r : c.friction.uniform;
                float const sigma = c.stickiness.sampled() ? c.stickiness.sampler.sample(p) * r : c.stickiness.uniform;
                respond(voxel, d, mu, sigma, n, vc, out);
            }
}

template <int Friction, class Real, class Traits>
template <class L>
void CollideVelocityVisitor<Friction, Real, Traits>::collideMoving(MovingCollider<L>& c, Korvex::Math::int3 const& o,
                                                                   float const* mass, float3* out) {
    float const b = m_time;
    float const tA = c.distance.timeA, tB = c.distance.timeB;
    if (movingBoxIsOutside(c, c.transform(float3{float(o.x), float(o.y), float(o.z)}),
                           c.transform(float3{float(o.x + 4), float(o.y + 4), float(o.z + 4)}), b))
        return;
    for (int z = 0, voxel = 0; z < 5; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x, ++voxel) {
                if (!(mass[voxel] >= kTinyFloat)) continue;
                float3 const p = c.transform(float3{float(o.x + x), float(o.y + y), float(o.z + z)});
                float3 vc = c.velocity.value(b, p, p);
                float3 const pA = p - vc * (b - tA), pB = p + vc * (tB - b);
                float const d = c.distance.value(b, pA, pB);
                if (!std::isfinite(d) || d > m_depth[voxel]) continue;
                float3 const n = normalised(c.distance.gradient(b, pA, pB));
                vc = vc * c.inherit.value(b, pA, pB);
                float3 const qA = p - vc * (b - tA), qB = p + vc * (tB - b);
                float mu = 0.0f;
                if constexpr (Friction != 0) mu = c.friction.value(b, qA, qB);
                float const sigma = c.stickiness.value(b, qA, qB);
                respond(voxel, d, mu, sigma, n, vc, out);
            }
}

template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::collide(SampledCollider<ColliderLayout55>& c,
                                                             Korvex::Math::int3 const& o, float const* mass,
                                                             float3* out) {
    collideSampled(c, o, mass, out);
}
template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::collide(SampledCollider<ColliderLayout24>& c,
                                                             Korvex::Math::int3 const& o, float const* mass,
                                                             float3* out) {
    collideSampled(c, o, mass, out);
}
template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::collide(MovingCollider<ColliderLayout55>& c,
                                                             Korvex::Math::int3 const& o, float const* mass,
                                                             float3* out) {
    collideMoving(c, o, mass, out);
}
template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::collide(MovingCollider<ColliderLayout24>& c,
                                                             Korvex::Math::int3 const& o, float const* mass,
                                                             float3* out) {
    collideMoving(c, o, mass, out);
}

template <int Friction, class Real, class Traits>
void CollideVelocityVisitor<Friction, Real, Traits>::collide(AlignedCollider& c, Korvex::Math::int3 const& o,
                                                             float const* mass, float3* out) {
    constexpr int kLeaf = ColliderLayout55::kLeafLevel;
    int64_t const t = c.accessor.tileImpl(o.x, o.y, o.z, kLeaf);
    if (t < 0) return;
    KVX::TileTree3D::TreeIndex const index{uint64_t(t), kLeaf};
    // Whole tiles of each channel, or null where the channel or its tile storage is missing.
    auto tileOf = [&](auto const* channel) -> decltype(channel->tileData(index).data) {
        if (!channel) return nullptr;
        auto const data = channel->tileData(index);
        return data.size == std::size_t(kVoxels) ? data.data : nullptr;
    };
    float const* distance = tileOf(c.distanceChannel);
    if (!distance) return;
    float3 const* velocity = tileOf(c.velocityChannel);
    float3 const* normal = tileOf(c.normalChannel);
    float const* inherit = tileOf(c.inheritChannel);
    float const* friction = tileOf(c.frictionChannel);
    float const* stickiness = tileOf(c.stickinessChannel);
    for (int voxel = 0; voxel < kVoxels; ++voxel) {
        float const d = distance[voxel];
        if (!(mass[voxel] >= kTinyFloat) || !(m_depth[voxel] >= d)) continue;
        float3 vc = velocity ? velocity[voxel] : float3{0.0f, 0.0f, 0.0f};
        float3 const n = normal ? normalised(normal[voxel]) : float3{0.0f, 0.0f, 0.0f};
        float const k = inherit ? inherit[voxel] : c.inherit;
        vc = vc * k;
        float mu = 0.0f;
        if constexpr (Friction != 0) mu = friction ? friction[voxel] : c.friction;
        float const sigma = stickiness ? stickiness[voxel] : c.stickiness;
        respond(voxel, d, mu, sigma, n, vc, out);
    }
}

namespace {

template <int Friction, class Traits>
void collideWith(float reserved, float time, KVX::TileTree3D::Container<Traits> const& container,
                 KVX::TileTree3D::Channel<Traits, float, 5, 0> const& mass,
                 KVX::TileTree3D::Channel<Traits, float3, 5, 0>& velocity,
                 Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders) {
    Colliders<Friction, float, Traits> set(GridToWorld{container.voxelSize()}, container.voxelSize());
    for (std::size_t i = 0; i < colliders.size(); ++i) set.add(colliders[i]);
    if (set.empty()) return;
    using Visitor = CollideVelocityVisitor<Friction, float, Traits>;
    Visitor const exemplar(reserved, time, container, mass, std::move(set), velocity);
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
    if (friction)
        collideWith<1>(reserved, time, container, mass, velocity, colliders);
    else
        collideWith<0>(reserved, time, container, mass, velocity, colliders);
}

template class CollideVelocityVisitor<0, float, ColliderLayout55>;
template class CollideVelocityVisitor<1, float, ColliderLayout55>;
template MPM_EXPORT void collideVelocity<float, ColliderLayout55>(
    bool, float, float, KVX::TileTree3D::Container<ColliderLayout55> const&,
    KVX::TileTree3D::Channel<ColliderLayout55, float, 5, 0> const&,
    KVX::TileTree3D::Channel<ColliderLayout55, Korvex::Math::float3, 5, 0>&,
    Helio::Array<Helio::Ptr<Korvex::Object>> const&);

} // namespace Tarnis
