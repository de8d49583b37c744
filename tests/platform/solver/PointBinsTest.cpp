/*
 * Tests PointBins::sortDedup. It takes BinRecords in any order, drops the records excluded by
 * their origin and groups the rest into bins ordered by origin, filling binOrigin and binStart.
 * Results are compared bit for bit with a std::map reference that sorts each bin by the full tuple
 * of record fields, so the order within a bin is fixed down to the last bit. Inputs are hand-made
 * records, random point-like and triangle-like records, shuffles and nearly ordered streams.
 * Further checks cover input order, thread count, empty input and the shared sort cache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "solver/BinSortCache.h"
#include "solver/PointBins.h"
#include "tests/support/ThreadCounts.h"

namespace {

using Tarnis::BinRecord;
using Tarnis::BlockId;
using Korvex::Math::int3;
using Korvex::Math::float3;

// Origin value that marks a record as excluded when it is on all three axes; a record with it on
// only some axes is kept.
constexpr int32_t kX = Tarnis::kExcludedOrigin;
/// Bin origins made by binning are 5 k - 2 (the lattice of -610351562).
constexpr int32_t lattice(int32_t k) { return 5 * k - 2; }

// The record is zeroed first, padding included, so records built from equal arguments are equal in
// every byte; by default it is active, with base (0,0,0) and offset (0.25, 0.5, 0.75).
BinRecord record(int3 origin, uint32_t block, uint32_t index, int lx = 0, int ly = 0, int lz = 0,
                 float3 offset = {0.25f, 0.5f, 0.75f}, bool active = true) {
    BinRecord r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.particle = BlockId(index, block);
    r.offset = offset;
    r.origin = origin;
    r.packedBase = BinRecord::pack(active, lx, ly, lz);
    return r;
}

// Marker origin on every axis and a zero offset: sortDedup must drop these.
BinRecord excludedRecord(uint32_t block, uint32_t index) { return record({kX, kX, kX}, block, index, 0, 0, 0, {0, 0, 0}); }

// The raw bits of a float, so offsets compare exactly; 0.0 and -0.0, for example, differ.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

/// Every field as plain integers: comparing these compares the records bit for bit.
auto fields(BinRecord const& r) {
    // The tuple order is the expected sort order: origin x, y, z as signed values, then the
    // particle, then the low 15 bits of packedBase, then the offset bits, then the packedBase bits
    // above 15.
    return std::make_tuple(r.origin.x, r.origin.y, r.origin.z, r.particle.packed(), r.packedBase & 0x7fff,
                           bits(r.offset.x), bits(r.offset.y), bits(r.offset.z), r.packedBase >> 15);
}

// binStart begins with a single 0, so bin b spans binStart[b] up to binStart[b+1] and binStart has
// one more entry than binOrigin.
struct Expected {
    std::vector<BinRecord> records;
    std::vector<uint32_t> binStart{0};
    std::vector<int3> binOrigin;
};

/// Plain reference: a map from origin to the bin's records, each bin sorted on its own.
Expected reference(std::vector<BinRecord> const& input) {
    // The std::map orders its tuple keys lexicographically, giving bins ordered by x, then y, then
    // z, with excluded records left out.
    std::map<std::tuple<int32_t, int32_t, int32_t>, std::vector<BinRecord>> byBin;
    for (BinRecord const& r : input)
        if (!r.excluded()) byBin[{r.origin.x, r.origin.y, r.origin.z}].push_back(r);
    Expected e;
    for (auto& [origin, recs] : byBin) {
        std::sort(recs.begin(), recs.end(), [](BinRecord const& a, BinRecord const& b) { return fields(a) < fields(b); });
        e.binOrigin.push_back({std::get<0>(origin), std::get<1>(origin), std::get<2>(origin)});
        e.records.insert(e.records.end(), recs.begin(), recs.end());
        // Each bin's end offset is pushed after its records, so the last entry of binStart is the
        // total record count.
        e.binStart.push_back(uint32_t(e.records.size()));
    }
    return e;
}

// Replaces the records with the input; grow_by is called only for a non-empty input.
void load(Tarnis::PointBins& bins, std::vector<BinRecord> const& input) {
    bins.records.clear();
    if (!input.empty()) bins.records.grow_by(input.begin(), input.end());
}

Tarnis::PointBins sorted(std::vector<BinRecord> const& input) {
    Tarnis::PointBins bins;
    load(bins, input);
    bins.sortDedup();
    return bins;
}

// ASSERTs stop at the first mismatch, and the messages name the record or bin where it occurred.
void expectBins(Tarnis::PointBins const& bins, Expected const& e) {
    ASSERT_EQ(bins.records.size(), e.records.size());
    for (std::size_t i = 0; i < e.records.size(); ++i)
        ASSERT_EQ(fields(bins.records[i]), fields(e.records[i])) << "record " << i;
    ASSERT_EQ(bins.binStart.size(), e.binStart.size());
    for (std::size_t b = 0; b < e.binStart.size(); ++b) ASSERT_EQ(bins.binStart[b], e.binStart[b]) << "bin start " << b;
    ASSERT_EQ(bins.binCount(), e.binOrigin.size());
    for (std::size_t b = 0; b < e.binOrigin.size(); ++b) ASSERT_EQ(bins.binOrigin[b], e.binOrigin[b]) << "bin " << b;
}

// Copies b into an Expected so that two sortDedup results are compared with the same bit-for-bit
// checks as the reference.
void expectSame(Tarnis::PointBins const& a, Tarnis::PointBins const& b) {
    Expected e;
    e.records.assign(b.records.begin(), b.records.end());
    e.binStart.assign(b.binStart.data(), b.binStart.data() + b.binStart.size());
    e.binOrigin.assign(b.binOrigin.data(), b.binOrigin.data() + b.binOrigin.size());
    expectBins(a, e);
}

// Fisher–Yates shuffle driven by a seeded generator, so each seed gives the same permutation every
// run.
std::vector<BinRecord> shuffled(std::vector<BinRecord> v, uint64_t seed) {
    TestSupport::Random random(seed);
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[random.below(uint32_t(i))]);
    return v;
}

/// Point-like records: one per particle, origins on the binning lattice in a box of
/// `extent` bins per axis, some excluded.
std::vector<BinRecord> pointRecords(std::size_t n, int32_t extent, uint64_t seed, double excludedShare = 0.05) {
    TestSupport::Random random(seed);
    std::vector<BinRecord> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The particle is block i/1000 and index i%1000, so the stream is generated in ascending
        // particle order, block first.
        uint32_t const block = uint32_t(i / 1000), index = uint32_t(i % 1000);
        if (random.uniform(0, 1) < excludedShare) {
            v.push_back(excludedRecord(block, index));
            continue;
        }
        // x and y are centred on zero and z is not; with extent 4, k runs from -2 to 1 and the x
        // origins are -12, -7, -2 and 3.
        int3 const o{lattice(int32_t(random.below(uint32_t(extent))) - extent / 2),
                     lattice(int32_t(random.below(uint32_t(extent))) - extent / 2),
                     lattice(int32_t(random.below(uint32_t(extent))))};
        // Local base coordinates are 0 to 4, offsets lie in [0, 2), and about one record in four
        // is inactive.
        v.push_back(record(o, block, index, int(random.below(5)), int(random.below(5)), int(random.below(5)),
                           {float(random.uniform(0, 2)), float(random.uniform(0, 2)), float(random.uniform(0, 2))},
                           random.below(4) != 0));
    }
    return v;
}

/// Triangle-like records: a triangle appears in many cells of a bin and in several bins.
std::vector<BinRecord> triangleRecords(std::size_t triangles, uint64_t seed) {
    TestSupport::Random random(seed);
    std::vector<BinRecord> v;
    for (uint32_t t = 0; t < triangles; ++t) {
        // Each triangle covers a 3 by 2 group of cells starting at cell (cx, cy, cz).
        int32_t const cx = int32_t(random.below(40)), cy = int32_t(random.below(40)), cz = int32_t(random.below(40));
        for (int32_t dx = 0; dx < 3; ++dx)
            for (int32_t dy = 0; dy < 2; ++dy) {
                int32_t const x = cx + dx, y = cy + dy;
                // Cell c lies in bin c/5 at local base c%5; for example cx = 4 gives cells 4, 5
                // and 6, which fall in bins 0, 1 and 1 with local bases 4, 0 and 1.
                int3 const o{lattice(x / 5), lattice(y / 5), lattice(cz / 5)};
                // The block is t%7 and the index is t/7, so consecutive triangles are not in
                // particle order.
                v.push_back(record(o, t % 7, t / 7, x % 5, y % 5, cz % 5, {0.1f * float(dx), 0.2f, 0.3f * float(dy)}));
            }
    }
    return v;
}

TEST(PointBins, GroupsHandMadeRecords) {
    // Bins, in order: (-7, 8, 3), (-2, -2, -2), (-2, -2, 3), (-2, 3, -2), (3, -7, -2).
    std::vector<BinRecord> input = {
        record({3, -7, -2}, 0, 4),           record({-2, -2, -2}, 1, 0, 4, 4, 4), record({-2, 3, -2}, 0, 9),
        record({-2, -2, -2}, 0, 7, 1, 0, 0), record({-2, -2, 3}, 2, 1),          record({-7, 8, 3}, 0, 0),
        record({-2, -2, -2}, 0, 3, 2, 2, 2), record({-2, -2, 3}, 0, 2)};
    Tarnis::PointBins bins = sorted(input);

    ASSERT_EQ(bins.binCount(), 5u);
    EXPECT_EQ(bins.binOrigin[0], (int3{-7, 8, 3}));
    EXPECT_EQ(bins.binOrigin[1], (int3{-2, -2, -2}));
    EXPECT_EQ(bins.binOrigin[2], (int3{-2, -2, 3}));
    EXPECT_EQ(bins.binOrigin[3], (int3{-2, 3, -2}));
    EXPECT_EQ(bins.binOrigin[4], (int3{3, -7, -2}));
    std::vector<uint32_t> const starts(bins.binStart.data(), bins.binStart.data() + bins.binStart.size());
    // One record in (-7,8,3), three in (-2,-2,-2), two in (-2,-2,3) and one in each of the last
    // two bins, eight in all.
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 1, 4, 6, 7, 8}));

    // Within a bin by particle: block first, then index.
    auto id = [&](std::size_t i) { return bins.records[i].particle.packed(); };
    // Bin (-2,-2,-2) holds index 3 and index 7 of block 0, then index 0 of block 1, which is the
    // record with lx = 4.
    EXPECT_EQ(id(1), BlockId(3, 0).packed());
    EXPECT_EQ(id(2), BlockId(7, 0).packed());
    EXPECT_EQ(id(3), BlockId(0, 1).packed());
    EXPECT_EQ(bins.records[3].lx(), 4);
    // In bin (-2,-2,3), index 2 of block 0 comes before index 1 of block 2.
    EXPECT_EQ(id(4), BlockId(2, 0).packed());
    EXPECT_EQ(id(5), BlockId(1, 2).packed());
    for (std::size_t b = 0; b < bins.binCount(); ++b)
        for (uint32_t i = bins.binStart[b]; i < bins.binStart[b + 1]; ++i) EXPECT_EQ(bins.records[i].origin, bins.binOrigin[b]);
}

TEST(PointBins, TiesBrokenByLocalBaseThenRemainingBits) {
    // One triangle in three cells of a bin, and two records equal but for the offset
    // or the active bit: all in one fixed order whatever the input order.
    std::vector<BinRecord> input = {
        record({3, 3, 3}, 0, 5, 1, 0, 0, {0.5f, 0, 0}),  record({3, 3, 3}, 0, 5, 0, 0, 4, {0.5f, 0, 0}),
        record({3, 3, 3}, 0, 5, 0, 0, 4, {0.25f, 0, 0}), record({3, 3, 3}, 0, 5, 0, 0, 4, {0.25f, 0, 0}, false),
        record({3, 3, 3}, 0, 5, 0, 1, 0, {0.5f, 0, 0})};
    Tarnis::PointBins const first = sorted(input);
    ASSERT_EQ(first.records.size(), 5u);
    // All five records share the particle, so the order comes from the packed base, then the
    // offset; the inactive copy at cell (0,0,4) comes first.
    EXPECT_EQ(first.records[0].packedBase, BinRecord::pack(false, 0, 0, 4));
    EXPECT_EQ(first.records[1].packedBase, BinRecord::pack(true, 0, 0, 4));
    EXPECT_EQ(first.records[1].offset.x, 0.25f);
    EXPECT_EQ(first.records[2].offset.x, 0.5f);
    EXPECT_EQ(first.records[3].packedBase, BinRecord::pack(true, 0, 1, 0));
    EXPECT_EQ(first.records[4].packedBase, BinRecord::pack(true, 1, 0, 0));
    std::vector<BinRecord> reversed(input.rbegin(), input.rend());
    // Reversed input must give an identical result, so no tie is left to input order.
    expectSame(sorted(reversed), first);
}

TEST(PointBins, DropsExcludedRecords) {
    std::vector<BinRecord> input = {excludedRecord(0, 0), record({3, -2, 8}, 0, 1), excludedRecord(0, 2),
                                    record({3, -2, 8}, 0, 3), excludedRecord(0, 4)};
    // Already in order apart from the excluded ones, so the ordered-input shortcut must
    // not keep them.
    Tarnis::PointBins bins = sorted(input);
    ASSERT_EQ(bins.records.size(), 2u);
    EXPECT_EQ(bins.records[0].particle, BlockId(1, 0));
    EXPECT_EQ(bins.records[1].particle, BlockId(3, 0));
    ASSERT_EQ(bins.binCount(), 1u);
    // Both kept records fall in one bin, so binStart is {0, 2}.
    EXPECT_EQ(bins.binStart[0], 0u);
    EXPECT_EQ(bins.binStart[1], 2u);

    // A record with the marker on only some axes is an ordinary record.
    Tarnis::PointBins partial = sorted({record({kX, kX, 3}, 0, 0), excludedRecord(0, 1)});
    ASSERT_EQ(partial.records.size(), 1u);
    EXPECT_EQ(partial.binOrigin[0], (int3{kX, kX, 3}));

    // With every record excluded the result is empty, but binStart still holds its single 0.
    Tarnis::PointBins none = sorted({excludedRecord(0, 0), excludedRecord(1, 0)});
    EXPECT_EQ(none.records.size(), 0u);
    EXPECT_EQ(none.binCount(), 0u);
    ASSERT_EQ(none.binStart.size(), 1u);
    EXPECT_EQ(none.binStart[0], 0u);
}

TEST(PointBins, ZeroRecordsReplaceEarlierBins) {
    Tarnis::PointBins bins = sorted(pointRecords(1000, 4, 1));
    ASSERT_GT(bins.binCount(), 0u);
    // After clearing, sorting again must replace the earlier bins rather than keep them.
    bins.records.clear();
    bins.sortDedup();
    EXPECT_EQ(bins.binCount(), 0u);
    ASSERT_EQ(bins.binStart.size(), 1u);
    EXPECT_EQ(bins.binStart[0], 0u);

    // A PointBins that was never filled sorts to the same empty state.
    Tarnis::PointBins fresh;
    fresh.sortDedup();
    EXPECT_EQ(fresh.binCount(), 0u);
    ASSERT_EQ(fresh.binStart.size(), 1u);
    EXPECT_EQ(fresh.binStart[0], 0u);
}

TEST(PointBins, ClearRemovesRecordsAndBins) {
    Tarnis::PointBins bins = sorted(pointRecords(1000, 4, 2));
    bins.clear();
    EXPECT_EQ(bins.records.size(), 0u);
    EXPECT_EQ(bins.binCount(), 0u);
    ASSERT_EQ(bins.binStart.size(), 1u);
    EXPECT_EQ(bins.binStart[0], 0u);
}

TEST(PointBins, OneBin) {
    std::vector<BinRecord> input;
    // Blocks cycle 0 to 2 and indices run down from 49999, so every particle is distinct and the
    // input is far from ordered.
    for (uint32_t i = 0; i < 50000; ++i) input.push_back(record({-2, 3, 8}, i % 3, 49999 - i, int(i % 5)));
    Tarnis::PointBins bins = sorted(shuffled(input, 3));
    ASSERT_EQ(bins.binCount(), 1u);
    EXPECT_EQ(bins.binOrigin[0], (int3{-2, 3, 8}));
    EXPECT_EQ(bins.binStart[0], 0u);
    EXPECT_EQ(bins.binStart[1], 50000u);
    // Distinct particles in one bin must come out with strictly increasing packed ids.
    for (std::size_t i = 1; i < bins.records.size(); ++i)
        ASSERT_LT(bins.records[i - 1].particle.packed(), bins.records[i].particle.packed());
}

TEST(PointBins, MatchesReferenceOnRandomRecords) {
    struct Case {
        char const* what;
        std::vector<BinRecord> input;
    };
    std::vector<Case> cases;
    // With 12 bins per axis most bins hold many records; with 3000 per axis most hold one.
    cases.push_back({"points in a small box", pointRecords(100000, 12, 4)});
    cases.push_back({"points in a large box", pointRecords(100000, 3000, 5)});
    cases.push_back({"triangle pieces", shuffled(triangleRecords(15000, 6), 7)});
    {
        // Origins off the binning lattice, and far apart: the bin keys need more than
        // 64 bits together with the record index.
        TestSupport::Random random(8);
        std::vector<BinRecord> v;
        for (uint32_t i = 0; i < 100000; ++i) {
            // x and z take any 32-bit value and y only 0 to 6; a z equal to the marker is replaced
            // by 0.
            int32_t const c[3] = {int32_t(uint32_t(random.next())), int32_t(random.below(7)), int32_t(uint32_t(random.next()))};
            v.push_back(record({c[0], c[1], c[2] == kX ? 0 : c[2]}, 0, i));
        }
        for (uint32_t i = 0; i < 1000; ++i) v.push_back(excludedRecord(1, i));
        cases.push_back({"scattered origins", shuffled(v, 9)});
        // And particles spread over all blocks and indices: too wide for any key.
        for (BinRecord& r : v)
            if (!r.excluded()) r.particle = BlockId(uint32_t(random.next()), uint32_t(random.next()) | 1u);
        cases.push_back({"scattered origins and particles", shuffled(v, 19)});
    }
    {
        // Many records with equal bin and particle (duplicate keys).
        TestSupport::Random random(10);
        std::vector<BinRecord> v;
        // Three bins, 20 indices, two bases, three offsets and the active bit: many records are
        // fully identical, and the reference keeps every copy.
        for (uint32_t i = 0; i < 100000; ++i)
            v.push_back(record({lattice(int32_t(random.below(3))), 3, 3}, 0, random.below(20), int(random.below(2)), 0, 0,
                               {float(random.below(3)), 0, 0}, random.below(2) != 0));
        cases.push_back({"duplicate keys", v});
    }
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        expectBins(sorted(c.input), reference(c.input));
    }
}

TEST(PointBins, RecordsInParticleOrder) {
    // Point binning writes records in particle order; particles that merely look ordered
    // (ascending within each stretch, or one particle twice) must not be taken for it.
    std::vector<BinRecord> const ordered = pointRecords(100000, 12, 20);
    std::vector<std::vector<BinRecord>> inputs = {ordered};
    // The seam of the rotation on a chunk boundary (16384 records) and inside a chunk.
    for (std::size_t seam : {std::size_t(3 * 16384), std::size_t(50000)}) {
        std::vector<BinRecord> v = ordered;
        // The last seam records move to the front, so the input is two ascending runs joined at
        // one point.
        std::rotate(v.begin(), v.end() - std::ptrdiff_t(seam), v.end());
        inputs.push_back(v);
    }
    std::vector<BinRecord> twice = ordered;
    // Every seventh record takes the previous record's particle, so the same particle appears
    // twice in a row.
    for (std::size_t i = 1; i < twice.size(); i += 7) twice[i].particle = twice[i - 1].particle;
    inputs.push_back(twice);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        expectBins(sorted(inputs[k]), reference(inputs[k]));
    }
}

TEST(PointBins, WorkBuffersAreKeptAndCanBeReleased) {
    std::vector<BinRecord> const input = shuffled(pointRecords(50000, 8, 21), 22);
    Expected const e = reference(input);
    expectBins(sorted(input), e);
    // After a sort the cache holds at least as many bytes as the input records.
    EXPECT_GE(Tarnis::binSortCacheBytes(), input.size() * sizeof(BinRecord));
    Tarnis::releaseBinSortCache();
    EXPECT_EQ(Tarnis::binSortCacheBytes(), 0u);
    expectBins(sorted(input), e);
    // A smaller sort reuses the larger buffers.
    std::size_t const kept = Tarnis::binSortCacheBytes();
    // A sort of 1000 records after the larger one must not change the cache size.
    expectBins(sorted(std::vector<BinRecord>(input.begin(), input.begin() + 1000)),
               reference(std::vector<BinRecord>(input.begin(), input.begin() + 1000)));
    EXPECT_EQ(Tarnis::binSortCacheBytes(), kept);
}

TEST(PointBins, OrderedInputIsKeptAndBinned) {
    // Already in final order: the records must come out as they went in, with bins.
    Expected const e = reference(pointRecords(100000, 10, 11, 0.0));
    expectBins(sorted(e.records), e);

    // One pair out of order across a chunk seam, and one inside a bin.
    for (std::size_t at : {std::size_t(16384), std::size_t(50000)}) {
        std::vector<BinRecord> v = e.records;
        // At 16384 the swapped pair straddles a chunk seam; at 50000 it lies inside a chunk.
        std::swap(v[at - 1], v[at]);
        // Swapping two identical neighbours would leave the input unchanged, so that case is
        // skipped.
        if (fields(v[at - 1]) == fields(v[at])) continue;
        expectBins(sorted(v), e);
    }
    // Bins in order but particles within each bin reversed.
    std::vector<BinRecord> v = e.records;
    // Bins stay in order, but the records inside each bin are reversed.
    for (std::size_t b = 0; b + 1 < e.binStart.size(); ++b) std::reverse(v.begin() + e.binStart[b], v.begin() + e.binStart[b + 1]);
    expectBins(sorted(v), e);
}

TEST(PointBins, ResultIndependentOfInputOrder) {
    std::vector<BinRecord> const points = pointRecords(200000, 30, 12);
    Tarnis::PointBins const expected = sorted(points);
    for (uint64_t seed : {13, 14}) expectSame(sorted(shuffled(points, seed)), expected);

    std::vector<BinRecord> const pieces = triangleRecords(20000, 15);
    Tarnis::PointBins const expectedPieces = sorted(pieces);
    for (uint64_t seed : {16, 17}) expectSame(sorted(shuffled(pieces, seed)), expectedPieces);

    // Sorting sorted bins again changes nothing.
    Tarnis::PointBins again = sorted(points);
    // A second sortDedup on already sorted bins must leave every record and bin as it was.
    again.sortDedup();
    expectSame(again, expected);
}

TEST(PointBins, SameResultForEveryThreadCount) {
    std::vector<BinRecord> const points = shuffled(pointRecords(400000, 40, 18), 19);
    // The single-thread result is the baseline that each thread count must reproduce bit for bit.
    Tarnis::PointBins const expected = TestSupport::withThreads(1, [&] { return sorted(points); });
    for (int threads : TestSupport::kThreadCounts) {
        SCOPED_TRACE(threads);
        expectSame(TestSupport::withThreads(threads, [&] { return sorted(points); }), expected);
    }
}

} // namespace
