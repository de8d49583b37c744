#pragma once
// Address of one particle in a blocked view: index within the block (low half) and
// block number (high half), passed by value as one 64-bit quantity.
#include <cstdint>

namespace Tarnis {

struct BlockId { // 8 bytes
    uint32_t index = 0; // low half: element within the block
    uint32_t block = 0; // high half: block number

    constexpr BlockId() = default;
    constexpr BlockId(uint32_t i, uint32_t b) : index(i), block(b) {}
    /// The 64-bit value: block in the high half, index in the low half.
    constexpr uint64_t packed() const { return (uint64_t(block) << 32) | index; }
    static constexpr BlockId fromPacked(uint64_t v) { return BlockId(uint32_t(v), uint32_t(v >> 32)); }
    friend constexpr bool operator==(BlockId a, BlockId b) { return a.index == b.index && a.block == b.block; }
    friend constexpr bool operator!=(BlockId a, BlockId b) { return !(a == b); }
};
static_assert(sizeof(BlockId) == 8, "BlockId is one 64-bit quantity");

} // namespace Tarnis
