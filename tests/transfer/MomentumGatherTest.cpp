// Momentum, impulse and stress splats and the FLIP and APIC gathers: hand cases, the
// conservation laws they must keep, the plain reference on random clouds, thread counts
// and bad input, in float and double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <tbb/global_control.h>

#include "tests/transfer/TransferScene.h"

namespace {

using namespace TestSupport;

// Empty fixture; it only carries the precision into each typed test.
template <class Real>
class MomentumGather : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Runs every typed test below once with float and once with double.
TYPED_TEST_SUITE(MomentumGather, Precisions);

using VecMap = std::map<Node, Vec3d>;

// Copies a vector channel into a map keyed by node and converted to double, so results can be
// matched by node against a reference or summed. The const_cast only satisfies forEachVoxel's
// mutable parameter; the lambda reads each value and never writes it.
template <class R>
VecMap vectorValues(GridChannel<Vec<R>> const& channel, Grid const& grid) {
    VecMap out;
    forEachVoxel(const_cast<GridChannel<Vec<R>>&>(channel), grid,
                 [&](Node const& n, Vec<R>& v) { out[n] = {double(v.x), double(v.y), double(v.z)}; });
    return out;
}

// Keeps raw values in the order forEachVoxel visits them, for bit-exact comparison with sameBits.
// Two snapshots are comparable only when taken from the same grid with the same present tiles.
template <class R>
std::vector<Vec<R>> vectorBits(GridChannel<Vec<R>> const& channel, Grid const& grid) {
    std::vector<Vec<R>> out;
    forEachVoxel(const_cast<GridChannel<Vec<R>>&>(channel), grid, [&](Node const&, Vec<R>& v) { out.push_back(v); });
    return out;
}

// Component-wise total over every node, used by the conservation checks.
Vec3d sum(VecMap const& m) {
    Vec3d s{0, 0, 0};
    for (auto const& [n, v] : m)
        for (int c = 0; c < 3; ++c) s[c] += v[c];
    return s;
}

/// Every voxel of the present tiles matches the reference (0 where it has none) to within
/// tol times the largest reference magnitude, and the reference has no node outside them.
void expectVectorsMatch(VecMap const& got, VecMap const& ref, double tol) {
    // The bound is tol times the largest reference magnitude, floored at 1e-30 so it stays
    // positive when the reference is all zero. For a reference peak of 2 and tol 1e-12, a node may
    // be off by 2e-12.
    double scale = 1e-30;
    for (auto const& [n, v] : ref)
        for (double x : v) scale = std::max(scale, std::fabs(x));
    // Every mismatch is counted, but only the first five are reported; the final EXPECT_EQ fails
    // on any count.
    std::size_t bad = 0;
    for (auto const& [n, v] : got) {
        auto it = ref.find(n);
        Vec3d const want = it == ref.end() ? Vec3d{0, 0, 0} : it->second;
        for (int c = 0; c < 3; ++c)
            if (!(std::fabs(v[c] - want[c]) <= tol * scale) && bad++ < 5)
                ADD_FAILURE() << "node (" << n[0] << ", " << n[1] << ", " << n[2] << ")[" << c << "]: " << v[c]
                              << " vs " << want[c];
    }
    // A reference node absent from the channel means the reference spread weight outside the
    // present tiles, which also counts as a failure.
    for (auto const& [n, v] : ref)
        if (!got.count(n) && bad++ < 5) ADD_FAILURE() << "reference node off the tiles";
    EXPECT_EQ(bad, 0u);
}

/// Random per-particle data of a cloud in both the transfer's precision and double.
template <class R>
struct ParticleData {
    // Draws every value in a fixed order from one generator seeded by the caller, so the same seed
    // and cloud always give the same data. The plain vectors are indexed by global particle index
    // for the reference sums.
    ParticleData(Cloud const& cloud, uint64_t seed) : n(cloud.size()) {
        Random rng(seed);
        for (std::size_t g = 0; g < n; ++g) {
            Vec<R> v, p;
            Mat<R> a, s;
            for (int c = 0; c < 3; ++c) {
                v[c] = R(rng.uniform(-2, 2));
                p[c] = R(rng.uniform(-1, 1));
                for (int k = 0; k < 3; ++k) {
                    a.row[k][c] = R(rng.uniform(-1, 1));
                    s.row[k][c] = R(rng.uniform(-1, 1));
                }
            }
            velocity.push_back(v);
            impulse.push_back(p);
            affine.push_back(a);
            stress.push_back(s);
            // Scales from -0.5 to 2.5 include negatives, which the stress splat clamps to 0, and
            // values above the limits 1 and 2 that the stress tests pass.
            scale.push_back(R(rng.uniform(-0.5, 2.5)));
            // On average one particle in four gets every bit set; the rest get random bits, so
            // masks mix full and partial stencils.
            mask.push_back(rng.below(4) == 0 ? ~0u : uint32_t(rng.next()));
        }
        // The blocked copies use the cloud's block sizes, so each value sits at the same block and
        // position as its binned particle.
        velocityData = BlockedData<Vec<R>>(velocity, cloud.blockSizes);
        impulseData = BlockedData<Vec<R>>(impulse, cloud.blockSizes);
        affineData = BlockedData<Mat<R>>(affine, cloud.blockSizes);
        stressData = BlockedData<Mat<R>>(stress, cloud.blockSizes);
        scaleData = BlockedData<R>(scale, cloud.blockSizes);
        maskData = BlockedData<unsigned int>(mask, cloud.blockSizes);
    }
    // Widens a vector to double for the reference sums.
    static Vec3d d(Vec<R> const& v) { return {double(v.x), double(v.y), double(v.z)}; }

    std::size_t n;
    std::vector<Vec<R>> velocity, impulse;
    std::vector<Mat<R>> affine, stress;
    std::vector<R> scale;
    std::vector<unsigned int> mask;
    BlockedData<Vec<R>> velocityData, impulseData;
    BlockedData<Mat<R>> affineData, stressData;
    BlockedData<R> scaleData;
    BlockedData<unsigned int> maskData;
};

/// One uniform block per block of the cloud, each reading *value.
template <class T>
Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<T const>> uniformBlocks(T const* value, Cloud const& cloud) {
    // Offsets are running totals of the cloud's block sizes, ending with the particle count: sizes
    // {3, 2} give offsets {0, 3, 5} and blockCount 2. Each block's iterator is uniform over
    // *value, so value must outlive the returned refs.
    Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<T const>> refs;
    uint64_t at = 0;
    for (std::size_t n : cloud.blockSizes) {
        refs.blocks.push_back(Tarnis::PossiblyUniformIterator<T const>::uniform(value));
        refs.offsets.push_back(at);
        at += n;
    }
    refs.offsets.push_back(at);
    refs.blockCount = uint32_t(cloud.blockSizes.size());
    return refs;
}

/// a == 2 b to within rounding of the sums.
template <class R>
void expectDoubled(std::vector<Vec<R>> const& a, std::vector<Vec<R>> const& b) {
    ASSERT_EQ(a.size(), b.size());
    // The bound scales with 1 + |b|, so values near zero are still checked to an absolute
    // tolerance.
    double const tol = std::is_same_v<R, float> ? 1e-6 : 1e-15;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(a[i][c], 2 * b[i][c], tol * (1 + std::fabs(b[i][c])));
}

// ---- Hand cases ------------------------------------------------------------------

TYPED_TEST(MomentumGather, OneQuadraticParticleAtTheOrigin) {
    using R = TypeParam;
    // One active particle of mass 1 at the origin, degree 2, spacing 0.5. A quadratic particle on
    // a node gets weights 1/8, 3/4 and 1/8 per axis, all exact in binary, so the checks below use
    // exact equality.
    Scene<R> s(handCloud({{0, 0, 0}}, {1.0}, {true}), 2, 0.5f);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(0)));
    auto const& grid = s.setup.grid;
    BlockedData<Vec<R>> v(std::vector<Vec<R>>{{R(1), R(2), R(3)}});
    // Only affine row 0 is nonzero, (1, 0, 0), so only the x component of the APIC momentum picks
    // up the node offset.
    BlockedData<Mat<R>> a(std::vector<Mat<R>>{Mat<R>{{{R(1), R(0), R(0)}, {}, {}}}});
    GridChannel<Vec<R>> pic("pic", Vec<R>{}, grid), apic("apic", Vec<R>{}, grid);
    ASSERT_TRUE(s.transfer.splatPicMomentum(s.views->mass, v.view(), grid, pic, R(0)));
    ASSERT_TRUE(s.transfer.splatApicMomentum(s.views->mass, v.view(), a.view(), grid, apic, R(0)));
    VecMap const p = vectorValues(pic, grid), q = vectorValues(apic, grid);
    double const w[3] = {0.125, 0.75, 0.125};
    for (auto const& [n, got] : p) {
        // Nodes outside the 3 x 3 x 3 stencil around the origin must hold exactly zero, since the
        // loop visits every voxel of the present tiles.
        bool const in = n[0] >= -1 && n[0] <= 1 && n[1] >= -1 && n[1] <= 1 && n[2] >= -1 && n[2] <= 1;
        double const wn = in ? w[n[0] + 1] * w[n[1] + 1] * w[n[2] + 1] : 0.0;
        EXPECT_EQ(got, (Vec3d{wn, 2 * wn, 3 * wn}));
        // Node (i, j, k) = n + 1 of the stencil: (1 + 0.5 * (i - 1)) on x, PIC on y and z.
        EXPECT_EQ(q.at(n), (Vec3d{wn * (1 + 0.5 * n[0]), 2 * wn, 3 * wn}));
    }
    // The corner node gets 1/8 cubed = 1/512 of the momentum (1, 2, 3).
    EXPECT_EQ(p.at({-1, -1, -1}), (Vec3d{0.125 * 0.125 * 0.125, 2 * 0.125 * 0.125 * 0.125, 3 * 0.125 * 0.125 * 0.125}));
    // The 27 weights sum to one, so the splat keeps the total momentum m v = (1, 2, 3) exactly.
    EXPECT_EQ(sum(p), (Vec3d{1, 2, 3}));
}

