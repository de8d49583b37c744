#pragma once
// Mesh-grid inputs for the tests and the benchmark: plain descriptions of meshes,
// strands and samples, turned into the host's geometry and sample objects, plus a
// cloth sheet with its face-vertex adjacency.
#include <cstdint>
#include <memory>
#include <vector>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Geometry.h"
#include "korvex/Math.h"
#include "korvex/Object.h"

namespace TestSupport {

using Korvex::Math::float3;

/// One geometry object and its sample object. Empty vectors are left out of the objects
/// (missing properties), except where `keep...` says otherwise.
struct MeshGridPiece {
    std::vector<float3> points;
    std::vector<uint32_t> triVertices;
    std::vector<uint32_t> adjacency; // "face_vertex_adjacent_tri"
    std::vector<uint32_t> strandOffsets;
    std::vector<bool> torn;
    std::vector<bool> failed;
    std::vector<float3> samples;
    std::vector<uint32_t> sampleOffsets;
    bool segmentSamples = false; // "segment_sample_offset" instead of "face_sample_offset"

    Korvex::Object geometryObject() const {
        namespace G = Korvex::Geometry;
        Korvex::Object g;
        if (!points.empty()) G::setArrayProperty(g, G::sPointPosition, array(points));
        if (!triVertices.empty()) G::setArrayProperty(g, "tri_vertices", array(triVertices));
        if (!adjacency.empty()) G::setArrayProperty(g, "face_vertex_adjacent_tri", array(adjacency));
        if (!strandOffsets.empty()) G::setArrayProperty(g, "strand_offset", array(strandOffsets));
        if (!torn.empty()) G::setArrayProperty(g, "face_torn", boolArray(torn));
        if (!failed.empty()) G::setArrayProperty(g, "segment_failed", boolArray(failed));
        return g;
    }
    Korvex::Object sampleObject() const {
        namespace G = Korvex::Geometry;
        Korvex::Object s;
        if (!samples.empty()) G::setArrayProperty(s, G::sPointPosition, array(samples));
        if (!sampleOffsets.empty())
            G::setArrayProperty(s, segmentSamples ? "segment_sample_offset" : "face_sample_offset", array(sampleOffsets));
        return s;
    }
    /// Element count the samples describe.
    uint32_t elementCount() const { return sampleOffsets.empty() ? 0u : uint32_t(sampleOffsets.size() - 1); }
    /// Describes `elements` elements without samples.
    void noSamples(uint32_t elements) { sampleOffsets.assign(elements + 1, 0); }

    template <class T>
    static Helio::Array<T> array(std::vector<T> const& v) {
        Helio::Array<T> a;
        a.reserve(v.size());
        for (T const& x : v) a.push_back(x);
        return a;
    }
    static Helio::Array<bool> boolArray(std::vector<bool> const& v) {
        Helio::Array<bool> a;
        for (bool x : v) a.push_back(x);
        return a;
    }
};

/// The two object arrays computeMeshGridTopology takes.
struct MeshGridInput {
    Helio::Array<Helio::Ptr<Korvex::Object>> geometry;
    Helio::Array<Helio::Ptr<Korvex::Object>> samples;

    MeshGridInput() = default;
    explicit MeshGridInput(std::vector<MeshGridPiece> const& pieces) {
        for (MeshGridPiece const& p : pieces) add(p);
    }
    void add(MeshGridPiece const& p) {
        geometry.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(p.geometryObject())));
        samples.push_back(Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(p.sampleObject())));
    }
};

/// A flat cloth of n x n quads of size h, two triangles each, at height z, with
/// `samplesPerTriangle` samples inside every triangle and a face-vertex adjacency that
/// connects the sheet: triangle 2q is (a, b, c) and 2q + 1 is (a, c, d) of quad q.
inline MeshGridPiece clothSheet(uint32_t n, float h, float z, uint32_t samplesPerTriangle) {
    MeshGridPiece p;
    uint32_t const row = n + 1;
    for (uint32_t j = 0; j <= n; ++j)
        for (uint32_t i = 0; i <= n; ++i) p.points.push_back({float(i) * h, float(j) * h, z});
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    auto quad = [&](int64_t i, int64_t j) -> int64_t {
        return i < 0 || j < 0 || i >= int64_t(n) || j >= int64_t(n) ? -1 : j * int64_t(n) + i;
    };
    auto tri = [&](int64_t q, int which) { return q < 0 ? kNone : uint32_t(2 * q + which); };
    p.sampleOffsets.push_back(0);
    // Sample barycentric coordinates inside a triangle (up to 4 distinct ones).
    float const bary[4][3] = {{0.6f, 0.2f, 0.2f}, {0.2f, 0.6f, 0.2f}, {0.2f, 0.2f, 0.6f}, {1 / 3.f, 1 / 3.f, 1 / 3.f}};
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t const a = j * row + i, b = a + 1, c = a + row + 1, d = a + row;
            int64_t const q = quad(i, j);
            uint32_t const t0[3] = {a, b, c}, t1[3] = {a, c, d};
            for (uint32_t v : t0) p.triVertices.push_back(v);
            for (uint32_t v : t1) p.triVertices.push_back(v);
            p.adjacency.push_back(tri(q, 1));
            p.adjacency.push_back(tri(quad(i, int64_t(j) - 1), 0));
            p.adjacency.push_back(tri(quad(int64_t(i) + 1, j), 1));
            p.adjacency.push_back(tri(q, 0));
            p.adjacency.push_back(tri(quad(i, int64_t(j) + 1), 0));
            p.adjacency.push_back(tri(quad(int64_t(i) - 1, j), 1));
            for (uint32_t const* t : {t0, t1}) {
                for (uint32_t s = 0; s < samplesPerTriangle; ++s) {
                    float const* w = bary[s % 4];
                    float3 const A = p.points[t[0]], B = p.points[t[1]], C = p.points[t[2]];
                    p.samples.push_back(A * w[0] + B * w[1] + C * w[2]);
                }
                p.sampleOffsets.push_back(uint32_t(p.samples.size()));
            }
        }
    return p;
}

} // namespace TestSupport
