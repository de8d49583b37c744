#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mpm/transfer/KvxTransfer.h"
#include "tests/support/Grids.h"
#include "tests/support/ThreadCounts.h"
#include "tests/support/Views.h"

namespace {

using Korvex::Math::double3;
using Korvex::Math::float3;
using Tarnis::BinRecord;
using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, float>;
using Topology = KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits>;
using Grid = KVX::TileTree3D::Container<Tarnis::GridTraits>;

float3 const kHuge{1e6f, 1e6f, 1e6f};
float3 const kHugeLow{-1e6f, -1e6f, -1e6f};

/// A triangle mesh in host blocks: indices and positions, block k with block k.
struct Mesh {
    TestSupport::BlockedData<unsigned int> indices;
    TestSupport::BlockedData<float3> positions;

    Mesh(std::vector<unsigned int> const& i, std::vector<float3> const& p) : indices(i), positions(p) {}
    Mesh(std::vector<unsigned int> const& i, std::vector<std::size_t> const& iBlocks, std::vector<float3> const& p,
         std::vector<std::size_t> const& pBlocks)
        : indices(i, iBlocks), positions(p, pBlocks) {}

    bool bin(Transfer& transfer, Topology const& topology, int degree, float3 lo = kHugeLow, float3 hi = kHuge) const {
        return transfer.binTriangles(degree, topology, indices.view(), positions.view(), lo, hi);
    }
};

std::vector<BinRecord> recordsOf(Transfer const& transfer) {
    return std::vector<BinRecord>(transfer.bins.records.begin(), transfer.bins.records.end());
}

/// Field-wise equality, floats by their bits (the record's padding is not compared).
bool sameRecord(BinRecord const& a, BinRecord const& b) {
    for (int k = 0; k < 3; ++k) {
        uint32_t fa, fb;
        std::memcpy(&fa, &a.offset[k], 4);
        std::memcpy(&fb, &b.offset[k], 4);
        if (fa != fb || a.origin[k] != b.origin[k]) return false;
    }
    return a.particle == b.particle && a.packedBase == b.packedBase;
}

bool sameRecords(std::vector<BinRecord> const& a, std::vector<BinRecord> const& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameRecord(a[i], b[i])) return false;
    return true;
}

double slotSum(std::vector<BinRecord> const& records, int slot) {
    double s = 0;
    for (BinRecord const& r : records) s += double(r.offset[slot]);
    return s;
}

double triangleArea(float3 a, float3 b, float3 c) {
    double3 const e1{double(b.x - a.x), double(b.y - a.y), double(b.z - a.z)};
    double3 const e2{double(c.x - a.x), double(c.y - a.y), double(c.z - a.z)};
    double3 const n = Korvex::Math::cross(e1, e2);
    return 0.5 * std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
}


TEST(TriangleBinning, TriangleInsideOneCell) {
    Grid grid("grid", 1.0f);
    Topology topology(grid);
    Transfer transfer(1);
    Mesh const mesh({0, 1, 2}, {{0.2f, 0.2f, 0.5f}, {0.8f, 0.2f, 0.5f}, {0.2f, 0.8f, 0.5f}});
    ASSERT_TRUE(mesh.bin(transfer, topology, 1));
    auto const records = recordsOf(transfer);
    ASSERT_EQ(records.size(), 1u);
    BinRecord const& r = records[0];
    EXPECT_EQ(r.particle.index, 0u);
    EXPECT_EQ(r.particle.block, 0u);
    EXPECT_EQ(r.origin, (Korvex::Math::int3{-2, -2, -2}));
    EXPECT_EQ(r.packedBase, BinRecord::pack(true, 2, 2, 2));
    // Area 0.18 split evenly: the centroid of the piece is the triangle's.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.offset[k], 0.06f, 1e-6f);
    ASSERT_EQ(transfer.bins.binCount(), 1u);
    EXPECT_EQ(transfer.bins.binStart[1], 1u);
}

