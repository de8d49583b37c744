#pragma once
// Samplers and fields of collider volumes.
//
// A collider quantity is either one uniform value or a trilinear sample of a halo
// channel: halo tiles carry the neighbours across their upper faces, so the eight
// values of a cell always come from one tile. A sampler caches the last tile it used
// and the last region it found empty, so that the voxels of one simulation tile (which
// mostly fall into one or two collider tiles) cost a few compares per lookup. Samplers
// are mutable through their caches: each worker thread uses its own copy.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "helio/String.h"
#include "korvex/Math.h"
#include "kvx/TileTree.h"
#include "mpm/MpmExport.h"
#include "mpm/frame/GridLayout.h"

namespace Tarnis {

/// Base of the samplers: no interpolation.
class MPM_EXPORT VoxelSampler {
public:
    VoxelSampler() = default;
    VoxelSampler(VoxelSampler const&) = default;
    VoxelSampler& operator=(VoxelSampler const&) = default;
    virtual ~VoxelSampler();
    /// "kNone" here, "kLinear" for the trilinear sampler.
    virtual Helio::String interpolationMode() const;
};

/// The cell of a point as one sampler of a volume found it, for reads of the volume's
/// other channels at the same point (VoxelSamplerLinear::sampleIn): the leaf tile, the
/// index of the cell's value (0, 0, 0) inside a halo tile, and the fractions inside the
/// cell. Tile -1 when the point was not found in a leaf tile.
struct SharedCell { // 24 bytes
    Korvex::Math::float3 f{0.0f, 0.0f, 0.0f};
    int32_t offset = 0;
    int64_t tile = -1;
};
static_assert(sizeof(SharedCell) == 24, "kept per probe and saved per collider and particle");

/// Trilinear sampling of one halo channel at world positions. Default-constructed it is
/// empty (valid() false) and must not be sampled.
template <class Traits, class T>
class VoxelSamplerLinear : public VoxelSampler {
public:
    using float3 = Korvex::Math::float3;
    using Container = KVX::TileTree3D::Container<Traits>;
    using Topology = KVX::TileTree3D::VoxelTopology<Traits>;
    static constexpr int N = Traits::kLeafWidth; // cells per tile and axis
    static constexpr int M = N + 1;              // halo values per tile and axis
    using Halo = KVX::TileTree3D::Channel<Traits, T, M, 0>;

    VoxelSamplerLinear() = default;
    /// Samples `halo` over `container` at the deepest level with a tile, at most `depth`.
    VoxelSamplerLinear(Container const& container, Topology const* topology, Halo const& halo, int depth)
        : m_container(&container), m_topology(topology), m_halo(&halo), m_accessor(container),
          m_inverseVoxelSize(1.0f / container.voxelSize()), m_outside(halo.defaultValue()),
          m_minDepth(halo.minDepth()), m_maxDepth(halo.maxDepth()) {
        // Only levels that hold tiles are searched, deepest first: a voxel outside every
        // tile then costs one lookup per such level instead of one per level.
        int const top = std::min(depth, m_maxDepth);
        for (int l = top; l >= m_minDepth; --l)
            if (container.presentTileCount(l) > 0 && halo.storedTileCount(l) > 0) m_levels.push_back(l);
        m_leafFirst = !m_levels.empty() && m_levels[0] == Traits::kLeafLevel;
    }

    Helio::String interpolationMode() const override { return "kLinear"; }
    bool valid() const { return m_halo != nullptr; }
    T const& outsideValue() const { return m_outside; }

    /// Trilinear value at world position p; the channel default outside every tile.
    T sample(float3 const& p) {
        Cell c;
        if (!locate(p, c)) return m_outside;
        return blend(c.data, c.f);
    }

