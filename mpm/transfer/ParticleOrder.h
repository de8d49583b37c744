#pragma once
// The particle order of a binning, and the permutation of host arrays into it.
//
// A host whose particles wander in memory (random order, or order that decays as they
// move) pays for it in every splat and gather: a bin's records then read the host's
// arrays all over memory. Permuting the arrays into the order of the bins' records
// makes every per-particle read of a transfer sequential again. A host does it every few
// steps, after the gathers of a step and before the next binning:
//
//   Tarnis::ParticleOrder order;
//   transfer.particleOrder(order);          // the record order of the last binning
//   order.permute(positions); order.permute(velocities); ...  // every per-particle array
//   transfer.renumberParticles(order);      // the bins now number the permuted arrays
//
// After renumberParticles, the bins of a point binning are exactly those a new binning of
// the permuted positions would make, record for record, so every later splat and gather
// gives the same bits as without the reorder.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>

#include "helio/Array.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/transfer/BlockRefs.h"
#include "mpm/transfer/Kernels.h"

namespace Tarnis {

/// A permutation of each block of a blocked particle view: position n of block k takes
/// the element ids[offsets[k] + n] of that block.
class ParticleOrder {
public:
    Helio::Array<uint32_t> ids;     // element indices, block after block
    Helio::Array<uint64_t> offsets; // block k: ids[offsets[k], offsets[k + 1]); block count + 1 entries

    std::size_t blockCount() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    uint64_t blockSize(std::size_t k) const { return offsets[k + 1] - offsets[k]; }

    /// Permutes the first blockSize(k) elements of every block k of `array` into the
    /// order. False, nothing written, when the order is not well formed, the array lacks
    /// a block or has a shorter one, or an id lies outside its block; elements past the
    /// order's length are left where they are. Parallel; one array at a time (the order
    /// keeps a scratch buffer between calls).
    template <class T>
    bool permute(BlockRefs<ArrayIter<T>> const& array) {
        static_assert(std::is_trivially_copyable_v<T> && !std::is_const_v<T>, "a writable array of plain values");
        if (!wellFormed() ||
            !viewHasBlocks(array, 0, uint32_t(blockCount()), [&](uint32_t k) { return blockSize(k); }))
            return false;
        T* const scratch = grow<T>();
        // Every block into the scratch first, checking the ids on the way; the array is
        // written only once every id has been found inside its block.
        std::atomic<bool> outside{false};
        for (std::size_t k = 0; k < blockCount(); ++k) {
            uint64_t const n = blockSize(k);
            if (n == 0) continue;
            T const* const block = &array.blocks[uint32_t(k)][0];
            uint32_t const* const from = ids.data() + offsets[k];
            T* const to = scratch + offsets[k];
            runLoop(LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, std::size_t(n), kGrain),
                    [&](tbb::blocked_range<std::size_t> const& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                            if (i + kPrefetchAhead < r.end() && from[i + kPrefetchAhead] < n)
                                prefetchElement(block[from[i + kPrefetchAhead]]);
                            if (from[i] >= n) {
                                outside.store(true, std::memory_order_relaxed);
                                return;
                            }
                            to[i] = block[from[i]];
                        }
                    });
        }
        if (outside.load()) return false;
        for (std::size_t k = 0; k < blockCount(); ++k) {
            if (blockSize(k) == 0) continue;
            T* const block = &array.blocks[uint32_t(k)][0];
            T const* const from = scratch + offsets[k];
            runLoop(LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, std::size_t(blockSize(k)), kGrain),
                    [&](tbb::blocked_range<std::size_t> const& r) {
                        std::memcpy(block + r.begin(), from + r.begin(), (r.end() - r.begin()) * sizeof(T));
                    });
        }
        return true;
    }

    /// True when the offsets rise from 0 to the number of ids.
    bool wellFormed() const {
        if (offsets.empty() || offsets[0] != 0 || offsets.back() != ids.size()) return false;
        for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
            if (offsets[k + 1] < offsets[k]) return false;
        return true;
    }

private:
    static constexpr std::size_t kGrain = 1 << 14;
    static constexpr std::size_t kPrefetchAhead = 16;

    template <class T>
    T* grow() {
        static_assert(alignof(T) <= alignof(Word), "scratch alignment");
        std::size_t const words = (ids.size() * sizeof(T) + sizeof(Word) - 1) / sizeof(Word);
        if (m_scratch.size() < words) m_scratch.resize(words);
        return reinterpret_cast<T*>(m_scratch.data());
    }

    struct alignas(32) Word {
        unsigned char bytes[32];
    };
    std::vector<Word> m_scratch;
};

} // namespace Tarnis