// Checks which splats overwrite and which add, how empty, full and zero masks act, and that a
// uniform impulse per block totals mass times that impulse.
TYPED_TEST(MomentumGather, WriteModesAndMaskRules) {
    using R = TypeParam;
    Scene<R> s(randomCloud(21, 2000), 2, 0.5f);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(0)));
    auto const& grid = s.setup.grid;
    ParticleData<R> data(s.cloud, 3);
    auto const& m = s.views->mass;
    auto const v = data.velocityData.view();
    auto const a = data.affineData.view();
    auto const p = data.impulseData.uniformCapableView();
    // An empty mask view: the masked momentum splats treat it as no mask, while the masked impulse
    // refuses it.
    auto const none = emptyView<Tarnis::PossiblyUniformIterator<unsigned int const>>();
    unsigned int const all = ~0u, zero = 0;
    auto const allBits = uniformBlocks(&all, s.cloud);
    auto const noBits = uniformBlocks(&zero, s.cloud);
    GridChannel<Vec<R>> c("c", Vec<R>{}, grid), d("d", Vec<R>{}, grid);

    // Overwrite: twice is once; the empty mask and the full mask are the unmasked splat.
    ASSERT_TRUE(s.transfer.splatPicMomentum(m, v, grid, c, R(0.5)));
    auto const once = vectorBits(c, grid);
    // A second identical splat gives the same bits, so the PIC momentum splat replaces the
    // channel's contents rather than adding to them.
    ASSERT_TRUE(s.transfer.splatPicMomentum(m, v, grid, c, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(c, grid), once));
    ASSERT_TRUE(s.transfer.splatMaskedPicMomentum(m, v, none, grid, d, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(d, grid), once));
    ASSERT_TRUE(s.transfer.splatMaskedPicMomentum(m, v, allBits, grid, d, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(d, grid), once));
    // With no bit set, the masked splat writes zero at every node, replacing the earlier values.
    ASSERT_TRUE(s.transfer.splatMaskedPicMomentum(m, v, noBits, grid, d, R(0.5)));
    for (auto const& [n, x] : vectorValues(d, grid)) ASSERT_EQ(x, (Vec3d{0, 0, 0}));

    ASSERT_TRUE(s.transfer.splatApicMomentum(m, v, a, grid, c, R(0.5)));
    auto const apic = vectorBits(c, grid);
    ASSERT_TRUE(s.transfer.splatMaskedApicMomentum(m, v, a, none, grid, d, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(d, grid), apic));
    ASSERT_TRUE(s.transfer.splatMaskedApicMomentum(m, v, a, allBits, grid, d, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(d, grid), apic));

    // Accumulate: impulses add to what the channel holds; a second splat doubles them.
    fill(c, grid, [](Node const&) { return Vec<R>{}; });
    ASSERT_TRUE(s.transfer.splatImpulse(m, p, grid, c, R(0.5)));
    auto const impulse = vectorBits(c, grid);
    ASSERT_TRUE(s.transfer.splatImpulse(m, p, grid, c, R(0.5)));
    expectDoubled(vectorBits(c, grid), impulse);
    fill(d, grid, [](Node const&) { return Vec<R>{}; });
    ASSERT_TRUE(s.transfer.splatMaskedImpulse(m, p, allBits, grid, d, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(d, grid), impulse));
    // The masked impulse reads its mask for every particle: an empty one is refused.
    EXPECT_FALSE(s.transfer.splatMaskedImpulse(m, p, none, grid, d, R(0.5)));
    // The refused call leaves d exactly as the earlier masked impulse wrote it.
    EXPECT_TRUE(sameBits(vectorBits(d, grid), impulse));
    // One impulse for a whole block.
    Vec<R> const g{R(0), R(-9.81), R(0)};
    fill(c, grid, [](Node const&) { return Vec<R>{}; });
    // With inactiveScale 0, the uniform impulse reaches only active, non-excluded particles. The y
    // total must therefore be -9.81 times their mass, to a relative 1e-4.
    ASSERT_TRUE(s.transfer.splatImpulse(m, uniformBlocks(&g, s.cloud), grid, c, R(0)));
    double activeMass = 0;
    // The reference records of the degree-2 binning tell which particles were excluded or
    // inactive.
    for (RefRecord const& r : s.reference(2))
        if (!r.excluded && r.active) activeMass += s.cloud.mass[r.global];
    EXPECT_NEAR(sum(vectorValues(c, grid))[1], -9.81 * activeMass, 1e-4 * 9.81 * activeMass);
}

TYPED_TEST(MomentumGather, InactiveParticlesAreScaledOrSkipped) {
    using R = TypeParam;
    float3 const a{0.2f, 0.3f, 0.4f}, b{1.1f, 0.6f, 0.9f};
    R const nan = std::numeric_limits<R>::quiet_NaN();
    BlockedData<Vec<R>> v(std::vector<Vec<R>>{{R(1), R(2), R(3)}, {R(4), R(5), R(6)}});
    BlockedData<Vec<R>> v1(std::vector<Vec<R>>{{R(1), R(2), R(3)}});
    // The inactive particle's velocity is NaN. With inactiveScale 0 it must be skipped outright,
    // since multiplying NaN by a zero scale still gives NaN.
    BlockedData<Vec<R>> bad(std::vector<Vec<R>>{{R(1), R(2), R(3)}, {nan, nan, nan}});
    BlockedData<Mat<R>> af(std::vector<Mat<R>>(2, Mat<R>{{{R(1), R(2), R(3)}, {R(-1), R(0), R(1)}, {R(0), R(1), R(0)}}}));
    for (int degree = 1; degree <= 2; ++degree) {
        // Three scenes per degree: in both the second particle is inactive, alone holds only the
        // first particle, and full has both active.
        Scene<R> both(handCloud({a, b}, {1.0, 2.0}, {true, false}), degree);
        Scene<R> alone(handCloud({a}, {1.0}, {true}), degree);
        Scene<R> full(handCloud({a, b}, {1.0, 2.0}, {true, true}), degree);
        for (Scene<R>* s : {&both, &alone, &full}) {
            ASSERT_TRUE(s->bin(degree));
            // All three mass splats use inactiveScale 1, so only the momentum splats' own scale
            // differs below.
            ASSERT_TRUE(s->splat(R(1)));
        }
        auto const& grid = both.setup.grid;
        GridChannel<Vec<R>> c("c", Vec<R>{}, grid), c1("c1", Vec<R>{}, alone.setup.grid),
            c2("c2", Vec<R>{}, full.setup.grid);
        // inactiveScale 0: as if the inactive particle were not there, even with a NaN velocity.
        ASSERT_TRUE(both.transfer.splatApicMomentum(both.views->mass, bad.view(), af.view(), grid, c, R(0)));
        ASSERT_TRUE(alone.transfer.splatApicMomentum(alone.views->mass, v1.view(), af.view(), alone.setup.grid, c1, R(0)));
        // Each scene has its own grid, so values are matched by node, not by bit position.
        expectVectorsMatch(vectorValues(c, grid), vectorValues(c1, alone.setup.grid), 1e-6);
        ASSERT_TRUE(both.transfer.splatPicMomentum(both.views->mass, bad.view(), grid, c, R(0)));
        ASSERT_TRUE(alone.transfer.splatPicMomentum(alone.views->mass, v1.view(), alone.setup.grid, c1, R(0)));
        expectVectorsMatch(vectorValues(c, grid), vectorValues(c1, alone.setup.grid), 1e-6);
        // inactiveScale 1 on the tiles the active particle reaches: like an active one there.
        ASSERT_TRUE(both.transfer.splatPicMomentum(both.views->mass, v.view(), grid, c, R(1)));
        ASSERT_TRUE(full.transfer.splatPicMomentum(full.views->mass, v.view(), full.setup.grid, c2, R(1)));
        VecMap const got = vectorValues(c, grid), want = vectorValues(c2, full.setup.grid);
        // Only nodes of both's grid are compared, each against full's value at that node, to an
        // absolute 1e-5.
        for (auto const& [n, x] : got)
            for (int q = 0; q < 3; ++q) EXPECT_NEAR(x[q], want.at(n)[q], 1e-5);
    }
}

// ---- Conservation ------------------------------------------------------------------

CloudShape cleanShape() {
    CloudShape shape;
    shape.inactive = 0;
    shape.refused = 0;
    shape.invalid = 0;
    return shape;
}