    /// sample(p), also handing out the cell it read for the other channels of the volume.
    T sample(float3 const& p, SharedCell& shared) {
        Cell c;
        if (!locate(p, c)) {
            shared.tile = -1;
            return m_outside;
        }
        shared.tile = m_last.index;
        shared.offset = int32_t(c.data - m_last.data);
        shared.f = c.f;
        return blend(c.data, c.f);
    }

    /// The bits of sample(p), for a cell another sampler over the same container found
    /// at p: one compare while the cell stays in the tile of the previous call, instead
    /// of a search of its own. Where this channel would search differently (its first
    /// searched level is not the leaf level, or it has no storage for the tile) and where
    /// the cell is not a leaf cell, it samples by itself.
    T sampleIn(float3 const& p, SharedCell const& cell) {
        if (cell.tile != m_sharedTile) shareTile(cell.tile);
        if (!m_sharedData) return sample(p);
        return blend(m_sharedData + cell.offset, cell.f);
    }

    /// World-space gradient of the trilinear interpolant of a float channel at p;
    /// (0, 0, 0) outside every tile.
    float3 gradient(float3 const& p) {
        static_assert(std::is_same_v<T, float>, "gradients of float channels only");
        Cell c;
        if (!locate(p, c)) return {0.0f, 0.0f, 0.0f};
        float const* d = c.data;
        float const fx = c.f.x, fy = c.f.y, fz = c.f.z;
        auto at = [d](int i, int j, int k) { return d[i + M * (j + M * k)]; };
        auto lerp = [](float a, float b, float f) { return a * (1.0f - f) + b * f; };
        float const gx = lerp(lerp(at(1, 0, 0) - at(0, 0, 0), at(1, 1, 0) - at(0, 1, 0), fy),
                              lerp(at(1, 0, 1) - at(0, 0, 1), at(1, 1, 1) - at(0, 1, 1), fy), fz);
        float const gy = lerp(lerp(at(0, 1, 0) - at(0, 0, 0), at(1, 1, 0) - at(1, 0, 0), fx),
                              lerp(at(0, 1, 1) - at(0, 0, 1), at(1, 1, 1) - at(1, 0, 1), fx), fz);
        float const gz = lerp(lerp(at(0, 0, 1) - at(0, 0, 0), at(1, 0, 1) - at(1, 0, 0), fx),
                              lerp(at(0, 1, 1) - at(0, 1, 0), at(1, 1, 1) - at(1, 1, 0), fx), fy);
        float const s = c.scale;
        return {gx * s, gy * s, gz * s};
    }

    /// True when every sample at positions whose cell lies in the world box [p0, p1] is
    /// at least `bound`: each sample blends the eight values of its cell, all from the one
    /// halo tile holding the cell, so it is at least that tile's smallest value. Cheap per
    /// tile (a summary kept per leaf tile); false whenever it cannot tell (coarser levels
    /// in use, NaN values, boxes of many tiles).
    bool allAtLeast(float3 const& p0, float3 const& p1, float bound) {
        static_assert(std::is_same_v<T, float>, "bounds of float channels only");
        return eachTileInBox(
            p0, p1, [&](int64_t t) { return tileSummary(t) >= bound; }, [&] { return m_outside >= bound; });
    }
    /// An upper bound of the length of every sample whose cell lies in the world box
    /// [p0, p1] (a blend never exceeds the longest of its values); +infinity when unknown
    /// (a NaN value included).
    float maxLengthInBox(float3 const& p0, float3 const& p1) {
        static_assert(std::is_same_v<T, float3>, "lengths of vector channels only");
        return largestInBox(p0, p1, [&](int64_t t) { return tileSummary(t); },
                            [&] { return Korvex::Math::length(m_outside); });
    }
    /// The largest value of every cell whose position lies in the world box [p0, p1] (a
    /// sample blends its cell's values, so it exceeds this by rounding at most);
    /// +infinity when unknown (a NaN value included).
    float maxInBox(float3 const& p0, float3 const& p1) {
        static_assert(std::is_same_v<T, float>, "largest values of float channels only");
        return largestInBox(p0, p1, [&](int64_t t) { return tileSummary(t, true); },
                            [&] { return m_outside; });
    }

private:
    /// The largest of tileValue(t) over the leaf tiles holding the cells of positions in
    /// the box, and of emptyValue() where no tile does; +infinity when unknown.
    template <class TileValue, class EmptyValue>
    float largestInBox(float3 const& p0, float3 const& p1, TileValue&& tileValue, EmptyValue&& emptyValue) {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        float largest = -kInfinity;
        auto take = [&largest](float v) {
            if (std::isnan(v)) return false;
            largest = std::max(largest, v);
            return largest < kInfinity;
        };
        bool const known = eachTileInBox(
            p0, p1, [&](int64_t t) { return take(tileValue(t)); }, [&] { return take(emptyValue()); });
        return known ? largest : kInfinity;
    }

