// Tile sets: slot reuse, refinement, permutation, lookups and neighbours.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "kvx/TileTree.h"
#include "tests/support/ThreadCounts.h"

namespace {

using namespace KVX::TileTree3D;
using T55 = Traits<5, 5, 0, 1>;
using T24 = Traits<2, 4, 0, 1>;
using Grid = Container<T55>;
using Key = std::tuple<int, int, int, int>; // origin and level

// Exercises the tile container of the 5-wide, 13-level layout and, in two tests, the 4-wide
// collider layout. Tiles are addressed by a slot index per level. Removal clears a slot without
// shrinking the level, and later additions fill the lowest cleared slot before appending.
// Refinement, permutation, accessor lookups and neighbour queries are each checked, the lookups
// against a std::map from origin and level to slot that is kept in step with each change.
// presentTiles gathers what visitTiles reports as a set of origin-level keys, failing on a tile
// reported twice, absent, or at a level other than its index's, so containers can be compared as
// sets.
std::set<Key> presentTiles(Grid const& g) {
    std::set<Key> s;
    g.visitTiles([&](Tile const& t, TreeIndex i) {
        EXPECT_EQ(t.level, i.level);
        EXPECT_TRUE(t.present);
        EXPECT_TRUE(s.insert({t.origin.x, t.origin.y, t.origin.z, t.level}).second) << "tile listed twice";
    });
    return s;
}

// Builds removal or permutation lists with one entry per level of the 5-wide layout, all empty
// except the given level; removeTiles and permute take this per-level shape.
std::vector<std::vector<uint64_t>> lists(int level, std::vector<uint64_t> tiles) {
    std::vector<std::vector<uint64_t>> l(T55::kLevels);
    l[level] = std::move(tiles);
    return l;
}

TEST(KvxContainer, AddRemoveAndReuseSlots) {
    auto grid = Command::createContainer<5, 5, 0>("grid", 0.5f);
    EXPECT_TRUE(grid->empty());
    EXPECT_EQ(grid->voxelSize(), 0.5f);
    EXPECT_EQ(grid->name(), Helio::String("grid"));
    auto acc = grid->tileAccessor();
    // Voxels 0 and 2 share the leaf tile at -2; 3 starts the next one.
    TreeIndex a = acc.addTile(0, 0, 0, 12);
    // Leaf origins are -2 + 5k, so x = 2, y = -2 and z = 1 all round to -2, the tile of (0,0,0);
    // addTile returns that existing slot instead of adding a duplicate.
    EXPECT_EQ(acc.addTile(2, -2, 1, 12).index, a.index);
    TreeIndex b = acc.addTile(3, 0, 0, 12);
    TreeIndex c = acc.addTile(-3, 0, 0, 12);
    // Each level numbers its slots on its own, so the root tile at level 0 also gets slot 0.
    TreeIndex root = acc.addTile(0, 0, 0, 0);
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(b.index, 1u);
    EXPECT_EQ(c.index, 2u);
    EXPECT_EQ(root.index, 0u);
    EXPECT_EQ(grid->tileCount(12), 3u);
    EXPECT_EQ(grid->tileCount(0), 1u);
    EXPECT_EQ(grid->tile(b).origin, (Korvex::Math::int3{3, -2, -2}));
    EXPECT_EQ(grid->tile(c).origin, (Korvex::Math::int3{-7, -2, -2}));
    EXPECT_EQ(grid->tile(root).origin, (Korvex::Math::int3{-610351562, -610351562, -610351562}));
    EXPECT_FALSE(grid->empty());
    // 610351563 is one past the largest coordinate the root covers, so addTile throws instead of
    // creating a tile.
    EXPECT_THROW(acc.addTile(610351563, 0, 0, 12), std::out_of_range);

    // Removing slots 0 and 1 (plus an empty and an out-of-range number, ignored).
    TileSetChange removed;
    // Slot 1 listed twice is reported once and slot 99, beyond the three slots, not at all;
    // removed records the slots actually cleared, in the order first met.
    grid->removeTiles(lists(12, {1, 0, 1, 99}), removed, true);
    ASSERT_EQ(removed.perLevel.size(), size_t(T55::kLevels));
    EXPECT_EQ(removed.perLevel[12], (std::vector<uint64_t>{1, 0}));
    // The level keeps all three slots; presentTileCount counts only the surviving slot 2.
    EXPECT_EQ(grid->tileCount(12), 3u);
    EXPECT_FALSE(grid->tile({0, 12}).present);
    EXPECT_FALSE(grid->tile({1, 12}).present);
    EXPECT_EQ(grid->presentTileCount(12), 1u);
    auto fresh = grid->constTileAccessor();
    // A removed tile is not found by a fresh accessor, while slot 2 keeps its number.
    EXPECT_EQ(fresh.tileImpl(0, 0, 0, 12), -1);
    EXPECT_EQ(fresh.tileImpl(-3, 0, 0, 12), 2);

    // New tiles take the lowest empty slot first, then append.
    auto acc2 = grid->tileAccessor();
    // Slot 0 is reused first, then slot 1; with slot 2 occupied and no holes left, the third tile
    // is appended as slot 3. (50,50,50) rounds to 48 = -2 + 5 * 10 on each axis.
    EXPECT_EQ(acc2.addTile(50, 50, 50, 12).index, 0u);
    EXPECT_EQ(acc2.addTile(3, 0, 0, 12).index, 1u);
    EXPECT_EQ(acc2.addTile(100, 0, 0, 12).index, 3u);
    EXPECT_EQ(grid->tile({0, 12}).origin, (Korvex::Math::int3{48, 48, 48}));
    EXPECT_TRUE(grid->tile({0, 12}).present);
    // (4,-1,2) rounds to origin (3,-2,-2), the tile re-added in slot 1.
    EXPECT_EQ(grid->constTileAccessor().tileImpl(4, -1, 2, 12), 1);

    // Removing everything keeps the slots but leaves the grid empty.
    grid->removeTiles(lists(12, {0, 1, 2, 3}), removed, false);
    grid->removeTiles(lists(0, {0}), removed, false);
    EXPECT_TRUE(grid->empty());
    EXPECT_EQ(grid->tileCount(12), 4u);
}

TEST(KvxContainer, RefineAddsMissingTilesOnce) {
    Grid a("a", 1.0f), b("b", 1.0f);
    auto aa = a.tileAccessor();
    auto ba = b.tileAccessor();
    // a holds leaf tiles at x = 0..25 (origins -2, 3, ..., 23); b holds x = 15..45 in slots 0 to
    // 6, plus a root and a level-11 tile.
    for (int i = 0; i < 6; ++i) aa.addTile(5 * i, 0, 0, 12);
    for (int i = 3; i < 10; ++i) ba.addTile(5 * i, 0, 0, 12);
    ba.addTile(0, 0, 0, 0);
    ba.addTile(0, 0, 0, 11);
    // An empty slot in b must not come across.
    TileSetChange removed;
    b.removeTiles(lists(12, {6}), removed, false); // origin 43

    // Taken after the removal, so b's cleared slot is not part of the union.
    std::set<Key> expected = presentTiles(a);
    for (Key const& k : presentTiles(b)) expected.insert(k);
    // Copied before refine so the checks below can show the copy shares no tile storage with a.
    Grid copy(a);
    a.refine(b, nullptr, false);
    EXPECT_EQ(presentTiles(a), expected);
    EXPECT_EQ(a.tileCount(12), 6u + 3u); // 30, 35, 40 new; 15, 20, 25 already there
    EXPECT_EQ(a.tileCount(0), 1u);
    EXPECT_EQ(a.tileCount(11), 1u);
    // Refining again, or with itself, changes nothing.
    a.refine(b, nullptr, true);
    a.refine(a, nullptr, true);
    EXPECT_EQ(presentTiles(a), expected);
    EXPECT_EQ(a.tileCount(12), 9u);
    // The copy was deep.
    EXPECT_EQ(copy.tileCount(12), 6u);
    EXPECT_EQ(copy.constTileAccessor().tileImpl(30, 0, 0, 12), -1);
    // Round trip: b refined by a holds the same set.
    b.refine(a, nullptr, false);
    EXPECT_EQ(presentTiles(b), expected);
}

// Random tile sets against a plain map, with and without the neighbour table, through
// removals, additions and a permutation.
class KvxLookup : public ::testing::TestWithParam<bool> {};

// Checks three ways: each map entry is a present tile at its slot with the right origin; 4000
// random points (level 11 for each third) look up the slot the map predicts, or -1; and for each
// tile all 27 offsets, (0,0,0) included, find the tile one tile width away, or -1.
void checkAgainstMap(Grid const& grid, std::map<Key, uint64_t> const& reference, TestSupport::Random& rng) {
    ASSERT_EQ(presentTiles(grid).size(), reference.size());
    for (auto const& [k, t] : reference) {
        Tile const& tile = grid.tile({t, std::get<3>(k)});
        EXPECT_TRUE(tile.present);
        EXPECT_EQ(tile.origin, (Korvex::Math::int3{std::get<0>(k), std::get<1>(k), std::get<2>(k)}));
    }
    auto acc = grid.constTileAccessor();
    for (int i = 0; i < 4000; ++i) {
        int const level = i % 3 == 0 ? 11 : 12;
        int x = int(rng.below(80)) - 40, y = int(rng.below(80)) - 40, z = int(rng.below(30)) - 15;
        // Runs of lookups in one tile exercise the cache.
        for (int rep = 0; rep < 3; ++rep, x += rep % 2) {
            Key const k{T55::origin(x, level), T55::origin(y, level), T55::origin(z, level), level};
            auto it = reference.find(k);
            EXPECT_EQ(acc.tileImpl(x, y, z, level), it == reference.end() ? -1 : int64_t(it->second));
        }
    }
    for (auto const& [k, t] : reference) {
        int const level = std::get<3>(k);
        int64_t const w = T55::tileWidth(level);
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    // Neighbour origins are offset by whole tile widths: 5 at level 12, 25 at
                    // level 11.
                    Key const n{int(std::get<0>(k) + dx * w), int(std::get<1>(k) + dy * w), int(std::get<2>(k) + dz * w),
                                level};
                    auto it = reference.find(n);
                    EXPECT_EQ(acc.tileNeighbor({t, level}, dx, dy, dz), it == reference.end() ? -1 : int64_t(it->second));
                }
    }
}

