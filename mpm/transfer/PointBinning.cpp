// Binning of points: one record per particle, then grouped by bin.
#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/KvxTransfer.h"
#include "mpm/transfer/detail/SimdKernels.h"

namespace Tarnis {

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::binPoints(int d, Topology const& topology, In<float3> const& positions,
                                          TransferShouldBin<Real> shouldBin, ActiveParticleHandler const* active) {
    degree = d;
    uint64_t const n = positions.size();
    if (!shouldBin.correctSize(n)) return false;
    if (!degreeIsValid()) return false;
    bool const allActive = !active || active->allActive;
    // Activity flags and predicate views are read at each particle's (block, index): they
    // must hold every particle of every block, not just as many particles in all.
    if (!allActive && (active->activeFlags.size() != n || !viewCoversBlocks(positions, active->activeFlags)))
        return false;
    if (n > 0 && !shouldBin.coversBlocks(positions)) return false;
    if (n == 0) {
        // No particles: no records may survive from an earlier binning.
        bins.clear();
        rememberBinnedBlocks(positions);
        return true;
    }
    // Records number particles and bin starts count records in 32 bits.
    if (n > UINT32_MAX) return false;

    bins.records.resize(n);
    int const deg = degree;
    // The vector paths map 64 points at a time; the records are then written from the
    // mapped axes as the scalar loop writes them.
    SimdKernels::MapPoints const map = SimdKernels::mapPoints(activeSimdPath());
    float const voxelSize = topology.voxelSize();
    runLoop(LoopMode::Isolated, tbb::blocked_range<unsigned int>(0, unsigned(n), 16),
            [&](tbb::blocked_range<unsigned int> const& range) {
                BlockCursor<ArrayIter<float3 const>> cursor(positions, range.begin());
                unsigned g = range.begin();
                while (g != range.end()) {
                    // One contiguous run: the rest of the cursor's block, within the
                    // range and within one segment of the record vector.
                    BlockId const first = cursor.id();
                    float3 const* const p = &positions.blocks[first.block][first.index];
                    BinRecord* const out = &bins.records[g];
                    unsigned const segmentEnd = g < 2 ? 2u : unsigned(std::min<uint64_t>(uint64_t(1) << (64 - __builtin_clzll(g)), n));
                    unsigned const count = unsigned(std::min<uint64_t>(
                        {uint64_t(range.end() - g), cursor.remainingInBlock(), uint64_t(segmentEnd - g)}));
                    if (map) {
                        SimdKernels::MappedPoints mapped;
                        for (unsigned c = 0; c < count; c += unsigned(SimdKernels::MappedPoints::kSize)) {
                            unsigned const chunk = std::min(count - c, unsigned(SimdKernels::MappedPoints::kSize));
                            map(p + c, chunk, voxelSize, deg, mapped);
                            for (unsigned k = 0; k < chunk; ++k) {
                                unsigned const i = c + k;
                                BlockId const id(first.index + i, first.block);
                                BinRecord& r = out[i];
                                r.particle = id;
                                if (!shouldBin(p[i], id) || !mapped.inRange[k]) {
                                    r.offset = {0.0f, 0.0f, 0.0f};
                                    r.origin = {kExcludedOrigin, kExcludedOrigin, kExcludedOrigin};
                                    r.packedBase = BinRecord::kActiveBit;
                                    continue;
                                }
                                int32_t const bx = mapped.base[0][k], by = mapped.base[1][k], bz = mapped.base[2][k];
                                int32_t const ox = binOriginOf(bx), oy = binOriginOf(by), oz = binOriginOf(bz);
                                r.offset = {mapped.offset[0][k], mapped.offset[1][k], mapped.offset[2][k]};
                                r.origin = {ox, oy, oz};
                                bool const isActive = allActive || active->isActive(id);
                                r.packedBase = BinRecord::pack(isActive, bx - ox, by - oy, bz - oz);
                            }
                        }
                        g += count;
                        cursor.skip(count);
                        continue;
                    }
                    for (unsigned i = 0; i < count; ++i) {
                        BlockId const id(first.index + i, first.block);
                        float3 const x = topology.toTileSpace(p[i]);
                        BinRecord& r = out[i];
                        r.particle = id;
                        AxisStencil sx, sy, sz;
                        if (!shouldBin(p[i], id) || !mapAxis(deg, x.x, sx) || !mapAxis(deg, x.y, sy) ||
                            !mapAxis(deg, x.z, sz)) {
                            r.offset = {0.0f, 0.0f, 0.0f};
                            r.origin = {kExcludedOrigin, kExcludedOrigin, kExcludedOrigin};
                            r.packedBase = BinRecord::kActiveBit;
                            continue;
                        }
                        r.offset = {sx.offset, sy.offset, sz.offset};
                        r.origin = {sx.origin, sy.origin, sz.origin};
                        bool const isActive = allActive || active->isActive(id);
                        r.packedBase = BinRecord::pack(isActive, sx.local, sy.local, sz.local);
                    }
                    g += count;
                    cursor.skip(count);
                }
            },
            tbb::auto_partitioner());
    rememberBinnedBlocks(positions);
    bins.sortDedup();
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::binPoints(int d, Topology const& topology, \
        In<float3> const& positions, TransferShouldBin<Real> shouldBin, ActiveParticleHandler const* active);
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