    /// The trilinear blend of the cell whose value (0, 0, 0) is at d: x, then y, then z.
    static T blend(T const* d, float3 const& f) {
        float const fx = f.x, fy = f.y, fz = f.z;
        T const x00 = d[0] * (1.0f - fx) + d[1] * fx;
        T const x10 = d[M] * (1.0f - fx) + d[M + 1] * fx;
        T const x01 = d[M * M] * (1.0f - fx) + d[M * M + 1] * fx;
        T const x11 = d[M * M + M] * (1.0f - fx) + d[M * M + M + 1] * fx;
        T const y0 = x00 * (1.0f - fy) + x10 * fy;
        T const y1 = x01 * (1.0f - fy) + x11 * fy;
        return y0 * (1.0f - fz) + y1 * fz;
    }

    /// Makes leaf tile t the tile of sampleIn: its halo data when this channel finds
    /// tile t first on its own (its first searched level is the leaf level) and stores it.
    void shareTile(int64_t t) {
        m_sharedTile = t;
        m_sharedData = nullptr;
        if (t < 0 || !m_leafFirst) return;
        auto const data = m_halo->tileData(KVX::TileTree3D::TreeIndex{uint64_t(t), Traits::kLeafLevel});
        if (data.size == std::size_t(M) * M * M) m_sharedData = data.data;
    }