// Cross product of double vectors, used for angular momentum.
Vec3d cross(Vec3d const& a, Vec3d const& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

TYPED_TEST(MomentumGather, MomentumSplatsConserveMomentum) {
    using R = TypeParam;
    // Tolerances are relative to scale, the sum of m |v_c| over all particles and components.
    double const tol = std::is_same_v<R, float> ? 2e-5 : 1e-12;
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Scene<R> s(randomCloud(40 + degree, 5000, cleanShape()), degree, 0.25f);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        auto const& grid = s.setup.grid;
        ParticleData<R> data(s.cloud, 7);
        Vec3d want{0, 0, 0}, wantImpulse{0, 0, 0};
        double scale = 0;
        for (std::size_t g = 0; g < s.cloud.size(); ++g)
            for (int c = 0; c < 3; ++c) {
                want[c] += s.cloud.mass[g] * data.velocity[g][c];
                wantImpulse[c] += s.cloud.mass[g] * data.impulse[g][c];
                scale += s.cloud.mass[g] * std::fabs(data.velocity[g][c]);
            }
        GridChannel<Vec<R>> c("c", Vec<R>{}, grid);
        auto const& m = s.views->mass;
        auto expectTotal = [&](Vec3d const& w) {
            Vec3d const got = sum(vectorValues(c, grid));
            for (int q = 0; q < 3; ++q) EXPECT_NEAR(got[q], w[q], tol * scale);
        };
        // Each particle's weights sum to one, so the PIC splat's total is the sum of m v.
        ASSERT_TRUE(s.transfer.splatPicMomentum(m, data.velocityData.view(), grid, c, R(0)));
        expectTotal(want);
        ASSERT_TRUE(s.transfer.splatApicMomentum(m, data.velocityData.view(), data.affineData.view(), grid, c, R(0)));
        expectTotal(want); // the affine term of every particle sums to zero over its stencil
        fill(c, grid, [](Node const&) { return Vec<R>{}; });
        // The impulse splat adds, so the channel is cleared before it.
        ASSERT_TRUE(s.transfer.splatImpulse(m, data.impulseData.uniformCapableView(), grid, c, R(0)));
        expectTotal(wantImpulse);
    }
}

TYPED_TEST(MomentumGather, StressForcesOfOneParticleSumToZero) {
    using R = TypeParam;
    // A fixed seed gives the same twenty positions and stress matrices on every run.
    Random rng(17);
    for (int degree = 1; degree <= 2; ++degree)
        for (int trial = 0; trial < 20; ++trial) {
            // Positions in [-3, 3] on each axis include negative coordinates and offsets away from
            // the nodes.
            float3 const x{float(rng.uniform(-3, 3)), float(rng.uniform(-3, 3)), float(rng.uniform(-3, 3))};
            Scene<R> s(handCloud({x}, {1.0}, {true}), degree, 0.1f);
            ASSERT_TRUE(s.bin(degree));
            ASSERT_TRUE(s.splat(R(0)));
            auto const& grid = s.setup.grid;
            Mat<R> M;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) M.row[a][b] = R(rng.uniform(-1, 1));
            BlockedData<Mat<R>> stress(std::vector<Mat<R>>{M});
            R const y = R(0.7);
            // One scale of 0.7, below the limit 1 passed below, so the scaled splat weights the
            // stress by 0.7.
            auto const scales = uniformView(&y, 1);
            GridChannel<Vec<R>> out("f", Vec<R>{}, grid);
            double const scale = 1 / 0.1; // |S| <= 1, so forces are of order 1 / h
            auto expectZero = [&](char const* what) {
                Vec3d const f = sum(vectorValues(out, grid));
                double const tol = std::is_same_v<R, float> ? 1e-5 : 1e-13;
                for (int q = 0; q < 3; ++q) EXPECT_NEAR(f[q], 0.0, tol * scale) << what;
                // Each check clears the channel afterwards, since the scaled and masked stress
                // splats add to what the channel holds.
                fill(out, grid, [](Node const&) { return Vec<R>{}; });
            };
            // Each node's force is minus the stress times that node's weight gradient, and the
            // gradients over a stencil sum to zero.
            ASSERT_TRUE(s.transfer.splatStress(stress.view(), grid, out, R(0)));
            expectZero("splatStress");
            ASSERT_TRUE(s.transfer.splatStress(R(1), stress.view(), grid, out, &scales, R(0)));
            expectZero("scaled splatStress");
            // The least squares splat uses the weighted node offsets in place of the gradients,
            // and these also sum to zero about the particle.
            ASSERT_TRUE(s.transfer.splatLeastSquaresStress(stress.view(), grid, out));
            expectZero("splatLeastSquaresStress");
            // A partial mask breaks the balance by design; the full stencil keeps it.
            unsigned int const all = ~0u;
            // With every bit set the masked splat covers the whole stencil, so the balance holds
            // as for the unmasked splat.
            ASSERT_TRUE(s.transfer.splatMaskedStress(R(1), stress.view(), uniformView(&all, 1), grid, out, nullptr, R(0)));
            expectZero("splatMaskedStress");
        }
}

TYPED_TEST(MomentumGather, StressScalesAndWriteModes) {
    using R = TypeParam;
    Scene<R> s(randomCloud(31, 3000), 2, 0.5f);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(0)));
    auto const& grid = s.setup.grid;
    ParticleData<R> data(s.cloud, 9);
    auto const stress = data.stressData.view();
    GridChannel<Vec<R>> c("c", Vec<R>{}, grid), d("d", Vec<R>{}, grid);
    ASSERT_TRUE(s.transfer.splatStress(stress, grid, c, R(0.5)));
    auto const first = vectorBits(c, grid);
    // scaleLimit 1 without scales: the same forces, added.
    ASSERT_TRUE(s.transfer.splatStress(R(1), stress, grid, c, nullptr, R(0.5)));
    auto const added = vectorBits(c, grid);
    // The scaled overload adds rather than overwrites, so with limit 1 and no scales the channel
    // now holds twice the first forces.
    expectDoubled(added, first);
    fill(d, grid, [](Node const&) { return Vec<R>{}; });
    // Into a cleared channel, the same call reproduces the plain overload's bits exactly.
    ASSERT_TRUE(s.transfer.splatStress(R(1), stress, grid, d, nullptr, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(d, grid), first));
    // A negative scale adds nothing; a scale above the limit counts as the limit.
    R const negative = R(-2), high = R(5);
    auto const negativeView = uniformBlocks(&negative, s.cloud), highView = uniformBlocks(&high, s.cloud);
    // A scale of -2 clamps to 0, so the call adds zero and c keeps its bits.
    ASSERT_TRUE(s.transfer.splatStress(R(1), stress, grid, c, &negativeView, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(c, grid), added));
    fill(d, grid, [](Node const&) { return Vec<R>{}; });
    // A scale of 5 clamps to the limit 1, matching the plain forces bit for bit.
    ASSERT_TRUE(s.transfer.splatStress(R(1), stress, grid, d, &highView, R(0.5)));
    EXPECT_TRUE(sameBits(vectorBits(d, grid), first));
    // Masked: every bit is the unmasked splat, no bit adds nothing.
    unsigned int const all = ~0u, none = 0;
    // Per-particle scales in [-0.5, 2.5] with limit 2 below, so some clamp to 0, some clamp to 2
    // and the rest pass through.
    auto const scales = data.scaleData.uniformCapableView();
    fill(c, grid, [](Node const&) { return Vec<R>{}; });
    fill(d, grid, [](Node const&) { return Vec<R>{}; });
    ASSERT_TRUE(s.transfer.splatStress(R(2), stress, grid, c, &scales, R(0.5)));
    ASSERT_TRUE(s.transfer.splatMaskedStress(R(2), stress, uniformBlocks(&all, s.cloud), grid, d, &scales, R(0.5)));
    // A full mask into a cleared channel equals the unmasked scaled splat.
    EXPECT_TRUE(sameBits(vectorBits(d, grid), vectorBits(c, grid)));
    ASSERT_TRUE(s.transfer.splatMaskedStress(R(2), stress, uniformBlocks(&none, s.cloud), grid, d, &scales, R(0.5)));
    // With no mask bit the masked splat adds nothing, so d still equals c.
    EXPECT_TRUE(sameBits(vectorBits(d, grid), vectorBits(c, grid)));
    // A zero stress overwrites with zeros.
    BlockedData<Mat<R>> zero(std::vector<Mat<R>>(s.cloud.size(), Mat<R>{}), s.cloud.blockSizes);
    // The least squares splat overwrites, so zero stress clears the forces d held.
    ASSERT_TRUE(s.transfer.splatLeastSquaresStress(zero.view(), grid, d));
    for (auto const& [n, x] : vectorValues(d, grid)) ASSERT_EQ(x, (Vec3d{0, 0, 0}));
}

/// Grid velocity = momentum / mass where the mass is positive.
template <class R>
void divideByMass(GridChannel<Vec<R>>& momentum, GridChannel<R> const& mass, Grid const& grid) {
    // Nodes with zero or negative mass get zero velocity, so empty nodes never divide by zero. The
    // mass map must hold every node of the momentum channel, as at() throws otherwise.
    NodeMap const m = channelValues(mass, grid);
    forEachVoxel(momentum, grid, [&](Node const& n, Vec<R>& p) {
        R const mi = R(m.at(n));
        p = mi > R(0) ? Vec<R>{p.x / mi, p.y / mi, p.z / mi} : Vec<R>{};
    });
}

