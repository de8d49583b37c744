// The choice of vector path: once per process from the CPU and MPM_SIMD.
#include "mpm/transfer/SimdPath.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <hwy/targets.h>

namespace Tarnis {

namespace {

/// The Highway target that runs a path's kernels; 0 for the baseline.
int64_t targetOf(SimdPath path) {
    switch (path) {
    case SimdPath::Avx2: return HWY_AVX2;
    case SimdPath::Avx512: return HWY_AVX3;
    default: return 0;
    }
}

/// The best path this machine runs, or the one MPM_SIMD names if it runs that.
SimdPath initialPath() {
    SimdPath best = SimdPath::Baseline;
    for (SimdPath p : {SimdPath::Avx2, SimdPath::Avx512})
        if (simdPathAvailable(p)) best = p;
    if (char const* wanted = std::getenv("MPM_SIMD"))
        for (SimdPath p : {SimdPath::Baseline, SimdPath::Avx2, SimdPath::Avx512})
            if (std::strcmp(wanted, simdPathName(p)) == 0 && simdPathAvailable(p)) return p;
    return best;
}

std::atomic<SimdPath>& active() {
    static std::atomic<SimdPath> path{initialPath()};
    return path;
}

} // namespace

bool simdPathAvailable(SimdPath path) {
    int64_t const target = targetOf(path);
    if (target == 0) return path == SimdPath::Baseline;
    return (HWY_TARGETS & target) && (hwy::SupportedTargets() & target);
}

SimdPath activeSimdPath() { return active().load(std::memory_order_relaxed); }

bool setSimdPath(SimdPath path) {
    if (!simdPathAvailable(path)) return false;
    active().store(path, std::memory_order_relaxed);
    return true;
}

char const* simdPathName(SimdPath path) {
    switch (path) {
    case SimdPath::Avx2: return "avx2";
    case SimdPath::Avx512: return "avx512";
    default: return "baseline";
    }
}

} // namespace Tarnis
