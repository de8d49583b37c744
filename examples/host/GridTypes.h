#pragma once
// The particle grid as the demo host holds it: a tile tree of the simulation layout, its
// voxel topology and per-voxel channels.
#include "kvx/TileTree.h"
#include "mpm/transfer/KvxTransfer.h"

namespace Demo {

using Grid = KVX::TileTree3D::Container<Tarnis::GridTraits>;
using Topology = KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits>;
template <class T>
using Channel = KVX::TileTree3D::Channel<Tarnis::GridTraits, T, 5, 0>;

} // namespace Demo
