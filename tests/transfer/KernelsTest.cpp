/*
 * Checks the degree 1 and 2 weight and derivative kernels in float and double, the mapping of a
 * coordinate to a base node, offset and five-node bin, the window index and bit helpers, the
 * bin-origin hash, and the run-based splat against per-record splats. Hand values pin exact
 * outputs, and seeded random sweeps check invariants. plainMapAxis is a floor-based reference that
 * mapAxis must match field by field. Bins are five nodes wide, with origins where origin + 2 is a
 * multiple of 5, so base -1 sits in bin -2..2 at local slot 1 and base 3 opens bin 3..7.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mpm/transfer/Kernels.h"
#include "mpm/transfer/detail/SplatScheme.h"
#include "tests/support/ThreadCounts.h"

namespace {

using Tarnis::AxisStencil;
using Tarnis::mapAxis;

// The typed fixture runs every KernelTyped test once for float and once for double.
template <class Real>
class KernelTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelTyped, Precisions);

// The expected degree-2 numbers fit 0.5(1.5-d)^2, 0.75-(d-1)^2 and 0.5(d-0.5)^2. At d = 1 these
// give 0.125, 0.75 and 0.125, and at d = 0.5 the last weight drops to 0. Every value is exact in
// binary, so EXPECT_EQ is used.
TYPED_TEST(KernelTyped, QuadraticHandValues) {
    using Real = TypeParam;
    Real w[3], g[3];
    Tarnis::kernelWeights<Real, 2>(Real(1.0), w);
    EXPECT_EQ(w[0], Real(0.125));
    EXPECT_EQ(w[1], Real(0.75));
    EXPECT_EQ(w[2], Real(0.125));
    Tarnis::kernelWeights<Real, 2>(Real(0.5), w);
    EXPECT_EQ(w[0], Real(0.5));
    EXPECT_EQ(w[1], Real(0.5));
    EXPECT_EQ(w[2], Real(0.0));
    Tarnis::kernelDerivatives<Real, 2>(Real(1.0), g);
    EXPECT_EQ(g[0], Real(-0.5));
    EXPECT_EQ(g[1], Real(0.0));
    EXPECT_EQ(g[2], Real(0.5));
    // The derivatives at d = 0.75 are -(1.5-0.75) = -0.75, -2(0.75-1) = 0.5 and 0.75-0.5 = 0.25.
    Tarnis::kernelDerivatives<Real, 2>(Real(0.75), g);
    EXPECT_EQ(g[0], Real(-0.75));
    EXPECT_EQ(g[1], Real(0.5));
    EXPECT_EQ(g[2], Real(0.25));
}

// The degree-1 weights match 1 - d and d, so d = 0.25 gives 0.75 and 0.25, and the derivatives are
// -1 and 1.
TYPED_TEST(KernelTyped, LinearHandValues) {
    using Real = TypeParam;
    Real w[2], g[2];
    Tarnis::kernelWeights<Real, 1>(Real(0.25), w);
    EXPECT_EQ(w[0], Real(0.75));
    EXPECT_EQ(w[1], Real(0.25));
    Tarnis::kernelDerivatives<Real, 1>(Real(0.25), g);
    EXPECT_EQ(g[0], Real(-1));
    EXPECT_EQ(g[1], Real(1));
}

TYPED_TEST(KernelTyped, PartitionOfUnityAndZeroDerivativeSum) {
    using Real = TypeParam;
    TestSupport::Random rng(11);
    Real const tol = std::is_same_v<Real, float> ? Real(4e-7) : Real(1e-15);
    for (int n = 0; n < 10000; ++n) {
        Real w[3], g[3];
        // d1 covers [0, 1] and d2 covers [0.5, 1.5], the offset ranges that LocalBaseAlwaysInBin
        // checks for mapAxis at degree 1 and degree 2.
        Real const d1 = Real(rng.uniform(0.0, 1.0));
        Tarnis::kernelWeights<Real, 1>(d1, w);
        Tarnis::kernelDerivatives<Real, 1>(d1, g);
        EXPECT_NEAR(w[0] + w[1], Real(1), tol);
        // This sum is checked exactly because -1 + 1 has no rounding.
        EXPECT_EQ(g[0] + g[1], Real(0));
        Real const d2 = Real(rng.uniform(0.5, 1.5));
        Tarnis::kernelWeights<Real, 2>(d2, w);
        Tarnis::kernelDerivatives<Real, 2>(d2, g);
        EXPECT_NEAR(w[0] + w[1] + w[2], Real(1), tol);
        EXPECT_NEAR(g[0] + g[1] + g[2], Real(0), 2 * tol);
        // Only the degree-2 call fills all three entries, so the sign check runs after it.
        for (Real wi : w) EXPECT_GE(wi, Real(0));
        // The middle weight is the stated closed form 0.75 - (d - 1)^2.
        EXPECT_NEAR(w[1], Real(0.75) - (d2 - 1) * (d2 - 1), tol);
        // Derivatives are the derivatives of the weights (central difference).
        Real const h = std::is_same_v<Real, float> ? Real(1e-2) : Real(1e-3);
        Real wp[3], wm[3];
        Tarnis::kernelWeights<Real, 2>(d2 + h, wp);
        Tarnis::kernelWeights<Real, 2>(d2 - h, wm);
        // A quadratic's central difference is exact apart from rounding, so the bound mostly
        // absorbs the cancellation in wp - wm. That is why float uses a larger h.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], (wp[i] - wm[i]) / (2 * h), 50 * tol + h * h);
    }
}

// Degree 2 subtracts 0.5 before flooring: floor(-0.5) = -1 and the offset is 0 - (-1) = 1. Base -1
// falls in the bin that starts at -2, at local slot 1.
TEST(MapAxis, QuadraticAtZero) {
    AxisStencil s;
    ASSERT_TRUE(mapAxis(2, 0.0f, s));
    EXPECT_EQ(s.base, -1);
    EXPECT_EQ(s.offset, 1.0f);
    EXPECT_EQ(s.origin, -2);
    EXPECT_EQ(s.local, 1);
}

// 2.999 floors to 2, the last slot (4) of bin -2..2. 3.0 floors to 3, which opens the next bin at
// local 0.
TEST(MapAxis, LinearBinBoundary) {
    AxisStencil s;
    ASSERT_TRUE(mapAxis(1, 2.999f, s));
    EXPECT_EQ(s.base, 2);
    EXPECT_EQ(s.origin, -2);
    EXPECT_EQ(s.local, 4);
    ASSERT_TRUE(mapAxis(1, 3.0f, s));
    EXPECT_EQ(s.base, 3);
    EXPECT_EQ(s.origin, 3);
    EXPECT_EQ(s.local, 0);
}

TEST(MapAxis, QuadraticMixedAxes) {
    // Tile-space (1.2, -0.3, 7.0): base (0, -1, 6), offsets (1.2, 0.7, 1.0),
    // bin origin (-2, -2, 3), local base (2, 1, 3).
    float const x[3] = {1.2f, -0.3f, 7.0f};
    int const base[3] = {0, -1, 6}, origin[3] = {-2, -2, 3}, local[3] = {2, 1, 3};
    // The y offset is written as the same float subtraction that mapAxis must produce, so the
    // exact comparison holds. The EXPECT_NEAR below then ties it to 0.7.
    float const offset[3] = {1.2f, -0.3f - -1.0f, 1.0f};
    for (int a = 0; a < 3; ++a) {
        AxisStencil s;
        ASSERT_TRUE(mapAxis(2, x[a], s));
        EXPECT_EQ(s.base, base[a]);
        EXPECT_EQ(s.offset, offset[a]);
        EXPECT_NEAR(s.offset, a == 1 ? 0.7f : x[a] - base[a], 1e-6f);
        EXPECT_EQ(s.origin, origin[a]);
        EXPECT_EQ(s.local, local[a]);
    }
}

// Truncation would send -0.25 to base 0, while floor gives -1 with offset 0.75. -2.5 floors to -3,
// the top slot of bin -7..-3.
TEST(MapAxis, NegativeCoordinatesUseFloorNotTruncation) {
    AxisStencil s;
    ASSERT_TRUE(mapAxis(1, -0.25f, s));
    EXPECT_EQ(s.base, -1);
    EXPECT_EQ(s.offset, 0.75f);
    EXPECT_EQ(s.origin, -2);
    EXPECT_EQ(s.local, 1);
    ASSERT_TRUE(mapAxis(1, -2.5f, s));
    EXPECT_EQ(s.base, -3);
    EXPECT_EQ(s.origin, -7);
    EXPECT_EQ(s.local, 4);
}

TEST(MapAxis, AcceptedRangeLimits) {
    AxisStencil s;
    // Base node 610351560 is accepted for degree 1 and refused for degree 2. In float that
    // base is not representable: check the limits through the double test directly below.
    EXPECT_EQ(Tarnis::binOriginOf(610351560), 610351558);
    EXPECT_EQ(Tarnis::binOriginOf(-610351562), -610351562);
    EXPECT_EQ(Tarnis::binOriginOf(610351561), 610351558);
    // The highest float below the degree-1 limit and the first one past it.
    float const below = 610351552.0f; // representable, b + 1 <= 610351561
    ASSERT_TRUE(mapAxis(1, below, s));
    EXPECT_EQ(s.base, 610351552);
    EXPECT_EQ(s.origin + s.local, s.base);
    EXPECT_GE(s.local, 0);
    EXPECT_LE(s.local, 4);
    EXPECT_FALSE(mapAxis(1, 610351616.0f, s));
    EXPECT_FALSE(mapAxis(2, 610351616.0f, s));
    ASSERT_TRUE(mapAxis(1, -610351552.0f, s));
    EXPECT_FALSE(mapAxis(1, -610351616.0f, s));
    // NaN, the infinities and 3e38 are refused. A denormal floors normally: 1e-40 - 0.5 floors to
    // -1.
    EXPECT_FALSE(mapAxis(1, std::nanf(""), s));
    EXPECT_FALSE(mapAxis(2, INFINITY, s));
    EXPECT_FALSE(mapAxis(2, -INFINITY, s));
    EXPECT_FALSE(mapAxis(2, 3e38f, s));
    ASSERT_TRUE(mapAxis(2, 1e-40f, s)); // denormal: base -1
    EXPECT_EQ(s.base, -1);
}

TEST(MapAxis, LocalBaseAlwaysInBin) {
    TestSupport::Random rng(3);
    for (int n = 0; n < 100000; ++n) {
        float const x = float(rng.uniform(-1e6, 1e6));
        for (int degree = 1; degree <= 2; ++degree) {
            AxisStencil s;
            ASSERT_TRUE(mapAxis(degree, x, s));
            ASSERT_GE(s.local, 0);
            ASSERT_LE(s.local, 4);
            // The cast to int64_t keeps origin + 2 clear of int overflow. A negative remainder
            // does no harm because only zero is tested.
            ASSERT_EQ((int64_t(s.origin) + 2) % 5, 0);
            ASSERT_EQ(s.origin + s.local, s.base);
            float const lo = degree == 1 ? 0.0f : 0.5f;
            ASSERT_GE(s.offset, lo);
            ASSERT_LE(s.offset, lo + 1.0f);
        }
    }
}

TEST(Window, IndexingFlagsAndMasks) {
    // The window spans a five-node bin plus the stencil reach from its last slot: 4 + 2 = 6 nodes
    // for degree 1 and 4 + 3 = 7 for degree 2.
    EXPECT_EQ(Tarnis::windowWidth(1), 6);
    EXPECT_EQ(Tarnis::windowWidth(2), 7);
    // windowIndex(n, i, j, k) behaves as (i*n + j)*n + k, so (6, 5, 5, 5) gives 5*36 + 5*6 + 5 =
    // 215.
    EXPECT_EQ(Tarnis::windowIndex(7, 0, 0, 1), 1);
    EXPECT_EQ(Tarnis::windowIndex(7, 0, 1, 0), 7);
    EXPECT_EQ(Tarnis::windowIndex(7, 1, 0, 0), 49);
    EXPECT_EQ(Tarnis::windowIndex(6, 5, 5, 5), 215);
    // subBlockBit gives 4i + 2j + k. stencilBit uses base degree + 1, so (2, 2, 2, 2) gives 2*9 +
    // 2*3 + 2 = 26, and the full masks have 8 and 27 bits set.
    EXPECT_EQ(Tarnis::subBlockBit(1, 0, 0), 4);
    EXPECT_EQ(Tarnis::subBlockBit(0, 1, 0), 2);
    EXPECT_EQ(Tarnis::subBlockBit(0, 0, 1), 1);
    EXPECT_EQ(Tarnis::stencilBit(2, 2, 2, 2), 26);
    EXPECT_EQ(Tarnis::stencilBit(2, 1, 0, 0), 9);
    EXPECT_EQ(Tarnis::stencilBit(1, 1, 1, 1), 7);
    EXPECT_EQ(Tarnis::stencilBit(1, 1, 0, 0), 4);
    EXPECT_EQ(Tarnis::fullStencilMask(1), 0xFFu);
    EXPECT_EQ(Tarnis::fullStencilMask(2), (1u << 27) - 1);
}

TEST(BinIndexHash, MatchesTheStatedFormula) {
    Tarnis::BinOriginHash h;
    // The origin (0, 0, 0) hashes to 0. The other cases pin fixed 64-bit outputs, so any change to
    // the hash fails here.
    EXPECT_EQ(h({0, 0, 0}), 0u);
    EXPECT_EQ(h({1, 2, 3}), 0xf4c722623954d5acull);
    EXPECT_EQ(h({-2, -2, -2}), 0xc3910c8d016b07d6ull);
    EXPECT_EQ(h({-7, 3, 8}), 0x6bb5aef297d1cf0eull);
}

} // namespace

namespace {

/// The stencil mapping written the plain way: floor, then the range test in double.
bool plainMapAxis(int degree, float x, AxisStencil& out) {
    // Degree 2 shifts by 0.5 before the floor, which gives the offsets in [0.5, 1.5].
    float const b = degree == 1 ? std::floor(x) : std::floor(x - 0.5f);
    // The negated conjunction refuses NaN, for which every comparison is false. Working in double
    // keeps b + degree from rounding where floats are 64 apart.
    if (!(double(b) >= double(Tarnis::kMinNode) && double(b) + degree <= double(Tarnis::kMaxNode))) return false;
    out.base = int32_t(b);
    out.offset = x - b;
    out.origin = Tarnis::binOriginOf(out.base);
    out.local = out.base - out.origin;
    return true;
}

} // namespace

TEST(MapAxis, AgreesWithFloorEverywhere) {
    TestSupport::Random rng(17);
    // The seeds cover signed zeros, half-integers, 8388607.5 just below 2^23 where floats lose
    // their fractions, 16777217 which becomes 2^24 as a float, both sides of the range limit,
    // values past it, and the smallest denormals.
    std::vector<float> xs = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 8388607.5f, -8388607.5f, 8388608.0f,
                             16777217.0f, 610351552.0f, -610351552.0f, 610351616.0f, 6.2e8f, -6.2e8f, 1e-45f, -1e-45f};
    for (int n = 0; n < 200000; ++n) {
        // Magnitudes are log-uniform from 1e-3 to 1e9, so every exponent band is hit. The second
        // push adds integers and half-integers within ±2e6.
        double const magnitude = std::pow(10.0, rng.uniform(-3.0, 9.0));
        xs.push_back(float(rng.uniform(-1.0, 1.0) * magnitude));
        xs.push_back(float(int64_t(rng.uniform(-2e6, 2e6))) + (n % 2 ? 0.5f : 0.0f));
    }
    for (float x : xs)
        for (int degree = 1; degree <= 2; ++degree) {
            AxisStencil a{}, b{};
            bool const ok = mapAxis(degree, x, a);
            // Acceptance must agree first, and fields are compared only for accepted inputs.
            // Offsets are compared with ==, so mapAxis must round exactly as x - floor(x) does.
            ASSERT_EQ(ok, plainMapAxis(degree, x, b)) << x;
            if (!ok) continue;
            ASSERT_EQ(a.base, b.base) << x;
            ASSERT_EQ(a.offset, b.offset) << x;
            ASSERT_EQ(a.origin, b.origin) << x;
            ASSERT_EQ(a.local, b.local) << x;
        }
}

// The register-held run accumulation of the unmasked weighted splats must give the same
// bits as adding record by record, including the window nodes beside a stencil (left as
// they were, even when a quantity is not finite) and stencils ending at a row's end.
TEST(SplatRuns, SameBitsAsRecordByRecord) {
    using namespace Tarnis;
    TestSupport::Random rng(5);
    for (int degree = 1; degree <= 2; ++degree) {
        int const n = windowWidth(degree);
        std::vector<BinRecord> records;
        for (int run = 0; run < 400; ++run) {
            // Each run shares one local base (lx, ly, lz) in 0..4 and has 1 to 9 records. The pack
            // flag is false for every third record.
            int const lx = int(rng.below(5)), ly = int(rng.below(5)), lz = int(rng.below(5));
            int const length = 1 + int(rng.below(9));
            for (int k = 0; k < length; ++k) {
                BinRecord r{};
                // The particle index equals the record's position, which is how the lambda q finds
                // each record's quantity.
                r.particle = BlockId(uint32_t(records.size()), 0);
                float const lo = degree == 1 ? 0.0f : 0.5f;
                r.offset = {lo + float(rng.uniform(0, 1)), lo + float(rng.uniform(0, 1)), lo + float(rng.uniform(0, 1))};
                r.origin = {0, 0, 0};
                r.packedBase = BinRecord::pack(k % 3 != 0, lx, ly, lz);
                records.push_back(r);
            }
        }
        std::vector<float> quantity(records.size());
        for (float& q : quantity) q = float(rng.uniform(-2.0, 3.0));
        // An infinite and a NaN quantity must spread the same way in both paths. There are at
        // least 400 records, so both indices exist.
        quantity[7] = INFINITY;
        quantity[100] = std::nanf("");
        auto q = [&](BinRecord const& r) { return quantity[r.particle.index]; };

        std::size_t const size = std::size_t(n) * n * n;
        std::vector<float> expected(size, 0.0f), got(size, 0.0f);
        for (std::size_t i = 0; i < records.size(); ++i) {
            std::fill(expected.begin(), expected.end(), 0.0f);
            std::fill(got.begin(), got.end(), 0.0f);
            // Each prefix: a window holding earlier sums, then one run more.
            std::size_t const end = std::min(records.size(), i + 12);
            for (std::size_t k = 0; k < end; ++k) {
                if (degree == 1)
                    SplatScheme::addWeighted<float, 1, false>(records[k], q(records[k]), 0, expected.data());
                else
                    SplatScheme::addWeighted<float, 2, false>(records[k], q(records[k]), 0, expected.data());
            }
            if (degree == 1)
                SplatScheme::addWeightedRuns<float, 1>(records.data(), end, got.data(), q);
            else
                SplatScheme::addWeightedRuns<float, 2>(records.data(), end, got.data(), q);
            // memcmp compares bits, so NaN entries match only where they land identically and
            // signed zeros must agree. EXPECT_EQ on floats could check neither.
            ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), size * sizeof(float))) << degree << " " << i;
            i += 11;
        }
    }
}
