#pragma once
// Facts of the simulation grid that every module uses, each stated once: the tile-tree
// layout and its leaf level, the node range the tree can hold, the smallest divisor the
// core divides by, and the quadratic B-spline weights.
#include <cstdint>
#include <limits>

#include "kvx/Traits.h"

namespace Tarnis {

/// The simulation grid's tile tree: 5^3-voxel leaf tiles, 13 levels, root 5^13 voxels wide.
using GridTraits = KVX::TileTree3D::Traits<5, 5, 0, 1>;

/// Level of the leaf tiles: the bins of the transfer and the tiles of the mesh grid.
constexpr int kLeafLevel = GridTraits::kLeafLevel;
/// Voxels per edge of a leaf tile.
constexpr int kLeafWidth = GridTraits::kLeafWidth;
/// Half the width of the root tile in voxels: node coordinates run over
/// [-kRootHalfWidth, kRootHalfWidth).
constexpr int32_t kRootHalfWidth = -GridTraits::kRootOrigin;

/// The smallest normal float. A length, weight or mass at or below it is treated as zero
/// before anything is divided by it, so no division overflows to infinity.
constexpr float kSmallestNormal = 1.1754944e-38f;
static_assert(kSmallestNormal == std::numeric_limits<float>::min(), "the smallest normal float");

/// Quadratic B-spline weights of one axis at offset d = x - base in [0.5, 1.5): the
/// weights of nodes base, base + 1 and base + 2, in this operation order everywhere.
template <class Real>
inline void quadraticWeights(Real d, Real* w) {
    w[0] = (d - Real(1.5)) * Real(0.5) * (d - Real(1.5));
    w[1] = Real(-1.5) - (d - Real(2.5)) * (d + Real(0.5)); // 0.75 - (d - 1)^2
    w[2] = (d - Real(0.5)) * Real(0.5) * (d - Real(0.5));
}

} // namespace Tarnis
