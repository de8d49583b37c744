// Collider sets: samplers against analytic fields, the time blend, the add rules of each
// kind, cache rollback and the signed distance derived from a weight.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/collision/CollisionScenes.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace CollisionTest;
using Tarnis::BlendWeights;
using Tarnis::Colliders;
using Tarnis::GridToWorld;
using Tarnis::ParticleColliders;
using Tarnis::TimeBlendedField;
using Tarnis::VoxelSamplerLinear;
using Blend55 = Tarnis::TimeBlendedField<L55, float>;

/// A plain channel of layout L over a box of tiles, filled from f, with its halo.
template <class L, class T>
struct Sampled {
    static constexpr int N = L::kLeafWidth;
    using Container = KVX::TileTree3D::Container<L>;

    Sampled(float h, int3 lo, int3 hi, std::function<T(float3)> const& f, T fallback)
        : builder(h, lo, hi),
          plain("c", fallback, builder.container()), halo("cHalo", fallback, builder.container()) {
        Container const& c = builder.container();
        for (std::size_t t = 0; t < c.tileCount(L::kLeafLevel); ++t) {
            KVX::TileTree3D::TreeIndex const index{t, L::kLeafLevel};
            auto const& tile = c.tile(index);
            if (!tile.present) continue;
            auto d = plain.tileData(index);
            for (int z = 0; z < N; ++z)
                for (int y = 0; y < N; ++y)
                    for (int x = 0; x < N; ++x)
                        d(x, y, z) = f(float3{float(tile.origin.x + x) * h, float(tile.origin.y + y) * h,
                                              float(tile.origin.z + z) * h});
        }
        KVX::TileTree3D::computeHalo(plain, c, halo, 0, L::kLeafLevel);
    }
    VoxelSamplerLinear<L, T> sampler() const {
        return VoxelSamplerLinear<L, T>(builder.container(), nullptr, halo, L::kLeafLevel);
    }

    VolumeBuilder<L> builder;
    KVX::TileTree3D::Channel<L, T, N, 0> plain;
    KVX::TileTree3D::Channel<L, T, N + 1, 0> halo;
};

template <class L>
void checkLinearSampling() {
    float const h = 0.5f;
    auto f = [](float3 p) { return 2.0f * p.x - 3.0f * p.y + 0.5f * p.z + 1.0f; };
    auto g = [](float3 p) { return float3{p.x, 2.0f * p.y, -p.z}; };
    Sampled<L, float> scalar(h, {-6, -6, -6}, {9, 9, 9}, f, -7.0f);
    Sampled<L, float3> vec(h, {-6, -6, -6}, {9, 9, 9}, g, float3{4, 5, 6});
    auto s = scalar.sampler();
    auto v = vec.sampler();
    EXPECT_EQ(s.interpolationMode().str(), "kLinear");
    EXPECT_EQ(Tarnis::VoxelSampler().interpolationMode().str(), "kNone");
    TestSupport::Random rng(7);
    // Trilinear interpolation reproduces a linear field exactly (up to rounding),
    // inside tiles and across their borders, where the halo supplies the neighbours.
    for (int i = 0; i < 2000; ++i) {
        float3 const p{float(rng.uniform(-6, 8)) * h, float(rng.uniform(-6, 8)) * h, float(rng.uniform(-6, 8)) * h};
        ASSERT_NEAR(s.sample(p), f(p), 2e-5f * 20) << p.x << " " << p.y << " " << p.z;
        float3 const gv = s.gradient(p);
        ASSERT_NEAR(gv.x, 2.0f, 1e-3f);
        ASSERT_NEAR(gv.y, -3.0f, 1e-3f);
        ASSERT_NEAR(gv.z, 0.5f, 1e-3f);
        float3 const w = v.sample(p), e = g(p);
        ASSERT_NEAR(w.x, e.x, 1e-4f);
        ASSERT_NEAR(w.y, e.y, 1e-4f);
        ASSERT_NEAR(w.z, e.z, 1e-4f);
    }
    // Voxel positions are exact.
    EXPECT_EQ(s.sample(float3{1.0f, -0.5f, 2.0f}), f(float3{1.0f, -0.5f, 2.0f}));
    // Outside every tile: the channel default, a zero gradient; NaN and huge positions too.
    EXPECT_EQ(s.sample(float3{100, 0, 0}), -7.0f);
    EXPECT_EQ(s.sample(float3{101, 0, 0}), -7.0f); // same empty region, cached
    EXPECT_EQ(s.gradient(float3{100, 0, 0}).x, 0.0f);
    EXPECT_EQ(s.sample(float3{std::nanf(""), 0, 0}), -7.0f);
    EXPECT_EQ(s.sample(float3{3e30f, 0, 0}), -7.0f);
    EXPECT_EQ(v.sample(float3{0, 0, -50}), (float3{4, 5, 6}));
    // Back inside after a miss.
    EXPECT_NEAR(s.sample(float3{0.25f, 0.25f, 0.25f}), f(float3{0.25f, 0.25f, 0.25f}), 1e-5f);
}

