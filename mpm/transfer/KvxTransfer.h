#pragma once
// The transfer object: moves particle data to and from a sparse tile-tree grid.
//
// It owns the interpolation degree, the bins of the last binning and a cached scratch
// buffer that the splats reuse between calls. Binning replaces the bins; a mass splat
// then rebuilds the bin flags and the bin index; every other splat and gather reads them
// as they stand. One object must not serve two operations at once.
#include <algorithm>
#include <cstdint>

#include <tbb/concurrent_unordered_map.h>

#include "helio/Array.h"
#include "korvex/Math.h"
#include "mpm/MpmExport.h"
#include "mpm/transfer/BlockRefs.h"
#include "mpm/transfer/Kernels.h"
#include "mpm/transfer/ParticleOrder.h"
#include "mpm/transfer/TransferShouldBin.h"
#include "kvx/TileTree.h"
#include "solver/PointBins.h"
#include "solver/Scratch.h"

namespace Tarnis {

/// Bin origin to bin number.
using BinIndex = tbb::concurrent_unordered_map<Korvex::Math::int3, uint32_t, BinOriginHash, Int3Equal>;

/// The bins of a transfer: records grouped by bin, then the per-bin flags and the index
/// from bin origin to bin number that the mass splats rebuild.
struct Transfer {
    PointBins bins;
    Helio::Array<uint8_t> binFlags; // one byte per bin: bit 4ix+2iy+iz = an active stencil reaches sub-block
    BinIndex binIndex{kBinIndexBuckets};
    /// Element count per block of the view the bins were made from (particles or
    /// triangles): a per-particle view handed to a splat or gather must cover it.
    Helio::Array<uint64_t> binnedBlockSizes;

    static constexpr std::size_t kBinIndexBuckets = 8;
    static constexpr float kBinIndexMaxLoad = 4.0f;

    Transfer() { binIndex.max_load_factor(kBinIndexMaxLoad); }
    Transfer(Transfer const& o)
        : bins(o.bins), binFlags(o.binFlags), binIndex(o.binIndex), binnedBlockSizes(o.binnedBlockSizes) {
        binIndex.max_load_factor(kBinIndexMaxLoad);
    }
    Transfer(Transfer&& o)
        : bins(std::move(o.bins)), binFlags(std::move(o.binFlags)), binIndex(std::move(o.binIndex)),
          binnedBlockSizes(std::move(o.binnedBlockSizes)) {
        binIndex.max_load_factor(kBinIndexMaxLoad);
        o.clearBins();
    }
    Transfer& operator=(Transfer const&) = delete;
    Transfer& operator=(Transfer&&) = delete;

    /// Removes records, bins, flags and index.
    void clearBins() {
        bins.clear();
        binFlags.clear();
        binIndex.clear();
        binnedBlockSizes.clear();
    }

    /// True when `view` has every block of the binned view with at least as many
    /// elements, so that reading it at any record's particle stays inside it.
    template <class Iter>
    bool covers(BlockRefs<Iter> const& view) const {
        uint32_t const blocks = uint32_t(binnedBlockSizes.size());
        return view.blockCount >= blocks &&
               viewHasBlocks(view, 0, blocks, [&](uint32_t k) { return binnedBlockSizes[k]; });
    }
    /// Remembers the block sizes of the view being binned.
    template <class Iter>
    void rememberBinnedBlocks(BlockRefs<Iter> const& view) {
        std::size_t const blocks = std::min<std::size_t>(view.blockCount, view.offsets.empty() ? 0 : view.offsets.size() - 1);
        binnedBlockSizes.resize(blocks);
        for (std::size_t k = 0; k < blocks; ++k)
            binnedBlockSizes[k] = view.offsets[k + 1] >= view.offsets[k] ? view.blockSize(uint32_t(k)) : 0;
    }
};

template <class Traits, class Real>
class MPM_EXPORT KvxTransfer : public Transfer {
public:
    using Vec = Korvex::Math::Vec3<Real>;
    using Mat = Korvex::Math::Mat3<Real>;
    using float3 = Korvex::Math::float3;
    using Container = KVX::TileTree3D::Container<Traits>;
    using Topology = KVX::TileTree3D::VoxelTopology<Traits>;
    template <class T>
    using Channel = KVX::TileTree3D::Channel<Traits, T, 5, 0>;
    template <class T>
    using In = BlockRefs<ArrayIter<T const>>;
    template <class T>
    using Out = BlockRefs<ArrayIter<T>>;
    template <class T>
    using Uniform = BlockRefs<PossiblyUniformIterator<T const>>;

