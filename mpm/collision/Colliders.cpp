// Reading collider objects into collider records.
#include "mpm/collision/Colliders.h"

#include <algorithm>
#include <cmath>

#include "brume/LevelSet.h"
#include "korvex/Geometry.h"

namespace Tarnis {

// Defined out of line so the class has a single place for its vtable and destructor.
VoxelSampler::~VoxelSampler() = default;
Helio::String VoxelSampler::interpolationMode() const { return "kNone"; }

namespace {

using float3 = Korvex::Math::float3;
// Used as the uniform distance of fields that have no signed-distance channel.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Yields the fallback both when the property is absent and when it holds something other than a
// float.
float readFloat(Korvex::Object const& object, char const* name, float fallback) {
    Helio::Any const* value = object.find(name);
    float const* f = value ? value->get<float>() : nullptr;
    return f ? *f : fallback;
}

// Null when the property is absent, holds a different type, or holds a null pointer.
Korvex::Object const* readObject(Korvex::Object const& object, char const* name) {
    Helio::Any const* value = object.find(name);
    Helio::Ptr<Korvex::Object> const* p = value ? value->get<Helio::Ptr<Korvex::Object>>() : nullptr;
    return p && *p ? p->get() : nullptr;
}

// Only an int64_t property counts; on failure id is left as it was.
bool readId(Korvex::Object const& object, int64_t& id) {
    Helio::Any const* value = object.find("collider_id");
    int64_t const* v = value ? value->get<int64_t>() : nullptr;
    if (!v) return false;
    id = *v;
    return true;
}

/// Material parameters of one volume object, as properties (or their defaults).
struct Material {
    // time is the volume's own time; moving colliders blend their two sides between these times.
    float inherit, friction, stickiness, bounciness, roughness, time;

    // When a property is absent, inherit defaults to 1 and every other parameter to 0.
    explicit Material(Korvex::Object const& volume)
        : inherit(readFloat(volume, "inherit_geo_velocity", 1.0f)), friction(readFloat(volume, "friction", 0.0f)),
          stickiness(readFloat(volume, "stickiness", 0.0f)), bounciness(readFloat(volume, "bounciness", 0.0f)),
          roughness(readFloat(volume, "roughness", 0.0f)), time(readFloat(volume, "time", 0.0f)) {}
};

/// The components of one converted volume of layout Traits, kept alive in `cache`.
template <class Traits>
class VolumeReader {
public:
    using Container = KVX::TileTree3D::Container<Traits>;
    using Topology = KVX::TileTree3D::VoxelTopology<Traits>;
    // Plain channels use the leaf width N, halo channels N + 1: 5 and 6 for ColliderLayout55, 4
    // and 5 for ColliderLayout24.
    static constexpr int N = Traits::kLeafWidth;
    template <class T>
    using Plain = KVX::TileTree3D::Channel<Traits, T, N, 0>;
    template <class T>
    using Halo = KVX::TileTree3D::Channel<Traits, T, N + 1, 0>;

    // Every component it hands out is kept in the shared cache, which is what keeps the pointers
    // below valid after the reader is gone.
    explicit VolumeReader(VolumeCache& cache) : m_cache(cache) {}

