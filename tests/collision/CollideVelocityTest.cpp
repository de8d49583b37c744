// Grid velocity collision: the two responses by hand, the overlap rule, each collider
// kind on a grid, moving colliders around their two times, and thread counts.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/collision/CollisionScenes.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace CollisionTest;
using Tarnis::applyFrictionResponse;
using Tarnis::applyProjectionResponse;

void expectVec(float3 a, float3 b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
}

bool sameBits(std::vector<float3> const& a, std::vector<float3> const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float3)) == 0;
}

TEST(Responses, FrictionByHand) {
    float3 const n{0, 0, 1}, zero{0, 0, 0};
    // Approaching: the normal speed goes, kinetic friction takes (2 + 0) * 0.5 = 1 off |ut| = 3.
    auto r = applyFrictionResponse(0.5f, 0.0f, n, zero, float3{3, 0, -2});
    expectVec(r.velocity, float3{2, 0, 0});
    EXPECT_TRUE(r.accepted);
    // Static friction: a budget of 4 stops |ut| = 3.
    r = applyFrictionResponse(2.0f, 0.0f, n, zero, float3{3, 0, -2});
    expectVec(r.velocity, float3{0, 0, 0});
    // Separating slower than sigma: held on the surface, budget (0 + 2) * 0.5 = 1.
    r = applyFrictionResponse(0.5f, 2.0f, n, zero, float3{3, 0, 1});
    expectVec(r.velocity, float3{2, 0, 0});
    EXPECT_TRUE(r.accepted);
    // Separating faster than sigma: keeps un - sigma = 3, friction sigma * mu = 1, not accepted.
    r = applyFrictionResponse(0.5f, 2.0f, n, zero, float3{3, 0, 5});
    expectVec(r.velocity, float3{2, 0, 3});
    EXPECT_FALSE(r.accepted);
    // mu = 0, sigma = 0: approaching loses exactly its normal speed; separating is unchanged.
    r = applyFrictionResponse(0.0f, 0.0f, n, zero, float3{3, 1, -2});
    expectVec(r.velocity, float3{3, 1, 0});
    EXPECT_TRUE(r.accepted);
    r = applyFrictionResponse(0.0f, 0.0f, n, zero, float3{3, 1, 2});
    expectVec(r.velocity, float3{3, 1, 2});
    EXPECT_FALSE(r.accepted);
    // Relative to a moving collider.
    r = applyFrictionResponse(0.25f, 0.0f, n, float3{1, 0, -1}, float3{2, 0, -3});
    expectVec(r.velocity, float3{1.5f, 0, -1});
    // No normal: only friction acts, budget sigma * mu.
    r = applyFrictionResponse(0.5f, 2.0f, zero, zero, float3{4, 0, 0});
    expectVec(r.velocity, float3{3, 0, 0});
    EXPECT_TRUE(r.accepted);
}

TEST(Responses, ProjectionByHand) {
    float3 const n{0, 0, 1}, zero{0, 0, 0};
    auto r = applyProjectionResponse(0.0f, n, zero, float3{3, 0, -2});
    EXPECT_TRUE(r.applied);
    expectVec(r.velocity, float3{3, 0, 0});
    EXPECT_FALSE(applyProjectionResponse(0.0f, n, zero, float3{3, 0, 2}).applied);
    EXPECT_FALSE(applyProjectionResponse(2.0f, n, zero, float3{3, 0, 2}).applied); // un >= sigma
    r = applyProjectionResponse(3.0f, n, zero, float3{3, 0, 2});
    EXPECT_TRUE(r.applied);
    expectVec(r.velocity, float3{3, 0, 0});
    r = applyProjectionResponse(0.0f, n, float3{0, 0, 1}, float3{3, 0, -2}); // un = -3
    expectVec(r.velocity, float3{3, 0, 1});
}

// A grid of voxel size 0.5 over voxels x 0..14, y and z 0..4, moving at (-1, 0.5, 0):
// towards a wall collider whose outward normal is +x.
constexpr float kH = 0.5f;
float3 const kIncoming{-1.0f, 0.5f, 0.0f};

SimGrid strip() {
    return SimGrid(kH, {0, 0, 0}, {14, 4, 4}, [](int3) { return kIncoming; });
}

