// The particle order of a binning, the permutation of host arrays into it, and the
// renumbered bins: the order is each block's record order then its unbinned elements,
// the renumbered bins equal a new binning of the permuted cloud, and every splat and
// gather gives the same bits before and after the reorder. Bad orders change nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "tests/transfer/TransferScene.h"

namespace {

using namespace TestSupport;
using R = float;

/// The cloud's per-particle data permuted by `order`, block by block.
template <class T>
std::vector<T> permuted(std::vector<T> const& values, Tarnis::ParticleOrder const& order) {
    std::vector<T> out(values.size());
    for (std::size_t k = 0; k < order.blockCount(); ++k)
        for (uint64_t n = 0; n < order.blockSize(k); ++n)
            out[order.offsets[k] + n] = values[order.offsets[k] + order.ids[order.offsets[k] + n]];
    return out;
}

Cloud permutedCloud(Cloud const& c, Tarnis::ParticleOrder const& order) {
    Cloud p = c;
    p.positions = permuted(c.positions, order);
    p.mass = permuted(c.mass, order);
    p.active = permuted(c.active, order);
    p.exclude = permuted(c.exclude, order);
    p.lower = permuted(c.lower, order);
    p.upper = permuted(c.upper, order);
    return p;
}

bool sameRecord(Tarnis::BinRecord const& a, Tarnis::BinRecord const& b) {
    return a.particle == b.particle && std::memcmp(&a.offset, &b.offset, sizeof a.offset) == 0 && a.origin == b.origin &&
           a.packedBase == b.packedBase;
}

/// Velocities and affine matrices drawn per particle.
struct Motion {
    std::vector<Vec<R>> velocity;
    std::vector<Mat<R>> affine;
    explicit Motion(std::size_t n) {
        Random rng(17);
        for (std::size_t g = 0; g < n; ++g) {
            Vec<R> v;
            Mat<R> a;
            for (int c = 0; c < 3; ++c) {
                v[c] = R(rng.uniform(-2, 2));
                for (int k = 0; k < 3; ++k) a.row[k][c] = R(rng.uniform(-1, 1));
            }
            velocity.push_back(v);
            affine.push_back(a);
        }
    }
};

using Voxels = std::map<Node, std::array<R, 3>>;

Voxels vectorVoxels(GridChannel<Vec<R>>& channel, Grid const& grid) {
    Voxels out;
    forEachVoxel(channel, grid, [&](Node const& n, Vec<R>& v) { out[n] = {v.x, v.y, v.z}; });
    return out;
}

/// Grid mass and APIC momentum of the binned cloud, and the APIC gather of the momentum.
struct Results {
    NodeMap mass;
    Voxels momentum;
    std::vector<Vec<R>> velocity;
    std::vector<Mat<R>> affine;
};

Results transferAll(Scene<R>& s, Motion const& motion) {
    Results out;
    EXPECT_TRUE(s.splat(R(0.5)));
    auto& grid = s.setup.grid;
    GridChannel<Vec<R>> momentum("momentum", Vec<R>{}, grid);
    BlockedData<Vec<R>> v(motion.velocity, s.cloud.blockSizes);
    BlockedData<Mat<R>> a(motion.affine, s.cloud.blockSizes);
    EXPECT_TRUE(s.transfer.splatApicMomentum(s.views->mass, v.view(), a.view(), grid, momentum, R(0.5)));
    out.mass = s.values();
    out.momentum = vectorVoxels(momentum, grid);
    EXPECT_TRUE(s.transfer.apicToParticles(momentum, grid, v.mutableView(), a.mutableView()));
    for (auto& block : v.blocks())
        for (std::size_t i = 0; i < block.size(); ++i) out.velocity.push_back(block[i]);
    for (auto& block : a.blocks())
        for (std::size_t i = 0; i < block.size(); ++i) out.affine.push_back(block[i]);
    return out;
}

TEST(ParticleOrder, RecordOrderThenUnbinnedElementsPerBlock) {
    Scene<R> s(randomCloud(5, 3000), 2, 0.5f);
    ASSERT_TRUE(s.bin(2));
    Tarnis::ParticleOrder order;
    s.transfer.particleOrder(order);
    ASSERT_EQ(order.blockCount(), s.cloud.blockSizes.size());
    ASSERT_TRUE(order.wellFormed());

    // Expected: per block, the records' elements in record order, then the elements with
    // no record, ascending.
    std::vector<std::vector<uint32_t>> want(order.blockCount());
    std::vector<uint8_t> seen(s.cloud.size(), 0);
    auto const offsets = s.cloud.blockOffsets();
    for (std::size_t r = 0; r < s.transfer.bins.records.size(); ++r) {
        Tarnis::BlockId const id = s.transfer.bins.records[r].particle;
        seen[offsets[id.block] + id.index] = 1;
        want[id.block].push_back(id.index);
    }
    std::size_t unbinned = 0;
    for (std::size_t k = 0; k < want.size(); ++k)
        for (uint32_t i = 0; i < s.cloud.blockSizes[k]; ++i)
            if (!seen[offsets[k] + i]) {
                want[k].push_back(i);
                ++unbinned;
            }
    EXPECT_GT(unbinned, 0u); // the cloud has refused and out-of-range particles
    for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(order.blockSize(k), want[k].size());
        for (std::size_t n = 0; n < want[k].size(); ++n) EXPECT_EQ(order.ids[order.offsets[k] + n], want[k][n]);
    }
}

