/*
 * Builds the fixtures for the collision tests. VolumeBuilder creates a tile tree of leaf tiles
 * over a voxel box, fills named channels by sampling functions at each voxel's world position, and
 * finish() moves the container and its topology into a volume attached to a new geometry object.
 * collider() and colliderWithId() wrap such volumes into collider objects, and array() gathers
 * them. SimGrid owns a 5-wide grid with unit mass and per-voxel velocities and hands both to
 * collideVelocity. Every channel must be added before finish(), which moves the container out of
 * the builder.
 */
#pragma once
// Collider volumes, collider objects and simulation grids for the collision tests.
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Geometry.h"
#include "korvex/Object.h"
#include "kvx/TileTree.h"
#include "mpm/collision/CollideVelocity.h"
#include "mpm/collision/Colliders.h"

namespace CollisionTest {

using float3 = Korvex::Math::float3;
using int3 = Korvex::Math::int3;
using L55 = Tarnis::ColliderLayout55;
using L24 = Tarnis::ColliderLayout24;
using ColliderArray = Helio::Array<Helio::Ptr<Korvex::Object>>;
// Passed as the fallback of the distance channel, unlike the other channels, whose fallback
// defaults to zero.
constexpr float kInf = std::numeric_limits<float>::infinity();

/// A collider volume geometry of layout L: leaf tiles covering a box of voxels, channels
/// filled from functions of the world position of each voxel (voxel * voxel size).
template <class L>
class VolumeBuilder {
public:
    using Container = KVX::TileTree3D::Container<L>;
    static constexpr int N = L::kLeafWidth;
    static constexpr int kLeaf = L::kLeafLevel;
    template <class T>
    using Channel = KVX::TileTree3D::Channel<L, T, N, 0>;

    // Calls addTile for every voxel coordinate of the inclusive box, stepping by 1, whereas the
    // filtered constructor steps by the leaf width N. Tile neighbours are precomputed only once
    // all tiles exist.
    VolumeBuilder(float voxelSize, int3 lo, int3 hi)
        : m_container(KVX::TileTree3D::Command::createContainer<L::kBranch, N, 0>("collider", voxelSize)),
          m_geometry(Korvex::createObject()) {
        auto accessor = m_container->tileAccessor();
        for (int z = lo.z; z <= hi.z; ++z)
            for (int y = lo.y; y <= hi.y; ++y)
                for (int x = lo.x; x <= hi.x; ++x) accessor.addTile(x, y, z, kLeaf);
        m_container->precomputeTileNeighbors();
    }

    /// Adds the leaf tiles of the box [lo, hi] (voxels) for which keep(tile origin) holds.
    VolumeBuilder(float voxelSize, int3 lo, int3 hi, std::function<bool(float3)> const& keep)
        : m_container(KVX::TileTree3D::Command::createContainer<L::kBranch, N, 0>("collider", voxelSize)),
          m_geometry(Korvex::createObject()) {
        auto accessor = m_container->tileAccessor();
        // keep sees the world position of lo plus whole multiples of N voxels. For example, with
        // voxelSize 0.1 and lo.x = -24, the first x tested is -2.4.
        for (int z = lo.z; z <= hi.z; z += N)
            for (int y = lo.y; y <= hi.y; y += N)
                for (int x = lo.x; x <= hi.x; x += N)
                    if (keep(float3{float(x) * voxelSize, float(y) * voxelSize, float(z) * voxelSize}))
                        accessor.addTile(x, y, z, kLeaf);
        m_container->precomputeTileNeighbors();
    }