/// A collider: a wall at world x0 in a 4^3-tile volume of voxel size 0.25 (never aligned).
Helio::Ptr<Korvex::Object> wall24(float x0, float3 velocity = {0, 0, 0}, float friction = -1.0f) {
    VolumeBuilder<L24> b(0.25f, {-8, -8, -8}, {40, 16, 16});
    b.distance([x0](float3 p) { return p.x - x0; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
    if (velocity != float3{0, 0, 0}) b.velocity([velocity](float3) { return velocity; });
    if (friction >= 0) b.property("friction", friction);
    return collider(b.finish());
}

TEST(CollideVelocity, NoUsableColliderLeavesTheChannelBitForBit) {
    SimGrid g = strip();
    g.at({3, 1, 1}) = float3{std::nanf(""), -0.0f, 1e-40f};
    auto const before = g.bits();
    for (bool friction : {false, true}) {
        g.collide(friction, 0.0f, ColliderArray());
        VolumeBuilder<L24> noWeight(kH, {0, 0, 0}, {14, 4, 4}); // 4^3 tiles: never aligned
        noWeight.distance([](float3 p) { return p.x - 100.0f; }); // inside everywhere, but no weight
        g.collide(friction, 0.0f, array({nullptr, collider(nullptr), collider(noWeight.finish())}));
        EXPECT_TRUE(sameBits(g.bits(), before));
    }
}

TEST(CollideVelocity, SurfaceMassAndKindsOnAStrip) {
    for (bool friction : {false, true}) {
        for (int kind = 0; kind < 3; ++kind) {
            SimGrid g = strip();
            g.massAt({1, 2, 2}) = 1e-39f; // below the smallest normal float
            Helio::Ptr<Korvex::Object> c;
            if (kind == 0) c = wall24(2.0f);
            if (kind == 1) c = collider(wall<L55>(kH, 2.0f, {-5, -5, -5}, {20, 10, 10})); // aligned
            if (kind == 2) c = collider(wall<L55>(kH * 1.01f, 2.1f, {-5, -5, -5}, {20, 10, 10})); // sampled 5^3
            g.collide(friction, 0.0f, array({c}));
            SCOPED_TRACE(kind);
            for (int x = 0; x <= 14; ++x) {
                SCOPED_TRACE(x);
                float3 const v = g.at({x, 2, 2});
                // Voxel 4 sits on the surface (d = 0; -0.1 for kind 2, whose interpolated
                // distance is not exact) and collides; voxel 5 (d > 0) does not.
                if (x <= 4 && x != 1)
                    expectVec(v, float3{0.0f, 0.5f, 0.0f});
                else
                    expectVec(v, kIncoming);
            }
        }
    }
}

TEST(CollideVelocity, SeparatingFasterThanStickiness) {
    VolumeBuilder<L24> b(0.25f, {-8, -8, -8}, {40, 16, 16});
    b.distance([](float3 p) { return p.x - 2.0f; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
    b.property("stickiness", 1.0f).property("friction", 0.5f);
    auto c = collider(b.finish());
    for (bool friction : {false, true}) {
        SimGrid g(kH, {0, 0, 0}, {9, 4, 4}, [](int3) { return float3{3, 1, 0}; });
        g.collide(friction, 0.0f, array({c}));
        // Friction: keeps un - sigma = 2, tangential 1 - sigma * mu = 0.5. Projection: untouched.
        expectVec(g.at({2, 2, 2}), friction ? float3{2, 0.5f, 0} : float3{3, 1, 0});
    }
}

TEST(CollideVelocity, OverlapDeepestWinsAndLaterWinsTies) {
    for (bool friction : {false, true}) {
        // Equal depth: the later collider decides.
        SimGrid g = strip();
        g.collide(friction, 0.0f, array({wall24(2.0f), wall24(2.0f, {2, 0, 0})}));
        expectVec(g.at({2, 2, 2}), float3{2, 0.5f, 0});
        SimGrid h = strip();
        h.collide(friction, 0.0f, array({wall24(2.0f, {2, 0, 0}), wall24(2.0f)}));
        expectVec(h.at({2, 2, 2}), float3{0, 0.5f, 0});
        // The deeper one decides whatever the order; where only one reaches, it decides.
        SimGrid k = strip();
        k.collide(friction, 0.0f, array({wall24(2.0f), wall24(1.0f, {2, 0, 0})}));
        expectVec(k.at({1, 2, 2}), float3{0, 0.5f, 0});
        expectVec(k.at({3, 2, 2}), float3{0, 0.5f, 0});
        SimGrid m = strip();
        m.collide(friction, 0.0f, array({wall24(1.0f, {2, 0, 0}), wall24(2.0f)}));
        expectVec(m.at({1, 2, 2}), float3{0, 0.5f, 0});
        // Each collider starts from the incoming velocity: a shallower later collider
        // that does not reach keeps the earlier result.
        SimGrid q = strip();
        q.collide(friction, 0.0f, array({wall24(3.0f, {2, 0, 0}), wall24(1.0f)}));
        expectVec(q.at({1, 2, 2}), float3{2, 0.5f, 0});
        expectVec(q.at({5, 2, 2}), float3{2, 0.5f, 0});
    }
}

TEST(CollideVelocity, ChannelsAreDividedByTheWeight) {
    // Weight-premultiplied channels: weight 0.5, distance 0.5 (x - 2), velocity 0.5 (2, 0, 0),
    // stickiness 0.5 * 4 (a voxel separating at 3 < 4 is held). Where the weight is 0
    // (y above 1.2) nothing collides although the distance there is negative.
    VolumeBuilder<L24> b(0.25f, {-8, -8, -8}, {40, 16, 16});
    b.weight([](float3 p) { return p.y > 1.2f ? 0.0f : 0.5f; })
        .distance([](float3 p) { return 0.5f * (p.x - 2.0f); })
        .normal([](float3) { return float3{0.5f, 0, 0}; })
        .velocity([](float3) { return float3{1, 0, 0}; })
        .scalar("stickiness", [](float3) { return 2.0f; });
    auto c = collider(b.finish());
    for (bool friction : {false, true}) {
        SimGrid g(kH, {0, 0, 0}, {9, 4, 4}, [](int3 v) { return v.z == 0 ? float3{5, 0.5f, 0} : kIncoming; });
        g.collide(friction, 0.0f, array({c}));
        expectVec(g.at({3, 1, 2}), float3{2, 0.5f, 0});
        expectVec(g.at({3, 1, 0}), float3{2, 0.5f, 0}); // u.n = 3 < sigma = 4: held
        expectVec(g.at({5, 1, 2}), kIncoming);
        expectVec(g.at({3, 3, 2}), kIncoming); // y = 1.5: weight 0
    }
}

TEST(CollideVelocity, FrictionChannelOverridesTheProperty) {
    VolumeBuilder<L24> b(0.25f, {-8, -8, -8}, {40, 16, 16});
    b.distance([](float3 p) { return p.x - 2.0f; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
    b.property("friction", 0.0f).scalar("friction", [](float3) { return 10.0f; });
    SimGrid g = strip();
    g.collide(true, 0.0f, array({collider(b.finish())}));
    expectVec(g.at({2, 2, 2}), float3{0, 0, 0}); // static friction from the channel
}

TEST(CollideVelocity, MovingColliderBeforeBetweenAndAfterItsTimes) {
    // Side A: wall at x = 1 at time tA; side B: wall at x = 3 at time tB; both sides
    // sampled, so an unevaluated side would read +infinity.
    for (float tB : {41.0f / 64.0f, 0.3f, 1.0f}) {
        auto a = VolumeBuilder<L55>(kH, {-5, -5, -5}, {20, 10, 10});
        a.distance([](float3 p) { return p.x - 1.0f; }).property("time", 0.0f);
        auto b = VolumeBuilder<L55>(kH, {-5, -5, -5}, {20, 10, 10});
        b.distance([](float3 p) { return p.x - 3.0f; }).property("time", tB);
        auto c = collider(a.finish(), b.finish());
        auto reach = [&](float time) {
            SimGrid g = strip();
            g.collide(true, time, array({c}));
            int last = -1;
            for (int x = 0; x <= 14; ++x)
                if (g.at({x, 2, 2}) != kIncoming) last = x;
            return last;
        };
        SCOPED_TRACE(tB);
        EXPECT_EQ(reach(-1.0f), 2);    // before: side A only
        EXPECT_EQ(reach(0.0f), 2);     // at time A: side A only
        int const half = reach(tB * 0.5f); // halfway: wall at 2 (voxel 4 on it, within rounding)
        EXPECT_TRUE(half == 3 || half == 4) << half;
        EXPECT_EQ(reach(tB), 6);       // at time B: side B only
        EXPECT_EQ(reach(tB + 5.0f), 6);
        // The normal is the blended distance gradient (+x): the result is exact.
        SimGrid g = strip();
        g.collide(true, tB, array({c}));
        expectVec(g.at({6, 2, 2}), float3{0, 0.5f, 0});
    }
}

TEST(CollideVelocity, MovingColliderCarriesItsVelocity) {
    // A wall moving at +2 along x from x = 1 (time 0) to x = 3 (time 1): positions are
    // traced back along the collider velocity, so halfway each side reads the wall at 2.
    auto side = [](float x0, float t) {
        VolumeBuilder<L55> b(kH, {-5, -5, -5}, {20, 10, 10});
        b.distance([x0](float3 p) { return p.x - x0; }).velocity([](float3) { return float3{2, 0, 0}; });
        b.property("time", t);
        return b.finish();
    };
    auto c = collider(side(1.0f, 0.0f), side(3.0f, 1.0f));
    SimGrid g = strip();
    g.collide(false, 0.5f, array({c}));
    // pA = p - 0.5 * 2 reads wall A at x = 1 -> d = p.x - 2; likewise side B.
    expectVec(g.at({3, 2, 2}), float3{2, 0.5f, 0});
    expectVec(g.at({5, 2, 2}), kIncoming);
}

TEST(CollideVelocity, ReservedArgumentAndThreadCounts) {
    // A sphere (sampled, 4^3 tiles), an aligned slab and a moving wall on a grid of
    // random velocities; every thread count gives the same bits.
    auto sphere = [] {
        VolumeBuilder<L24> b(0.3f, {-40, -40, -40}, {40, 40, 40});
        b.distance([](float3 p) { return Korvex::Math::length(p - float3{2, 2, 2}) - 4.0f; })
            .weight([](float3 p) { return 0.5f + 0.01f * p.x; })
            .normal([](float3 p) { return p - float3{2, 2, 2}; })
            .velocity([](float3 p) { return float3{0.1f * p.y, 0, 0}; });
        b.property("friction", 0.3f).property("stickiness", 0.2f);
        return b.finish();
    }();
    auto moving = [] {
        auto a = VolumeBuilder<L24>(0.4f, {-40, -40, -40}, {40, 40, 40});
        a.distance([](float3 p) { return p.y + 3.0f; }).velocity([](float3) { return float3{0, 1, 0}; });
        a.property("time", 0.1f);
        auto b = VolumeBuilder<L24>(0.4f, {-40, -40, -40}, {40, 40, 40});
        b.distance([](float3 p) { return p.y + 2.0f; }).property("time", 0.7f).property("friction", 1.0f);
        return collider(a.finish(), b.finish());
    }();
    auto slab = [] {
        VolumeBuilder<L55> b(kH, {-20, -20, -20}, {20, 20, 20});
        b.distance([](float3 p) { return p.z + 4.0f; }).normal([](float3) { return float3{0, 0, 1}; });
        b.scalar("stickiness", [](float3 p) { return 0.1f * p.x; });
        return b.finish();
    }();
    ColliderArray colliders = array({collider(sphere), moving, collider(slab)});
    for (bool friction : {false, true}) {
        std::vector<float3> reference;
        for (int threads : TestSupport::kThreadCounts) {
            TestSupport::Random rng(3);
            SimGrid g(kH, {-16, -16, -16}, {16, 16, 16}, [&](int3) {
                return float3{float(rng.uniform(-2, 2)), float(rng.uniform(-2, 2)), float(rng.uniform(-2, 2))};
            });
            auto const before = g.bits();
            TestSupport::withThreads(threads, [&] { g.collide(friction, 0.4f, colliders, threads * 7.0f); });
            auto const after = g.bits();
            if (reference.empty()) {
                reference = after;
                std::size_t changed = 0;
                for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
                EXPECT_GT(changed, 1000u);
                EXPECT_LT(changed, after.size());
            } else {
                EXPECT_TRUE(sameBits(after, reference)) << threads;
            }
        }
    }
}

} // namespace
