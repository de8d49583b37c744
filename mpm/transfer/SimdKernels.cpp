// The vector paths of the transfer kernels, compiled once per target by Highway's
// foreach_target (this file includes itself once per target). No fused multiply-add:
// products and sums stay separate operations, and the project's -ffp-contract=off keeps
// the compiler from fusing them.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mpm/transfer/SimdKernels.cpp"
#include <hwy/foreach_target.h> // must come before highway.h
#include <hwy/highway.h>

#include <algorithm>
#include <type_traits>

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

/// Records per vector: one block of four lanes each.
template <class D>
constexpr std::size_t recordsPer(D d) {
    return hn::MaxLanes(d) / 4;
}

// The kernels first write what each record of a batch carries into arrays, then read them
// as vectors. A vector load of values stored just before cannot take them from the store
// buffer and waits for the stores; with the whole batch written first, a group's values
// have long left it when its vectors are loaded.

/// Per-record scalars of a batch: slot k of each entry for record k, with the padding a
/// four-lane load past the last record reads.
template <std::size_t Entries, class T = float>
struct Scalars {
    alignas(64) T value[Entries][16 + 4];
};

/// The vector whose block q holds values[q] in all four lanes (a block: four lanes of the
/// vector's type, 128 bits of floats or 256 of doubles).
template <class D, class T = hn::TFromD<D>>
HWY_INLINE hn::Vec<D> perRecord(D d, T const* values) {
    if constexpr (recordsPer(D()) == 1) {
        return hn::Set(d, values[0]);
    } else {
        using I = hwy::MakeSigned<T>;
        alignas(64) static constexpr I kBlockOf[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
        hn::CappedTag<T, 4> d4;
        auto const four = hn::LoadU(d4, values);
        hn::Vec<D> wide;
        if constexpr (recordsPer(D()) == 2) {
            wide = hn::ZeroExtendVector(d, four);
        } else {
            hn::Half<D> d8;
            wide = hn::ZeroExtendVector(d, hn::ZeroExtendVector(d8, four));
        }
        return hn::TableLookupLanes(wide, hn::SetTableIndices(d, kBlockOf));
    }
}

/// Block q from the four values at at[q].
template <class D, class T = hn::TFromD<D>>
HWY_INLINE hn::Vec<D> loadBlocks(D d, T const* const* at) {
    hn::CappedTag<T, 4> d4;
    if constexpr (recordsPer(D()) == 1) {
        return hn::LoadU(d, at[0]);
    } else if constexpr (recordsPer(D()) == 2) {
        return hn::Combine(d, hn::LoadU(d4, at[1]), hn::LoadU(d4, at[0]));
    } else {
        static_assert(recordsPer(D()) == 4, "two or four records per vector");
        hn::Half<D> d8;
        return hn::Combine(d, hn::Combine(d8, hn::LoadU(d4, at[3]), hn::LoadU(d4, at[2])),
                           hn::Combine(d8, hn::LoadU(d4, at[1]), hn::LoadU(d4, at[0])));
    }
}

/// Four lanes per record, record after record: a whole vector's blocks in one load.
template <class Real>
struct Blocks {
    alignas(64) Real lanes[16][4];
};

/// The gather sums of a batch: per record v = sum w W and, with Affine, m_a = 4 sum (w
/// (n_a - d_a)) W, i outermost, as the baseline forms them. `out(q, v, m)` takes the
/// results of record q (m null without Affine).
template <bool Affine, class Real, class Out>
HWY_INLINE void gatherSums(BinRecord const* const* records, std::size_t count, Korvex::Math::Vec3<Real> const* window,
                           Out const& out) {
    constexpr int D = 2, N = windowWidth(D);
    hn::ScalableTag<Real> d;
    using V = hn::Vec<decltype(d)>;
    constexpr std::size_t R = recordsPer(d);
    // Weights (entries 0 to 8, axis by axis) and node offsets n - d (9 to 17) per record;
    // a group that runs past the batch repeats its last record.
    Scalars<18, Real> k;
    Real const* first[kBatchSize + R];
    std::size_t const padded = (count + R - 1) / R * R;
    for (std::size_t q = 0; q < padded; ++q) {
        BinRecord const& r = *records[std::min(q, count - 1)];
        // The double transfer widens the offsets first, as its baseline does.
        Real const offset[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        for (int a = 0; a < 3; ++a) {
            Real w[3];
            kernelWeights<Real, D>(offset[a], w);
            for (int n = 0; n < 3; ++n) {
                k.value[3 * a + n][q] = w[n];
                k.value[9 + 3 * a + n][q] = Real(n) - offset[a];
            }
        }
        first[q] = &window[windowIndex(N, r.lx(), r.ly(), r.lz())].x;
    }
    for (std::size_t g = 0; g < count; g += R) {
        V wx[3], wy[3], wz[3], rx[3], ry[3], rz[3];
        for (int n = 0; n < 3; ++n) {
            wx[n] = perRecord(d, &k.value[n][g]);
            wy[n] = perRecord(d, &k.value[3 + n][g]);
            wz[n] = perRecord(d, &k.value[6 + n][g]);
            if constexpr (Affine) {
                rx[n] = perRecord(d, &k.value[9 + n][g]);
                ry[n] = perRecord(d, &k.value[12 + n][g]);
                rz[n] = perRecord(d, &k.value[15 + n][g]);
            }
        }
        V sum = hn::Zero(d), m0 = hn::Zero(d), m1 = hn::Zero(d), m2 = hn::Zero(d);
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                V const wij = hn::Mul(wx[i], wy[j]);
                for (int l = 0; l <= D; ++l) {
                    V const wn = hn::Mul(wij, wz[l]);
                    Real const* at[R];
                    for (std::size_t q = 0; q < R; ++q) at[q] = first[g + q] + 3 * ((i * N + j) * N + l);
                    V const W = loadBlocks(d, at);
                    sum = hn::Add(sum, hn::Mul(wn, W));
                    if constexpr (Affine) {
                        m0 = hn::Add(m0, hn::Mul(hn::Mul(wn, rx[i]), W));
                        m1 = hn::Add(m1, hn::Mul(hn::Mul(wn, ry[j]), W));
                        m2 = hn::Add(m2, hn::Mul(hn::Mul(wn, rz[l]), W));
                    }
                }
            }
        alignas(64) Real lanes[4][hn::MaxLanes(d)];
        hn::Store(sum, d, lanes[0]);
        if constexpr (Affine) {
            V const four = hn::Set(d, Real(4));
            hn::Store(hn::Mul(four, m0), d, lanes[1]);
            hn::Store(hn::Mul(four, m1), d, lanes[2]);
            hn::Store(hn::Mul(four, m2), d, lanes[3]);
        }
        for (std::size_t q = 0; q < R && g + q < count; ++q) {
            Real const* m[3] = {&lanes[1][4 * q], &lanes[2][4 * q], &lanes[3][4 * q]};
            out(g + q, Korvex::Math::Vec3<Real>{lanes[0][4 * q], lanes[0][4 * q + 1], lanes[0][4 * q + 2]},
                Affine ? m : nullptr);
        }
    }
}

template <class Real>
void ApicGatherBatch(ApicBatch<Real> const& batch, Korvex::Math::Vec3<Real> const* window, Real s) {
    gatherSums<true>(batch.records, batch.count, window,
                     [&](std::size_t q, Korvex::Math::Vec3<Real> const& v, Real const* const* m) {
                         *batch.velocity[q] = v;
                         Korvex::Math::Mat3<Real>& affine = *batch.affine[q];
                         for (int a = 0; a < 3; ++a) affine.row[a] = {s * m[a][0], s * m[a][1], s * m[a][2]};
                     });
}

template <class Real>
void InterpolateBatch(BinRecord const* const* records, std::size_t count, Korvex::Math::Vec3<Real> const* window,
                      Korvex::Math::Vec3<Real>* out) {
    gatherSums<false>(records, count, window,
                      [&](std::size_t q, Korvex::Math::Vec3<Real> const& v, Real const* const*) { out[q] = v; });
}

/// Where a record's stencil rows start in a planar window (7^3 nodes per component), and
/// which of the four lanes of a window row are its own, as the baseline's RowLanes has it.
template <class Real>
struct RowStart {
    int shift; // 1 when the four lanes start one node left of the stencil row
    Real* first;
};
template <class Real>
inline RowStart<Real> rowStart(BinRecord const& r, Real* window) {
    constexpr int N = 7;
    int const shift = r.lz() + 4 > N ? 1 : 0;
    return {shift, window + windowIndex(N, r.lx(), r.ly(), r.lz()) - shift};
}

/// Three values of a stencil row spread in its four lanes: lane k + shift holds values[k],
/// the other lane 0.
template <class Real>
inline void spread(Real (&lanes)[4], Real const* values, int shift) {
    for (int k = 0; k < 4; ++k) lanes[k] = Real(0);
    for (int k = 0; k < 3; ++k) lanes[k + shift] = values[k];
}

/// Adds the 27 row contributions of a group's records to the window, record after
/// record: block q of rows[(i * 3 + j) * 3 + c] to row (i, j) of component c of record q,
/// the lane outside its stencil row adding +0, which leaves that node as it was.
template <class D, class Real = hn::TFromD<D>>
HWY_INLINE void addRows(D, std::size_t records, Real const (*rows)[hn::MaxLanes(D())], RowStart<Real> const* start) {
    constexpr int N = 7, N3 = N * N * N;
    hn::CappedTag<Real, 4> d4;
    auto const lane = hn::Iota(d4, Real(0));
    for (std::size_t q = 0; q < records; ++q) {
        Real const shift = Real(start[q].shift);
        auto const keep = hn::And(hn::Ge(lane, hn::Set(d4, shift)), hn::Lt(lane, hn::Set(d4, shift + Real(3))));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int c = 0; c < 3; ++c) {
                    Real* const at = start[q].first + c * N3 + i * N * N + j * N;
                    auto const add = hn::IfThenElseZero(keep, hn::Load(d4, &rows[(i * 3 + j) * 3 + c][4 * q]));
                    hn::StoreU(hn::Add(hn::LoadU(d4, at), add), d4, at);
                }
    }
}