TEST_P(KvxLookup, MatchesBruteForce) {
    TestSupport::Random rng(GetParam() ? 7 : 8);
    Grid grid("g", 1.0f);
    std::map<Key, uint64_t> reference;
    auto add = [&](int n) {
        auto acc = grid.tileAccessor();
        for (int i = 0; i < n; ++i) {
            // Random points can land in an existing tile; addTile then returns its slot and the
            // map entry is rewritten with it.
            int const level = i % 5 == 0 ? 11 : 12;
            int const x = int(rng.below(80)) - 40, y = int(rng.below(80)) - 40, z = int(rng.below(30)) - 15;
            TreeIndex t = acc.addTile(x, y, z, level);
            reference[{T55::origin(x, level), T55::origin(y, level), T55::origin(z, level), level}] = t.index;
        }
    };
    add(600);
    // The table is built before any removal or addition, so the later checks also cover keeping it
    // current through removeTiles and addTile.
    if (GetParam()) grid.precomputeTileNeighbors();
    checkAgainstMap(grid, reference, rng);

    // Remove about a third (neighbour table kept current), then add more into the holes.
    std::vector<std::vector<uint64_t>> drop(T55::kLevels);
    for (auto it = reference.begin(); it != reference.end();) {
        if (rng.below(3) == 0) {
            drop[std::get<3>(it->first)].push_back(it->second);
            it = reference.erase(it);
        } else {
            ++it;
        }
    }
    TileSetChange removed;
    grid.removeTiles(drop, removed, true);
    checkAgainstMap(grid, reference, rng);
    add(300);
    checkAgainstMap(grid, reference, rng);

    // Reverse every level: lookups and neighbours follow the new numbering.
    std::vector<std::vector<uint64_t>> order(T55::kLevels);
    for (int l = 0; l < T55::kLevels; ++l)
        for (uint64_t i = grid.tileCount(l); i-- > 0;) order[l].push_back(i);
    grid.permute(order);
    // New slot i takes old slot order[i] = n - 1 - i, so an old slot t moves to n - 1 - t.
    for (auto& [k, t] : reference) t = grid.tileCount(std::get<3>(k)) - 1 - t;
    checkAgainstMap(grid, reference, rng);
    // Holes are still reused lowest first after the permutation (or, with none left, a slot is appended).
    TileSetChange more;
    // Only the level-12 list is non-empty. Slot 3 is empty afterwards whether or not it already
    // was, which bounds the lowest empty slot by 3.
    grid.removeTiles({{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {7, 3}}, more, false);
    uint64_t lowestEmpty = 0;
    while (lowestEmpty < grid.tileCount(12) && grid.tile({lowestEmpty, 12}).present) ++lowestEmpty;
    EXPECT_LE(lowestEmpty, 3u);
    // (1000,1000,1000) is far from every sampled point, so it is a new tile and must land in the
    // lowest empty slot.
    EXPECT_EQ(grid.tileAccessor().addTile(1000, 1000, 1000, 12).index, lowestEmpty);
}

INSTANTIATE_TEST_SUITE_P(NeighbourTable, KvxLookup, ::testing::Bool());

TEST(KvxContainer, PermuteRoundTripAndBadOrders) {
    Grid grid("g", 1.0f);
    auto acc = grid.tileAccessor();
    for (int i = 0; i < 5; ++i) acc.addTile(5 * i, 0, 0, 12);
    std::vector<Tile> before;
    for (uint64_t t = 0; t < 5; ++t) before.push_back(grid.tile({t, 12}));

    std::vector<uint64_t> const p{3, 0, 4, 1, 2};
    std::vector<uint64_t> inverse(5);
    // inverse[p[i]] = i gives {1, 3, 4, 0, 2}; permuting by p and then by inverse restores the
    // first order.
    for (uint64_t i = 0; i < 5; ++i) inverse[p[i]] = i;
    grid.permute(lists(12, p));
    // permute(p) puts old slot p[i] into slot i, e.g. slot 0 now holds the tile from slot 3.
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(grid.tile({i, 12}).origin, before[p[i]].origin);
    grid.permute(lists(12, inverse));
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(grid.tile({i, 12}).origin, before[i].origin);

    // Bad orders throw and change nothing.
    for (auto bad : {std::vector<uint64_t>{0, 1, 2, 3}, std::vector<uint64_t>{0, 1, 2, 3, 3},
                     std::vector<uint64_t>{0, 1, 2, 3, 5}}) {
        // The orders are too short, repeat slot 3, and name slot 5 of five; each must throw and
        // keep tiles and lookups as they were.
        EXPECT_THROW(grid.permute(lists(12, bad)), std::invalid_argument);
        for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(grid.tile({i, 12}).origin, before[i].origin);
        // x = 10 rounds to origin 8, the third tile added, still in slot 2.
        EXPECT_EQ(grid.constTileAccessor().tileImpl(10, 0, 0, 12), 2);
    }
    EXPECT_THROW(grid.permute(std::vector<std::vector<uint64_t>>(T55::kLevels + 1)), std::invalid_argument);
}

TEST(KvxContainer, WorldSpaceHelpers) {
    Grid grid("g", 0.25f);
    // World space is the voxel coordinate times the voxel size: 4 * 0.25 = 1, -8 * 0.25 = -2.
    EXPECT_EQ(grid.toWorldSpace({4, -8, 1}), (Korvex::Math::float3{1.0f, -2.0f, 0.25f}));
    EXPECT_FLOAT_EQ(grid.worldSpaceTileVoxelDiagonal(12), 0.25f * std::sqrt(3.0f));
    // A level-11 voxel is 25 / 5 = 5 leaf voxels wide, so its diagonal is five times the leaf one.
    EXPECT_FLOAT_EQ(grid.worldSpaceTileVoxelDiagonal(11), 5 * 0.25f * std::sqrt(3.0f));
    Container<T24> collider("c", 2.0f);
    EXPECT_FLOAT_EQ(collider.worldSpaceTileVoxelDiagonal(28), 2.0f * std::sqrt(3.0f));
    // A collider level-26 tile is 16 wide with 4 voxels a side, so one voxel is 4 leaf voxels and
    // the diagonal is 2 * 4 * sqrt(3).
    EXPECT_FLOAT_EQ(collider.worldSpaceTileVoxelDiagonal(26), 8.0f * std::sqrt(3.0f));
}

TEST(KvxContainer, ColliderLayoutNeighbours) {
    Container<T24> grid("c", 1.0f);
    auto acc = grid.tileAccessor();
    // Collider leaf origins are multiples of 4: a at (0,0,0), b at (4,4,0), c at (-4,0,0).
    TreeIndex a = acc.addTile(0, 0, 0, 28);
    TreeIndex b = acc.addTile(4, 4, 0, 28);
    TreeIndex c = acc.addTile(-1, 0, 0, 28);
    for (bool table : {false, true}) {
        if (table) grid.precomputeTileNeighbors();
        auto r = grid.constTileAccessor();
        EXPECT_EQ(r.tileNeighbor(a, 1, 1, 0), int64_t(b.index));
        EXPECT_EQ(r.tileNeighbor(b, -1, -1, 0), int64_t(a.index));
        EXPECT_EQ(r.tileNeighbor(a, -1, 0, 0), int64_t(c.index));
        EXPECT_EQ(r.tileNeighbor(a, 0, 0, 0), int64_t(a.index));
        // One step up in x and y from c is the tile at (0,4,0), which was never added.
        EXPECT_EQ(r.tileNeighbor(c, 1, 1, 0), -1);
        EXPECT_EQ(r.tileImpl(3, 3, 3, 28), int64_t(a.index));
        EXPECT_EQ(r.tileImpl(-4, 3, 3, 28), int64_t(c.index));
    }
}

} // namespace