    /// Calls onTile(t) for every leaf tile that holds the cell of a position in the box
    /// and onEmpty() where no tile does; false as soon as one returns false or the
    /// tiles cannot be enumerated cheaply.
    template <class OnTile, class OnEmpty>
    bool eachTileInBox(float3 const& p0, float3 const& p1, OnTile&& onTile, OnEmpty&& onEmpty) {
        constexpr float kLimit = 2.0e9f;
        float3 const q0 = p0 * m_inverseVoxelSize, q1 = p1 * m_inverseVoxelSize;
        if (!(std::fabs(q0.x) < kLimit && std::fabs(q0.y) < kLimit && std::fabs(q0.z) < kLimit &&
              std::fabs(q1.x) < kLimit && std::fabs(q1.y) < kLimit && std::fabs(q1.z) < kLimit))
            return false;
        if (m_levels.empty()) return onEmpty();
        if (m_levels.size() > 1 || m_levels[0] != Traits::kLeafLevel) return false;
        constexpr int kLeaf = Traits::kLeafLevel;
        constexpr int32_t W = int32_t(Traits::kLeafWidth);
        // Products with a positive factor are monotonic, so the cells of positions inside
        // the box lie between the cells of its corners.
        Korvex::Math::int3 first, last;
        if (!Container::originOf(floorOf(q0.x), floorOf(q0.y), floorOf(q0.z), kLeaf, first) ||
            !Container::originOf(floorOf(q1.x), floorOf(q1.y), floorOf(q1.z), kLeaf, last))
            return false;
        if (last.x < first.x || last.y < first.y || last.z < first.z) return false;
        // Tiles per axis; boxes may span more voxels than an int holds.
        auto span = [](int32_t a, int32_t b) { return (int64_t(b) - int64_t(a)) / W + 1; };
        int64_t const nx = span(first.x, last.x), ny = span(first.y, last.y), nz = span(first.z, last.z);
        constexpr int kMaxTiles = 64; // beyond this the test costs more than it saves
        if (nx > kMaxTiles || ny > kMaxTiles || nz > kMaxTiles || nx * ny * nz > kMaxTiles) return false;
        // The first tile through the recent regions or the hash, the others as neighbours
        // of the one before them (a table read) when the container keeps neighbours.
        bool const neighbours = m_container->hasTileNeighbors();
        int64_t found[kMaxTiles];
        for (int iz = 0, k = 0; iz < nz; ++iz)
            for (int iy = 0; iy < ny; ++iy)
                for (int ix = 0; ix < nx; ++ix, ++k) {
                    int64_t t = -1;
                    int const before = int(ix > 0 ? k - 1 : iy > 0 ? k - nx : iz > 0 ? k - nx * ny : -1);
                    if (neighbours && before >= 0 && found[before] >= 0)
                        t = m_accessor.tileNeighbor(KVX::TileTree3D::TreeIndex{uint64_t(found[before]), kLeaf},
                                                    ix > 0 ? 1 : 0, ix == 0 && iy > 0 ? 1 : 0,
                                                    ix == 0 && iy == 0 ? 1 : 0);
                    else
                        t = leafTile(first.x + ix * W, first.y + iy * W, first.z + iz * W);
                    if (t == kNoStorage) return false;
                    found[k] = t;
                    if (!(t < 0 ? onEmpty() : onTile(t))) return false;
                }
        return true;
    }

    static constexpr int64_t kNoStorage = -2;

    /// The leaf tile holding voxel (x, y, z) through the recent regions: -1 for none,
    /// kNoStorage for a tile without halo storage. Only for samplers of the leaf level alone.
    int64_t leafTile(int32_t x, int32_t y, int32_t z) {
        Region& slot = m_recent[slotOf(x, y, z)];
        if (slot.contains(x, y, z)) return slot.data ? slot.index : -1;
        int64_t const t = m_accessor.tileImpl(x, y, z, Traits::kLeafLevel);
        if (t >= 0) {
            if (!take(t, Traits::kLeafLevel, true)) return kNoStorage;
            slot = m_last;
            return t;
        }
        Korvex::Math::int3 o;
        if (Container::originOf(x, y, z, Traits::kLeafLevel, o))
            slot = Region{o.x, o.y, o.z, uint32_t(Traits::kLeafWidth), nullptr, 1.0f, -1};
        return -1;
    }

    /// Smallest halo value (float channels) or longest halo value (vector channels) of
    /// leaf tile t, or with `largest` the largest value of a float channel; NaN when the
    /// tile holds a NaN or has no storage. Each kind is cached per leaf tile.
    float tileSummary(int64_t t, bool largest = false) {
        constexpr int kLeaf = Traits::kLeafLevel;
        bool const smallest = std::is_same_v<T, float> && !largest;
        std::vector<float>& cache = largest ? m_summaryMax : m_summary;
        if (cache.size() != m_container->tileCount(kLeaf))
            cache.assign(m_container->tileCount(kLeaf), std::numeric_limits<float>::quiet_NaN());
        float& m = cache[std::size_t(t)];
        if (!std::isnan(m)) return m;
        auto const data = m_halo->tileData(KVX::TileTree3D::TreeIndex{uint64_t(t), kLeaf});
        float const nan = std::numeric_limits<float>::quiet_NaN();
        if (data.size != std::size_t(M) * M * M) return nan;
        float r = smallest ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < data.size; ++i) {
            float v;
            if constexpr (std::is_same_v<T, float>) v = data[i];
            else v = Korvex::Math::length(data[i]);
            if (std::isnan(v)) return nan;
            r = smallest ? std::min(r, v) : std::max(r, v);
        }
        m = r;
        return m;
    }

