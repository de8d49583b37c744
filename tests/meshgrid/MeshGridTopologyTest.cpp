/*
 * Exercises computeMeshGridTopology: each test describes MeshGridPiece scenes, builds a record
 * through build, and checks it against hand-derived counts, offsets and labels or against
 * referenceMeshGrid through readMeshGrid. Snapshot copies every channel a build writes, so
 * repeated, multithreaded, cancelled and rejected calls can be compared bit for bit.
 * sampledElements and lists make elements known only by one sample and a chosen adjacency, which
 * lets a test fix exactly which elements meet at a node and which are listed as neighbours. Tile
 * data is read at level 12.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mpm/meshgrid/MeshGridTopology.h"
#include "mpm/meshgrid/MeshGridTopologyKVX.h"
#include "nexil/Logger.h"
#include "tests/meshgrid/MeshGridReference.h"
#include "tests/meshgrid/MeshGridScenes.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace TestSupport;
using Tarnis::MeshGridTopology;
// Adjacency entry that names no element; findObject also returns it for an element past the last
// object.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Services may be null. A record that is built again keeps its container and cached adjacency, so
// tests that need a fresh record create a new MeshGridTopology.
void build(MeshGridInput const& input, float dx, MeshGridTopology& t, Helio::RuntimeServices const* services = nullptr) {
    Tarnis::computeMeshGridTopology(input.geometry, input.samples, dx, t, services);
}

/// Elements known only by their (face-vertex) adjacency, one sample each.
MeshGridPiece sampledElements(std::vector<float3> const& samples, std::vector<uint32_t> adjacency = {}) {
    MeshGridPiece p;
    p.samples = samples;
    // Offsets 0, 1, ..., n give element i exactly sample i.
    for (uint32_t i = 0; i <= samples.size(); ++i) p.sampleOffsets.push_back(i);
    // Filling the adjacency with kNone makes the elements faces with no neighbours; with no
    // adjacency at all they would be a point set and touch no node.
    p.adjacency = adjacency.empty() ? std::vector<uint32_t>(3 * samples.size(), kNone) : adjacency;
    return p;
}

/// Adjacency in which element i lists only the elements given for it (others none).
std::vector<uint32_t> lists(std::vector<std::vector<uint32_t>> const& perElement) {
    std::vector<uint32_t> a;
    for (auto const& l : perElement)
        for (int k = 0; k < 3; ++k) a.push_back(k < int(l.size()) ? l[std::size_t(k)] : kNone);
    return a;
}

/// The labels of the incidences of the node at (0, 0, 0) ... or any node: all nodes of
/// these scenes share the same elements, so the first one speaks for all.
NodeEntry commonNode(MeshGridTopology const& t) {
    NodeMap const nodes = readMeshGrid(t);
    EXPECT_FALSE(nodes.empty());
    // Every node must equal the first; on an empty map this checks nothing, and an empty entry is
    // returned.
    for (auto const& n : nodes) EXPECT_EQ(n.second, nodes.begin()->second);
    return nodes.empty() ? NodeEntry() : nodes.begin()->second;
}

/// Everything a build writes, in record order, for bit-for-bit comparisons.
struct Snapshot {
    std::vector<std::array<int, 3>> origins;
    std::vector<std::vector<int>> pairs, slots;
    std::vector<std::vector<uint32_t>> incidences;
    std::vector<std::vector<uint8_t>> duplicates;
    std::vector<std::array<int, 3>> nodeIndices;
    std::vector<uint64_t> tileNodeOffsets, tileIncidenceOffsets, elementOffsets;
    std::vector<uint32_t> duplicateOffsets, adjacency;

    explicit Snapshot(MeshGridTopology const& t) {
        // A record without a container snapshots no tiles but still copies its global arrays.
        std::size_t const tiles = t.m_container ? t.m_container->tileCount(12) : 0;
        for (std::size_t i = 0; i < tiles; ++i) {
            KVX::TileTree3D::TreeIndex const index{i, 12};
            auto const& o = t.m_container->tile(index).origin;
            origins.push_back({o.x, o.y, o.z});
            auto const p = std::as_const(*t.m_pair_offsets).tileData(index);
            auto const s = std::as_const(*t.m_node_slots).tileData(index);
            pairs.emplace_back(p.data, p.data + p.size);
            slots.emplace_back(s.data, s.data + s.size);
            auto const& inc = t.m_tile_incidence_elements[i];
            incidences.emplace_back(inc.data(), inc.data() + inc.size());
            auto const& dup = t.m_tile_incidence_duplicates[i];
            duplicates.emplace_back(dup.data(), dup.data() + dup.size());
        }
        for (auto const& n : t.m_node_indices) nodeIndices.push_back({n.x, n.y, n.z});
        tileNodeOffsets.assign(t.m_tile_node_offsets.data(), t.m_tile_node_offsets.data() + t.m_tile_node_offsets.size());
        tileIncidenceOffsets.assign(t.m_tile_incidence_offsets.data(), t.m_tile_incidence_offsets.data() + t.m_tile_incidence_offsets.size());
        elementOffsets.assign(t.m_element_offsets.data(), t.m_element_offsets.data() + t.m_element_offsets.size());
        duplicateOffsets.assign(t.m_duplicate_offset.data(), t.m_duplicate_offset.data() + t.m_duplicate_offset.size());
        adjacency.assign(t.m_element_adjacency.data(), t.m_element_adjacency.data() + t.m_element_adjacency.size());
    }
    bool operator==(Snapshot const& o) const {
        return origins == o.origins && pairs == o.pairs && slots == o.slots && incidences == o.incidences &&
               duplicates == o.duplicates && nodeIndices == o.nodeIndices && tileNodeOffsets == o.tileNodeOffsets &&
               tileIncidenceOffsets == o.tileIncidenceOffsets && elementOffsets == o.elementOffsets &&
               duplicateOffsets == o.duplicateOffsets && adjacency == o.adjacency;
    }
};

/// A random scene: triangle soups with random adjacency and tears, strands with failures,
/// a point set, samples scattered around the elements, all inside a few dozen nodes.
std::vector<MeshGridPiece> randomScene(uint64_t seed, float extent) {
    Random rng(seed);
    auto point = [&] {
        return float3{float(rng.uniform(-extent, extent)), float(rng.uniform(-extent, extent)),
                      float(rng.uniform(-extent, extent))};
    };
    std::vector<MeshGridPiece> pieces;
    for (int m = 0; m < 2; ++m) {
        MeshGridPiece p;
        uint32_t const points = 10 + rng.below(30), faces = 5 + rng.below(40);
        for (uint32_t i = 0; i < points; ++i) p.points.push_back(point());
        p.sampleOffsets.push_back(0);
        for (uint32_t f = 0; f < faces; ++f) {
            // Corners are drawn independently and may repeat, giving degenerate faces.
            for (int k = 0; k < 3; ++k) p.triVertices.push_back(rng.below(points));
            // One entry in four on average is kNone; the rest name any face of the mesh, including
            // the face itself or a later one, which the reference keeps or drops by its own rules.
            for (int k = 0; k < 3; ++k) p.adjacency.push_back(rng.below(4) == 0 ? kNone : rng.below(faces));
            // About one face in six is torn.
            p.torn.push_back(rng.below(6) == 0);
            uint32_t const samples = rng.below(4);
            for (uint32_t s = 0; s < samples; ++s) {
                float3 const a = p.points[p.triVertices[3 * f]];
                // Samples lie within one unit of the face's first corner in x and y.
                p.samples.push_back(a + float3{float(rng.uniform(-1, 1)), float(rng.uniform(-1, 1)), 0.f});
            }
            p.sampleOffsets.push_back(uint32_t(p.samples.size()));
        }
        pieces.push_back(p);
    }
    MeshGridPiece strands;
    strands.segmentSamples = true;
    strands.strandOffsets.push_back(0);
    for (int j = 0; j < 8; ++j) {
        // One to six points per strand; a one-point strand holds no segment.
        uint32_t const n = 1 + rng.below(6);
        float3 x = point();
        for (uint32_t i = 0; i < n; ++i) {
            strands.points.push_back(x);
            x += float3{0.7f, 0.2f, -0.3f};
        }
        strands.strandOffsets.push_back(uint32_t(strands.points.size()));
    }
    uint32_t const segments = uint32_t(strandSegments(strands.strandOffsets).size());
    strands.sampleOffsets.push_back(0);
    for (uint32_t s = 0; s < segments + 2; ++s) { // two segments that no strand holds
        strands.failed.push_back(rng.below(5) == 0);
        if (rng.below(2)) strands.samples.push_back(point());
        strands.sampleOffsets.push_back(uint32_t(strands.samples.size()));
    }
    pieces.push_back(strands);
    MeshGridPiece cloud; // a point set: samples with offsets but no mesh
    for (int i = 0; i < 5; ++i) cloud.samples.push_back(point());
    // Two elements with samples but no mesh, which the reference drops.
    cloud.sampleOffsets = {0, 2, 5};
    pieces.push_back(cloud);
    return pieces;
}

// ---------------------------------------------------------------------------------

TEST(MeshGridTopology, DxNotPositiveOnlyLogs) {
    MeshGridInput const input({sampledElements({{0.3f, 0.4f, 0.5f}})});
    MeshGridTopology t;
    // A valid build first, so each rejected call can be seen to leave that record untouched.
    build(input, 0.25f, t);
    Snapshot const before(t);
    // Zero, negative and NaN dx each log exactly one error and change nothing, not even m_dx.
    for (float dx : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Helio::RecordingRuntimeServices services;
        build(input, dx, t, &services);
        auto const messages = services.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].category, Helio::RuntimeMessageCategory::Error);
        EXPECT_STREQ(messages[0].text.c_str(), "dx must be positive in computeMeshGridTopology\n");
        EXPECT_TRUE(Snapshot(t) == before);
        EXPECT_EQ(t.m_dx, 0.25f);
    }
    // Services built with false record nothing, and null services are accepted; neither call
    // changes the record.
    Helio::RecordingRuntimeServices disabled(false);
    build(input, -2.0f, t, &disabled);
    build(input, -2.0f, t, nullptr);
    EXPECT_TRUE(disabled.messages().empty());
    EXPECT_TRUE(Snapshot(t) == before);
}

TEST(MeshGridTopology, SingleSampleTouchesTheNodesFromZero) {
    for (float dx : {1.0f, 0.5f, 0.25f, 0.1f, 2.0f}) {
        MeshGridTopology t;
        // A sample at half a cell has base node floor(0.5 - 0.5) = 0, so it touches nodes 0 to 2
        // on each axis: 27 nodes with one incidence each, at every dx.
        build(MeshGridInput({sampledElements({{0.5f * dx, 0.5f * dx, 0.5f * dx}})}), dx, t);
        EXPECT_EQ(t.m_dx, dx);
        EXPECT_EQ(t.m_inv_dx, 1.0f / dx);
        ASSERT_EQ(t.m_node_count, 27u) << dx;
        EXPECT_EQ(t.m_incidence_count, 27u);
        EXPECT_EQ(t.getNumberOfDuplicates(), 27u);
        ASSERT_EQ(t.m_container->tileCount(12), 1u);
        auto const& origin = t.m_container->tile({0, 12}).origin;
        // The single leaf tile starts two nodes below node 0, so nodes 0 to 2 fall on local
        // coordinates 2 to 4.
        EXPECT_TRUE(origin == (Korvex::Math::int3{-2, -2, -2}));
        // Local-index order inside the tile: x fastest.
        std::size_t i = 0;
        for (int z = 0; z < 3; ++z)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 3; ++x, ++i) EXPECT_TRUE(t.m_node_indices[i] == (Korvex::Math::int3{x, y, z}));
        auto const pair = std::as_const(*t.m_pair_offsets).tileData({0, 12});
        auto const slot = std::as_const(*t.m_node_slots).tileData({0, 12});
        // 126 pair offsets close the 125 local nodes with an end entry; slots need none.
        EXPECT_EQ(pair.size, 126u);
        EXPECT_EQ(slot.size, 125u);
        // Node (0, 0, 0) is local (2, 2, 2) = 62; (2, 2, 2) is local (4, 4, 4) = 124.
        EXPECT_EQ(pair[62], 0);
        EXPECT_EQ(pair[63], 1);
        EXPECT_EQ(slot[62], 0);
        EXPECT_EQ(slot[124], 26);
        EXPECT_EQ(pair[125], 27);
        ASSERT_EQ(t.m_element_boxes.size(), 1u);
        EXPECT_TRUE(t.m_element_boxes[0].valid);
        EXPECT_EQ(t.m_element_boxes[0].min[0], 0);
        EXPECT_EQ(t.m_element_boxes[0].max[0], 3);
    }
}

TEST(MeshGridTopology, PointSetsAndEmptyObjectsGiveNoNodes) {
    MeshGridPiece noOffsets; // samples but no offsets: no elements
    noOffsets.samples = {{0, 0, 0}, {1, 1, 1}};
    noOffsets.points = {{0, 0, 0}};
    MeshGridPiece cloud; // offsets but neither faces, strands nor adjacency
    cloud.samples = {{0, 0, 0}, {1, 1, 1}};
    cloud.sampleOffsets = {0, 1, 2};
    MeshGridTopology t;
    build(MeshGridInput({noOffsets, cloud}), 0.5f, t);
    // Only the cloud has elements: its three offsets describe two, and the piece without offsets
    // describes none.
    EXPECT_EQ(t.elementCount(), 2u);
    ASSERT_EQ(t.m_element_offsets.size(), 3u);
    // The first object contributes no elements, so the second starts at 0.
    EXPECT_EQ(t.m_element_offsets[1], 0u);
    EXPECT_EQ(t.m_node_count, 0u);
    EXPECT_EQ(t.m_incidence_count, 0u);
    EXPECT_EQ(t.getNumberOfDuplicates(), 0u);
    EXPECT_TRUE(readMeshGrid(t).empty());
    // No objects at all; a null object.
    MeshGridTopology u;
    build(MeshGridInput(), 0.5f, u);
    EXPECT_EQ(u.elementCount(), 0u);
    EXPECT_EQ(u.getNumberOfDuplicates(), 0u);
    MeshGridInput nulls;
    // A null geometry object and a null sample object are accepted and add nothing.
    nulls.geometry.push_back(Helio::Ptr<Korvex::Object>());
    nulls.samples.push_back(Helio::Ptr<Korvex::Object>());
    build(nulls, 0.5f, u);
    EXPECT_EQ(u.m_node_count, 0u);
}

TEST(MeshGridTopology, CallWithoutElementsLeavesAnEmptyRecord) {
    MeshGridTopology t;
    // A first build with nodes, so the second, empty call has something to clear.
    build(MeshGridInput({clothSheet(6, 0.3f, 0.0f, 2)}), 0.25f, t);
    ASSERT_GT(t.m_node_count, 0u);
    std::size_t const tiles = t.m_container->tileCount(12);
    // An object without elements still runs the build: node and incidence data are cleared, while
    // the container keeps the first call's tiles.
    build(MeshGridInput({MeshGridPiece()}), 0.25f, t);
    EXPECT_EQ(t.elementCount(), 0u);
    EXPECT_EQ(t.m_node_count, 0u);
    EXPECT_EQ(t.m_incidence_count, 0u);
    EXPECT_TRUE(t.m_node_indices.empty());
    EXPECT_EQ(t.getNumberOfDuplicates(), 0u);
    ASSERT_EQ(t.m_duplicate_offset.size(), 1u);
    EXPECT_EQ(t.m_tile_node_offsets.size(), tiles + 1);
    for (auto const& a : t.m_tile_incidence_elements) EXPECT_TRUE(a.empty());
    EXPECT_TRUE(readMeshGrid(t).empty()); // channels say no node exists
}

TEST(MeshGridTopology, TornFacesAndFailedSegmentsAddNothing) {
    float const dx = 0.5f;
    MeshGridPiece mesh;
    // Two congruent faces twenty units apart: at dx 0.5 each reaches four x and four y nodes (-1
    // to 2, or 39 to 42) and three z nodes, 48 nodes apiece, so tearing one halves the count.
    mesh.points = {{0, 0, 0}, {0.4f, 0, 0}, {0, 0.4f, 0}, {20, 20, 20}, {20.4f, 20, 20}, {20, 20.4f, 20}};
    mesh.triVertices = {0, 1, 2, 3, 4, 5};
    // Vertices only: neither face has samples.
    mesh.noSamples(2);
    MeshGridTopology whole;
    build(MeshGridInput({mesh}), dx, whole);
    mesh.torn = {false, true};
    MeshGridTopology torn;
    build(MeshGridInput({mesh}), dx, torn);
    NodeMap const nodes = readMeshGrid(torn);
    EXPECT_LT(torn.m_container->presentTileCount(12), whole.m_container->presentTileCount(12));
    EXPECT_EQ(torn.m_node_count * 2, whole.m_node_count);
    for (auto const& n : nodes)
        for (uint32_t e : n.second.elements) EXPECT_EQ(e, 0u);
    // The torn face gets no valid box.
    EXPECT_FALSE(torn.m_element_boxes[1].valid);
    EXPECT_TRUE(nodes == referenceMeshGrid({mesh}, dx));

    MeshGridPiece strand;
    strand.points = {{0, 0, 0}, {0.3f, 0, 0}, {10, 0, 0}, {10.3f, 0, 0}};
    strand.strandOffsets = {0, 2, 4}; // segments 0: (0, 1) and 1: (2, 3)
    strand.segmentSamples = true;
    // The only sample belongs to failed segment 1, so nothing near x = 10 reaches the record, and
    // one tile holds all of segment 0.
    strand.samples = {{10.1f, 0, 0}};
    strand.sampleOffsets = {0, 0, 1};
    strand.failed = {false, true};
    MeshGridTopology failed;
    build(MeshGridInput({strand}), dx, failed);
    EXPECT_EQ(failed.m_container->presentTileCount(12), 1u);
    for (auto const& n : readMeshGrid(failed))
        for (uint32_t e : n.second.elements) EXPECT_EQ(e, 0u);
    EXPECT_TRUE(readMeshGrid(failed) == referenceMeshGrid({strand}, dx));
}

TEST(MeshGridTopology, TileCountDriftOfMoreThanAFifthResetsTheNextCall) {
    float const dx = 1.0f;
    // Sample k has base node 15k - 2, the origin of a leaf tile: its stencil fills one tile.
    auto samples = [&](int count, int first = 0) {
        std::vector<float3> s;
        // x = 15k - 1 gives base floor(15k - 1.5) = 15k - 2; samples 15 apart land in separate
        // tiles.
        for (int k = first; k < first + count; ++k) s.push_back({float(15 * k - 1), 0.0f, 0.0f});
        return MeshGridInput({sampledElements(s)});
    };
    MeshGridTopology t;
    build(samples(10), dx, t);
    EXPECT_EQ(t.m_container->tileCount(12), 10u);
    EXPECT_EQ(t.m_tile_count_at_reset, 10u);
    EXPECT_FALSE(t.m_reset);
    build(samples(12), dx, t); // exactly 20 % more: no reset
    EXPECT_EQ(t.m_container->tileCount(12), 12u);
    EXPECT_FALSE(t.m_reset);
    // Tiles persist across calls, so the sample at k = 20 adds a thirteenth tile; 13 against the
    // 10 at the last reset is 30 % and sets m_reset, while this call's record still holds only its
    // own 27 nodes.
    build(samples(1, 20), dx, t); // 13 tiles: 30 % since the last reset
    EXPECT_EQ(t.m_container->tileCount(12), 13u);
    EXPECT_TRUE(t.m_reset);
    EXPECT_EQ(t.m_node_count, 27u);

    // Verbose level 2 makes the reset message appear on standard output, which is captured here
    // and restored afterwards.
    Nexil::Logger::setVerboseLevel(2);
    std::ostringstream out;
    std::streambuf* const old = std::cout.rdbuf(out.rdbuf());
    build(samples(2), dx, t); // fresh container: only this call's tiles
    std::cout.rdbuf(old);
    Nexil::Logger::setVerboseLevel(0);
    Nexil::Logger::clearDebugText();
    EXPECT_NE(out.str().find("Resetting container \n"), std::string::npos);
    EXPECT_EQ(t.m_container->tileCount(12), 2u);
    EXPECT_EQ(t.m_tile_count_at_reset, 2u);
    EXPECT_FALSE(t.m_reset);
    // After the reset only this call's two tiles remain, and their nodes match samples at x = -1
    // and 14.
    EXPECT_TRUE(readMeshGrid(t) == referenceMeshGrid({sampledElements({{-1, 0, 0}, {14, 0, 0}})}, dx));

    // A new dx replaces the container too.
    auto const* container = t.m_container.get();
    build(samples(2), 0.5f, t);
    EXPECT_NE(t.m_container.get(), container);
    EXPECT_EQ(t.m_container->voxelSize(), 0.5f);
}

TEST(MeshGridTopology, SharedContainerIsClonedBeforeItChanges) {
    MeshGridTopology t;
    build(MeshGridInput({sampledElements({{0.5f, 0.5f, 0.5f}})}), 1.0f, t);
    // A second owner of the container: the build must clone it before adding the new tile, so the
    // held copy keeps its tile count.
    std::shared_ptr<Tarnis::MeshGridContainer> const held = t.m_container;
    std::size_t const tiles = held->tileCount(12);
    // The sample at x = 30.5 lies in a tile the first call never made.
    build(MeshGridInput({sampledElements({{0.5f, 0.5f, 0.5f}, {30.5f, 0.5f, 0.5f}})}), 1.0f, t);
    EXPECT_EQ(held->tileCount(12), tiles);
    EXPECT_EQ(t.m_container->tileCount(12), tiles + 1);
}

TEST(MeshGridDuplicates, AdjacencyDecidesTheSplit) {
    // Every element samples this one point, so all of them share the same 27 nodes, and only the
    // adjacency and the tears decide the labels.
    float3 const x{0.5f, 0.5f, 0.5f};
    struct Case {
        std::vector<std::vector<uint32_t>> listed;
        std::vector<int> labels;
        std::vector<bool> torn;
    };
    // In the case with torn {false, true}, element 1 adds nothing, so the node holds 0 and 2, and
    // 2's link to the torn 1 is dropped. In the case naming 5, entries beyond the three elements
    // count as none.
    Case const cases[] = {
        {{{}, {0}}, {0, 0}, {}},                 // adjacent: one duplicate
        {{{}, {}}, {0, 1}, {}},                  // not adjacent: two
        {{{}, {0}, {1}}, {0, 0, 0}, {}},         // transitive chain
        {{{}, {}, {0}, {1}}, {0, 1, 0, 1}, {}},  // two interleaved pieces
        {{{}, {}, {}, {0}}, {0, 1, 2, 0}, {}},   // numbered by smallest element
        {{{}, {}, {1}, {0}}, {0, 1, 1, 0}, {}},
        {{{}, {}, {1}, {2, 0}}, {0, 0, 0, 0}, {}}, // the later piece's root joins the first
        {{{}, {0}, {1}}, {0, 1}, {false, true}}, // a torn face breaks the chain
        {{{}, {5}, {}}, {0, 1, 2}, {}},          // an entry naming no face counts as none
        {{{0}, {1}, {2}}, {0, 1, 2}, {}},        // listing oneself joins nothing
    };
    for (Case const& c : cases) {
        MeshGridPiece p = sampledElements(std::vector<float3>(c.listed.size(), x), lists(c.listed));
        p.torn = c.torn;
        MeshGridTopology t;
        build(MeshGridInput({p}), 1.0f, t);
        NodeEntry const node = commonNode(t);
        // The case number is its position in the array.
        EXPECT_EQ(node.labels, c.labels) << "case " << (&c - cases);
        EXPECT_TRUE(readMeshGrid(t) == referenceMeshGrid({p}, 1.0f));
    }
}

TEST(MeshGridDuplicates, DifferentObjectsNeverMerge) {
    float3 const x{0.5f, 0.5f, 0.5f};
    // Both objects list local element 0 from element 1; global ids 0, 1 and 2, 3.
    MeshGridPiece const a = sampledElements({x, x}, lists({{}, {0}}));
    MeshGridPiece const b = sampledElements({x, x}, lists({{}, {0}}));
    MeshGridTopology t;
    build(MeshGridInput({a, b}), 1.0f, t);
    NodeEntry const node = commonNode(t);
    EXPECT_EQ(node.elements, (std::vector<uint32_t>{0, 1, 2, 3}));
    // Element 1 joins element 0 and element 3 joins element 2, never across objects: two
    // duplicates per node.
    EXPECT_EQ(node.labels, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(t.getNumberOfDuplicates(), 2u * 27u);
    ASSERT_EQ(t.m_element_adjacency.size(), 12u);
    // Stored adjacency holds global ids: b's element 1 lists its local 0, which is global 2. Four
    // elements with three entries each give 12.
    EXPECT_EQ(t.m_element_adjacency[3 * 3], 2u); // global id of b's element 0
}

TEST(MeshGridDuplicates, TrianglesAtOneNode) {
    // Two triangles sharing vertex 0, both inside the stencil of node (0, 0, 0).
    MeshGridPiece p;
    // At dx 1 every coordinate from 0.5 up to 1.5 has base node 0, so all five points, and both
    // faces, touch exactly nodes 0 to 2 on each axis.
    p.points = {{0.9f, 0.9f, 0.9f}, {1.3f, 0.9f, 0.9f}, {0.9f, 1.3f, 0.9f}, {0.6f, 0.9f, 0.9f}, {0.9f, 0.6f, 0.9f}};
    p.triVertices = {0, 1, 2, 0, 3, 4};
    p.noSamples(2);
    // Face 1 lists face 0, which merges them.
    p.adjacency = {kNone, kNone, kNone, 0, kNone, kNone};
    MeshGridTopology t;
    build(MeshGridInput({p}), 1.0f, t);
    EXPECT_EQ(commonNode(t).labels, (std::vector<int>{0, 0}));
    // Adjacency shorter than the faces need counts as missing: not merged.
    p.adjacency = {0, 0, 0};
    MeshGridTopology u;
    build(MeshGridInput({p}), 1.0f, u);
    EXPECT_EQ(commonNode(u).labels, (std::vector<int>{0, 1}));
    // The stored adjacency keeps kNone for the dropped entries.
    EXPECT_EQ(u.m_element_adjacency[3], kNone);
}

TEST(MeshGridDuplicates, StrandSegmentsJoinWithinAStrandOnly) {
    float3 const x{0.5f, 0.5f, 0.5f};
    MeshGridPiece s;
    s.points.assign(7, x);
    s.strandOffsets = {0, 3, 4, 7}; // segments 0, 1 | none | 2, 3
    s.segmentSamples = true;
    // Four segment elements without samples: the points alone place them.
    s.noSamples(4);
    MeshGridTopology t;
    build(MeshGridInput({s}), 1.0f, t);
    NodeEntry node = commonNode(t);
    EXPECT_EQ(node.elements, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(node.labels, (std::vector<int>{0, 0, 1, 1}));
    // A failed segment separates the two parts of its strand.
    s.strandOffsets = {0, 5};
    // Segment 1 fails, so it leaves the node, and segment 2 no longer joins segment 0 because its
    // predecessor is the failed one.
    s.failed = {false, true, false, false};
    build(MeshGridInput({s}), 1.0f, t);
    node = commonNode(t);
    EXPECT_EQ(node.elements, (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(node.labels, (std::vector<int>{0, 1, 1}));
}

TEST(MeshGridDuplicates, NodesWith256IncidencesAreNotSplit) {
    float3 const x{0.5f, 0.5f, 0.5f};
    // Identical unconnected elements: each is its own duplicate below 256, and they share one
    // duplicate from 256 on.
    for (uint32_t n : {255u, 256u, 300u}) {
        MeshGridTopology t;
        build(MeshGridInput({sampledElements(std::vector<float3>(n, x))}), 1.0f, t);
        NodeEntry const node = commonNode(t);
        ASSERT_EQ(node.labels.size(), n);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(node.labels[i], n < 256 ? int(i) : 0);
        EXPECT_EQ(t.getNumberOfDuplicates(), 27u * (n < 256 ? n : 1u));
    }
}

TEST(MeshGridStrands, EveryVertexBelongsToTheSegmentsTouchingIt) {
    Random rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint32_t> offsets{0};
        // One to twelve strands of one to six points, so strands without segments occur.
        for (int j = 0; j < 1 + int(rng.below(12)); ++j) offsets.push_back(offsets.back() + 1 + rng.below(6));
        Tarnis::ArraySpan<uint32_t> const span(offsets.data(), offsets.size());
        auto const reference = strandSegments(offsets);
        std::vector<std::set<uint32_t>> belongs(offsets.back() + 2);
        // Five indices past the last segment check that both modes report failure.
        for (uint64_t s = 0; s < reference.size() + 5; ++s) {
            uint32_t j1 = 0, v1 = 0, j2 = 0, v2 = 0;
            // The last argument picks a linear scan or a bisection; both must agree on the result,
            // the strand and the first vertex.
            bool const scan = Tarnis::findStrandSegment(span, s, j1, v1, false);
            bool const bisect = Tarnis::findStrandSegment(span, s, j2, v2, true);
            ASSERT_EQ(scan, bisect);
            ASSERT_EQ(scan, s < reference.size()) << "segment " << s;
            if (!scan) continue;
            EXPECT_EQ(j1, j2);
            EXPECT_EQ(v1, v2);
            EXPECT_EQ(v1, reference[s][0]);
            EXPECT_TRUE(offsets[j1] <= v1 && v1 + 1 < offsets[j1 + 1]); // never spans two strands
            belongs[v1].insert(uint32_t(s));
            belongs[v1 + 1].insert(uint32_t(s));
        }
        for (std::size_t j = 0; j + 1 < offsets.size(); ++j)
            for (uint32_t v = offsets[j]; v < offsets[j + 1]; ++v) {
                std::set<uint32_t> expected;
                for (uint32_t s = 0; s < reference.size(); ++s)
                    if (reference[s][0] == v || reference[s][1] == v) expected.insert(s);
                EXPECT_EQ(belongs[v], expected) << "vertex " << v;
                std::size_t const n = offsets[j + 1] - offsets[j];
                // The first and last vertices of a strand touch one segment, inner vertices two,
                // and strands of fewer than two points none.
                std::size_t const touching = n < 2 ? 0 : (v == offsets[j] || v + 1 == offsets[j + 1] ? 1 : 2);
                EXPECT_EQ(belongs[v].size(), touching);
            }
    }
    // Offsets that run backwards: the scan finds nothing it should not, and never reads out.
    std::vector<uint32_t> bad{5, 2, 9, 1};
    uint32_t j, v;
    for (uint64_t s = 0; s < 12; ++s)
        if (Tarnis::findStrandSegment(Tarnis::ArraySpan<uint32_t>(bad.data(), bad.size()), s, j, v)) {
            EXPECT_TRUE(bad[j] <= v && v + 1 < bad[j + 1]);
        }
    // A span of one offset describes no strand.
    EXPECT_FALSE(Tarnis::findStrandSegment(Tarnis::ArraySpan<uint32_t>(bad.data(), 1), 0, j, v));
}

TEST(MeshGridTopology, RandomScenesMatchTheReference) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        // dx cycles through 0.3 to 0.7 with the seed, and even seeds permute the tiles.
        float const dx = float(0.3 + 0.1 * double(seed % 5));
        std::vector<MeshGridPiece> const pieces = randomScene(seed, 6.0f);
        MeshGridTopology t;
        t.m_permute_tiles = seed % 2 == 0;
        build(MeshGridInput(pieces), dx, t);
        NodeMap const expected = referenceMeshGrid(pieces, dx);
        NodeMap const got = readMeshGrid(t);
        ASSERT_EQ(got.size(), expected.size()) << "seed " << seed;
        EXPECT_TRUE(got == expected) << "seed " << seed;
        uint64_t incidences = 0;
        for (auto const& n : expected) incidences += n.second.elements.size();
        // The incidence count equals the reference's element entries summed over all nodes.
        EXPECT_EQ(t.m_incidence_count, incidences);
        // Repeated call: container and adjacency reused, same nodes.
        build(MeshGridInput(pieces), dx, t);
        EXPECT_TRUE(readMeshGrid(t) == expected) << "seed " << seed << ", second call";
    }
}

TEST(MeshGridTopology, SameRecordFromEveryThreadCount) {
    std::vector<MeshGridPiece> pieces = randomScene(99, 8.0f);
    // A 40 × 40 cloth adds more than a thousand nodes at dx 0.1, so the threads have real work to
    // split.
    pieces.push_back(clothSheet(40, 0.11f, 0.37f, 3));
    for (bool morton : {false, true}) {
        std::vector<Snapshot> runs;
        for (int threads : kThreadCounts) {
            MeshGridTopology t;
            t.m_permute_tiles = morton;
            withThreads(threads, [&] {
                // Each thread count builds twice, so the reuse path is compared as well.
                build(MeshGridInput(pieces), 0.1f, t);
                build(MeshGridInput(pieces), 0.1f, t);
            });
            runs.emplace_back(t);
        }
        EXPECT_GT(runs[0].nodeIndices.size(), 1000u);
        // Every thread count must give a record equal, channel by channel, to the first.
        for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_TRUE(runs[i] == runs[0]) << "morton " << morton;
    }
}

TEST(MeshGridTopology, MortonOrderSortsTilesAlongTheCurve) {
    MeshGridTopology t;
    build(MeshGridInput({clothSheet(30, 0.2f, 0.1f, 1)}), 0.1f, t);
    auto key = [](Korvex::Math::int3 const& o) {
        // Bit interleave on the offset coordinates, as a 96-bit number compared high first.
        uint32_t const c[3] = {uint32_t(int64_t(o.x) + 610351562), uint32_t(int64_t(o.y) + 610351562),
                               uint32_t(int64_t(o.z) + 610351562)};
        // Each coordinate is offset by a fixed constant and read as unsigned before its bits are
        // spread.
        std::array<int, 96> bits{};
        // Bit i of axis a goes to position 95 - (3i + a). The array compares from index 0, so
        // higher bits rank first and, within one bit level, z ranks before y and y before x.
        for (int i = 0; i < 32; ++i)
            for (int a = 0; a < 3; ++a) bits[std::size_t(95 - (3 * i + a))] = (c[a] >> i) & 1;
        return bits;
    };
    std::size_t const tiles = t.m_container->tileCount(12);
    ASSERT_GT(tiles, 10u);
    // Keys must strictly increase: tiles follow the curve and no origin repeats.
    for (std::size_t i = 1; i < tiles; ++i)
        EXPECT_LT(key(t.m_container->tile({i - 1, 12}).origin), key(t.m_container->tile({i, 12}).origin));
}

TEST(MeshGridTopology, ArrayHashHandValues) {
    double const w1 = 0x1.385d2b0b88adbp-2, w2 = 0x1.3733ba67b7ec1p-2, w3 = 0x1.60076312dcae8p-1;
    EXPECT_EQ(Tarnis::meshGridHashWeight(0), 0.0);
    EXPECT_EQ(Tarnis::meshGridHashWeight(1), w1);
    EXPECT_EQ(Tarnis::meshGridHashWeight(2), w2);
    EXPECT_EQ(Tarnis::meshGridHashWeight(3), w3);
    Helio::Array<float3> f{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    // The expected value is each element's component sum, averaged with the weight of its
    // position: sums 6, 15, 24 with weights 0, w1, w2 give (15 w1 + 24 w2) / (w1 + w2).
    EXPECT_DOUBLE_EQ(Tarnis::meshGridArrayHash(f), (w1 * 15 + w2 * 24) / (w1 + w2));
    Helio::Array<Korvex::Math::int3> n{{1, 1, 1}, {-2, 0, 0}, {0, 0, 5}, {1, 2, 3}};
    EXPECT_DOUBLE_EQ(Tarnis::meshGridArrayHash(n), (w1 * -2 + w2 * 5 + w3 * 6) / (w1 + w2 + w3));
    Helio::Array<uint32_t> u{7, 3};
    // Weight 0 removes the 7, leaving 3 · w1 / w1 = 3.
    EXPECT_DOUBLE_EQ(Tarnis::meshGridArrayHash(u), 3.0);
    EXPECT_EQ(Tarnis::meshGridArrayHash(Helio::Array<uint32_t>{9}), 0.0); // weight 0 alone
    EXPECT_EQ(Tarnis::meshGridArrayHash(Helio::Array<uint32_t>{}), 0.0);
    // The same value whatever the thread count.
    Helio::Array<uint32_t> big;
    for (uint32_t i = 0; i < 5000; ++i) big.push_back(i * 7 % 13);
    // 5000 entries let the sum split across threads; every thread count must give exactly the
    // single-thread value.
    double const one = withThreads(1, [&] { return Tarnis::meshGridArrayHash(big); });
    for (int threads : kThreadCounts) EXPECT_EQ(withThreads(threads, [&] { return Tarnis::meshGridArrayHash(big); }), one);
}

TEST(MeshGridTopology, DiagnosticLinesAndTimers) {
    Nexil::Logger::clearDebugText();
    Nexil::Logger::setFrame(12.5f);
    // Verbose level 1 writes the construct and merge lines to the debug text, each prefixed with
    // the frame.
    Nexil::Logger::setVerboseLevel(1);
    unsigned const calls = Nexil::Logger::timerCount("MPM::mesh_grid");
    unsigned const stage1 = Nexil::Logger::timerCount("MPM::mesh_grid.construct_tile_tree");
    unsigned const stage2 = Nexil::Logger::timerCount("MPM::mesh_grid.mergeByMeshTopology_tile_tree");
    std::ostringstream out;
    std::streambuf* const old = std::cout.rdbuf(out.rdbuf());
    MeshGridTopology t;
    // Two elements on one point and an object with none: 27 nodes, and with no adjacency between
    // the two, 2 × 27 = 54 duplicates.
    build(MeshGridInput({sampledElements({{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}}), sampledElements({})}), 1.0f, t);
    std::cout.rdbuf(old);
    Nexil::Logger::setVerboseLevel(0);
    std::string const text = Nexil::Logger::debugText();
    Nexil::Logger::clearDebugText();
    std::ostringstream hash;
    hash << Tarnis::meshGridArrayHash(t.m_node_indices);
    std::ostringstream dupHash;
    dupHash << Tarnis::meshGridArrayHash(t.m_duplicate_offset);
    // Both samples sum to 1.5, so their weighted mean is 1.5, and the empty object hashes to 0;
    // the duplicate offsets hold one entry past the 27 nodes.
    std::string const expected = "12.5: construct.num_elem = 2\n"
                                 "12.5: construct.in_sample_positions[0].size = 2\n"
                                 "12.5: construct.in_sample_positions[0].hash = 1.5\n"
                                 "12.5: construct.in_sample_positions[1].size = 0\n"
                                 "12.5: construct.in_sample_positions[1].hash = 0\n"
                                 "12.5: construct.tile_count = 1\n"
                                 "12.5: construct.m_node_indices.size = 27\n"
                                 "12.5: construct.m_node_indices.hash = " + hash.str() + "\n"
                                 "12.5: mergeByMeshTopology.getNumberOfDuplicates() = 54\n"
                                 "12.5: mergeByMeshTopology.m_duplicate_offset.size = 28\n"
                                 "12.5: mergeByMeshTopology.m_duplicate_offset.hash = " + dupHash.str() + "\n";
    EXPECT_EQ(text, expected);
    // Standard output gets the tile count and the box volume of the single 3 × 3 × 3 stencil.
    EXPECT_EQ(out.str(), "tile_count = 1\nmax_bbox.volume = 27\n");
    // Each stage timer advances by one per call.
    EXPECT_EQ(Nexil::Logger::timerCount("MPM::mesh_grid"), calls + 1);
    EXPECT_EQ(Nexil::Logger::timerCount("MPM::mesh_grid.construct_tile_tree"), stage1 + 1);
    EXPECT_EQ(Nexil::Logger::timerCount("MPM::mesh_grid.mergeByMeshTopology_tile_tree"), stage2 + 1);
    Nexil::Logger::setFrame(0.0f);
}

TEST(MeshGridTopology, CancellationLeavesARecordTheNextCallRebuilds) {
    std::vector<MeshGridPiece> const pieces{clothSheet(30, 0.1f, 0.0f, 2)};
    MeshGridTopology fresh;
    build(MeshGridInput(pieces), 0.07f, fresh);
    for (int threads : {1, 2}) {
        MeshGridTopology t;
        withThreads(threads, [&] {
            // With the job marked cancelled, the build must throw with the KVX exception message.
            Helio::setJobCancelled(true);
            try {
                build(MeshGridInput(pieces), 0.07f, t);
                ADD_FAILURE() << "no cancellation";
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), KVX::exceptionMessage.c_str());
            }
            Helio::setJobCancelled(false);
            // After the flag is cleared, the same record is built again and must equal a fresh
            // build bit for bit, with one thread and with two.
            build(MeshGridInput(pieces), 0.07f, t);
        });
        EXPECT_TRUE(Snapshot(t) == Snapshot(fresh));
    }
}

TEST(MeshGridTopology, AdjacencyIsCachedByBuildKey) {
    float3 const x{0.5f, 0.5f, 0.5f};
    MeshGridPiece p = sampledElements({x, x}, lists({{}, {0}}));
    // One point and no triangles: it changes nothing in the nodes but counts in the build key.
    p.points = {x};
    MeshGridTopology t;
    build(MeshGridInput({p}), 1.0f, t);
    EXPECT_TRUE(t.m_adjacency_valid);
    EXPECT_EQ(t.m_adjacency_key, t.m_build_key);
    EXPECT_EQ(t.m_build_key.elementCount, 2u);
    EXPECT_EQ(t.m_build_key.pointCount, 1u);
    EXPECT_EQ(commonNode(t).labels, (std::vector<int>{0, 0}));
    // Same counts: the cached adjacency stands.
    p.adjacency = lists({{}, {}});
    // With the same element and point counts, the new empty adjacency is ignored and the old pair
    // stays merged.
    build(MeshGridInput({p}), 1.0f, t);
    EXPECT_EQ(commonNode(t).labels, (std::vector<int>{0, 0}));
    // Another point count: rebuilt.
    p.points.push_back(x);
    // A second point changes the key, so the empty adjacency is read and the elements split.
    build(MeshGridInput({p}), 1.0f, t);
    EXPECT_EQ(t.m_build_key.pointCount, 2u);
    EXPECT_EQ(commonNode(t).labels, (std::vector<int>{0, 1}));
    // A cleared flag also rebuilds.
    p.adjacency = lists({{}, {0}});
    // Clearing the flag forces a rebuild under an unchanged key.
    t.m_adjacency_valid = false;
    build(MeshGridInput({p}), 1.0f, t);
    EXPECT_EQ(commonNode(t).labels, (std::vector<int>{0, 0}));
}

TEST(MeshGridTopology, ElementLookup) {
    MeshGridTopology t;
    MeshGridPiece a = sampledElements({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    MeshGridPiece b = sampledElements({{0, 0, 0}, {0, 0, 0}});
    // Objects of three, zero and two elements: global ids 0 to 2 belong to object 0 and ids 3 to 4
    // to object 2, and the empty object owns none.
    build(MeshGridInput({a, MeshGridPiece(), b}), 1.0f, t);
    ASSERT_EQ(t.m_element_offsets.size(), 4u);
    uint32_t const expected[] = {0, 0, 0, 2, 2};
    for (uint32_t e = 0; e < 5; ++e) EXPECT_EQ(t.findObject(e), expected[e]);
    EXPECT_EQ(t.findObject(5), kNone);
    // One slot per object, the empty one included.
    EXPECT_EQ(t.m_object_slots.size(), 3u);
    // A cursor narrowing the search still finds every element.
    t.m_cursor_first_object = 2;
    t.m_cursor_object_bound = 3;
    for (uint32_t e = 0; e < 5; ++e) EXPECT_EQ(t.findObject(e), expected[e]);
}

TEST(MeshGridTopology, BadInputAddsOnlyWhatExists) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    MeshGridPiece p;
    p.points = {{0.5f, 0.5f, 0.5f}, {nan, 0, 0}, {3, 3, 3}, {1e30f, 0, 0}};
    p.triVertices = {0, 1, 9, 2, 0, 3, 2, 2}; // face 1 names an infinite vertex; face 2 lacks a corner
    p.samples = {{0.5f, 0.5f, 0.5f}, {nan, nan, nan}};
    p.sampleOffsets = {0, 2, 1, 7}; // face 1 runs backwards, face 2 past the samples
    MeshGridTopology t;
    build(MeshGridInput({p}), 1.0f, t);
    // The reference drops the NaN vertex and sample, the absent vertex 9, the 1e30 vertex past its
    // magnitude limit, the backwards range and the samples past the end; the record must match it.
    EXPECT_TRUE(readMeshGrid(t) == referenceMeshGrid({p}, 1.0f));
    // A face spanning ten thousand tiles per axis (a stray vertex) adds nothing.
    MeshGridPiece huge;
    huge.points = {{0, 0, 0}, {5e4f, 5e4f, 5e4f}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}};
    huge.triVertices = {0, 1, 2, 0, 3, 4};
    huge.noSamples(2);
    MeshGridTopology h;
    build(MeshGridInput({huge}), 1.0f, h);
    // The stray face's box is invalid and the small face's is valid, so every node lists only
    // element 1.
    EXPECT_FALSE(h.m_element_boxes[0].valid);
    EXPECT_TRUE(h.m_element_boxes[1].valid);
    for (auto const& n : readMeshGrid(h)) EXPECT_EQ(n.second.elements, (std::vector<uint32_t>{1}));
}

} // namespace
