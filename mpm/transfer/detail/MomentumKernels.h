#pragma once
// Per-record kernels of the momentum, impulse and stress splats: what one record adds to
// the planar window of its bin (component c of node n at c * N^3 + n).
//
// Products and sums are taken in one fixed order per node; the single-precision quadratic
// paths add the three nodes of a stencil row as one vector per component with the same
// operations lane by lane, so they give the scalar result bit for bit.
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "mpm/transfer/detail/SplatScheme.h"

namespace Tarnis {
namespace MomentumKernels {

/// What a record carries to every node: a velocity (or impulse), and for APIC the affine
/// matrix (stored vector k: derivative along axis k) and the voxel size h.
template <class Real>
struct NodeValue {
    Real v[3];
    Real A[3][3];
    Real h;

    static NodeValue constant(Korvex::Math::Vec3<Real> const& v) { return {{v.x, v.y, v.z}, {}, Real(0)}; }
    static NodeValue affine(Korvex::Math::Vec3<Real> const& v, Korvex::Math::Mat3<Real> const& A, Real h) {
        return {{v.x, v.y, v.z},
                {{A.row[0].x, A.row[0].y, A.row[0].z},
                 {A.row[1].x, A.row[1].y, A.row[1].z},
                 {A.row[2].x, A.row[2].y, A.row[2].z}},
                h};
    }
};

#ifdef __SSE2__
/// Four lanes over the three nodes of a stencil row and one node beside them in the same
/// window row (to the left when the stencil ends at the row's end); that node is written
/// back as it was, so a row never reaches outside its window.
struct RowLanes {
    int shift;   // 1 when the lanes start one node left of the stencil row
    __m128 keep; // all bits set on the three stencil lanes

    explicit RowLanes(int lz, int n) : shift(lz + 4 > n ? 1 : 0) {
        keep = _mm_castsi128_ps(shift ? _mm_setr_epi32(0, -1, -1, -1) : _mm_setr_epi32(-1, -1, -1, 0));
    }
    __m128 spread(float a, float b, float c) const {
        return shift ? _mm_setr_ps(0.0f, a, b, c) : _mm_setr_ps(a, b, c, 0.0f);
    }
    /// row[k] += add[k] on the stencil lanes; `at` is the first lane's value. The lane
    /// beside the row adds +0, which leaves its node as it was: a window starts at +0 and
    /// a running sum from +0 is never -0.
    void accumulate(float* at, __m128 add) const {
        _mm_storeu_ps(at, _mm_add_ps(_mm_loadu_ps(at), _mm_and_ps(keep, add)));
    }
};

/// The stencil rows of one record in a planar quadratic float window.
struct MemoryRows {
    static constexpr int N = 7, N3 = N * N * N;
    RowLanes lanes;
    float* first;

