/*
 * Builds by brute force the node-to-element map a mesh-grid record should hold, and reads a built
 * record back into the same NodeMap form so the two can be compared with ==. referenceMeshGrid
 * first stamps each point's 3×3×3 node stencil with the point's global element id while collecting
 * each element's lower-numbered neighbours; then, per node, it numbers the connected pieces of
 * that node's elements as duplicate labels. readMeshGrid walks the leaf tiles in record order,
 * decodes each tile's 125 local nodes and raises gtest failures wherever offsets, slots,
 * coordinates or duplicate counts disagree with the incidences it copies.
 */
#pragma once
// Plain reference of the mesh grid (a map from node to elements, no tiles, no threads)
// and a reader that turns a record back into the same map, checking its internal
// consistency on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "mpm/meshgrid/MeshGridTopology.h"
#include "tests/meshgrid/MeshGridScenes.h"

namespace TestSupport {

using Node = std::array<int, 3>;

// Compared as a whole, in order: elements and labels are parallel, so the same incidences stored
// in another order, or the same pieces under other numbers, compare unequal.
struct NodeEntry {
    std::vector<uint32_t> elements; // ascending
    std::vector<int> labels;        // duplicate of each incidence
    friend bool operator==(NodeEntry const& a, NodeEntry const& b) {
        return a.elements == b.elements && a.labels == b.labels;
    }
};
using NodeMap = std::map<Node, NodeEntry>;

/// Segments of a strand set, numbered consecutively across strands (n - 1 per strand).
inline std::vector<std::array<uint32_t, 2>> strandSegments(std::vector<uint32_t> const& offsets) {
    // For offsets {0, 3, 4, 7} this gives (0, 1), (1, 2), (4, 5), (5, 6): the one-vertex strand
    // adds none, and fewer than two offsets give an empty list.
    std::vector<std::array<uint32_t, 2>> segments;
    for (std::size_t j = 0; j + 1 < offsets.size(); ++j)
        for (uint32_t v = offsets[j]; v + 1 < offsets[j + 1]; ++v) segments.push_back({v, v + 1});
    return segments;
}

/// The nodes, incidences and duplicates the record must hold for `pieces` at spacing dx.
inline NodeMap referenceMeshGrid(std::vector<MeshGridPiece> const& pieces, float dx) {
    float const invDx = 1.0f / dx;
    NodeMap nodes;
    // Listed neighbours per global element (lower-numbered, same object).
    std::vector<std::vector<uint32_t>> listed;
    // Global id of the piece's first element; ids run on across pieces, so elements of different
    // pieces never share an id.
    uint32_t base = 0;
    for (MeshGridPiece const& p : pieces) {
        uint32_t const count = p.elementCount();
        // Adjacency counts only with three entries per element; a shorter array is treated as
        // absent, so the faces it would join stay apart.
        bool const adjacency = !p.adjacency.empty() && p.adjacency.size() >= 3 * std::size_t(count);
        // The kind is chosen in this order: triangles or usable adjacency make faces, else strand
        // offsets make segments, else nothing is added. A piece with adjacency but no triangles is
        // faces whose only points are samples.
        bool const faces = !p.triVertices.empty() || adjacency;
        bool const strands = !p.strandOffsets.empty();
        auto segments = strandSegments(p.strandOffsets);
        auto torn = [&](uint32_t f) { return f < p.torn.size() && p.torn[f]; };
        auto failed = [&](uint32_t s) { return s < p.failed.size() && p.failed[s]; };
        for (uint32_t e = 0; e < count; ++e) {
            uint32_t const id = base + e;
            // Grows once per element, even one that adds nothing, so listed[id] stays aligned with
            // global ids.
            listed.emplace_back();
            std::vector<float3> points;
            bool adds = true;
            if (faces) {
                adds = !torn(e);
                for (uint32_t k = 3 * e; adds && k < 3 * e + 3 && k < p.triVertices.size(); ++k)
                    if (p.triVertices[k] < p.points.size()) points.push_back(p.points[p.triVertices[k]]);
                if (adds && adjacency)
                    for (int k = 0; k < 3; ++k) {
                        uint32_t const g = p.adjacency[3 * e + k];
                        // Keeps a neighbour only inside this object, not above e and not torn, so
                        // each pair is stored once, on its higher element; entries of count or
                        // more fail g < count, and e naming itself is stored but never matched by
                        // the union below.
                        if (g < count && g <= e && !torn(g)) listed.back().push_back(base + g);
                    }
            } else if (strands) {
                adds = !failed(e) && e < segments.size();
                if (adds) {
                    for (uint32_t v : segments[e])
                        if (v < p.points.size()) points.push_back(p.points[v]);
                    // Joins only the previous segment, and only when it ends where this one
                    // starts, which holds inside one strand: with offsets {0, 3, 4, 7}, segment 2
                    // starts at 4 while segment 1 ends at 2. A failed predecessor breaks the
                    // chain.
                    if (e > 0 && segments[e - 1][1] == segments[e][0] && !failed(e - 1)) listed.back().push_back(id - 1);
                }
            } else {
                // Neither faces nor strands: a point set, whose samples touch no node.
                adds = false;
            }
            if (!adds) continue;
            for (uint32_t s = p.sampleOffsets[e]; s < p.sampleOffsets[e + 1] && s < p.samples.size(); ++s)
                points.push_back(p.samples[s]);
            for (float3 const& x : points) {
                int b[3];
                bool ok = true;
                for (int a = 0; a < 3; ++a) {
                    // Base node of the 3×3×3 stencil: at dx 1, x = 0.5 gives floor(0) = 0 and
                    // nodes 0 to 2; x = -1 gives floor(-1.5) = -2 and nodes -2 to 0.
                    float const f = std::floor(x[a] * invDx - 0.5f);
                    // A non-finite value, or one of 1e8 or more in magnitude, on any axis drops
                    // the whole point.
                    ok = ok && std::isfinite(f) && std::fabs(f) < 1e8f;
                    b[a] = ok ? int(f) : 0;
                }
                if (!ok) continue;
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < 3; ++j)
                        for (int i = 0; i < 3; ++i) {
                            auto& list = nodes[{b[0] + i, b[1] + j, b[2] + k}].elements;
                            // Ids arrive in ascending order, so comparing with the last entry
                            // keeps each element once per node even when several of its points
                            // share that node.
                            if (list.empty() || list.back() != id) list.push_back(id);
                        }
            }
        }
        base += count;
    }
    // Duplicates: connected pieces of each node's elements through listed pairs, numbered
    // in the order of their smallest element.
    for (auto& entry : nodes) {
        std::vector<uint32_t>& el = entry.second.elements;
        std::sort(el.begin(), el.end());
        el.erase(std::unique(el.begin(), el.end()), el.end());
        std::size_t const c = el.size();
        std::vector<std::size_t> parent(c);
        std::iota(parent.begin(), parent.end(), 0);
        auto find = [&](std::size_t x) {
            while (parent[x] != x) x = parent[x];
            return x;
        };
        // Nodes with 256 or more elements skip the merge and, through r = 0 below, put every
        // incidence into one duplicate.
        if (c < 256)
            for (std::size_t j = 0; j < c; ++j)
                for (std::size_t i = 0; i < j; ++i)
                    if (std::count(listed[el[j]].begin(), listed[el[j]].end(), el[i])) {
                        std::size_t const a = find(i), b = find(j);
                        // The larger root points to the smaller, so each root is the smallest
                        // position of its piece. With listed {}, {}, {1}, {2, 0}: the pair (1, 2)
                        // sets parent[2] = 1, (0, 3) sets parent[3] = 0, and (2, 3) then finds
                        // roots 1 and 0 and sets parent[1] = 0, leaving one piece.
                        parent[std::max(a, b)] = std::min(a, b);
                    }
        std::map<std::size_t, int> number;
        for (std::size_t j = 0; j < c; ++j) {
            std::size_t const r = c < 256 ? find(j) : 0;
            // Roots get labels in order of first appearance, that is, by each piece's smallest
            // element: roots 0, 1, 2, 0 become labels 0, 1, 2, 0.
            if (!number.count(r)) number[r] = int(number.size());
            entry.second.labels.push_back(number[r]);
        }
    }
    return nodes;
}

