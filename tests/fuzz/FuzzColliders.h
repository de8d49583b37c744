#pragma once
// Collider objects decoded from fuzz bytes, for the targets that collide grids, mesh-grid
// nodes and particles. A collider volume gets a few tiles of either layout (some at a
// coarser level, one possibly removed again), any voxel size, and channels that are
// present, absent, of the wrong value type, without storage, with another value count per
// tile, with a restricted depth range or with a broken precomputed halo; its properties
// may be missing or of the wrong type, and the collider object may lack its volume or id.
//
// In tame mode every value is finite, every weight (and the weight's default) lies in
// [1/4, 4] and every voxel size is a moderate normal float, so a collision of finite
// velocities must stay finite; otherwise values come from the awkward corners of float.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "helio/Any.h"
#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Geometry.h"
#include "korvex/Object.h"
#include "kvx/Halo.h"
#include "kvx/Object.h"
#include "kvx/TileTree.h"
#include "mpm/collision/Colliders.h"
#include "tests/fuzz/FuzzInput.h"

namespace FuzzSupport {

using ColliderArray = Helio::Array<Helio::Ptr<Korvex::Object>>;

/// A coordinate in [-bound, bound], 0 for a zero byte (what the input reads once used up).
inline int centred(FuzzInput& in, int bound) {
    return int(int8_t(in.byte())) % (bound + 1);
}

/// What the decoder knows of one collider object without asking the library.
struct ColliderFacts {
    /// "volume" names a volume geometry whose volume object holds a tile container of
    /// either layout: without that no kind can use the collider.
    bool hasVolume = false;
    /// "collider_id" holds an int64 (particle collision needs it).
    bool hasId = false;
};

class ColliderDecoder {
public:
    ColliderDecoder(FuzzInput& in, bool tame) : m_in(in), m_tame(tame) {}

    bool tame() const { return m_tame; }

    /// A list of 0 to 3 collider objects (null entries included) around the world box
    /// [-span, span]^3, whose voxel sizes sit near `voxel` (so that aligned colliders occur).
    ColliderArray colliders(float voxel, std::vector<ColliderFacts>& facts) {
        ColliderArray out;
        facts.clear();
        std::size_t const n = (m_in.range(0, 3) + 1) % 4; // one for a zero byte
        for (std::size_t i = 0; i < n; ++i) {
            ColliderFacts f;
            out.push_back(collider(voxel, f));
            facts.push_back(f);
        }
        return out;
    }

    /// One collider object.
    Helio::Ptr<Korvex::Object> collider(float voxel, ColliderFacts& facts) {
        if (m_in.byte() % 16 == 15) return nullptr;
        auto c = Korvex::createObject();
        bool const layout24 = m_in.boolean();
        switch (m_in.byte() % 8) {
        case 7: break; // no volume
        case 6: c->set("volume", Helio::Any(3.0f)); break; // mistyped
        case 5: c->set("volume", Helio::Any(Helio::Ptr<Korvex::Object>())); break;
        default: {
            bool usable = false;
            Helio::Ptr<Korvex::Object> v = layout24 ? volume<Tarnis::ColliderLayout24>(voxel, usable)
                                                    : volume<Tarnis::ColliderLayout55>(voxel, usable);
            c->set("volume", Helio::Any(v));
            facts.hasVolume = usable;
            break;
        }
        }
        if (m_in.byte() % 3 == 2) {
            bool unused = false;
            // The later volume: mostly of the same layout, sometimes of the other one.
            bool const next24 = m_in.byte() % 8 == 7 ? !layout24 : layout24;
            Helio::Ptr<Korvex::Object> next = next24 ? volume<Tarnis::ColliderLayout24>(voxel, unused)
                                                     : volume<Tarnis::ColliderLayout55>(voxel, unused);
            c->set("next_volume", Helio::Any(next));
        }
        switch (m_in.byte() % 4) {
        case 3: break;
        case 2: c->set("collider_id", Helio::Any(int32_t(m_in.range(0, 7)))); break; // mistyped
        default: {
            int64_t const id = m_in.byte() % 8 == 7 ? int64_t(uint64_t(m_in.u32()) << 32 | m_in.u32())
                                                    : int64_t(m_in.range(1, 8));
            c->set("collider_id", Helio::Any(id));
            facts.hasId = true;
            break;
        }
        }
        return Helio::Ptr<Korvex::Object>(std::move(c));
    }

private:
    float value(float scale) { return m_tame ? m_in.plainFloat(scale) : m_in.interestingFloat(scale); }
    float weight() {
        return m_tame ? 0.25f + float(m_in.range(0, 255)) / 255.0f * 3.75f
                      : (m_in.byte() % 4 == 3 ? 0.0f : m_in.interestingFloat(2.0f));
    }

