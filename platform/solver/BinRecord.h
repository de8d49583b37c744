#pragma once
// One particle (or triangle piece) relative to its bin: everything a kernel needs, so
// that splats and gathers never go back to the grid topology.
#include <cstdint>

#include "korvex/Math.h"
#include "solver/BlockId.h"

namespace Tarnis {

/// Origin coordinate of the record of a particle that takes no part in the transfer.
constexpr int32_t kExcludedOrigin = INT32_MIN;

// Field order is part of the interface: particle, offset, bin origin, packed base.
// 34 bytes of data, padded to 36 by the 4-byte alignment of the floats.
struct BinRecord {
    BlockId particle;              // 8: which particle
    Korvex::Math::float3 offset;   // 12: position minus base node, voxel units
    Korvex::Math::int3 origin;     // 12: lowest voxel corner of the bin
    uint16_t packedBase;           // 2: bit 15 active; lx bits 10-14, ly 5-9, lz 0-4

    static constexpr uint16_t kActiveBit = 0x8000;
    static constexpr uint16_t pack(bool active, int lx, int ly, int lz) {
        return uint16_t((active ? kActiveBit : 0) | (lx << 10) | (ly << 5) | lz);
    }
    constexpr bool active() const { return (packedBase & kActiveBit) != 0; }
    constexpr int lx() const { return (packedBase >> 10) & 31; }
    constexpr int ly() const { return (packedBase >> 5) & 31; }
    constexpr int lz() const { return packedBase & 31; }
    constexpr bool excluded() const {
        return origin.x == kExcludedOrigin && origin.y == kExcludedOrigin && origin.z == kExcludedOrigin;
    }
};
static_assert(sizeof(BinRecord) == 36, "bin record layout");

} // namespace Tarnis