TEST(TriangleBinning, TwoPiecesByHand) {
    // Tile-space triangle A(0.2, 0.2), B(1.8, 0.2), C(0.2, 0.8) at z = 0.5, cut by x = 1 at
    // (1, 0.2) and (1, 0.5). Left piece: quad of area 0.36, vertex mean (0.6, 0.425), so
    // u = 0.4 / 1.6 = 0.25, v = 0.225 / 0.6 = 0.375. Right piece: triangle of area 0.12,
    // vertex mean (3.8 / 3, 0.3), so u = 2/3, v = 1/6.
    double const expected[2][3] = {{0.36 * 0.375, 0.36 * 0.25, 0.36 * 0.375},
                                   {0.12 / 6, 0.12 * 2 / 3, 0.12 / 6}};
    std::vector<BinRecord> unitRecords;
    for (float voxel : {1.0f, 0.5f}) {
        Grid grid("grid", voxel);
        Topology topology(grid);
        Transfer transfer(1);
        // World coordinates scale with the voxel, so the tile-space triangle is the same.
        Mesh const mesh({0, 1, 2}, {{0.2f * voxel, 0.2f * voxel, 0.5f * voxel},
                                    {1.8f * voxel, 0.2f * voxel, 0.5f * voxel},
                                    {0.2f * voxel, 0.8f * voxel, 0.5f * voxel}});
        ASSERT_TRUE(mesh.bin(transfer, topology, 1));
        auto const records = recordsOf(transfer);
        ASSERT_EQ(records.size(), 2u);
        double const a = double(voxel) * voxel; // world area of a voxel face
        for (int piece = 0; piece < 2; ++piece) {
            EXPECT_EQ(records[piece].origin, (Korvex::Math::int3{-2, -2, -2}));
            EXPECT_EQ(records[piece].packedBase, BinRecord::pack(true, 2 + piece, 2, 2));
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(records[piece].offset[k], a * expected[piece][k], 1e-6) << piece;
        }
        if (voxel == 1.0f) {
            unitRecords = records;
        } else {
            // Same tile-space pieces, face area a quarter: every slot exactly a quarter.
            for (int piece = 0; piece < 2; ++piece)
                for (int k = 0; k < 3; ++k) EXPECT_EQ(records[piece].offset[k], 0.25f * unitRecords[piece].offset[k]);
        }
    }
    // The double transfer bins from the same float positions to the same records.
    Grid grid("grid", 1.0f);
    Topology topology(grid);
    Tarnis::KvxTransfer<Tarnis::GridTraits, double> transfer(1);
    Mesh const mesh({0, 1, 2}, {{0.2f, 0.2f, 0.5f}, {1.8f, 0.2f, 0.5f}, {0.2f, 0.8f, 0.5f}});
    ASSERT_TRUE(transfer.binTriangles(1, topology, mesh.indices.view(), mesh.positions.view(), kHugeLow, kHuge));
    EXPECT_TRUE(sameRecords(std::vector<BinRecord>(transfer.bins.records.begin(), transfer.bins.records.end()),
                            unitRecords));
}

TEST(TriangleBinning, ZeroAreaPiecesAndDegenerateTriangles) {
    Grid grid("grid", 1.0f);
    Topology topology(grid);
    Transfer transfer(1);
    // An edge on the plane y = 1: the cell below is visited too and gets an empty record.
    Mesh const onPlane({0, 1, 2}, {{0.2f, 1.0f, 0.5f}, {0.8f, 1.0f, 0.5f}, {0.2f, 1.6f, 0.5f}});
    ASSERT_TRUE(onPlane.bin(transfer, topology, 1));
    auto records = recordsOf(transfer);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].packedBase, BinRecord::pack(true, 2, 2, 2));
    EXPECT_EQ(records[1].packedBase, BinRecord::pack(true, 2, 3, 2));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(records[0].offset[k], 0.0f);
        EXPECT_NEAR(records[1].offset[k], 0.06f, 1e-6f);
    }

    // Collinear vertices, and two equal vertices: records of area 0 (up to the rounding of
    // cut points on a segment) in every cell the segment crosses, no NaN from the
    // barycentric solve.
    Mesh const flat({0, 1, 2, 3, 3, 4}, {{0.2f, 0.2f, 0.5f}, {2.6f, 0.2f, 0.5f}, {1.4f, 0.2f, 0.5f},
                                         {0.3f, 0.3f, 0.3f}, {1.7f, 2.6f, 0.4f}});
    ASSERT_TRUE(flat.bin(transfer, topology, 1));
    records = recordsOf(transfer);
    EXPECT_GE(records.size(), 3u + 3u);
    for (BinRecord const& r : records)
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(std::isfinite(r.offset[k]));
            EXPECT_LT(std::fabs(r.offset[k]), 1e-12f);
        }
}

TEST(TriangleBinning, PiecesAddUpToTheTriangle) {
    TestSupport::Random rng(11);
    for (int degree = 1; degree <= 2; ++degree)
        for (float voxel : {1.0f, 0.5f}) {
            Grid grid("grid", voxel);
            Topology topology(grid);
            Transfer transfer(degree);
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<float3> p(3);
                for (float3& v : p)
                    v = {float(rng.uniform(-6, 6)), float(rng.uniform(-6, 6)), float(rng.uniform(-6, 6))};
                Mesh const mesh({0, 1, 2}, p);
                ASSERT_TRUE(mesh.bin(transfer, topology, degree));
                auto const records = recordsOf(transfer);
                double const area = triangleArea(p[0], p[1], p[2]); // world units
                double const total = slotSum(records, 0) + slotSum(records, 1) + slotSum(records, 2);
                EXPECT_NEAR(total, area, 1e-4 * area + 1e-6) << degree << " " << voxel;
                // Pieces take the mean of their vertices as centroid, not their area
                // centroid, so each vertex receives close to, not exactly, a third.
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(slotSum(records, k), area / 3, 5e-2 * area + 1e-6);
                for (BinRecord const& r : records) {
                    EXPECT_TRUE(r.active());
                    EXPECT_FALSE(r.excluded());
                }
            }
        }
}

