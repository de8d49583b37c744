/*
 * Builds the signed-distance volumes the library collides against, one per scene collider, and
 * wraps each in a collider object. The constructor builds static colliders once at time 0. It
 * leaves a null slot for each collider with a nonzero sweep. forStep fills those slots for each
 * new step, with a start volume at t0 and an end volume at t1. The results are cached per (t0, t1)
 * pair. When a step starts where the last one ended, its start volume is the previous end volume.
 */
#include "examples/host/ColliderVolumes.h"

#include <algorithm>
#include <cmath>

#include "korvex/Geometry.h"
#include "kvx/TileTree.h"
#include "mpm/collision/Colliders.h"

namespace Demo {

namespace {

using L = Tarnis::ColliderLayout55;
template <class T>
using Channel = KVX::TileTree3D::Channel<L, T, 5, 0>;
template <class T>
using Halo = KVX::TileTree3D::Channel<L, T, 6, 0>;
constexpr int kLeaf = 12;
// Voxels per tile edge: addChannel loops over kN per axis, and volume steps tile origins by kN.
constexpr int kN = 5;

/// World box a collider's volume covers at time t: its surface and a band of `band` around it.
void bounds(Collider const& c, float t, float band, float3& lo, float3& hi) {
    // Only the box follows centerAt(t); the sphere and funnel use their fixed centre. The sphere
    // takes size.x as its radius. The funnel's radius is the larger of size.x and size.y, and its
    // height is size.z.
    switch (c.kind) {
    case Collider::Kind::Ground:
        lo = {-1.6f, c.center.y - band, -1.6f};
        hi = {1.6f, c.center.y + band, 1.6f};
        return;
    case Collider::Kind::Sphere:
        lo = {c.center.x - c.size.x - band, c.center.y - c.size.x - band, c.center.z - c.size.x - band};
        hi = {c.center.x + c.size.x + band, c.center.y + c.size.x + band, c.center.z + c.size.x + band};
        return;
    case Collider::Kind::Box: {
        float3 const m = c.centerAt(t);
        lo = {m.x - c.size.x - band, m.y - c.size.y - band, m.z - c.size.z - band};
        hi = {m.x + c.size.x + band, m.y + c.size.y + band, m.z + c.size.z + band};
        return;
    }
    case Collider::Kind::Funnel: {
        float const r = std::max(c.size.x, c.size.y) + band;
        lo = {c.center.x - r, c.center.y - 0.5f * c.size.z - band, c.center.z - r};
        hi = {c.center.x + r, c.center.y + 0.5f * c.size.z + band, c.center.z + r};
        return;
    }
    }
}

template <class T, class F>
void addChannel(KVX::Object& volume, KVX::TileTree3D::Container<L> const& container, char const* name, T fallback,
                F const& f) {
    // Voxels of absent tiles keep `fallback`.
    auto c = Helio::makeMutable<Channel<T>>(name, fallback, container);
    float const h = container.voxelSize();
    // Each present leaf tile is filled by evaluating f at its voxels' world positions, (origin +
    // index) * voxel size.
    for (std::size_t t = 0; t < container.tileCount(kLeaf); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, kLeaf};
        auto const& tile = container.tile(index);
        if (!tile.present) continue;
        auto data = c->tileData(index);
        for (int z = 0; z < kN; ++z)
            for (int y = 0; y < kN; ++y)
                for (int x = 0; x < kN; ++x)
                    data(x, y, z) = f(float3{float(tile.origin.x + x) * h, float(tile.origin.y + y) * h,
                                             float(tile.origin.z + z) * h});
    }
    // The halo beside it, so that the collision finds it instead of building it per call.
    Helio::String const haloName = Helio::String(name) + "Halo";
    auto halo = Helio::makeMutable<Halo<T>>(haloName, fallback, container);
    // The halo is computed from the filled channel, so it must follow the loop above.
    KVX::TileTree3D::computeHalo(*c, container, *halo, 0, kLeaf);
    volume.putComponent(haloName, std::move(halo));
    volume.putComponent(name, std::move(c));
}

} // namespace

ColliderVolumes::ColliderVolumes(Scene const& scene, float dx) : m_colliders(scene.colliders), m_dx(dx) {
    for (std::size_t k = 0; k < m_colliders.size(); ++k) {
        bool const moving = m_colliders[k].sweep.x != 0 || m_colliders[k].sweep.y != 0 || m_colliders[k].sweep.z != 0;
        // A moving collider's slot stays null until forStep builds its start and end volumes.
        m_objects.push_back(moving ? Helio::Ptr<Korvex::Object>() : object(k, volume(m_colliders[k], 0.0f), nullptr));
    }
}