    /// False when the object is no volume or its tile tree is not of this layout.
    bool open(Korvex::Object const& volume) {
        // A null copy means the object is not a volume.
        m_volume = Korvex::Geometry::shallow_copy_object_to_kvx_volume(volume);
        if (!m_volume) return false;
        // A tile tree of another layout yields no component of this type, so the caller can go on
        // to try the other layout.
        container = m_cache.keep(m_volume->component<Container>(Korvex::Geometry::sVoxelTileTree));
        if (!container) return false;
        // The topology is not checked for null; it is only passed on to the samplers.
        topology = m_cache.keep(m_volume->component<Topology>(Korvex::Geometry::sVoxelComp));
        return true;
    }
    template <class T>
    Plain<T> const* plain(char const* name) {
        // Null when the channel is absent, which the consumers of these pointers treat as a
        // missing channel.
        return m_cache.keep(m_volume->component<Plain<T>>(name));
    }
    /// The halo of the named channel: the "<name>Halo" component, or one computed from
    /// the channel; null when the channel is absent.
    template <class T>
    Halo<T> const* halo(char const* name) {
        // The plain channel is only read here to build the halo; it is not kept in the cache.
        Helio::Ptr<Plain<T>> channel = m_volume->component<Plain<T>>(name);
        if (!channel) return nullptr;
        Helio::String const haloName = Helio::String(name) + "Halo";
        // A halo stored with the volume is preferred to computing one.
        if (Halo<T> const* found = m_cache.keep(m_volume->component<Halo<T>>(haloName))) return found;
        auto made = Helio::makeMutable<Halo<T>>(haloName, channel->defaultValue(), *container);
        // The computed halo covers the source channel's own depth range.
        KVX::TileTree3D::computeHalo(*channel, *container, *made, channel->minDepth(), channel->maxDepth());
        return m_cache.keep(Helio::Ptr<Halo<T>>(std::move(made)));
    }
    /// A halo made here (the derived signed distance), kept with the others.
    template <class T>
    Halo<T> const* keepHalo(Helio::MutablePtr<Halo<T>> made) {
        return m_cache.keep(Helio::Ptr<Halo<T>>(std::move(made)));
    }

    template <class T>
    VoxelSamplerLinear<Traits, T> sampler(Halo<T> const* h) const {
        // A null halo gives a default-constructed sampler, so the field relies on its uniform
        // value alone.
        return h ? VoxelSamplerLinear<Traits, T>(*container, topology, *h, Traits::kLeafLevel)
                 : VoxelSamplerLinear<Traits, T>();
    }
    template <class T>
    ColliderField<Traits, T> field(Halo<T> const* h, T const& uniform) const {
        // Each field pairs a uniform fallback with a sampler that may be empty.
        ColliderField<Traits, T> f;
        f.uniform = uniform;
        f.sampler = sampler(h);
        return f;
    }

    // Both are set by open and are only meaningful after open has returned true.
    Container const* container = nullptr;
    Topology const* topology = nullptr;

private:
    VolumeCache& m_cache;
    Helio::Ptr<KVX::Object> m_volume;
};

/// Rolls the cache back unless committed.
class AddGuard {
public:
    explicit AddGuard(VolumeCache& cache) : m_cache(cache) {}
    // Any return between creating the guard and committing it undoes what the failed add put into
    // the cache.
    ~AddGuard() {
        if (!m_done) m_cache.rollback();
    }
    void commit() {
        // The callers commit only after push_back, so a throwing push_back also rolls back.
        m_cache.commit();
        m_done = true;
    }

private:
    VolumeCache& m_cache;
    bool m_done = false;
};

// Packs both sides of a moving collider: each side's sampler and uniform, the two times and the
// inverse of their span from inverseOf.
template <class Traits, class T>
TimeBlendedField<Traits, T> blended(VolumeReader<Traits> const& a, VolumeReader<Traits> const& b,
                                    typename VolumeReader<Traits>::template Halo<T> const* ha,
                                    typename VolumeReader<Traits>::template Halo<T> const* hb, T ua, T ub, float tA,
                                    float tB) {
    TimeBlendedField<Traits, T> f;
    f.uniformA = ua;
    f.uniformB = ub;
    f.timeA = tA;
    f.timeB = tB;
    f.inverseSpan = TimeBlendedField<Traits, T>::inverseOf(tA, tB);
    f.samplerA = a.sampler(ha);
    f.samplerB = b.sampler(hb);
    return f;
}

/// What one side of a moving collider contributes.
template <class Traits>
struct MovingSide {
    using Reader = VolumeReader<Traits>;
    template <class T>
    using Halo = typename Reader::template Halo<T>;

    // The material is read from the volume at construction, before open, and the reader shares the
    // caller's cache.
    explicit MovingSide(VolumeCache& cache, Korvex::Object const& volume) : reader(cache), material(volume) {}

