// Points resting on the demo's ground, collided the way the host collides cloth and
// strand vertices: against the same collider volumes (voxel size dx) through the
// library's particle collision. The contact surface of particle collision lies one
// collider voxel outside the zero level, so a point resting on the ground counts as
// penetrating by a voxel and leaves at min(C, a - d R) - a with C = maxCorrection h / dt
// and R = penetrationRate / dt: a speed that grows as the step shrinks. A host that
// holds such points in place (pinned roots, strands at rest length) must not ask for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "examples/host/Blocks.h"
#include "examples/host/ColliderVolumes.h"
#include "examples/scenes/Scene.h"
#include "mpm/collision/CollideParticles.h"

namespace {

using Demo::float3;

struct Points {
    std::vector<float3> x, v;
};

/// One collision of the points, as MeshGridStep::collidePoints makes it: push-out at most
/// a voxel, contact band half a voxel, `separation` voxels per step for both the largest
/// correction and the penetration rate; `exclude` (one flag per point, or empty) leaves points out.
Points collide(Points p, float dx, float dt, float separation, Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
               std::vector<bool> const& exclude = {}) {
    Demo::Blocks<float3> px(p.x), pv(p.v);
    auto positions = px.out();
    auto velocities = pv.out();
    Tarnis::BlockRefs<Tarnis::ArrayIter<float3>> noIncrements, noContacts;
    Tarnis::BlockRefs<Tarnis::ArrayIter<uint64_t>> noInside, noSeen;
    Tarnis::BlockRefs<Tarnis::ArrayIter<uint32_t>> noSides;
    Helio::Array<bool> flags(p.x.size(), false);
    for (std::size_t i = 0; i < exclude.size(); ++i) flags[i] = exclude[i];
    Tarnis::TransferShouldBin<float>::Flags view;
    view.blocks.push_back(Tarnis::PossiblyUniformIterator<bool const>::perParticle(flags.data()));
    view.offsets.push_back(0);
    view.offsets.push_back(p.x.size());
    view.blockCount = 1;
    Tarnis::TransferShouldBin<float> shouldBin;
    if (!exclude.empty()) shouldBin.exclude = &view;
    Tarnis::ParticleCollisionOptions<float> const options{dx, dt, dt, separation, separation, 1.0f, 0.5f};
    Tarnis::collideParticles(options, shouldBin, colliders, Tarnis::ActiveParticleHandler(), positions, velocities,
                             noIncrements, noContacts, noInside, noSeen, noSides);
    p.x.assign(px.arrays[0].data(), px.arrays[0].data() + p.x.size());
    p.v.assign(pv.arrays[0].data(), pv.arrays[0].data() + p.v.size());
    return p;
}

bool finite(float3 a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

class GroundContact : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Demo::makeScene("strands", 200000, scene));
        ASSERT_EQ(scene.colliders.size(), 1u);
        ASSERT_EQ(scene.colliders[0].center.y, 0.0f); // the ground is y = 0
        volumes = std::make_unique<Demo::ColliderVolumes>(scene, scene.dx);
    }
    Demo::Scene scene;
    std::unique_ptr<Demo::ColliderVolumes> volumes;
};

TEST_F(GroundContact, RestingPointsLeaveAtTheCorrectionSpeed) {
    float const h = scene.dx;
    auto const& colliders = volumes->forStep(0.0f, 1e-3f);
    // At rest on the ground, inside by a fifth of a voxel, half a voxel up, and two voxels
    // up (d = h, beyond the contact band of half a voxel).
    Points const p{{{0.013f, 0.0f, -0.021f}, {0.013f, -0.2f * h, -0.021f}, {0.013f, 0.5f * h, -0.021f},
                    {0.013f, 2.0f * h, -0.021f}},
                   std::vector<float3>(4, float3{0, 0, 0})};
    for (float dt : {1.8e-3f, 3.5e-4f, 1e-6f}) {
        SCOPED_TRACE(dt);
        Points const q = collide(p, h, dt, 0.5f, colliders);
        float const C = 0.5f * h / dt; // also h R: on the surface d = -h
        // d = -h: min(C, h R) = C upward, whatever the step; 26 m/s at dt = 3.5e-4.
        EXPECT_NEAR(q.v[0].y, C, 1e-4f * C);
        EXPECT_EQ(q.v[0].x, 0.0f);
        // Pushed to the surface first, then the same.
        EXPECT_NEAR(q.x[1].y, 0.0f, 1e-3f * h);
        EXPECT_NEAR(q.v[1].y, C, 1e-3f * C);
        // d = -h / 2: half of it.
        EXPECT_NEAR(q.v[2].y, 0.5f * C, 1e-3f * C);
        // Beyond the band: untouched.
        EXPECT_EQ(std::memcmp(&q.v[3], &p.v[3], sizeof(float3)), 0);
        for (std::size_t i = 0; i < q.v.size(); ++i) EXPECT_TRUE(finite(q.v[i]) && finite(q.x[i]));
    }
    EXPECT_NEAR(0.5f * h / 3.5e-4f, 26.3f, 0.1f); // the speed seen on the strands' roots
}

TEST_F(GroundContact, WithoutSeparationOnlyPushOutAndContactAct) {
    float const h = scene.dx;
    auto const& colliders = volumes->forStep(0.0f, 1e-3f);
    // A pinned root on the ground (left out), a vertex at rest a few millimetres up, one
    // falling onto the ground with some sideways speed, one below the surface.
    Points const p{{{0.013f, 0.0f, -0.021f}, {0.013f, 0.0025f, -0.021f}, {0.05f, 0.3f * h, 0.04f},
                    {0.05f, -0.3f * h, 0.04f}},
                   {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.2f}, {0.0f, 0.0f, 0.0f}}};
    for (float dt : {1.8e-3f, 1e-6f}) {
        SCOPED_TRACE(dt);
        Points const q = collide(p, h, dt, 0.0f, colliders, {true, false, false, false});
        EXPECT_EQ(std::memcmp(&q.x[0], &p.x[0], sizeof(float3)), 0);
        EXPECT_EQ(std::memcmp(&q.v[0], &p.v[0], sizeof(float3)), 0);
        // At rest it stays at rest, and where it was.
        EXPECT_EQ(q.v[1].y, 0.0f);
        EXPECT_EQ(q.x[1].y, p.x[1].y);
        // The approach of 1 goes, and friction 0.8 times it exceeds the sideways 0.2: it stops.
        EXPECT_EQ(q.v[2].y, 0.0f);
        EXPECT_EQ(q.v[2].z, 0.0f);
        // Below the surface: pushed up onto it, no separating speed.
        EXPECT_NEAR(q.x[3].y, 0.0f, 1e-3f * h);
        EXPECT_EQ(q.v[3].y, 0.0f);
    }
}

} // namespace