    struct Cell {
        T const* data;  // value (0, 0, 0) of the cell in the halo tile
        float3 f;       // fractions inside the cell, 0..1
        float scale;    // index-space derivative to world-space derivative
    };
    struct Region { // a tile found (data set) or a region known to hold none
        int32_t x = 0, y = 0, z = 0;
        uint32_t width = 0; // 0: nothing cached
        T const* data = nullptr;
        float inverseCellWidth = 1.0f; // voxels of the tile's level per leaf voxel
        int64_t index = -1;     // leaf tile number, -1 for other levels and empty regions
        bool contains(int32_t cx, int32_t cy, int32_t cz) const {
            return uint32_t(cx - x) < width && uint32_t(cy - y) < width && uint32_t(cz - z) < width;
        }
    };

    bool locate(float3 const& p, Cell& cell) {
        float3 const q{p.x * m_inverseVoxelSize, p.y * m_inverseVoxelSize, p.z * m_inverseVoxelSize};
        // Positions beyond the 32-bit voxel range (or NaN) lie in no tile.
        constexpr float kLimit = 2.0e9f;
        if (!(std::fabs(q.x) < kLimit && std::fabs(q.y) < kLimit && std::fabs(q.z) < kLimit)) return false;
        int32_t const cx = floorOf(q.x), cy = floorOf(q.y), cz = floorOf(q.z);
        if (!m_last.contains(cx, cy, cz)) {
            // Recently used tiles and empty regions, direct-mapped by 4-voxel block: a
            // simulation tile reaches a handful of collider tiles again and again, and
            // the tile hash would cost a cache miss each time.
            Region& slot = m_recent[slotOf(cx, cy, cz)];
            if (slot.contains(cx, cy, cz)) {
                if (!slot.data) return false;
                m_last = slot;
                if (slot.index >= 0) {
                    m_lastIndex = slot.index;
                    m_lastOrigin = {slot.x, slot.y, slot.z};
                    m_lastWidth = slot.width;
                }
            } else {
                bool const found = neighbourOfLast(cx, cy, cz) || search(cx, cy, cz);
                if (m_last.width != 0 && found) slot = m_last;
                else if (!found && m_emptyRegion.width != 0) slot = m_emptyRegion;
                if (!found) return false;
            }
        }
        Region const& r = m_last;
        float const inv = r.inverseCellWidth;
        float lx = (q.x - float(r.x)) * inv, ly = (q.y - float(r.y)) * inv, lz = (q.z - float(r.z)) * inv;
        // Rounding can put q a hair below the tile origin; the cell stays in the tile.
        lx = lx < 0.0f ? 0.0f : lx;
        ly = ly < 0.0f ? 0.0f : ly;
        lz = lz < 0.0f ? 0.0f : lz;
        int const ix = std::min(int(lx), N - 1), iy = std::min(int(ly), N - 1), iz = std::min(int(lz), N - 1);
        cell.data = r.data + ix + M * (iy + M * iz);
        cell.f = {std::min(lx - float(ix), 1.0f), std::min(ly - float(iy), 1.0f), std::min(lz - float(iz), 1.0f)};
        cell.scale = m_inverseVoxelSize * inv;
        return true;
    }

    /// Floor of a float known to lie within the 32-bit range, without a library call.
    static int32_t floorOf(float v) {
        int32_t const i = int32_t(v);
        return i - (v < float(i) ? 1 : 0);
    }

