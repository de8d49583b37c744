/*
 * Builds the mesh-grid record and supplies its helpers: the object lookup for a global element id
 * and an index-weighted array hash for diagnostics. computeMeshGridTopology checks dx and gathers
 * each object's sample offsets, sample positions and point positions. It sums element counts and
 * builds the views, then rejects totals that do not fit 32-bit ids. Last it runs
 * construct_tile_tree before mergeByMeshTopology, since the second stage reads the tiles and
 * incidences the first writes.
 */
#include "mpm/meshgrid/MeshGridTopology.h"

#include <algorithm>
#include <cfloat>

#include <tbb/blocked_range.h>

#include "korvex/Geometry.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/frame/Messages.h"
#include "mpm/meshgrid/detail/MeshGridInputs.h"
#include "mpm/meshgrid/MeshGridTopologyKVX.h"
#include "nexil/Logger.h"

namespace Tarnis {

namespace G = Korvex::Geometry;
using Korvex::Math::float3;
using Korvex::Math::int3;

// Exported out of line; memberwise, like the implicit ones.
HalfEdge& HalfEdge::operator=(HalfEdge const& other) = default;
HalfEdge& HalfEdge::operator=(HalfEdge&& other) = default;

uint32_t MeshGridTopology::findObject(uint64_t e) const {
    std::size_t const n = m_element_offsets.size();
    // Fewer than two offsets means no objects; e at or past the last offset lies beyond every
    // element.
    if (n < 2 || e >= m_element_offsets[n - 1]) return kNoElement;
    uint64_t const* offsets = m_element_offsets.data();
    // Search [first, bound] from the cursor; fall back to all objects when e lies outside.
    std::size_t first = std::min<std::size_t>(m_cursor_first_object, n - 1);
    // A bound not above first (including the default 0) searches to the last object; otherwise the
    // window ends after offset bound.
    std::size_t end = m_cursor_object_bound > first ? std::min<std::size_t>(m_cursor_object_bound + 1, n) : n;
    // Falling back to the full range keeps the answer right for any e; the cursor only narrows the
    // search.
    if (e < offsets[first] || (end < n && e >= offsets[end - 1])) {
        first = 0;
        end = n;
    }
    // upper_bound skips equal offsets, so empty objects are passed over: offsets {0, 4, 10, 10,
    // 15} with e = 10 finds 15 at index 4, giving object 3; e = 3 finds 4 at index 1, giving
    // object 0.
    return uint32_t(std::upper_bound(offsets + first, offsets + end, e) - offsets - 1);
}

// Weight of index i is a fixed integer mix of i (multiply, xor-shifts, a rotate), scaled by 2^-64;
// it depends on i alone, not on thread or chunk.
double meshGridHashWeight(uint64_t i) {
    constexpr uint64_t K = 0xB4AD5A69595AB2ADull;
    uint64_t const x = i * K;
    uint64_t a = x ^ (x >> 28);
    a = (a << 12) | (a >> 52);
    uint64_t const b = (a ^ (a >> 32)) * K;
    uint64_t const c = b ^ (b >> 28);
    uint64_t const d = c ^ (c >> 23);
    return double(d) * 0x1p-64;
}

namespace {

// Running sums of weights and of weighted values, combined by plain addition.
struct HashSums {
    double weight;
    double value;
};

// Weighted mean sum(w_i v_i) / sum(w_i), where v_i is the element reduced to one double by
// `value`.
template <class T, class Value>
double arrayHash(ArraySpan<T> a, Value value) {
    // Grain 1 under a simple partitioner: the summation tree depends only on the length.
    HashSums const sums = runDeterministicReduce(
        LoopMode::Bound, tbb::blocked_range<std::size_t>(0, a.size, 1), HashSums{0.0, 0.0},
        [&](tbb::blocked_range<std::size_t> const& r, HashSums s) {
            // Each index gets its own weight from i, so a chunk's sums depend only on which
            // indices it covers.
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                double const w = meshGridHashWeight(i);
                s.weight += w;
                s.value += w * value(a[i]);
            }
            return s;
        },
        [](HashSums const& l, HashSums const& r) { return HashSums{l.weight + r.weight, l.value + r.value}; });
    // The weight sum starts at the smallest normal double so that an array whose only
    // weight is 0 (index 0 alone) hashes to 0 rather than 0 / 0.
    return sums.value / (DBL_MIN + sums.weight);
}

} // namespace

double meshGridArrayHash(ArraySpan<float3> a) {
    // A vector counts as x + y + z.
    return arrayHash(a, [](float3 const& v) { return double(v.x) + double(v.y) + double(v.z); });
}
double meshGridArrayHash(ArraySpan<int3> a) {
    return arrayHash(a, [](int3 const& v) { return double(v.x) + double(v.y) + double(v.z); });
}
double meshGridArrayHash(ArraySpan<uint32_t> a) {
    return arrayHash(a, [](uint32_t v) { return double(v); });
}
double meshGridArrayHash(ArraySpan<float> a) {
    return arrayHash(a, [](float v) { return double(v); });
}
double meshGridArrayHash(ArraySpan<Korvex::Math::float3x3> a) {
    // A matrix counts as the sum of its nine entries, row by row.
    return arrayHash(a, [](Korvex::Math::float3x3 const& m) {
        double s = 0.0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) s += double(m.row[r][c]);
        return s;
    });
}

void computeMeshGridTopology(Helio::Array<Helio::Ptr<Korvex::Object>> const& geometry,
                             Helio::Array<Helio::Ptr<Korvex::Object>> const& samples, float dx,
                             MeshGridTopology& topology, Helio::RuntimeServices const* services) {
    constexpr char const* kFunction = "computeMeshGridTopology";
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid");
    // Written as a negation so NaN is rejected as well as zero and negatives; the record is left
    // untouched.
    if (!(dx > 0.0f)) return reportError(services, "dx must be positive", kFunction);

    // Objects come from geometry; a geometry object without a paired sample passes null to
    // sampleOffsetsOf.
    std::size_t const objects = geometry.size();
    std::vector<ArraySpan<uint32_t>> sampleOffsets(objects);
    std::vector<ArraySpan<float3>> samplePositions(objects), pointPositions(objects);
    uint64_t elements = 0;
    for (std::size_t k = 0; k < objects; ++k) {
        Korvex::Object const* s = k < samples.size() ? samples[k].get() : nullptr;
        sampleOffsets[k] = sampleOffsetsOf(s);
        if (s) samplePositions[k] = findArrayProperty<float3>(*s, G::sPointPosition);
        // Summed in 64 bits so that the 32-bit id limit check below sees totals larger than the id
        // range.
        elements += elementCountOf(sampleOffsets[k]);
    }
    std::vector<MeshGridObjectView> const views =
        buildViewsWithCounts(geometry, [&](std::size_t k) { return elementCountOf(sampleOffsets[k]); });
    // Point positions are taken from the views, which stage 1 receives separately.
    for (std::size_t k = 0; k < objects; ++k) pointPositions[k] = views[k].pointPositions;
    // Element ids are 32-bit with 0xFFFFFFFF meaning none.
    if (elements >= uint64_t(kNoElement)) return reportError(services, "too many elements", kFunction);

    // Stage 1 numbers elements and builds tiles, nodes and incidences; stage 2 needs those to
    // assign duplicates.
    MeshGridTopologyKVX::construct_tile_tree(topology, dx, views, sampleOffsets, samplePositions, pointPositions);
    MeshGridTopologyKVX::mergeByMeshTopology(topology, views);
}

} // namespace Tarnis