    /// Width of a bin and of a leaf tile, in voxels.
    static const int bin_width = kBinWidth;
    /// Level of the tile tree whose tiles are 5 voxels wide (the leaves).
    static constexpr int kTileLevel = kLeafLevel;

    /// Empty bins and scratch; the degree is stored unchecked (operations check it).
    explicit KvxTransfer(int degree);
    /// Deep copy of the bins; the scratch cache is not copied.
    KvxTransfer(KvxTransfer const& other);
    /// Takes the bins and the scratch buffer; `other` is left without either.
    KvxTransfer(KvxTransfer&& other);
    KvxTransfer& operator=(KvxTransfer const&) = delete;
    KvxTransfer& operator=(KvxTransfer&&) = delete;
    virtual ~KvxTransfer();

    int interpolationDegree() const { return degree; }
    /// Stores the degree unchecked; the bins stay as they are.
    void setInterpolationDegree(int d) { degree = d; }
    /// Capacity of the cached scratch buffer, in Real values.
    std::size_t scratchCapacity() const { return m_scratch.capacity(); }

    // Binning. Both store `degree` first, whatever the outcome. False (bins unchanged)
    // for a degree other than 1 or 2, views of mismatched lengths, or more elements than
    // the 32-bit record fields can number. Zero particles or triangles clear the bins.

    /// Bins points: one record per particle; refused or out-of-range particles get the
    /// excluded record and belong to no bin. `active` null means all active.
    bool binPoints(int degree, Topology const& topology, In<float3> const& positions,
                   TransferShouldBin<Real> shouldBin, ActiveParticleHandler const* active);
    /// Bins the cell pieces of triangles (consecutive index triples, block k of the index
    /// view pairing with block k of the positions) clipped to the box [boxMin, boxMax]
    /// (world space), one record per (triangle, cell) carrying area-weighted barycentric
    /// weights in its offset slots.
    bool binTriangles(int degree, Topology const& topology, In<unsigned int> const& triangles,
                      In<float3> const& positions, float3 boxMin, float3 boxMax);

    // Reorder. A host permutes its per-particle arrays into the record order of the last
    // binning (see ParticleOrder.h), so that every later read of them is sequential.

    /// The element order of the last binning, per block of the binned view: each block's
    /// elements in the order of their first record, then those without a record (not
    /// binned) in ascending order. Always a permutation of every block.
    void particleOrder(ParticleOrder& order) const;
    /// Renumbers the records for arrays permuted by `order`: each record then names its
    /// element's new place. After a point binning this leaves exactly the bins a new
    /// binning of the permuted positions would make. False, bins unchanged, unless
    /// `order` has the binned view's block sizes and every block is a permutation.
    bool renumberParticles(ParticleOrder const& order);

    // Mass splats: create and remove leaf tiles of `grid` so that they are exactly those an
    // active record's stencil reaches (telling the topology, the channel and the object),
    // rebuild the bin flags and index, and overwrite `channel` on every leaf tile. False,
    // nothing changed, for a degree other than 1 or 2, or a per-particle view (mass,
    // non-empty mask) with fewer blocks or elements than the binned view.

    /// Mass of each particle, times inactiveScale for inactive records.
    bool splatMass(In<Real> const& mass, Container& grid, Topology& topology, Channel<Real>& channel,
                   KVX::Object& object, Real inactiveScale);
    /// As splatMass, each particle restricted to the stencil nodes its mask selects; an
    /// empty mask view means unmasked.
    bool splatMaskedMass(In<Real> const& mass, Uniform<unsigned int> const& mask, Container& grid,
                         Topology& topology, Channel<Real>& channel, KVX::Object& object, Real inactiveScale);
    /// 1 for every record (a weighted particle count).
    bool splatOne(Container& grid, Topology& topology, Channel<Real>& channel, KVX::Object& object);
    /// Area of each triangle piece, unweighted, on every stencil node (bins from binTriangles).
    bool splatTriangleArea(Container& grid, Topology& topology, Channel<Real>& channel, KVX::Object& object);

    // Gathers: for every active record of a bin with an active record, overwrite the
    // output element of its particle; other elements are left as they were. False,
    // nothing read or written, for a degree other than 1 or 2, an output view with
    // fewer blocks or elements than the binned view, or bins that no mass splat has
    // followed (bin flags of another bin count). Read-only on the transfer.

