// Redistancing: hand-computed distances to a plane and a sphere, distances that stay
// distances, and inputs that leave the channel as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "brume/LevelSet.h"
#include "kvx/TileTree.h"

namespace {

using namespace KVX::TileTree3D;
using Brume::TileTree3D::LevelSet::levelSetRedistance;
using float3 = Korvex::Math::float3;
using int3 = Korvex::Math::int3;
using T55 = Traits<5, 5, 0, 1>;
using T24 = Traits<2, 4, 0, 1>;

/// Leaf tiles covering the voxel box [lo, hi] and a level-set channel on them, filled
/// with f(voxel coordinates).
template <class L>
struct LevelSetGrid {
    static constexpr int N = L::kLeafWidth;
    static constexpr int kLeaf = L::kLeafLevel;
    using Phi = Channel<L, float, N, 0>;

    template <class F>
    LevelSetGrid(float h, int3 lo, int3 hi, F&& f) : container("grid", h), phi(channelOn(container, lo, hi)) {
        forEachVoxel([&](float& value, int3 v) { value = f(v); });
    }

    /// Calls g(value, voxel coordinates) for every voxel of every leaf tile.
    template <class G>
    void forEachVoxel(G&& g) {
        for (std::size_t t = 0; t < container.tileCount(kLeaf); ++t) {
            Tile const& tile = container.tile({t, kLeaf});
            TileData<float> d = phi.tileData({t, kLeaf});
            if (!tile.present || d.empty()) continue;
            for (int k = 0; k < N; ++k)
                for (int j = 0; j < N; ++j)
                    for (int i = 0; i < N; ++i)
                        g(d(i, j, k), int3{tile.origin.x + i, tile.origin.y + j, tile.origin.z + k});
        }
    }

    /// The channel's values, tile by tile, for comparing bits.
    std::vector<float> values() {
        std::vector<float> out;
        forEachVoxel([&](float& value, int3) { out.push_back(value); });
        return out;
    }

