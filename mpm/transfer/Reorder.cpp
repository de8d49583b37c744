// The particle order of the last binning, and the renumbering of the bins after a host
// permuted its arrays into it.
#include <vector>

#include <tbb/blocked_range.h>

#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/KvxTransfer.h"

namespace Tarnis {

namespace {

/// Offsets of the blocks of the binned view: block k holds [offsets[k], offsets[k + 1]).
void blockOffsets(Helio::Array<uint64_t> const& sizes, Helio::Array<uint64_t>& offsets) {
    offsets.resize(sizes.size() + 1);
    offsets[0] = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) offsets[k + 1] = offsets[k] + sizes[k];
}

} // namespace

template <class Traits, class Real>
void KvxTransfer<Traits, Real>::particleOrder(ParticleOrder& order) const {
    std::size_t const blocks = binnedBlockSizes.size();
    blockOffsets(binnedBlockSizes, order.offsets);
    uint64_t const total = order.offsets[blocks];
    order.ids.resize(std::size_t(total));
    // One pass over the records in their order; an element takes the place of its first
    // record (a point has one, a triangle one per cell piece).
    std::vector<uint8_t> placed(std::size_t(total), 0);
    std::vector<uint64_t> next(order.offsets.data(), order.offsets.data() + blocks);
    bins.forRecordRuns(0, bins.records.size(), [&](BinRecord const* p, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            BlockId const id = p[i].particle;
            if (id.block >= blocks || id.index >= binnedBlockSizes[id.block]) continue;
            uint8_t& seen = placed[std::size_t(order.offsets[id.block] + id.index)];
            if (seen) continue;
            seen = 1;
            order.ids[std::size_t(next[id.block]++)] = id.index;
        }
    });
    // Elements no record names, in ascending order at the end of their block.
    for (std::size_t k = 0; k < blocks; ++k)
        for (uint64_t i = 0; i < binnedBlockSizes[k]; ++i)
            if (!placed[std::size_t(order.offsets[k] + i)]) order.ids[std::size_t(next[k]++)] = uint32_t(i);
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::renumberParticles(ParticleOrder const& order) {
    std::size_t const blocks = binnedBlockSizes.size();
    if (order.blockCount() != blocks || !order.wellFormed()) return false;
    for (std::size_t k = 0; k < blocks; ++k)
        if (order.blockSize(k) != binnedBlockSizes[k]) return false;
    // New place of every element; an id outside its block or met twice is no permutation.
    std::vector<uint32_t> place(order.ids.size(), UINT32_MAX);
    for (std::size_t k = 0; k < blocks; ++k) {
        uint64_t const first = order.offsets[k], size = order.blockSize(k);
        for (uint64_t n = 0; n < size; ++n) {
            uint32_t const id = order.ids[std::size_t(first + n)];
            if (id >= size || place[std::size_t(first + id)] != UINT32_MAX) return false;
            place[std::size_t(first + id)] = uint32_t(n);
        }
    }
    runLoop(LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, bins.binCount(), 64),
            [&](tbb::blocked_range<std::size_t> const& range) {
                // The records are this transfer's own: the runs are read-only only to
                // the splats and gathers.
                bins.forRecordRuns(bins.binStart[range.begin()], bins.binStart[range.end()],
                                   [&](BinRecord const* p, std::size_t count) {
                                       BinRecord* const records = const_cast<BinRecord*>(p);
                                       for (std::size_t i = 0; i < count; ++i) {
                                           BlockId& id = records[i].particle;
                                           id.index = place[std::size_t(order.offsets[id.block] + id.index)];
                                       }
                                   });
            });
    return true;
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template void KvxTransfer<GridTraits, Real>::particleOrder(ParticleOrder& order) const; \
    template bool KvxTransfer<GridTraits, Real>::renumberParticles(ParticleOrder const& order);
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
