/*
 * Resolves the borrowed array views that a geometry object gives the mesh grid, and answers two
 * per-element questions: which strand holds a segment, and which vertices an element adds. The
 * constructor looks up each array once, drops adjacency and normal arrays too short for the
 * element count, tests whether the strand offsets strictly increase, and sizes the claim arrays.
 * elementVertices then relies on those results and on findStrandSegment.
 */
#include "mpm/meshgrid/MeshGridView.h"

#include "korvex/Geometry.h"

namespace Tarnis {

namespace G = Korvex::Geometry;

template <class T>
ArraySpan<T> findArrayProperty(Korvex::Object const& object, char const* name) {
    // The object's own property wins; the point component and then the face component are tried
    // only when the object lacks it.
    if (auto const* a = G::viewArrayProperty<T>(object, name)) return ArraySpan<T>(a);
    for (char const* component : {G::sPointComp, G::sFaceComp})
        if (Korvex::Object const* c = G::getSubObject(object, component))
            if (auto const* a = G::viewArrayProperty<T>(*c, name)) return ArraySpan<T>(a);
    return {};
}

// Explicit instantiations: only these five element types can be linked through the header's
// declaration.
template MPM_EXPORT ArraySpan<uint32_t> findArrayProperty<uint32_t>(Korvex::Object const&, char const*);
template MPM_EXPORT ArraySpan<Korvex::Math::float3> findArrayProperty<Korvex::Math::float3>(Korvex::Object const&,
                                                                                          char const*);
template MPM_EXPORT ArraySpan<bool> findArrayProperty<bool>(Korvex::Object const&, char const*);
template MPM_EXPORT ArraySpan<float> findArrayProperty<float>(Korvex::Object const&, char const*);
template MPM_EXPORT ArraySpan<Korvex::Math::float3x3> findArrayProperty<Korvex::Math::float3x3>(Korvex::Object const&,
                                                                                              char const*);

bool findStrandSegment(ArraySpan<uint32_t> offsets, uint64_t s, uint32_t& strand, uint32_t& v, bool increasing) {
    // Fewer than two offsets describe no strand, so no segment can be found.
    if (offsets.size < 2) return false;
    uint64_t const strands = offsets.size - 1;
    if (increasing) {
        // With strictly increasing offsets, L_j = offset[j] - j does not decrease and the
        // strands hold the disjoint ranges [L_j, L_j+1) of segment numbers: the strand
        // is the last j with L_j <= s, provided s is below L_strands.
        uint64_t lo = 0, hi = strands + 1; // first i in [0, strands] with L_i > s
        while (lo < hi) {
            uint64_t const mid = lo + (hi - lo) / 2;
            // Example: offsets {0,3,5} give L = {0,2,3}; for s = 2, L_1 = 2 <= 2 and L_2 = 3 > 2,
            // so lo ends at 2, j = 1 and v = 3.
            if (uint64_t(offsets[mid]) - mid <= s)
                lo = mid + 1;
            else
                hi = mid;
        }
        // lo == 0 means s lies below L_0; lo > strands means s reaches L_strands, past the last
        // strand's segments.
        if (lo == 0 || lo > strands) return false;
        uint64_t const j = lo - 1;
        strand = uint32_t(j);
        v = uint32_t(s + j);
        return true;
    }
    // Linear scan for offsets that are not strictly increasing: it takes the first strand whose
    // vertex range holds both s + j and s + j + 1.
    for (uint64_t j = 0; j < strands; ++j) {
        uint64_t const t = s + j;
        if (offsets[j] <= t && t + 1 < offsets[j + 1]) {
            strand = uint32_t(j);
            v = uint32_t(t);
            return true;
        }
    }
    return false;
}

namespace {

template <class T>
ArraySpan<T> firstOf(Korvex::Object const& object, char const* name, char const* fallback) {
    ArraySpan<T> a = findArrayProperty<T>(object, name);
    // The fallback name is read only when the first name is absent and a fallback is given.
    return a.present() || !fallback ? a : findArrayProperty<T>(object, fallback);
}

} // namespace

MeshGridObjectView::MeshGridObjectView(Korvex::Object const& object, uint64_t elements, bool exclusion)
    : excludeBroken(exclusion), elementCount(elements) {
    pointPositions = findArrayProperty<Float3>(object, G::sPointPosition);
    faceVertices = firstOf<uint32_t>(object, "tri_vertices", G::sFaceVertex);
    dualVertices = firstOf<uint32_t>(object, "dual_tri_vertex", "dual_face_vertex");
    dualOffsets = firstOf<uint32_t>(object, "dual_tri_offset", "dual_face_offset");
    faceVertexAdjacency = findArrayProperty<uint32_t>(object, "face_vertex_adjacent_tri");
    faceNormals = firstOf<Float3>(object, "tri_normal", G::sFaceNormal);
    strandOffsets = findArrayProperty<uint32_t>(object, "strand_offset");
    faceTorn = findArrayProperty<bool>(object, "face_torn");
    segmentFailed = findArrayProperty<bool>(object, "segment_failed");
    // Arrays too short for the object's faces are treated as missing rather than read
    // in part: an adjacency that stops half-way would split the mesh at random.
    if (faceVertexAdjacency.size / 3 < elementCount) faceVertexAdjacency = {};
    if (faceNormals.size < elementCount) faceNormals = {};
    // Bisection needs at least one strand and each offset above its predecessor; a repeated
    // offset, meaning an empty strand, keeps the scan.
    strandsIncreasing = strandOffsets.size >= 2;
    for (std::size_t j = 1; strandsIncreasing && j < strandOffsets.size; ++j)
        strandsIncreasing = strandOffsets[j] > strandOffsets[j - 1];
    // A claim entry exists for every point, starting unclaimed, and only with exclusion on and the
    // matching flag array present.
    if (excludeBroken && faceTorn.present()) faceVertexClaims.resize(pointPositions.size, kNoElement);
    if (excludeBroken && segmentFailed.present()) segmentVertexClaims.resize(pointPositions.size, kNoElement);
}

int MeshGridObjectView::elementVertices(uint64_t e, uint32_t out[3]) const {
    if (!hasMeshElements() || !active(e)) return -1;
    std::size_t const points = pointPositions.size;
    int n = 0;
    if (hasFaces()) {
        // Stops at the end of the face vertex array and skips indices past the point count, so a
        // short or bad face yields fewer than three vertices.
        for (uint64_t k = 3 * e; k < 3 * e + 3 && k < faceVertices.size; ++k)
            if (faceVertices[k] < points) out[n++] = faceVertices[k];
        return n;
    }
    // Adjacency alone gives no corner vertices; 0 rather than -1 keeps the element's samples.
    if (hasAdjacency()) return 0; // faces known only by their adjacency: samples alone
    uint32_t strand, v;
    if (!findStrandSegment(strandOffsets, e, strand, v, strandsIncreasing)) return -1;
    if (v < points) out[n++] = v;
    // The widening to 64 bits keeps v + 1 from wrapping when v is the largest uint32.
    if (uint64_t(v) + 1 < points) out[n++] = v + 1;
    return n;
}

} // namespace Tarnis