TEST(VoxelSampler, LinearFieldsAreReproducedInBothLayouts) {
    checkLinearSampling<L55>();
    checkLinearSampling<L24>();
}

TEST(VoxelSampler, CoarseTilesServeWhereNoLeafTileExists) {
    // A level-11 tile (25 voxels wide, voxels of 5 leaf voxels) holding a linear field.
    using Container = KVX::TileTree3D::Container<L55>;
    auto c = KVX::TileTree3D::Command::createContainer<5, 5, 0>("coarse", 1.0f);
    auto acc = c->tileAccessor();
    auto const t = acc.addTile(0, 0, 0, 11);
    auto const& tile = c->tile(t);
    KVX::TileTree3D::Channel<L55, float, 5, 0> plain("c", 0.0f, *c);
    auto d = plain.tileData(t);
    for (int z = 0; z < 5; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x) d(x, y, z) = float(tile.origin.x + 5 * x);
    KVX::TileTree3D::Channel<L55, float, 6, 0> halo("cHalo", 0.0f, *c);
    KVX::TileTree3D::computeHalo(plain, *c, halo, 0, 12);
    VoxelSamplerLinear<L55, float> s(*static_cast<Container const*>(c.get()), nullptr, halo, 12);
    float const x = float(tile.origin.x) + 7.5f;
    EXPECT_NEAR(s.sample(float3{x, float(tile.origin.y) + 3, float(tile.origin.z) + 3}), x, 1e-4f);
    EXPECT_NEAR(s.gradient(float3{x, float(tile.origin.y) + 3, float(tile.origin.z) + 3}).x, 1.0f, 1e-5f);
}

