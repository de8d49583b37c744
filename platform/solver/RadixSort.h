#pragma once
// Parallel stable LSD radix sort of unsigned integer keys on a bit field, for the bin
// sort. Stability plus a unique payload in the bits below the field makes the result a
// function of the input alone, whatever the number of threads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "helio/ThreadHandOff.h"

namespace Tarnis {
namespace Detail {

/// Widest digit of one pass. Each pass streams the keys through memory twice, so fewer
/// passes win: on 4M random keys with a 34-bit field, four 9-bit passes took 80 ms and
/// five 7-bit passes 110 ms (one thread); staging each bucket's keys in a cache line
/// before writing them out was slower still.
constexpr int kMaxRadixDigitBits = 11;

/// f(c) for every chunk c in [0, count), one chunk per task.
template <class F>
void parallelChunks(tbb::task_group_context& context, std::size_t count, F&& f) {
    auto const body = [&](tbb::blocked_range<std::size_t> const& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) f(c);
    };
    Helio::LoopJoin const join;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), Helio::handOff(body, join), tbb::simple_partitioner(),
                      context);
    join.acquire();
}

/// Sorts keys[0, n) stably by bits [lowBit, lowBit + bitCount), using `buffer` (n keys)
/// as the second half of the ping-pong; returns whichever of the two holds the result.
/// Passes whose digit is the same for every key are skipped. Parallel.
template <class Key>
Key* radixSortBits(Key* keys, Key* buffer, std::size_t n, int lowBit, int bitCount) {
    if (n < 2 || bitCount <= 0) return keys;
    int const passes = (bitCount + kMaxRadixDigitBits - 1) / kMaxRadixDigitBits;
    int const digitBits = (bitCount + passes - 1) / passes;
    std::size_t const buckets = std::size_t(1) << digitBits;

    // Few, large chunks: each scatters into `buckets` sequential streams.
    std::size_t const concurrency = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::size_t const chunk = std::max<std::size_t>(std::size_t(1) << 16, (n + 4 * concurrency - 1) / (4 * concurrency));
    std::size_t const chunkCount = (n + chunk - 1) / chunk;
    std::vector<uint32_t> offsets(chunkCount * buckets);
    std::vector<uint64_t> totals(buckets);

    tbb::task_group_context context(tbb::task_group_context::isolated);
    Key* src = keys;
    Key* dst = buffer;
    for (int pass = 0; pass < passes; ++pass) {
        int const shift = lowBit + pass * digitBits;
        Key const mask = Key((std::size_t(1) << std::min(digitBits, lowBit + bitCount - shift)) - 1);

        parallelChunks(context, chunkCount, [&](std::size_t c) {
            uint32_t* count = offsets.data() + c * buckets;
            std::fill(count, count + buckets, 0u);
            Key const* p = src + c * chunk;
            Key const* e = src + std::min(n, (c + 1) * chunk);
            for (; p != e; ++p) ++count[std::size_t((*p >> shift) & mask)];
        });

        // Digit-major, chunk-minor exclusive prefix: chunk c's keys of digit d follow
        // those of earlier chunks, which is what keeps the sort stable.
        std::fill(totals.begin(), totals.end(), 0);
        for (std::size_t c = 0; c < chunkCount; ++c)
            for (std::size_t d = 0; d < buckets; ++d) totals[d] += offsets[c * buckets + d];
        if (std::find(totals.begin(), totals.end(), uint64_t(n)) != totals.end()) continue;
        uint64_t running = 0;
        for (std::size_t d = 0; d < buckets; ++d) {
            for (std::size_t c = 0; c < chunkCount; ++c) {
                uint32_t const count = offsets[c * buckets + d];
                offsets[c * buckets + d] = uint32_t(running);
                running += count;
            }
        }

        parallelChunks(context, chunkCount, [&](std::size_t c) {
            uint32_t* next = offsets.data() + c * buckets;
            Key const* p = src + c * chunk;
            Key const* e = src + std::min(n, (c + 1) * chunk);
            for (; p != e; ++p) dst[next[std::size_t((*p >> shift) & mask)]++] = *p;
        });
        std::swap(src, dst);
    }
    return src;
}

} // namespace Detail
} // namespace Tarnis