// Particles carry the exact linear field v = b + C x, with C as their affine matrix. The APIC
// splat, a division by mass and the APIC gather must then return the same v and C.
TYPED_TEST(MomentumGather, ApicRoundTripReproducesAnAffineField) {
    using R = TypeParam;
    double const tol = std::is_same_v<R, float> ? 2e-4 : 1e-10;
    double const C[3][3] = {{0.3, -1.2, 0.5}, {0.8, 0.1, -0.4}, {-0.6, 0.9, 0.2}}; // dv_c / dx_k = C[c][k]
    double const b[3] = {1.0, -2.0, 0.5};
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        float const h = 0.25f;
        Scene<R> s(randomCloud(60 + degree, 4000, cleanShape()), degree, h);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        auto const& grid = s.setup.grid;
        std::size_t const n = s.cloud.size();
        std::vector<Vec<R>> v(n);
        Mat<R> A;
        // The affine matrix holds the gradient transposed: row k is d v / d x_k, so A.row[k][c] =
        // C[c][k].
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) A.row[k][c] = R(C[c][k]);
        // The particle sits where its record puts it, base + offset in float: binning
        // rounds the offset of a small negative coordinate, so the host position is not
        // the transferred one to within double rounding.
        for (RefRecord const& r : s.reference(degree))
            for (int c = 0; c < 3; ++c) {
                double x = b[c];
                // The position is base plus offset in cells, times the spacing h.
                for (int k = 0; k < 3; ++k) x += C[c][k] * (r.base[k] + double(r.d[k])) * h;
                v[r.global][c] = R(x);
            }
        BlockedData<Vec<R>> vd(v, s.cloud.blockSizes);
        BlockedData<Mat<R>> ad(std::vector<Mat<R>>(n, A), s.cloud.blockSizes);
        GridChannel<Vec<R>> p("p", Vec<R>{}, grid);
        ASSERT_TRUE(s.transfer.splatApicMomentum(s.views->mass, vd.view(), ad.view(), grid, p, R(0)));
        divideByMass(p, s.setup.mass, grid);
        std::vector<Vec<R>> const unset(n, sentinelVec<R>());
        BlockedData<Vec<R>> vo(unset, s.cloud.blockSizes);
        BlockedData<Mat<R>> ao(std::vector<Mat<R>>(n, Mat<R>{}), s.cloud.blockSizes);
        ASSERT_TRUE(s.transfer.apicToParticles(p, grid, vo.mutableView(), ao.mutableView()));
        // ids maps a global particle index to its block address, used to read the blocked outputs.
        auto const ids = s.cloud.ids();
        double worst = 0;
        for (std::size_t g = 0; g < n; ++g)
            for (int c = 0; c < 3; ++c) {
                // worst is the largest error over every velocity and affine entry of all
                // particles.
                worst = std::max(worst, std::fabs(double(vo.at(ids[g])[c]) - double(v[g][c])));
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(double(ao.at(ids[g])[k][c]) - C[c][k]));
            }
        EXPECT_LT(worst, tol * 30); // positions reach 10, so velocities reach about 30
    }
}

TYPED_TEST(MomentumGather, ApicTransfersConserveAngularMomentum) {
    using R = TypeParam;
    double const tol = std::is_same_v<R, float> ? 1e-4 : 1e-11;
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        double const h = 0.5;
        Scene<R> s(randomCloud(70 + degree, 3000, cleanShape()), degree, float(h));
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        auto const& grid = s.setup.grid;
        ParticleData<R> data(s.cloud, 13);
        auto const ref = s.reference(degree);
        // A particle's angular momentum: x m v plus m eps_abc (C D)_cb, C the velocity
        // gradient (C[c][k] = affine row k, component c) and D = sum w (x_i - x)(x_i - x)^T.
        auto particleL = [&](std::vector<Vec3d> const& v, std::vector<Mat3d> const& B) {
            Vec3d L{0, 0, 0};
            for (RefRecord const& r : ref) {
                double const m = s.cloud.mass[r.global];
                Vec3d x; // where the record puts the particle
                for (int a = 0; a < 3; ++a) x[a] = (r.base[a] + double(r.d[a])) * h;
                Vec3d const xv = cross(x, v[r.global]);
                double D[3] = {};
                for (int a = 0; a < 3; ++a) {
                    double const d = r.d[a];
                    // For degree 2, D is h squared / 4 on each axis whatever the offset. For
                    // degree 1 it is h squared d (1 - d): d = 0.3 and h = 0.5 give 0.21 x 0.25 =
                    // 0.0525.
                    D[a] = h * h * (degree == 2 ? 0.25 : d * (1 - d));
                }
                // eps_abc C_cb D_bb
                Vec3d spin{0, 0, 0};
                for (int a = 0; a < 3; ++a) {
                    // Cyclic indices: for a = 0, bb = 1 and c = 2. So spin[0] = C_21 D_1 - C_12
                    // D_2, with C_ck stored at B[k][c].
                    int const bb = (a + 1) % 3, c = (a + 2) % 3;
                    spin[a] = B[r.global][bb][c] * D[bb] - B[r.global][c][bb] * D[c];
                }
                for (int a = 0; a < 3; ++a) L[a] += m * (xv[a] + spin[a]);
            }
            return L;
        };
        std::vector<Vec3d> v0(data.n);
        std::vector<Mat3d> B0(data.n);
        for (std::size_t g = 0; g < data.n; ++g) {
            v0[g] = ParticleData<R>::d(data.velocity[g]);
            for (int k = 0; k < 3; ++k) B0[g][k] = ParticleData<R>::d(data.affine[g].row[k]);
        }
        GridChannel<Vec<R>> p("p", Vec<R>{}, grid);
        ASSERT_TRUE(s.transfer.splatApicMomentum(s.views->mass, data.velocityData.view(), data.affineData.view(), grid,
                                                 p, R(0)));
        Vec3d gridL{0, 0, 0};
        // Grid angular momentum: each node at n h contributes x cross its momentum.
        for (auto const& [n, mom] : vectorValues(p, grid)) {
            Vec3d const x{n[0] * h, n[1] * h, n[2] * h};
            Vec3d const l = cross(x, mom);
            for (int a = 0; a < 3; ++a) gridL[a] += l[a];
        }
        Vec3d const before = particleL(v0, B0);
        double scale = 0;
        // Each particle adds its mass times a position bound of 10 and a velocity bound of 2.
        for (std::size_t g = 0; g < data.n; ++g) scale += s.cloud.mass[g] * 10 * 2;
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(gridL[a], before[a], tol * scale) << "splat, axis " << a;

        // The gather reads velocities, so momentum is divided by mass first.
        divideByMass(p, s.setup.mass, grid);
        BlockedData<Vec<R>> vo(std::vector<Vec<R>>(data.n, Vec<R>{}), s.cloud.blockSizes);
        BlockedData<Mat<R>> ao(std::vector<Mat<R>>(data.n, Mat<R>{}), s.cloud.blockSizes);
        ASSERT_TRUE(s.transfer.apicToParticles(p, grid, vo.mutableView(), ao.mutableView()));
        auto const ids = s.cloud.ids();
        std::vector<Vec3d> v1(data.n);
        std::vector<Mat3d> B1(data.n);
        for (std::size_t g = 0; g < data.n; ++g) {
            v1[g] = ParticleData<R>::d(vo.at(ids[g]));
            for (int k = 0; k < 3; ++k) B1[g][k] = ParticleData<R>::d(ao.at(ids[g]).row[k]);
        }
        Vec3d const after = particleL(v1, B1);
        // The gathered particle angular momentum must equal the grid's, closing the round trip.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(after[a], gridL[a], tol * scale) << "gather, axis " << a;
    }
}

// ---- Reference ---------------------------------------------------------------------

