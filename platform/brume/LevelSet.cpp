// Redistancing by closest-point fast marching, one tile level at a time.
#include "brume/LevelSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

namespace Brume::TileTree3D::LevelSet {

namespace {

using float3 = Korvex::Math::float3;
using KVX::TileTree3D::TreeIndex;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A voxel and its 26 neighbours: slot (dx + 1) + 3 (dy + 1) + 9 (dz + 1).
constexpr int kSlots = 27;
constexpr int kSelf = 13;

/// The slot of the face neighbour along `axis` on the lower (side 0) or upper side.
int faceSlot(int axis, int side) {
    return kSelf + (side ? 1 : -1) * (axis == 0 ? 1 : axis == 1 ? 3 : 9);
}

/// The voxels of the present tiles of one level, numbered densely tile by tile, with
/// their values, neighbour numbers and positions (in voxels of the level).
template <class Traits>
struct LevelVoxels {
    using Container = KVX::TileTree3D::Container<Traits>;
    using Channel = KVX::TileTree3D::Channel<Traits, float, Traits::kLeafWidth, 0>;
    static constexpr int N = Traits::kLeafWidth;
    static constexpr int V = N * N * N;

    int level;
    std::size_t slots;               // tile slots of the level held by both container and channel
    std::vector<int64_t> base;       // per tile slot: number of its first voxel, -1 for none
    std::size_t count = 0;           // voxels numbered
    std::vector<float> value;        // per voxel
    std::vector<int64_t> neighbour;  // kSlots per voxel, -1 where no tile
    std::vector<float3> position;    // per voxel

    /// Numbers the voxels of the present tiles with full storage in `phi`.
    LevelVoxels(Container const& container, Channel const& phi, int l)
        : level(l), slots(std::min(container.tileCount(l), phi.storedTileCount(l))), base(slots, -1) {
        std::size_t tiles = 0;
        for (std::size_t t = 0; t < slots; ++t)
            if (container.tile(TreeIndex{t, level}).present && phi.tileData(TreeIndex{t, level}).size == std::size_t(V))
                base[t] = int64_t(tiles++) * V;
        count = tiles * V;
    }

    /// Copies the values and fills the neighbour numbers, through the tiles' neighbours.
    void gather(Channel const& phi, typename Container::ConstTileAccessor const& accessor) {
        value.resize(count);
        neighbour.assign(count * kSlots, -1);
        for (std::size_t t = 0; t < slots; ++t) {
            if (base[t] < 0) continue;
            TreeIndex const ti{t, level};
            auto const data = phi.tileData(ti);
            std::copy(data.data, data.data + V, value.begin() + base[t]);
            int64_t tiles[kSlots];
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        int64_t const nt = (dx | dy | dz) ? accessor.tileNeighbor(ti, dx, dy, dz) : int64_t(t);
                        tiles[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)] =
                            nt >= 0 && std::size_t(nt) < slots ? base[nt] : -1;
                    }
            linkTile(base[t], tiles);
        }
    }

    /// The neighbour numbers of the voxels of the tile whose first voxel is `first`,
    /// given the first voxels of the tile and its 26 neighbour tiles.
    void linkTile(int64_t first, int64_t const (&tiles)[kSlots]) {
        for (int z = 0; z < N; ++z)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    int64_t const self = first + x + N * (y + N * z);
                    for (int k = 0; k < kSlots; ++k) {
                        if (k == kSelf) continue;
                        int const o[3] = {k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1};
                        int m[3] = {x + o[0], y + o[1], z + o[2]};
                        int tile[3];
                        for (int c = 0; c < 3; ++c) {
                            tile[c] = m[c] < 0 ? -1 : m[c] >= N ? 1 : 0;
                            m[c] -= tile[c] * N;
                        }
                        int64_t const tb = tiles[(tile[0] + 1) + 3 * (tile[1] + 1) + 9 * (tile[2] + 1)];
                        if (tb >= 0) neighbour[self * kSlots + k] = tb + m[0] + N * (m[1] + N * m[2]);
                    }
                }
    }

    /// Voxel positions in voxels of this level.
    void place(Container const& container) {
        position.resize(count);
        float const w = float(Traits::tileWidth(level) / N);
        for (std::size_t t = 0; t < slots; ++t) {
            if (base[t] < 0) continue;
            auto const& o = container.tile(TreeIndex{t, level}).origin;
            for (int z = 0; z < N; ++z)
                for (int y = 0; y < N; ++y)
                    for (int x = 0; x < N; ++x)
                        position[std::size_t(base[t]) + x + N * (y + N * z)] =
                            float3{float(o.x) / w + float(x), float(o.y) / w + float(y), float(o.z) / w + float(z)};
        }
    }
};

/// Closest-point fast marching over the voxels of one level, in voxels of the level.
class Marching {
public:
    explicit Marching(std::size_t n)
        : dist(n, kInfinity), m_closest(n, float3{0.0f, 0.0f, 0.0f}), m_seed(n, 0), m_frozen(n, 0) {}

    /// Seeds the voxels next to a sign change. Along each axis the crossing of the linear
    /// interpolant lies theta voxels away; the surface is taken locally as the plane
    /// through the (up to three) crossings, whose closest point seeds the voxel. False
    /// when no voxel is seeded.
    template <class Level>
    bool seed(Level const& level) {
        for (std::size_t i = 0; i < level.count; ++i) {
            float3 normal{0.0f, 0.0f, 0.0f}; // direction / theta per axis
            if (!crossings(level, i, normal)) continue;
            // Plane n . (y - x) = 1 with n = (direction / theta) per axis: distance 1 / |n|.
            float const len2 = Korvex::Math::dot(normal, normal);
            float const d = 1.0f / std::sqrt(len2);
            dist[i] = d;
            m_closest[i] = level.position[i] + normal * (1.0f / len2);
            m_seed[i] = 1;
            m_heap.push({d, int64_t(i)});
        }
        return !m_heap.empty();
    }

