#pragma once
// Grids and particle clouds for the transfer tests: a leaf-level grid with its topology,
// a scalar channel and a volume object, readers that turn channels into node maps, and
// seeded random clouds with their blocked host views.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "helio/Ptr.h"
#include "kvx/TileTree.h"
#include "mpm/transfer/KvxTransfer.h"
#include "tests/support/Reference.h"
#include "tests/support/ThreadCounts.h"
#include "tests/support/Views.h"

namespace TestSupport {

using Grid = KVX::TileTree3D::Container<Tarnis::GridTraits>;
using GridTopology = KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits>;
template <class T>
using GridChannel = KVX::TileTree3D::Channel<Tarnis::GridTraits, T, 5, 0>;
constexpr int kLeafLevel = 12;

/// An empty grid, its topology, the scalar channel a mass splat writes, and a volume
/// object holding a second channel ("density") that must follow the grid's tiles.
template <class Real>
struct GridSetup {
    explicit GridSetup(float voxelSize = 1.0f)
        : gridPtr(KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", voxelSize)), grid(*gridPtr.get()),
          topology(grid), mass("mass", Real(0), grid) {
        object.putComponent("density", Helio::makeMutable<GridChannel<Real>>("density", Real(0), grid));
    }
    GridSetup(GridSetup const&) = delete;
    GridSetup& operator=(GridSetup const&) = delete;

    GridChannel<Real> const* follower() const { return object.component<GridChannel<Real>>("density").get(); }

    Helio::MutablePtr<Grid> gridPtr;
    Grid& grid;
    GridTopology topology;
    GridChannel<Real> mass;
    KVX::Object object;
};

/// Origins of the present leaf tiles.
inline TileSet leafTiles(Grid const& grid) {
    TileSet tiles;
    for (std::size_t t = 0; t < grid.tileCount(kLeafLevel); ++t) {
        KVX::TileTree3D::Tile const& tile = grid.tile({t, kLeafLevel});
        if (tile.present) tiles.insert({tile.origin.x, tile.origin.y, tile.origin.z});
    }
    return tiles;
}

/// Calls f(node, value&) for every voxel of every present leaf tile with storage.
template <class T, class F>
void forEachVoxel(GridChannel<T>& channel, Grid const& grid, F&& f) {
    for (std::size_t t = 0; t < grid.tileCount(kLeafLevel); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, kLeafLevel};
        KVX::TileTree3D::Tile const& tile = grid.tile(index);
        if (!tile.present) continue;
        auto data = channel.tileData(index);
        if (data.empty()) continue;
        for (int u = 0; u < 5; ++u)
            for (int v = 0; v < 5; ++v)
                for (int w = 0; w < 5; ++w)
                    f(Node{tile.origin.x + u, tile.origin.y + v, tile.origin.z + w}, data(u, v, w));
    }
}

/// Every voxel value of a scalar channel on the present leaf tiles.
template <class T>
NodeMap channelValues(GridChannel<T> const& channel, Grid const& grid) {
    NodeMap out;
    forEachVoxel(const_cast<GridChannel<T>&>(channel), grid, [&](Node const& n, T& v) { out[n] = double(v); });
    return out;
}

/// Raw copy of a channel's leaf storage, for bit-for-bit comparisons.
template <class T>
std::vector<T> channelBits(GridChannel<T> const& channel, Grid const& grid) {
    std::vector<T> out;
    forEachVoxel(const_cast<GridChannel<T>&>(channel), grid, [&](Node const&, T& v) { out.push_back(v); });
    return out;
}

/// Field reader over a node map: nodes outside it read NaN, so a gather reading a voxel
/// that no tile holds shows up as a mismatch.
inline std::function<double(Node const&)> mapField(NodeMap const& values) {
    return [&values](Node const& n) {
        auto it = values.find(n);
        return it == values.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    };
}

/// Particles in world space with everything binning and the splats read.
struct Cloud {
    std::vector<Korvex::Math::float3> positions;
    std::vector<double> mass;
    std::vector<bool> active;
    std::vector<bool> exclude;
    std::vector<double> lower; // below 0: not binned
    std::vector<double> upper; // 1 or more: not binned
    std::vector<std::size_t> blockSizes;

