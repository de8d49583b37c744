// Particle collision: the cell hash, plane rotations and the response by hand; push-out,
// the velocity phase, increments, side recording, thread counts and storage order through
// collideParticles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mpm/collision/CollideParticles.h"
#include "tests/collision/CollisionScenes.h"
#include "tests/support/ThreadCounts.h"
#include "tests/support/Views.h"

namespace {

using namespace CollisionTest;
using Tarnis::applyParticleResponse;
using Tarnis::ContactSample;
using Tarnis::ParticleContactState;

TEST(ParticleResponse, CellHashByHand) {
    auto r = Tarnis::cellHash(0, 0, 0, 0);
    EXPECT_EQ(r[0], 0x1.1adb2ep-5f);
    EXPECT_EQ(r[1], 0x1.1adb2ep-5f);
    EXPECT_EQ(r[2], 0x1.1adb2ep-5f);
    r = Tarnis::cellHash(1, 2, 3, 0);
    EXPECT_EQ(r[0], 0x1.59325ap-3f);
    EXPECT_EQ(r[1], 0x1.4203dap-2f);
    EXPECT_EQ(r[2], 0x1.be6e96p-1f);
    r = Tarnis::cellHash(-5, 7, -2, 0);
    EXPECT_EQ(r[0], 0x1.4b10fp-1f);
    EXPECT_EQ(r[1], 0x1.7374a8p-4f);
    EXPECT_EQ(r[2], 0x1.4791dcp-1f);
}

TEST(ParticleResponse, PlaneRotations) {
    auto p = Tarnis::PlaneRotation::of(3.0f, 4.0f);
    EXPECT_FLOAT_EQ(p.c, 0.6f);
    EXPECT_FLOAT_EQ(p.s, -0.8f);
    p = Tarnis::PlaneRotation::of(-4.0f, 3.0f);
    EXPECT_FLOAT_EQ(p.c, -0.8f);
    EXPECT_FLOAT_EQ(p.s, -0.6f);
    float const k = 1.0f / std::sqrt(2.0f);
    p = Tarnis::PlaneRotation::of(0.0f, 0.0f);
    EXPECT_EQ(p.c, k);
    EXPECT_EQ(p.s, -k);
    p = Tarnis::PlaneRotation::of(-0.0f, 0.0f);
    EXPECT_EQ(p.c, -k);
    p = Tarnis::PlaneRotation::of(2.0f, -2.0f);
    EXPECT_EQ(p.c, k);
    EXPECT_EQ(p.s, k);
    // Huge values do not overflow.
    p = Tarnis::PlaneRotation::of(2e38f, 1.5e38f);
    EXPECT_FLOAT_EQ(p.c, 0.8f);
}

TEST(ParticleResponse, BounceDirections) {
    // Smooth: exactly the normal. Rough: a unit vector at cos(theta) = 1 - r1 * rho from n.
    float3 const n{0.48f, -0.6f, 0.64f};
    EXPECT_EQ(Tarnis::bounceDirection(n, 0.0f, {1, 2, 3}), n);
    TestSupport::Random rng(5);
    for (int i = 0; i < 200; ++i) {
        float3 m{float(rng.uniform(-1, 1)), float(rng.uniform(-1, 1)), float(rng.uniform(-1, 1))};
        m = m * (1.0f / Korvex::Math::length(m));
        int3 const cell{int(rng.below(100)) - 50, int(rng.below(100)) - 50, int(rng.below(100)) - 50};
        float const rho = float(rng.uniform(0.1, 1.5));
        float3 const d = Tarnis::bounceDirection(m, rho, cell);
        float const r1 = Tarnis::cellHash(cell.x, cell.y, cell.z, 0)[0];
        EXPECT_NEAR(Korvex::Math::length(d), 1.0f, 1e-5f);
        EXPECT_NEAR(Korvex::Math::dot(d, m), 1.0f - r1 * std::min(rho, 1.0f), 1e-5f);
    }
    // Along +z the frame is (-X, -Y, Z).
    int3 const cell{1, 2, 3};
    auto const r = Tarnis::cellHash(1, 2, 3, 0);
    float const s = r[0], sinT = std::sqrt((2 - s) * s), phi = 6.2831855f * r[1];
    float3 const d = Tarnis::bounceDirection(float3{0, 0, 1}, 1.0f, cell);
    EXPECT_NEAR(d.x, -std::cos(phi) * sinT, 1e-6f);
    EXPECT_NEAR(d.y, -std::sin(phi) * sinT, 1e-6f);
    EXPECT_NEAR(d.z, 1 - s, 1e-6f);
}

ParticleContactState stateFor(float h, float dt, float C, float R, float B) {
    return ParticleContactState{C, R, B, dt, 1.5f * h, 18.0f / (h * h), int3{1, 2, 3}};
}

TEST(ParticleResponse, ByHand) {
    ParticleContactState const p = stateFor(0.5f, 0.1f, 10.0f, 20.0f, 0.25f);
    float3 const n{0, 0, 1}, zero{0, 0, 0};
    // Frictionless, inside by 0.1, approaching at 2: the approach goes and the particle
    // separates at min(C, a + |d| R) - a = 2.
    ContactSample s{n, zero, 0, 0, 0, 0, -0.1f};
    float3 v{1, 0, -2};
    EXPECT_TRUE(applyParticleResponse(s, p, v));
    EXPECT_EQ(v, (float3{1, 0, 2}));
    // The same capped by C = 3: separating speed 1.
    ParticleContactState capped = p;
    capped.maxSpeed = 3.0f;
    v = {1, 0, -2};
    applyParticleResponse(s, capped, v);
    EXPECT_EQ(v, (float3{1, 0, 1}));
    // In the band but outside: loses the approach only; a separating particle keeps its speed.
    s.d = 0.2f;
    v = {1, 0, -2};
    applyParticleResponse(s, p, v);
    EXPECT_EQ(v, (float3{1, 0, 0}));
    v = {1, 0, 2};
    applyParticleResponse(s, p, v);
    EXPECT_EQ(v, (float3{1, 0, 2}));
    // Bounce with roughness 0: 0.85 * beta * a exactly along n.
    s = ContactSample{n, zero, 0, 1.0f, 0, 0, 0.1f};
    v = {0, 0, -2};
    applyParticleResponse(s, p, v);
    EXPECT_EQ(v, (float3{0, 0, 0.85f * 1.0f * 2.0f}));
    // Friction with bounce: budget (1.7 + 2 + 0) * 0.5 = 1.85 off |ut| = 3.
    s = ContactSample{n, zero, 0.5f, 1.0f, 0, 0, 0.1f};
    v = {3, 0, -2};
    applyParticleResponse(s, p, v);
    EXPECT_FLOAT_EQ(v.x, 3.0f - 1.85f);
    EXPECT_FLOAT_EQ(v.z, 1.7f);
    // Relative to a moving collider.
    s = ContactSample{n, float3{0, 0, 1}, 0, 0, 0, 0, 0.1f};
    v = {0, 0, -1};
    applyParticleResponse(s, p, v);
    EXPECT_EQ(v, (float3{0, 0, 1}));
    // Sticky, beyond the contact band but within 1.5 h: pulled by sigma dt K d (d - band).
    s = ContactSample{n, zero, 0, 0, 0, 1.0f, 0.5f};
    v = {1, 0, 0};
    EXPECT_TRUE(applyParticleResponse(s, p, v));
    EXPECT_FLOAT_EQ(v.z, 1.0f * 0.1f * 72.0f * 0.5f * (0.5f - 0.75f));
    EXPECT_EQ(v.x, 1.0f);
    // Not sticky and beyond the contact band: unchanged.
    s = ContactSample{n, zero, 0.5f, 0.5f, 0, 0, 0.5f};
    v = {1, 0, -3};
    EXPECT_FALSE(applyParticleResponse(s, p, v));
    EXPECT_EQ(v, (float3{1, 0, -3}));
}

/// Particles in one or more blocks with every array of collideParticles.
struct Particles {
    explicit Particles(std::vector<float3> const& x, std::vector<float3> const& v, std::vector<std::size_t> blocks = {})
        : sizes(blocks.empty() ? std::vector<std::size_t>{x.size()} : blocks), positions(x, sizes),
          velocities(v, sizes), increments(std::vector<float3>(x.size(), float3{0, 0, 0}), sizes),
          output(std::vector<float3>(x.size(), float3{9, 9, 9}), sizes),
          inside(std::vector<uint64_t>(x.size(), 0), sizes), seen(std::vector<uint64_t>(x.size(), 0), sizes),
          side(std::vector<uint32_t>(x.size(), 0), sizes) {}