    // A voxel just beside the last tile found: its tile through the container's
    // neighbour table (one read from a line already in cache) instead of the hash.
    bool neighbourOfLast(int32_t cx, int32_t cy, int32_t cz) {
        if (m_lastIndex < 0 || !m_container->hasTileNeighbors() || m_levels.empty() ||
            m_levels[0] != Traits::kLeafLevel)
            return false;
        int32_t const w = int32_t(m_lastWidth);
        auto step = [w](int32_t c, int32_t o) { return c < o ? (c >= o - w ? -1 : 9) : (c < o + w ? 0 : (c < o + 2 * w ? 1 : 9)); };
        int const dx = step(cx, m_lastOrigin.x), dy = step(cy, m_lastOrigin.y), dz = step(cz, m_lastOrigin.z);
        if (dx == 9 || dy == 9 || dz == 9) return false;
        KVX::TileTree3D::TreeIndex const last{uint64_t(m_lastIndex), Traits::kLeafLevel};
        int64_t const t = m_accessor.tileNeighbor(last, dx, dy, dz);
        if (t < 0) return false; // no leaf tile there: coarser levels may still hold one
        return take(t, Traits::kLeafLevel, true);
    }

    /// Makes tile t of `level` the last tile; false when the halo has no storage for it.
    bool take(int64_t t, int level, bool deepest) {
        KVX::TileTree3D::TreeIndex const index{uint64_t(t), level};
        auto const data = m_halo->tileData(index);
        if (data.size != std::size_t(M) * M * M) return false;
        auto const& origin = m_container->tile(index).origin;
        int64_t const width = Traits::tileWidth(level);
        // A coarser tile serves this voxel only (width 0): the next voxel searches again.
        bool const leaf = deepest && level == Traits::kLeafLevel;
        m_last = Region{origin.x, origin.y, origin.z, deepest ? uint32_t(width) : 0u, data.data,
                        1.0f / float(width / N), leaf ? t : -1};
        if (leaf) {
            m_lastIndex = t;
            m_lastOrigin = origin;
            m_lastWidth = uint32_t(width);
        }
        return true;
    }

    // The deepest searched level with a tile holding the voxel. Only a tile found at the
    // deepest searched level is a fast-path hit: a coarser tile may contain deeper ones.
    bool search(int32_t cx, int32_t cy, int32_t cz) {
        for (std::size_t i = 0; i < m_levels.size(); ++i) {
            int const level = m_levels[i];
            int64_t const t = m_accessor.tileImpl(cx, cy, cz, level);
            if (t >= 0 && take(t, level, i == 0)) return true;
        }
        // Nothing at any level: the deepest level's tile region around the voxel holds
        // nothing at that level, and nothing coarser either (coarser tiles contain it).
        if (!m_levels.empty()) {
            KVX::TileTree3D::Container<Traits>::originOf(cx, cy, cz, m_levels[0], m_emptyOrigin);
            m_emptyRegion = Region{m_emptyOrigin.x, m_emptyOrigin.y, m_emptyOrigin.z,
                                   uint32_t(Traits::tileWidth(m_levels[0])), nullptr, 1.0f, -1};
        }
        return false;
    }

    Container const* m_container = nullptr;
    Topology const* m_topology = nullptr;
    Halo const* m_halo = nullptr;
    typename Container::ConstTileAccessor m_accessor;
    float m_inverseVoxelSize = 1.0f;
    T m_outside{};
    int m_minDepth = 0;
    int m_maxDepth = 0;
    std::vector<int> m_levels; // searched levels, deepest first
    bool m_leafFirst = false;  // the leaf level is searched first
    int64_t m_sharedTile = -1; // the leaf tile of the last sampleIn
    T const* m_sharedData = nullptr; // its halo data; null: sample by itself
    static constexpr int kRecent = 64; // 2.5 KiB of regions per sampler
    static std::size_t slotOf(int32_t x, int32_t y, int32_t z) {
        uint32_t const h = uint32_t(x >> 2) * 73856093u ^ uint32_t(y >> 2) * 19349663u ^ uint32_t(z >> 2) * 83492791u;
        return (h ^ (h >> 7)) & (kRecent - 1);
    }