    /// B-spline interpolated channel value.
    bool interpolateToParticles(Channel<Vec> const& channel, Container const& grid, Out<Vec> const& out) const;
    bool interpolateToParticles(Channel<Real> const& channel, Container const& grid, Out<Real> const& out) const;
    /// World-space gradient of a scalar channel: (d/dx, d/dy, d/dz).
    bool gradientToParticles(Channel<Real> const& channel, Container const& grid, Out<Vec> const& out) const;
    /// World-space gradient of a vector channel: row r holds d/dr of the three components.
    bool gradientToParticles(Channel<Vec> const& channel, Container const& grid, Out<Mat> const& out) const;

    // Momentum, impulse and stress splats: the flags and tiles of the last mass splat,
    // every present leaf tile of `channel` written. False, nothing written, for a degree
    // other than 1 or 2, a per-particle view that does not cover the binned view, or bins
    // that no mass splat has followed (bin flags of another bin count). An
    // inactive record contributes with its mass times inactiveScale, and not at all when
    // inactiveScale is 0 (whatever its values). Masks select stencil nodes by bit
    // (i * (degree + 1) + j) * (degree + 1) + k; a mask with every stencil bit set means
    // the whole stencil.

    /// Overwrites `channel` with the PIC momentum sum of m * w * v.
    bool splatPicMomentum(In<Real> const& mass, In<Vec> const& velocity, Container const& grid,
                          Channel<Vec>& channel, Real inactiveScale) const;
    /// As splatPicMomentum restricted to the masked stencil nodes; an empty mask view means unmasked.
    bool splatMaskedPicMomentum(In<Real> const& mass, In<Vec> const& velocity, Uniform<unsigned int> const& mask,
                                Container const& grid, Channel<Vec>& channel, Real inactiveScale) const;
    /// Overwrites `channel` with the APIC momentum sum of m * w * (v + h * A^T (node - x)),
    /// h the voxel size, stored vector k of A the derivative of the velocity along axis k.
    bool splatApicMomentum(In<Real> const& mass, In<Vec> const& velocity, In<Mat> const& affine,
                           Container const& grid, Channel<Vec>& channel, Real inactiveScale) const;
    /// As splatApicMomentum restricted to the masked stencil nodes; an empty mask view means unmasked.
    bool splatMaskedApicMomentum(In<Real> const& mass, In<Vec> const& velocity, In<Mat> const& affine,
                                 Uniform<unsigned int> const& mask, Container const& grid, Channel<Vec>& channel,
                                 Real inactiveScale) const;
    /// Adds m * w * p to `channel` (p per particle or one per block).
    bool splatImpulse(In<Real> const& mass, Uniform<Vec> const& impulse, Container const& grid,
                      Channel<Vec>& channel, Real inactiveScale) const;
    /// As splatImpulse restricted to the masked stencil nodes; the mask must cover the binned view.
    bool splatMaskedImpulse(In<Real> const& mass, Uniform<Vec> const& impulse, Uniform<unsigned int> const& mask,
                            Container const& grid, Channel<Vec>& channel, Real inactiveScale) const;

    /// Overwrites `out` with the stress forces -S^T grad w, S = stress / h (world units).
    bool splatStress(In<Mat> const& stress, Container const& grid, Channel<Vec>& out, Real inactiveScale) const;
    /// Adds the stress forces with S = scale * stress / h, the scale per particle from
    /// `scales` (clamped to [0, scaleLimit]) or scaleLimit when `scales` is null.
    bool splatStress(Real scaleLimit, In<Mat> const& stress, Container const& grid, Channel<Vec>& out,
                     Uniform<Real> const* scales, Real inactiveScale) const;
    /// As the adding splatStress restricted to the masked stencil nodes; the mask must
    /// cover the binned view.
    bool splatMaskedStress(Real scaleLimit, In<Mat> const& stress, Uniform<unsigned int> const& mask,
                           Container const& grid, Channel<Vec>& out, Uniform<Real> const* scales,
                           Real inactiveScale) const;
    /// Overwrites `out` with forces from least-squares weights: -K w S^T (node - x), K = 4
    /// (degree 2) or 6 (degree 1), S = stress / h; every record alike.
    bool splatLeastSquaresStress(In<Mat> const& stress, Container const& grid, Channel<Vec>& out) const;

    // FLIP/PIC and APIC gathers, with the rules of the plain gathers above. The FLIP
    // gathers keep the interpolated `before` values per bin record in the scratch buffer,
    // so one transfer must not serve two of them at once. A mask must cover the binned view.

