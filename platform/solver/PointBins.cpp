#include "solver/PointBins.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "solver/BinSortCache.h"
#include "solver/RadixSort.h"

// sortDedup in four steps:
//   1. scan: whether the records are already in final order (then only the bins are
//      built and the records stay where they are); otherwise, per fixed chunk, the
//      box of the bin origins, the range of particles and the excluded count;
//   2. copy the kept records into a contiguous buffer and make one key per record: the
//      origin's position inside the box, the particle (unless the records are in
//      particle order already), then the record's position in the buffer;
//   3. radix sort the keys on box and particle; bin starts are where the box changes;
//      runs equal on both (a triangle in several cells of one bin) are ordered by
//      local base and the remaining bits;
//   4. gather the records back in key order.
// Every step is exact integer work on a fixed partition, so the output is the same for
// any thread count and any input order.

namespace Tarnis {
namespace {

using Korvex::Math::int3;
__extension__ typedef unsigned __int128 uint128;

using Records = tbb::concurrent_vector<BinRecord>;
using Detail::parallelChunks;

/// Records per chunk of the scan and copy passes: 590 KB, inside L2.
constexpr std::size_t kChunk = 16384;
/// Bin origins produced by point and triangle binning are 5 * k - kOriginBias.
constexpr int64_t kOriginBias = 610351562;
constexpr int kBinWidth = 5;

uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

/// The final order: origin (x, y, z), particle, local base, then the remaining bits so
/// that records equal on every field but one still have a fixed order.
bool recordLess(BinRecord const& a, BinRecord const& b) {
    if (a.origin.x != b.origin.x) return a.origin.x < b.origin.x;
    if (a.origin.y != b.origin.y) return a.origin.y < b.origin.y;
    if (a.origin.z != b.origin.z) return a.origin.z < b.origin.z;
    uint64_t const pa = a.particle.packed(), pb = b.particle.packed();
    if (pa != pb) return pa < pb;
    unsigned const la = a.packedBase & 0x7fffu, lb = b.packedBase & 0x7fffu;
    if (la != lb) return la < lb;
    for (int axis = 0; axis < 3; ++axis) {
        uint32_t const fa = floatBits(a.offset[axis]), fb = floatBits(b.offset[axis]);
        if (fa != fb) return fa < fb;
    }
    return (a.packedBase >> 15) < (b.packedBase >> 15);
}

bool sameOrigin(int3 const& a, int3 const& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

/// Calls f(pointer, first, count) over the contiguous pieces of records[first, last).
/// A concurrent_vector keeps elements [2^k, 2^(k+1)) (and [0, 2)) in one segment.
template <class F>
void forSpans(Records& records, std::size_t first, std::size_t last, F&& f) {
    while (first < last) {
        std::size_t end = first < 2 ? 2 : std::size_t(1) << (64 - __builtin_clzll(first));
        end = std::min(end, last);
        BinRecord* p = &records[first];
        if (&records[end - 1] != p + (end - 1 - first)) end = first + 1;
        f(p, first, end - first);
        first = end;
    }
}

/// What the scan learns about one chunk.
struct ChunkScan {
    std::array<int32_t, 3> lo{{INT32_MAX, INT32_MAX, INT32_MAX}}; // box of kept origins
    std::array<int32_t, 3> hi{{INT32_MIN, INT32_MIN, INT32_MIN}};
    std::array<bool, 3> onLattice{{true, true, true}}; // every kept origin is 5k - bias
    uint32_t blockLo = UINT32_MAX, blockHi = 0, indexHi = 0; // range of kept particles
    uint64_t firstParticle = 0, lastParticle = 0;            // packed, of the first and last kept
    bool particlesRise = true;                               // kept particles strictly ascending
    std::size_t excluded = 0;                                // records with the excluded marker
};

/// The work buffers of one sort, kept between calls (see BinSortCache.h): fresh pages
/// cost more than the sort itself on a first touch, several microseconds each under a
/// hypervisor, so a step that reuses them runs several times faster.
class WorkBuffers {
public:
    enum Slot { Starts, Copy, Keys, KeyBuffer, SlotCount };

    WorkBuffers() = default;
    WorkBuffers(WorkBuffers const&) = delete;
    WorkBuffers& operator=(WorkBuffers const&) = delete;
    ~WorkBuffers() { release(); }

    /// Room for n values of T in the slot; contents unspecified.
    template <class T>
    T* get(Slot slot, std::size_t n) {
        Block& b = m_blocks[slot];
        std::size_t const bytes = n * sizeof(T);
        if (b.bytes < bytes) {
            free(b);
            b = allocate(bytes);
        }
        return static_cast<T*>(b.data);
    }
    std::size_t bytes() const {
        std::size_t total = 0;
        for (Block const& b : m_blocks) total += b.bytes;
        return total;
    }
    void swap(WorkBuffers& o) noexcept { m_blocks.swap(o.m_blocks); }
    void release() {
        for (Block& b : m_blocks) free(b);
    }

private:
    struct Block {
        void* data = nullptr;
        std::size_t bytes = 0;
        std::size_t alignment = 64;
    };
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    static Block allocate(std::size_t bytes) {
        Block b;
        // Large blocks on huge-page boundaries: a fault then brings in 2 MB at once.
        b.alignment = bytes >= kHugePage ? kHugePage : 64;
        b.bytes = (bytes + b.alignment - 1) / b.alignment * b.alignment;
        b.data = ::operator new(b.bytes, std::align_val_t(b.alignment));
#ifdef __linux__
        if (b.alignment == kHugePage) madvise(b.data, b.bytes, MADV_HUGEPAGE);
#endif
        return b;
    }
    static void free(Block& b) {
        if (b.data) ::operator delete(b.data, std::align_val_t(b.alignment));
        b = Block();
    }

    std::array<Block, SlotCount> m_blocks;
};

std::mutex& cacheMutex() {
    static std::mutex m;
    return m;
}
WorkBuffers& cachedBuffers() {
    static WorkBuffers cache;
    return cache;
}

/// Takes the cached buffers for one sort and gives them back afterwards; a sort that
/// runs while another holds them starts with empty buffers. Of two sets the larger is
/// kept.
struct BorrowedBuffers {
    BorrowedBuffers() {
        std::lock_guard<std::mutex> lock(cacheMutex());
        buffers.swap(cachedBuffers());
    }
    ~BorrowedBuffers() {
        std::lock_guard<std::mutex> lock(cacheMutex());
        if (buffers.bytes() > cachedBuffers().bytes()) buffers.swap(cachedBuffers());
    }
    WorkBuffers buffers;
};

int bitWidth(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

/// True when o = 5 k - bias for an integer k. The shift makes the value positive, so
/// the test is one multiplication.
bool onBinLattice(int32_t o) {
    return (uint64_t(int64_t(o) + kOriginBias + int64_t(kBinWidth) * (int64_t(1) << 31)) % kBinWidth) == 0;
}

/// Integer position of an origin coordinate along one axis of the box.
struct AxisKey {
    int64_t base = 0; // the box minimum (in lattice steps when onLattice)
    bool onLattice = false;
    int bits = 0;     // width of the largest position
    uint64_t operator()(int32_t o) const {
        int64_t const v = onLattice ? (int64_t(o) + kOriginBias) / kBinWidth : int64_t(o);
        return uint64_t(v - base);
    }
};

/// How a record becomes its sort key: box position, then particle, then buffer index.
struct KeyLayout {
    std::array<AxisKey, 3> axes;
    uint32_t blockLo = 0;
    int indexBits = 0;      // of the particle's index within its block
    int particleBits = 0;   // 0 when the particle does not fit: ties then take it up
    int bufferBits = 0;     // of the record's position in the copy buffer
    bool tiesInOrder = false; // buffer order is final order among equal keys
    int boxBits() const { return axes[0].bits + axes[1].bits + axes[2].bits; }
};

bool originLess(int3 const& a, int3 const& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

/// Order check over p[0, count), the records first, first + 1, ... of the vector, after
/// `previous` (null before the first record): false at the first record that precedes
/// its predecessor in the final order or is excluded. Bin starts go to
/// starts[binStarts...]. Within a bin only the particle is compared, as a rule.
bool continuesOrder(BinRecord const* p, std::size_t count, BinRecord const*& previous, uint32_t* starts,
                    std::size_t& binStarts, uint32_t first) {
    BinRecord const* prev = previous;
    std::size_t found = binStarts;
    for (std::size_t i = 0; i < count; ++i) {
        BinRecord const& r = p[i];
        if (prev && sameOrigin(prev->origin, r.origin)) {
            // An excluded predecessor was refused already, so r is not excluded.
            uint64_t const a = prev->particle.packed(), b = r.particle.packed();
            if (b < a || (b == a && recordLess(r, *prev))) return false;
        } else {
            if (r.excluded() || (prev && originLess(r.origin, prev->origin))) return false;
            starts[found++] = first + uint32_t(i);
        }
        prev = &r;
    }
    previous = prev;
    binStarts = found;
    return true;
}

/// Box, lattice, particle range and excluded count of p[0, count), into s. Kept in
/// locals: stores through `s` could alias the records' int32 fields and force reloads.
void gatherStats(ChunkScan& s, BinRecord const* p, std::size_t count) {
    int32_t lx = s.lo[0], ly = s.lo[1], lz = s.lo[2], hx = s.hi[0], hy = s.hi[1], hz = s.hi[2];
    bool latticeX = s.onLattice[0], latticeY = s.onLattice[1], latticeZ = s.onLattice[2];
    uint32_t blockLo = s.blockLo, blockHi = s.blockHi, indexHi = s.indexHi;
    uint64_t last = s.lastParticle;
    bool rise = s.particlesRise, any = s.blockLo <= s.blockHi;
    std::size_t excluded = s.excluded;
    for (std::size_t i = 0; i < count; ++i) {
        BinRecord const& r = p[i];
        int32_t const x = r.origin.x, y = r.origin.y, z = r.origin.z;
        if (x == kExcludedOrigin && y == kExcludedOrigin && z == kExcludedOrigin) {
            ++excluded;
            continue;
        }
        lx = std::min(lx, x), ly = std::min(ly, y), lz = std::min(lz, z);
        hx = std::max(hx, x), hy = std::max(hy, y), hz = std::max(hz, z);
        latticeX &= onBinLattice(x), latticeY &= onBinLattice(y), latticeZ &= onBinLattice(z);
        blockLo = std::min(blockLo, r.particle.block);
        blockHi = std::max(blockHi, r.particle.block);
        indexHi = std::max(indexHi, r.particle.index);
        uint64_t const particle = r.particle.packed();
        if (!any) s.firstParticle = particle;
        rise &= !any || particle > last;
        any = true;
        last = particle;
    }
    s.lastParticle = last;
    s.particlesRise = rise;
    s.lo = {{lx, ly, lz}};
    s.hi = {{hx, hy, hz}};
    s.onLattice = {{latticeX, latticeY, latticeZ}};
    s.blockLo = blockLo, s.blockHi = blockHi, s.indexHi = indexHi;
    s.excluded = excluded;
}

/// Steps 2 to 4 with keys of type Key (64 or 128 bits, whichever holds the layout).
template <class Key>
void sortKept(PointBins& bins, std::vector<ChunkScan> const& scans, KeyLayout const& layout, std::size_t n,
              std::size_t kept, WorkBuffers& buffers, tbb::task_group_context& context) {
    Records& records = bins.records;
    std::array<AxisKey, 3> const& axes = layout.axes;
    std::size_t const chunkCount = scans.size();
    int const indexBits = layout.bufferBits;
    int const tieShift = indexBits;                         // key >> tieShift: box and particle
    int const binShift = indexBits + layout.particleBits;   // key >> binShift: box
    Key const indexMask = (Key(1) << indexBits) - 1;

    std::vector<std::size_t> keptBefore(chunkCount + 1, 0);
    for (std::size_t c = 0; c < chunkCount; ++c)
        keptBefore[c + 1] = keptBefore[c] + std::min(kChunk, n - c * kChunk) - scans[c].excluded;

    // Everything that can throw is allocated before the bins or records change.
    BinRecord* const copy = buffers.get<BinRecord>(WorkBuffers::Copy, kept);
    Key* const keys = buffers.get<Key>(WorkBuffers::Keys, kept);
    Key* const keyBuffer = buffers.get<Key>(WorkBuffers::KeyBuffer, kept);
    uint32_t* const starts = buffers.get<uint32_t>(WorkBuffers::Starts, kept);

    parallelChunks(context, chunkCount, [&](std::size_t c) {
        std::size_t at = keptBefore[c];
        forSpans(records, c * kChunk, std::min(n, (c + 1) * kChunk), [&](BinRecord const* p, std::size_t, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                BinRecord const& r = p[i];
                if (r.excluded()) continue;
                Key key = (Key(axes[0](r.origin.x)) << (axes[1].bits + axes[2].bits)) |
                          (Key(axes[1](r.origin.y)) << axes[2].bits) | Key(axes[2](r.origin.z));
                if (layout.particleBits)
                    key = (key << layout.particleBits) |
                          (Key(r.particle.block - layout.blockLo) << layout.indexBits) | Key(r.particle.index);
                copy[at] = r;
                keys[at] = (key << indexBits) | Key(at);
                ++at;
            }
        });
    });

    Key* const sorted = Detail::radixSortBits(keys, keyBuffer, kept, indexBits, layout.boxBits() + layout.particleBits);
    auto recordOf = [copy, indexMask](Key k) -> BinRecord const& { return copy[std::size_t(k & indexMask)]; };

    // Bin starts where the box bits change, per chunk into the chunk's own slots; and
    // whether any two neighbours tie on box and particle.
    std::size_t const keyChunks = (kept + kChunk - 1) / kChunk;
    std::vector<std::size_t> startsIn(keyChunks + 1, 0);
    std::vector<char> ties(keyChunks, 0);
    std::vector<std::size_t> runsFrom(keyChunks + 1, kept); // first run of equal box and particle
    parallelChunks(context, keyChunks, [&](std::size_t c) {
        std::size_t const begin = c * kChunk, end = std::min(kept, begin + kChunk);
        std::size_t count = 0, firstRun = end;
        bool tie = false;
        if (begin == 0) {
            starts[count++] = 0;
            firstRun = 0;
        }
        for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) {
            Key const a = sorted[i - 1] >> tieShift, b = sorted[i] >> tieShift;
            if ((a >> (binShift - tieShift)) != (b >> (binShift - tieShift))) starts[begin + count++] = uint32_t(i);
            if (a == b)
                tie = true;
            else if (firstRun == end)
                firstRun = i;
        }
        startsIn[c + 1] = count;
        ties[c] = tie;
        runsFrom[c] = firstRun;
    });

    // Ties (one triangle in several cells of a bin, duplicate records, or particles too
    // wide for the key) in the final order. Each run belongs to the chunk it starts in,
    // so chunk c owns the positions from its first run start to the next chunk's.
    if (!layout.tiesInOrder && std::find(ties.begin(), ties.end(), 1) != ties.end()) {
        std::vector<std::size_t> runsTo(keyChunks, kept);
        for (std::size_t c = keyChunks - 1; c-- > 0;)
            runsTo[c] = runsFrom[c + 1] < std::min(kept, (c + 2) * kChunk) ? runsFrom[c + 1] : runsTo[c + 1];
        auto before = [&](Key a, Key b) { return recordLess(recordOf(a), recordOf(b)); };
        parallelChunks(context, keyChunks, [&](std::size_t c) {
            std::size_t const end = std::min(kept, (c + 1) * kChunk);
            if (runsFrom[c] >= end) return; // inside an earlier chunk's run
            std::size_t i = runsFrom[c];
            while (i < runsTo[c]) {
                std::size_t j = i + 1;
                while (j < runsTo[c] && (sorted[j] >> tieShift) == (sorted[i] >> tieShift)) ++j;
                // Runs are in input order, usually final already: insertion sort is then
                // one comparison per record.
                if (j - i <= 32) {
                    for (std::size_t k = i + 1; k < j; ++k) {
                        Key const v = sorted[k];
                        std::size_t m = k;
                        for (; m > i && before(v, sorted[m - 1]); --m) sorted[m] = sorted[m - 1];
                        sorted[m] = v;
                    }
                } else {
                    std::sort(sorted + i, sorted + j, before);
                }
                i = j;
            }
        });
    }

    for (std::size_t c = 0; c < keyChunks; ++c) startsIn[c + 1] += startsIn[c];
    std::size_t const binCount = startsIn[keyChunks];
    bins.binStart.reserve(binCount + 1);
    bins.binOrigin.reserve(binCount);
    bins.binStart.resize(binCount + 1);
    bins.binOrigin.resize(binCount);
    parallelChunks(context, keyChunks, [&](std::size_t c) {
        std::size_t const count = startsIn[c + 1] - startsIn[c];
        for (std::size_t k = 0; k < count; ++k) {
            uint32_t const s = starts[c * kChunk + k];
            bins.binStart[startsIn[c] + k] = s;
            bins.binOrigin[startsIn[c] + k] = recordOf(sorted[s]).origin;
        }
    });
    bins.binStart[binCount] = uint32_t(kept);

    // Shrinking frees segments only, it does not allocate.
    records.resize(kept);
    parallelChunks(context, keyChunks, [&](std::size_t c) {
        forSpans(records, c * kChunk, std::min(kept, (c + 1) * kChunk), [&](BinRecord* p, std::size_t first, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) p[i] = recordOf(sorted[first + i]);
        });
    });
}

void setEmpty(PointBins& bins) {
    bins.binStart.resize(1);
    bins.binStart[0] = 0;
    bins.binOrigin.clear();
    bins.records.clear();
}

} // namespace

void PointBins::sortDedup() {
    std::size_t const n = records.size();
    if (n == 0) {
        setEmpty(*this);
        return;
    }

    tbb::task_group_context context(tbb::task_group_context::isolated);
    std::size_t const chunkCount = (n + kChunk - 1) / kChunk;
    BorrowedBuffers borrowed;
    uint32_t* const scanStarts = borrowed.buffers.get<uint32_t>(WorkBuffers::Starts, n);

    // Already in final order (binning of particles that are kept in bin order): the
    // records stay, only the bins are built. Chunks stop once any chunk found disorder.
    std::vector<std::size_t> startsIn(chunkCount, 0);
    std::atomic<bool> disordered{false};
    parallelChunks(context, chunkCount, [&](std::size_t c) {
        std::size_t const begin = c * kChunk, end = std::min(n, begin + kChunk);
        BinRecord const* previous = begin > 0 ? &records[begin - 1] : nullptr;
        std::size_t found = 0;
        forSpans(records, begin, end, [&](BinRecord const* p, std::size_t first, std::size_t count) {
            if (disordered.load(std::memory_order_relaxed)) return;
            if (!continuesOrder(p, count, previous, scanStarts + begin, found, uint32_t(first)))
                disordered.store(true, std::memory_order_relaxed);
        });
        startsIn[c] = found;
    });
    if (!disordered.load()) {
        std::vector<std::size_t> startsBefore(chunkCount + 1, 0);
        for (std::size_t c = 0; c < chunkCount; ++c) startsBefore[c + 1] = startsBefore[c] + startsIn[c];
        std::size_t const binCount = startsBefore[chunkCount];
        binStart.reserve(binCount + 1);
        binOrigin.reserve(binCount);
        binStart.resize(binCount + 1);
        binOrigin.resize(binCount);
        parallelChunks(context, chunkCount, [&](std::size_t c) {
            for (std::size_t k = 0; k < startsIn[c]; ++k) {
                uint32_t const s = scanStarts[c * kChunk + k];
                binStart[startsBefore[c] + k] = s;
                binOrigin[startsBefore[c] + k] = records[s].origin;
            }
        });
        binStart[binCount] = uint32_t(n);
        return;
    }

    std::vector<ChunkScan> scans(chunkCount);
    parallelChunks(context, chunkCount, [&](std::size_t c) {
        ChunkScan s;
        forSpans(records, c * kChunk, std::min(n, (c + 1) * kChunk),
                 [&](BinRecord const* p, std::size_t, std::size_t count) { gatherStats(s, p, count); });
        scans[c] = s;
    });
    std::size_t excluded = 0;
    ChunkScan all;
    for (ChunkScan const& s : scans) {
        excluded += s.excluded;
        for (int a = 0; a < 3; ++a) {
            all.lo[a] = std::min(all.lo[a], s.lo[a]);
            all.hi[a] = std::max(all.hi[a], s.hi[a]);
            all.onLattice[a] = all.onLattice[a] && s.onLattice[a];
        }
        if (s.blockLo > s.blockHi) continue; // nothing kept in the chunk
        bool const earlier = all.blockLo <= all.blockHi; // kept records in earlier chunks
        all.particlesRise = all.particlesRise && s.particlesRise && !(earlier && s.firstParticle <= all.lastParticle);
        all.lastParticle = s.lastParticle;
        all.blockLo = std::min(all.blockLo, s.blockLo);
        all.blockHi = std::max(all.blockHi, s.blockHi);
        all.indexHi = std::max(all.indexHi, s.indexHi);
    }
    std::size_t const kept = n - excluded;
    if (kept == 0) {
        setEmpty(*this);
        return;
    }

    KeyLayout layout;
    for (int a = 0; a < 3; ++a) {
        AxisKey& k = layout.axes[a];
        k.onLattice = all.onLattice[a];
        k.base = k.onLattice ? (int64_t(all.lo[a]) + kOriginBias) / kBinWidth : int64_t(all.lo[a]);
        k.bits = bitWidth(k(all.hi[a]));
    }
    layout.bufferBits = bitWidth(kept - 1);
    if (all.particlesRise) {
        // Records in particle order (point binning): a stable sort on the box alone
        // leaves every bin in final order, with no ties.
        layout.tiesInOrder = true;
    } else {
        layout.blockLo = all.blockLo;
        layout.indexBits = bitWidth(all.indexHi);
        layout.particleBits = bitWidth(all.blockHi - all.blockLo) + layout.indexBits;
    }
    int const bits = layout.boxBits() + layout.particleBits + layout.bufferBits;
    if (bits <= 64) {
        sortKept<uint64_t>(*this, scans, layout, n, kept, borrowed.buffers, context);
    } else {
        if (bits > 128) layout.particleBits = 0;
        sortKept<uint128>(*this, scans, layout, n, kept, borrowed.buffers, context);
    }
}

void PointBins::clear() { setEmpty(*this); }

std::size_t binSortCacheBytes() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    return cachedBuffers().bytes();
}

void releaseBinSortCache() {
    WorkBuffers released;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        released.swap(cachedBuffers());
    }
}

} // namespace Tarnis
