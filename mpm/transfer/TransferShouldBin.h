#pragma once
// Per-particle binning predicate: which points take part in a transfer (and in particle
// collision). Holds the addresses of up to three host views; it does not own them.
#include <cstddef>
#include <cstring>

#include "korvex/Math.h"
#include "mpm/transfer/BlockRefs.h"

namespace Tarnis {

template <class Real>
struct TransferShouldBin {
    using Flags = BlockRefs<PossiblyUniformIterator<bool const>>;
    using Values = BlockRefs<PossiblyUniformIterator<Real const>>;

    Flags const* exclude = nullptr; // true: not binned
    Values const* lower = nullptr;  // below 0: not binned
    Values const* upper = nullptr;  // 1 or more: not binned

    /// Every particle is binned.
    TransferShouldBin() = default;
    TransferShouldBin(Flags const& excludeFlags, Values const& lowerLimits, Values const& upperLimits)
        : exclude(&excludeFlags), lower(&lowerLimits), upper(&upperLimits) {}
    TransferShouldBin(TransferShouldBin const&) = default;
    TransferShouldBin(TransferShouldBin&&) = default;
    TransferShouldBin& operator=(TransferShouldBin const&) = default;
    TransferShouldBin& operator=(TransferShouldBin&&) = default;

    /// True when particle `id` is to be binned; the position is not used. Tests, in order:
    /// exclusion flag set; lower-limit value below zero; upper-limit value 1 or more (a NaN
    /// value passes both limit tests).
    bool operator()(Korvex::Math::float3 const& /*position*/, BlockId id) const {
        if (exclude) {
            unsigned char byte;
            std::memcpy(&byte, &(*exclude)[id], 1);
            if (byte != 0) return false;
        }
        if (lower && Real(0) > (*lower)[id]) return false;
        if (upper && (*upper)[id] >= Real(1)) return false;
        return true;
    }

    /// True when every view that is set can be read at every particle of `layout`'s blocks.
    template <class Iter>
    bool coversBlocks(BlockRefs<Iter> const& layout) const {
        return (!exclude || viewCoversBlocks(layout, *exclude)) && (!lower || viewCoversBlocks(layout, *lower)) &&
               (!upper || viewCoversBlocks(layout, *upper));
    }

    /// True when every view that is set has n elements.
    bool correctSize(std::size_t n) const {
        return (!exclude || exclude->size() == n) && (!lower || lower->size() == n) && (!upper || upper->size() == n);
    }
};

} // namespace Tarnis
