#pragma once
// Interpolation kernels and the geometry of bins, stencils and node windows.
//
// A particle at tile-space x (voxel units, grid nodes at integer coordinates) has, per
// axis, a base node b and an offset d = x - b:
//   degree 1 (linear B-spline):    b = floor(x),       d in [0, 1)
//   degree 2 (quadratic B-spline): b = floor(x - 0.5), d in [0.5, 1.5)
// Its stencil is the (degree + 1)^3 nodes b + (i, j, k). A bin is one leaf tile, 5 voxels
// wide with origins at 5k - 2; the node window of a bin is N = 5 + degree nodes per axis
// from the bin origin, so it covers every stencil of the bin's particles.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "korvex/Math.h"
#include "mpm/frame/GridLayout.h"

namespace Tarnis {

/// A bin is one leaf tile.
constexpr int kBinWidth = kLeafWidth;
/// Lowest node coordinate the transfer handles; also the root origin of the tile tree.
constexpr int32_t kMinNode = -kRootHalfWidth;
/// Highest node coordinate the transfer handles.
constexpr int32_t kMaxNode = kRootHalfWidth - 1;

/// Nodes per axis of the node window of a bin: 6 for degree 1, 7 for degree 2.
constexpr int windowWidth(int degree) { return kBinWidth + degree; }
/// Linear position of window node (a, b, c); c is fastest.
constexpr int windowIndex(int n, int a, int b, int c) { return (a * n + b) * n + c; }
/// Bin flag bit of the sub-block (ix, iy, iz): the leaf tile at origin + 5 * (ix, iy, iz).
constexpr int subBlockBit(int ix, int iy, int iz) { return 4 * ix + 2 * iy + iz; }
/// Stencil mask bit of stencil node (i, j, k).
constexpr int stencilBit(int degree, int i, int j, int k) { return (i * (degree + 1) + j) * (degree + 1) + k; }
/// Mask with every stencil node of the degree selected: 8 bits for degree 1, 27 for degree 2.
constexpr uint32_t fullStencilMask(int degree) { return degree == 1 ? 0xFFu : 0x7FFFFFFu; }

/// Kernel weights of one axis for offset d, in the transfer's precision.
template <class Real, int Degree>
inline void kernelWeights(Real d, Real* w) {
    if constexpr (Degree == 1) {
        w[0] = Real(1) - d;
        w[1] = d;
    } else {
        static_assert(Degree == 2, "linear and quadratic kernels only");
        quadraticWeights(d, w);
    }
}

/// Kernel derivatives of one axis for offset d, with respect to the tile-space coordinate.
template <class Real, int Degree>
inline void kernelDerivatives(Real d, Real* g) {
    if constexpr (Degree == 1) {
        (void)d;
        g[0] = Real(-1);
        g[1] = Real(1);
    } else {
        static_assert(Degree == 2, "linear and quadratic kernels only");
        g[0] = d - Real(1.5);
        g[1] = -(d - Real(2.5)) - (d + Real(0.5)); // 2 - 2d
        g[2] = d - Real(0.5);
    }
}

/// Asks the memory system for the cache lines of `x` ahead of its use: the per-particle
/// reads and writes of a transfer in random particle order. An explicit instruction, not
/// __builtin_prefetch: GCC 12 dropped the builtin from the inlined quadratic kernel loops,
/// where random order then cost over twice as much. Both lines of an element that
/// straddles two are asked for.
template <class T>
inline void prefetchElement(T const& x) {
    char const* const first = reinterpret_cast<char const*>(&x);
    char const* const last = first + sizeof(T) - 1;
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" ::"m"(*first));
    if ((reinterpret_cast<uintptr_t>(first) ^ reinterpret_cast<uintptr_t>(last)) >= 64)
        asm volatile("prefetcht0 %0" ::"m"(*last));
#else
    __builtin_prefetch(first);
    __builtin_prefetch(last);
#endif
}

/// Runtime-degree forms of the two above; degree must be 1 or 2.
template <class Real>
inline void kernelWeights(int degree, Real d, Real* w) {
    degree == 1 ? kernelWeights<Real, 1>(d, w) : kernelWeights<Real, 2>(d, w);
}
template <class Real>
inline void kernelDerivatives(int degree, Real d, Real* g) {
    degree == 1 ? kernelDerivatives<Real, 1>(d, g) : kernelDerivatives<Real, 2>(d, g);
}

/// World-space scale of tile-space derivatives, 1 / voxelSize: in single precision for the
/// float transfer, as 1.0 / (double)voxelSize for the double transfer.
template <class Real>
inline Real inverseVoxelSize(float voxelSize) {
    return Real(1) / Real(voxelSize);
}

/// One axis of a particle's place in the grid.
struct AxisStencil {
    int32_t base;   // base node b
    float offset;   // x - b
    int32_t origin; // bin origin: 5 * floor((b + kRootHalfWidth) / 5) - kRootHalfWidth
    int32_t local;  // b - origin, 0 to 4
};

/// Bin origin of a node (the node must lie in the handled range).
constexpr int32_t binOriginOf(int32_t node) {
    return int32_t((int64_t(node) - kMinNode) / kBinWidth * kBinWidth + kMinNode);
}

/// Maps one tile-space coordinate in single precision. Returns false (leaving `out`
/// unspecified) when the stencil would leave the handled node range, or x is not a number.
inline bool mapAxis(int degree, float x, AxisStencil& out) {
    float const y = degree == 1 ? x : x - 0.5f;
    // Any y beyond +-6.2e8 has its base node outside the handled range; inside it the
    // truncating conversion cannot overflow. A NaN fails the test.
    if (!(y >= -6.2e8f && y <= 6.2e8f)) return false;
    // floor(y) without a library call: truncate, then step down for negative fractions.
    // float(t) is exact: below 2^23 every integer is a float, above it y is an integer.
    int32_t t = int32_t(y);
    t -= float(t) > y ? 1 : 0;
    if (t < kMinNode || int64_t(t) + degree > kMaxNode) return false;
    out.base = t;
    out.offset = x - float(t);
    out.origin = binOriginOf(t);
    out.local = t - out.origin;
    return true;
}

/// Hash of a bin origin for the bin index: with G = 0x9E3779B97F4A7C15 and every
/// coordinate sign-extended to 64 bits, h = (x * G) ^ ((z * G ^ y * G) * G) modulo 2^64.
struct BinOriginHash {
    static constexpr uint64_t G = 0x9E3779B97F4A7C15ull;
    std::size_t operator()(Korvex::Math::int3 const& o) const {
        uint64_t const x = uint64_t(int64_t(o.x)) * G;
        uint64_t const y = uint64_t(int64_t(o.y)) * G;
        uint64_t const z = uint64_t(int64_t(o.z)) * G;
        return std::size_t(x ^ ((z ^ y) * G));
    }
};

struct Int3Equal {
    bool operator()(Korvex::Math::int3 const& a, Korvex::Math::int3 const& b) const { return a == b; }
};

} // namespace Tarnis