TEST(ParticleOrder, PermutedArraysAndRenumberedBinsGiveTheSameBits) {
    Cloud const cloud = randomCloud(6, 4000);
    Motion const motion(cloud.size());
    Scene<R> s(cloud, 2, 0.5f);
    ASSERT_TRUE(s.bin(2));
    Results const before = transferAll(s, motion);

    Tarnis::ParticleOrder order;
    s.transfer.particleOrder(order);
    // The host's permute agrees with the permutation written out.
    BlockedData<Vec<R>> velocity(motion.velocity, cloud.blockSizes);
    ASSERT_TRUE(order.permute(velocity.mutableView()));
    std::vector<Vec<R>> got;
    for (auto& block : velocity.blocks())
        for (std::size_t i = 0; i < block.size(); ++i) got.push_back(block[i]);
    EXPECT_TRUE(sameBits(got, permuted(motion.velocity, order)));

    ASSERT_TRUE(s.transfer.renumberParticles(order));
    Cloud const moved = permutedCloud(cloud, order);
    s.setCloud(moved);

    // The renumbered bins are those of a new binning of the permuted cloud.
    Scene<R> fresh(moved, 2, 0.5f);
    ASSERT_TRUE(fresh.bin(2));
    ASSERT_EQ(fresh.transfer.bins.records.size(), s.transfer.bins.records.size());
    for (std::size_t r = 0; r < fresh.transfer.bins.records.size(); ++r)
        ASSERT_TRUE(sameRecord(fresh.transfer.bins.records[r], s.transfer.bins.records[r])) << "record " << r;

    Motion permutedMotion(0);
    permutedMotion.velocity = permuted(motion.velocity, order);
    permutedMotion.affine = permuted(motion.affine, order);
    Results const after = transferAll(s, permutedMotion);
    EXPECT_EQ(after.mass, before.mass);
    EXPECT_EQ(after.momentum, before.momentum);
    EXPECT_TRUE(sameBits(after.velocity, permuted(before.velocity, order)));
    EXPECT_TRUE(sameBits(after.affine, permuted(before.affine, order)));
}

TEST(ParticleOrder, BadOrdersAndArraysChangeNothing) {
    Scene<R> s(randomCloud(7, 1500), 2, 0.5f);
    ASSERT_TRUE(s.bin(2));
    std::vector<Tarnis::BinRecord> const records(s.transfer.bins.records.begin(), s.transfer.bins.records.end());
    auto const recordsKept = [&] {
        for (std::size_t r = 0; r < records.size(); ++r)
            if (!sameRecord(records[r], s.transfer.bins.records[r])) return false;
        return true;
    };
    Tarnis::ParticleOrder good;
    s.transfer.particleOrder(good);
    std::vector<float3> const values(s.cloud.positions);
    BlockedData<float3> data(values, s.cloud.blockSizes);
    auto const arrayKept = [&] {
        std::vector<float3> now;
        for (auto& block : data.blocks())
            for (std::size_t i = 0; i < block.size(); ++i) now.push_back(block[i]);
        return sameBits(now, values);
    };

    // Find a block with at least two elements to break.
    std::size_t k = 0;
    while (good.blockSize(k) < 2) ++k;
    uint64_t const first = good.offsets[k];

    Tarnis::ParticleOrder duplicate = good;
    duplicate.ids[first + 1] = duplicate.ids[first];
    EXPECT_FALSE(s.transfer.renumberParticles(duplicate));

    Tarnis::ParticleOrder outside = good;
    outside.ids[first] = uint32_t(good.blockSize(k));
    EXPECT_FALSE(s.transfer.renumberParticles(outside));
    EXPECT_FALSE(outside.permute(data.mutableView()));
    EXPECT_TRUE(arrayKept());

    Tarnis::ParticleOrder fewerBlocks; // every element in one block
    fewerBlocks.ids = good.ids;
    fewerBlocks.offsets.resize(2);
    fewerBlocks.offsets[0] = 0;
    fewerBlocks.offsets[1] = good.ids.size();
    EXPECT_FALSE(s.transfer.renumberParticles(fewerBlocks));
    EXPECT_FALSE(fewerBlocks.permute(data.mutableView()));

    Tarnis::ParticleOrder empty;
    EXPECT_FALSE(s.transfer.renumberParticles(empty));
    EXPECT_FALSE(empty.permute(data.mutableView()));
    EXPECT_TRUE(recordsKept());
    EXPECT_TRUE(arrayKept());

    // An array with a block shorter than the order's.
    std::vector<std::size_t> shorter = s.cloud.blockSizes;
    shorter[k] -= 1;
    shorter[(k + 1) % shorter.size()] += 1;
    BlockedData<float3> shortData(values, shorter);
    EXPECT_FALSE(good.permute(shortData.mutableView()));
    EXPECT_TRUE(recordsKept());
}

} // namespace
