// Mass splats: the splats that decide the grid's tile set.
#include <vector>

#include "mpm/transfer/detail/SplatScheme.h"

namespace Tarnis {
namespace SplatScheme {

// Called first in runMassSplat so that the per-bin rebuild in fillWindows starts from a flag array
// with one entry per bin and an empty index.
void resetFlagsAndIndex(Transfer& transfer) {
    // activateTiles reads binFlags[b] for every b below binCount(), so the array must have exactly
    // that many entries before the windows are filled.
    transfer.binFlags.resize(transfer.bins.binCount());
    transfer.binIndex.clear();
}

// Builds the set of tiles the flagged stencils need, drops grid tiles outside that set, then
// refines the grid to add the missing ones. After each change the topology is updated before the
// channel and object are told, so both see the grid as it now is.
template <class Traits, class ChannelT>
void activateTiles(Transfer const& transfer, KVX::TileTree3D::Container<Traits>& grid,
                   KVX::TileTree3D::VoxelTopology<Traits>& topology, ChannelT& channel, KVX::Object& object) {
    using namespace KVX::TileTree3D;
    // Every stencil tile is added at the leaf level; only the seed tile below uses level 0.
    constexpr int kLeaf = Traits::kLeafLevel;
    // A bin can touch up to eight tiles, each offset from its origin by 0 or L on each axis.
    constexpr int L = kBinWidth;

    // The tile set the active stencils need.
    auto wanted = Command::createContainer<5, 5, 0>(Korvex::Geometry::sVoxelTileTree, grid.voxelSize());
    // Seeding the tile at the origin on level 0 means the wanted set is never empty, even when no
    // bin is flagged.
    auto adder = wanted->tileAccessor();
    adder.addTile(0, 0, 0, 0);
    PointBins const& bins = transfer.bins;
    for (std::size_t b = 0; b < bins.binCount(); ++b) {
        uint8_t const flags = transfer.binFlags[b];
        // A bin with no flag bits needs no tiles and adds nothing to the set.
        if (!flags) continue;
        Korvex::Math::int3 const o = bins.binOrigin[b];
        // Bit n picks a corner: bit 2 of n gives the x offset, bit 1 the y offset and bit 0 the z
        // offset. For example, flags 0b101 adds tiles at o (n = 0) and at o + (L, 0, 0) (n = 2 is
        // 0b010? no, n = 2 gives o + (0, L, 0)); bits 0 and 2 give o and o + (0, L, 0).
        for (int n = 0; n < 8; ++n)
            if (flags & (1u << n)) adder.addTile(o.x + L * (n >> 2), o.y + L * ((n >> 1) & 1), o.z + L * (n & 1), kLeaf);
    }

    // Tiles of the grid the new set does not hold, per level.
    std::vector<std::vector<uint64_t>> removeLists(Traits::kLevels);
    // A grid tile is kept only when the wanted tree holds a tile on the same level with the same
    // origin. A negative result from tileImpl, or a found tile with another origin, puts the grid
    // tile's index on the remove list for its level.
    auto finder = wanted->constTileAccessor();
    grid.visitTiles([&](Tile const& tile, TreeIndex index) {
        int64_t const found = finder.tileImpl(tile.origin.x, tile.origin.y, tile.origin.z, tile.level);
        if (found < 0 || !(wanted->tile(TreeIndex{uint64_t(found), tile.level}).origin == tile.origin))
            removeLists[std::size_t(index.level)].push_back(index.index);
    });

    // Collects the removed tiles, so the channel and object can drop exactly their data before new
    // tiles arrive.
    TileSetChange removed;
    grid.removeTiles(removeLists, removed, true);
    topology.update(grid);
    channel.updateTilesRemoved(removed);
    KVX::updateTilesRemoved(removed, topology, object);
    // Refine adds the wanted tiles the grid lacks. The second topology update gives channel and
    // object the new layout before they allocate for added tiles.
    grid.refine(*wanted, nullptr, true);
    topology.update(grid);
    channel.updateTilesAdded(topology);
    KVX::updateTilesAdded(topology, object);
}

} // namespace SplatScheme

namespace {

using namespace SplatScheme;

/// Runs a mass splat: flags and index, windows, activation, overwrite of every tile.
template <class Real, class Traits, class Splat>
bool runMassSplat(KvxTransfer<Traits, Real>& transfer, Scratch<Real>& scratch, int degree,
                  KVX::TileTree3D::Container<Traits>& grid, KVX::TileTree3D::VoxelTopology<Traits>& topology,
                  KVX::TileTree3D::Channel<Traits, Real, 5, 0>& channel, KVX::Object& object, Splat const& splat) {
    // The lease provides one window of n^3 Reals per bin. With n = 4, a pass over 1000 bins needs
    // 64000 Reals.
    ScratchLease<Real> lease(scratch);
    int const n = windowWidth(degree);
    Real* windows = lease.grow(transfer.bins.binCount() * std::size_t(n * n * n));
    // The flags and index of a bin are rebuilt in the same pass that fills its window,
    // while its records are in cache: each bin writes only its own flag byte and index
    // entry, and reads only its own records.
    resetFlagsAndIndex(transfer);
    // One value per node. The callback rebuilds each bin's flags and index entry as its window is
    // filled.
    fillWindows<Real, 1>(transfer, degree, windows, splat,
                         [&transfer, degree](uint32_t b) { rebuildBin(transfer, b, degree); });
    // Activation has to come after fillWindows, which writes the flags it reads. It also has to
    // come before the sum, so that every tile the windows write to exists.
    activateTiles(transfer, grid, topology, channel, object);
    // Overwrite replaces what the tiles held, so no mass from an earlier splat survives.
    sumWindowsIntoTiles<WriteMode::Overwrite, 1>(transfer, degree, windows, grid, channel);
    // Every failure check happens in the callers, so once running the splat always reports
    // success.
    return true;
}

} // namespace

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatMass(In<Real> const& mass, Container& grid, Topology& topology,
                                          Channel<Real>& channel, KVX::Object& object, Real inactiveScale) {
    // Returns false without touching grid, topology, channel or object when the degree is invalid
    // or mass does not cover the particles.
    if (!degreeIsValid() || !covers(mass)) return false;
    return runMassSplat(*this, m_scratch, degree, grid, topology, channel, object,
                        [&](BinRecord const* p, std::size_t count, Real* window, auto tag) {
                            addWeightedRuns<Real, decltype(tag)::value>(
                                p, count, window,
                                [&](BinRecord const& r) {
                                    // Inactive records still add mass, scaled by inactiveScale.
                                    // Unlike the momentum splats, a scale of zero does not skip
                                    // them here.
                                    return r.active() ? mass[r.particle] : mass[r.particle] * inactiveScale;
                                },
                                [&](BinRecord const& r) { prefetchElement(mass[r.particle]); });
                        });
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatMaskedMass(In<Real> const& mass, Uniform<unsigned int> const& mask,
                                                Container& grid, Topology& topology, Channel<Real>& channel,
                                                KVX::Object& object, Real inactiveScale) {
    if (!degreeIsValid()) return false;
    // An empty mask means no masking, so the unmasked splat runs and does its own covers(mass)
    // check.
    if (mask.size() == 0) return splatMass(mass, grid, topology, channel, object, inactiveScale);
    // The coverage checks come after the empty-mask shortcut, so an empty mask is never tested
    // with covers.
    if (!covers(mass) || !covers(mask)) return false;
    return runMassSplat(*this, m_scratch, degree, grid, topology, channel, object,
                        eachRecord([&](BinRecord const& r, Real* window, auto tag) {
                            Real const q = r.active() ? mass[r.particle] : mass[r.particle] * inactiveScale;
                            // Each record is added with its own mask value. The true template
                            // argument selects the masked path of addWeighted.
                            addWeighted<Real, decltype(tag)::value, true>(r, q, mask[r.particle], window);
                        }));
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatOne(Container& grid, Topology& topology, Channel<Real>& channel,
                                         KVX::Object& object) {
    if (!degreeIsValid()) return false;
    return runMassSplat(*this, m_scratch, degree, grid, topology, channel, object,
                        [&](BinRecord const* p, std::size_t count, Real* window, auto tag) {
                            // Each record adds weight 1 and no particle array is read, so there is
                            // no covers check and no prefetch.
                            addWeightedRuns<Real, decltype(tag)::value>(p, count, window,
                                                                         [](BinRecord const&) { return Real(1); });
                        });
}

template <class Traits, class Real>
bool KvxTransfer<Traits, Real>::splatTriangleArea(Container& grid, Topology& topology, Channel<Real>& channel,
                                                  KVX::Object& object) {
    if (!degreeIsValid()) return false;
    return runMassSplat(*this, m_scratch, degree, grid, topology, channel, object,
                        eachRecord([&](BinRecord const& r, Real* window, auto tag) {
                            constexpr int D = decltype(tag)::value;
                            constexpr int N = windowWidth(D);
                            // The offset slots of a triangle piece hold area * barycentric weights.
                            Real const q = (Real(r.offset.x) + Real(r.offset.y)) + Real(r.offset.z);
                            // The same q goes to every node of the (D+1)^3 block at the record's
                            // local corner, with no kernel weighting. For D = 2, 27 nodes each
                            // gain q.
                            for (int i = 0; i <= D; ++i)
                                for (int j = 0; j <= D; ++j)
                                    for (int k = 0; k <= D; ++k)
                                        window[windowIndex(N, r.lx() + i, r.ly() + j, r.lz() + k)] += q;
                        }));
}

// The members defined in this file, instantiated here and nowhere else (the class itself
// is instantiated in KvxTransfer.cpp).
#define MPM_INSTANTIATE_MEMBERS(Real) \
    template bool KvxTransfer<GridTraits, Real>::splatMass(In<Real> const& mass, Container& grid, \
        Topology& topology, Channel<Real>& channel, KVX::Object& object, Real inactiveScale); \
    template bool KvxTransfer<GridTraits, Real>::splatMaskedMass(In<Real> const& mass, \
        Uniform<unsigned int> const& mask, Container& grid, Topology& topology, Channel<Real>& channel, \
        KVX::Object& object, Real inactiveScale); \
    template bool KvxTransfer<GridTraits, Real>::splatOne(Container& grid, Topology& topology, \
        Channel<Real>& channel, KVX::Object& object); \
    template bool KvxTransfer<GridTraits, Real>::splatTriangleArea(Container& grid, Topology& topology, \
        Channel<Real>& channel, KVX::Object& object);
// Instantiates the four members for float and double Reals on GridTraits.
MPM_INSTANTIATE_MEMBERS(float)
MPM_INSTANTIATE_MEMBERS(double)
#undef MPM_INSTANTIATE_MEMBERS

} // namespace Tarnis
