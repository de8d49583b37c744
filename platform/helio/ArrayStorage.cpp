// Storage of the runtime's arrays.
//
// Blocks of a few megabytes and more are what particle, grid and quadrature arrays
// are made of, and the C library maps each one anew from the system: every 4 KiB page
// then faults when it is first written, at several microseconds per fault on a
// virtual machine, which can cost more than the work that fills the array. Such blocks
// are taken 2 MiB aligned, in whole 2 MiB pages, and the system is advised to back
// them with huge pages: one fault per 2 MiB. Where huge pages are off the advice is
// ignored and nothing else changes.
#include "helio/Array.h"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace Helio {
namespace Internal {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
static_assert(kLargeBlock % kHugePage == 0, "large blocks are whole huge pages");

void* allocateLarge(std::size_t bytes) {
    std::size_t const size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, size);
    if (!p) throw std::bad_alloc();
    madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void releaseLarge(void* p) noexcept { std::free(p); }

} // namespace Internal
} // namespace Helio