template <class Real>
void StressSplatBatch(StressBatch<Real> const& batch, Real* window) {
    hn::ScalableTag<Real> d;
    using V = hn::Vec<decltype(d)>;
    constexpr std::size_t R = recordsPer(d);
    // Per record: x and y weights and derivatives (entries 0 to 11), the stress (12 to
    // 20); in row lanes the z weights and derivatives.
    Scalars<21, Real> k;
    Blocks<Real> wz, gz;
    RowStart<Real> start[StressBatch<Real>::kSize + R];
    std::size_t const padded = (batch.count + R - 1) / R * R;
    for (std::size_t q = 0; q < padded; ++q) {
        std::size_t const b = std::min(q, batch.count - 1);
        BinRecord const& r = *batch.records[b];
        // The double transfer widens the offsets first, as its baseline does.
        Real const offset[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        Real w[3][3], g[3][3];
        for (int a = 0; a < 3; ++a) {
            kernelWeights<Real, 2>(offset[a], w[a]);
            kernelDerivatives<Real, 2>(offset[a], g[a]);
        }
        for (int n = 0; n < 3; ++n) {
            k.value[n][q] = w[0][n];
            k.value[3 + n][q] = w[1][n];
            k.value[6 + n][q] = g[0][n];
            k.value[9 + n][q] = g[1][n];
        }
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) k.value[12 + 3 * a + c][q] = batch.nS[b][a][c];
        start[q] = rowStart(r, window);
        spread(wz.lanes[q], w[2], start[q].shift);
        spread(gz.lanes[q], g[2], start[q].shift);
    }
    for (std::size_t g = 0; g < batch.count; g += R) {
        V const WZ = hn::Load(d, wz.lanes[g]), GZ = hn::Load(d, gz.lanes[g]);
        V wx[3], wy[3], gx[3], gy[3], S[3][3];
        for (int n = 0; n < 3; ++n) {
            wx[n] = perRecord(d, &k.value[n][g]);
            wy[n] = perRecord(d, &k.value[3 + n][g]);
            gx[n] = perRecord(d, &k.value[6 + n][g]);
            gy[n] = perRecord(d, &k.value[9 + n][g]);
        }
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) S[a][c] = perRecord(d, &k.value[12 + 3 * a + c][g]);
        // The baseline's row values: ((S0c D0 + S1c D1) + S2c D2), with D0 = (gx wy) wz,
        // D1 = (wx gy) wz, D2 = (wx wy) gz.
        alignas(64) Real rows[27][hn::MaxLanes(d)];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                V const d0 = hn::Mul(hn::Mul(gx[i], wy[j]), WZ);
                V const d1 = hn::Mul(hn::Mul(wx[i], gy[j]), WZ);
                V const d2 = hn::Mul(hn::Mul(wx[i], wy[j]), GZ);
                for (int c = 0; c < 3; ++c)
                    hn::Store(hn::Add(hn::Add(hn::Mul(S[0][c], d0), hn::Mul(S[1][c], d1)), hn::Mul(S[2][c], d2)), d,
                              rows[(i * 3 + j) * 3 + c]);
            }
        addRows(d, std::min(R, batch.count - g), rows, start + g);
    }
}


