// The collider probe: weight-divided reads of a sampled collider and its weight floor,
// the time blend of a moving collider at hand-computed times, saved traces that give the
// bits of a fresh read, the normalising rule, and the visiting order of the sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mpm/collision/detail/ColliderProbe.h"
#include "tests/collision/CollisionScenes.h"

namespace {

using namespace CollisionTest;
using Tarnis::Colliders;
using Tarnis::GridToWorld;
using Tarnis::ProbeRule;
using Tarnis::UnitNormal;
using Tarnis::probeAt;

/// A sampled collider whose channels hold weight 0.5 times: the distance x - 1, the
/// normal (3, 4, 0) and the velocity (1, 2, 0); inherit 2 and friction 0.3 as properties.
Helio::Ptr<Korvex::Object> premultiplied() {
    VolumeBuilder<L24> b(0.25f, {-8, -8, -8}, {8, 8, 8});
    b.weight([](float3) { return 0.5f; })
        .distance([](float3 p) { return 0.5f * (p.x - 1.0f); })
        .normal([](float3) { return float3{1.5f, 2.0f, 0.0f}; })
        .velocity([](float3) { return float3{0.5f, 1.0f, 0.0f}; });
    b.property("inherit_geo_velocity", 2.0f).property("friction", 0.3f);
    return b.finish();
}

/// One side of a plane moving along +x at speed 1: at x0 at time t, friction mu.
Helio::Ptr<Korvex::Object> movingSide(float x0, float t, float mu) {
    VolumeBuilder<L55> b(0.25f, {-10, -10, -10}, {10, 10, 10});
    b.distance([x0](float3 p) { return p.x - x0; }).velocity([](float3) { return float3{1.0f, 0.0f, 0.0f}; });
    b.property("time", t).property("friction", mu);
    return b.finish();
}

void expectNear(float3 a, float3 b, float tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(ColliderProbe, SampledReadsAreDividedByTheWeight) {
    Colliders<1, float, L55> set(GridToWorld{1.0f}, 0.0f);
    ASSERT_TRUE(set.add(collider(premultiplied())));
    ASSERT_EQ(set.sampled24.size(), 1u);
    auto& c = set.sampled24.front();
    float3 const p{0.8f, 0.3f, -0.4f};
    auto probe = probeAt(c, p, ProbeRule{0.0f, Tarnis::kSmallestNormal});
    float d = 0.0f;
    ASSERT_TRUE(probe.distance(d));
    EXPECT_NEAR(d, -0.2f, 1e-6f);
    expectNear(probe.normal(), {3.0f, 4.0f, 0.0f}, 1e-6f);
    expectNear(UnitNormal::of(probe.normal()).n, {0.6f, 0.8f, 0.0f}, 1e-6f);
    // The channel velocity is divided by the weight, the inherit property is not.
    expectNear(probe.velocity(), {2.0f, 4.0f, 0.0f}, 1e-6f);
    EXPECT_EQ(probe.material(c.friction), 0.3f);
    EXPECT_EQ(probe.material(c.stickiness), 0.0f);

    // The weight floor is the consumer's: a weight of 0.5 is not above 0.5.
    auto strict = probeAt(c, p, ProbeRule{0.0f, 0.5f});
    EXPECT_FALSE(strict.distance(d));
    auto loose = probeAt(c, p, ProbeRule{0.0f, 0.49f});
    EXPECT_TRUE(loose.distance(d));
    // Outside every tile the weight is the channel default 0.
    auto outside = probeAt(c, float3{100.0f, 0.0f, 0.0f}, ProbeRule{0.0f, Tarnis::kSmallestNormal});
    EXPECT_FALSE(outside.distance(d));
}

TEST(ColliderProbe, MovingReadsFollowTheColliderVelocity) {
    // The plane x = 1 + t: each side is read where the velocity carries the point to that
    // side's time, so at every time the distance is x - (1 + t); friction blends 0.2 and
    // 0.6 linearly inside [0, 1] and is one side's outside it.
    Colliders<1, float, L55> set(GridToWorld{1.0f}, 0.0f);
    ASSERT_TRUE(set.add(collider(movingSide(1.0f, 0.0f, 0.2f), movingSide(2.0f, 1.0f, 0.6f))));
    ASSERT_EQ(set.moving55.size(), 1u);
    auto& c = set.moving55.front();
    float3 const p{1.5f, 0.25f, 0.0f};
    struct Case {
        float time, d, friction;
    };
    for (Case const& k : {Case{0.25f, 0.25f, 0.3f}, Case{-1.0f, 1.5f, 0.2f}, Case{0.0f, 0.5f, 0.2f},
                          Case{1.0f, -0.5f, 0.6f}, Case{2.0f, -1.5f, 0.6f}}) {
        auto probe = probeAt(c, p, ProbeRule{k.time, 0.0f});
        float d = 0.0f;
        ASSERT_TRUE(probe.distance(d));
        EXPECT_NEAR(d, k.d, 1e-6f) << k.time;
        expectNear(UnitNormal::of(probe.normal()).n, {1.0f, 0.0f, 0.0f}, 1e-6f);
        expectNear(probe.velocity(), {1.0f, 0.0f, 0.0f}, 0.0f);
        EXPECT_NEAR(probe.material(c.friction), k.friction, 1e-7f) << k.time;
    }
}

/// Every read of a probe of c at p, after its distance: a fresh one, and one restored
/// from the trace of another.
template <class C>
void expectRestoredBits(C& c, float3 const& p, ProbeRule const& rule) {
    auto reads = [&](auto& probe) {
        float3 const n = probe.normal(), v = probe.velocity();
        float const mu = probe.material(c.friction), sigma = probe.material(c.stickiness);
        return std::vector<float>{n.x, n.y, n.z, v.x, v.y, v.z, mu, sigma};
    };
    auto fresh = probeAt(c, p, rule);
    float d = 0.0f;
    ASSERT_TRUE(fresh.distance(d));
    Tarnis::ProbeTrace traced;
    fresh.save(traced);
    std::vector<float> const expected = reads(fresh);
    auto restored = probeAt(c, p, rule);
    restored.restore(traced);
    std::vector<float> const got = reads(restored);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
}

TEST(ColliderProbe, RestoredTracesGiveTheBitsOfAFreshRead) {
    Colliders<1, float, L55> set(GridToWorld{1.0f}, 0.0f);
    ASSERT_TRUE(set.add(collider(premultiplied())));
    ASSERT_TRUE(set.add(collider(movingSide(1.0f, 0.0f, 0.2f), movingSide(2.0f, 1.0f, 0.6f))));
    for (float3 const& p : {float3{0.8f, 0.3f, -0.4f}, float3{1.37f, -0.61f, 0.05f}}) {
        expectRestoredBits(set.sampled24.front(), p, ProbeRule{0.0f, Tarnis::kSmallestNormal});
        expectRestoredBits(set.moving55.front(), p, ProbeRule{0.3f, 0.0f});
    }
}

TEST(ColliderProbe, UnitNormalRule) {
    UnitNormal const a = UnitNormal::of({3.0f, 0.0f, 4.0f});
    EXPECT_TRUE(a.unit);
    expectNear(a.n, {0.6f, 0.0f, 0.8f}, 1e-7f);
    // Too short to normalise: kept as it is (a zero normal means friction only).
    for (float3 const& n : {float3{0.0f, 0.0f, 0.0f}, float3{1e-39f, 0.0f, 0.0f}}) {
        UnitNormal const u = UnitNormal::of(n);
        EXPECT_FALSE(u.unit);
        EXPECT_EQ(std::memcmp(&u.n, &n, sizeof(n)), 0);
    }
    EXPECT_FALSE(UnitNormal::of({std::numeric_limits<float>::infinity(), 0.0f, 0.0f}).unit);
    EXPECT_FALSE(UnitNormal::of({std::nanf(""), 0.0f, 0.0f}).unit);
}

TEST(ColliderProbe, SetsVisitTheirKindsInProcessingOrder) {
    // Added as moving, sampled, aligned (grid voxel 0.25): visited aligned, sampled 5^3,
    // moving 5^3, sampled 4^3 for the grid set; the particle set has no aligned kind.
    float const h = 0.25f;
    Colliders<0, float, L55> set(GridToWorld{h}, h);
    ASSERT_TRUE(set.add(collider(movingSide(1.0f, 0.0f, 0.2f), movingSide(2.0f, 1.0f, 0.6f))));
    ASSERT_TRUE(set.add(collider(premultiplied())));
    ASSERT_TRUE(set.add(collider(wall<L55>(h, 0.5f, {0, 0, 0}, {4, 4, 4}))));
    ASSERT_TRUE(set.add(collider(wall<L55>(0.3f, 0.5f, {0, 0, 0}, {4, 4, 4}))));
    std::string order;
    struct Name {
        std::string& out;
        void operator()(Tarnis::AlignedCollider&) const { out += "A"; }
        void operator()(Tarnis::SampledCollider<L55>&) const { out += "S5"; }
        void operator()(Tarnis::MovingCollider<L55>&) const { out += "M5"; }
        void operator()(Tarnis::SampledCollider<L24>&) const { out += "S4"; }
        void operator()(Tarnis::MovingCollider<L24>&) const { out += "M4"; }
    };
    set.forEachCollider(Name{order});
    EXPECT_EQ(order, "AS5M5S4");
    EXPECT_EQ(set.size(), 4u);
    EXPECT_FALSE(set.empty());
    EXPECT_TRUE((Colliders<0, float, L55>(GridToWorld{h}, h).empty()));
}

} // namespace
