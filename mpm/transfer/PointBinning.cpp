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
                    // The record of particle i: excluded, or with the base node and
                    // offset of each axis (x, y, z).
                    auto const write = [&](unsigned i, bool mapped, int32_t const (&base)[3], float const (&offset)[3]) {
                        BlockId const id(first.index + i, first.block);
                        BinRecord& r = out[i];
                        r.particle = id;
                        if (!shouldBin(p[i], id) || !mapped) {
                            r.offset = {0.0f, 0.0f, 0.0f};
                            r.origin = {kExcludedOrigin, kExcludedOrigin, kExcludedOrigin};
                            r.packedBase = BinRecord::kActiveBit;
                            return;
                        }
                        Korvex::Math::int3 const origin{binOriginOf(base[0]), binOriginOf(base[1]), binOriginOf(base[2])};
                        r.offset = {offset[0], offset[1], offset[2]};
                        r.origin = origin;
                        bool const isActive = allActive || active->isActive(id);
                        r.packedBase =
                            BinRecord::pack(isActive, base[0] - origin.x, base[1] - origin.y, base[2] - origin.z);
                    };
                    if (map) {
                        SimdKernels::MappedPoints mapped;
                        for (unsigned c = 0; c < count; c += unsigned(SimdKernels::MappedPoints::kSize)) {
                            unsigned const chunk = std::min(count - c, unsigned(SimdKernels::MappedPoints::kSize));
                            map(p + c, chunk, voxelSize, deg, mapped);
                            for (unsigned k = 0; k < chunk; ++k) {
                                int32_t const base[3] = {mapped.base[0][k], mapped.base[1][k], mapped.base[2][k]};
                                float const offset[3] = {mapped.offset[0][k], mapped.offset[1][k], mapped.offset[2][k]};
                                write(c + k, mapped.inRange[k] != 0, base, offset);
                            }
                        }
                    } else {
                        for (unsigned i = 0; i < count; ++i) {
                            float3 const x = topology.toTileSpace(p[i]);
                            AxisStencil s[3] = {};
                            bool const mapped = mapAxis(deg, x.x, s[0]) && mapAxis(deg, x.y, s[1]) && mapAxis(deg, x.z, s[2]);
                            int32_t const base[3] = {s[0].base, s[1].base, s[2].base};
                            float const offset[3] = {s[0].offset, s[1].offset, s[2].offset};
                            write(i, mapped, base, offset);
                        }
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
