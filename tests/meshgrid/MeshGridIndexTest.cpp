// The mesh-grid index (tile layout, nodes, incidences, duplicates) and the builder of the
// per-call inputs: hand-computed layouts, a walk of built records against the plain
// reference, and what the index refuses to read.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "korvex/Geometry.h"
#include "mpm/meshgrid/detail/MeshGridIndex.h"
#include "mpm/meshgrid/detail/MeshGridInputs.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "tests/meshgrid/MeshGridReference.h"
#include "tests/meshgrid/MeshGridScenes.h"

namespace {

using namespace TestSupport;
using Korvex::Math::int3;
using Tarnis::MeshGridIndex;
using Tarnis::MeshGridTopology;
// The largest uint32_t value: what duplicate() returns for a node or label out of range, and the
// failure mark passed as a hint to locateFrom.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Nodes per tile; the indices below (localIndex(4, 4, 4) = 124, pair[125]) show five nodes per
// axis, 125 in all.
constexpr int kNodes = MeshGridIndex::kTileNodes;

// writeTileLayout turns per-node incidence counts into an exclusive prefix sum (pair) and a
// numbering of the occupied nodes (slot). With counts 2, 3 and 1 at locals 0, 2 and 124: pair = 0,
// 2, 2, 5, ..., 5, 6, and slot = 0, 1, 1, 2, ..., 2, so node v's incidences are pair[v] to pair[v
// + 1] and its slot counts the occupied nodes before it.
TEST(MeshGridIndex, TileLayoutByHand) {
    uint32_t count[kNodes] = {};
    count[0] = 2;
    count[2] = 3;
    count[124] = 1;
    // pair needs one entry more than the nodes, since node v ends at pair[v + 1].
    int pair[kNodes + 1], slot[kNodes];
    MeshGridIndex::TileTotals const totals = MeshGridIndex::writeTileLayout(count, pair, slot);
    EXPECT_EQ(totals.incidences, 6u);
    EXPECT_EQ(totals.nodes, 3u);
    EXPECT_EQ((std::vector<int>(pair, pair + 4)), (std::vector<int>{0, 2, 2, 5}));
    EXPECT_EQ(pair[124], 5);
    EXPECT_EQ(pair[125], 6);
    EXPECT_EQ((std::vector<int>(slot, slot + 4)), (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(slot[124], 2);
    std::vector<int> existing;
    // Only nodes with at least one incidence are visited, in local order; empty ones (pair[v] ==
    // pair[v + 1]) are skipped.
    MeshGridIndex::forEachLocalNode(pair, [&](int v) { existing.push_back(v); });
    EXPECT_EQ(existing, (std::vector<int>{0, 2, 124}));

    // Local index x fastest; coordinates back from it.
    EXPECT_EQ(MeshGridIndex::localIndex(2, 1, 0), 7);
    // Local index is x + 5 y + 25 z: (2, 1, 0) gives 7, (4, 4, 4) gives 124.
    EXPECT_EQ(MeshGridIndex::localIndex(4, 4, 4), 124);
    int3 const origin{-2, 3, 8};
    // Coordinates are the origin plus the local index split back into x, y, z: 7 is (2, 1, 0),
    // giving (0, 4, 8); 124 is (4, 4, 4), giving (2, 7, 12).
    int3 const c7 = MeshGridIndex::nodeCoordinates(origin, 7), c124 = MeshGridIndex::nodeCoordinates(origin, 124);
    EXPECT_TRUE(c7.x == 0 && c7.y == 4 && c7.z == 8);
    EXPECT_TRUE(c124.x == 2 && c124.y == 7 && c124.z == 12);
}

/// Two overlapping sheets (the second with torn faces) and a strand, so nodes carry
/// several duplicates and some incidences sit in other objects.
std::vector<MeshGridPiece> overlappingPieces() {
    MeshGridPiece a = clothSheet(5, 0.3f, 0.0f, 2);
    MeshGridPiece b = clothSheet(4, 0.35f, 0.05f, 1);
    // Every fifth face, starting at face 2, is torn.
    for (uint32_t f = 0; f < b.elementCount(); ++f) b.torn.push_back(f % 5 == 2);
    MeshGridPiece strand;
    strand.points = {{0.1f, 0.2f, 0.0f}, {0.4f, 0.3f, 0.1f}, {0.7f, 0.5f, 0.0f}};
    // One strand over all three points, so two segments; noSamples is given the segment count, as
    // the strand tests below do.
    strand.strandOffsets = {0, 3};
    strand.noSamples(2);
    strand.segmentSamples = true;
    return {a, b, strand};
}

TEST(MeshGridIndex, WalkMatchesTheReference) {
    std::vector<MeshGridPiece> const pieces = overlappingPieces();
    float const dx = 0.25f;
    MeshGridInput const input(pieces);
    MeshGridTopology t;
    Tarnis::computeMeshGridTopology(input.geometry, input.samples, dx, t, nullptr);
    // The index only reads the record t, so t must outlive it.
    MeshGridIndex const index(t);
    ASSERT_TRUE(index.hasTiles());
    ASSERT_TRUE(index.hasNodes());
    EXPECT_EQ(index.tileCount(), t.tileCount());

    NodeMap walked;
    // Each node id must be reached exactly once over all tiles (checked after the walk).
    std::vector<int> visits(t.m_node_count, 0);
    bool split = false;
    for (std::size_t ti = 0; ti < index.tileCount(); ++ti) {
        MeshGridIndex::Tile const tile = index.tile(ti);
        // Tiles the index cannot read are skipped rather than walked.
        if (!tile.valid()) continue;
        tile.forEachNode([&](MeshGridIndex::Node const& n) {
            ASSERT_LT(n.id, t.m_node_count);
            ++visits[n.id];
            int3 const c = index.nodeCoordinates(n.id);
            int3 const expected = MeshGridIndex::nodeCoordinates(tile.origin(), n.local);
            EXPECT_TRUE(c.x == expected.x && c.y == expected.y && c.z == expected.z);
            Korvex::Math::float3 const p = index.nodePosition(n.id);
            // Positions are exact products of coordinates and dx, so the comparison uses ==.
            EXPECT_TRUE(p.x == float(c.x) * dx && p.y == float(c.y) * dx && p.z == float(c.z) * dx);
            // A node's duplicates are contiguous from firstDuplicate; an incidence's label is its
            // offset among them, so it is below the count and duplicate(id, label) is first +
            // label.
            uint32_t const first = index.firstDuplicate(n.id), count = index.duplicateCount(n.id);
            split = split || count > 1;
            NodeEntry& entry = walked[{c.x, c.y, c.z}];
            for (uint32_t i = n.begin; i < n.end; ++i) {
                entry.elements.push_back(tile.element(i));
                entry.labels.push_back(tile.label(i));
                EXPECT_LT(tile.label(i), count);
                EXPECT_EQ(index.duplicate(n.id, tile.label(i)), first + tile.label(i));
                // findIncidence gives the position of the (node, element) incidence in the tile's
                // arrays, here the very index i the walk is at.
                EXPECT_EQ(tile.findIncidence(n.local, tile.element(i)), int64_t(i));
            }
            // An element that does not touch the node is not found.
            EXPECT_EQ(tile.findIncidence(n.local, kNone - 1), -1);
        });
    }
    EXPECT_TRUE(split) << "the scene should split some node";
    for (uint32_t n = 0; n < t.m_node_count; ++n) EXPECT_EQ(visits[n], 1) << "node " << n;
    // The reference is keyed by node coordinates, so the comparison does not depend on how the
    // index numbers nodes.
    EXPECT_TRUE(walked == referenceMeshGrid(pieces, dx));

    // Element lookup: object and local index.
    uint32_t object = 0;
    uint64_t local = 0;
    // Elements are numbered globally with objects in order: the strand's first segment follows all
    // faces of both sheets, so one past it is object 2, local segment 1.
    uint32_t const firstOfStrand = pieces[0].elementCount() + pieces[1].elementCount();
    ASSERT_TRUE(index.locate(firstOfStrand + 1, object, local));
    EXPECT_EQ(object, 2u);
    EXPECT_EQ(local, 1u);
    // elementCount() is one past the last element, so locate fails there.
    EXPECT_FALSE(index.locate(uint32_t(t.elementCount()), object, local));

    // The hinted lookup gives locate's answer from any starting object, a wrong one, one
    // past the objects and the failure mark included.
    for (uint32_t e = 0; e <= uint32_t(t.elementCount()); ++e)
        for (uint32_t hint : {0u, 1u, 2u, 3u, kNone}) {
            uint32_t o1 = 0, o2 = hint;
            uint64_t l1 = 0, l2 = 0;
            bool const found = index.locate(e, o1, l1);
            // locateFrom takes the starting object in o2 and overwrites it with the result; it
            // must fail exactly where locate fails.
            ASSERT_EQ(index.locateFrom(e, o2, l2), found) << "element " << e << " hint " << hint;
            if (!found) continue;
            EXPECT_EQ(o2, o1);
            EXPECT_EQ(l2, l1);
        }
}

TEST(MeshGridIndex, ReadsOnlyWhatTheRecordHolds) {
    MeshGridTopology empty;
    MeshGridIndex const none(empty);
    EXPECT_FALSE(none.hasTiles());
    EXPECT_FALSE(none.hasNodes());
    EXPECT_EQ(none.tileCount(), 0u);
    // tile(0) on an empty record gives an invalid tile rather than reading past its arrays.
    EXPECT_FALSE(none.tile(0).valid());

    std::vector<MeshGridPiece> const pieces = overlappingPieces();
    MeshGridInput const input(pieces);
    MeshGridTopology t;
    Tarnis::computeMeshGridTopology(input.geometry, input.samples, 0.25f, t, nullptr);
    MeshGridIndex const index(t);
    // One past the last tile is invalid too.
    EXPECT_FALSE(index.tile(index.tileCount()).valid());
    // Past the last node, and past the last duplicate.
    uint32_t const last = t.m_node_count - 1;
    EXPECT_EQ(index.duplicate(t.m_node_count, 0), kNone);
    EXPECT_EQ(index.duplicate(last, uint8_t(index.duplicateCount(last))), kNone);
    // The last label of the last node gives the last duplicate of the record, since duplicates are
    // numbered in node order.
    EXPECT_EQ(index.duplicate(last, uint8_t(index.duplicateCount(last) - 1)), t.getNumberOfDuplicates() - 1);

    // A tile whose labels do not match its incidences holds no nodes.
    std::size_t filled = 0;
    while (filled < index.tileCount() && t.m_tile_incidence_elements[filled].empty()) ++filled;
    ASSERT_LT(filled, index.tileCount());
    MeshGridTopology damaged = t;
    // With its labels cleared, the label count no longer matches the incidence count and the tile
    // is refused.
    damaged.m_tile_incidence_duplicates[filled].clear();
    MeshGridIndex const d(damaged);
    EXPECT_TRUE(index.tile(filled).valid());
    EXPECT_FALSE(d.tile(filled).valid());
    // Without duplicate offsets no node is walked.
    damaged.m_duplicate_offset.clear();
    MeshGridIndex const noOffsets(damaged);
    EXPECT_FALSE(noOffsets.hasNodes());
    int walked = 0;
    // Search past the damaged tile for one that is still valid, so the empty walk is caused by the
    // missing offsets alone.
    std::size_t other = filled + 1;
    while (other < noOffsets.tileCount() && !noOffsets.tile(other).valid()) ++other;
    ASSERT_LT(other, noOffsets.tileCount());
    noOffsets.tile(other).forEachNode([&](MeshGridIndex::Node const&) { ++walked; });
    EXPECT_EQ(walked, 0);
}

// A fresh object carrying the uint32 array `offsets` under the property `name`.
Korvex::Object offsetsObject(char const* name, std::vector<uint32_t> const& offsets) {
    Korvex::Object o;
    Korvex::Geometry::setArrayProperty(o, name, MeshGridPiece::array(offsets));
    return o;
}

TEST(MeshGridInputs, SampleOffsetsAndViews) {
    namespace G = Korvex::Geometry;
    Korvex::Object both = offsetsObject("face_sample_offset", {0, 1, 2, 3});
    // `both` carries face offsets of size 4 and segment offsets of size 2; the face offsets are
    // the ones read.
    G::setArrayProperty(both, "segment_sample_offset", MeshGridPiece::array(std::vector<uint32_t>{0, 5}));
    Korvex::Object const segments = offsetsObject("segment_sample_offset", {0, 2, 4});
    Korvex::Object const neither;
    EXPECT_EQ(Tarnis::sampleOffsetsOf(&both).size, 4u); // faces win
    EXPECT_EQ(Tarnis::sampleOffsetsOf(&segments).size, 3u);
    EXPECT_FALSE(Tarnis::sampleOffsetsOf(&neither).present());
    EXPECT_FALSE(Tarnis::sampleOffsetsOf(nullptr).present());
    // elementCountOf is the offsets' size minus one (4 gives 3), and 0 when no offsets are
    // present.
    EXPECT_EQ(Tarnis::elementCountOf(Tarnis::sampleOffsetsOf(&both)), 3u);
    EXPECT_EQ(Tarnis::elementCountOf(Tarnis::sampleOffsetsOf(&neither)), 0u);

    // Writable object arrays (the gather's) read the same as read-only ones.
    Helio::Array<Helio::Ptr<Korvex::Object>> objects;
    // Copies of the three objects plus a null pointer (added next), which counts as an object with
    // no offsets.
    for (Korvex::Object const* o : {static_cast<Korvex::Object const*>(&both), &segments, &neither})
        objects.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(*o)));
    objects.push_back(Helio::Ptr<Korvex::Object>());
    Helio::Array<Helio::PtrGuard<Korvex::Object>> samples;
    for (Helio::Ptr<Korvex::Object>& o : objects) samples.push_back(Helio::PtrGuard<Korvex::Object>(o));
    Tarnis::ObjectArrays<uint32_t const> const offsets = Tarnis::gatherSampleOffsets(samples);
    ASSERT_EQ(offsets.objects(), 4u);
    EXPECT_EQ(offsets.count(0), 4u);
    EXPECT_EQ(offsets.count(1), 3u);
    EXPECT_EQ(offsets.count(2), 0u);
    EXPECT_EQ(offsets.count(3), 0u);
    // Object 1 holds the segment offsets {0, 2, 4}, so entry 2 is 4.
    EXPECT_EQ(offsets.span(1)[2], 4u);

    // Views for a built record take its element counts, whatever the objects say now.
    std::vector<MeshGridPiece> pieces(3);
    // Sheets of 8 and 2 faces around an object of one point and no samples, which has 0 elements.
    pieces[0] = clothSheet(2, 0.3f, 0.0f, 1); // 8 faces
    pieces[1].points = {{0, 0, 0}};
    pieces[1].noSamples(0);
    pieces[2] = clothSheet(1, 0.3f, 0.0f, 1); // 2 faces
    MeshGridInput input(pieces);
    MeshGridTopology t;
    Tarnis::computeMeshGridTopology(input.geometry, input.samples, 0.25f, t, nullptr);
    // Objects added after the build are not in the record: the fourth view gets 0 elements, and so
    // does the fifth, a null pointer.
    input.add(clothSheet(1, 0.3f, 0.0f, 1)); // not in the record
    input.geometry.push_back(Helio::Ptr<Korvex::Object>());
    std::vector<Tarnis::MeshGridObjectView> const views = Tarnis::buildViews(input.geometry, t);
    ASSERT_EQ(views.size(), 5u);
    std::vector<uint64_t> counts;
    for (auto const& v : views) counts.push_back(v.elementCount);
    EXPECT_EQ(counts, (std::vector<uint64_t>{8, 0, 2, 0, 0}));
    // excludeBroken is true for the face object; the null object's view has no mesh elements.
    EXPECT_TRUE(views[0].hasFaces() && views[0].excludeBroken);
    EXPECT_FALSE(views[4].hasMeshElements());
}

} // namespace