TEST(VoxelSampler, BoxBoundsHoldForEverySample) {
    // Random fields: whenever a box is certified at least `bound`, every sample inside is;
    // lengths of vector samples never exceed the certified bound. Also a sparse volume
    // (missing tiles read the default) and a NaN that forbids certifying its tile.
    float const h = 0.25f;
    TestSupport::Random values(3);
    auto field = [&](float3 p) { return 0.3f + std::sin(3.0f * p.x) * std::cos(2.0f * p.y) + 0.1f * p.z; };
    Sampled<L24, float> scalar(h, {-8, -8, -8}, {12, 12, 12}, field, 5.0f);
    Sampled<L24, float3> vec(h, {-8, -8, -8}, {12, 12, 12}, [](float3 p) { return float3{p.x, std::sin(p.y), 1}; },
                             float3{0, 0, 0});
    auto s = scalar.sampler();
    auto v = vec.sampler();
    TestSupport::Random rng(9);
    int certified = 0;
    for (int i = 0; i < 400; ++i) {
        float3 const p0{float(rng.uniform(-4, 3)), float(rng.uniform(-4, 3)), float(rng.uniform(-4, 3))};
        float3 const p1 = p0 + float3{float(rng.uniform(0, 1)), float(rng.uniform(0, 1)), float(rng.uniform(0, 1))};
        float const bound = float(rng.uniform(-1.5, 0.5));
        bool const ok = s.allAtLeast(p0, p1, bound);
        float const longest = v.maxLengthInBox(p0, p1);
        certified += ok;
        for (int k = 0; k < 50; ++k) {
            float3 const p{float(rng.uniform(p0.x, p1.x)), float(rng.uniform(p0.y, p1.y)), float(rng.uniform(p0.z, p1.z))};
            if (ok) {
                ASSERT_GE(s.sample(p), bound);
            }
            ASSERT_LE(Korvex::Math::length(v.sample(p)), longest * 1.000001f);
        }
        if (ok) {
            ASSERT_GE(s.sample(p0), bound);
            ASSERT_GE(s.sample(p1), bound);
        }
    }
    EXPECT_GT(certified, 20);
    EXPECT_LT(certified, 380);
    // Beyond the tiles: the default decides.
    EXPECT_TRUE(s.allAtLeast(float3{20, 20, 20}, float3{21, 21, 21}, 4.0f));
    EXPECT_FALSE(s.allAtLeast(float3{20, 20, 20}, float3{21, 21, 21}, 6.0f));
    // A NaN anywhere in a tile: never certified.
    Sampled<L24, float> withNan(h, {0, 0, 0}, {7, 7, 7},
                                [](float3 p) { return p.x == 0.25f && p.y == 0.5f && p.z == 0.0f ? std::nanf("") : 1.0f; },
                                1.0f);
    auto n = withNan.sampler();
    EXPECT_FALSE(n.allAtLeast(float3{0.1f, 0.1f, 0.1f}, float3{0.2f, 0.2f, 0.2f}, 0.5f));
    EXPECT_TRUE(n.allAtLeast(float3{1.1f, 0.1f, 0.1f}, float3{1.2f, 0.2f, 0.2f}, 0.5f));
}

