#pragma once
// Level-set operations on tile-tree channels: redistancing.
#include "kvx/TileTree.h"

namespace Brume::TileTree3D::LevelSet {

/// Redistances `phi` in place on the present tiles of the levels [minDepth, maxDepth]
/// (clamped to the channel's levels): every voxel gets its distance, in world units, to
/// the zero crossing of the linear interpolant of `phi` along grid edges, with its sign
/// kept. Voxels that no crossing reaches keep their values, and so does a whole level
/// without any crossing; tiles without storage in `phi` are left alone. Each level is
/// marched serially in a fixed order, so the result is deterministic.
template <class Traits>
void levelSetRedistance(KVX::TileTree3D::Container<Traits> const& container,
                        KVX::TileTree3D::Channel<Traits, float, Traits::kLeafWidth, 0>& phi, int minDepth,
                        int maxDepth);

extern template void levelSetRedistance<KVX::TileTree3D::Traits<5, 5, 0, 1>>(
    KVX::TileTree3D::Container<KVX::TileTree3D::Traits<5, 5, 0, 1>> const&,
    KVX::TileTree3D::Channel<KVX::TileTree3D::Traits<5, 5, 0, 1>, float, 5, 0>&, int, int);
extern template void levelSetRedistance<KVX::TileTree3D::Traits<2, 4, 0, 1>>(
    KVX::TileTree3D::Container<KVX::TileTree3D::Traits<2, 4, 0, 1>> const&,
    KVX::TileTree3D::Channel<KVX::TileTree3D::Traits<2, 4, 0, 1>, float, 4, 0>&, int, int);

} // namespace Brume::TileTree3D::LevelSet
