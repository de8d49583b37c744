#pragma once
// Bin records grouped by bin: the records of bin b are records[binStart[b]] up to
// records[binStart[b + 1]], all with origin binOrigin[b].
#include <cstdint>

#include <tbb/concurrent_vector.h>

#include "helio/Array.h"
#include "korvex/Math.h"
#include "solver/BinRecord.h"

namespace Tarnis {

struct PointBins {
    tbb::concurrent_vector<BinRecord> records;      // one per binned particle or piece
    Helio::Array<uint32_t> binStart;                // bin count + 1 entries
    Helio::Array<Korvex::Math::int3> binOrigin;     // one per bin

    std::size_t binCount() const { return binOrigin.size(); }

    /// Groups the records by bin and rebuilds binStart and binOrigin. Records whose
    /// origin is the excluded marker are dropped. The resulting order is a function of
    /// the record set alone: bins in ascending lexicographic order of origin (x, y, z),
    /// records within a bin by particle (block, then index), then by packed local base,
    /// so the outcome does not depend on the order in which concurrent producers
    /// appended them. Parallel.
    void sortDedup();
    /// Removes every record and bin.
    void clear();

    /// Calls f(BinRecord const* p, std::size_t count) over the contiguous runs of
    /// records[first, last): the record vector keeps [2^k, 2^(k+1)) (and [0, 2)) in one
    /// segment, so a bin's records take at most a few runs. Hot loops walk the runs
    /// instead of indexing the vector, which costs a segment lookup per element.
    template <class F>
    void forRecordRuns(std::size_t first, std::size_t last, F&& f) const {
        while (first < last) {
            std::size_t end = first < 2 ? 2 : std::size_t(1) << (64 - __builtin_clzll(first));
            if (end > last) end = last;
            f(&records[first], end - first);
            first = end;
        }
    }
};

} // namespace Tarnis