    /// PIC velocity u_after into picVelocities; into velocities the blend
    /// (1 - b) u_after + b (v + u_after - u_before) with b = 1 / (1 + r * rateScale * f),
    /// r the particle's rate clamped to [0, rateLimit] (rateLimit for an empty rate view),
    /// f its factor (0 if negative), and b at most 1 - deviationPicShare (clamped to [0, 1])
    /// for a particle whose FLIP velocity strays from u_after by deviationRatio |u_after| or more.
    bool flipToParticles(Real rateLimit, Real deviationRatio, Real deviationPicShare, Real rateScale,
                         In<Real> const& factors, Uniform<Real> const& rates, Channel<Vec> const& before,
                         Channel<Vec> const& after, Container const& grid, Out<Vec> const& velocities,
                         Out<Vec> const& picVelocities) const;
    /// As flipToParticles; stencil nodes outside the mask take the particle's velocity
    /// (before) and its previous PIC velocity (after) in place of the grid values.
    bool maskedFlipToParticles(Real rateLimit, Real deviationRatio, Real deviationPicShare, Real rateScale,
                               Uniform<unsigned int> const& mask, In<Real> const& factors, Uniform<Real> const& rates,
                               Channel<Vec> const& before, Channel<Vec> const& after, Container const& grid,
                               Out<Vec> const& velocities, Out<Vec> const& picVelocities) const;
    /// The vector gradient gather with nodes outside the mask taking the particle's value.
    bool maskedFlipGradientToParticles(In<Vec> const& values, Uniform<unsigned int> const& mask,
                                       Channel<Vec> const& channel, Container const& grid, Out<Mat> const& out) const;
    /// Velocity and affine matrix (row r: derivative along axis r; for degree 2 the
    /// least-squares estimate 4 / h * sum w (node - x) v^T).
    bool apicToParticles(Channel<Vec> const& channel, Container const& grid, Out<Vec> const& velocities,
                         Out<Mat> const& affine) const;
    /// As apicToParticles; nodes outside the mask take the particle's current velocity.
    bool maskedApicToParticles(Uniform<unsigned int> const& mask, Channel<Vec> const& channel, Container const& grid,
                               Out<Vec> const& velocities, Out<Mat> const& affine) const;

    // Geometric splats (the flags and tiles of the last mass splat; every record alike,
    // whatever its active bit). False, nothing written, for a degree other than 1 or 2,
    // a per-element view that does not cover the binned view, or bins that no mass splat
    // has followed (bin flags of another bin count).

    /// Per node, the weighted sum of weight * (particle position - node), voxel units.
    bool splatRelativePosition(In<Real> const& weights, Container const& grid, Channel<Vec>& out) const;
    /// Per node, the weighted count of particles whose value is above 0.
    bool splatSurface(Uniform<Real> const& values, Container const& grid, Channel<Real>& out) const;
    /// Per node, the sum over the triangle pieces reaching it of the value interpolated
    /// at the piece with its area-weighted barycentric slots (bins from binTriangles).
    bool splatTrianglePoint(Uniform<Real> const& values, In<unsigned int> const& indices, Container const& grid,
                            Channel<Real>& out) const;
    bool splatTrianglePoint(BlockRefs<PossiblyUniformIterator<Vec const>> const& values,
                            In<unsigned int> const& indices, Container const& grid, Channel<Vec>& out) const;
    /// Per node, the signed distance to the nearest triangle (bins from binTriangles) and
    /// the direction away from it; +infinity and (0, 0, 0) where no triangle reaches.
    /// Triangles whose indices or normals fall outside their blocks, or with a corner that
    /// is not finite, are skipped.
    bool splatSignedDistance(In<unsigned int> const& indices, In<Vec> const& positions, In<Vec> const& vertexNormals,
                             In<Vec> const& edgeNormals, In<Vec> const& faceNormals, Container const& grid,
                             Channel<Real>& distance, Channel<Vec>& direction) const;

protected:
    bool degreeIsValid() const { return degree == 1 || degree == 2; }
    /// What every splat but the mass splats and every gather needs: a valid degree, and
    /// bin flags made for the current bins. Flags of another bin count mean that no mass
    /// splat has run since a binning changed the bins; reading them would index past
    /// their end, so such a call is refused.
    bool readyToRead() const { return degreeIsValid() && binFlags.size() == bins.binCount(); }

    mutable Scratch<Real> m_scratch; // splat windows, kept between calls
    int degree;
    int m_tileLevel;
};

template <class Traits, class Real>
const int KvxTransfer<Traits, Real>::bin_width;

extern template class KvxTransfer<GridTraits, float>;
extern template class KvxTransfer<GridTraits, double>;

} // namespace Tarnis
