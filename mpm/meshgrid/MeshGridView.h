#pragma once
// What the mesh grid reads of one simulated mesh, strand set or point set: borrowed
// views of its arrays (no copies), the presence tests every mesh-grid stage shares, and
// the strand lookup that maps a segment to its strand and vertices.
#include <cstddef>
#include <cstdint>

#include "helio/Array.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "mpm/MpmExport.h"

namespace Tarnis {

constexpr uint32_t kNoElement = 0xFFFFFFFFu;

/// Read-only view of a host array: its raw data (null when the property is missing or
/// empty) and its length. The host array must outlive the view.
template <class T>
struct ArraySpan { // 16 bytes
    T const* data = nullptr;
    std::size_t size = 0;

    ArraySpan() = default;
    ArraySpan(T const* d, std::size_t n) : data(n ? d : nullptr), size(d ? n : 0) {}
    explicit ArraySpan(Helio::Array<T> const* a) : ArraySpan(a ? a->data() : nullptr, a ? a->size() : 0) {}

    bool present() const { return data != nullptr; }
    T const& operator[](std::size_t i) const { return data[i]; }
    T const* begin() const { return data; }
    T const* end() const { return data + size; }
};

/// The borrowed view of a uint32, float, float3, float3x3 or bool array property of `object`: looked up on
/// the object itself, then on its point component, then on its face component.
template <class T>
MPM_EXPORT ArraySpan<T> findArrayProperty(Korvex::Object const& object, char const* name);

/// Segment s of a strand set: the strand j holding it and its first vertex v (the second
/// is v + 1). A strand of n vertices has n - 1 segments and segments are numbered
/// consecutively across strands, so s lies in the first strand j with
///   strand_offset[j] <= s + j < strand_offset[j + 1] - 1
/// and v = s + j. A strand of fewer than two vertices has no segments, no segment spans
/// two strands, and false means that no strand holds s. With `increasing` the caller
/// promises strictly increasing offsets and the search bisects; otherwise it scans.
MPM_EXPORT bool findStrandSegment(ArraySpan<uint32_t> strandOffsets, uint64_t s, uint32_t& strand, uint32_t& v,
                                  bool increasing = false);

/// One geometry object as the mesh-grid stages see it (built once per call).
struct MPM_EXPORT MeshGridObjectView {
    using Float3 = Korvex::Math::float3;

    ArraySpan<Float3> pointPositions;         // Korvex::Geometry::sPointPosition
    ArraySpan<uint32_t> faceVertices;         // "tri_vertices", else sFaceVertex; 3 per triangle
    ArraySpan<uint32_t> dualVertices;         // "dual_tri_vertex", else "dual_face_vertex"
    ArraySpan<uint32_t> dualOffsets;          // "dual_tri_offset", else "dual_face_offset"
    ArraySpan<uint32_t> faceVertexAdjacency;  // "face_vertex_adjacent_tri", 3 per triangle
    ArraySpan<Float3> faceNormals;            // "tri_normal", else sFaceNormal
    ArraySpan<uint32_t> strandOffsets;        // "strand_offset"
    ArraySpan<bool> faceTorn;                 // "face_torn", one per face
    ArraySpan<bool> segmentFailed;            // "segment_failed", one per segment
    /// One entry per geometry point, 0xFFFFFFFF = unclaimed; allocated only with the
    /// exclusion flag and the torn (respectively failed) flags present. The stages that
    /// give each vertex to one element claim them.
    Helio::Array<uint32_t> faceVertexClaims;
    Helio::Array<uint32_t> segmentVertexClaims;
    /// When set, torn faces and failed segments are left out of the mesh grid.
    bool excludeBroken = true;
    /// Element count of the object (from its samples). Adjacency or normal arrays shorter
    /// than that count as missing, and adjacency entries naming no face of the object
    /// read as 0xFFFFFFFF.
    uint64_t elementCount = 0;
    /// Strand offsets strictly increase (every strand has a vertex): the strand lookup
    /// can bisect them instead of scanning.
    bool strandsIncreasing = false;

    MeshGridObjectView() = default;
    /// Reads the arrays of `object` for `elements` elements.
    MeshGridObjectView(Korvex::Object const& object, uint64_t elements, bool exclusion);

    bool hasFaces() const { return faceVertices.present(); }
    bool hasStrands() const { return strandOffsets.present(); }
    bool hasAdjacency() const { return faceVertexAdjacency.present(); }
    /// Objects with none of face vertices, strand offsets and adjacency have no elements
    /// the mesh grid uses; every stage skips them.
    bool hasMeshElements() const { return hasFaces() || hasStrands() || hasAdjacency(); }
    /// Faces are the elements when face vertices or face adjacency are present; else
    /// segments when strand offsets are.
    bool facesAreElements() const { return hasFaces() || hasAdjacency(); }

    bool torn(uint64_t f) const { return excludeBroken && f < faceTorn.size && faceTorn[f]; }
    bool failed(uint64_t s) const { return excludeBroken && s < segmentFailed.size && segmentFailed[s]; }
    /// Whether local element e takes part: not torn (faces), not failed (segments).
    bool active(uint64_t e) const { return facesAreElements() ? !torn(e) : !failed(e); }
    /// The face adjacent to face f at its corner k, or 0xFFFFFFFF.
    uint32_t adjacentFace(uint64_t f, int k) const {
        uint32_t const g = faceVertexAdjacency[3 * f + uint64_t(k)];
        return g < elementCount ? g : kNoElement;
    }
    /// The vertices of local element e that exist (index below the point count), in
    /// order: the three corners of a face or the two ends of a segment; returns how many.
    /// -1 when the element adds nothing at all, vertices or samples: an object the stages
    /// skip, an inactive element, or a segment that no strand holds.
    int elementVertices(uint64_t e, uint32_t out[3]) const;
};

} // namespace Tarnis
