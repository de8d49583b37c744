// The vector paths of the transfer kernels, compiled once per target by Highway's
// foreach_target (this file includes itself once per target). No fused multiply-add:
// products and sums stay separate operations, and the project's -ffp-contract=off keeps
// the compiler from fusing them.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mpm/transfer/SimdKernels.cpp"
#include <hwy/foreach_target.h> // must come before highway.h
#include <hwy/highway.h>

#include <algorithm>

#include "mpm/transfer/Kernels.h"
#include "mpm/transfer/detail/SimdKernels.h"

HWY_BEFORE_NAMESPACE();
namespace Tarnis {
namespace SimdKernels {
namespace HWY_NAMESPACE {
// Only the AVX2 and AVX-512 compilations hold kernels; the baseline is the core's own.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
namespace hn = hwy::HWY_NAMESPACE;

using Vec3f = Korvex::Math::Vec3<float>;

/// Records per vector: one 128-bit block each.
template <class D>
constexpr std::size_t recordsPer(D d) {
    return hn::MaxLanes(d) / 4;
}

/// The vector whose block q holds values[q] in all four lanes.
template <class D>
HWY_INLINE hn::Vec<D> perRecord(D d, float const* values) {
    alignas(64) float lanes[hn::MaxLanes(d)];
    for (std::size_t q = 0; q < recordsPer(d); ++q)
        for (std::size_t c = 0; c < 4; ++c) lanes[4 * q + c] = values[q];
    return hn::Load(d, lanes);
}

/// Block q from the four floats at at[q]: a node (x, y, z) and the float after it.
template <class D>
HWY_INLINE hn::Vec<D> loadBlocks(D d, float const* const* at) {
    hn::Full128<float> d4;
    if constexpr (recordsPer(D()) == 1) {
        return hn::LoadU(d, at[0]);
    } else if constexpr (recordsPer(D()) == 2) {
        return hn::Combine(d, hn::LoadU(d4, at[1]), hn::LoadU(d4, at[0]));
    } else {
        static_assert(recordsPer(D()) == 4, "128, 256 or 512-bit vectors");
        hn::Half<D> d8;
        return hn::Combine(d, hn::Combine(d8, hn::LoadU(d4, at[3]), hn::LoadU(d4, at[2])),
                           hn::Combine(d8, hn::LoadU(d4, at[1]), hn::LoadU(d4, at[0])));
    }
}

void ApicGatherBatch(ApicBatch const& batch, Vec3f const* window, float s) {
    constexpr int D = 2, N = windowWidth(D);
    hn::ScalableTag<float> d;
    using V = hn::Vec<decltype(d)>;
    constexpr std::size_t R = recordsPer(d);
    for (std::size_t g = 0; g < batch.count; g += R) {
        // Per record q of the group (the last record again where the batch runs out):
        // weights, node offsets relative to the particle, and its first stencil node.
        float w[3][3][R], rel[3][3][R];
        float const* first[R];
        for (std::size_t q = 0; q < R; ++q) {
            BinRecord const& r = *batch.records[std::min(g + q, batch.count - 1)];
            float const offset[3] = {r.offset.x, r.offset.y, r.offset.z};
            for (int a = 0; a < 3; ++a) {
                float k[3];
                kernelWeights<float, D>(offset[a], k);
                for (int n = 0; n < 3; ++n) {
                    w[a][n][q] = k[n];
                    rel[a][n][q] = float(n) - offset[a];
                }
            }
            first[q] = &window[windowIndex(N, r.lx(), r.ly(), r.lz())].x;
        }
        V wx[3], wy[3], wz[3], rx[3], ry[3], rz[3];
        for (int n = 0; n < 3; ++n) {
            wx[n] = perRecord(d, w[0][n]);
            wy[n] = perRecord(d, w[1][n]);
            wz[n] = perRecord(d, w[2][n]);
            rx[n] = perRecord(d, rel[0][n]);
            ry[n] = perRecord(d, rel[1][n]);
            rz[n] = perRecord(d, rel[2][n]);
        }
        // The baseline's sums: v = sum w W and m_a = sum (w (n_a - d_a)) W, i outermost.
        V sum = hn::Zero(d), m0 = hn::Zero(d), m1 = hn::Zero(d), m2 = hn::Zero(d);
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                V const wij = hn::Mul(wx[i], wy[j]);
                for (int l = 0; l <= D; ++l) {
                    V const wn = hn::Mul(wij, wz[l]);
                    float const* at[R];
                    for (std::size_t q = 0; q < R; ++q) at[q] = first[q] + 3 * ((i * N + j) * N + l);
                    V const W = loadBlocks(d, at);
                    sum = hn::Add(sum, hn::Mul(wn, W));
                    m0 = hn::Add(m0, hn::Mul(hn::Mul(wn, rx[i]), W));
                    m1 = hn::Add(m1, hn::Mul(hn::Mul(wn, ry[j]), W));
                    m2 = hn::Add(m2, hn::Mul(hn::Mul(wn, rz[l]), W));
                }
            }
        V const four = hn::Set(d, 4.0f);
        alignas(64) float out[4][hn::MaxLanes(d)];
        hn::Store(sum, d, out[0]);
        hn::Store(hn::Mul(four, m0), d, out[1]);
        hn::Store(hn::Mul(four, m1), d, out[2]);
        hn::Store(hn::Mul(four, m2), d, out[3]);
        for (std::size_t q = 0; q < R && g + q < batch.count; ++q) {
            *batch.velocity[g + q] = {out[0][4 * q], out[0][4 * q + 1], out[0][4 * q + 2]};
            Korvex::Math::Mat3<float>& affine = *batch.affine[g + q];
            for (int a = 0; a < 3; ++a)
                affine.row[a] = {s * out[1 + a][4 * q], s * out[1 + a][4 * q + 1], s * out[1 + a][4 * q + 2]};
        }
    }
}

#endif
} // namespace HWY_NAMESPACE
} // namespace SimdKernels
} // namespace Tarnis
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Tarnis {
namespace SimdKernels {

ApicGather apicGather(SimdPath path) {
    switch (path) {
#if HWY_TARGETS & HWY_AVX2
    case SimdPath::Avx2: return &N_AVX2::ApicGatherBatch;
#endif
#if HWY_TARGETS & HWY_AVX3
    case SimdPath::Avx512: return &N_AVX3::ApicGatherBatch;
#endif
    default: return nullptr;
    }
}

} // namespace SimdKernels
} // namespace Tarnis
#endif