    float voxelSize(float near) {
        static float const tameFactors[] = {1.0f, 1.0005f, 0.5f, 2.0f, 0.75f, 1.01f, 0.25f, 3.0f};
        if (m_tame) return near * tameFactors[m_in.byte() % 8];
        switch (m_in.byte() % 8) {
        case 7: return 0.0f;
        case 6: return -near;
        case 5: return std::nanf("");
        case 4: return m_in.interestingFloat(4.0f);
        default: return near * tameFactors[m_in.byte() % 8];
        }
    }

    /// A linear field c0 + c . p (p in voxels) with a few voxels set apart.
    struct Field {
        float c[4];
        struct Poke {
            uint32_t voxel;
            float value;
        } pokes[3];
        int pokeCount;
    };
    Field field(float scale, bool isWeight) {
        Field f{};
        if (isWeight) {
            f.c[0] = weight();
            for (int a = 1; a < 4; ++a) f.c[a] = m_tame ? 0.0f : value(0.25f);
        } else {
            for (float& c : f.c) c = value(scale);
        }
        f.pokeCount = int(m_in.range(0, 3));
        for (int i = 0; i < f.pokeCount; ++i) f.pokes[i] = {m_in.range(0, 124), isWeight ? weight() : value(scale * 4)};
        return f;
    }
    static float at(Field const& f, int x, int y, int z) {
        float const v = f.c[0] + f.c[1] * float(x) + f.c[2] * float(y) + f.c[3] * float(z);
        return v;
    }

    template <class L, class T>
    void fill(KVX::TileTree3D::Channel<L, T, L::kLeafWidth, 0>& channel, KVX::TileTree3D::Container<L> const& container,
              Field const (&fields)[3]) {
        constexpr int N = L::kLeafWidth;
        for (int level = 0; level <= L::kLeafLevel; ++level)
            for (std::size_t t = 0; t < container.tileCount(level); ++t) {
                KVX::TileTree3D::TreeIndex const index{t, level};
                auto data = channel.tileData(index);
                if (data.size != std::size_t(N) * N * N) continue;
                auto const& o = container.tile(index).origin;
                for (int z = 0, v = 0; z < N; ++z)
                    for (int y = 0; y < N; ++y)
                        for (int x = 0; x < N; ++x, ++v) {
                            T& out = data[std::size_t(v)];
                            for (int a = 0; a < components<T>(); ++a)
                                component(out, a) = at(fields[a], o.x + x, o.y + y, o.z + z);
                        }
                for (int a = 0; a < components<T>(); ++a)
                    for (int i = 0; i < fields[a].pokeCount; ++i)
                        if (fields[a].pokes[i].voxel < data.size)
                            component(data[fields[a].pokes[i].voxel], a) = fields[a].pokes[i].value;
            }
    }
    template <class T>
    static constexpr int components() {
        return std::is_same_v<T, float> ? 1 : 3;
    }
    static float& component(float& v, int) { return v; }
    static float& component(Korvex::Math::float3& v, int a) { return v[a]; }

    /// Adds the channel `name` of value type T (or a broken or mistyped stand-in) to `volume`.
    template <class L, class T>
    void channel(KVX::Object& volume, KVX::TileTree3D::Container<L> const& container, char const* name, float scale,
                 bool isWeight, bool likely) {
        constexpr int N = L::kLeafWidth;
        using Plain = KVX::TileTree3D::Channel<L, T, N, 0>;
        using Halo = KVX::TileTree3D::Channel<L, T, N + 1, 0>;
        uint8_t const mode = m_in.byte() % 16;
        if (likely ? mode >= 11 && mode <= 13 : mode < 8) return; // absent
        if (!m_tame && mode == 15) {
            // The wrong value type under the right name.
            using Other = std::conditional_t<std::is_same_v<T, float>, Korvex::Math::float3, float>;
            volume.putComponent(name, Helio::makeMutable<KVX::TileTree3D::Channel<L, Other, N, 0>>(name, Other{}, container));
            return;
        }
        Field fields[3];
        for (int a = 0; a < components<T>(); ++a) fields[a] = field(scale, isWeight);
        T fallback{};
        for (int a = 0; a < components<T>(); ++a) {
            bool const infinite = !isWeight && std::is_same_v<T, float> && std::strcmp(name, Korvex::Geometry::sVoxelSignedDistance) == 0 &&
                                  m_in.boolean();
            component(fallback, a) = infinite ? std::numeric_limits<float>::infinity() : isWeight ? weight() : value(scale);
        }
        auto c = Helio::makeMutable<Plain>(name, fallback, container);
        if (!m_tame && mode == 14) {
            switch (m_in.byte() % 4) {
            case 0: c = Helio::makeMutable<Plain>(name, fallback, KVX::TileTree3D::InitKind::Default, 0, 0, L::kLeafLevel); break; // no storage
            case 1: c->resize(std::size_t(m_in.range(0, 2 * N * N * N))); break; // another value count per tile
            case 2: c->setMaxDepth(int(m_in.range(0, L::kLeafLevel - 1))); break; // no leaf storage
            default: c->setMinDepth(L::kLeafLevel); break; // leaf storage only
            }
        }
        fill(*c, container, fields);
        if (!m_tame && m_in.byte() % 8 == 7) {
            // A precomputed halo that does not fit: another value count, or no storage.
            auto h = Helio::makeMutable<Halo>(Helio::String(name) + "Halo", fallback, container);
            if (m_in.boolean()) KVX::TileTree3D::computeHalo(*c, container, *h, 0, L::kLeafLevel);
            if (m_in.boolean()) h->resize(std::size_t(m_in.range(0, 300)));
            else h->setMaxDepth(int(m_in.range(0, L::kLeafLevel)));
            volume.putComponent(Helio::String(name) + "Halo", std::move(h));
        }
        volume.putComponent(name, std::move(c));
    }

