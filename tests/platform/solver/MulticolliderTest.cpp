#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solver/Multicollider.h"
#include "tests/support/ThreadCounts.h"

namespace {

using Korvex::Math::float3;
using Tarnis::Multicollider;

struct Totals {
    double p[3] = {0, 0, 0};
    double energy = 0;
};

Totals totals(Multicollider& mc) {
    Totals t;
    for (std::size_t i = 0; i < mc.bodyCount(); ++i) {
        double const m = mc.mass()[i];
        float3 const v = mc.velocity()[i];
        for (int a = 0; a < 3; ++a) t.p[a] += m * double(v[a]);
        t.energy += 0.5 * m * (double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
    }
    return t;
}

float reduced(float a, float b) { return 1.0f / (1.0f / a + 1.0f / b); }

/// Bodies with these masses and velocities, one direction per entry of `dirs` (owned by
/// body 0), pairs filled as the mesh-grid caller does from mass centroids `c`.
void setUp(Multicollider& mc, std::vector<float> const& m, std::vector<float3> const& v, std::vector<float3> const& c,
           std::vector<float3> const& dirs, std::vector<bool> const& oneSided) {
    mc.reset(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) mc.setBody(i, m[i], m[i] > 0 ? 1.0f / m[i] : 0.0f, v[i]);
    for (std::size_t d = 0; d < dirs.size(); ++d) mc.addDirection(0, dirs[d], oneSided[d]);
    mc.preparePairs();
    for (std::size_t d = 0; d < dirs.size(); ++d)
        for (std::size_t i = 0; i < m.size(); ++i)
            for (std::size_t j = 0; j < m.size(); ++j) {
                if (i == j) continue;
                float const y = Korvex::Math::dot(c[j] - c[i], dirs[d]);
                bool const active = m[i] > 0 && m[j] > 0 && (!oneSided[d] || !(y < 0));
                mc.setPair(d, i, j, y > 0 ? 1 : (y < 0 ? -1 : 0), active ? reduced(m[i], m[j]) : 0.0f);
            }
}

TEST(Multicollider, HeadOnPairStopsAtTheCommonVelocity) {
    Multicollider mc;
    setUp(mc, {1.0f, 3.0f}, {{1, 0.5f, 0}, {-1, 0, 2}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}}, {false});
    Totals const before = totals(mc);
    mc.solveInternal();
    // Along x both end at the mass-weighted mean (1 - 3) / 4; the tangential parts stay.
    EXPECT_NEAR(mc.velocity()[0].x, -0.5f, 1e-6f);
    EXPECT_NEAR(mc.velocity()[1].x, -0.5f, 1e-6f);
    EXPECT_EQ(mc.velocity()[0].y, 0.5f);
    EXPECT_EQ(mc.velocity()[1].z, 2.0f);
    Totals const after = totals(mc);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(after.p[a], before.p[a], 1e-6);
    // Energy lost: (1/2) mu a^2 with mu = 3/4 and a = 2.
    EXPECT_NEAR(before.energy - after.energy, 0.5 * 0.75 * 4.0, 1e-6);
    EXPECT_LE(mc.residual(), mc.stopSpeed());
}

TEST(Multicollider, SeparatingAndUnweightedPairsAreLeftAlone) {
    Multicollider mc;
    // Bodies moving apart along x.
    setUp(mc, {1.0f, 2.0f}, {{-1, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}}, {false});
    mc.solveInternal();
    EXPECT_TRUE(mc.velocity()[0] == (float3{-1, 0, 0}));
    EXPECT_TRUE(mc.velocity()[1] == (float3{1, 0, 0}));
    // Approaching, but the pair weights are 0.
    setUp(mc, {1.0f, 2.0f}, {{1, 0, 0}, {-1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}}, {false});
    mc.setPair(0, 0, 1, 1, 0.0f);
    mc.setPair(0, 1, 0, -1, 0.0f);
    mc.solveInternal();
    EXPECT_TRUE(mc.velocity()[0] == (float3{1, 0, 0}));
    EXPECT_EQ(mc.iterations(), 0);
}

TEST(Multicollider, BodiesWithoutContactsKeepTheirBits) {
    Multicollider mc;
    // Body 2 is massless (no constraint whatever the weights say), body 3 has weight 0
    // with everyone.
    float3 const v2{0.1f, 0.2f, 0.3f}, v3{-0.7f, 1.1f, 0.3f};
    setUp(mc, {1.0f, 1.0f, 0.0f, 2.0f}, {{1, 0, 0}, {-1, 0, 0}, v2, v3},
          {{0, 0, 0}, {1, 0, 0}, {0.5f, 0, 0}, {2, 0, 0}}, {{1, 0, 0}}, {false});
    for (int other = 0; other < 3; ++other) {
        mc.setPair(0, 3, std::size_t(other), 1, 0.0f);
        mc.setPair(0, std::size_t(other), 3, -1, 0.0f);
    }
    mc.setPair(0, 0, 2, 1, 0.5f); // weight given, but body 2 has no mass
    mc.solveInternal();
    EXPECT_NEAR(mc.velocity()[0].x, 0.0f, 1e-6f);
    EXPECT_NEAR(mc.velocity()[1].x, 0.0f, 1e-6f);
    EXPECT_TRUE(mc.velocity()[2] == v2);
    EXPECT_TRUE(mc.velocity()[3] == v3);
}

TEST(Multicollider, OneSidedDirectionsActInTheirSenseOnly) {
    Multicollider mc;
    // j = 1 lies at +x of i = 0 and comes at it: the one-sided +x direction stops that.
    setUp(mc, {1.0f, 1.0f}, {{0, 0, 0}, {-2, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}}, {true});
    EXPECT_GT(mc.reducedMass(0, 0, 1), 0.0f);
    EXPECT_EQ(mc.reducedMass(0, 1, 0), 0.0f);
    mc.solveInternal();
    EXPECT_NEAR(mc.velocity()[0].x, -1.0f, 1e-6f);
    EXPECT_NEAR(mc.velocity()[1].x, -1.0f, 1e-6f);
    // A pair weighted against the direction's sense (j on the -x side) is not acted on,
    // even when the caller gives it a weight.
    setUp(mc, {1.0f, 1.0f}, {{-2, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}}, {true});
    mc.setPair(0, 1, 0, -1, 0.5f);
    mc.setPair(0, 0, 1, 1, 0.0f);
    mc.solveInternal();
    EXPECT_TRUE(mc.velocity()[0] == (float3{-2, 0, 0}));
    EXPECT_TRUE(mc.velocity()[1] == (float3{0, 0, 0}));
    // The same pair through a two-sided direction is stopped.
    setUp(mc, {1.0f, 1.0f}, {{0, 0, 0}, {-2, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, {{1, 0, 0}}, {false});
    mc.solveInternal();
    EXPECT_NEAR(mc.velocity()[0].x - mc.velocity()[1].x, 0.0f, 1e-6f);
}

TEST(Multicollider, NarrowWedgeConvergesGivenSweeps) {
    // Two nearly opposed one-sided directions on one pair: the slow case of alternating
    // projections. It still converges, and every sweep keeps the invariants.
    Multicollider mc;
    float const t = 0.05f;
    float3 const d1{std::cos(t), std::sin(t), 0}, d2{-std::cos(t), std::sin(t), 0};
    mc.reset(2);
    mc.setBody(0, 1.0f, 1.0f, {0, 0, 0});
    mc.setBody(1, 1.0f, 1.0f, {0.3f, -2.0f, 0});
    mc.addDirection(0, d1, false);
    mc.addDirection(1, d2, false);
    mc.preparePairs();
    mc.setPair(0, 0, 1, 1, 0.5f);
    mc.setPair(1, 0, 1, 1, 0.5f);
    Totals const before = totals(mc);
    mc.setMaxIterations(100000);
    mc.solveInternal();
    EXPECT_GT(mc.iterations(), 10);
    EXPECT_LE(mc.residual(), mc.stopSpeed());
    Totals const after = totals(mc);
    EXPECT_NEAR(after.p[1], before.p[1], 1e-6);
    EXPECT_LT(after.energy, before.energy);
    // The relative velocity ends in the wedge: (nearly) no motion of 1 towards -y.
    float3 const rel = mc.velocity()[1] - mc.velocity()[0];
    EXPECT_GE(Korvex::Math::dot(rel, d1), -1e-5f);
    EXPECT_GE(Korvex::Math::dot(rel, d2), -1e-5f);
}

TEST(Multicollider, RandomContactsConvergeConserveMomentumAndLoseEnergy) {
    TestSupport::Random rng(42);
    Multicollider mc;
    mc.setMaxIterations(20000); // random directions make narrow wedges too
    auto r = [&](double s) { return float(rng.uniform(-s, s)); };
    int worstIterations = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::size_t const n = 2 + rng.below(4);
        std::size_t const nd = 1 + rng.below(6);
        std::vector<float> m;
        std::vector<float3> v, c, dirs;
        std::vector<bool> oneSided;
        for (std::size_t i = 0; i < n; ++i) {
            m.push_back(rng.below(8) == 0 ? 0.0f : float(rng.uniform(0.01, 5.0)));
            v.push_back({r(3), r(3), r(3)});
            c.push_back({r(1), r(1), r(1)});
        }
        for (std::size_t d = 0; d < nd; ++d) {
            float3 x{r(1), r(1), r(1)};
            x *= 1.0f / Korvex::Math::length(x);
            dirs.push_back(x);
            oneSided.push_back(rng.below(3) == 0);
        }
        setUp(mc, m, v, c, dirs, oneSided);
        Totals const before = totals(mc);
        mc.solveInternal();
        Totals const after = totals(mc);
        double scale = 1e-30;
        for (std::size_t i = 0; i < n; ++i) scale += m[i] * (std::fabs(v[i].x) + std::fabs(v[i].y) + std::fabs(v[i].z));
        for (int a = 0; a < 3; ++a) ASSERT_NEAR(after.p[a], before.p[a], 1e-6 * scale) << trial;
        ASSERT_LE(after.energy, before.energy * (1 + 1e-6) + 1e-12) << trial;
        ASSERT_LT(mc.iterations(), 20000) << trial;
        ASSERT_LE(mc.residual(), mc.stopSpeed()) << trial;
        worstIterations = std::max(worstIterations, mc.iterations());
        // Every weighted pair is left without approach (float write-back aside).
        for (std::size_t d = 0; d < nd; ++d)
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    if (i == j || !(mc.reducedMass(d, i, j) > 0)) continue;
                    int const s = mc.sign(d, i, j);
                    if (oneSided[d] && s < 0) continue;
                    float3 const rel = mc.velocity()[j] - mc.velocity()[i];
                    double const a = -s * double(Korvex::Math::dot(rel, dirs[d]));
                    ASSERT_LE(a, mc.stopSpeed() + 1e-5) << trial;
                }
        for (std::size_t i = 0; i < n; ++i)
            if (m[i] == 0.0f) {
                ASSERT_TRUE(mc.velocity()[i] == v[i]);
            }
    }
    EXPECT_GT(worstIterations, 1); // some cases really needed several sweeps
}

} // namespace