/// mapAxis on the lanes of one axis: tile-space x = world / voxel size, y = x (degree 1)
/// or x - 0.5, t = floor(y) by truncation and a step down, offset x - t; `ok` keeps the
/// lanes whose y is a number within +-6.2e8 and whose stencil stays in the node range.
template <class D, class DI>
HWY_INLINE void mapLanes(D d, DI di, hn::Vec<D> world, float voxelSize, int degree, int32_t* base, float* offset,
                         hn::Mask<DI>& ok) {
    auto const x = hn::Div(world, hn::Set(d, voxelSize));
    auto const y = degree == 1 ? x : hn::Sub(x, hn::Set(d, 0.5f));
    auto const finite = hn::And(hn::Ge(y, hn::Set(d, -6.2e8f)), hn::Le(y, hn::Set(d, 6.2e8f)));
    auto const yc = hn::IfThenElseZero(finite, y);
    auto t = hn::ConvertTo(di, yc);
    auto const above = hn::RebindMask(di, hn::Gt(hn::ConvertTo(d, t), yc));
    t = hn::IfThenElse(above, hn::Sub(t, hn::Set(di, 1)), t);
    ok = hn::And(ok, hn::RebindMask(di, finite));
    ok = hn::And(ok, hn::And(hn::Gt(t, hn::Set(di, kMinNode - 1)), hn::Lt(t, hn::Set(di, kMaxNode - degree + 1))));
    hn::Store(t, di, base);
    hn::Store(hn::Sub(x, hn::ConvertTo(d, t)), d, offset);
}

