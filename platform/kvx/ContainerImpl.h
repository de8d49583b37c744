/*
 * Implements Container's slot bookkeeping. insertTile and eraseTile keep each level's tile vector,
 * origin hash, min-heap of empty slots and present count in step. Once precomputeTileNeighbors has
 * run, linkLeaf and unlinkLeaf keep the leaf neighbour table symmetric. removeTiles and refine are
 * the batch entry points: when flagged, each bumps the change serial, records its own tile lists
 * and clears the other record. permute checks every list before touching any level, then rebuilds
 * slots, hash, free heap, neighbour table and recorded lists together.
 */
#pragma once
// Tile set changes of Container: the parts too long for the class body.
#include "kvx/Container.h"

namespace KVX {
namespace TileTree3D {

template <class TraitsT>
uint64_t Container<TraitsT>::insertTile(Int3 const& o, int level, bool* added) {
    Level& l = m_levels[level];
    int64_t const found = l.hash.find(o.x, o.y, o.z);
    // refine reads this flag so that it records only tiles that took a new slot.
    if (added) *added = found < 0;
    if (found >= 0) return uint64_t(found);
    uint64_t slot;
    // The slot is overwritten whole. With free slots {5, 2}, pop_heap with std::greater moves 2 to
    // the back, so slot 2 is reused.
    if (!l.freeSlots.empty()) {
        std::pop_heap(l.freeSlots.begin(), l.freeSlots.end(), std::greater<uint64_t>());
        slot = l.freeSlots.back();
        l.freeSlots.pop_back();
        l.tiles[slot] = Tile{o, level, true};
    } else {
        slot = l.tiles.size();
        // Slots are kept as uint32 in the hash and int32 in the neighbour table, hence the cap;
        // the throw comes before anything changes.
        if (slot >= uint64_t(INT32_MAX)) throw std::length_error("too many tiles in one level");
        l.tiles.push_back(Tile{o, level, true});
    }
    l.hash.insert(o.x, o.y, o.z, uint32_t(slot));
    ++l.present;
    if (level == kLeafLevel && m_hasNeighbors) linkLeaf(slot);
    return slot;
}

template <class TraitsT>
void Container<TraitsT>::eraseTile(uint64_t slot, int level) {
    Level& l = m_levels[level];
    Tile& t = l.tiles[slot];
    // The row still lists the neighbours here, so their back entries can be cleared.
    if (level == kLeafLevel && m_hasNeighbors) unlinkLeaf(slot);
    l.hash.erase(t.origin.x, t.origin.y, t.origin.z);
    t.present = false;
    --l.present;
    // The slot stays in tiles with present = false, so storage indexed by slot keeps its place
    // until insertTile reuses the lowest free slot.
    l.freeSlots.push_back(slot);
    std::push_heap(l.freeSlots.begin(), l.freeSlots.end(), std::greater<uint64_t>());
}

// Fills the row of a new leaf tile and points its present neighbours back at it.
template <class TraitsT>
void Container<TraitsT>::linkLeaf(uint64_t slot) {
    std::size_t const slots = m_levels[kLeafLevel].tiles.size();
    // The table grows only when a slot was appended; a reused slot already has a row.
    if (m_neighbors.size() < slots * kNeighbors) m_neighbors.resize(slots * kNeighbors, -1);
    TreeIndex const t{slot, kLeafLevel};
    int32_t* row = m_neighbors.data() + slot * kNeighbors;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                int const k = neighborSlot(dx, dy, dz);
                int64_t const n = neighborByHash(t, dx, dy, dz);
                row[k] = int32_t(n);
                // Opposite offsets mirror: neighborSlot(-dx,-dy,-dz) = 26 - k. For (1,0,0), k = 14
                // and the back entry in the neighbour's row is 12, which is (-1,0,0). The centre k
                // = 13 names the tile itself.
                if (n >= 0) m_neighbors[uint64_t(n) * kNeighbors + (kNeighbors - 1 - k)] = int32_t(slot);
            }
}

template <class TraitsT>
void Container<TraitsT>::unlinkLeaf(uint64_t slot) {
    int32_t* row = m_neighbors.data() + slot * kNeighbors;
    for (int k = 0; k < kNeighbors; ++k) {
        int32_t const n = row[k];
        // The self entry is skipped, and the row itself is cleared on the next line.
        if (n >= 0 && uint64_t(n) != slot) m_neighbors[uint64_t(n) * kNeighbors + (kNeighbors - 1 - k)] = -1;
        row[k] = -1;
    }
}

template <class TraitsT>
void Container<TraitsT>::removeTiles(std::vector<std::vector<uint64_t>> const& lists, TileSetChange& removed,
                                     bool flag) {
    TileSetChange out;
    out.perLevel.resize(kLevels);
    // Lists beyond kLevels are ignored, and levels without a list are untouched.
    int const levels = int(std::min<std::size_t>(lists.size(), kLevels));
    for (int l = 0; l < levels; ++l) {
        Level const& level = m_levels[l];
        for (uint64_t t : lists[l]) {
            // A number listed twice finds its slot already empty the second time, so each removed
            // tile appears once in out.
            if (t >= level.tiles.size() || !level.tiles[t].present) continue;
            eraseTile(t, l);
            out.perLevel[l].push_back(t);
        }
    }
    if (flag) {
        ++m_changeSerial;
        m_lastRemoved = out;
        for (auto& l : m_lastAdded.perLevel) l.clear();
    }
    removed = std::move(out);
}

template <class TraitsT>
void Container<TraitsT>::refine(Container const& other, void* /*unused*/, bool flag) {
    TileSetChange added;
    added.perLevel.resize(kLevels);
    // Refining with itself adds nothing, yet a flagged call still bumps the serial and records an
    // empty addition.
    if (&other != this) {
        for (int l = 0; l < kLevels; ++l)
            for (Tile const& t : other.m_levels[l].tiles) {
                if (!t.present) continue;
                bool isNew = false;
                // other's slot numbers are not kept; each tile lands in this container's lowest
                // empty slot or at the end.
                uint64_t const slot = insertTile(t.origin, l, &isNew);
                if (isNew) added.perLevel[l].push_back(slot);
            }
    }
    if (flag) {
        ++m_changeSerial;
        m_lastAdded = std::move(added);
        for (auto& l : m_lastRemoved.perLevel) l.clear();
    }
}

template <class TraitsT>
void Container<TraitsT>::precomputeTileNeighbors() {
    Level const& leaf = m_levels[kLeafLevel];
    // Rows of empty slots stay all -1; slot s owns entries s*27 to s*27+26.
    m_neighbors.assign(leaf.tiles.size() * kNeighbors, -1);
    for (uint64_t s = 0; s < leaf.tiles.size(); ++s) {
        if (!leaf.tiles[s].present) continue;
        int32_t* row = m_neighbors.data() + s * kNeighbors;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    row[neighborSlot(dx, dy, dz)] = int32_t(neighborByHash({s, kLeafLevel}, dx, dy, dz));
    }
    m_hasNeighbors = true;
}

template <class TraitsT>
void Container<TraitsT>::permute(std::vector<std::vector<uint64_t>> const& order) {
    // Every check runs before any level changes, so a throw leaves the container as it was.
    if (order.size() > std::size_t(kLevels)) throw std::invalid_argument("permute: more lists than levels");
    for (std::size_t l = 0; l < order.size(); ++l) {
        std::vector<uint64_t> const& o = order[l];
        if (o.empty()) continue;
        std::size_t const n = m_levels[l].tiles.size();
        if (o.size() != n) throw std::invalid_argument("permute: list length differs from the tile count");
        std::vector<bool> seen(n, false);
        for (uint64_t t : o) {
            if (t >= n || seen[t]) throw std::invalid_argument("permute: list is not a permutation");
            seen[t] = true;
        }
    }
    std::vector<uint32_t> newSlot;
    auto renumber = [&](std::vector<uint64_t>& list) {
        for (uint64_t& t : list) t = newSlot[t];
    };
    for (std::size_t l = 0; l < order.size(); ++l) {
        std::vector<uint64_t> const& o = order[l];
        if (o.empty()) continue;
        Level& level = m_levels[l];
        std::size_t const n = o.size();
        // newSlot maps old to new: order [2,0,1] puts old tiles 2,0,1 in slots 0,1,2, giving
        // newSlot = [1,2,0].
        newSlot.assign(n, 0);
        std::vector<Tile> tiles(n);
        for (std::size_t i = 0; i < n; ++i) {
            tiles[i] = level.tiles[o[i]];
            newSlot[o[i]] = uint32_t(i);
        }
        level.tiles.swap(tiles);
        level.hash.remapSlots([&](uint32_t s) { return newSlot[s]; });
        // Empty slots move too, so the free heap is rebuilt from their new positions.
        level.freeSlots.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (!level.tiles[i].present) level.freeSlots.push_back(i);
        std::make_heap(level.freeSlots.begin(), level.freeSlots.end(), std::greater<uint64_t>());
        if (int(l) == kLeafLevel && m_hasNeighbors) {
            std::vector<int32_t> table(n * kNeighbors, -1);
            for (std::size_t i = 0; i < n; ++i)
                for (int k = 0; k < kNeighbors; ++k) {
                    // Row i is old row o[i] with every neighbour number translated through
                    // newSlot.
                    int32_t const old = m_neighbors[o[i] * kNeighbors + k];
                    table[i * kNeighbors + k] = old < 0 ? -1 : int32_t(newSlot[uint64_t(old)]);
                }
            m_neighbors.swap(table);
        }
        // Recorded lists of this level are renumbered so they name the new slots.
        renumber(m_lastAdded.perLevel[l]);
        renumber(m_lastRemoved.perLevel[l]);
    }
}

} // namespace TileTree3D
} // namespace KVX