TEST(TriangleBinning, BoxClipsTheTriangle) {
    Grid grid("grid", 1.0f);
    Topology topology(grid);
    Transfer transfer(1);
    // Area 8 in the plane z = 0.5; the box, widened by one voxel for degree 1, ends at x = 2.
    Mesh const mesh({0, 1, 2}, {{0, 0, 0.5f}, {4, 0, 0.5f}, {0, 4, 0.5f}});
    ASSERT_TRUE(mesh.bin(transfer, topology, 1, kHugeLow, float3{1.0f, 1e6f, 1e6f}));
    auto const records = recordsOf(transfer);
    double const total = slotSum(records, 0) + slotSum(records, 1) + slotSum(records, 2);
    EXPECT_NEAR(total, 6.0, 1e-5);
    for (BinRecord const& r : records) EXPECT_LE(r.origin.x + r.lx(), 1);
}

TEST(TriangleBinning, QuadraticShiftMovesTheCell) {
    Grid grid("grid", 1.0f);
    Topology topology(grid);
    Transfer transfer(2);
    Mesh const mesh({0, 1, 2}, {{0.2f, 0.2f, 0.3f}, {0.4f, 0.2f, 0.3f}, {0.2f, 0.4f, 0.3f}});
    ASSERT_TRUE(mesh.bin(transfer, topology, 2));
    auto const records = recordsOf(transfer);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].origin, (Korvex::Math::int3{-2, -2, -2}));
    EXPECT_EQ(records[0].packedBase, BinRecord::pack(true, 1, 1, 1)); // cell -1 on every axis
}

TEST(TriangleBinning, DegreeZeroTrianglesAndBadInput) {
    Grid grid("grid", 1.0f);
    Topology topology(grid);
    Transfer transfer(1);
    Mesh const good({0, 1, 2}, {{0.2f, 0.2f, 0.5f}, {3.8f, 0.2f, 0.5f}, {0.2f, 2.8f, 0.5f}});
    ASSERT_TRUE(good.bin(transfer, topology, 1));
    auto const before = recordsOf(transfer);
    ASSERT_GT(before.size(), 1u);

    // A bad degree is stored and refused; the bins stay.
    EXPECT_FALSE(good.bin(transfer, topology, 3));
    EXPECT_EQ(transfer.interpolationDegree(), 3);
    EXPECT_EQ(recordsOf(transfer).size(), before.size());

    // A huge triangle is refused rather than cut into billions of pieces; so is a view
    // of 2^32 indices (refused before any index is read).
    Mesh const huge({0, 1, 2}, {{-1e5f, -1e5f, 0.5f}, {1e5f, -1e5f, 0.5f}, {0.0f, 1e5f, 0.5f}});
    EXPECT_FALSE(huge.bin(transfer, topology, 1));
    EXPECT_TRUE(sameRecords(recordsOf(transfer), before));
    auto tooMany = good.indices.view();
    tooMany.offsets[1] = uint64_t(1) << 32;
    EXPECT_FALSE(transfer.binTriangles(1, topology, tooMany, good.positions.view(), kHugeLow, kHuge));
    EXPECT_TRUE(sameRecords(recordsOf(transfer), before));

    // Indices beyond the block's positions, NaN and infinite vertices and trailing
    // indices give no records.
    float const nan = std::nanf(""), inf = INFINITY;
    Mesh const bad({0, 1, 7, 3, 4, 5, 4, 5, 6, 0, 1},
                   {{0.2f, 0.2f, 0.5f}, {0.8f, 0.2f, 0.5f}, {0.2f, 0.8f, 0.5f}, {nan, 0, 0}, {1, 1, 1}, {2, 1, 1},
                    {1, -inf, 1}});
    ASSERT_TRUE(bad.bin(transfer, topology, 1));
    EXPECT_EQ(transfer.bins.records.size(), 0u);
    EXPECT_EQ(transfer.bins.binCount(), 0u);

    // Offsets running backwards make an empty block, not a huge one.
    Mesh const twoBlocks({0, 1, 2, 0, 1, 2}, {3, 3}, {{0.2f, 0.2f, 0.5f}, {0.8f, 0.2f, 0.5f}, {0.2f, 0.8f, 0.5f}},
                         {3});
    auto backwards = twoBlocks.indices.view();
    backwards.offsets = {0, 3, 1};
    ASSERT_TRUE(transfer.binTriangles(1, topology, backwards, twoBlocks.positions.view(), kHugeLow, kHuge));
    ASSERT_EQ(transfer.bins.records.size(), 1u); // the first block's triangle only
    auto positionsBackwards = twoBlocks.positions.view();
    positionsBackwards.offsets = {3, 0};
    ASSERT_TRUE(transfer.binTriangles(1, topology, twoBlocks.indices.view(), positionsBackwards, kHugeLow, kHuge));
    EXPECT_EQ(transfer.bins.records.size(), 0u);

    // Zero triangles leave no records of the earlier binning.
    ASSERT_TRUE(good.bin(transfer, topology, 1));
    Mesh const none({}, {{0, 0, 0}});
    EXPECT_TRUE(none.bin(transfer, topology, 2));
    EXPECT_EQ(transfer.interpolationDegree(), 2);
    EXPECT_EQ(transfer.bins.records.size(), 0u);
    EXPECT_EQ(transfer.bins.binCount(), 0u);
    ASSERT_EQ(transfer.bins.binStart.size(), 1u);

    // Block k of the indices pairs with block k of the positions; an index block with
    // no position block is skipped.
    Mesh const blocks({0, 1, 2, 0, 1, 2}, {3, 3}, {{0.2f, 0.2f, 0.5f}, {0.8f, 0.2f, 0.5f}, {0.2f, 0.8f, 0.5f}}, {3});
    ASSERT_TRUE(blocks.bin(transfer, topology, 1));
    auto const one = recordsOf(transfer);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].particle.block, 0u);

    // A block without a whole triangle between two others: the triangles keep their own
    // block numbers, and the second triangle of a block is number 1 (first index 3 / 3).
    Mesh const gap({0, 1, 2, 0, 1, 0, 1, 2, 2, 1, 0}, {3, 2, 6},
                   {{0.2f, 0.2f, 0.5f}, {0.8f, 0.2f, 0.5f}, {0.2f, 0.8f, 0.5f}, {0.2f, 0.2f, 0.5f},
                    {0.8f, 0.2f, 0.5f}, {0.2f, 0.8f, 0.5f}, {0.2f, 0.2f, 0.5f}, {0.8f, 0.2f, 0.5f},
                    {0.2f, 0.8f, 0.5f}},
                   {3, 3, 3});
    ASSERT_TRUE(gap.bin(transfer, topology, 1));
    auto const three = recordsOf(transfer);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].particle, (Tarnis::BlockId(0, 0)));
    EXPECT_EQ(three[1].particle, (Tarnis::BlockId(0, 2)));
    EXPECT_EQ(three[2].particle, (Tarnis::BlockId(1, 2)));
}