    template <class T>
    VolumeBuilder& channel(char const* name, std::function<T(float3)> const& f, T fallback = T{}) {
        // The channel is filled before its halo is computed, so the halo reflects the sampled
        // values. It is one voxel wider per side (N + 1).
        auto c = Helio::makeMutable<Channel<T>>(name, fallback, *m_container);
        fill(*c, f);
        // This must run before putComponent moves c away below, since computeHalo reads *c.
        if (m_halos) {
            Helio::String const haloName = Helio::String(name) + "Halo";
            auto halo = Helio::makeMutable<KVX::TileTree3D::Channel<L, T, N + 1, 0>>(haloName, fallback, *m_container);
            KVX::TileTree3D::computeHalo(*c, *m_container, *halo, 0, kLeaf);
            m_volume.putComponent(haloName, std::move(halo));
        }
        m_volume.putComponent(name, std::move(c));
        return *this;
    }
    /// Channels added from now on come with their "<name>Halo" component, so that a
    /// collider set finds them instead of computing them.
    VolumeBuilder& withHalos() {
        m_halos = true;
        return *this;
    }
    VolumeBuilder& scalar(char const* name, std::function<float(float3)> const& f, float fallback = 0.0f) {
        return channel<float>(name, f, fallback);
    }
    VolumeBuilder& vector(char const* name, std::function<float3(float3)> const& f, float3 fallback = {0, 0, 0}) {
        return channel<float3>(name, f, fallback);
    }
    VolumeBuilder& property(char const* name, float value) {
        m_geometry->set(name, Helio::Any(value));
        return *this;
    }
    VolumeBuilder& distance(std::function<float(float3)> const& f) {
        return scalar(Korvex::Geometry::sVoxelSignedDistance, f, kInf);
    }
    VolumeBuilder& weight(std::function<float(float3)> const& f) { return scalar(Korvex::Geometry::sVoxelFogDensity, f); }
    VolumeBuilder& unitWeight() {
        return weight([](float3) { return 1.0f; });
    }
    VolumeBuilder& normal(std::function<float3(float3)> const& f) { return vector("voxel_normal", f); }
    VolumeBuilder& velocity(std::function<float3(float3)> const& f) {
        return vector(Korvex::Geometry::sVoxelVelocity, f);
    }

    /// The volume geometry (the builder must not be used afterwards).
    Helio::Ptr<Korvex::Object> finish() {
        // The topology is built from *m_container before the next statement moves the container
        // into the volume. Swapping the two would dereference a moved-from pointer.
        m_volume.putComponent(Korvex::Geometry::sVoxelComp,
                              Helio::makeMutable<KVX::TileTree3D::VoxelTopology<L>>(*m_container));
        m_volume.putComponent(Korvex::Geometry::sVoxelTileTree, std::move(m_container));
        Korvex::Geometry::attachVolume(*m_geometry, Helio::Ptr<KVX::Object>(std::make_shared<KVX::Object>(m_volume)));
        return Helio::Ptr<Korvex::Object>(std::move(m_geometry));
    }
    Container const& container() const { return *m_container; }

private:
    template <class T>
    void fill(Channel<T>& c, std::function<T(float3)> const& f) {
        // Each voxel's world position is (tile origin + local index) * h. For example, with h =
        // 0.25, origin x 4 and local x 1, f sees x = 1.25. Tiles that are not present are skipped,
        // so their voxels keep the channel's fallback.
        float const h = m_container->voxelSize();
        for (std::size_t t = 0; t < m_container->tileCount(kLeaf); ++t) {
            KVX::TileTree3D::TreeIndex const index{t, kLeaf};
            auto const& tile = m_container->tile(index);
            if (!tile.present) continue;
            auto data = c.tileData(index);
            for (int z = 0; z < N; ++z)
                for (int y = 0; y < N; ++y)
                    for (int x = 0; x < N; ++x)
                        data(x, y, z) = f(float3{float(tile.origin.x + x) * h, float(tile.origin.y + y) * h,
                                                 float(tile.origin.z + z) * h});
        }
    }