/// The record as a node map; checks offsets, node numbering and duplicate offsets.
inline NodeMap readMeshGrid(Tarnis::MeshGridTopology const& t) {
    NodeMap nodes;
    if (!t.m_container) return nodes;
    std::size_t const tiles = t.m_container->tileCount(Tarnis::kMeshGridLeafLevel);
    EXPECT_EQ(t.m_tile_node_offsets.size(), tiles + 1);
    EXPECT_EQ(t.m_tile_incidence_offsets.size(), tiles + 1);
    EXPECT_EQ(t.m_duplicate_offset.size(), std::size_t(t.m_node_count) + 1);
    EXPECT_EQ(t.m_node_indices.size(), std::size_t(t.m_node_count));
    uint64_t incidences = 0;
    uint32_t nodeCount = 0;
    for (std::size_t ti = 0; ti < tiles && ti < t.m_tile_incidence_elements.size(); ++ti) {
        KVX::TileTree3D::TreeIndex const index{ti, Tarnis::kMeshGridLeafLevel};
        auto const& tile = t.m_container->tile(index);
        // pair holds 126 running incidence offsets for the tile's 5×5×5 local nodes, so a node
        // exists only where pair[v] < pair[v + 1]; slot[v] counts the present nodes before v.
        auto const pair = std::as_const(*t.m_pair_offsets).tileData(index);
        auto const slot = std::as_const(*t.m_node_slots).tileData(index);
        EXPECT_EQ(t.m_tile_incidence_offsets[ti], incidences);
        EXPECT_EQ(t.m_tile_node_offsets[ti], nodeCount);
        auto const& elements = t.m_tile_incidence_elements[ti];
        auto const& labels = t.m_tile_incidence_duplicates[ti];
        EXPECT_EQ(std::size_t(pair[125]), elements.size());
        EXPECT_EQ(labels.size(), elements.size());
        int slots = 0;
        for (int v = 0; v < 125; ++v) {
            EXPECT_EQ(slot[v], slots);
            if (pair[v] == pair[v + 1]) continue;
            // Local index v = x + 5y + 25z with x fastest: v = 62 is (2, 2, 2) from the tile
            // origin.
            Node const n{tile.origin.x + v % 5, tile.origin.y + v / 5 % 5, tile.origin.z + v / 25};
            uint64_t const global = t.m_tile_node_offsets[ti] + uint64_t(slot[v]);
            EXPECT_LT(global, t.m_node_indices.size());
            if (global < t.m_node_indices.size()) {
                auto const& c = t.m_node_indices[global];
                EXPECT_TRUE(c.x == n[0] && c.y == n[1] && c.z == n[2]) << "node coordinates at " << global;
            }
            NodeEntry& entry = nodes[n];
            EXPECT_TRUE(entry.elements.empty()) << "node listed twice";
            int maxLabel = -1;
            for (int i = pair[v]; i < pair[v + 1]; ++i) {
                entry.elements.push_back(elements[std::size_t(i)]);
                entry.labels.push_back(labels[std::size_t(i)]);
                maxLabel = std::max(maxLabel, int(labels[std::size_t(i)]));
            }
            if (global + 1 < t.m_duplicate_offset.size()) {
                // A node's duplicate count must equal its highest label plus one, which holds when
                // labels run from 0 without gaps.
                EXPECT_EQ(int(t.m_duplicate_offset[global + 1] - t.m_duplicate_offset[global]), maxLabel + 1);
            }
            ++slots;
        }
        incidences += uint64_t(pair[125]);
        nodeCount += uint32_t(slots);
    }
    EXPECT_EQ(incidences, t.m_incidence_count);
    EXPECT_EQ(nodeCount, t.m_node_count);
    if (!t.m_tile_node_offsets.empty()) {
        EXPECT_EQ(t.m_tile_node_offsets.back(), nodeCount);
    }
    if (!t.m_tile_incidence_offsets.empty()) {
        EXPECT_EQ(t.m_tile_incidence_offsets.back(), incidences);
    }
    return nodes;
}

} // namespace TestSupport