TYPED_TEST(MomentumGather, SplatsMatchTheReference) {
    using R = TypeParam;
    double const tol = std::is_same_v<R, float> ? 2e-5 : 1e-12;
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        double const h = 0.5;
        Scene<R> s(randomCloud(80 + degree, 8000), degree, float(h));
        ASSERT_TRUE(s.bin(degree));
        // The mass splat uses inactiveScale 0.5, and each reference sum below passes the same 0.5
        // for inactive records.
        ASSERT_TRUE(s.splat(R(0.5)));
        auto const& grid = s.setup.grid;
        ParticleData<R> data(s.cloud, 19);
        auto const ref = s.reference(degree);
        auto const& m = s.views->mass;
        auto const masks = data.maskData.uniformCapableView();
        auto const scales = data.scaleData.uniformCapableView();
        // maskOf reads each particle's mask; allOf gives every bit, for the unmasked splats.
        auto maskOf = [&](RefRecord const& r) { return uint32_t(data.mask[r.global]); };
        auto allOf = [](RefRecord const&) { return ~0u; };
        auto mass = [&](RefRecord const& r) { return s.cloud.mass[r.global]; };
        auto pic = [&](RefRecord const& r, StencilNode const& n) {
            Vec3d out;
            for (int c = 0; c < 3; ++c) out[c] = mass(r) * n.w * double(data.velocity[r.global][c]);
            return out;
        };
        // APIC reference: m w (v + h A^T rel), where rel is the node's offset from the particle in
        // cells.
        auto apic = [&](RefRecord const& r, StencilNode const& n) {
            Vec3d out;
            Mat<R> const& A = data.affine[r.global];
            for (int c = 0; c < 3; ++c) {
                double x = 0;
                for (int k = 0; k < 3; ++k) x += double(A.row[k][c]) * n.rel[k];
                out[c] = mass(r) * n.w * (double(data.velocity[r.global][c]) + h * x);
            }
            return out;
        };
        auto impulse = [&](RefRecord const& r, StencilNode const& n) {
            Vec3d out;
            for (int c = 0; c < 3; ++c) out[c] = mass(r) * n.w * double(data.impulse[r.global][c]);
            return out;
        };
        // Stress reference: force -f M^T dw at each node, with f = factor / h. The scaled variant
        // first clamps the particle's scale into [0, factor]: with h 0.5 and factor 2, a scale of
        // 2.3 gives f = 4 and -0.3 gives f = 0. Least squares uses K w rel in place of dw, with K
        // 4 for degree 2 and 6 for degree 1.
        auto stress = [&](double factor, bool scaled, bool leastSquares) {
            return [&, factor, scaled, leastSquares](RefRecord const& r, StencilNode const& n) {
                double f = factor / h;
                if (scaled) f = std::clamp(double(data.scale[r.global]), 0.0, factor) / h;
                Mat<R> const& M = data.stress[r.global];
                double const K = degree == 2 ? 4 : 6;
                Vec3d out;
                for (int c = 0; c < 3; ++c) {
                    double x = 0;
                    for (int a = 0; a < 3; ++a) x += double(M.row[a][c]) * (leastSquares ? K * n.w * n.rel[a] : n.dw[a]);
                    out[c] = -f * x;
                }
                return out;
            };
        };
        // Takes a by value and sums b into it; nodes only in b start from zero.
        auto add = [](VecMap a, VecMap const& b) {
            for (auto const& [n, v] : b)
                for (int c = 0; c < 3; ++c) a[n][c] += v[c];
            return a;
        };
        GridChannel<Vec<R>> c("c", Vec<R>{}, grid);
        auto const v = data.velocityData.view();
        auto const a = data.affineData.view();
        auto const p = data.impulseData.uniformCapableView();
        auto const st = data.stressData.view();

        ASSERT_TRUE(s.transfer.splatPicMomentum(m, v, grid, c, R(0.5)));
        VecMap const picRef = referenceSplatVector(degree, ref, pic, allOf, 0.5);
        expectVectorsMatch(vectorValues(c, grid), picRef, tol);
        // The impulse adds to the PIC momentum left in c, so the expected map is their sum.
        ASSERT_TRUE(s.transfer.splatImpulse(m, p, grid, c, R(0.5)));
        expectVectorsMatch(vectorValues(c, grid), add(picRef, referenceSplatVector(degree, ref, impulse, allOf, 0.5)),
                           tol);
        // The masked PIC splat overwrites, so its reference stands alone.
        ASSERT_TRUE(s.transfer.splatMaskedPicMomentum(m, v, masks, grid, c, R(0.5)));
        VecMap const maskedPic = referenceSplatVector(degree, ref, pic, maskOf, 0.5);
        expectVectorsMatch(vectorValues(c, grid), maskedPic, tol);
        ASSERT_TRUE(s.transfer.splatMaskedImpulse(m, p, masks, grid, c, R(0.5)));
        expectVectorsMatch(vectorValues(c, grid), add(maskedPic, referenceSplatVector(degree, ref, impulse, maskOf, 0.5)),
                           tol);
        ASSERT_TRUE(s.transfer.splatApicMomentum(m, v, a, grid, c, R(0.5)));
        expectVectorsMatch(vectorValues(c, grid), referenceSplatVector(degree, ref, apic, allOf, 0.5), tol);
        ASSERT_TRUE(s.transfer.splatMaskedApicMomentum(m, v, a, masks, grid, c, R(0.5)));
        expectVectorsMatch(vectorValues(c, grid), referenceSplatVector(degree, ref, apic, maskOf, 0.5), tol);

        // The plain stress splat overwrites the APIC momentum left in c.
        ASSERT_TRUE(s.transfer.splatStress(st, grid, c, R(0.5)));
        VecMap const plain = referenceSplatVector(degree, ref, stress(1, false, false), allOf, 0.5);
        expectVectorsMatch(vectorValues(c, grid), plain, tol);
        // The scaled stress adds, with factor 2 and per-particle scales.
        ASSERT_TRUE(s.transfer.splatStress(R(2), st, grid, c, &scales, R(0.5)));
        VecMap const scaled = add(plain, referenceSplatVector(degree, ref, stress(2, true, false), allOf, 0.5));
        expectVectorsMatch(vectorValues(c, grid), scaled, tol);
        // The masked scaled stress adds once more on top of the previous two.
        ASSERT_TRUE(s.transfer.splatMaskedStress(R(2), st, masks, grid, c, &scales, R(0.5)));
        expectVectorsMatch(vectorValues(c, grid),
                           add(scaled, referenceSplatVector(degree, ref, stress(2, true, false), maskOf, 0.5)), tol);
        ASSERT_TRUE(s.transfer.splatLeastSquaresStress(st, grid, c));
        // Every record alike: inactive records count in full.
        expectVectorsMatch(vectorValues(c, grid), referenceSplatVector(degree, ref, stress(1, false, true), allOf, 1.0),
                           tol);
    }
}

/// A random vector field on the present tiles, and its map.
template <class R>
VecMap randomField(GridChannel<Vec<R>>& channel, Grid const& grid, uint64_t seed) {
    // Seeded, so the same seed fills the same values; returns a map of what was written.
    Random rng(seed);
    fill(channel, grid, [&](Node const&) {
        return Vec<R>{R(rng.uniform(-1, 1)), R(rng.uniform(-1, 1)), R(rng.uniform(-1, 1))};
    });
    return vectorValues(channel, grid);
}

