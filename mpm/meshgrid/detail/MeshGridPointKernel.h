#pragma once
// What the mass-momentum splat and the velocity gather share, so that they stay exact
// transposes of each other: the quadratic B-spline weights of a point, which elements
// take part, which vertices an element owns, and the vertex claims that decide it for
// objects with torn faces or failed segments.
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>

#include "korvex/Math.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "mpm/meshgrid/MeshGridView.h"

namespace Tarnis {
namespace MeshGridKernel {

/// Base node, fractional position (each component in [0.5, 1.5)) and the three weights
/// per axis of one point.
struct PointStencil { // 60 bytes
    Korvex::Math::int3 base;
    float f[3];
    float w[3][3];
};

/// The weights of a point whose base node is already in s.base.
inline void stencilWeights(Korvex::Math::float3 const& p, float invDx, PointStencil& s) {
    for (int a = 0; a < 3; ++a) {
        float const f = p[a] * invDx - float(s.base[a]);
        s.f[a] = f;
        quadraticWeights(f, s.w[a]);
    }
}

/// False for a point whose stencil the mesh grid cannot hold (not finite, off the tree).
inline bool pointStencil(Korvex::Math::float3 const& p, float invDx, PointStencil& s) {
    if (!meshGridBaseNode(p, invDx, s.base)) return false;
    stencilWeights(p, invDx, s);
    return true;
}

/// Objects whose elements splat and gather: faces with face vertices and both dual
/// arrays (the dual arrays give vertex ownership), or segments of a strand set.
inline bool takesPart(MeshGridObjectView const& view) {
    if (view.hasFaces()) return view.dualVertices.present() && view.dualOffsets.present();
    return !view.facesAreElements() && view.hasStrands();
}

/// The claim array that decides vertex ownership for the view's elements, or null when
/// ownership follows the dual arrays (faces) or the strand layout (segments).
inline Helio::Array<uint32_t>* claimArray(MeshGridObjectView& view) {
    Helio::Array<uint32_t>& a = view.hasFaces() ? view.faceVertexClaims : view.segmentVertexClaims;
    return a.empty() ? nullptr : &a;
}
inline Helio::Array<uint32_t> const* claimArray(MeshGridObjectView const& view) {
    return claimArray(const_cast<MeshGridObjectView&>(view));
}

/// Lowers *slot to id when id is smaller (atomic on an integer: the result, the smallest
/// id offered, does not depend on the order of the offers).
inline void claimMinimum(uint32_t* slot, uint32_t id) {
    uint32_t current = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (id < current &&
           !__atomic_compare_exchange_n(slot, &current, id, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

/// Gives every vertex touched by an active element of an object with claim arrays to the
/// smallest such element (local id). Ownership is then the same whatever the thread
/// count, and every touched vertex has exactly one owner. Bound-mode loop.
inline void claimVertices(MeshGridTopology const& topo, std::vector<MeshGridObjectView>& views) {
    bool any = false;
    for (MeshGridObjectView& view : views)
        if (Helio::Array<uint32_t>* claims = claimArray(view)) {
            std::fill(claims->begin(), claims->end(), kNoElement);
            any = any || takesPart(view);
        }
    uint64_t const elements = topo.elementCount();
    if (!any || elements == 0) return;
    uint64_t const* const offsets = topo.m_element_offsets.data();
    std::size_t const objects = std::min<std::size_t>(views.size(), topo.m_element_offsets.size() - 1);
    runLoop(LoopMode::Bound, tbb::blocked_range<uint64_t>(0, elements, 256), [&](tbb::blocked_range<uint64_t> const& r) {
        uint32_t k = topo.findObject(r.begin());
        for (uint64_t e = r.begin(); e < r.end(); ++e) {
            while (e >= offsets[k + 1]) ++k;
            if (k >= objects) return;
            MeshGridObjectView& view = views[k];
            Helio::Array<uint32_t>* const claims = claimArray(view);
            if (!claims || !takesPart(view)) continue;
            uint64_t const local = e - offsets[k];
            uint32_t vertices[3];
            int const n = view.elementVertices(local, vertices);
            for (int i = 0; i < n; ++i)
                if (vertices[i] < claims->size()) claimMinimum(claims->data() + vertices[i], uint32_t(local));
        }
    });
}

/// Calls f(u) once for every vertex u that local element e owns (e active, its object
/// taking part). Faces: with claims, the vertices claimed by e; otherwise corner 3e + k
/// owns its vertex when it is the first corner listed around it by the dual arrays.
/// Segments (first vertex v in strand j): with claims, the claimed ones; otherwise v,
/// and v + 1 too when it is the strand's last vertex.
template <class F>
void forEachOwnedVertex(MeshGridObjectView const& view, uint64_t e, F&& f) {
    std::size_t const points = view.pointPositions.size;
    Helio::Array<uint32_t> const* const claims = claimArray(view);
    if (view.hasFaces()) {
        uint32_t seen[3];
        int n = 0;
        for (uint64_t c = 3 * e; c < 3 * e + 3 && c < view.faceVertices.size; ++c) {
            uint32_t const u = view.faceVertices[c];
            if (u >= points) continue;
            bool repeated = false; // a degenerate face names a vertex twice: count it once
            for (int i = 0; i < n; ++i) repeated = repeated || seen[i] == u;
            if (repeated) continue;
            seen[n++] = u;
            bool owns;
            if (claims) {
                owns = u < claims->size() && (*claims)[u] == uint32_t(e);
            } else {
                owns = u < view.dualOffsets.size && view.dualOffsets[u] < view.dualVertices.size &&
                       view.dualVertices[view.dualOffsets[u]] == c;
            }
            if (owns) f(u);
        }
        return;
    }
    uint32_t strand, v;
    if (!findStrandSegment(view.strandOffsets, e, strand, v, view.strandsIncreasing)) return;
    uint32_t const w = v + 1;
    if (claims) {
        if (v < points && v < claims->size() && (*claims)[v] == uint32_t(e)) f(v);
        if (w < points && w < claims->size() && (*claims)[w] == uint32_t(e)) f(w);
        return;
    }
    if (v < points) f(v);
    if (w < points && w == view.strandOffsets[strand + 1] - 1) f(w);
}

} // namespace MeshGridKernel
} // namespace Tarnis