    /// False when the volume is unusable (no container of this layout, or neither a
    /// signed distance nor a weight).
    bool open(Korvex::Object const& volume, bool particles) {
        if (!reader.open(volume)) return false;
        distance = reader.template halo<float>(Korvex::Geometry::sVoxelSignedDistance);
        // Without a signed distance, the fog density acts as a weight from which one is derived.
        if (!distance) {
            // The halo call checks that the weight channel exists and also keeps its halo; once it
            // succeeds, the plain fetch below finds the channel.
            if (!reader.template halo<float>(Korvex::Geometry::sVoxelFogDensity)) return false;
            auto const* weight = reader.template plain<float>(Korvex::Geometry::sVoxelFogDensity);
            distance = reader.keepHalo(deriveSignedDistance<Traits>(
                *reader.container, *weight, Helio::String(Korvex::Geometry::sVoxelSignedDistance) + "Halo"));
        }
        inherit = reader.template halo<float>("inherit_geo_velocity");
        friction = reader.template halo<float>("friction");
        stickiness = reader.template halo<float>("stickiness");
        // Bounciness and roughness are only read for particle records; for grid records they stay
        // null.
        if (particles) {
            bounciness = reader.template halo<float>("bounciness");
            roughness = reader.template halo<float>("roughness");
        }
        velocity = reader.template halo<float3>(Korvex::Geometry::sVoxelVelocity);
        return true;
    }