    void property(Korvex::Object& geometry, char const* name, float scale) {
        switch (m_in.byte() % 4) {
        case 0: break;
        case 1:
            if (!m_tame) {
                geometry.set(name, Helio::Any(double(m_in.plainFloat(scale)))); // mistyped
                break;
            }
            [[fallthrough]];
        default: geometry.set(name, Helio::Any(value(scale))); break;
        }
    }

    /// A volume geometry of layout L; `usable` tells whether it holds a tile container.
    template <class L>
    Helio::Ptr<Korvex::Object> volume(float near, bool& usable) {
        namespace G = Korvex::Geometry;
        constexpr int N = L::kLeafWidth;
        auto container = KVX::TileTree3D::Command::createContainer<L::kBranch, N, 0>("collider", voxelSize(near));
        {
            auto accessor = container->tileAccessor();
            std::size_t const tiles = m_in.byte() % 16 == 15 ? 0 : m_in.range(1, 5);
            for (std::size_t t = 0; t < tiles; ++t) {
                int const x = centred(m_in, 16), y = centred(m_in, 16), z = centred(m_in, 16);
                int const level = m_in.byte() % 8 == 7 ? L::kLeafLevel - 1 - int(m_in.range(0, 1)) : L::kLeafLevel;
                accessor.addTile(x, y, z, level);
            }
        }
        bool const neighbours = m_in.byte() % 4 != 3;
        bool const removeLater = m_in.byte() % 8 == 7 && container->tileCount(L::kLeafLevel) > 0;
        if (neighbours) container->precomputeTileNeighbors();

        KVX::Object vol;
        channel<L, float>(vol, *container, G::sVoxelSignedDistance, 4.0f, false, true);
        channel<L, float>(vol, *container, G::sVoxelFogDensity, 1.0f, true, true);
        channel<L, Korvex::Math::float3>(vol, *container, G::sVoxelVelocity, 4.0f, false, false);
        channel<L, Korvex::Math::float3>(vol, *container, "voxel_normal", 1.0f, false, false);
        for (char const* name : {"inherit_geo_velocity", "friction", "stickiness", "bounciness", "roughness"})
            channel<L, float>(vol, *container, name, 2.0f, false, false);
        if (removeLater) {
            // A removed tile: its slot stays, empty, with the channels' storage.
            KVX::TileTree3D::TileSetChange removed;
            std::vector<std::vector<uint64_t>> lists(L::kLevels);
            lists[L::kLeafLevel].push_back(0);
            container->removeTiles(lists, removed, true);
        }

        auto geometry = Korvex::createObject();
        property(*geometry, "inherit_geo_velocity", 2.0f);
        property(*geometry, "friction", 2.0f);
        property(*geometry, "stickiness", 2.0f);
        property(*geometry, "bounciness", 2.0f);
        property(*geometry, "roughness", 2.0f);
        property(*geometry, "time", 2.0f);

        bool const withContainer = m_tame || m_in.byte() % 16 != 15;
        if (m_in.byte() % 4 != 3)
            vol.putComponent(G::sVoxelComp, Helio::makeMutable<KVX::TileTree3D::VoxelTopology<L>>(*container));
        if (withContainer) vol.putComponent(G::sVoxelTileTree, std::move(container));
        switch (m_tame ? 3 : m_in.byte() % 16) {
        case 15: geometry->set(G::sVolume, Helio::Any(1.0f)); break; // mistyped
        case 14: geometry->set(G::sVolume, Helio::Any(Helio::Ptr<KVX::Object>())); break;
        case 13: break; // no volume object
        default:
            G::attachVolume(*geometry, Helio::Ptr<KVX::Object>(std::make_shared<KVX::Object>(std::move(vol))));
            usable = withContainer;
            break;
        }
        return Helio::Ptr<Korvex::Object>(std::move(geometry));
    }

    FuzzInput& m_in;
    bool m_tame;
};

} // namespace FuzzSupport
