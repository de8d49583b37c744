#pragma once
// Which vector instructions the transfer kernels use. Every path gives the bits of the
// baseline path (the same operations in the same order, no fused multiply-add): a path
// only changes how many records one instruction serves.
//
// The path is chosen once per process from the CPU, or from the environment variable
// MPM_SIMD (baseline, avx2 or avx512); a path the CPU lacks falls back to the best one
// it has. setSimdPath changes it for comparisons.
#include "mpm/MpmExport.h"

namespace Tarnis {

enum class SimdPath {
    Baseline, // SSE2, the x86-64 baseline every machine runs
    Avx2,     // 256-bit vectors: two float records at a time, one double record
    Avx512,   // 512-bit vectors: four float records at a time, two double records
};

/// The path the kernels take now.
MPM_EXPORT SimdPath activeSimdPath();
/// True when this build has the path and the CPU runs it.
MPM_EXPORT bool simdPathAvailable(SimdPath path);
/// Makes `path` the active path; false, nothing changed, when it is not available.
/// Not to be called while a transfer runs.
MPM_EXPORT bool setSimdPath(SimdPath path);
/// "baseline", "avx2" or "avx512".
MPM_EXPORT char const* simdPathName(SimdPath path);

} // namespace Tarnis