    Reader reader;
    Material material;
    Halo<float> const* distance = nullptr;
    Halo<float> const* inherit = nullptr;
    Halo<float> const* friction = nullptr;
    Halo<float> const* stickiness = nullptr;
    Halo<float> const* bounciness = nullptr;
    Halo<float> const* roughness = nullptr;
    Halo<float3> const* velocity = nullptr;
};

/// Fills the grid part of a moving record from its two sides.
template <class Traits>
void fillMoving(MovingCollider<Traits>& r, MovingSide<Traits> const& a, MovingSide<Traits> const& b,
                GridToWorld transform) {
    float const tA = a.material.time, tB = b.material.time;
    r.transform = transform;
    r.inherit = blended<Traits, float>(a.reader, b.reader, a.inherit, b.inherit, a.material.inherit,
                                       b.material.inherit, tA, tB);
    r.friction = blended<Traits, float>(a.reader, b.reader, a.friction, b.friction, a.material.friction,
                                        b.material.friction, tA, tB);
    r.stickiness = blended<Traits, float>(a.reader, b.reader, a.stickiness, b.stickiness, a.material.stickiness,
                                          b.material.stickiness, tA, tB);
    // Both sides fall back to an infinite distance where no distance halo exists.
    r.distance = blended<Traits, float>(a.reader, b.reader, a.distance, b.distance, kInfinity, kInfinity, tA, tB);
    float3 const zero{0.0f, 0.0f, 0.0f};
    r.velocity = blended<Traits, float3>(a.reader, b.reader, a.velocity, b.velocity, zero, zero, tA, tB);
}

/// Adds a moving collider of layout Traits to `list` (grid or particle record).
template <class Traits, class Record, class List>
bool addMoving(Korvex::Object const& collider, VolumeCache& cache, GridToWorld transform, List& list,
               bool particles, int64_t id) {
    // A moving collider needs both a current and a next volume; otherwise add goes on to the next
    // collider kind.
    Korvex::Object const* volumeA = readObject(collider, "volume");
    Korvex::Object const* volumeB = readObject(collider, "next_volume");
    if (!volumeA || !volumeB) return false;
    // The guard is created before either side opens, so if the second side fails, what the first
    // side kept is undone as well.
    AddGuard guard(cache);
    MovingSide<Traits> a(cache, *volumeA), b(cache, *volumeB);
    // The second side is never opened when the first one fails.
    if (!a.open(*volumeA, particles) || !b.open(*volumeB, particles)) return false;
    Record r;
    fillMoving<Traits>(r, a, b, transform);
    // Particle records take the extra blended fields, the id, and an offset of the larger of the
    // two voxel sizes: 0.1 and 0.2 give 0.2.
    if constexpr (std::is_base_of_v<ParticleMovingCollider<Traits>, Record>) {
        float const tA = a.material.time, tB = b.material.time;
        r.bounciness = blended<Traits, float>(a.reader, b.reader, a.bounciness, b.bounciness, a.material.bounciness,
                                              b.material.bounciness, tA, tB);
        r.roughness = blended<Traits, float>(a.reader, b.reader, a.roughness, b.roughness, a.material.roughness,
                                             b.material.roughness, tA, tB);
        r.id = id;
        r.offset = std::max(a.reader.container->voxelSize(), b.reader.container->voxelSize());
    }
    list.push_back(std::move(r));
    guard.commit();
    return true;
}

/// Adds a sampled collider of layout Traits (grid record).
template <class Traits, class List>
bool addSampled(Korvex::Object const& collider, VolumeCache& cache, GridToWorld transform, List& list) {
    // Grid sampled record: the material falls back per field wherever a channel is missing.
    Korvex::Object const* volume = readObject(collider, "volume");
    if (!volume) return false;
    Material const m(*volume);
    AddGuard guard(cache);
    VolumeReader<Traits> reader(cache);
    if (!reader.open(*volume)) return false;
    namespace G = Korvex::Geometry;
    auto const* distance = reader.template halo<float>(G::sVoxelSignedDistance);
    auto const* inherit = reader.template halo<float>("inherit_geo_velocity");
    auto const* friction = reader.template halo<float>("friction");
    auto const* stickiness = reader.template halo<float>("stickiness");
    auto const* velocity = reader.template halo<float3>(G::sVoxelVelocity);
    auto const* normal = reader.template halo<float3>("voxel_normal");
    auto const* weight = reader.template halo<float>(G::sVoxelFogDensity);
    // A fog density weight is required even when a signed distance exists; the halos kept before
    // this check are rolled back when it fails.
    if (!weight) return false;
    SampledCollider<Traits> r;
    float3 const zero{0.0f, 0.0f, 0.0f};
    r.transform = transform;
    r.inherit = reader.field(inherit, m.inherit);
    r.friction = reader.field(friction, m.friction);
    r.stickiness = reader.field(stickiness, m.stickiness);
    r.weight = reader.field(weight, 1.0f);
    r.distance = reader.field(distance, kInfinity);
    r.normal = reader.field(normal, zero);
    r.velocity = reader.field(velocity, zero);
    list.push_back(std::move(r));
    guard.commit();
    return true;
}

/// Adds a sampled collider of layout Traits (particle record).
template <class Traits, class List>
bool addParticleSampled(Korvex::Object const& collider, VolumeCache& cache, List& list, int64_t id) {
    // Particle sampled record: like the grid one, but the weight is checked first, no transform is
    // stored, and the offset is the volume's voxel size.
    Korvex::Object const* volume = readObject(collider, "volume");
    if (!volume) return false;
    Material const m(*volume);
    AddGuard guard(cache);
    VolumeReader<Traits> reader(cache);
    if (!reader.open(*volume)) return false;
    namespace G = Korvex::Geometry;
    auto const* weight = reader.template halo<float>(G::sVoxelFogDensity);
    if (!weight) return false;
    auto const* distance = reader.template halo<float>(G::sVoxelSignedDistance);
    auto const* friction = reader.template halo<float>("friction");
    auto const* bounciness = reader.template halo<float>("bounciness");
    auto const* stickiness = reader.template halo<float>("stickiness");
    auto const* roughness = reader.template halo<float>("roughness");
    auto const* inherit = reader.template halo<float>("inherit_geo_velocity");
    auto const* velocity = reader.template halo<float3>(G::sVoxelVelocity);
    auto const* normal = reader.template halo<float3>("voxel_normal");
    ParticleSampledCollider<Traits> r;
    float3 const zero{0.0f, 0.0f, 0.0f};
    r.inherit = reader.field(inherit, m.inherit);
    r.friction = reader.field(friction, m.friction);
    r.stickiness = reader.field(stickiness, m.stickiness);
    r.weight = reader.field(weight, 1.0f);
    r.distance = reader.field(distance, kInfinity);
    r.normal = reader.field(normal, zero);
    r.velocity = reader.field(velocity, zero);
    r.bounciness = reader.field(bounciness, m.bounciness);
    r.roughness = reader.field(roughness, m.roughness);
    r.id = id;
    r.offset = reader.container->voxelSize();
    list.push_back(std::move(r));
    guard.commit();
    return true;
}

// Aligned records exist only for ColliderLayout55 and keep plain channels, which the grid loop
// reads by tile and voxel index.
bool addAligned(Korvex::Object const& collider, VolumeCache& cache, float gridVoxelSize,
                std::deque<AlignedCollider>& list) {
    Korvex::Object const* volume = readObject(collider, "volume");
    if (!volume) return false;
    Material const m(*volume);
    AddGuard guard(cache);
    VolumeReader<ColliderLayout55> reader(cache);
    if (!reader.open(*volume)) return false;
    // Within 0.1 % of the grid's voxel size the volume's voxels are the grid's voxels.
    if (!(std::fabs(reader.container->voxelSize() - gridVoxelSize) <= 0.001f * gridVoxelSize)) return false;
    namespace G = Korvex::Geometry;
    AlignedCollider r;
    r.distanceChannel = reader.plain<float>(G::sVoxelSignedDistance);
    r.inheritChannel = reader.plain<float>("inherit_geo_velocity");
    r.frictionChannel = reader.plain<float>("friction");
    r.stickinessChannel = reader.plain<float>("stickiness");
    r.velocityChannel = reader.plain<float3>(G::sVoxelVelocity);
    r.normalChannel = reader.plain<float3>("voxel_normal");
    r.inherit = m.inherit;
    r.friction = m.friction;
    r.stickiness = m.stickiness;
    r.container = reader.container;
    // The accessor is what the grid loop uses to turn a tile origin into the collider's own tile
    // index.
    r.accessor = AlignedCollider::Container::ConstTileAccessor(*reader.container);
    list.push_back(std::move(r));
    guard.commit();
    return true;
}

} // namespace

template <int Friction, class Real, class Traits>
Colliders<Friction, Real, Traits>::Colliders(GridToWorld t, float g) : transform(t), gridVoxelSize(g) {}

// Tries the kinds in a fixed order and stops at the first that succeeds: moving 55, moving 24,
// aligned (only for a positive grid voxel size), sampled 55, sampled 24. An object with a usable
// next volume is therefore always moving, and an aligned fit is never sampled.
template <int Friction, class Real, class Traits>
bool Colliders<Friction, Real, Traits>::add(Helio::Ptr<Korvex::Object> const& collider) {
    if (!collider) return false;
    Korvex::Object const& c = *collider;
    using M55 = MovingCollider<ColliderLayout55>;
    using M24 = MovingCollider<ColliderLayout24>;
    if (addMoving<ColliderLayout55, M55>(c, cache55, transform, moving55, false, 0)) return true;
    if (addMoving<ColliderLayout24, M24>(c, cache24, transform, moving24, false, 0)) return true;
    if (gridVoxelSize > 0.0f && addAligned(c, alignedCache, gridVoxelSize, aligned)) return true;
    if (addSampled<ColliderLayout55>(c, cache55, transform, sampled55)) return true;
    return addSampled<ColliderLayout24>(c, cache24, transform, sampled24);
}

// Turns the options into world and per-second units; with voxelSize 0.1, timeStep 0.04 and
// maxCorrection 2, maxSpeed is 2 * 0.1 / 0.04 = 5 and halfInverseVoxelSize is 0.5 / 0.1 = 5.
template <class Real>
ParticleColliders<Real>::ParticleColliders(ParticleCollisionOptions<Real> const& o)
    : halfInverseVoxelSize(0.5f / float(o.voxelSize)),
      maxSpeed(float(o.maxCorrection) * float(o.voxelSize) / float(o.timeStep)),
      maxPush(float(o.maxPush) * float(o.voxelSize)), rate(float(o.penetrationRate) / float(o.timeStep)),
      contactBand(float(o.contactDistance) * float(o.voxelSize)), voxelSize(float(o.voxelSize)),
      timeStep(float(o.timeStep)), time(float(o.time)) {}

template <class Real>
bool ParticleColliders<Real>::add(Helio::Ptr<Korvex::Object> const& collider) {
    if (!collider) return false;
    Korvex::Object const& c = *collider;
    int64_t id = 0;
    // Particle colliders need an int64_t collider_id; without one the object is refused.
    if (!readId(c, id)) return false;
    using M55 = ParticleMovingCollider<ColliderLayout55>;
    using M24 = ParticleMovingCollider<ColliderLayout24>;
    // A scale of 1 is stored for particle moving records, and there is no aligned path for
    // particles.
    GridToWorld const identity{1.0f};
    if (addMoving<ColliderLayout55, M55>(c, cache55, identity, moving55, true, id)) return true;
    if (addMoving<ColliderLayout24, M24>(c, cache24, identity, moving24, true, id)) return true;
    if (addParticleSampled<ColliderLayout55>(c, cache55, sampled55, id)) return true;
    return addParticleSampled<ColliderLayout24>(c, cache24, sampled24, id);
}

// ---------------------------------------------------------------------------------------
// The signed distance derived from a weight channel.

template <class Traits>
Helio::MutablePtr<KVX::TileTree3D::Channel<Traits, float, Traits::kLeafWidth + 1, 0>>
deriveSignedDistance(KVX::TileTree3D::Container<Traits> const& container,
                     KVX::TileTree3D::Channel<Traits, float, Traits::kLeafWidth, 0> const& weight,
                     Helio::String const& name) {
    using KVX::TileTree3D::TreeIndex;
    constexpr int N = Traits::kLeafWidth;
    using Plain = KVX::TileTree3D::Channel<Traits, float, N, 0>;
    using Halo = KVX::TileTree3D::Channel<Traits, float, N + 1, 0>;
    float const dx = container.voxelSize();
    // far, the world diagonal of a level-0 tile, is the default for voxels with no stored
    // distance.
    float const far = container.worldSpaceTileVoxelDiagonal(0);
    Plain distance("derived_signed_distance", far, container);
    // Only levels in both the weight's depth range and 0 to the leaf level are filled and
    // redistanced.
    int const lo = std::max(0, weight.minDepth()), hi = std::min(Traits::kLeafLevel, weight.maxDepth());
    for (int level = lo; level <= hi; ++level)
        for (std::size_t t = 0; t < container.tileCount(level); ++t) {
            TreeIndex const ti{t, level};
            if (!container.tile(ti).present) continue;
            auto out = distance.tileData(ti);
            auto const w = weight.tileData(ti);
            for (std::size_t v = 0; v < out.size; ++v) {
                // Voxels past the end of the weight tile read the weight channel's default value.
                float const wv = v < w.size ? w[v] : weight.defaultValue();
                // The sign is taken from the weight alone: above 0.0001 counts as inside at -dx,
                // anything else as outside at +dx, before redistancing.
                out[v] = wv > 0.0001f ? -dx : dx;
            }
        }
    Brume::TileTree3D::LevelSet::levelSetRedistance(container, distance, lo, hi);
    for (int level = distance.minDepth(); level <= distance.maxDepth(); ++level)
        for (std::size_t t = 0; t < distance.storedTileCount(level); ++t) {
            auto out = distance.tileData(TreeIndex{t, level});
            // Subtracting 2dx moves the surface two voxels outward: a voxel 1.5dx outside ends up
            // at -0.5dx, inside. Only stored tile data shifts; the default far does not.
            for (std::size_t v = 0; v < out.size; ++v) out[v] -= 2.0f * dx;
        }
    auto halo = Helio::makeMutable<Halo>(name, far, container);
    // The halo is computed over levels 0 to the leaf level, whatever range was filled above.
    KVX::TileTree3D::computeHalo(distance, container, *halo, 0, Traits::kLeafLevel);
    return halo;
}

// Grid collider sets are compiled for ColliderLayout55 only, while the signed-distance derivation
// is compiled for both layouts, with halo widths 6 and 5.
template class Colliders<0, float, ColliderLayout55>;
template class Colliders<1, float, ColliderLayout55>;
template class ParticleColliders<float>;
template MPM_EXPORT Helio::MutablePtr<KVX::TileTree3D::Channel<ColliderLayout55, float, 6, 0>>
deriveSignedDistance<ColliderLayout55>(KVX::TileTree3D::Container<ColliderLayout55> const&,
                                       KVX::TileTree3D::Channel<ColliderLayout55, float, 5, 0> const&,
                                       Helio::String const&);
template MPM_EXPORT Helio::MutablePtr<KVX::TileTree3D::Channel<ColliderLayout24, float, 5, 0>>
deriveSignedDistance<ColliderLayout24>(KVX::TileTree3D::Container<ColliderLayout24> const&,
                                       KVX::TileTree3D::Channel<ColliderLayout24, float, 4, 0> const&,
                                       Helio::String const&);

} // namespace Tarnis