TEST(TriangleBinning, SameRecordsForEveryThreadCount) {
    TestSupport::Random rng(23);
    std::vector<float3> p;
    std::vector<unsigned int> idx;
    for (int t = 0; t < 300; ++t) {
        float3 const c{float(rng.uniform(-20, 20)), float(rng.uniform(-20, 20)), float(rng.uniform(-20, 20))};
        for (int k = 0; k < 3; ++k) {
            idx.push_back(unsigned(p.size()));
            p.push_back({c.x + float(rng.uniform(-3, 3)), c.y + float(rng.uniform(-3, 3)), c.z + float(rng.uniform(-3, 3))});
        }
    }
    Mesh const mesh(idx, {450, 450}, p, {450, 450});
    Grid grid("grid", 0.7f);
    Topology topology(grid);
    std::vector<BinRecord> first;
    for (int threads : TestSupport::kThreadCounts) {
        Transfer transfer(2);
        ASSERT_TRUE(TestSupport::withThreads(threads, [&] { return mesh.bin(transfer, topology, 2); }));
        auto const records = recordsOf(transfer);
        if (first.empty()) {
            first = records;
            ASSERT_GT(first.size(), 300u);
        } else {
            EXPECT_TRUE(sameRecords(records, first)) << threads;
        }
    }
}

TEST(TriangleBinning, AreaSplatTotalsEveryStencilNode) {
    for (int degree = 1; degree <= 2; ++degree) {
        TestSupport::GridSetup<float> setup(0.5f);
        Transfer transfer(degree);
        std::vector<float3> const p = {{0.1f, 0.3f, 0.2f}, {2.9f, 0.7f, 1.1f}, {0.4f, 2.2f, 2.6f}};
        Mesh const mesh({0, 1, 2}, p);
        ASSERT_TRUE(mesh.bin(transfer, setup.topology, degree));
        ASSERT_TRUE(transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object));
        double total = 0;
        for (auto const& node : TestSupport::channelValues(setup.mass, setup.grid)) total += node.second;
        double const stencil = std::pow(degree + 1, 3);
        EXPECT_NEAR(total, stencil * triangleArea(p[0], p[1], p[2]), 1e-4 * stencil);
    }
}

} // namespace