TYPED_TEST(MomentumGather, GathersMatchTheReference) {
    using R = TypeParam;
    double const tol = std::is_same_v<R, float> ? 5e-5 : 1e-12;
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        double const h = 0.5;
        Scene<R> s(randomCloud(90 + degree, 8000), degree, float(h));
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        auto const& grid = s.setup.grid;
        ParticleData<R> data(s.cloud, 23);
        auto const ref = s.reference(degree);
        auto const ids = s.cloud.ids();
        std::size_t const n = data.n;
        GridChannel<Vec<R>> before("b", Vec<R>{}, grid), after("a", Vec<R>{}, grid);
        // Different seeds give distinct before and after fields.
        VecMap const bf = randomField(before, grid, 1), af = randomField(after, grid, 2);
        std::vector<Vec<R>> pic0(n);
        Random rng(4);
        for (auto& x : pic0) x = Vec<R>{R(rng.uniform(-1, 1)), R(rng.uniform(-1, 1)), R(rng.uniform(-1, 1))};
        // Factors in [-0.5, 2] include negatives, which count as 0. Rates in [-1, 4] fall both
        // below 0 and above the limit 2.
        std::vector<R> factors(n), rates(n);
        for (std::size_t g = 0; g < n; ++g) {
            factors[g] = R(rng.uniform(-0.5, 2));
            rates[g] = R(rng.uniform(-1, 4));
        }
        BlockedData<R> factorData(factors, s.cloud.blockSizes), rateData(rates, s.cloud.blockSizes);
        auto const masks = data.maskData.uniformCapableView();

        // Reference sums per particle: interpolation with masked substitutes, the affine
        // matrix, the masked gradient.
        struct Sums {
            Vec3d v{0, 0, 0};
            Mat3d B{};
            Mat3d G{};
        };
        // A node's field value is used when the gather is unmasked, when the particle's mask has
        // that node's bit, or when the mask holds the full stencil; otherwise own(particle) stands
        // in. v is the weighted sum. B uses 4 w rel / h for degree 2 and dw / h for degree 1. G
        // always uses dw / h.
        auto gather = [&](VecMap const& field, bool masked, std::function<Vec3d(uint64_t)> const& own) {
            std::map<uint64_t, Sums> out;
            referenceStencils(degree, ref, [&](RefRecord const& r, StencilNode const& sn) {
                bool const use = !masked || (data.mask[r.global] & (1u << sn.bit)) ||
                                 (data.mask[r.global] & Tarnis::fullStencilMask(degree)) ==
                                     Tarnis::fullStencilMask(degree);
                Vec3d const W = use ? field.at(sn.node) : own(r.global);
                Sums& o = out[r.global];
                for (int c = 0; c < 3; ++c) {
                    o.v[c] += sn.w * W[c];
                    for (int a = 0; a < 3; ++a) {
                        o.B[a][c] += (degree == 2 ? 4 * sn.w * sn.rel[a] : sn.dw[a]) * W[c] / h;
                        o.G[a][c] += sn.dw[a] * W[c] / h;
                    }
                }
            });
            return out;
        };
        std::size_t bad = 0;
        // Relative check against 1 + |want|; at most five failures are reported.
        auto check = [&](double got, double want, uint64_t g, char const* what) {
            if (!(std::fabs(got - want) <= tol * (1 + std::fabs(want))) && bad++ < 5)
                ADD_FAILURE() << what << " particle " << g << ": " << got << " vs " << want;
        };
        auto vel = [&](uint64_t g) { return ParticleData<R>::d(data.velocity[g]); };
        auto picOf = [&](uint64_t g) { return ParticleData<R>::d(pic0[g]); };

        for (bool masked : {false, true}) {
            SCOPED_TRACE(masked);
            // APIC.
            BlockedData<Vec<R>> vo(data.velocity, s.cloud.blockSizes);
            BlockedData<Mat<R>> ao(std::vector<Mat<R>>(n, Mat<R>{}), s.cloud.blockSizes);
            if (masked)
                ASSERT_TRUE(s.transfer.maskedApicToParticles(masks, after, grid, vo.mutableView(), ao.mutableView()));
            else
                ASSERT_TRUE(s.transfer.apicToParticles(after, grid, vo.mutableView(), ao.mutableView()));
            auto const apic = gather(af, masked, vel);
            for (uint64_t g = 0; g < n; ++g) {
                auto it = apic.find(g);
                // A particle with no reference record gets no gather and keeps its input.
                if (it == apic.end()) {
                    EXPECT_EQ(vo.at(ids[g]), data.velocity[g]);
                    continue;
                }
                for (int c = 0; c < 3; ++c) {
                    check(vo.at(ids[g])[c], it->second.v[c], g, "apic v");
                    for (int a = 0; a < 3; ++a) check(ao.at(ids[g])[a][c], it->second.B[a][c], g, "apic B");
                }
            }
            // Masked gradient.
            if (masked) {
                BlockedData<Mat<R>> go(std::vector<Mat<R>>(n, Mat<R>{}), s.cloud.blockSizes);
                ASSERT_TRUE(s.transfer.maskedFlipGradientToParticles(data.velocityData.view(), masks, after, grid,
                                                                     go.mutableView()));
                for (auto const& [g, o] : apic)
                    for (int a = 0; a < 3; ++a)
                        for (int c = 0; c < 3; ++c) check(go.at(ids[g])[a][c], o.G[a][c], g, "gradient");
            }
            // FLIP with per-particle rates and factors.
            R const rateLimit = R(2), ratio = R(0.8), share = R(0.3), rateScale = R(0.7);
            BlockedData<Vec<R>> fv(data.velocity, s.cloud.blockSizes), fp(pic0, s.cloud.blockSizes);
            if (masked)
                ASSERT_TRUE(s.transfer.maskedFlipToParticles(rateLimit, ratio, share, rateScale, masks,
                                                             factorData.view(), rateData.uniformCapableView(), before,
                                                             after, grid, fv.mutableView(), fp.mutableView()));
            else
                ASSERT_TRUE(s.transfer.flipToParticles(rateLimit, ratio, share, rateScale, factorData.view(),
                                                       rateData.uniformCapableView(), before, after, grid,
                                                       fv.mutableView(), fp.mutableView()));
            // The before field falls back to the velocity and the after field to the old PIC
            // velocity, as the masked FLIP gather does.
            auto const ub = gather(bf, masked, vel), ua = gather(af, masked, picOf);
            for (uint64_t g = 0; g < n; ++g) {
                if (!ua.count(g)) {
                    EXPECT_EQ(fv.at(ids[g]), data.velocity[g]);
                    EXPECT_EQ(fp.at(ids[g]), pic0[g]);
                    continue;
                }
                Vec3d const u0 = ub.at(g).v, u1 = ua.at(g).v, v = vel(g);
                // The rate is clamped to [0, 2], then b = 1 / (1 + r 0.7 max(f, 0)); r = 1 and f =
                // 1 give b = 1 / 1.7, about 0.588.
                double const r = std::clamp(double(rates[g]), 0.0, 2.0);
                double b = 1 / (1 + r * 0.7 * std::max(double(factors[g]), 0.0));
                Vec3d flip, dev;
                for (int c = 0; c < 3; ++c) {
                    flip[c] = v[c] + (u1[c] - u0[c]);
                    dev[c] = flip[c] - u1[c];
                }
                auto len = [](Vec3d const& x) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); };
                // The FLIP velocity's deviation from u1 is weighed against 0.8 |u1|.
                double const lhs = len(dev), rhs = 0.8 * len(u1);
                if (std::fabs(lhs - rhs) < 1e-3 * (1 + rhs)) continue; // too close to the threshold to judge
                // A straying particle caps b at 1 - share = 0.7.
                if (lhs >= rhs) b = std::min(b, 0.7);
                for (int c = 0; c < 3; ++c) {
                    // The PIC output is the interpolated after velocity u1.
                    check(fp.at(ids[g])[c], u1[c], g, "pic");
                    check(fv.at(ids[g])[c], (1 - b) * u1[c] + b * flip[c], g, "flip");
                }
            }
        }
        EXPECT_EQ(bad, 0u);
    }
}

// ---- FLIP blend ----------------------------------------------------------------------

/// One quadratic particle at the origin (weights 1/8, 3/4, 1/8: exact sums) in constant
/// before and after fields.
template <class R>
struct FlipCase {
    // Both fields are constant and the weights are exact, so the interpolated before and after
    // velocities are exactly before0 and after0. The factor is 1 and the PIC output starts at
    // zero.
    FlipCase(Vec<R> before0, Vec<R> after0, Vec<R> v0)
        : s(handCloud({{0, 0, 0}}, {1.0}, {true}), 2), before("b", before0, s.setup.grid), after("a", after0, s.setup.grid),
          v(std::vector<Vec<R>>{v0}), pic(std::vector<Vec<R>>{Vec<R>{}}), factor(std::vector<R>{R(1)}) {
        EXPECT_TRUE(s.bin(2));
        EXPECT_TRUE(s.splat(R(0)));
        fill(before, s.setup.grid, [&](Node const&) { return before0; });
        fill(after, s.setup.grid, [&](Node const&) { return after0; });
    }
    // Returns the particle's new velocity; the PIC output stays in pic.
    Vec<R> run(R rateLimit, R ratio, R share, R rateScale,
               Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<R const>> const& rates) {
        EXPECT_TRUE(s.transfer.flipToParticles(rateLimit, ratio, share, rateScale, factor.view(), rates, before, after,
                                               s.setup.grid, v.mutableView(), pic.mutableView()));
        return v.blocks()[0][0];
    }
    Scene<R> s;
    GridChannel<Vec<R>> before, after;
    BlockedData<Vec<R>> v, pic;
    BlockedData<R> factor;
};