Helio::Ptr<Korvex::Object> ColliderVolumes::volume(Collider const& c, float t) const {
    // The band reaches four voxels beyond the surface.
    float const band = 4 * m_dx;
    float3 lo{0, 0, 0}, hi{0, 0, 0};
    bounds(c, t, band, lo, hi);
    auto container = KVX::TileTree3D::Command::createContainer<5, kN, 0>("collider", m_dx);
    {
        // Leaf tiles near the surface or inside it.
        auto accessor = container->tileAccessor();
        float const reach = band + 0.87f * kN * m_dx; // band plus half a tile diagonal
        auto cell = [&](float x) { return int(std::floor(x / m_dx)); };
        // The start cell is rounded to a multiple of kN, then one tile is subtracted as margin,
        // which also covers truncating division on negative cells. For example, cell -7 gives -7 /
        // 5 * 5 - 5 = -10, and cell 7 gives 0.
        for (int z = cell(lo.z) / kN * kN - kN; z <= cell(hi.z); z += kN)
            for (int y = cell(lo.y) / kN * kN - kN; y <= cell(hi.y); y += kN)
                for (int x = cell(lo.x) / kN * kN - kN; x <= cell(hi.x); x += kN) {
                    float3 const centre{(float(x) + 0.5f * kN) * m_dx, (float(y) + 0.5f * kN) * m_dx,
                                        (float(z) + 0.5f * kN) * m_dx};
                    // A tile is kept when its centre lies within the band plus half a tile
                    // diagonal of the surface, so any tile touching the band is kept.
                    if (c.distance(centre, t) < reach) accessor.addTile(x, y, z, kLeaf);
                }
    }
    container->precomputeTileNeighbors();
    KVX::Object vol;
    // Velocity is evaluated once, so every voxel of the volume carries the same velocity at t.
    float3 const velocity = c.velocityAt(t);
    // Voxels outside the tiles read as infinitely far from the surface.
    addChannel<float>(vol, *container, Korvex::Geometry::sVoxelSignedDistance, std::numeric_limits<float>::infinity(),
                      [&](float3 p) { return c.distance(p, t); });
    // A density of 1 inside the tiles and 0 elsewhere marks where the volume exists.
    addChannel<float>(vol, *container, Korvex::Geometry::sVoxelFogDensity, 0.0f, [](float3) { return 1.0f; });
    addChannel<float3>(vol, *container, "voxel_normal", float3{0, 0, 0}, [&](float3 p) {
        float3 n;
        c.distance(p, t, &n);
        return n;
    });
    addChannel<float3>(vol, *container, Korvex::Geometry::sVoxelVelocity, float3{0, 0, 0},
                       [&](float3) { return velocity; });
    // The topology is built from *container before the container is moved into the volume on the
    // next line.
    vol.putComponent(Korvex::Geometry::sVoxelComp, Helio::makeMutable<KVX::TileTree3D::VoxelTopology<L>>(*container));
    vol.putComponent(Korvex::Geometry::sVoxelTileTree, std::move(container));
    auto geometry = Korvex::createObject();
    geometry->set("friction", Helio::Any(c.friction));
    // A sticky collider holds material until it pulls away faster than this, m/s.
    geometry->set("stickiness", Helio::Any(c.sticky ? 1.0f : 0.0f));
    geometry->set("time", Helio::Any(t));
    Korvex::Geometry::attachVolume(*geometry, Helio::Ptr<KVX::Object>(std::make_shared<KVX::Object>(std::move(vol))));
    return Helio::Ptr<Korvex::Object>(std::move(geometry));
}

Helio::Ptr<Korvex::Object> ColliderVolumes::object(std::size_t k, Helio::Ptr<Korvex::Object> volume,
                                                   Helio::Ptr<Korvex::Object> next) const {
    auto c = Korvex::createObject();
    c->set("volume", Helio::Any(volume));
    if (next) c->set("next_volume", Helio::Any(next));
    // Each collider gets one bit of its index; for example, collider 3 gets 8.
    c->set("collider_id", Helio::Any(int64_t(1) << k));
    return Helio::Ptr<Korvex::Object>(std::move(c));
}

Helio::Array<Helio::Ptr<Korvex::Object>> const& ColliderVolumes::forStep(float t0, float t1) {
    // Repeated calls for the same step return the cached objects without rebuilding any volume.
    if (t0 == m_t0 && t1 == m_t1) return m_objects;
    // Steps follow each other: the end volume of the last step is this step's start.
    bool const follows = t0 == m_t1;
    m_t0 = t0, m_t1 = t1;
    for (std::size_t k = 0; k < m_colliders.size(); ++k) {
        Collider const& c = m_colliders[k];
        if (c.sweep.x == 0 && c.sweep.y == 0 && c.sweep.z == 0) continue;
        Helio::Ptr<Korvex::Object> start;
        // The previous end volume is reused only when the steps are contiguous and an object
        // already exists for this slot.
        if (follows && m_objects[k]) {
            Helio::Any const next = m_objects[k]->get("next_volume");
            if (Helio::Ptr<Korvex::Object> const* p = next.get<Helio::Ptr<Korvex::Object>>()) start = *p;
        }
        // On the first step, or after a gap, the start volume is rebuilt at t0.
        if (!start) start = volume(c, t0);
        // The end volume is always built fresh at t1.
        m_objects[k] = object(k, std::move(start), volume(c, t1));
    }
    return m_objects;
}

} // namespace Demo