    Container<L> container;
    Phi phi;

private:
    static Phi channelOn(Container<L>& c, int3 lo, int3 hi) {
        auto accessor = c.tileAccessor();
        for (int z = lo.z; z <= hi.z; ++z)
            for (int y = lo.y; y <= hi.y; ++y)
                for (int x = lo.x; x <= hi.x; ++x) accessor.addTile(x, y, z, kLeaf);
        return Phi("phi", 1.0f, c);
    }
};

bool sameBits(std::vector<float> const& a, std::vector<float> const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(LevelSetRedistance, PlaneFromSignsAndOneCrossing) {
    // The plane x = 2.3 voxels: only the two voxels beside it carry the linear values
    // (-0.3 and 0.7 voxels), every other value is just a sign. The crossing lies 0.3 of a
    // voxel beyond x = 2, across a tile border (tiles start at x = -2 and 3), so every
    // voxel ends at (x - 2.3) h.
    float const h = 0.5f;
    LevelSetGrid<T55> g(h, {-7, -7, -2}, {12, 7, 2}, [](int3 v) {
        return v.x == 2 ? -0.3f : v.x == 3 ? 0.7f : v.x < 2 ? -4.0f : 4.0f;
    });
    levelSetRedistance(g.container, g.phi, 0, T55::kLeafLevel);
    int checked = 0;
    g.forEachVoxel([&](float& value, int3 v) {
        EXPECT_NEAR(value, (float(v.x) - 2.3f) * h, 2e-6f) << v.x << " " << v.y << " " << v.z;
        ++checked;
    });
    EXPECT_EQ(checked, 4 * 3 * 1 * 125);
}

TEST(LevelSetRedistance, DistancesStayDistances) {
    // Already the signed distance to the plane z = 1.6 voxels: the values come back as
    // they went, up to rounding.
    float const h = 0.25f;
    auto plane = [h](int3 v) { return (float(v.z) - 1.6f) * h; };
    LevelSetGrid<T24> g(h, {-8, -8, -8}, {7, 7, 7}, plane);
    levelSetRedistance(g.container, g.phi, 0, T24::kLeafLevel);
    g.forEachVoxel([&](float& value, int3 v) {
        EXPECT_NEAR(value, plane(v), 1e-6f) << v.x << " " << v.y << " " << v.z;
    });
}

TEST(LevelSetRedistance, SphereFromSignsAwayFromTheSurface) {
    // Values correct only near the surface (the sign is right everywhere, the magnitude
    // is 1 away from it). Closest-point marching restores distances to within half a
    // voxel. Every surface point it finds lies on or inside the sphere (a blend of edge
    // crossings of a convex distance), so on an axis outside the sphere the nearest one is
    // the axis crossing itself, found from the seed beside it: there the distance is
    // exactly |x| - 4.3 voxels.
    float const h = 0.5f, radius = 4.3f;
    auto truth = [&](int3 v) {
        return (Korvex::Math::length(float3{float(v.x), float(v.y), float(v.z)}) - radius) * h;
    };
    LevelSetGrid<T24> g(h, {-16, -16, -16}, {15, 15, 15}, [&](int3 v) {
        float const d = truth(v);
        return std::fabs(d) < h ? d : (d < 0 ? -1.0f : 1.0f);
    });
    levelSetRedistance(g.container, g.phi, 0, T24::kLeafLevel);
    float worst = 0.0f;
    int onAxis = 0;
    g.forEachVoxel([&](float& value, int3 v) {
        ASSERT_EQ(value < 0, truth(v) < 0) << v.x << " " << v.y << " " << v.z;
        worst = std::max(worst, std::fabs(value - truth(v)));
        int const zeros = (v.x == 0) + (v.y == 0) + (v.z == 0);
        float const r = float(std::abs(v.x) + std::abs(v.y) + std::abs(v.z));
        if (zeros == 2 && r > radius) {
            EXPECT_NEAR(value, (r - radius) * h, 4e-6f) << v.x << " " << v.y << " " << v.z;
            ++onAxis;
        }
    });
    EXPECT_EQ(onAxis, 3 * (12 + 11));
    EXPECT_LT(worst, 0.5f * h);
}

TEST(LevelSetRedistance, NothingToDoLeavesTheChannelAsItWas) {
    float const h = 0.5f;
    auto sphere = [](int3 v) { return Korvex::Math::length(float3{float(v.x), float(v.y), float(v.z)}) - 3.7f; };
    LevelSetGrid<T55> g(h, {-7, -7, -7}, {7, 7, 7}, sphere);
    std::vector<float> const before = g.values();
    // Depth ranges that are empty or hold no tile.
    levelSetRedistance(g.container, g.phi, T55::kLeafLevel, T55::kLeafLevel - 1);
    levelSetRedistance(g.container, g.phi, 0, T55::kLeafLevel - 1);
    levelSetRedistance(g.container, g.phi, T55::kLeafLevel + 1, T55::kLevels + 4);
    EXPECT_TRUE(sameBits(g.values(), before));

    // No sign change anywhere: no surface to measure from.
    LevelSetGrid<T55> outside(h, {-7, -7, -7}, {7, 7, 7}, [](int3 v) { return 1.0f + float(v.x * v.x); });
    std::vector<float> const positive = outside.values();
    levelSetRedistance(outside.container, outside.phi, 0, T55::kLeafLevel);
    EXPECT_TRUE(sameBits(outside.values(), positive));

    // Infinite and NaN values seed nothing: a channel of -infinity beside NaN stays.
    float const nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    LevelSetGrid<T55> broken(h, {-7, -7, -7}, {7, 7, 7}, [&](int3 v) { return v.x < 0 ? -inf : v.x == 0 ? nan : inf; });
    std::vector<float> const bad = broken.values();
    levelSetRedistance(broken.container, broken.phi, 0, T55::kLeafLevel);
    EXPECT_TRUE(sameBits(broken.values(), bad));
}

} // namespace
