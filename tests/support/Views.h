#pragma once
// Blocked particle views for tests: the host side of BlockRefs, built from plain arrays.
#include <cstdint>
#include <vector>

#include "helio/Array.h"
#include "mpm/transfer/BlockRefs.h"

namespace TestSupport {

/// Owns the data of a blocked attribute and makes views of it.
template <class T>
class BlockedData {
public:
    BlockedData() = default;
    /// Splits `values` into blocks of the given sizes (which must add up to values.size()).
    BlockedData(std::vector<T> const& values, std::vector<std::size_t> const& blockSizes) {
        std::size_t at = 0;
        for (std::size_t n : blockSizes) {
            Helio::Array<T> block(n);
            for (std::size_t i = 0; i < n; ++i) block[i] = values[at + i];
            at += n;
            m_blocks.push_back(std::move(block));
        }
    }
    /// One block holding all values.
    explicit BlockedData(std::vector<T> const& values) : BlockedData(values, {values.size()}) {}

    std::vector<Helio::Array<T>>& blocks() { return m_blocks; }
    T& at(Tarnis::BlockId id) { return m_blocks[id.block][id.index]; }

    Tarnis::BlockRefs<Tarnis::ArrayIter<T const>> view() const {
        Tarnis::BlockRefs<Tarnis::ArrayIter<T const>> refs;
        fillOffsets(refs);
        for (auto const& b : m_blocks) refs.blocks.push_back(Tarnis::ArrayIter<T const>(b.data()));
        return refs;
    }
    Tarnis::BlockRefs<Tarnis::ArrayIter<T>> mutableView() {
        Tarnis::BlockRefs<Tarnis::ArrayIter<T>> refs;
        fillOffsets(refs);
        for (auto& b : m_blocks) refs.blocks.push_back(Tarnis::ArrayIter<T>(b.data()));
        return refs;
    }
    /// Per-particle PossiblyUniformIterator view of the same data.
    Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<T const>> uniformCapableView() const {
        Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<T const>> refs;
        fillOffsets(refs);
        for (auto const& b : m_blocks)
            refs.blocks.push_back(Tarnis::PossiblyUniformIterator<T const>::perParticle(b.data()));
        return refs;
    }

private:
    template <class Refs>
    void fillOffsets(Refs& refs) const {
        uint64_t total = 0;
        for (auto const& b : m_blocks) {
            refs.offsets.push_back(total);
            total += b.size();
        }
        refs.offsets.push_back(total);
        refs.firstBlock = 0;
        refs.blockCount = uint32_t(m_blocks.size());
    }

    std::vector<Helio::Array<T>> m_blocks;
};

/// A view of `count` elements that all read the one value `*value` (a uniform block).
template <class T>
Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<T const>> uniformView(T const* value, uint64_t count) {
    Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<T const>> refs;
    refs.blocks.push_back(Tarnis::PossiblyUniformIterator<T const>::uniform(value));
    refs.offsets.push_back(0);
    refs.offsets.push_back(count);
    refs.blockCount = 1;
    return refs;
}

/// A view with no elements (offsets {0}, no blocks).
template <class Iter>
Tarnis::BlockRefs<Iter> emptyView() {
    Tarnis::BlockRefs<Iter> refs;
    refs.offsets.push_back(0);
    return refs;
}

} // namespace TestSupport
