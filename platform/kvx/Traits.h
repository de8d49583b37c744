#pragma once
// Tree layouts of the tile tree, tile numbering and the records shared by every piece
// of the volume library.
//
// A layout fixes the tile width of every level and the root span. A voxel coordinate
// is always in leaf voxels; the tile of level L holding voxel c has the origin
//     ((c - kRootOrigin) / W_L) * W_L + kRootOrigin      (truncating division)
// per axis, W_L = tileWidth(L). Voxels outside the root span belong to no tile.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvex/Math.h"

// The volume library is a shared library used by code built with hidden visibility:
// its classes and functions are exported explicitly.
#define KVX_API __attribute__((visibility("default")))

namespace KVX {
namespace TileTree3D {

/// Tree layout: a tile of one level holds Branch^3 tiles of the level below; leaf tiles
/// hold Leaf^3 voxels. Only the two layouts specialised below exist.
template <int Branch, int Leaf, int A, int B>
struct Traits;

namespace Detail {
constexpr int64_t power(int64_t base, int exponent) {
    int64_t r = 1;
    for (int i = 0; i < exponent; ++i) r *= base;
    return r;
}
} // namespace Detail

/// Simulation grid layout: 5^3 voxels per leaf tile, 13 levels, root 5^13 voxels wide.
template <>
struct KVX_API Traits<5, 5, 0, 1> {
    static constexpr int kLayoutId = 1;
    static constexpr int kBranch = 5;
    static constexpr int kLeafWidth = 5;
    static constexpr int kLevels = 13;
    static constexpr int kLeafLevel = 12;
    static constexpr int kLeafVoxels = kLeafWidth * kLeafWidth * kLeafWidth;
    static constexpr int32_t kRootOrigin = -610351562;
    /// Tile width of a level in leaf voxels: 5^(13 - level).
    static constexpr int64_t tileWidth(int level) { return Detail::power(5, kLevels - level); }
    /// Origin, on one axis, of the tile of `level` holding voxel c.
    static constexpr int32_t origin(int32_t c, int level) {
        int64_t const w = tileWidth(level);
        return int32_t((int64_t(c) - kRootOrigin) / w * w + kRootOrigin);
    }
};

/// Collider volume layout: 4^3 voxels per leaf tile, binary tree of 29 levels.
template <>
struct KVX_API Traits<2, 4, 0, 1> {
    static constexpr int kLayoutId = 2;
    static constexpr int kBranch = 2;
    static constexpr int kLeafWidth = 4;
    static constexpr int kLevels = 29;
    static constexpr int kLeafLevel = 28;
    static constexpr int kLeafVoxels = kLeafWidth * kLeafWidth * kLeafWidth;
    static constexpr int32_t kRootOrigin = -(1 << 29);
    /// Tile width of a level in leaf voxels: 4 * 2^(28 - level).
    static constexpr int64_t tileWidth(int level) { return int64_t(4) << (kLeafLevel - level); }
    static constexpr int32_t origin(int32_t c, int level) {
        int64_t const w = tileWidth(level);
        return int32_t((int64_t(c) - kRootOrigin) / w * w + kRootOrigin);
    }
};

/// A tile: its number within its level and the level.
struct TreeIndex { // 16 bytes
    uint64_t index;
    int level;
};

/// One slot of a level. A removed tile leaves its slot with present = false until a
/// later addition reuses it.
struct Tile { // 20 bytes: origin and level first, as code that reads tiles in bulk expects
    Korvex::Math::int3 origin;
    int level;
    bool present;
};

/// Tile numbers per level, as removed from or added to a container.
struct TileSetChange {
    std::vector<std::vector<uint64_t>> perLevel;

    bool empty() const {
        for (auto const& l : perLevel)
            if (!l.empty()) return false;
        return true;
    }
};

} // namespace TileTree3D
} // namespace KVX
