// Binning of triangles: each triangle is clipped to a box and cut into its pieces in
// grid cells; every piece becomes one record carrying its area split over the
// triangle's three vertices by the barycentric weights of the piece's centroid.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/KvxTransfer.h"

namespace Tarnis {
namespace {

using Korvex::Math::double3;
using Korvex::Math::float3;

/// A convex polygon: a triangle clipped by the six box planes, then by two planes per
/// axis, has at most 3 + 12 vertices. The spare room and the bound in clip() cover
/// rounding that makes a nearly flat piece cross a plane more than twice.
struct Polygon { // 584 bytes
    static constexpr int kMax = 24;
    double3 v[kMax];
    int n = 0;
};
static_assert(sizeof(Polygon) == 584, "polygon layout");

/// Sutherland-Hodgman against one axis-aligned plane: keeps the side where
/// sign * (c - at) >= 0, points on the plane included. An edge ending on the plane adds
/// no intersection point, so no vertex is doubled and the vertex mean stays unbiased.
Polygon clip(Polygon const& in, int axis, double at, double sign) {
    Polygon out;
    for (int i = 0; i < in.n && out.n + 2 <= Polygon::kMax; ++i) {
        double3 const& a = in.v[i];
        double3 const& b = in.v[(i + 1) % in.n];
        double const da = sign * (a[axis] - at), db = sign * (b[axis] - at);
        if (da >= 0) out.v[out.n++] = a;
        if ((da > 0 && db < 0) || (da < 0 && db > 0)) {
            double const t = da / (da - db);
            double3 p{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
            p[axis] = at; // exactly on the plane, so later cuts see it there
            out.v[out.n++] = p;
        }
    }
    return out;
}

/// The part of p between the planes c and c + 1 of the axis.
Polygon slice(Polygon const& p, int axis, int64_t c) {
    Polygon const lower = clip(p, axis, double(c), 1.0);
    return lower.n ? clip(lower, axis, double(c + 1), -1.0) : lower;
}

double polygonArea(Polygon const& p) {
    if (p.n < 3) return 0.0;
    double3 sum{0, 0, 0};
    for (int i = 1; i + 1 < p.n; ++i) {
        double3 const e1{p.v[i].x - p.v[0].x, p.v[i].y - p.v[0].y, p.v[i].z - p.v[0].z};
        double3 const e2{p.v[i + 1].x - p.v[0].x, p.v[i + 1].y - p.v[0].y, p.v[i + 1].z - p.v[0].z};
        double3 const c = Korvex::Math::cross(e1, e2);
        sum = {sum.x + c.x, sum.y + c.y, sum.z + c.z};
    }
    return 0.5 * std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
}

/// Cells [first, last] visited along an axis by a polygon within the box [lo, hi].
void cellRange(Polygon const& p, int axis, int64_t lo, int64_t hi, int64_t& first, int64_t& last) {
    double mn = p.v[0][axis], mx = p.v[0][axis];
    for (int i = 1; i < p.n; ++i) mn = std::min(mn, p.v[i][axis]), mx = std::max(mx, p.v[i][axis]);
    first = std::max(int64_t(std::ceil(mn)) - 1, lo);
    last = std::min(int64_t(std::ceil(mx)), hi) - 1;
}

/// Barycentric weights of q in the triangle (a, b, c), clamped into the triangle.
void clampedBarycentric(double3 const& a, double3 const& b, double3 const& c, double3 const& q, double w[3]) {
    double3 const e0{b.x - a.x, b.y - a.y, b.z - a.z}, e1{c.x - a.x, c.y - a.y, c.z - a.z};
    double3 const e2{q.x - a.x, q.y - a.y, q.z - a.z};
    double const d00 = Korvex::Math::dot(e0, e0), d01 = Korvex::Math::dot(e0, e1), d11 = Korvex::Math::dot(e1, e1);
    double const d20 = Korvex::Math::dot(e2, e0), d21 = Korvex::Math::dot(e2, e1);
    double const denom = d00 * d11 - d01 * d01;
    double u = 1.0 / 3.0, v = 1.0 / 3.0; // a degenerate triangle has pieces of area 0
    if (denom > 0 && std::isfinite(denom)) {
        u = std::clamp((d11 * d20 - d01 * d21) / denom, 0.0, 1.0);
        v = std::clamp((d00 * d21 - d01 * d20) / denom, 0.0, 1.0);
        if (u + v > 1.0) {
            double const excess = 0.5 * (u + v - 1.0);
            u -= excess;
            v -= excess;
        }
    }
    w[0] = 1.0 - u - v;
    w[1] = u;
    w[2] = v;
}

/// Cells of one triangle's clipped bounding box beyond which the call is refused: the
/// cut would otherwise write up to billions of records (2^24 of 36 bytes is 600 MB).
constexpr int64_t kMaxCellsPerTriangle = int64_t(1) << 24;

/// Index count of block k, 0 for a block whose offsets run backwards.
template <class View>
uint64_t checkedBlockSize(View const& view, uint32_t k) {
    return view.offsets[k + 1] >= view.offsets[k] ? view.blockSize(k) : 0;
}

/// The integer box bounding all output cells: the host's box in tile space, widened by
/// the stencil's half width and clamped to the handled node range. A NaN coordinate
/// clamps to the lower bound, so a NaN maximum leaves the box empty on that axis.
struct CellBox {
    int64_t lo[3], hi[3];

    template <class Topology>
    CellBox(int degree, Topology const& topology, float3 boxMin, float3 boxMax) {
        float const h = float(degree + 1) * 0.5f;
        float const lower = float(-kRootHalfWidth), upper = float(kRootHalfWidth - degree);
        float3 const a = topology.toTileSpace(boxMin), b = topology.toTileSpace(boxMax);
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = int64_t(std::fmin(std::fmax(a[axis] - h, lower), upper));
            hi[axis] = int64_t(std::fmin(std::fmax(b[axis] + h, lower), upper));
        }
    }

    /// The triangle clipped to the box (no vertices when nothing is left).
    Polygon clipped(double3 const corner[3]) const {
        Polygon poly;
        poly.n = 3;
        for (int i = 0; i < 3; ++i) poly.v[i] = corner[i];
        for (int axis = 0; axis < 3 && poly.n; ++axis) {
            poly = clip(poly, axis, double(lo[axis]), 1.0);
            if (poly.n) poly = clip(poly, axis, double(hi[axis]), -1.0);
        }
        return poly;
    }

    /// Whether the cells of the clipped polygon's bounding box are few enough to cut.
    bool cuttable(Polygon const& poly) const {
        int64_t span = 1;
        for (int axis = 0; axis < 3; ++axis) {
            int64_t first, last;
            cellRange(poly, axis, lo[axis], hi[axis], first, last);
            span *= std::max<int64_t>(last - first + 1, 0);
            if (span > kMaxCellsPerTriangle) return false;
        }
        return true;
    }
};

/// Whole triangles per block (trailing indices of a block that is not a multiple of 3
/// belong to no triangle), as the first global triangle number of each block, and the
/// index count, saturated.
template <class View>
void countTriangles(View const& triangles, uint32_t blockCount, std::vector<uint64_t>& firstTriangle,
                    uint64_t& indexCount) {
    firstTriangle.assign(std::size_t(blockCount) + 1, 0);
    indexCount = 0;
    for (uint32_t k = 0; k < blockCount; ++k) {
        uint64_t const n = checkedBlockSize(triangles, k);
        indexCount = std::min<uint64_t>(indexCount + std::min<uint64_t>(n, UINT64_MAX / 2), UINT64_MAX / 2);
        firstTriangle[k + 1] = firstTriangle[k] + n / 3;
    }
}

/// The corners of triangle `local` of block k in tile space, less the kernel's shift;
/// false for a missing vertex block, an index beyond it, or a corner that is not finite.
template <class Topology, class Indices, class Positions>
bool triangleCorners(Topology const& topology, Indices const& triangles, Positions const& positions, uint32_t k,
                     uint64_t local, double shift, double3 corner[3]) {
    if (k >= positions.blockCount || k >= positions.blocks.size() || k + 1 >= positions.offsets.size()) return false;
    uint64_t const vertexCount = checkedBlockSize(positions, k);
    unsigned int const* index = &triangles.blocks[k][std::size_t(3 * local)];
    if (index[0] >= vertexCount || index[1] >= vertexCount || index[2] >= vertexCount) return false;
    bool finite = true;
    for (int i = 0; i < 3; ++i) {
        float3 const x = topology.toTileSpace(positions.blocks[k][index[i]]);
        corner[i] = {double(x.x) - shift, double(x.y) - shift, double(x.z) - shift};
        finite = finite && std::isfinite(corner[i].x) && std::isfinite(corner[i].y) && std::isfinite(corner[i].z);
    }
    return finite;
}

/// The record of one piece of a triangle in cell (cx, cy, cz): its area times the
/// barycentric weights of its centroid in the offset slots.
BinRecord pieceRecord(Polygon const& piece, double3 const corner[3], double faceArea, BlockId id, int64_t cx,
                      int64_t cy, int64_t cz) {
    double const area = polygonArea(piece) * faceArea;
    double w[3] = {0, 0, 0};
    if (piece.n > 0) {
        double3 centroid{0, 0, 0};
        for (int i = 0; i < piece.n; ++i)
            centroid = {centroid.x + piece.v[i].x, centroid.y + piece.v[i].y, centroid.z + piece.v[i].z};
        double const inv = 1.0 / piece.n;
        clampedBarycentric(corner[0], corner[1], corner[2], {centroid.x * inv, centroid.y * inv, centroid.z * inv}, w);
    }
    BinRecord r{};
    r.particle = id;
    r.offset = {float(area * w[0]), float(area * w[1]), float(area * w[2])};
    int32_t const node[3] = {int32_t(cx), int32_t(cy), int32_t(cz)};
    int local3[3];
    for (int a = 0; a < 3; ++a) {
        int32_t const o = binOriginOf(node[a]);
        r.origin[a] = o;
        local3[a] = node[a] - o;
    }
    r.packedBase = BinRecord::pack(true, local3[0], local3[1], local3[2]);
    return r;
}

/// Cuts the clipped triangle along the cell planes, x then y then z, and appends one
/// record per cell it crosses to `pieces`.
void cutIntoCells(Polygon const& poly, CellBox const& box, double3 const corner[3], double faceArea, BlockId id,
                  std::vector<BinRecord>& pieces) {
    int64_t x0, x1;
    cellRange(poly, 0, box.lo[0], box.hi[0], x0, x1);
    for (int64_t cx = x0; cx <= x1; ++cx) {
        Polygon const slab = slice(poly, 0, cx);
        if (!slab.n) continue;
        int64_t y0, y1;
        cellRange(slab, 1, box.lo[1], box.hi[1], y0, y1);
        for (int64_t cy = y0; cy <= y1; ++cy) {
            Polygon const row = slice(slab, 1, cy);
            if (!row.n) continue;
            int64_t z0, z1;
            cellRange(row, 2, box.lo[2], box.hi[2], z0, z1);
            for (int64_t cz = z0; cz <= z1; ++cz)
                pieces.push_back(pieceRecord(slice(row, 2, cz), corner, faceArea, id, cx, cy, cz));
        }
    }
}

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::binTriangles(int d, Topology const& topology, In<unsigned int> const& triangles,
                                             In<float3> const& positions, float3 boxMin, float3 boxMax) {
    degree = d;
    CellBox const box(d, topology, boxMin, boxMax);
    if (!degreeIsValid()) return false;

    uint32_t const blockCount = uint32_t(std::min<uint64_t>(
        {triangles.blockCount, triangles.blocks.size(), triangles.offsets.empty() ? 0 : triangles.offsets.size() - 1}));
    std::vector<uint64_t> firstTriangle;
    uint64_t indexCount;
    countTriangles(triangles, blockCount, firstTriangle, indexCount);
    // Records and bin starts are counted in 32 bits.
    if (triangles.size() > UINT32_MAX || indexCount > UINT32_MAX) return false;
    uint64_t const count = firstTriangle[blockCount];
    if (count == 0) {
        // No triangles: no records may survive from an earlier binning.
        bins.clear();
        binnedBlockSizes.clear();
        return true;
    }

    float3 const c0 = topology.toWorldSpace(float3{0, 0, 0}), c1 = topology.toWorldSpace(float3{1, 1, 0});
    double const faceArea = double((c1.x - c0.x) * (c1.y - c0.y));
    double const shift = d == 1 ? 0.0 : 0.5;

    // The new records are built aside and swapped in only when the whole binning succeeds.
    tbb::concurrent_vector<BinRecord> records;
    records.reserve(count);
    std::atomic<bool> refused{false};
    // Per-thread buffer of one triangle's pieces, appended to the records in one step.
    tbb::enumerable_thread_specific<std::vector<BinRecord>> buffers;
    runLoop(LoopMode::Isolated, tbb::blocked_range<uint64_t>(0, count, 1),
            [&](tbb::blocked_range<uint64_t> const& range) {
                std::vector<BinRecord>& pieces = buffers.local();
                // Block of the range's first triangle; later ones walk forward from it.
                uint32_t k = uint32_t(std::upper_bound(firstTriangle.begin(), firstTriangle.end(), range.begin()) -
                                      firstTriangle.begin()) - 1;
                for (uint64_t t = range.begin(); t != range.end(); ++t) {
                    if (refused.load(std::memory_order_relaxed)) return;
                    while (t >= firstTriangle[k + 1]) ++k;
                    uint64_t const local = t - firstTriangle[k];
                    double3 corner[3];
                    if (!triangleCorners(topology, triangles, positions, k, local, shift, corner)) continue;
                    Polygon const poly = box.clipped(corner);
                    if (!poly.n) continue;
                    if (!box.cuttable(poly)) {
                        refused.store(true, std::memory_order_relaxed);
                        return;
                    }
                    pieces.clear();
                    cutIntoCells(poly, box, corner, faceArea, BlockId(uint32_t(local), k), pieces);
                    if (!pieces.empty()) {
                        auto at = records.grow_by(pieces.size());
                        std::copy(pieces.begin(), pieces.end(), at);
                    }
                }
            },
            tbb::auto_partitioner());
    if (refused.load()) return false;
    // Records are numbered and bin starts count them in 32 bits.
    if (records.size() > UINT32_MAX) return false;

    bins.records.swap(records);
    binnedBlockSizes.resize(blockCount);
    for (uint32_t k = 0; k < blockCount; ++k) binnedBlockSizes[k] = firstTriangle[k + 1] - firstTriangle[k];
    bins.sortDedup();
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::binTriangles(int d, Topology const& topology, \
        In<unsigned int> const& triangles, In<float3> const& positions, float3 boxMin, float3 boxMax);
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
