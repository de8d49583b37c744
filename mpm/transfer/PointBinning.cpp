// Binning of points: one record per particle, then grouped by bin.
#include <cstdint>

#include <tbb/blocked_range.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/KvxTransfer.h"

namespace Tarnis {

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::binPoints(int d, Topology const& topology, In<float3> const& positions,
                                          TransferShouldBin<Real> shouldBin, ActiveParticleHandler const* active) {
    degree = d;
    uint64_t const n = positions.size();
    if (!shouldBin.correctSize(n)) return false;
    if (!degreeIsValid()) return false;
    bool const allActive = !active || active->allActive;
    if (n == 0) {
        // No particles: no records may survive from an earlier binning.
        bins.clear();
        return true;
    }
    // Records number particles and bin starts count records in 32 bits.
    if (n > UINT32_MAX) return false;

    bins.records.resize(n);
    int const deg = degree;
    runLoop(LoopMode::Isolated, tbb::blocked_range<unsigned int>(0, unsigned(n), 16),
            [&](tbb::blocked_range<unsigned int> const& range) {
                BlockCursor<ArrayIter<float3 const>> cursor(positions, range.begin());
                for (unsigned g = range.begin(); g != range.end(); ++g, cursor.advance()) {
                    BlockId const id = cursor.id();
                    float3 const p = cursor.value();
                    float3 const x = topology.toTileSpace(p);
                    BinRecord& r = bins.records[g];
                    r.particle = id;
                    AxisStencil sx, sy, sz;
                    if (!shouldBin(p, id) || !mapAxis(deg, x.x, sx) || !mapAxis(deg, x.y, sy) ||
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
            },
            tbb::auto_partitioner());
    bins.sortDedup();
    return true;
}

template class KvxTransfer<GridTraits, float>;
template class KvxTransfer<GridTraits, double>;

} // namespace Tarnis