    std::size_t size() const { return positions.size(); }
    std::vector<uint64_t> blockOffsets() const {
        std::vector<uint64_t> out;
        uint64_t at = 0;
        for (std::size_t n : blockSizes) {
            out.push_back(at);
            at += n;
        }
        return out;
    }
    std::vector<Tarnis::BlockId> ids() const {
        std::vector<Tarnis::BlockId> out;
        for (uint32_t b = 0; b < blockSizes.size(); ++b)
            for (uint32_t i = 0; i < blockSizes[b]; ++i) out.push_back(Tarnis::BlockId(i, b));
        return out;
    }
    /// What the binning predicate accepts, written out from its three tests.
    std::vector<bool> binned() const {
        std::vector<bool> out(size());
        for (std::size_t g = 0; g < size(); ++g) out[g] = !exclude[g] && !(0 > lower[g]) && !(upper[g] >= 1);
        return out;
    }
    std::vector<RefRecord> reference(int degree, float voxelSize) const {
        return referenceBinWorld(degree, positions, voxelSize, ids(), binned(), active);
    }
};

/// How a random cloud is drawn.
struct CloudShape {
    Korvex::Math::float3 lo{-10, -10, -10}; // world-space box
    Korvex::Math::float3 hi{10, 10, 10};
    double inactive = 0.1; // fraction with the active flag clear
    double refused = 0.05; // fraction refused by the exclusion flag or a limit value
    double invalid = 0.02; // fraction at NaN or far outside the handled range
    std::size_t blocks = 4; // particles are split into this many blocks (one may be empty)
};

inline Cloud randomCloud(uint64_t seed, std::size_t n, CloudShape const& shape = {}) {
    Random rng(seed);
    Cloud c;
    c.positions.resize(n);
    c.mass.resize(n);
    c.active.resize(n);
    c.exclude.resize(n);
    c.lower.resize(n);
    c.upper.resize(n);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t g = 0; g < n; ++g) {
        for (int a = 0; a < 3; ++a) c.positions[g][a] = float(rng.uniform(shape.lo[a], shape.hi[a]));
        if (rng.uniform(0, 1) < shape.invalid) {
            int const a = int(rng.below(3));
            switch (rng.below(4)) {
            case 0: c.positions[g][a] = nan; break;
            case 1: c.positions[g][a] = 1e12f; break;
            case 2: c.positions[g][a] = -3e9f; break;
            default: c.positions[g][a] = std::numeric_limits<float>::infinity(); break;
            }
        }
        c.mass[g] = rng.uniform(0.5, 2.0);
        c.active[g] = rng.uniform(0, 1) >= shape.inactive;
        c.lower[g] = rng.uniform(0, 1);
        c.upper[g] = rng.uniform(0, 0.999);
        if (rng.uniform(0, 1) < shape.refused) {
            switch (rng.below(3)) {
            case 0: c.exclude[g] = true; break;
            case 1: c.lower[g] = -0.5; break;
            default: c.upper[g] = 1.0; break;
            }
        }
    }
    // Random block sizes; the second block is empty to exercise block skipping.
    std::size_t left = n;
    for (std::size_t b = 0; b + 1 < shape.blocks; ++b) {
        std::size_t const take = b == 1 ? 0 : std::size_t(rng.below(uint32_t(left / 2 + 1)));
        c.blockSizes.push_back(take);
        left -= take;
    }
    c.blockSizes.push_back(left);
    return c;
}

/// The host views of a cloud in the transfer's precision. Not movable: the binning
/// predicate and the activity handler point into it.
template <class Real>
struct CloudViews {
    explicit CloudViews(Cloud const& c)
        : positionData(c.positions, c.blockSizes), massData(toReal(c.mass), c.blockSizes),
          activeData(c.active, c.blockSizes), excludeData(c.exclude, c.blockSizes),
          lowerData(toReal(c.lower), c.blockSizes), upperData(toReal(c.upper), c.blockSizes),
          positions(positionData.view()), mass(massData.view()), excludeView(excludeData.uniformCapableView()),
          lowerView(lowerData.uniformCapableView()), upperView(upperData.uniformCapableView()),
          shouldBin(excludeView, lowerView, upperView) {
        active.activeFlags = activeData.uniformCapableView();
        active.allActive = false;
    }
    CloudViews(CloudViews const&) = delete;
    CloudViews& operator=(CloudViews const&) = delete;

    static std::vector<Real> toReal(std::vector<double> const& v) { return std::vector<Real>(v.begin(), v.end()); }

    BlockedData<Korvex::Math::float3> positionData;
    BlockedData<Real> massData;
    BlockedData<bool> activeData, excludeData;
    BlockedData<Real> lowerData, upperData;
    Tarnis::BlockRefs<Tarnis::ArrayIter<Korvex::Math::float3 const>> positions;
    Tarnis::BlockRefs<Tarnis::ArrayIter<Real const>> mass;
    Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<bool const>> excludeView;
    Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<Real const>> lowerView, upperView;
    Tarnis::TransferShouldBin<Real> shouldBin;
    Tarnis::ActiveParticleHandler active;
};

} // namespace TestSupport
