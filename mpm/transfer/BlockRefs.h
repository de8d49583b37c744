#pragma once
// Blocked particle views. Hosts keep particle attributes in several arrays (one per
// object or chunk) and hand them to the core as one logical sequence; these types are
// built by the host and passed across the library boundary, so member order and widths
// are part of the interface.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "helio/Array.h"
#include "korvex/Math.h"
#include "solver/BlockId.h"

namespace Tarnis {

/// Pointer iterator of a host array: element i of a block is the pointer plus i.
template <class T>
using ArrayIter = Helio::Internal::WrappedIterator<T*, Helio::Internal::ArrayImpl<std::remove_const_t<T>>>;

/// A block whose attribute is either an array or one value shared by all its particles.
/// Three 64-bit words: mode, element pointer, and a word the core never reads. A mode word
/// with all bits set means one value per particle; any other value means uniform.
template <class T>
struct PossiblyUniformIterator { // 24 bytes
    static constexpr uint64_t kPerParticle = ~uint64_t(0);

    uint64_t mode = 0;
    T* pointer = nullptr;
    uint64_t reserved = 0;

    static PossiblyUniformIterator perParticle(T* p) { return {kPerParticle, p, 0}; }
    static PossiblyUniformIterator uniform(T* p) { return {0, p, 0}; }
    bool isUniform() const { return mode != kPerParticle; }
    T& operator[](std::size_t index) const { return mode == kPerParticle ? pointer[index] : pointer[0]; }
};
static_assert(sizeof(PossiblyUniformIterator<float const>) == 24, "three 64-bit words");

/// A view of one attribute of all particles, split into blocks.
template <class Iter>
struct BlockRefs {
    Helio::Array<Iter> blocks;      // one iterator per block, at the block's first element
    Helio::Array<uint64_t> offsets; // global index of each block's first element, then the total
    uint32_t firstBlock = 0;        // where iteration starts
    uint32_t blockCount = 0;        // iteration never passes block blockCount - 1

    /// Total element count: the last offset (0 for a view without offsets).
    uint64_t size() const { return offsets.empty() ? 0 : offsets.back(); }
    /// Element `id.index` of block `id.block`; no search and no check.
    decltype(auto) operator[](BlockId id) const { return blocks[id.block][id.index]; }
    uint64_t blockSize(uint32_t k) const { return offsets[k + 1] - offsets[k]; }
};

/// The one coverage check of per-element views: true when `view` has blocks `first` to
/// `end - 1`, each with ordered offsets and at least `needed(k)` elements, so that
/// reading it at any (block, index) of those blocks stays inside it.
template <class Iter, class Needed>
bool viewHasBlocks(BlockRefs<Iter> const& view, uint32_t first, uint32_t end, Needed&& needed) {
    if (view.offsets.size() < std::size_t(end) + 1 || view.blocks.size() < end) return false;
    for (uint32_t k = first; k < end; ++k)
        if (view.offsets[k + 1] < view.offsets[k] || view.blockSize(k) < needed(k)) return false;
    return true;
}

/// True when `view` can be read at every (block, index) of `base`'s blocks firstBlock to
/// blockCount - 1: it has each of them, with at least as many elements. A view with the
/// same total but another split into blocks does not cover.
template <class A, class B>
bool viewCoversBlocks(BlockRefs<A> const& base, BlockRefs<B> const& view) {
    uint32_t const end = base.blockCount;
    if (base.offsets.size() < std::size_t(end) + 1) return false;
    for (uint32_t k = base.firstBlock; k < end; ++k)
        if (base.offsets[k + 1] < base.offsets[k]) return false;
    return viewHasBlocks(view, base.firstBlock, end, [&](uint32_t k) { return base.blockSize(k); });
}

/// Forward walk over a BlockRefs from a global index, skipping empty blocks.
template <class Iter>
class BlockCursor {
public:
    /// Positions the cursor at global index g (upper-bound search over the block offsets).
    BlockCursor(BlockRefs<Iter> const& refs, uint64_t g) : m_refs(&refs) {
        uint64_t const* begin = refs.offsets.data() + refs.firstBlock;
        uint64_t const* end = refs.offsets.data() + std::max(refs.blockCount, refs.firstBlock + 1);
        uint64_t const* pos = std::upper_bound(begin, end, g);
        m_block = uint32_t(pos - refs.offsets.data()) - 1;
        if (pos == begin) m_block = refs.firstBlock;
        m_index = g - refs.offsets[m_block];
        m_blockEnd = refs.blockSize(m_block);
        skipEmpty();
    }

    BlockId id() const { return BlockId(uint32_t(m_index), m_block); }
    decltype(auto) value() const { return m_refs->blocks[m_block][m_index]; }
    /// Steps to the next element, moving into the next non-empty block at a block end.
    void advance() {
        ++m_index;
        skipEmpty();
    }
    /// Elements left in the current block from the cursor on.
    uint64_t remainingInBlock() const { return m_blockEnd - m_index; }
    /// Steps `count` elements forward, at most to the end of the current block.
    void skip(uint64_t count) {
        m_index += count;
        skipEmpty();
    }

private:
    void skipEmpty() {
        while (m_index >= m_blockEnd && m_block + 1 < m_refs->blockCount) {
            ++m_block;
            m_index = 0;
            m_blockEnd = m_refs->blockSize(m_block);
        }
    }

    BlockRefs<Iter> const* m_refs;
    uint32_t m_block = 0;
    uint64_t m_index = 0;
    uint64_t m_blockEnd = 0;
};

/// Which particles are active. With allActive set the flags are not read.
struct ActiveParticleHandler {
    BlockRefs<PossiblyUniformIterator<bool const>> activeFlags; // one byte (0 or 1) per particle
    bool allActive = true;

    bool isActive(BlockId id) const {
        if (allActive) return true;
        // Read as a byte: a host's flag array is bytes holding 0 or 1.
        unsigned char byte;
        std::memcpy(&byte, &activeFlags[id], 1);
        return byte != 0;
    }
};

/// True when the handler (null meaning all active) makes particle `id` active.
inline bool isParticleActive(ActiveParticleHandler const* active, BlockId id) {
    return !active || active->isActive(id);
}

/// Per-thread node window: N^3 values on the heap, zero-filled on construction, and one
/// value of slack after them so that a vector load at the last node stays inside.
template <class T, int N>
class OwnedPad {
public:
    static constexpr int kSize = N * N * N;
    OwnedPad() : m_values(new T[kSize + 1]) { std::fill(m_values.get(), m_values.get() + kSize + 1, T{}); }
    T* data() { return m_values.get(); }
    T const* data() const { return m_values.get(); }
    T& operator[](int i) { return m_values[i]; }
    T const& operator[](int i) const { return m_values[i]; }

private:
    std::unique_ptr<T[]> m_values;
};

} // namespace Tarnis
