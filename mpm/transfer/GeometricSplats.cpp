// Geometric splats: relative positions, surface counts and triangle-interpolated values,
// on the tiles of the last mass splat, through the shared splat scheme.
#include <cmath>
#include <limits>

#include "mpm/transfer/detail/SplatScheme.h"

namespace Tarnis {

namespace {

using namespace SplatScheme;

/// Phase 1 and phase 2 (overwrite) of a splat of one record at a time.
template <int Components, class Real, class Traits, class ChannelT, class Splat>
void runGeometricSplat(Transfer const& transfer, Scratch<Real>& scratch, int degree,
                       KVX::TileTree3D::Container<Traits> const& grid, ChannelT& channel, Splat const& splat) {
    // Overwrite mode replaces the channel on every leaf tile rather than adding to it. Components
    // is the number of Real values per window node. eachRecord adapts a per-record splat to the
    // scheme's calling form.
    runSplat<WriteMode::Overwrite, Components>(transfer, scratch, degree, grid, channel, eachRecord(splat));
}

/// Calls f(i, j, k, w) for every stencil node of the record, with w = (wx_i * wy_j) * wz_k.
template <class Real, int D, class F>
inline void forStencil(BinRecord const& r, F&& f) {
    // The weights per axis come from the record's offsets in the kernel of degree D. The product
    // is always formed as (wx * wy) * wz.
    Real wx[D + 1], wy[D + 1], wz[D + 1];
    kernelWeights<Real, D>(Real(r.offset.x), wx);
    kernelWeights<Real, D>(Real(r.offset.y), wy);
    kernelWeights<Real, D>(Real(r.offset.z), wz);
    for (int i = 0; i <= D; ++i)
        for (int j = 0; j <= D; ++j)
            for (int k = 0; k <= D; ++k) f(i, j, k, wx[i] * wy[j] * wz[k]);
}

/// The three vertex indices of a triangle record, when they address its value block.
template <class Values>
inline bool triangleVertices(BinRecord const& r, BlockRefs<ArrayIter<unsigned int const>> const& indices,
                             Values const& values, unsigned int v[3]) {
    // The triangle's first index slot is computed in 64 bits, so index * 3 cannot wrap for large
    // triangle numbers.
    uint32_t const k = r.particle.block;
    uint64_t const first = uint64_t(r.particle.index) * 3;
    // The whole triple must lie inside index block k. A record that fails adds nothing, since the
    // callers return on false.
    if (first + 3 > indices.blockSize(k)) return false;
    uint64_t const count = values.blockSize(k);
    for (int c = 0; c < 3; ++c) {
        v[c] = indices.blocks[k][std::size_t(first) + std::size_t(c)];
        // Each vertex must also address an element of the matching value block; v may be partly
        // written when false is returned.
        if (v[c] >= count) return false;
    }
    return true;
}

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatRelativePosition(In<Real> const& weights, Container const& grid,
                                                      Channel<Vec>& out) const {
    // Per-particle weights must cover the binned view, so weights[r.particle] stays in range.
    if (!readyToRead() || !covers(weights)) return false;
    runGeometricSplat<3>(*this, m_scratch, degree, grid, out, [&](BinRecord const& r, Real* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        Real const m = weights[r.particle];
        Real const d[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        // The node at stencil place (i, j, k) sits that far from the base node, and the particle
        // sits at its offset d, so d - (i, j, k) is the particle's position relative to the node.
        // Example: degree 1 with x offset 0.25 gives node i = 1 the x term w * m * -0.75.
        forStencil<Real, D>(r, [&](int i, int j, int k, Real w) {
            // Vector windows hold three Real values per node, hence the factor 3.
            Real* node = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz() + k) * 3;
            Real const s = w * m;
            node[0] += s * (d[0] - Real(i));
            node[1] += s * (d[1] - Real(j));
            node[2] += s * (d[2] - Real(k));
        });
    });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatSurface(Uniform<Real> const& values, Container const& grid,
                                             Channel<Real>& out) const {
    if (!readyToRead() || !covers(values)) return false;
    runGeometricSplat<1>(*this, m_scratch, degree, grid, out, [&](BinRecord const& r, Real* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        Real const s = values[r.particle] > Real(0) ? Real(1) : Real(0); // a NaN counts 0
        forStencil<Real, D>(r, [&](int i, int j, int k, Real w) {
            window[windowIndex(N, r.lx() + i, r.ly() + j, r.lz() + k)] += w * s;
        });
    });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatTrianglePoint(Uniform<Real> const& values, In<unsigned int> const& indices,
                                                   Container const& grid, Channel<Real>& out) const {
    // Only the index view is checked here. The value blocks and vertex indices are checked per
    // record by triangleVertices.
    if (!readyToRead() || !covers(indices)) return false;
    runGeometricSplat<1>(*this, m_scratch, degree, grid, out, [&](BinRecord const& r, Real* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        unsigned int v[3];
        if (!triangleVertices(r, indices, values, v)) return;
        auto const& block = values.blocks[r.particle.block];
        // For triangle records the offsets hold area-weighted barycentric slots, summed in a fixed
        // order. Example: slots (0.2, 0.3, 0.5) with vertex values (1, 2, 4) give (0.2 + 0.6) +
        // 2.0 = 2.8.
        Real const value = (Real(r.offset.x) * block[v[0]] + Real(r.offset.y) * block[v[1]]) +
                           Real(r.offset.z) * block[v[2]];
        // Every stencil node of the piece receives the full value; no kernel weight is applied.
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j)
                for (int k = 0; k <= D; ++k) window[windowIndex(N, r.lx() + i, r.ly() + j, r.lz() + k)] += value;
    });
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatTrianglePoint(BlockRefs<PossiblyUniformIterator<Vec const>> const& values,
                                                   In<unsigned int> const& indices, Container const& grid,
                                                   Channel<Vec>& out) const {
    if (!readyToRead() || !covers(indices)) return false;
    runGeometricSplat<3>(*this, m_scratch, degree, grid, out, [&](BinRecord const& r, Real* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        unsigned int v[3];
        if (!triangleVertices(r, indices, values, v)) return;
        auto const& block = values.blocks[r.particle.block];
        Real const b[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        Real value[3];
        // Each component is interpolated with the same slots and sum order as the scalar form.
        for (int c = 0; c < 3; ++c)
            value[c] = (b[0] * block[v[0]][c] + b[1] * block[v[1]][c]) + b[2] * block[v[2]][c];
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j)
                for (int k = 0; k <= D; ++k) {
                    Real* node = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz() + k) * 3;
                    for (int c = 0; c < 3; ++c) node[c] += value[c];
                }
    });
    return true;
}

namespace {

using Korvex::Math::Vec3;

/// Windows of the signed-distance splat: distance +infinity, direction (0, 0, 0).
struct FarWindow {
    // Each node takes four values, distance then direction, so size must be a multiple of 4. An
    // infinite distance lets any triangle replace the node.
    template <class Real>
    void operator()(Real* window, std::size_t size) const {
        for (std::size_t i = 0; i < size; i += 4) {
            window[i] = std::numeric_limits<Real>::infinity();
            window[i + 1] = window[i + 2] = window[i + 3] = Real(0);
        }
    }
};

template <class Real>
inline Real dot3(Vec3<Real> const& a, Vec3<Real> const& b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}
template <class Real>
inline Vec3<Real> sub3(Vec3<Real> const& a, Vec3<Real> const& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <class Real>
inline Vec3<Real> madd3(Vec3<Real> const& a, Real s, Vec3<Real> const& b) {
    return {a.x + s * b.x, a.y + s * b.y, a.z + s * b.z};
}

/// Closest point of the triangle to p and the normal of the feature it lies on.
template <class Real>
void closestPoint(Vec3<Real> const& p, Vec3<Real> const* V, Vec3<Real> const* vertexNormal, Vec3<Real> const* edgeNormal,
                  Vec3<Real> const& N, Vec3<Real>& q, Vec3<Real>& normal) {
    // Classifies p against the triangle's regions in turn: the corner regions, then the edge
    // regions, then the interior, and returns at the first that holds. d1 to d6 are the
    // projections of p's offsets from each corner onto e1 and e2.
    Vec3<Real> const e1 = sub3(V[1], V[0]), e2 = sub3(V[2], V[0]);
    Vec3<Real> const p0 = sub3(p, V[0]);
    Real const d1 = dot3(e1, p0), d2 = dot3(e2, p0);
    // Both projections from V[0] are at most zero, so V[0] itself is nearest and carries its
    // vertex normal.
    if (d1 <= 0 && d2 <= 0) {
        q = V[0], normal = vertexNormal[0];
        return;
    }
    Vec3<Real> const p1 = sub3(p, V[1]);
    Real const d3 = dot3(e1, p1), d4 = dot3(e2, p1);
    // The projections from V[1] place p in V[1]'s corner region.
    if (d3 >= 0 && d4 <= d3) {
        q = V[1], normal = vertexNormal[1];
        return;
    }
    Real const r2 = d1 * d4 - d3 * d2;
    // On edge V[0]V[1] the nearest point lies at parameter d1 / (d1 - d3) along e1, and it takes
    // edgeNormal[0].
    if (r2 <= 0 && d1 >= 0 && d3 <= 0) {
        q = madd3(V[0], d1 / (d1 - d3), e1), normal = edgeNormal[0];
        return;
    }
    Vec3<Real> const p2 = sub3(p, V[2]);
    Real const d5 = dot3(e1, p2), d6 = dot3(e2, p2);
    // V[2] is nearest, by the mirror test of the V[1] case.
    if (d6 >= 0 && d5 <= d6) {
        q = V[2], normal = vertexNormal[2];
        return;
    }
    Real const r1 = d5 * d2 - d1 * d6;
    if (r1 <= 0 && d2 >= 0 && d6 <= 0) {
        // Edge V[0]V[2] takes edgeNormal[2], so the three edge normals run V[0]V[1], V[1]V[2],
        // V[2]V[0].
        q = madd3(V[0], d2 / (d2 - d6), e2), normal = edgeNormal[2];
        return;
    }
    Real const r0 = d3 * d6 - d5 * d4;
    if (r0 <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        // Edge V[1]V[2] is parameterised from V[1] toward V[2].
        q = madd3(V[1], (d4 - d3) / ((d4 - d3) + (d5 - d6)), sub3(V[2], V[1])), normal = edgeNormal[1];
        return;
    }
    Real const s = r0 + r1 + r2;
    Real u = Real(0.33333334f), v = Real(0.33333334f);
    // In the interior, u and v weight e1 and e2. When the sum s is too small to divide by, as for
    // a degenerate triangle, the fixed fallback weights stay.
    if (std::fabs(s) > Real(kSmallestNormal)) u = r1 / s, v = r2 / s;
    q = madd3(madd3(V[0], u, e1), v, e2);
    normal = N;
}

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatSignedDistance(In<unsigned int> const& indices, In<Vec> const& positions,
                                                    In<Vec> const& vertexNormals, In<Vec> const& edgeNormals,
                                                    In<Vec> const& faceNormals, Container const& grid,
                                                    Channel<Real>& distance, Channel<Vec>& direction) const {
    using namespace SplatScheme;
    // There is no covers check: every view is bounds-checked per record below, and a record that
    // fails adds nothing.
    if (!readyToRead()) return false;
    Real const h = Real(grid.voxelSize());
    ScratchLease<Real> lease(m_scratch);
    int const width = windowWidth(degree);
    // Each bin gets one window of four Real values per node, distance then direction. For degree 2
    // that is 7 * 7 * 7 * 4 = 1372 values per bin.
    std::size_t const stride = std::size_t(width) * width * width * 4;
    // The lease holds the shared scratch buffer and grows it to fit every bin's window at once.
    Real* windows = lease.grow(bins.binCount() * stride);

    // In phase one every window starts far, then each record lowers the distances of its stencil
    // nodes inside its own bin's window.
    fillWindows<Real, 4>(
        *this, degree, windows,
        eachRecord([&](BinRecord const& r, Real* window, auto tag) {
            constexpr int D = decltype(tag)::value;
            constexpr int N = windowWidth(D);
            // Block k and triangle number t index all five views alike.
            uint32_t const k = r.particle.block;
            uint64_t const t = r.particle.index;
            // The triangle's data, when every piece of it lies inside its blocks.
            if (k >= indices.blockCount || k >= positions.blockCount || k >= vertexNormals.blockCount ||
                k >= edgeNormals.blockCount || k >= faceNormals.blockCount)
                return;
            // t is 64-bit, so 3 * t + 3 cannot wrap before the comparison.
            if (3 * t + 3 > indices.blockSize(k) || 3 * t + 3 > edgeNormals.blockSize(k) || t + 1 > faceNormals.blockSize(k))
                return;
            Vec V[3], vn[3], en[3];
            for (int c = 0; c < 3; ++c) {
                unsigned int const v = indices.blocks[k][std::size_t(3 * t) + std::size_t(c)];
                // The vertex must lie inside both its position block and its vertex-normal block.
                if (v >= positions.blockSize(k) || v >= vertexNormals.blockSize(k)) return;
                V[c] = positions.blocks[k][v];
                // A corner that is not finite has no closest point: the triangle adds nothing.
                if (!std::isfinite(V[c].x) || !std::isfinite(V[c].y) || !std::isfinite(V[c].z)) return;
                vn[c] = vertexNormals.blocks[k][v];
                en[c] = edgeNormals.blocks[k][std::size_t(3 * t) + std::size_t(c)];
            }
            Vec const faceNormal = faceNormals.blocks[k][std::size_t(t)];
            // These are the global node coordinates of the stencil's first node: the bin origin
            // plus the record's local place.
            int const base[3] = {r.origin.x + r.lx(), r.origin.y + r.ly(), r.origin.z + r.lz()};
            for (int i = 0; i <= D; ++i)
                for (int j = 0; j <= D; ++j)
                    for (int l = 0; l <= D; ++l) {
                        Real* node = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz() + l) * 4;
                        // p is the node's world position: node coordinates times the voxel size h.
                        Vec const p{h * Real(base[0] + i), h * Real(base[1] + j), h * Real(base[2] + l)};
                        // The plane already farther than the best distance: no closer point.
                        if (std::fabs(dot3(faceNormal, sub3(p, V[0]))) > std::fabs(node[0])) continue;
                        Vec q, normal;
                        closestPoint(p, V, vn, en, faceNormal, q, normal);
                        Vec const e = sub3(p, q);
                        Real const e2 = dot3(e, e);
                        // Squared lengths are compared, so the root is taken only for a winner. An
                        // equal distance does not skip, so at a tie a later triangle replaces an
                        // earlier one.
                        if (e2 > node[0] * node[0]) continue;
                        Real const length = std::sqrt(e2);
                        bool const zeroNormal = normal.x == 0 && normal.y == 0 && normal.z == 0;
                        // The sign comes from the feature's normal, or from the face normal when
                        // that is zero. A side of exactly 0 gives a positive distance.
                        Real const side = zeroNormal ? dot3(e, faceNormal) : dot3(e, normal);
                        Real const d = side < 0 ? -length : length;
                        Vec dir;
                        // dir is e / d, the unit offset flipped when the distance is negative. A
                        // node too close for that division takes the feature normal, and a zero
                        // normal gives a zero direction.
                        if (zeroNormal)
                            dir = normal;
                        else if (e2 > Real(7.6293945e-6f))
                            dir = {e.x / d, e.y / d, e.z / d};
                        else
                            dir = normal;
                        node[0] = d, node[1] = dir.x, node[2] = dir.y, node[3] = dir.z;
                    }
        }),
        NoBinPrologue(), FarWindow());

    // Per tile: its own bin's window, then a lower neighbour's element wherever it is
    // strictly nearer, in the fixed neighbour order.
    constexpr int L = kBinWidth;
    // In phase two, each bin's window spans its own tile plus D nodes into each upper neighbour. A
    // tile's nodes are therefore merged from its own bin and from the windows of up to seven lower
    // neighbour bins.
    withDegree(degree, [&](auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        // Each iteration writes only its own tile's data, and best is local to each range.
        runLoop(LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, grid.tileCount(kLeafLevel), 1),
                [&](tbb::blocked_range<std::size_t> const& range) {
                    // best holds one tile's nodes, four values each, with u fastest. It is copied
                    // index for index into the tile data.
                    Real best[L * L * L][4];
                    for (std::size_t t = range.begin(); t != range.end(); ++t) {
                        KVX::TileTree3D::TreeIndex const index{t, kLeafLevel};
                        KVX::TileTree3D::Tile const& tile = grid.tile(index);
                        if (!tile.present) continue;
                        auto dist = distance.tileData(index);
                        auto dir = direction.tileData(index);
                        // Absent tiles, and tiles whose data holds fewer than L * L * L elements,
                        // are left as they were.
                        if (dist.size < std::size_t(L * L * L) || dir.size < std::size_t(L * L * L)) continue;
                        Korvex::Math::int3 const T = tile.origin;
                        auto const own = binIndex.find(T);
                        // Bit 0, sub-block (0, 0, 0), says a stencil of the tile's own bin reached
                        // the tile.
                        bool const hasOwn = own != binIndex.end() && (binFlags[own->second] & 1);
                        for (int u = 0; u < L; ++u)
                            for (int v = 0; v < L; ++v)
                                for (int w = 0; w < L; ++w) {
                                    Real* b = best[u + L * (v + L * w)];
                                    if (hasOwn) {
                                        Real const* src = windows + own->second * stride + windowIndex(N, u, v, w) * 4;
                                        for (int c = 0; c < 4; ++c) b[c] = src[c];
                                    } else {
                                        b[0] = std::numeric_limits<Real>::infinity();
                                        b[1] = b[2] = b[3] = Real(0);
                                    }
                                }
                        for (int n = 1; n < 8; ++n) {
                            // The bits of n spell (ix, iy, iz), the same bit subBlockBit gives, so
                            // bit n of the neighbour's flags says its stencils reached this tile.
                            // Example: n = 5 gives ix = 1, iy = 0, iz = 1, which with L = 5 is the
                            // neighbour at (T.x - 5, T.y, T.z - 5), read from window x and z index
                            // 5 onward.
                            int const ix = n >> 2, iy = (n >> 1) & 1, iz = n & 1;
                            auto const it = binIndex.find(Korvex::Math::int3{T.x - L * ix, T.y - L * iy, T.z - L * iz});
                            if (it == binIndex.end() || !(binFlags[it->second] & (1u << n))) continue;
                            Real const* win = windows + it->second * stride;
                            // Along a shifted axis, the neighbour's window reaches only the first
                            // D nodes of this tile.
                            for (int u = 0; u < (ix ? D : L); ++u)
                                for (int v = 0; v < (iy ? D : L); ++v)
                                    for (int w = 0; w < (iz ? D : L); ++w) {
                                        Real const* src = win + windowIndex(N, u + L * ix, v + L * iy, w + L * iz) * 4;
                                        Real* b = best[u + L * (v + L * w)];
                                        // Only a strictly smaller magnitude replaces. Ties keep
                                        // the earlier source (own bin, then n ascending), so the
                                        // result does not depend on scheduling.
                                        if (std::fabs(src[0]) < std::fabs(b[0]))
                                            for (int c = 0; c < 4; ++c) b[c] = src[c];
                                    }
                        }
                        for (int i = 0; i < L * L * L; ++i) {
                            dist.data[i] = best[i][0];
                            dir.data[i] = Vec{best[i][1], best[i][2], best[i][3]};
                        }
                    }
                },
                tbb::auto_partitioner());
    });
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::splatRelativePosition(In<Real> const& weights, \
        Container const& grid, Channel<Vec>& out) const; \
    template bool KvxTransfer<GridTraits, Real>::splatSurface(Uniform<Real> const& values, Container const& grid, \
        Channel<Real>& out) const; \
    template bool KvxTransfer<GridTraits, Real>::splatTrianglePoint(Uniform<Real> const& values, \
        In<unsigned int> const& indices, Container const& grid, Channel<Real>& out) const; \
    template bool KvxTransfer<GridTraits, \
        Real>::splatTrianglePoint(BlockRefs<PossiblyUniformIterator<Vec const>> const& values, \
        In<unsigned int> const& indices, Container const& grid, Channel<Vec>& out) const; \
    template bool KvxTransfer<GridTraits, Real>::splatSignedDistance(In<unsigned int> const& indices, \
        In<Vec> const& positions, In<Vec> const& vertexNormals, In<Vec> const& edgeNormals, \
        In<Vec> const& faceNormals, Container const& grid, Channel<Real>& distance, Channel<Vec>& direction) const;
// Only float and double are instantiated, so any other Real fails to link.
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
