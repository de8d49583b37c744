// Interpolation and gradient gathers.
#include "mpm/transfer/GatherPass.h"

namespace Tarnis {

namespace {

template <class Real>
inline Real componentOf(Real const& v, int) { return v; }
template <class Real>
inline Real componentOf(Korvex::Math::Vec3<Real> const& v, int c) { return v[c]; }

} // namespace

// Sums run with i outermost and k innermost, each starting at zero, products taken left
// to right: the order is part of the result, bit for bit.

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::interpolateToParticles(Channel<Vec> const& channel, Container const& grid,
                                                       Out<Vec> const& out) const {
    if (!degreeIsValid() || !covers(out)) return false;
    GatherPass::run<Vec>(*this, degree, grid, channel, [&](BinRecord const& r, Vec const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        GatherPass::RecordWeights<Real, D, false> const k(r);
        Vec sum{Real(0), Real(0), Real(0)};
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                Real const wij = k.w[0][i] * k.w[1][j];
                Vec const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) {
                    Real const w = wij * k.w[2][l];
                    sum.x += w * row[l].x;
                    sum.y += w * row[l].y;
                    sum.z += w * row[l].z;
                }
            }
        out[r.particle] = sum;
    }, GatherPass::prefetchOutput(out));
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::interpolateToParticles(Channel<Real> const& channel, Container const& grid,
                                                       Out<Real> const& out) const {
    if (!degreeIsValid() || !covers(out)) return false;
    GatherPass::run<Real>(*this, degree, grid, channel, [&](BinRecord const& r, Real const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        GatherPass::RecordWeights<Real, D, false> const k(r);
        Real sum = Real(0);
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                Real const wij = k.w[0][i] * k.w[1][j];
                Real const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) sum += wij * k.w[2][l] * row[l];
            }
        out[r.particle] = sum;
    }, GatherPass::prefetchOutput(out));
    return true;
}

namespace {

/// World-space scale of tile-space derivatives: 1 / voxelSize, in float for the float
/// transfer and as 1.0 / (double)voxelSize for the double transfer.
template <class Real>
Real gradientScale(float voxelSize) {
    if constexpr (std::is_same_v<Real, float>)
        return 1.0f / voxelSize;
    else
        return 1.0 / double(voxelSize);
}

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::gradientToParticles(Channel<Real> const& channel, Container const& grid,
                                                    Out<Vec> const& out) const {
    if (!degreeIsValid() || !covers(out)) return false;
    Real const s = gradientScale<Real>(grid.voxelSize());
    GatherPass::run<Real>(*this, degree, grid, channel, [&](BinRecord const& r, Real const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        GatherPass::RecordWeights<Real, D, true> const k(r);
        Real gx = 0, gy = 0, gz = 0;
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                Real const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) {
                    Real const W = row[l];
                    gx += k.g[0][i] * k.w[1][j] * k.w[2][l] * W;
                    gy += k.w[0][i] * k.g[1][j] * k.w[2][l] * W;
                    gz += k.w[0][i] * k.w[1][j] * k.g[2][l] * W;
                }
            }
        out[r.particle] = Vec{s * gx, s * gy, s * gz};
    }, GatherPass::prefetchOutput(out));
    return true;
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::gradientToParticles(Channel<Vec> const& channel, Container const& grid,
                                                    Out<Mat> const& out) const {
    if (!degreeIsValid() || !covers(out)) return false;
    Real const s = gradientScale<Real>(grid.voxelSize());
    GatherPass::run<Vec>(*this, degree, grid, channel, [&](BinRecord const& r, Vec const* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        GatherPass::RecordWeights<Real, D, true> const k(r);
        Real m[3][3] = {};
        for (int i = 0; i <= D; ++i)
            for (int j = 0; j <= D; ++j) {
                Vec const* row = window + windowIndex(N, r.lx() + i, r.ly() + j, r.lz());
                for (int l = 0; l <= D; ++l) {
                    Real const dr[3] = {k.g[0][i] * k.w[1][j] * k.w[2][l], k.w[0][i] * k.g[1][j] * k.w[2][l],
                                        k.w[0][i] * k.w[1][j] * k.g[2][l]};
                    for (int a = 0; a < 3; ++a)
                        for (int c = 0; c < 3; ++c) m[a][c] += dr[a] * componentOf(row[l], c);
                }
            }
        Mat result;
        for (int a = 0; a < 3; ++a) result.row[a] = Vec{s * m[a][0], s * m[a][1], s * m[a][2]};
        out[r.particle] = result;
    }, GatherPass::prefetchOutput(out));
    return true;
}

template class KvxTransfer<GridTraits, float>;
template class KvxTransfer<GridTraits, double>;

} // namespace Tarnis