    Region m_last;        // last tile found (at the deepest searched level)
    int64_t m_lastIndex = -1; // the last leaf tile found, for neighbour steps
    Korvex::Math::int3 m_lastOrigin{0, 0, 0};
    uint32_t m_lastWidth = 0;
    Region m_emptyRegion; // last region found without tiles
    std::array<Region, kRecent> m_recent{};
    std::vector<float> m_summary;    // per leaf tile, NaN until computed (see tileSummary)
    std::vector<float> m_summaryMax; // float channels: largest value per leaf tile, likewise
    Korvex::Math::int3 m_emptyOrigin{0, 0, 0};
};

/// One quantity of a sampled collider: the sampler's value where a sampler is set, else
/// the uniform value.
template <class Traits, class T>
struct ColliderField {
    using float3 = Korvex::Math::float3;
    T uniform{};
    VoxelSamplerLinear<Traits, T> sampler;

    bool sampled() const { return sampler.valid(); }
    T value(float3 const& p) { return sampled() ? sampler.sample(p) : uniform; }
};

/// Which sides of a moving collider are evaluated at time b, and the weight of side B.
/// At or before time A only side A counts, at or after time B only side B; in between
/// both, with a = (b - tA) / (tB - tA). The end cases are not left to the arithmetic:
/// (tB - tA) * (1 / (tB - tA)) is often not exactly 1 in single precision, which would
/// leave a tiny weight on an unevaluated side whose uniform distance is +infinity.
/// With equal times side A serves up to and including that time, side B after it.
struct BlendWeights {
    float a;
    bool useA, useB;

    static BlendWeights at(float b, float tA, float tB, float inverseSpan) {
        if (b <= tA) return {0.0f, true, false};
        if (b >= tB) return {1.0f, false, true};
        return {(b - tA) * inverseSpan, true, true};
    }
};

/// One quantity of a moving collider, blended in time between the "volume" side (A) and
/// the "next_volume" side (B).
template <class Traits, class T>
struct TimeBlendedField {
    using float3 = Korvex::Math::float3;
    T uniformA{};
    T uniformB{};
    float timeA = 0.0f;
    float timeB = 0.0f;
    float inverseSpan = 0.0f;
    VoxelSamplerLinear<Traits, T> samplerA;
    VoxelSamplerLinear<Traits, T> samplerB;

    /// 1 / (tB - tA) when the span exceeds the smallest normal float, else 0.
    static float inverseOf(float tA, float tB) {
        float const span = tB - tA;
        return span > kSmallestNormal ? 1.0f / span : 0.0f;
    }
    BlendWeights weights(float b) const { return BlendWeights::at(b, timeA, timeB, inverseSpan); }

    /// Blended value at time b, side A read at pA and side B at pB.
    T value(float b, float3 const& pA, float3 const& pB) {
        BlendWeights const w = weights(b);
        if (!w.useB) return sideA(pA);
        if (!w.useA) return sideB(pB);
        return sideA(pA) * (1.0f - w.a) + sideB(pB) * w.a;
    }
    /// Blended gradient of the two samplers (a side without sampler contributes 0).
    float3 gradient(float b, float3 const& pA, float3 const& pB) {
        BlendWeights const w = weights(b);
        float3 const zero{0.0f, 0.0f, 0.0f};
        float3 const gA = w.useA && samplerA.valid() ? samplerA.gradient(pA) : zero;
        float3 const gB = w.useB && samplerB.valid() ? samplerB.gradient(pB) : zero;
        if (!w.useB) return gA;
        if (!w.useA) return gB;
        return gA * (1.0f - w.a) + gB * w.a;
    }

private:
    T sideA(float3 const& p) { return samplerA.valid() ? samplerA.sample(p) : uniformA; }
    T sideB(float3 const& p) { return samplerB.valid() ? samplerB.sample(p) : uniformB; }
};

} // namespace Tarnis
