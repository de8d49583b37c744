#pragma once
// The tile-tree volume library: layouts, containers, topologies, channels, halos and
// volume objects.
//
// The layouts the solver uses are compiled once into the library (extern templates
// below): Traits<5,5,0,1> (simulation grid) and Traits<2,4,0,1> (collider volumes),
// channels of float, double, int, float3 and double3 with plain and halo tile widths.
// Hot members (tile lookup, tile data) are inline and stay inline.
#include "kvx/Channel.h"
#include "kvx/Component.h"
#include "kvx/Container.h"
#include "kvx/Halo.h"
#include "kvx/Object.h"
#include "kvx/Topology.h"
#include "kvx/Traits.h"

namespace KVX {
namespace TileTree3D {
namespace Detail {
using Layout55 = Traits<5, 5, 0, 1>;
using Layout24 = Traits<2, 4, 0, 1>;
} // namespace Detail

// X(layout, value type, tile width) for every channel compiled into the library.
#define KVX_CHANNEL_TYPES_OF(X, T)                                                                                   \
    X(Detail::Layout55, T, 5) X(Detail::Layout55, T, 6) X(Detail::Layout24, T, 4) X(Detail::Layout24, T, 5)
#define KVX_CHANNEL_TYPES(X)                                                                                         \
    KVX_CHANNEL_TYPES_OF(X, float)                                                                                   \
    KVX_CHANNEL_TYPES_OF(X, double)                                                                                  \
    KVX_CHANNEL_TYPES_OF(X, int)                                                                                     \
    KVX_CHANNEL_TYPES_OF(X, Korvex::Math::float3)                                                                    \
    KVX_CHANNEL_TYPES_OF(X, Korvex::Math::double3)

extern template class Container<Detail::Layout55>;
extern template class Container<Detail::Layout24>;
extern template class VoxelTopology<Detail::Layout55>;
extern template class VoxelTopology<Detail::Layout24>;
#define KVX_EXTERN_CHANNEL(L, T, N) extern template class Channel<L, T, N, 0>;
KVX_CHANNEL_TYPES(KVX_EXTERN_CHANNEL)
#undef KVX_EXTERN_CHANNEL

} // namespace TileTree3D
} // namespace KVX