TYPED_TEST(MomentumGather, FlipBlendCases) {
    using R = TypeParam;
    auto const noRates = emptyView<Tarnis::PossiblyUniformIterator<R const>>();
    Vec<R> const u0{R(1), R(0), R(0)}, u1{R(2), R(1), R(0)}, vp{R(1.5), R(0.5), R(0.25)};
    Vec<R> const flip{R(2.5), R(1.5), R(0.25)}; // vp + (u1 - u0)
    {
        // rateLimit 0: pure FLIP for a particle that does not stray (|flip - u1| = 0.75 < 2 |u1|).
        FlipCase<R> f(u0, u1, vp);
        // rateLimit 0 clamps every rate to 0, so b = 1. The deviation 0.75 is below 2 |u1| = 2
        // sqrt 5, giving pure FLIP.
        EXPECT_EQ(f.run(R(0), R(2), R(1), R(1), noRates), flip);
        EXPECT_EQ(f.pic.blocks()[0][0], u1);
    }
    // share is clamped to [0, 1]: 2 acts as 1 and gives b 0, -1 acts as 0 and gives b 1, and 0.25
    // gives b 0.75.
    for (auto [share, want] : {std::pair<double, double>{1.0, 0.0}, {2.0, 0.0}, {0.25, 0.75}, {0.0, 1.0}, {-1.0, 1.0}}) {
        // deviationRatio 0: every particle strays, b = min(1, 1 - clamped share).
        FlipCase<R> f(u0, u1, vp);
        Vec<R> const got = f.run(R(0), R(0), R(share), R(1), noRates);
        R const b = R(want), a = R(1) - b;
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got[c], a * u1[c] + b * flip[c]) << share;
    }
    {
        // Rates clamped to [0, rateLimit]: b = 1 / (1 + r * rateScale * f).
        for (auto [rate, r] : {std::pair<double, double>{0.5, 0.5}, {9.0, 2.0}, {-3.0, 0.0}}) {
            FlipCase<R> f(u0, u1, vp);
            R const y = R(rate);
            Vec<R> const got = f.run(R(2), R(100), R(1), R(0.5), uniformView(&y, 1));
            R const b = R(1) / (R(1) + R(r) * R(0.5) * R(1)), a = R(1) - b;
            for (int c = 0; c < 3; ++c) EXPECT_EQ(got[c], a * u1[c] + b * flip[c]) << rate;
        }
        // An empty rate view means rateLimit; a negative factor means 0 (pure FLIP).
        FlipCase<R> f(u0, u1, vp);
        // With no rates r is rateLimit 2, so b = 1 / (1 + 2 x 0.5 x 1) = 0.5.
        R const b = R(1) / (R(1) + R(2) * R(0.5) * R(1)), a = R(1) - b;
        Vec<R> const got = f.run(R(2), R(100), R(1), R(0.5), noRates);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got[c], a * u1[c] + b * flip[c]);
        FlipCase<R> g(u0, u1, vp);
        // A factor of -4 counts as 0, making b = 1.
        g.factor.blocks()[0][0] = R(-4);
        EXPECT_EQ(g.run(R(2), R(100), R(1), R(0.5), noRates), flip);
    }
    {
        // Zero after and zero FLIP velocity: 0 >= 0 counts as straying.
        FlipCase<R> f(u0, Vec<R>{}, u0);
        // Here flip = u0 + (0 - u0) = 0 and u1 = 0, so b = 1 - share = 0 and the result is zero.
        EXPECT_EQ(f.run(R(0), R(1), R(1), R(1), noRates), Vec<R>{});
        // The same constant before and after: the particle keeps its velocity, PIC gets the constant.
        FlipCase<R> g(u1, u1, vp);
        // flip = vp + (u1 - u1) = vp. Ratio 100 keeps the particle from straying, and rateLimit 0
        // gives b = 1.
        EXPECT_EQ(g.run(R(0), R(100), R(1), R(1), noRates), vp);
        EXPECT_EQ(g.pic.blocks()[0][0], u1);
    }
    {
        // Masked: all bits clear reads the particle's own values, all bits set is the plain gather.
        FlipCase<R> f(u0, u1, vp), g(u0, u1, vp);
        // An old PIC velocity of (3, 3, 3), which the masked gather reads as the particle's own
        // after value.
        f.pic.blocks()[0][0] = Vec<R>{R(3), R(3), R(3)};
        unsigned int const none = 0, all = ~0u;
        ASSERT_TRUE(f.s.transfer.maskedFlipToParticles(R(0), R(100), R(1), R(1), uniformView(&none, 1), f.factor.view(),
                                                       noRates, f.before, f.after, f.s.setup.grid, f.v.mutableView(),
                                                       f.pic.mutableView()));
        // u_before = v, u_after = the old PIC velocity: the FLIP velocity is the old PIC velocity.
        EXPECT_EQ(f.v.blocks()[0][0], (Vec<R>{R(3), R(3), R(3)}));
        ASSERT_TRUE(g.s.transfer.maskedFlipToParticles(R(0), R(100), R(1), R(1), uniformView(&all, 1), g.factor.view(),
                                                       noRates, g.before, g.after, g.s.setup.grid, g.v.mutableView(),
                                                       g.pic.mutableView()));
        // With all bits set the masked gather equals the plain one and gives flip.
        EXPECT_EQ(g.v.blocks()[0][0], flip);
        BlockedData<Mat<R>> m(std::vector<Mat<R>>{Mat<R>::identity()});
        // With no bits, every node reads the particle's own constant velocity, so the gradient is
        // zero and replaces the identity.
        ASSERT_TRUE(g.s.transfer.maskedFlipGradientToParticles(g.v.view(), uniformView(&none, 1), g.after, g.s.setup.grid,
                                                               m.mutableView()));
        EXPECT_EQ(m.blocks()[0][0], Mat<R>::zero());
        BlockedData<Vec<R>> av(std::vector<Vec<R>>{vp});
        // Masked APIC with no bits: the particle's own vp, weighted to sum one, comes back as vp,
        // and the affine matrix is zero.
        ASSERT_TRUE(g.s.transfer.maskedApicToParticles(uniformView(&none, 1), g.after, g.s.setup.grid, av.mutableView(),
                                                       m.mutableView()));
        EXPECT_EQ(av.blocks()[0][0], vp);
        EXPECT_EQ(m.blocks()[0][0], Mat<R>::zero());
    }
}

// A constant field gives zero affine matrices. The field 3 i along x rises 3 per node, which is 3
// / 0.5 = 6 per unit length and appears only at entry [0][0]. Both degrees reproduce linear
// fields.
TYPED_TEST(MomentumGather, ApicOfConstantAndLinearChannels) {
    using R = TypeParam;
    for (int degree = 1; degree <= 2; ++degree) {
        Scene<R> s(randomCloud(110 + degree, 500, cleanShape()), degree, 0.5f);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        auto const& grid = s.setup.grid;
        GridChannel<Vec<R>> c("c", Vec<R>{}, grid);
        std::size_t const n = s.cloud.size();
        BlockedData<Vec<R>> v(std::vector<Vec<R>>(n, Vec<R>{}), s.cloud.blockSizes);
        BlockedData<Mat<R>> a(std::vector<Mat<R>>(n, Mat<R>{}), s.cloud.blockSizes);
        double const tol = std::is_same_v<R, float> ? 1e-5 : 1e-12;
        for (bool linear : {false, true}) {
            fill(c, grid, [&](Node const& node) {
                return linear ? Vec<R>{R(3 * node[0]), R(0), R(0)} : Vec<R>{R(1), R(-2), R(0.5)};
            });
            ASSERT_TRUE(s.transfer.apicToParticles(c, grid, v.mutableView(), a.mutableView()));
            for (Tarnis::BlockId const id : s.cloud.ids())
                for (int r = 0; r < 3; ++r)
                    for (int q = 0; q < 3; ++q) {
                        double const want = linear && r == 0 && q == 0 ? 3 / 0.5 : 0.0;
                        ASSERT_NEAR(a.at(id)[r][q], want, tol * 100) << degree << " " << linear;
                    }
        }
    }
}

// ---- Threads and bad input ----------------------------------------------------------

TYPED_TEST(MomentumGather, IdenticalResultsWithOneTwoAndFourThreads) {
    using R = TypeParam;
    // Results are kept as raw bytes and compared exactly, so any change in summation order between
    // thread counts would show.
    for (int degree = 1; degree <= 2; ++degree) {
        SCOPED_TRACE(degree);
        Cloud const cloud = randomCloud(120 + degree, 8000);
        std::vector<std::vector<char>> first;
        for (int threads : kThreadCounts) {
            // Caps TBB's parallelism at the tested count until limit goes out of scope at the end
            // of the iteration.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
            std::vector<std::vector<char>> results;
            withThreads(threads, [&] {
                Scene<R> s(cloud, degree, 0.5f);
                ASSERT_TRUE(s.bin(degree));
                ASSERT_TRUE(s.splat(R(0.5)));
                auto const& grid = s.setup.grid;
                ParticleData<R> data(cloud, 29);
                auto const masks = data.maskData.uniformCapableView();
                // Copies the bytes of any contiguous container into results.
                auto keep = [&](auto const& values) {
                    char const* p = reinterpret_cast<char const*>(values.data());
                    results.emplace_back(p, p + values.size() * sizeof(values[0]));
                };
                GridChannel<Vec<R>> c("c", Vec<R>{}, grid), after("a", Vec<R>{}, grid);
                ASSERT_TRUE(s.transfer.splatApicMomentum(s.views->mass, data.velocityData.view(),
                                                         data.affineData.view(), grid, c, R(0.5)));
                keep(vectorBits(c, grid));
                ASSERT_TRUE(s.transfer.splatMaskedPicMomentum(s.views->mass, data.velocityData.view(), masks, grid, c,
                                                              R(0.5)));
                ASSERT_TRUE(s.transfer.splatImpulse(s.views->mass, data.impulseData.uniformCapableView(), grid, c,
                                                    R(0.5)));
                keep(vectorBits(c, grid));
                ASSERT_TRUE(s.transfer.splatStress(data.stressData.view(), grid, c, R(0.5)));
                keep(vectorBits(c, grid));
                ASSERT_TRUE(s.transfer.splatMaskedStress(R(1), data.stressData.view(), masks, grid, c, nullptr, R(0)));
                ASSERT_TRUE(s.transfer.splatLeastSquaresStress(data.stressData.view(), grid, c));
                keep(vectorBits(c, grid));
                randomField(after, grid, 5);
                BlockedData<Vec<R>> v(data.velocity, cloud.blockSizes), p(data.impulse, cloud.blockSizes);
                BlockedData<Mat<R>> a(data.affine, cloud.blockSizes);
                BlockedData<R> factors(std::vector<R>(cloud.size(), R(1)), cloud.blockSizes);
                auto const noRates = emptyView<Tarnis::PossiblyUniformIterator<R const>>();
                ASSERT_TRUE(s.transfer.maskedFlipToParticles(R(1), R(0.5), R(0.5), R(1), masks, factors.view(), noRates,
                                                             c, after, grid, v.mutableView(), p.mutableView()));
                ASSERT_TRUE(s.transfer.maskedApicToParticles(masks, after, grid, v.mutableView(), a.mutableView()));
                // Each block of the particle outputs is kept separately.
                for (auto* blocks : {&v.blocks(), &p.blocks()})
                    for (auto const& b : *blocks) keep(std::vector<Vec<R>>(b.data(), b.data() + b.size()));
                for (auto const& b : a.blocks()) keep(std::vector<Mat<R>>(b.data(), b.data() + b.size()));
            });
            // The one-thread results are the baseline that every other count must equal byte for
            // byte.
            if (threads == 1)
                first = results;
            else
                EXPECT_TRUE(results == first) << threads << " threads";
        }
    }
}

