#pragma once
// A transfer test scene: a grid, a transfer and a particle cloud with its host views,
// and the comparisons the transfer tests share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "mpm/transfer/KvxTransfer.h"
#include "tests/support/Grids.h"
#include "tests/support/Reference.h"

namespace TestSupport {

using Korvex::Math::float3;
template <class Real>
using Vec = Korvex::Math::Vec3<Real>;
template <class Real>
using Mat = Korvex::Math::Mat3<Real>;

template <class Real>
using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, Real>;

template <class Real>
constexpr double kTol = std::is_same_v<Real, float> ? 2e-5 : 1e-12;

/// A cloud given point by point, all binned, one block.
inline Cloud handCloud(std::vector<float3> const& positions, std::vector<double> const& mass, std::vector<bool> const& active) {
    Cloud c;
    c.positions = positions;
    c.mass = mass;
    c.active = active;
    c.exclude.assign(positions.size(), false);
    c.lower.assign(positions.size(), 0.0);
    c.upper.assign(positions.size(), 0.0);
    c.blockSizes = {positions.size()};
    return c;
}

/// A grid, a transfer and a cloud with its views; binning and splats with the cloud's data.
template <class Real>
struct Scene {
    Scene(Cloud c, int degree, float voxelSize = 1.0f)
        : setup(voxelSize), transfer(degree), voxel(voxelSize) {
        setCloud(std::move(c));
    }
    void setCloud(Cloud c) {
        views.reset();
        cloud = std::move(c);
        views = std::make_unique<CloudViews<Real>>(cloud);
    }
    bool bin(int degree) {
        return transfer.binPoints(degree, setup.topology, views->positions, views->shouldBin, &views->active);
    }
    bool splat(Real inactiveScale) {
        return transfer.splatMass(views->mass, setup.grid, setup.topology, setup.mass, setup.object, inactiveScale);
    }
    std::vector<RefRecord> reference(int degree) const { return cloud.reference(degree, voxel); }
    NodeMap values() const { return channelValues(setup.mass, setup.grid); }

    GridSetup<Real> setup;
    Transfer<Real> transfer;
    float voxel;
    Cloud cloud;
    std::unique_ptr<CloudViews<Real>> views;
};

/// Every voxel of the present leaf tiles matches the reference (0 where it has no entry),
/// and the reference has no node outside them.
inline void expectMatches(NodeMap const& got, NodeMap const& ref, double tol) {
    std::size_t bad = 0;
    for (auto const& [node, value] : got) {
        auto it = ref.find(node);
        double const want = it == ref.end() ? 0.0 : it->second;
        if (!(std::fabs(value - want) <= tol * std::max(std::fabs(want), 1e-3)) && bad++ < 5)
            ADD_FAILURE() << "node (" << node[0] << ", " << node[1] << ", " << node[2] << "): " << value << " vs "
                          << want;
    }
    EXPECT_EQ(bad, 0u);
    for (auto const& [node, value] : ref)
        if (got.count(node) == 0 && bad++ < 5)
            ADD_FAILURE() << "reference node (" << node[0] << ", " << node[1] << ", " << node[2]
                          << ") lies on no leaf tile";
    EXPECT_EQ(bad, 0u);
}

inline double total(NodeMap const& m) {
    double s = 0;
    for (auto const& [n, v] : m) s += v;
    return s;
}

/// The channel and the follower channel of the object have storage for every leaf slot.
template <class Real>
void expectStorageFollows(GridSetup<Real> const& s) {
    EXPECT_EQ(s.mass.storedTileCount(kLeafLevel), s.grid.tileCount(kLeafLevel));
    ASSERT_NE(s.follower(), nullptr);
    EXPECT_EQ(s.follower()->storedTileCount(kLeafLevel), s.grid.tileCount(kLeafLevel));
}

/// Sets every voxel of the present leaf tiles from f(node).
template <class T, class F>
void fill(GridChannel<T>& channel, Grid const& grid, F&& f) {
    forEachVoxel(channel, grid, [&](Node const& n, T& v) { v = f(n); });
}

template <class Real>
Vec<Real> sentinelVec() {
    return {Real(-777), Real(-777), Real(-777)};
}

template <class T>
bool sameBits(std::vector<T> const& a, std::vector<T> const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

} // namespace TestSupport