    // Moved into m_volume by finish(), after which container() and further channels are invalid.
    Helio::MutablePtr<Container> m_container;
    Helio::MutablePtr<Korvex::Object> m_geometry;
    KVX::Object m_volume;
    // Set by withHalos(); it affects only channels added after the call.
    bool m_halos = false;
};

/// A collider object for `volume` (and `next` for a moving one), with an optional id.
inline Helio::Ptr<Korvex::Object> collider(Helio::Ptr<Korvex::Object> volume, Helio::Ptr<Korvex::Object> next = nullptr,
                                           int64_t const* id = nullptr) {
    auto c = Korvex::createObject();
    // Each key is written only when given. A collider made without an id has no "collider_id"
    // entry at all, rather than one holding zero.
    if (volume) c->set("volume", Helio::Any(volume));
    if (next) c->set("next_volume", Helio::Any(next));
    if (id) c->set("collider_id", Helio::Any(*id));
    return Helio::Ptr<Korvex::Object>(std::move(c));
}
inline Helio::Ptr<Korvex::Object> colliderWithId(Helio::Ptr<Korvex::Object> volume, int64_t id,
                                                 Helio::Ptr<Korvex::Object> next = nullptr) {
    // Passes the address of its own by-value parameter, which stays alive for the whole call to
    // collider().
    return collider(std::move(volume), std::move(next), &id);
}

/// The half space x < x0 (world units): signed distance x - x0, unit weight, normal +x.
template <class L>
Helio::Ptr<Korvex::Object> wall(float voxelSize, float x0, int3 lo, int3 hi) {
    VolumeBuilder<L> b(voxelSize, lo, hi);
    // The distance is negative for x < x0, positive outside and zero on the plane. For example,
    // with x0 = 1, a voxel at x = 0.5 stores -0.5.
    b.distance([x0](float3 p) { return p.x - x0; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
    return b.finish();
}

/// A simulation grid: leaf tiles over a voxel box, unit mass and a velocity per voxel.
struct SimGrid {
    using Container = KVX::TileTree3D::Container<L55>;
    template <class T>
    using Channel = KVX::TileTree3D::Channel<L55, T, 5, 0>;

    // Members are initialized in declaration order: owner, grid, mass, velocity. InitGrid adds the
    // tiles and returns the grid, so the mass channel and then the velocity channel are created
    // over a container that already holds all its tiles. Reordering the fields breaks this.
    SimGrid(float voxelSize, int3 lo, int3 hi, std::function<float3(int3)> const& v = nullptr)
        : owner(KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", voxelSize)), grid(*owner.get()),
          mass("mass", 0.0f, InitGrid(grid, lo, hi)), velocity("velocity", float3{0, 0, 0}, grid) {
        // Every voxel of a present tile gets mass 1. Velocity comes from v when one is given, and
        // is zero otherwise.
        forEach([&](int3 c, float& m, float3& u) {
            m = 1.0f;
            u = v ? v(c) : float3{0, 0, 0};
        });
    }
    template <class F>
    void forEach(F&& f) {
        // Level 12 is the leaf level used by InitGrid and slot, and the inner loops assume 5
        // voxels per axis, matching the channel width.
        for (std::size_t t = 0; t < grid.tileCount(12); ++t) {
            KVX::TileTree3D::TreeIndex const index{t, 12};
            auto const& tile = grid.tile(index);
            if (!tile.present) continue;
            auto m = mass.tileData(index);
            auto u = velocity.tileData(index);
            for (int z = 0; z < 5; ++z)
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 5; ++x)
                        f(int3{tile.origin.x + x, tile.origin.y + y, tile.origin.z + z}, m(x, y, z), u(x, y, z));
        }
    }
    // c must lie in a present tile. slot returns nullptr otherwise, and both accessors dereference
    // that pointer without checking.
    float3& at(int3 c) { return *slot(velocity, c); }
    float& massAt(int3 c) { return *slot(mass, c); }
    // Velocities come out in tile-index order and x-fastest within a tile, so two grids with the
    // same tiles can be compared element by element.
    std::vector<float3> bits() {
        std::vector<float3> out;
        forEach([&](int3, float&, float3& u) { out.push_back(u); });
        return out;
    }
    void collide(bool friction, float time, ColliderArray const& colliders, float reserved = 0.0f) {
        // reserved is the last parameter here but goes second to collideVelocity, just after
        // friction.
        Tarnis::collideVelocity<float, L55>(friction, reserved, time, grid, mass, velocity, colliders);
    }

    Helio::MutablePtr<Container> owner;
    Container& grid;
    Channel<float> mass;
    Channel<float3> velocity;

private:
    static Container& InitGrid(Container& g, int3 lo, int3 hi) {
        auto accessor = g.tileAccessor();
        for (int z = lo.z; z <= hi.z; ++z)
            for (int y = lo.y; y <= hi.y; ++y)
                for (int x = lo.x; x <= hi.x; ++x) accessor.addTile(x, y, z, 12);
        g.precomputeTileNeighbors();
        return g;
    }
    template <class T>
    T* slot(Channel<T>& ch, int3 c) {
        auto accessor = grid.constTileAccessor();
        // A negative result means no leaf tile holds c. Otherwise, c minus the tile origin gives
        // local indices in [0, 5).
        int64_t const t = accessor.tileImpl(c.x, c.y, c.z, 12);
        if (t < 0) return nullptr;
        auto const& tile = grid.tile({uint64_t(t), 12});
        return &ch.tileData({uint64_t(t), 12})(c.x - tile.origin.x, c.y - tile.origin.y, c.z - tile.origin.z);
    }
};

// Entries are copied as given, nulls included, so tests can pass a nullptr collider through.
inline ColliderArray array(std::initializer_list<Helio::Ptr<Korvex::Object>> list) {
    ColliderArray a;
    for (auto const& p : list) a.push_back(p);
    return a;
}

} // namespace CollisionTest