    MemoryRows(float* window, int lx, int ly, int lz)
        : lanes(lz, N), first(window + windowIndex(N, lx, ly, lz) - lanes.shift) {}
    void add(int i, int j, int c, __m128 v) const { lanes.accumulate(first + c * N3 + i * N * N + j * N, v); }
};
#endif

#ifdef __SSE2__
/// Broadcast of lane c of v.
template <int c>
inline __m128 lane(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(c, c, c, c));
}

/// The single-precision quadratic momentum kernel on row vectors: for each stencil row
/// and component, q * wx_i * wy_j * wz_k times the node value, lane k for node k. The
/// per-axis affine terms are formed as vectors over the components; every lane sees the
/// operations of the scalar kernel below.
template <bool Affine, class Rows>
inline void addMomentumRows(BinRecord const& r, float q, NodeValue<float> const& value, Rows& rows) {
    float wx[3], wy[3], wz[3];
    kernelWeights<float, 2>(r.offset.x, wx);
    kernelWeights<float, 2>(r.offset.y, wy);
    kernelWeights<float, 2>(r.offset.z, wz);
    __m128 const w = rows.lanes.spread(wz[0], wz[1], wz[2]);
    if constexpr (!Affine) {
        __m128 const v0 = _mm_set1_ps(value.v[0]), v1 = _mm_set1_ps(value.v[1]), v2 = _mm_set1_ps(value.v[2]);
        for (int i = 0; i < 3; ++i) {
            float const qi = q * wx[i];
            for (int j = 0; j < 3; ++j) {
                __m128 const qw = _mm_mul_ps(_mm_set1_ps(qi * wy[j]), w);
                rows.add(i, j, 0, _mm_mul_ps(qw, v0));
                rows.add(i, j, 1, _mm_mul_ps(qw, v1));
                rows.add(i, j, 2, _mm_mul_ps(qw, v2));
            }
        }
    } else {
        __m128 const h = _mm_set1_ps(value.h);
        __m128 const v = _mm_setr_ps(value.v[0], value.v[1], value.v[2], 0.0f);
        __m128 const A0 = _mm_setr_ps(value.A[0][0], value.A[0][1], value.A[0][2], 0.0f);
        __m128 const A1 = _mm_setr_ps(value.A[1][0], value.A[1][1], value.A[1][2], 0.0f);
        // B[i] = v + ax_i and Y[j] = ay_j, component c in lane c.
        __m128 B[3], Y[3];
        for (int n = 0; n < 3; ++n) {
            B[n] = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(A0, _mm_set1_ps(float(n) - r.offset.x)), h));
            Y[n] = _mm_mul_ps(_mm_mul_ps(A1, _mm_set1_ps(float(n) - r.offset.y)), h);
        }
        // az_k for component c, lane k for node k.
        __m128 const kz = _mm_sub_ps(rows.lanes.spread(0.0f, 1.0f, 2.0f), _mm_set1_ps(r.offset.z));
        __m128 const z0 = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(value.A[2][0]), kz), h);
        __m128 const z1 = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(value.A[2][1]), kz), h);
        __m128 const z2 = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(value.A[2][2]), kz), h);
        for (int i = 0; i < 3; ++i) {
            float const qi = q * wx[i];
            for (int j = 0; j < 3; ++j) {
                __m128 const qw = _mm_mul_ps(_mm_set1_ps(qi * wy[j]), w);
                __m128 const base = _mm_add_ps(B[i], Y[j]);
                rows.add(i, j, 0, _mm_mul_ps(qw, _mm_add_ps(lane<0>(base), z0)));
                rows.add(i, j, 1, _mm_mul_ps(qw, _mm_add_ps(lane<1>(base), z1)));
                rows.add(i, j, 2, _mm_mul_ps(qw, _mm_add_ps(lane<2>(base), z2)));
            }
        }
    }
}

/// The single-precision quadratic stress kernel on row vectors (see addStress).
template <class Rows>
inline void addStressRows(BinRecord const& r, float const (&nS)[3][3], Rows& rows) {
    float w[3][3], g[3][3];
    float const d[3] = {r.offset.x, r.offset.y, r.offset.z};
    for (int a = 0; a < 3; ++a) {
        kernelWeights<float, 2>(d[a], w[a]);
        kernelDerivatives<float, 2>(d[a], g[a]);
    }
    __m128 const wz = rows.lanes.spread(w[2][0], w[2][1], w[2][2]);
    __m128 const gz = rows.lanes.spread(g[2][0], g[2][1], g[2][2]);
    __m128 s[3][3];
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) s[a][c] = _mm_set1_ps(nS[a][c]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            __m128 const d0 = _mm_mul_ps(_mm_set1_ps(g[0][i] * w[1][j]), wz);
            __m128 const d1 = _mm_mul_ps(_mm_set1_ps(w[0][i] * g[1][j]), wz);
            __m128 const d2 = _mm_mul_ps(_mm_set1_ps(w[0][i] * w[1][j]), gz);
            for (int c = 0; c < 3; ++c)
                rows.add(i, j, c,
                         _mm_add_ps(_mm_add_ps(_mm_mul_ps(s[0][c], d0), _mm_mul_ps(s[1][c], d1)), _mm_mul_ps(s[2][c], d2)));
        }
}
#endif