    void run(Tarnis::ParticleCollisionOptions<float> const& o, ColliderArray const& colliders, bool useIncrements,
             bool recording, Tarnis::ActiveParticleHandler const& active = {}) {
        auto p = positions.mutableView(), v = velocities.mutableView();
        auto none3 = TestSupport::emptyView<Tarnis::ArrayIter<float3>>();
        auto none64 = TestSupport::emptyView<Tarnis::ArrayIter<uint64_t>>();
        auto none32 = TestSupport::emptyView<Tarnis::ArrayIter<uint32_t>>();
        auto inc = useIncrements ? increments.mutableView() : none3;
        auto out = output.mutableView();
        auto in = recording ? inside.mutableView() : none64;
        auto se = recording ? seen.mutableView() : none64;
        auto si = side.mutableView();
        Tarnis::collideParticles(o, Tarnis::TransferShouldBin<float>(), colliders, active, p, v, inc, out, in, se,
                                 si);
    }
    template <class T>
    static std::vector<T> flat(TestSupport::BlockedData<T>& d) {
        std::vector<T> out;
        for (auto& b : d.blocks())
            for (std::size_t i = 0; i < b.size(); ++i) out.push_back(b[i]);
        return out;
    }
    std::vector<float3> x() { return flat(positions); }
    std::vector<float3> v() { return flat(velocities); }

