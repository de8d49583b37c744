// Tile origins and widths of both layouts.
#include <gtest/gtest.h>

#include "kvx/TileTree.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace KVX::TileTree3D;
using T55 = Traits<5, 5, 0, 1>;
using T24 = Traits<2, 4, 0, 1>;

// Checks the tile origin rule and widths of the 5-wide layout (13 levels, root 5^13 wide and
// centred on 0, covering -610351562 to 610351562) and of the 4-wide collider layout with branching
// 2 (29 levels, root from -2^29 to 2^29 - 1). Leaf origins of the first layout are -2 + 5k, so 0
// and 2 give -2 and -3 gives -7; the collider layout's leaf origins are multiples of 4. The
// accessor's originOf is compared with Traits::origin on random points inside the root and must
// return false outside it.
TEST(KvxTraits, LeafOriginsOfTheSimulationGrid) {
    constexpr int leaf = T55::kLeafLevel;
    EXPECT_EQ(T55::origin(0, leaf), -2);
    EXPECT_EQ(T55::origin(2, leaf), -2);
    EXPECT_EQ(T55::origin(-2, leaf), -2);
    EXPECT_EQ(T55::origin(3, leaf), 3);
    EXPECT_EQ(T55::origin(-3, leaf), -7);
    EXPECT_EQ(T55::origin(-610351562, leaf), -610351562);
    EXPECT_EQ(T55::origin(610351561, leaf), 610351558);
    EXPECT_EQ(T55::origin(610351562, leaf), 610351558);
    // Level 11 tiles are 25 wide and start at 25k - 12.
    EXPECT_EQ(T55::origin(0, 11), -12);
    EXPECT_EQ(T55::origin(13, 11), 13);
    EXPECT_EQ(T55::origin(-13, 11), -37);
    // The root holds the whole span.
    EXPECT_EQ(T55::origin(610351562, 0), -610351562);
    EXPECT_EQ(T55::origin(-610351562, 0), -610351562);
}

TEST(KvxTraits, WidthsAndConstants) {
    EXPECT_EQ(T55::kLevels, 13);
    EXPECT_EQ(T55::kLeafVoxels, 125);
    EXPECT_EQ(T55::tileWidth(12), 5);
    EXPECT_EQ(T55::tileWidth(11), 25);
    EXPECT_EQ(T55::tileWidth(0), 1220703125);
    // This root width is odd, 2 * 610351562 + 1, centred on 0; the collider root, 2^30 wide, is
    // even and reaches one further below zero than above.
    EXPECT_EQ(-2 * int64_t(T55::kRootOrigin) + 1, T55::tileWidth(0));
    EXPECT_EQ(T24::kLevels, 29);
    EXPECT_EQ(T24::kLeafVoxels, 64);
    EXPECT_EQ(T24::tileWidth(28), 4);
    EXPECT_EQ(T24::tileWidth(27), 8);
    EXPECT_EQ(T24::tileWidth(0), int64_t(1) << 30);
    EXPECT_EQ(-2 * int64_t(T24::kRootOrigin), T24::tileWidth(0));
    for (int l = 1; l < T55::kLevels; ++l) EXPECT_EQ(T55::tileWidth(l - 1), 5 * T55::tileWidth(l));
    for (int l = 1; l < T24::kLevels; ++l) EXPECT_EQ(T24::tileWidth(l - 1), 2 * T24::tileWidth(l));
}

TEST(KvxTraits, ColliderLayoutOrigins) {
    constexpr int leaf = T24::kLeafLevel;
    // The root origin is a multiple of 4, so leaf origins are multiples of 4.
    EXPECT_EQ(T24::origin(0, leaf), 0);
    EXPECT_EQ(T24::origin(3, leaf), 0);
    EXPECT_EQ(T24::origin(4, leaf), 4);
    EXPECT_EQ(T24::origin(-1, leaf), -4);
    EXPECT_EQ(T24::origin(-5, leaf), -8);
    EXPECT_EQ(T24::origin(7, 27), 0);
    EXPECT_EQ(T24::origin(-1, 27), -8);
    EXPECT_EQ(T24::origin(-(1 << 29), leaf), -(1 << 29));
    EXPECT_EQ(T24::origin((1 << 29) - 1, leaf), (1 << 29) - 4);
}

// The accessor's fast origin (unsigned, constant divisor at the leaf) must agree with the
// plain rule everywhere inside the root, and give up outside it.
template <class Traits>
void checkOriginOf(uint64_t seed) {
    TestSupport::Random rng(seed);
    int64_t const lo = Traits::kRootOrigin, span = Traits::tileWidth(0);
    for (int i = 0; i < 20000; ++i) {
        int const level = int(rng.below(Traits::kLevels));
        int32_t c[3];
        // Coordinates are spread over the whole root span, and each fourth x is replaced by one
        // within 1000 of zero.
        for (int32_t& v : c) v = int32_t(lo + int64_t(rng.next() % uint64_t(span)));
        if (i % 4 == 0) c[0] = int32_t(int64_t(rng.below(2000)) - 1000);
        Korvex::Math::int3 o;
        ASSERT_TRUE(Container<Traits>::originOf(c[0], c[1], c[2], level, o));
        EXPECT_EQ(o.x, Traits::origin(c[0], level));
        EXPECT_EQ(o.y, Traits::origin(c[1], level));
        EXPECT_EQ(o.z, Traits::origin(c[2], level));
        for (int a = 0; a < 3; ++a) {
            // The origin must be at or below the coordinate and less than one tile width under it.
            EXPECT_LE(int64_t(o[a]), int64_t(c[a]));
            EXPECT_LT(int64_t(c[a]), int64_t(o[a]) + Traits::tileWidth(level));
        }
    }
    Korvex::Math::int3 o;
    // One below the root origin, one past its far end, INT32_MIN and INT32_MAX at level 0 all lie
    // outside the root and must make originOf return false.
    EXPECT_FALSE(Container<Traits>::originOf(int32_t(lo - 1), 0, 0, Traits::kLeafLevel, o));
    EXPECT_FALSE(Container<Traits>::originOf(0, int32_t(lo + span), 0, Traits::kLeafLevel, o));
    EXPECT_FALSE(Container<Traits>::originOf(0, 0, INT32_MIN, 3, o));
    EXPECT_FALSE(Container<Traits>::originOf(INT32_MAX, 0, 0, 0, o));
}

TEST(KvxTraits, AccessorOriginMatchesTheRule) {
    checkOriginOf<T55>(11);
    checkOriginOf<T24>(12);
}

} // namespace