/// Adds q * wx_i * wy_j * wz_k * value(i, j, k) to every selected stencil node, the node
/// value being v, or for APIC ((v + ax_i) + ay_j) + az_k with ax_i = (A0 * (i - dx)) * h
/// (likewise y and z): v + h A^T (node - x) with the per-axis terms hoisted out of the
/// node loop.
template <class Real, int D, bool Masked, bool Affine>
inline void addMomentum(BinRecord const& r, Real q, NodeValue<Real> const& value, uint32_t mask, Real* window) {
#ifdef __SSE2__
    if constexpr (std::is_same_v<Real, float> && D == 2 && !Masked) {
        MemoryRows rows(window, r.lx(), r.ly(), r.lz());
        addMomentumRows<Affine>(r, q, value, rows);
        return;
    }
#endif
    constexpr int N = windowWidth(D);
    constexpr int N3 = N * N * N;
    Real wx[D + 1], wy[D + 1], wz[D + 1];
    kernelWeights<Real, D>(Real(r.offset.x), wx);
    kernelWeights<Real, D>(Real(r.offset.y), wy);
    kernelWeights<Real, D>(Real(r.offset.z), wz);
    Real ax[D + 1][3], ay[D + 1][3], az[D + 1][3];
    if constexpr (Affine) {
        Real const d[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        for (int n = 0; n <= D; ++n)
            for (int c = 0; c < 3; ++c) {
                ax[n][c] = (value.A[0][c] * (Real(n) - d[0])) * value.h;
                ay[n][c] = (value.A[1][c] * (Real(n) - d[1])) * value.h;
                az[n][c] = (value.A[2][c] * (Real(n) - d[2])) * value.h;
            }
    }
    int const lx = r.lx(), ly = r.ly(), lz = r.lz();
    for (int i = 0; i <= D; ++i) {
        Real const qi = q * wx[i];
        for (int j = 0; j <= D; ++j) {
            Real const qij = qi * wy[j];
            Real base[3] = {value.v[0], value.v[1], value.v[2]};
            if constexpr (Affine)
                for (int c = 0; c < 3; ++c) base[c] = (value.v[c] + ax[i][c]) + ay[j][c];
            int const row = windowIndex(N, lx + i, ly + j, lz);
            for (int k = 0; k <= D; ++k) {
                if constexpr (Masked)
                    if (!((mask >> stencilBit(D, i, j, k)) & 1u)) continue;
                Real const qw = qij * wz[k];
                for (int c = 0; c < 3; ++c) {
                    Real const val = Affine ? base[c] + az[k][c] : base[c];
                    window[c * N3 + row + k] += qw * val;
                }
            }
        }
    }
}

/// Adds the stress force of one record, -sum_r S(r, c) * D_r, to every selected stencil
/// node, with D_0 = gx_i wy_j wz_k, D_1 = wx_i gy_j wz_k, D_2 = wx_i wy_j gz_k. `nS` is the
/// negated scaled stress, -S; negation is exact, so ((nS0 D0 + nS1 D1) + nS2 D2) is the
/// negated sum bit for bit.
template <class Real, int D, bool Masked>
inline void addStress(BinRecord const& r, Real const (&nS)[3][3], uint32_t mask, Real* window) {
#ifdef __SSE2__
    if constexpr (std::is_same_v<Real, float> && D == 2 && !Masked) {
        MemoryRows rows(window, r.lx(), r.ly(), r.lz());
        addStressRows(r, nS, rows);
        return;
    }
#endif
    constexpr int N = windowWidth(D);
    constexpr int N3 = N * N * N;
    Real w[3][D + 1], g[3][D + 1];
    Real const d[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
    for (int a = 0; a < 3; ++a) {
        kernelWeights<Real, D>(d[a], w[a]);
        kernelDerivatives<Real, D>(d[a], g[a]);
    }
    int const lx = r.lx(), ly = r.ly(), lz = r.lz();
    for (int i = 0; i <= D; ++i)
        for (int j = 0; j <= D; ++j) {
            Real const gw = g[0][i] * w[1][j], wg = w[0][i] * g[1][j], ww = w[0][i] * w[1][j];
            int const row = windowIndex(N, lx + i, ly + j, lz);
            for (int k = 0; k <= D; ++k) {
                if constexpr (Masked)
                    if (!((mask >> stencilBit(D, i, j, k)) & 1u)) continue;
                Real const D0 = gw * w[2][k], D1 = wg * w[2][k], D2 = ww * g[2][k];
                for (int c = 0; c < 3; ++c)
                    window[c * N3 + row + k] += (nS[0][c] * D0 + nS[1][c] * D1) + nS[2][c] * D2;
            }
        }
}

} // namespace MomentumKernels
} // namespace Tarnis