/// Channels of one container read through a lead channel's cells: every read gives the
/// bits of the channel's own search, inside tiles, on tile borders, beyond the edges of
/// the volume, in a coarse tile, and for channels that search other levels or lack
/// storage for some tiles (those sample by themselves there).
template <class L>
void checkSharedCells() {
    constexpr int N = L::kLeafWidth, kLeaf = L::kLeafLevel;
    using Container = KVX::TileTree3D::Container<L>;
    using PlainF = KVX::TileTree3D::Channel<L, float, N, 0>;
    using PlainV = KVX::TileTree3D::Channel<L, float3, N, 0>;
    using HaloF = KVX::TileTree3D::Channel<L, float, N + 1, 0>;
    using HaloV = KVX::TileTree3D::Channel<L, float3, N + 1, 0>;
    float const h = 0.5f;
    auto owner = KVX::TileTree3D::Command::createContainer<L::kBranch, N, 0>("shared", h);
    Container& c = *owner;
    auto addBox = [&](int x0, int x1) {
        auto acc = c.tileAccessor();
        for (int z = -2 * N; z < 2 * N; z += N)
            for (int y = -2 * N; y < 2 * N; y += N)
                for (int x = x0; x < x1; x += N) acc.addTile(x, y, z, kLeaf);
        c.precomputeTileNeighbors();
    };
    addBox(-2 * N, 2 * N);
    int const coarseX = 40 * N; // a coarser tile where no leaf tile is
    c.tileAccessor().addTile(coarseX, 0, 0, kLeaf - 1);
    auto fill = [&](auto& plain, auto f) {
        for (int level = kLeaf - 1; level <= kLeaf; ++level)
            for (std::size_t t = 0; t < c.tileCount(level); ++t) {
                KVX::TileTree3D::TreeIndex const index{t, level};
                auto const& tile = c.tile(index);
                auto d = plain.tileData(index);
                if (!tile.present || d.size == 0) continue;
                int64_t const w = L::tileWidth(level) / N;
                for (int z = 0; z < N; ++z)
                    for (int y = 0; y < N; ++y)
                        for (int x = 0; x < N; ++x)
                            d(x, y, z) = f(float3{float(tile.origin.x + w * x) * h, float(tile.origin.y + w * y) * h,
                                                  float(tile.origin.z + w * z) * h});
            }
    };
    auto wavy = [](float3 p) { return std::sin(1.3f * p.x) + p.y * p.z - 0.25f * p.x; };
    // Made before the last slab of tiles: no storage there.
    PlainF early("early", 0.0f, c);
    fill(early, [](float3 p) { return p.x * p.y + 2.0f; });
    HaloF earlyHalo("earlyHalo", -3.0f, c);
    KVX::TileTree3D::computeHalo(early, c, earlyHalo, 0, kLeaf);
    addBox(2 * N, 3 * N);
    PlainF lead("lead", 0.5f, c), scalar("scalar", 7.0f, c), coarseOnly("coarse", 1.0f, c);
    PlainV vec("vec", float3{1, 2, 3}, c);
    fill(lead, wavy);
    fill(scalar, [](float3 p) { return p.x - 2.0f * p.y + std::cos(p.z); });
    fill(coarseOnly, wavy);
    fill(vec, [](float3 p) { return float3{p.y, p.x * p.z, std::sin(p.x)}; });
    HaloF leadHalo("leadHalo", 0.5f, c), scalarHalo("scalarHalo", 7.0f, c), coarseHalo("coarseHalo", 1.0f, c);
    HaloV vecHalo("vecHalo", float3{1, 2, 3}, c);
    KVX::TileTree3D::computeHalo(lead, c, leadHalo, 0, kLeaf);
    KVX::TileTree3D::computeHalo(scalar, c, scalarHalo, 0, kLeaf);
    KVX::TileTree3D::computeHalo(vec, c, vecHalo, 0, kLeaf);
    KVX::TileTree3D::computeHalo(coarseOnly, c, coarseHalo, 0, kLeaf - 1); // no leaf level
    using SF = VoxelSamplerLinear<L, float>;
    using SV = VoxelSamplerLinear<L, float3>;
    SF leadS(c, nullptr, leadHalo, kLeaf), scalarS(c, nullptr, scalarHalo, kLeaf),
        earlyS(c, nullptr, earlyHalo, kLeaf), coarseS(c, nullptr, coarseHalo, kLeaf);
    SV vecS(c, nullptr, vecHalo, kLeaf);
    // Fresh copies search by themselves for every read.
    SF const leadRef = leadS, scalarRef = scalarS, earlyRef = earlyS, coarseRef = coarseS;
    SV const vecRef = vecS;
    auto same = [](auto a, auto b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    TestSupport::Random rng(11);
    int shared = 0;
    for (int i = 0; i < 6000; ++i) {
        float3 p;
        if (i % 3 == 0) // voxel and tile borders exactly, and a hair off them
            p = float3{float(int(rng.below(6 * N)) - 3 * N), float(int(rng.below(5 * N)) - 5 * N / 2),
                       float(int(rng.below(5 * N)) - 5 * N / 2)} * h +
                float3{i % 2 ? 0.0f : -1e-7f, 0.0f, i % 5 ? 0.0f : 1e-7f};
        else if (i % 7 == 1) // inside the coarse tile
            p = float3{float(coarseX + int(rng.below(uint32_t(L::tileWidth(kLeaf - 1))))) * h, 1.25f, 2.5f};
        else
            p = float3{float(rng.uniform(-2.5 * N, 3.5 * N)), float(rng.uniform(-2.5 * N, 2.5 * N)),
                       float(rng.uniform(-2.5 * N, 2.5 * N))} * h;
        Tarnis::SharedCell cell;
        SF a = leadRef, b = scalarRef, e = earlyRef, k = coarseRef;
        SV v = vecRef;
        ASSERT_TRUE(same(leadS.sample(p, cell), a.sample(p))) << i;
        shared += cell.tile >= 0;
        ASSERT_TRUE(same(scalarS.sampleIn(p, cell), b.sample(p))) << i;
        ASSERT_TRUE(same(vecS.sampleIn(p, cell), v.sample(p))) << i;
        ASSERT_TRUE(same(earlyS.sampleIn(p, cell), e.sample(p))) << i;
        ASSERT_TRUE(same(coarseS.sampleIn(p, cell), k.sample(p))) << i;
        // Twice at the same cell: the remembered tile gives the same bits.
        ASSERT_TRUE(same(scalarS.sampleIn(p, cell), b.sample(p))) << i;
    }
    EXPECT_GT(shared, 2000);
}

TEST(VoxelSampler, SharedCellsGiveTheBitsOfOwnSearches) {
    checkSharedCells<L55>();
    checkSharedCells<L24>();
}

TEST(TimeBlend, EndsServeOneSideExactlyWithSpansThatAreNotPowersOfTwo) {
    for (float tB : {41.0f / 64.0f, 0.3f, 0.7f, 1.0f / 3.0f, 0.1f, 2.9f}) {
        float const s = Blend55::inverseOf(0.0f, tB);
        BlendWeights w = BlendWeights::at(tB, 0.0f, tB, s);
        EXPECT_TRUE(w.useB && !w.useA && w.a == 1.0f) << tB;
        w = BlendWeights::at(tB * 3, 0.0f, tB, s);
        EXPECT_TRUE(w.useB && !w.useA) << tB;
        w = BlendWeights::at(0.0f, 0.0f, tB, s);
        EXPECT_TRUE(w.useA && !w.useB && w.a == 0.0f) << tB;
        w = BlendWeights::at(-1.0f, 0.0f, tB, s);
        EXPECT_TRUE(w.useA && !w.useB) << tB;
        w = BlendWeights::at(tB * 0.25f, 0.0f, tB, s);
        EXPECT_TRUE(w.useA && w.useB) << tB;
        EXPECT_NEAR(w.a, 0.25f, 1e-6f);
        // An unevaluated side at +infinity stays out of the sum.
        Blend55 f;
        f.uniformA = kInf;
        f.uniformB = 2.0f;
        f.timeA = 0.0f;
        f.timeB = tB;
        f.inverseSpan = s;
        EXPECT_EQ(f.value(tB, {0, 0, 0}, {0, 0, 0}), 2.0f);
        f.uniformA = 2.0f;
        f.uniformB = kInf;
        EXPECT_EQ(f.value(0.0f, {0, 0, 0}, {0, 0, 0}), 2.0f);
        EXPECT_EQ(f.value(tB * 0.5f, {0, 0, 0}, {0, 0, 0}), kInf);
    }
    // Equal times: side A up to and including that time, side B after it; span 0.
    EXPECT_EQ(Blend55::inverseOf(0.5f, 0.5f), 0.0f);
    EXPECT_EQ(Blend55::inverseOf(0.0f, 0.0f), 0.0f);
    BlendWeights w = BlendWeights::at(0.5f, 0.5f, 0.5f, 0.0f);
    EXPECT_TRUE(w.useA && !w.useB);
    w = BlendWeights::at(0.50001f, 0.5f, 0.5f, 0.0f);
    EXPECT_TRUE(w.useB && !w.useA && w.a == 1.0f);
}

Helio::Ptr<Korvex::Object> emptyVolumeGeometry() {
    return Helio::Ptr<Korvex::Object>(Korvex::createObject());
}

TEST(Colliders, AddRulesOfEachKind) {
    using Set = Colliders<1, float, L55>;
    float const g = 0.5f;
    // Nothing usable: null, no "volume", a volume that is no volume geometry, a sampled
    // volume without weight; each leaves the caches as they were.
    {
        Set set(GridToWorld{g}, g);
        EXPECT_FALSE(set.add(nullptr));
        EXPECT_FALSE(set.add(collider(nullptr)));
        EXPECT_FALSE(set.add(collider(emptyVolumeGeometry())));
        VolumeBuilder<L24> noWeight(0.3f, {0, 0, 0}, {4, 4, 4});
        noWeight.distance([](float3 p) { return p.x - 1.0f; });
        EXPECT_FALSE(set.add(collider(noWeight.finish())));
        auto badVolume = Korvex::createObject();
        badVolume->set("volume", Helio::Any(3.0f)); // mistyped
        EXPECT_FALSE(set.add(Helio::Ptr<Korvex::Object>(std::move(badVolume))));
        EXPECT_TRUE(set.empty());
        EXPECT_EQ(set.cache24.size(), 0u);
        EXPECT_EQ(set.cache55.size(), 0u);
        EXPECT_EQ(set.alignedCache.size(), 0u);
    }
    // The 0.1 % aligned tolerance: exactly 0.1 % off is aligned, more is sampled; with a
    // grid voxel size of 0 nothing is aligned.
    {
        // Voxel sizes of 1000 and 1001 differ by exactly 0.1 % in single precision.
        Set set(GridToWorld{1000.0f}, 1000.0f);
        EXPECT_TRUE(set.add(collider(wall<L55>(1001.0f, 1.0f, {0, 0, 0}, {4, 4, 4}))));
        EXPECT_TRUE(set.add(collider(wall<L55>(999.0f, 1.0f, {0, 0, 0}, {4, 4, 4}))));
        EXPECT_EQ(set.aligned.size(), 2u);
        EXPECT_TRUE(set.add(collider(wall<L55>(1001.0625f, 1.0f, {0, 0, 0}, {4, 4, 4}))));
        EXPECT_TRUE(set.add(collider(wall<L55>(998.9375f, 1.0f, {0, 0, 0}, {4, 4, 4}))));
        EXPECT_EQ(set.aligned.size(), 2u);
        EXPECT_EQ(set.sampled55.size(), 2u);
        EXPECT_TRUE(set.add(collider(wall<L24>(g, 1.0f, {0, 0, 0}, {4, 4, 4}))));
        EXPECT_EQ(set.sampled24.size(), 1u);
        Set mesh(GridToWorld{g}, 0.0f);
        EXPECT_TRUE(mesh.add(collider(wall<L55>(g, 1.0f, {0, 0, 0}, {4, 4, 4}))));
        EXPECT_TRUE(mesh.aligned.empty());
        EXPECT_EQ(mesh.sampled55.size(), 1u);
    }
    // Properties and their defaults; a channel of the same name overrides a property.
    {
        Set set(GridToWorld{g}, 0.0f);
        VolumeBuilder<L55> b(g, {0, 0, 0}, {4, 4, 4});
        b.distance([](float3 p) { return p.x - 1.0f; }).unitWeight();
        b.property("friction", 0.25f).property("stickiness", 3.0f);
        b.scalar("inherit_geo_velocity", [](float3) { return 0.5f; }, 0.125f);
        ASSERT_TRUE(set.add(collider(b.finish())));
        auto& r = set.sampled55.front();
        EXPECT_FALSE(r.friction.sampled());
        EXPECT_EQ(r.friction.uniform, 0.25f);
        EXPECT_EQ(r.stickiness.uniform, 3.0f);
        EXPECT_TRUE(r.inherit.sampled());
        EXPECT_EQ(r.inherit.value(float3{1, 1, 1}), 0.5f);
        EXPECT_EQ(r.inherit.value(float3{100, 1, 1}), 0.125f); // the channel default outside its tiles
        EXPECT_FALSE(r.normal.sampled());
        EXPECT_FALSE(r.velocity.sampled());
        EXPECT_EQ(r.weight.uniform, 1.0f);
        // Mistyped properties read as absent: inherit defaults to 1, friction to 0.
        VolumeBuilder<L55> m(g, {0, 0, 0}, {4, 4, 4});
        m.distance([](float3 p) { return p.x; }).unitWeight();
        Helio::Ptr<Korvex::Object> geo = m.finish();
        const_cast<Korvex::Object&>(*geo).set("friction", Helio::Any(2.0)); // double, not float
        ASSERT_TRUE(set.add(collider(geo)));
        EXPECT_EQ(set.sampled55.back().friction.uniform, 0.0f);
        EXPECT_EQ(set.sampled55.back().inherit.uniform, 1.0f);
    }
    // A sampled collider without a signed distance is accepted (distance +infinity).
    {
        Set set(GridToWorld{g}, 0.0f);
        VolumeBuilder<L55> b(g, {0, 0, 0}, {4, 4, 4});
        b.unitWeight();
        ASSERT_TRUE(set.add(collider(b.finish())));
        EXPECT_FALSE(set.sampled55.front().distance.sampled());
        EXPECT_EQ(set.sampled55.front().distance.uniform, kInf);
    }
}

TEST(Colliders, MovingCollidersAndRollback) {
    using Set = Colliders<0, float, L55>;
    float const g = 0.5f;
    Set set(GridToWorld{g}, 0.0f); // no aligned kind to fall back on
    auto a = VolumeBuilder<L55>(g, {0, 0, 0}, {4, 4, 4});
    a.distance([](float3 p) { return p.x - 1.0f; }).property("time", 0.25f);
    auto b = VolumeBuilder<L55>(g, {0, 0, 0}, {4, 4, 4});
    b.distance([](float3 p) { return p.x - 1.5f; }).property("time", 0.75f).property("friction", 0.5f);
    ASSERT_TRUE(set.add(collider(a.finish(), b.finish())));
    ASSERT_EQ(set.moving55.size(), 1u);
    auto const& r = set.moving55.front();
    EXPECT_EQ(r.distance.timeA, 0.25f);
    EXPECT_EQ(r.distance.timeB, 0.75f);
    EXPECT_EQ(r.distance.inverseSpan, 2.0f);
    EXPECT_EQ(r.friction.uniformB, 0.5f);
    EXPECT_EQ(r.inherit.uniformA, 1.0f);
    std::size_t const kept = set.cache55.size();
    EXPECT_EQ(set.cache55.pending(), 0u);
    // Second volume without distance or weight: the first volume's entries are released.
    auto c = VolumeBuilder<L55>(g, {0, 0, 0}, {4, 4, 4});
    c.distance([](float3 p) { return p.x; });
    auto d = VolumeBuilder<L55>(g, {0, 0, 0}, {4, 4, 4});
    d.velocity([](float3) { return float3{1, 0, 0}; });
    EXPECT_FALSE(set.add(collider(c.finish(), d.finish())));
    EXPECT_EQ(set.cache55.size(), kept);
    EXPECT_EQ(set.moving55.size(), 1u);
    // Mixed layouts: neither moving kind accepts; sampled would need a weight: skipped.
    auto e = VolumeBuilder<L55>(g, {0, 0, 0}, {4, 4, 4});
    e.distance([](float3 p) { return p.x; });
    auto f = VolumeBuilder<L24>(g, {0, 0, 0}, {4, 4, 4});
    f.distance([](float3 p) { return p.x; });
    EXPECT_FALSE(set.add(collider(e.finish(), f.finish())));
    EXPECT_EQ(set.cache55.size(), kept);
    EXPECT_EQ(set.cache24.size(), 0u);
    // Absent times: both 0, inverse span 0.
    auto h1 = VolumeBuilder<L24>(g, {0, 0, 0}, {4, 4, 4});
    h1.distance([](float3 p) { return p.x; });
    auto h2 = VolumeBuilder<L24>(g, {0, 0, 0}, {4, 4, 4});
    h2.distance([](float3 p) { return p.x; });
    ASSERT_TRUE(set.add(collider(h1.finish(), h2.finish())));
    EXPECT_EQ(set.moving24.front().distance.inverseSpan, 0.0f);
    EXPECT_EQ(set.moving24.front().distance.timeB, 0.0f);
}

TEST(Colliders, ParticleSetsNeedAnIdAndAWeight) {
    Tarnis::ParticleCollisionOptions<float> o{0.5f, 0.1f, 0.0f, 2.0f, 4.0f, 0.5f, 1.5f};
    ParticleColliders<float> set(o);
    EXPECT_EQ(set.halfInverseVoxelSize, 1.0f);
    EXPECT_FLOAT_EQ(set.maxSpeed, 20.0f);
    EXPECT_EQ(set.maxPush, 0.25f);
    EXPECT_FLOAT_EQ(set.rate, 20.0f);
    EXPECT_EQ(set.contactBand, 0.75f);
    EXPECT_FALSE(set.add(collider(wall<L55>(0.5f, 1.0f, {0, 0, 0}, {4, 4, 4}))));
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(set.add(colliderWithId(wall<L24>(0.25f, 1.0f, {0, 0, 0}, {4, 4, 4}), 4)));
    ASSERT_EQ(set.sampled24.size(), 1u);
    EXPECT_EQ(set.sampled24.front().id, 4);
    EXPECT_EQ(set.sampled24.front().offset, 0.25f);
    VolumeBuilder<L55> noWeight(0.5f, {0, 0, 0}, {4, 4, 4});
    noWeight.distance([](float3 p) { return p.x; });
    EXPECT_FALSE(set.add(colliderWithId(noWeight.finish(), 1)));
    EXPECT_EQ(set.cache55.size(), 0u);
    auto a = VolumeBuilder<L55>(0.5f, {0, 0, 0}, {4, 4, 4});
    a.distance([](float3 p) { return p.x; }).property("bounciness", 0.5f);
    auto b = VolumeBuilder<L55>(0.75f, {0, 0, 0}, {4, 4, 4});
    b.distance([](float3 p) { return p.x; }).property("time", 1.0f).property("roughness", 0.25f);
    EXPECT_TRUE(set.add(colliderWithId(a.finish(), 2, b.finish())));
    ASSERT_EQ(set.moving55.size(), 1u);
    EXPECT_EQ(set.moving55.front().offset, 0.75f);
    EXPECT_EQ(set.moving55.front().bounciness.uniformA, 0.5f);
    EXPECT_EQ(set.moving55.front().roughness.uniformB, 0.25f);
}

TEST(Colliders, DerivedDistanceOfAWeightOnlyVolume) {
    // Weight 1 below x = 10.3 voxels, 0 above: the weight crosses 0.0001 between voxels
    // 10 and 11, the redistanced zero crossing sits halfway, and thickening by two
    // voxels moves it to 12.5 voxels.
    for (float h : {1.0f, 0.4f}) {
        VolumeBuilder<L55> b(h, {0, -4, -4}, {24, 8, 8});
        b.weight([h](float3 p) { return p.x < 10.3f * h ? 1.0f : 0.0f; });
        Helio::Ptr<Korvex::Object> geo = b.finish();
        auto volume = Korvex::Geometry::shallow_copy_object_to_kvx_volume(*geo);
        auto container = volume->component<KVX::TileTree3D::Container<L55>>(Korvex::Geometry::sVoxelTileTree);
        auto weight = volume->component<KVX::TileTree3D::Channel<L55, float, 5, 0>>(Korvex::Geometry::sVoxelFogDensity);
        auto halo = Tarnis::deriveSignedDistance<L55>(*container, *weight, "d");
        VoxelSamplerLinear<L55, float> s(*container, nullptr, *halo, 12);
        for (int x = 1; x < 23; ++x)
            for (int y = -3; y < 7; y += 3)
                EXPECT_NEAR(s.sample(float3{float(x) * h, float(y) * h, 0.0f}), (float(x) - 12.5f) * h, 1e-5f)
                    << x << " " << y;
        EXPECT_NEAR(s.sample(float3{12.5f * h, 0.0f, 0.0f}), 0.0f, 1e-5f);
        // Far away: the depth-0 voxel diagonal.
        EXPECT_EQ(s.sample(float3{1e6f, 0, 0}), container->worldSpaceTileVoxelDiagonal(0));

        // The same volume as the side of a moving collider is accepted.
        Colliders<1, float, L55> set(GridToWorld{h}, h);
        EXPECT_TRUE(set.add(collider(geo, geo)));
        EXPECT_EQ(set.moving55.size(), 1u);
    }
}

} // namespace
