// Geometric splats: relative positions, surface counts and triangle-interpolated values,
// on the tiles of the last mass splat, through the shared splat scheme.
#include "mpm/transfer/SplatScheme.h"

namespace Tarnis {

namespace {

using namespace SplatScheme;

/// Phase 1 and phase 2 (overwrite) of a splat with `Components` Reals per node.
template <int Components, class Real, class Traits, class ChannelT, class Splat>
void runGeometricSplat(Transfer const& transfer, Scratch<Real>& scratch, int degree,
                       KVX::TileTree3D::Container<Traits> const& grid, ChannelT& channel, Splat const& splat) {
    ScratchLease<Real> lease(scratch);
    int const n = windowWidth(degree);
    Real* windows = lease.grow(transfer.bins.binCount() * std::size_t(n * n * n) * Components);
    fillWindows<Real, Components>(transfer, degree, windows, eachRecord(splat));
    sumWindowsIntoTiles<WriteMode::Overwrite, Components>(transfer, degree, windows, grid, channel);
}

/// Calls f(i, j, k, w) for every stencil node of the record, with w = (wx_i * wy_j) * wz_k.
template <class Real, int D, class F>
inline void forStencil(BinRecord const& r, F&& f) {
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
    uint32_t const k = r.particle.block;
    uint64_t const first = uint64_t(r.particle.index) * 3;
    if (first + 3 > indices.blockSize(k)) return false;
    uint64_t const count = values.blockSize(k);
    for (int c = 0; c < 3; ++c) {
        v[c] = indices.blocks[k][std::size_t(first) + std::size_t(c)];
        if (v[c] >= count) return false;
    }
    return true;
}

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatRelativePosition(In<Real> const& weights, Container const& grid,
                                                      Channel<Vec>& out) const {
    if (!degreeIsValid() || !covers(weights)) return false;
    runGeometricSplat<3>(*this, m_scratch, degree, grid, out, [&](BinRecord const& r, Real* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        Real const m = weights[r.particle];
        Real const d[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        forStencil<Real, D>(r, [&](int i, int j, int k, Real w) {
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
    if (!degreeIsValid() || !covers(values)) return false;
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
    if (!degreeIsValid() || !covers(indices)) return false;
    runGeometricSplat<1>(*this, m_scratch, degree, grid, out, [&](BinRecord const& r, Real* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        unsigned int v[3];
        if (!triangleVertices(r, indices, values, v)) return;
        auto const& block = values.blocks[r.particle.block];
        Real const value = (Real(r.offset.x) * block[v[0]] + Real(r.offset.y) * block[v[1]]) +
                           Real(r.offset.z) * block[v[2]];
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
    if (!degreeIsValid() || !covers(indices)) return false;
    runGeometricSplat<3>(*this, m_scratch, degree, grid, out, [&](BinRecord const& r, Real* window, auto tag) {
        constexpr int D = decltype(tag)::value;
        constexpr int N = windowWidth(D);
        unsigned int v[3];
        if (!triangleVertices(r, indices, values, v)) return;
        auto const& block = values.blocks[r.particle.block];
        Real const b[3] = {Real(r.offset.x), Real(r.offset.y), Real(r.offset.z)};
        Real value[3];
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

template class KvxTransfer<GridTraits, float>;
template class KvxTransfer<GridTraits, double>;

} // namespace Tarnis