TYPED_TEST(MomentumGather, RefusedCallsChangeNothing) {
    using R = TypeParam;
    Scene<R> s(randomCloud(130, 500), 2);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(0)));
    auto const& grid = s.setup.grid;
    ParticleData<R> data(s.cloud, 31);
    GridChannel<Vec<R>> c("c", Vec<R>{R(7), R(7), R(7)}, grid);
    // Every voxel holds 7, so a write by a refused call would show.
    fill(c, grid, [](Node const&) { return Vec<R>{R(7), R(7), R(7)}; });
    auto const channel = vectorBits(c, grid);
    BlockedData<Vec<R>> v(data.velocity, s.cloud.blockSizes), p(data.impulse, s.cloud.blockSizes);
    BlockedData<Mat<R>> a(data.affine, s.cloud.blockSizes);
    BlockedData<R> factors(std::vector<R>(s.cloud.size(), R(1)), s.cloud.blockSizes);
    // One element short in the last block.
    std::vector<std::size_t> shortSizes = s.cloud.blockSizes;
    shortSizes.back() -= 1;
    std::vector<R> shortMass(s.cloud.mass.begin(), s.cloud.mass.end() - 1);
    BlockedData<R> shortData(shortMass, shortSizes);
    auto const masks = data.maskData.uniformCapableView();
    auto const noRates = emptyView<Tarnis::PossiblyUniformIterator<R const>>();
    auto const vv = data.velocityData.view();
    auto const av = data.affineData.view();
    auto const sv = data.stressData.view();
    auto const iv = data.impulseData.uniformCapableView();
    // Refused calls must not grow the scratch buffer either.
    std::size_t const scratch = s.transfer.scratchCapacity();
    auto untouched = [&] {
        EXPECT_TRUE(sameBits(vectorBits(c, grid), channel));
        for (Tarnis::BlockId const id : s.cloud.ids()) {
            ASSERT_EQ(v.at(id), data.velocityData.at(id));
            ASSERT_EQ(p.at(id), data.impulseData.at(id));
            ASSERT_EQ(a.at(id), data.affineData.at(id));
        }
        EXPECT_EQ(s.transfer.scratchCapacity(), scratch);
    };
    // The given view is passed as mass to the splats and as factors to the FLIP gathers, so each
    // of those calls must check its length.
    auto everything = [&](auto const& mass) {
        EXPECT_FALSE(s.transfer.splatPicMomentum(mass, vv, grid, c, R(0)));
        EXPECT_FALSE(s.transfer.splatMaskedPicMomentum(mass, vv, masks, grid, c, R(0)));
        EXPECT_FALSE(s.transfer.splatApicMomentum(mass, vv, av, grid, c, R(0)));
        EXPECT_FALSE(s.transfer.splatMaskedApicMomentum(mass, vv, av, masks, grid, c, R(0)));
        EXPECT_FALSE(s.transfer.splatImpulse(mass, iv, grid, c, R(0)));
        EXPECT_FALSE(s.transfer.splatMaskedImpulse(mass, iv, masks, grid, c, R(0)));
        EXPECT_FALSE(s.transfer.flipToParticles(R(1), R(1), R(1), R(1), mass, noRates, c, c, grid, v.mutableView(),
                                                p.mutableView()));
        EXPECT_FALSE(s.transfer.maskedFlipToParticles(R(1), R(1), R(1), R(1), masks, mass, noRates, c, c, grid,
                                                      v.mutableView(), p.mutableView()));
    };
    everything(shortData.view());
    untouched();
    // With degree 0 or 3, every call here, stress splats and gathers included, is refused with
    // channel, outputs and scratch unchanged.
    for (int degree : {0, 3}) {
        s.transfer.setInterpolationDegree(degree);
        everything(s.views->mass);
        EXPECT_FALSE(s.transfer.splatStress(sv, grid, c, R(0)));
        EXPECT_FALSE(s.transfer.splatStress(R(1), sv, grid, c, nullptr, R(0)));
        EXPECT_FALSE(s.transfer.splatMaskedStress(R(1), sv, masks, grid, c, nullptr, R(0)));
        EXPECT_FALSE(s.transfer.splatLeastSquaresStress(sv, grid, c));
        EXPECT_FALSE(s.transfer.maskedFlipGradientToParticles(vv, masks, c, grid, a.mutableView()));
        EXPECT_FALSE(s.transfer.apicToParticles(c, grid, v.mutableView(), a.mutableView()));
        EXPECT_FALSE(s.transfer.maskedApicToParticles(masks, c, grid, v.mutableView(), a.mutableView()));
        untouched();
    }
}

TYPED_TEST(MomentumGather, BinsThatNoMassSplatFollowedAreRefused) {
    // A binning replaces the bins; until a mass splat rebuilds the bin flags for them,
    // the flags describe other bins. With more bins than flags every other splat and
    // every gather would read flags past their end: each is refused, writing nothing,
    // and works again once the mass splat has run.
    using R = TypeParam;
    Scene<R> s(randomCloud(140, 40), 2);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(0)));
    // A much larger cloud is binned with no mass splat after it, so the flags still describe the
    // 40-particle bins.
    s.setCloud(randomCloud(141, 3000));
    ASSERT_TRUE(s.bin(2));
    // Precondition of the test: more bins than flags.
    ASSERT_GT(s.transfer.bins.binCount(), s.transfer.binFlags.size());
    auto const& grid = s.setup.grid;
    ParticleData<R> data(s.cloud, 32);
    GridChannel<Vec<R>> c("c", Vec<R>{R(7), R(7), R(7)}, grid);
    GridChannel<R> scalar("scalar", R(7), grid);
    fill(c, grid, [](Node const&) { return Vec<R>{R(7), R(7), R(7)}; });
    auto const channel = vectorBits(c, grid);
    auto const scalarBits = channelBits(scalar, grid);
    BlockedData<Vec<R>> v(data.velocity, s.cloud.blockSizes), p(data.impulse, s.cloud.blockSizes);
    BlockedData<Mat<R>> a(data.affine, s.cloud.blockSizes);
    // Every scalar output starts at 5, so a write by a refused call would show.
    BlockedData<R> out(std::vector<R>(s.cloud.size(), R(5)), s.cloud.blockSizes);
    auto const masks = data.maskData.uniformCapableView();
    auto const noRates = emptyView<Tarnis::PossiblyUniformIterator<R const>>();
    auto const mass = s.views->mass;
    auto const vv = data.velocityData.view();
    auto const av = data.affineData.view();
    auto const sv = data.stressData.view();
    auto const iv = data.impulseData.uniformCapableView();
    auto calls = [&] {
        // Collecting every result first runs all calls before any check, so one unexpected result
        // cannot skip the rest.
        std::vector<bool> results = {
            s.transfer.splatPicMomentum(mass, vv, grid, c, R(0)),
            s.transfer.splatMaskedPicMomentum(mass, vv, masks, grid, c, R(0)),
            s.transfer.splatApicMomentum(mass, vv, av, grid, c, R(0)),
            s.transfer.splatMaskedApicMomentum(mass, vv, av, masks, grid, c, R(0)),
            s.transfer.splatImpulse(mass, iv, grid, c, R(0)),
            s.transfer.splatMaskedImpulse(mass, iv, masks, grid, c, R(0)),
            s.transfer.splatStress(sv, grid, c, R(0)),
            s.transfer.splatStress(R(1), sv, grid, c, nullptr, R(0)),
            s.transfer.splatMaskedStress(R(1), sv, masks, grid, c, nullptr, R(0)),
            s.transfer.splatLeastSquaresStress(sv, grid, c),
            s.transfer.splatRelativePosition(mass, grid, c),
            s.transfer.splatSurface(data.scaleData.uniformCapableView(), grid, scalar),
            s.transfer.interpolateToParticles(c, grid, v.mutableView()),
            s.transfer.interpolateToParticles(scalar, grid, out.mutableView()),
            s.transfer.gradientToParticles(scalar, grid, v.mutableView()),
            s.transfer.gradientToParticles(c, grid, a.mutableView()),
            s.transfer.flipToParticles(R(1), R(1), R(1), R(1), mass, noRates, c, c, grid, v.mutableView(),
                                       p.mutableView()),
            s.transfer.maskedFlipToParticles(R(1), R(1), R(1), R(1), masks, mass, noRates, c, c, grid,
                                             v.mutableView(), p.mutableView()),
            s.transfer.maskedFlipGradientToParticles(vv, masks, c, grid, a.mutableView()),
            s.transfer.apicToParticles(c, grid, v.mutableView(), a.mutableView()),
            s.transfer.maskedApicToParticles(masks, c, grid, v.mutableView(), a.mutableView())};
        return results;
    };
    for (bool ok : calls()) EXPECT_FALSE(ok);
    EXPECT_TRUE(sameBits(vectorBits(c, grid), channel));
    EXPECT_TRUE(sameBits(channelBits(scalar, grid), scalarBits));
    for (Tarnis::BlockId const id : s.cloud.ids()) {
        ASSERT_EQ(v.at(id), data.velocityData.at(id));
        ASSERT_EQ(p.at(id), data.impulseData.at(id));
        ASSERT_EQ(a.at(id), data.affineData.at(id));
        ASSERT_EQ(out.at(id), R(5));
    }
    // Once the mass splat has rebuilt the flags, every call succeeds.
    ASSERT_TRUE(s.splat(R(0)));
    for (bool ok : calls()) EXPECT_TRUE(ok);
}

} // namespace
