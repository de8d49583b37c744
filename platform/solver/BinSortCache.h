#pragma once
// PointBins::sortDedup keeps its work buffers (about 56 bytes per record of the largest
// recent sort) for the next call, so that a simulation step does not pay for fresh
// pages every time. These functions report and free them.
#include <cstddef>

namespace Tarnis {

/// Bytes currently kept by the bin sort for reuse. Thread-safe.
std::size_t binSortCacheBytes();
/// Frees the kept buffers; the next sort allocates its own again. Thread-safe.
void releaseBinSortCache();

} // namespace Tarnis