    /// Closest-point propagation: each voxel takes, among its 26 neighbours' closest
    /// surface points, the nearest; the distance is then exact to that point, which
    /// avoids the diagonal bias of first-order Eikonal updates far from the surface.
    template <class Level>
    void propagate(Level const& level) {
        while (!m_heap.empty()) {
            Entry const e = m_heap.top();
            m_heap.pop();
            int64_t const i = e.second;
            if (m_frozen[i] || e.first != dist[i]) continue;
            m_frozen[i] = 1;
            for (int k = 0; k < kSlots; ++k) {
                int64_t const j = level.neighbour[i * kSlots + k];
                if (j < 0 || m_frozen[j] || m_seed[j]) continue;
                float const d = Korvex::Math::length(level.position[j] - m_closest[i]);
                if (d < dist[j]) {
                    dist[j] = d;
                    m_closest[j] = m_closest[i];
                    m_heap.push({d, j});
                }
            }
        }
    }

    std::vector<float> dist; // per voxel, +infinity where nothing reached

private:
    /// Sums direction / theta per axis into `normal` over the nearest sign change of
    /// each axis around voxel i; false when no axis has one.
    template <class Level>
    static bool crossings(Level const& level, std::size_t i, float3& normal) {
        float const p = level.value[i];
        bool crossing = false;
        for (int a = 0; a < 3; ++a) {
            float theta = kInfinity, direction = 0.0f;
            for (int s = 0; s < 2; ++s) {
                int64_t const j = level.neighbour[i * kSlots + faceSlot(a, s)];
                if (j < 0) continue;
                float const q = level.value[j];
                if ((p < 0.0f) != (q < 0.0f) && std::isfinite(p) && std::isfinite(q) && p != q) {
                    float const t = std::fabs(p) / (std::fabs(p) + std::fabs(q));
                    if (t < theta) {
                        theta = t;
                        direction = s ? 1.0f : -1.0f;
                    }
                }
            }
            if (theta < kInfinity) {
                crossing = true;
                normal[a] = direction / std::max(theta, 1e-20f);
            }
        }
        return crossing;
    }

    using Entry = std::pair<float, int64_t>; // (distance, voxel): ties by voxel number
    std::vector<float3> m_closest;
    std::vector<uint8_t> m_seed, m_frozen;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_heap;
};

/// Writes the distances, scaled by the level's voxel size h, with the sign of the old
/// values; voxels nothing reached keep theirs.
template <class Traits>
void writeBack(LevelVoxels<Traits> const& level, std::vector<float>& dist, float h,
               typename LevelVoxels<Traits>::Channel& phi) {
    constexpr int V = LevelVoxels<Traits>::V;
    for (std::size_t i = 0; i < level.count; ++i) dist[i] *= h;
    for (std::size_t t = 0; t < level.slots; ++t) {
        if (level.base[t] < 0) continue;
        auto data = phi.tileData(TreeIndex{t, level.level});
        for (int v = 0; v < V; ++v) {
            std::size_t const i = std::size_t(level.base[t]) + v;
            if (dist[i] < kInfinity) data[v] = level.value[i] < 0.0f ? -dist[i] : dist[i];
        }
    }
}

template <class Traits>
void redistanceLevel(KVX::TileTree3D::Container<Traits> const& container,
                     typename LevelVoxels<Traits>::Channel& phi,
                     typename KVX::TileTree3D::Container<Traits>::ConstTileAccessor const& accessor, int level) {
    LevelVoxels<Traits> voxels(container, phi, level);
    if (voxels.count == 0) return;
    voxels.gather(phi, accessor);
    voxels.place(container);
    Marching marching(voxels.count);
    if (!marching.seed(voxels)) return;
    marching.propagate(voxels);
    constexpr int N = Traits::kLeafWidth;
    float const h = float(double(Traits::tileWidth(level) / N) * double(container.voxelSize()));
    writeBack(voxels, marching.dist, h, phi);
}

} // namespace

template <class Traits>
void levelSetRedistance(KVX::TileTree3D::Container<Traits> const& container,
                        KVX::TileTree3D::Channel<Traits, float, Traits::kLeafWidth, 0>& phi, int minDepth,
                        int maxDepth) {
    int const lo = std::max(minDepth, phi.minDepth()), hi = std::min(maxDepth, phi.maxDepth());
    auto const accessor = container.constTileAccessor();
    for (int level = lo; level <= hi; ++level) redistanceLevel(container, phi, accessor, level);
}

template void levelSetRedistance<KVX::TileTree3D::Traits<5, 5, 0, 1>>(
    KVX::TileTree3D::Container<KVX::TileTree3D::Traits<5, 5, 0, 1>> const&,
    KVX::TileTree3D::Channel<KVX::TileTree3D::Traits<5, 5, 0, 1>, float, 5, 0>&, int, int);
template void levelSetRedistance<KVX::TileTree3D::Traits<2, 4, 0, 1>>(
    KVX::TileTree3D::Container<KVX::TileTree3D::Traits<2, 4, 0, 1>> const&,
    KVX::TileTree3D::Channel<KVX::TileTree3D::Traits<2, 4, 0, 1>, float, 4, 0>&, int, int);

} // namespace Brume::TileTree3D::LevelSet
