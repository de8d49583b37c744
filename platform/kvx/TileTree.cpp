/*
 * Holds the out-of-line parts of the volume library: listing component names, the copy-on-write
 * step that tile updates go through, and the counter for container identities. The explicit
 * instantiations at the end give one definition for each template that TileTree.h declares extern.
 */
#include "kvx/TileTree.h"

#include <atomic>

namespace KVX {

ComponentBase::~ComponentBase() = default;

std::vector<Helio::String> Object::componentNames() const {
    std::vector<Helio::String> names;
    names.reserve(m_components.size());
    for (auto const& entry : m_components) names.push_back(entry.first);
    return names;
}

ComponentBase* Object::writable(std::shared_ptr<ComponentBase>& c, int layout) {
    if (!c || c->followedLayout() != layout) return nullptr;
    // A component that another owner still holds is cloned first, and the clone replaces it in the
    // map, so the tile update never changes the shared copy.
    if (c.use_count() > 1) c = c->cloneComponent();
    return c.get();
}

namespace TileTree3D {

uint64_t newContainerIdentity() {
    // Counting starts at 1, so no container ever gets identity 0, which a fresh VoxelTopology
    // stores. fetch_add gives each call a distinct value.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

template class Container<Detail::Layout55>;
template class Container<Detail::Layout24>;
template class VoxelTopology<Detail::Layout55>;
template class VoxelTopology<Detail::Layout24>;
#define KVX_INSTANTIATE_CHANNEL(L, T, N) template class Channel<L, T, N, 0>;
KVX_CHANNEL_TYPES(KVX_INSTANTIATE_CHANNEL)
#undef KVX_INSTANTIATE_CHANNEL

} // namespace TileTree3D
} // namespace KVX
