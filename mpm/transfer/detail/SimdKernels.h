#pragma once
// The vector paths of the transfer kernels (Google Highway, compiled for AVX2 and
// AVX-512 and chosen at run time). Each serves several records with one instruction by
// giving every record a block of four lanes of the vector: the lanes of a block see the
// operations of the baseline kernel in its order, so every path gives the baseline's bits.
#include <cstddef>
#include <cstdint>

#include "korvex/Math.h"
#include "mpm/transfer/SimdPath.h"
#include "solver/BinRecord.h"

namespace Tarnis {
namespace SimdKernels {

/// Records a gather kernel takes at once, at most.
constexpr std::size_t kBatchSize = 16;

/// The quadratic interpolation of a vector channel at `count` records of one bin against
/// the bin's window (7^3 nodes and one node of slack), into out[0, count); float or double.
template <class Real>
using InterpolateGather = void (*)(BinRecord const* const* records, std::size_t count,
                                   Korvex::Math::Vec3<Real> const* window, Korvex::Math::Vec3<Real>* out);
template <class Real>
InterpolateGather<Real> interpolateGather(SimdPath path);

/// Points mapped to the grid, kSize at a time: per axis the base node and the offset
/// from it (mapAxis), and whether all three axes lie in the handled node range.
struct MappedPoints {
    static constexpr std::size_t kSize = 64;
    alignas(64) int32_t base[3][kSize];
    alignas(64) float offset[3][kSize];
    alignas(64) int32_t inRange[kSize]; // nonzero when mapped
};

/// Maps count (at most MappedPoints::kSize) world positions of voxel size `voxelSize`
/// for the degree, as topology.toTileSpace and then mapAxis on each axis do.
using MapPoints = void (*)(Korvex::Math::float3 const* positions, std::size_t count, float voxelSize, int degree,
                           MappedPoints& out);
MapPoints mapPoints(SimdPath path);

/// Active records of one bin, at most kSize, and where their results go.
template <class Real>
struct ApicBatch {
    static constexpr std::size_t kSize = kBatchSize;
    BinRecord const* records[kSize];
    Korvex::Math::Vec3<Real>* velocity[kSize];
    Korvex::Math::Mat3<Real>* affine[kSize];
    std::size_t count = 0;
};

/// The quadratic APIC gather of a batch against its bin's window (7^3 nodes and one node
/// of slack), with s the inverse voxel size; float or double.
template <class Real>
using ApicGather = void (*)(ApicBatch<Real> const& batch, Korvex::Math::Vec3<Real> const* window, Real s);

/// The kernel of a vector path; null for the baseline path, which the caller runs itself.
template <class Real>
ApicGather<Real> apicGather(SimdPath path);

/// Consecutive records of one bin for the stress splat, at most kSize, with the negated
/// scaled stress of each. The kernel adds each record's contributions to the window after
/// the previous record's, node by node as the baseline does.
template <class Real>
struct StressBatch {
    static constexpr std::size_t kSize = 16;
    BinRecord const* records[kSize];
    Real nS[kSize][3][3]; // the negated scaled stress
    std::size_t count = 0;
};
/// The quadratic stress splat of a batch into a planar window (component c of node n at
/// c * 7^3 + n); float or double.
template <class Real>
using StressSplat = void (*)(StressBatch<Real> const& batch, Real* window);
template <class Real>
StressSplat<Real> stressSplat(SimdPath path);

} // namespace SimdKernels
} // namespace Tarnis