    std::vector<std::size_t> sizes;
    TestSupport::BlockedData<float3> positions, velocities, increments, output;
    TestSupport::BlockedData<uint64_t> inside, seen;
    TestSupport::BlockedData<uint32_t> side;
};

template <class T>
bool sameBits(std::vector<T> const& a, std::vector<T> const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// h = 0.5, dt = 0.1, penetration rate 1 (R = 10), max correction 1 voxel (C = 5),
// max push 0.5 voxels (P = 0.25), contact band 0.5 voxels (B = 0.25).
Tarnis::ParticleCollisionOptions<float> const kOptions{0.5f, 0.1f, 0.0f, 1.0f, 1.0f, 0.5f, 0.5f};

/// A wall collider at x = 1 (outward normal +x) with mask id `id`, volume voxel size 0.25.
Helio::Ptr<Korvex::Object> particleWall(int64_t id, float friction = 0.0f, float stickiness = 0.0f) {
    VolumeBuilder<L24> b(0.25f, {-16, -16, -16}, {32, 16, 16});
    b.distance([](float3 p) { return p.x - 1.0f; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
    b.property("friction", friction).property("stickiness", stickiness);
    return colliderWithId(b.finish(), id);
}

TEST(CollideParticles, PushOutAndPenetrationResponse) {
    // Inside by 0.1: pushed to the surface (push limit 0.25), then at d = 0 - 0.25 (the
    // volume voxel size as offset) it loses its approach of 1 and separates at
    // min(5, 1 + 0.25 * 10) - 1 = 2.5.
    Particles ps({float3{0.9f, 0.3f, 0.2f}, float3{0.5f, 0.3f, 0.2f}, float3{3.0f, 0.3f, 0.2f}},
                 {float3{-1, 0.5f, 0}, float3{-1, 0.5f, 0}, float3{-1, 0.5f, 0}});
    ps.run(kOptions, array({particleWall(1)}), false, false);
    auto const x = ps.x(), v = ps.v();
    EXPECT_NEAR(x[0].x, 1.0f, 1e-6f);
    EXPECT_NEAR(v[0].x, 2.5f, 1e-5f);
    EXPECT_EQ(v[0].y, 0.5f);
    // Deeper than the push limit: pushed by 0.25 only, and penetrating by the rest.
    EXPECT_EQ(x[1], (float3{0.75f, 0.3f, 0.2f}));
    EXPECT_EQ(v[1], (float3{4.0f, 0.5f, 0})); // min(5, 1 + 0.5 * 10) - 1 = 4
    // Far outside: untouched.
    EXPECT_EQ(x[2], (float3{3.0f, 0.3f, 0.2f}));
    EXPECT_EQ(v[2], (float3{-1, 0.5f, 0}));

    // No push with maxPush 0; a collider without id does nothing.
    Tarnis::ParticleCollisionOptions<float> noPush = kOptions;
    noPush.maxPush = 0.0f;
    Particles qs({float3{0.9f, 0.3f, 0.2f}}, {float3{-1, 0.5f, 0}});
    qs.run(noPush, array({particleWall(1)}), false, false);
    EXPECT_EQ(qs.x()[0], (float3{0.9f, 0.3f, 0.2f}));
    EXPECT_NE(qs.v()[0], (float3{-1, 0.5f, 0}));
    Particles rs({float3{0.9f, 0.3f, 0.2f}}, {float3{-1, 0.5f, 0}});
    VolumeBuilder<L24> b(0.25f, {-16, -16, -16}, {32, 16, 16});
    b.distance([](float3 p) { return p.x - 1.0f; }).unitWeight().normal([](float3) { return float3{1, 0, 0}; });
    rs.run(kOptions, array({collider(b.finish()), nullptr}), false, true);
    EXPECT_EQ(rs.x()[0], (float3{0.9f, 0.3f, 0.2f}));
    EXPECT_EQ(rs.v()[0], (float3{-1, 0.5f, 0}));
    EXPECT_EQ(rs.side.at({0, 0}), 0u); // untouched
}

TEST(CollideParticles, StepWithoutDurationLeavesEverythingUntouched) {
    // A particle inside the wall and one within a sticky wall's reach: with dt 0 the
    // separating speed min(C, a - d R) would be infinite (NaN across the normal), with an
    // infinite or NaN dt the sticky pull sigma dt K d (d - band) would be, and a subnormal
    // dt overflows C = maxCorrection h / dt. Each leaves positions and velocities as they were.
    float const tiny = std::numeric_limits<float>::denorm_min();
    for (float dt : {0.0f, -0.0f, tiny, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(dt);
        for (float stickiness : {0.0f, 0.4f}) {
            Particles ps({float3{0.9f, 0.3f, 0.2f}, float3{1.3f, 0.3f, 0.2f}}, {float3{-1, 0.5f, 0}, float3{0, 0, 0}});
            auto const x0 = ps.x(), v0 = ps.v();
            Tarnis::ParticleCollisionOptions<float> o = kOptions;
            o.timeStep = dt;
            ps.run(o, array({particleWall(1, 0.5f, stickiness)}), false, false);
            EXPECT_TRUE(sameBits(ps.x(), x0));
            EXPECT_TRUE(sameBits(ps.v(), v0));
        }
    }
    // The shortest step that does not overflow still collides, with finite velocities.
    Particles ps({float3{0.9f, 0.3f, 0.2f}}, {float3{-1, 0.5f, 0}});
    Tarnis::ParticleCollisionOptions<float> o = kOptions;
    o.timeStep = 1e-30f;
    ps.run(o, array({particleWall(1)}), false, false);
    float3 const v = ps.v()[0];
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    EXPECT_GT(v.x, 0.0f);
}

TEST(CollideParticles, IncrementsLeaveVelocitiesAndStickyPull) {
    Particles ps({float3{1.0f, 0.3f, 0.2f}, float3{1.5f, 0.3f, 0.2f}}, {float3{-1, 0.5f, 0}, float3{0, 0, 0}});
    ps.increments.at({0, 0}) = float3{-1, 0, 0};
    auto const before = ps.v();
    ps.run(kOptions, array({particleWall(1, 0.0f, 0.4f)}), true, false);
    EXPECT_TRUE(sameBits(ps.v(), before));
    // Particle 0: collided velocity (-2, 0.5, 0) at d = -0.25: a = 2, e = 0 + min(5, 2 + 2.5) - 2
    // = 2.5 -> (2.5, 0.5, 0); the pull needs d > 0. Increment = collided - velocity.
    EXPECT_EQ(ps.increments.at({0, 0}), (float3{3.5f, 0, 0}));
    // Particle 1: d = 0.5 - 0.25 = 0.25, not below the contact band, sticky: pulled
    // by 0.4 * 0.1 * 72 * 0.25 * (0.25 - 0.75) = -0.36 along +x.
    EXPECT_FLOAT_EQ(ps.increments.at({1, 0}).x, 0.4f * 0.1f * 72.0f * 0.25f * (0.25f - 0.75f));
    // Without stickiness that particle is left alone.
    Particles qs({float3{1.5f, 0.3f, 0.2f}}, {float3{0, 0, 0}});
    qs.run(kOptions, array({particleWall(1)}), true, false);
    EXPECT_EQ(qs.increments.at({0, 0}), (float3{0, 0, 0}));
}

TEST(CollideParticles, SidesBesideAThinWall) {
    // A slab 0.1 thick at x = 1 (distance |x - 1| - 0.05), id 4.
    auto slab = [] {
        VolumeBuilder<L24> b(0.05f, {-8, -40, -40}, {60, 40, 40});
        b.distance([](float3 p) { return std::fabs(p.x - 1.0f) - 0.05f; }).unitWeight();
        b.normal([](float3 p) { return float3{p.x < 1.0f ? -1.0f : 1.0f, 0, 0}; });
        return colliderWithId(b.finish(), 4);
    }();
    Particles ps({float3{0.8f, 0.3f, 0.2f}, float3{1.0f, 0.3f, 0.2f}, float3{1.3f, 0.3f, 0.2f}},
                 {float3{0, 0, 0}, float3{0, 0, 0}, float3{0, 0, 0}});
    ps.seen.at({2, 0}) = 4; // seen before, from inside
    ps.inside.at({2, 0}) = 4;
    Tarnis::ParticleCollisionOptions<float> o = kOptions;
    o.maxPush = 0.0f;
    ps.run(o, array({slab}), false, true);
    // Particle 0 at 0.8: base node floor(0.8 / 0.5 - 0.5) = 1, nodes at x = 0.5, 1.0, 1.5;
    // the node at 1.0 lies inside the slab: the nine bits of offset x = 1 are cleared.
    EXPECT_EQ(ps.seen.at({0, 0}), 4u);
    EXPECT_EQ(ps.inside.at({0, 0}), 0u);
    EXPECT_EQ(ps.side.at({0, 0}), 0x7FFFFFFu & ~(0x1FFu << 9));
    // Particle 1 inside the slab: recorded inside; of its nodes at x = 0.5, 1.0, 1.5 only
    // the one at 1.0 is inside, on the recorded side.
    EXPECT_EQ(ps.seen.at({1, 0}), 4u);
    EXPECT_EQ(ps.inside.at({1, 0}), 4u);
    EXPECT_EQ(ps.side.at({1, 0}), 0x1FFu << 9);
    // Particle 2 outside now but recorded inside: stays recorded inside; of its nodes at
    // x = 1.0, 1.5, 2.0 only the first lies inside, on the recorded side.
    EXPECT_EQ(ps.inside.at({2, 0}), 4u);
    EXPECT_EQ(ps.side.at({2, 0}), 0x1FFu);
    // Treated from inside: its distance and normal flip, so it is driven back into the slab.
    EXPECT_LT(ps.v()[2].x, 0.0f);
    // A collider id of 0 never touches the masks: all bits stay set.
    Particles qs({float3{0.8f, 0.3f, 0.2f}}, {float3{0, 0, 0}});
    VolumeBuilder<L24> b(0.05f, {-8, -40, -40}, {60, 40, 40});
    b.distance([](float3 p) { return std::fabs(p.x - 1.0f) - 0.05f; }).unitWeight();
    qs.run(o, array({colliderWithId(b.finish(), 0)}), false, true);
    EXPECT_EQ(qs.side.at({0, 0}), 0x7FFFFFFu);
    EXPECT_EQ(qs.seen.at({0, 0}), 0u);
}

TEST(CollideParticles, MovingWallPushesAlongItsGradient) {
    // A wall moving from x = 1 (time 0) to x = 2 (time 0.7) at no collider velocity;
    // at time 0.7 only the later side counts: distance x - 2, normal +x, offset the
    // larger voxel size 0.25.
    auto side = [](float x0, float t, float voxel) {
        VolumeBuilder<L55> b(voxel, {-20, -20, -20}, {30, 20, 20});
        b.distance([x0](float3 p) { return p.x - x0; }).property("time", t);
        return b.finish();
    };
    auto c = colliderWithId(side(1.0f, 0.0f, 0.2f), 3, side(2.0f, 0.7f, 0.25f));
    Tarnis::ParticleCollisionOptions<float> o = kOptions;
    o.time = 0.7f;
    Particles ps({float3{1.9f, 0.3f, 0.2f}, float3{1.5f, 0.3f, 0.2f}}, {float3{-1, 0, 0}, float3{-1, 0, 0}});
    ps.run(o, array({c}), false, false);
    EXPECT_NEAR(ps.x()[0].x, 2.0f, 1e-5f); // pushed out by 0.1
    EXPECT_NEAR(ps.x()[1].x, 1.75f, 1e-5f); // by the push limit 0.25
    // At the surface, d = -0.25: approach 1 removed, separating at min(5, 1 + 2.5) - 1.
    EXPECT_NEAR(ps.v()[0].x, 2.5f, 1e-4f);
    // At time 0 the wall is at x = 1: both particles are far enough (d > 1.5 h) to keep their velocity.
    o.time = 0.0f;
    Particles qs({float3{1.9f, 0.3f, 0.2f}}, {float3{-1, 0, 0}});
    qs.run(o, array({c}), false, false);
    EXPECT_EQ(qs.v()[0], (float3{-1, 0, 0}));
    EXPECT_EQ(qs.x()[0], (float3{1.9f, 0.3f, 0.2f}));
}

TEST(CollideParticles, BadViewsLeaveEverythingUntouched) {
    Particles ps({float3{0.9f, 0.3f, 0.2f}, float3{0.9f, 0.3f, 0.2f}}, {float3{-1, 0, 0}, float3{-1, 0, 0}});
    auto const x0 = ps.x(), v0 = ps.v();
    auto p = ps.positions.mutableView();
    TestSupport::BlockedData<float3> shortData(std::vector<float3>{float3{-1, 0, 0}});
    auto v = shortData.mutableView(); // one velocity for two particles
    auto none3 = TestSupport::emptyView<Tarnis::ArrayIter<float3>>();
    auto none64 = TestSupport::emptyView<Tarnis::ArrayIter<uint64_t>>();
    auto none32 = TestSupport::emptyView<Tarnis::ArrayIter<uint32_t>>();
    Tarnis::collideParticles(kOptions, {}, array({particleWall(1)}), {}, p, v, none3, none3, none64, none64, none32);
    EXPECT_TRUE(sameBits(ps.x(), x0));
    EXPECT_EQ(shortData.at({0, 0}), (float3{-1, 0, 0}));
    // Inactive particles are not touched.
    TestSupport::BlockedData<bool> flags(std::vector<bool>{false, true});
    Tarnis::ActiveParticleHandler active;
    active.activeFlags = flags.uniformCapableView();
    active.allActive = false;
    ps.run(kOptions, array({particleWall(1)}), false, false, active);
    EXPECT_EQ(ps.x()[0], x0[0]);
    EXPECT_EQ(ps.v()[0], v0[0]);
    EXPECT_NE(ps.x()[1], x0[1]);
}

/// A rough, sticky, moving sphere (sampled, 4^3 tiles) and a bouncy plane moving in time
/// (5^3 tiles), about particles in [-3, 3]^3.
ColliderArray sphereAndMovingPlane() {
    auto sphere = [] {
        VolumeBuilder<L24> b(0.1f, {-40, -40, -40}, {40, 40, 40});
        b.distance([](float3 p) { return Korvex::Math::length(p) - 2.0f; })
            .unitWeight()
            .normal([](float3 p) { return p; })
            .velocity([](float3 p) { return float3{0, 0.2f * p.x, 0}; });
        b.property("friction", 0.4f).property("bounciness", 0.5f).property("roughness", 0.3f).property("stickiness", 0.1f);
        return colliderWithId(b.finish(), 1);
    }();
    auto moving = [] {
        auto a = VolumeBuilder<L55>(0.2f, {-20, -20, -20}, {20, 20, 20});
        a.distance([](float3 p) { return p.z + 1.5f; }).velocity([](float3) { return float3{0, 0, 1}; });
        a.property("time", 0.0f).property("bounciness", 1.0f).property("roughness", 1.0f);
        auto b = VolumeBuilder<L55>(0.2f, {-20, -20, -20}, {20, 20, 20});
        b.distance([](float3 p) { return p.z + 1.0f; }).property("time", 0.3f);
        return colliderWithId(a.finish(), 2, b.finish());
    }();
    return array({sphere, moving});
}

/// n particles at random in the cube [-3, 3]^3, with velocities at random in [-2, 2]^3.
void randomParticles(uint64_t seed, std::size_t n, std::vector<float3>& x, std::vector<float3>& v) {
    TestSupport::Random rng(seed);
    x.resize(n);
    v.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = {float(rng.uniform(-3, 3)), float(rng.uniform(-3, 3)), float(rng.uniform(-3, 3))};
        v[i] = {float(rng.uniform(-2, 2)), float(rng.uniform(-2, 2)), float(rng.uniform(-2, 2))};
    }
}

TEST(CollideParticles, ThreadCountsGiveTheSameBits) {
    ColliderArray colliders = sphereAndMovingPlane();
    std::size_t const n = 20000;
    std::vector<float3> x, v;
    randomParticles(11, n, x, v);
    Tarnis::ParticleCollisionOptions<float> o{0.2f, 0.05f, 0.2f, 1.0f, 2.0f, 0.5f, 0.5f};
    for (int variant = 0; variant < 3; ++variant) {
        std::vector<float3> refX, refV, refInc;
        std::vector<uint32_t> refSide;
        for (int threads : TestSupport::kThreadCounts) {
            Particles ps(x, v, {7000, 0, 13000});
            TestSupport::withThreads(threads, [&] { ps.run(o, colliders, variant == 2, variant != 0); });
            if (refX.empty()) {
                refX = ps.x();
                refV = ps.v();
                refInc = Particles::flat(ps.increments);
                refSide = Particles::flat(ps.side);
                std::size_t changed = 0;
                for (std::size_t i = 0; i < n; ++i) changed += refV[i] != v[i] || refInc[i] != float3{0, 0, 0};
                EXPECT_GT(changed, n / 10);
                EXPECT_LT(changed, n);
            } else {
                EXPECT_TRUE(sameBits(ps.x(), refX)) << threads;
                EXPECT_TRUE(sameBits(ps.v(), refV)) << threads;
                EXPECT_TRUE(sameBits(Particles::flat(ps.increments), refInc)) << threads;
                EXPECT_TRUE(sameBits(Particles::flat(ps.side), refSide)) << threads;
            }
        }
    }
}

// Particles are collided in chunks, and a chunk skips the colliders that can act on none
// of its particles, judged on its box grown by every push-out its particles may get.
// Compact clusters near and far, astride the edge of a collider's reach or volume, none
// inside a collider, so that nothing is pushed: with a tiny push limit chunks skip
// colliders, with a huge one they skip nothing, and every particle gets the same bits.
TEST(CollideParticles, SkippedCollidersLeaveTheBitsOfProbedOnes) {
    // A sampled wall at x = 1 whose tiles (0.4 wide) stop at x = 2.4, with a weight near 2
    // by which every channel is premultiplied. The tile from x = 1.2 holds distances from
    // 0.2, inside the reach of the contact band (1.5 h) plus the offset (0.1): 0.25.
    auto wall = [] {
        VolumeBuilder<L24> b(0.1f, {-24, -24, -24}, {23, 23, 23}, [](float3 o) { return o.x > -0.5f && o.x < 2.0f; });
        auto w = [](float3 p) { return 2.0f + 0.1f * p.y; };
        b.distance([w](float3 p) { return (p.x - 1.0f) * w(p); })
            .weight(w)
            .normal([w](float3 p) { return float3{w(p), 0, 0}; })
            .velocity([w](float3 p) { return float3{0, 0.3f * p.z * w(p), 0}; });
        b.property("friction", 0.5f).property("bounciness", 0.3f).property("stickiness", 0.2f);
        return colliderWithId(b.finish(), 1);
    }();
    // A floor moving up from z = -1.5 to z = -1, with tiles only in a slab around it.
    auto floor = [] {
        auto slab = [](float3 o) { return o.z > -2.6f && o.z < 0.0f; };
        auto a = VolumeBuilder<L55>(0.05f, {-64, -64, -64}, {63, 63, 63}, slab);
        a.distance([](float3 p) { return p.z + 1.5f; }).velocity([](float3) { return float3{0, 0, 1.5f}; });
        a.property("time", 0.0f).property("friction", 0.3f);
        auto b = VolumeBuilder<L55>(0.05f, {-64, -64, -64}, {63, 63, 63}, slab);
        b.distance([](float3 p) { return p.z + 1.0f; }).property("time", 0.3f);
        return colliderWithId(a.finish(), 2, b.finish());
    }();
    ColliderArray colliders = array({wall, floor});
    TestSupport::Random rng(23);
    std::vector<std::pair<float3, float>> clusters; // centre, half width
    for (int i = 0; i < 60; ++i)
        clusters.push_back(
            {{float(rng.uniform(1.1, 3)), float(rng.uniform(-2, 2)), float(rng.uniform(-1.1, 2))}, 0.06f});
    // Within the wall's reach, astride it, beyond it in tiles, beyond its tiles; about the
    // floor's reach.
    for (float cx : {1.05f, 1.22f, 1.235f, 1.3f, 1.7f, 2.6f}) clusters.push_back({{cx, 0.3f, 0.2f}, 0.03f});
    for (float cz : {-1.17f, -1.1f, -1.0f}) clusters.push_back({{1.5f, 1.5f, cz}, 0.03f});
    std::size_t const perCluster = 150;
    std::vector<float3> x, v;
    for (auto const& [c, r] : clusters)
        for (std::size_t i = 0; i < perCluster; ++i) {
            x.push_back(c + float3{float(rng.uniform(-r, r)), float(rng.uniform(-r, r)), float(rng.uniform(-r, r))});
            v.push_back({float(rng.uniform(-2, 2)), float(rng.uniform(-2, 2)), float(rng.uniform(-2, 2))});
        }
    std::size_t const n = x.size();
    // A hundredth of a voxel keeps a cluster's grown box inside its tiles; 10^7 voxels
    // grow every box past what a chunk's test can judge.
    Tarnis::ParticleCollisionOptions<float> tiny{0.1f, 0.05f, 0.15f, 1.0f, 2.0f, 0.01f, 0.5f};
    Tarnis::ParticleCollisionOptions<float> huge = tiny;
    huge.maxPush = 1e7f;
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        Particles skipping(x, v, {n / 3, n - n / 3}), probing(x, v, {n / 2, n - n / 2});
        skipping.run(tiny, colliders, variant == 2, variant != 0);
        probing.run(huge, colliders, variant == 2, variant != 0);
        EXPECT_TRUE(sameBits(skipping.x(), x)) << "nothing inside a collider";
        EXPECT_TRUE(sameBits(probing.x(), x));
        EXPECT_TRUE(sameBits(skipping.v(), probing.v()));
        EXPECT_TRUE(sameBits(Particles::flat(skipping.increments), Particles::flat(probing.increments)));
        EXPECT_TRUE(sameBits(Particles::flat(skipping.side), Particles::flat(probing.side)));
        EXPECT_TRUE(sameBits(Particles::flat(skipping.inside), Particles::flat(probing.inside)));
        EXPECT_TRUE(sameBits(Particles::flat(skipping.seen), Particles::flat(probing.seen)));
        std::size_t changed = 0;
        auto const v1 = skipping.v();
        auto const inc = Particles::flat(skipping.increments);
        for (std::size_t i = 0; i < n; ++i) changed += v1[i] != v[i] || inc[i] != float3{0, 0, 0};
        EXPECT_GT(changed, n / 40);
        EXPECT_LT(changed, n / 2);
    }
}

TEST(CollideParticles, StorageOrderGivesTheSameBits) {
    // The same particles stored in random order and in space order (runs visited in
    // space order, resp. as stored), over several runs of particles and block borders:
    // every particle ends with the same bits, in every variant.
    ColliderArray colliders = sphereAndMovingPlane();
    std::size_t const n = 90000;
    std::vector<float3> x, v;
    randomParticles(5, n, x, v);
    // Far strays widen the box of blocks of the runs holding them (ordered by comparison
    // there, by counting elsewhere).
    x[17] = {5000.0f, -3000.0f, 2.0f};
    x[60001] = {-1.0f, 1.0f, 40000.0f};
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    auto cell = [](float a) { return int(std::floor(a / 0.8f)); };
    auto key = [&](float3 p) { return std::make_tuple(cell(p.z), cell(p.y), cell(p.x)); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(x[a]) < key(x[b]); });
    std::vector<float3> xs(n), vs(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = x[order[i]];
        vs[i] = v[order[i]];
    }
    Tarnis::ParticleCollisionOptions<float> o{0.2f, 0.05f, 0.2f, 1.0f, 2.0f, 0.5f, 0.5f};
    for (int variant = 0; variant < 3; ++variant) {
        Particles scattered(x, v, {40000, 0, 50000}), ordered(xs, vs, {30000, 60000});
        scattered.run(o, colliders, variant == 2, variant != 0);
        ordered.run(o, colliders, variant == 2, variant != 0);
        auto const ax = scattered.x(), av = scattered.v(), bx = ordered.x(), bv = ordered.v();
        auto const ai = Particles::flat(scattered.increments), bi = Particles::flat(ordered.increments);
        auto const as = Particles::flat(scattered.side), bs = Particles::flat(ordered.side);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t const j = order[i];
            ASSERT_EQ(std::memcmp(&bx[i], &ax[j], sizeof(float3)), 0) << variant << " " << i;
            ASSERT_EQ(std::memcmp(&bv[i], &av[j], sizeof(float3)), 0) << variant << " " << i;
            ASSERT_EQ(std::memcmp(&bi[i], &ai[j], sizeof(float3)), 0) << variant << " " << i;
            ASSERT_EQ(bs[i], as[j]) << variant << " " << i;
            changed += av[j] != v[j] || ai[j] != float3{0, 0, 0};
        }
        EXPECT_GT(changed, n / 10);
    }
}

} // namespace