void MapPointsKernel(Korvex::Math::float3 const* positions, std::size_t count, float voxelSize, int degree,
                     MappedPoints& out) {
    hn::ScalableTag<float> d;
    hn::RebindToSigned<decltype(d)> di;
    constexpr std::size_t L = hn::MaxLanes(d);
    alignas(64) float tail[3 * L];
    for (std::size_t i = 0; i < count; i += L) {
        float const* from = &positions[i].x;
        if (i + L > count) {
            // The last lanes past the end read copies of the last point.
            for (std::size_t k = 0; k < L; ++k) {
                Korvex::Math::float3 const& p = positions[std::min(i + k, count - 1)];
                tail[3 * k] = p.x, tail[3 * k + 1] = p.y, tail[3 * k + 2] = p.z;
            }
            from = tail;
        }
        hn::Vec<decltype(d)> px, py, pz;
        hn::LoadInterleaved3(d, from, px, py, pz);
        auto ok = hn::FirstN(di, L);
        mapLanes(d, di, px, voxelSize, degree, &out.base[0][i], &out.offset[0][i], ok);
        mapLanes(d, di, py, voxelSize, degree, &out.base[1][i], &out.offset[1][i], ok);
        mapLanes(d, di, pz, voxelSize, degree, &out.base[2][i], &out.offset[2][i], ok);
        hn::Store(hn::VecFromMask(di, ok), di, &out.inRange[i]);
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

// A kernel of one target, or null where this build has no code for the target.
#if HWY_TARGETS & HWY_AVX2
#define MPM_AVX2_KERNEL(kernel) &N_AVX2::kernel
#else
#define MPM_AVX2_KERNEL(kernel) nullptr
#endif
#if HWY_TARGETS & HWY_AVX3
#define MPM_AVX512_KERNEL(kernel) &N_AVX3::kernel
#else
#define MPM_AVX512_KERNEL(kernel) nullptr
#endif

namespace {

/// The kernel of a path: null for the baseline, which runs the caller's own code.
template <class F> F choose(SimdPath path, std::common_type_t<F> avx2, std::common_type_t<F> avx512) {
    return path == SimdPath::Avx2 ? avx2 : path == SimdPath::Avx512 ? avx512 : nullptr;
}

} // namespace

template <class Real> InterpolateGather<Real> interpolateGather(SimdPath path) {
    return choose<InterpolateGather<Real>>(path, MPM_AVX2_KERNEL(InterpolateBatch<Real>),
                                           MPM_AVX512_KERNEL(InterpolateBatch<Real>));
}
template InterpolateGather<float> interpolateGather<float>(SimdPath);
template InterpolateGather<double> interpolateGather<double>(SimdPath);

template <class Real> ApicGather<Real> apicGather(SimdPath path) {
    return choose<ApicGather<Real>>(path, MPM_AVX2_KERNEL(ApicGatherBatch<Real>),
                                    MPM_AVX512_KERNEL(ApicGatherBatch<Real>));
}
template ApicGather<float> apicGather<float>(SimdPath);
template ApicGather<double> apicGather<double>(SimdPath);

MapPoints mapPoints(SimdPath path) {
    return choose<MapPoints>(path, MPM_AVX2_KERNEL(MapPointsKernel), MPM_AVX512_KERNEL(MapPointsKernel));
}

template <class Real> StressSplat<Real> stressSplat(SimdPath path) {
    return choose<StressSplat<Real>>(path, MPM_AVX2_KERNEL(StressSplatBatch<Real>),
                                     MPM_AVX512_KERNEL(StressSplatBatch<Real>));
}
template StressSplat<float> stressSplat<float>(SimdPath);
template StressSplat<double> stressSplat<double>(SimdPath);

} // namespace SimdKernels
} // namespace Tarnis
#endif
