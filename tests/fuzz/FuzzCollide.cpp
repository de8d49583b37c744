// Fuzz target: grid velocity collision and particle collision against collider objects
// decoded by ColliderDecoder (volumes of either layout with missing, mistyped or broken
// channels and properties, colliders without volume or id), on grids whose mass and
// velocity channels may lack storage for some tiles, and on particle views of arbitrary
// block layouts, each view possibly short by an element or a block. Every call must keep
// its promises: voxels and particles it may not touch keep their bits, a refused call or
// one without a usable collider changes nothing, tame inputs give finite results, and the
// result does not depend on the number of threads.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mpm/collision/CollideParticles.h"
#include "mpm/collision/CollideVelocity.h"
#include "tests/fuzz/FuzzColliders.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/support/ThreadCounts.h"
#include "tests/support/Views.h"

namespace FuzzSupport {
namespace {

using Korvex::Math::float3;
using L55 = Tarnis::ColliderLayout55;
using GridContainer = KVX::TileTree3D::Container<L55>;
template <class T>
using GridChannel = KVX::TileTree3D::Channel<L55, T, 5, 0>;
using TestSupport::BlockedData;

// Voxel masses below the smallest normal float, or NaN, count as massless in the per-voxel check.
constexpr float kTiny = Tarnis::kSmallestNormal;
constexpr int kLeaf = L55::kLeafLevel;

bool finite(float3 const& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Bitwise comparison treats identical NaNs as equal and tells +0 from -0.
template <class T>
bool sameBits(T const& a, T const& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}
template <class T>
bool sameBits(std::vector<T> const& a, std::vector<T> const& b) {
    // Vectors match only with equal sizes; two empty vectors match without calling memcmp.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// ---------------------------------------------------------------------------------------
// The collider add rules every call relies on.

/// Adds every collider to `set`: a collider the decoder knows to be unusable is refused,
/// and a refused one leaves every cache as it was.
template <class Set>
void addAll(Set& set, ColliderArray const& colliders, std::vector<ColliderFacts> const& facts, bool particles,
            char const* what) {
    for (std::size_t i = 0; i < colliders.size(); ++i) {
        // Cache sizes are captured before each add so a refused add can be checked for leaving no
        // entries.
        std::size_t caches[3] = {set.cache55.size(), set.cache24.size(), 0};
        // ParticleColliders has no aligned cache, so its third count stays 0; if constexpr keeps
        // the member access out of that instantiation.
        if constexpr (!std::is_same_v<Set, Tarnis::ParticleColliders<float>>) caches[2] = set.alignedCache.size();
        bool const added = set.add(colliders[i]);
        // A collider is unusable when null or without a volume; for particles, also when it has no
        // id.
        bool const unusable = !colliders[i] || !facts[i].hasVolume || (particles && !facts[i].hasId);
        if (unusable) check(!added, std::string(what) + ": a collider without a volume container (or id) was added");
        if (!added) {
            bool kept = set.cache55.size() == caches[0] && set.cache24.size() == caches[1];
            if constexpr (!std::is_same_v<Set, Tarnis::ParticleColliders<float>>)
                kept = kept && set.alignedCache.size() == caches[2];
            check(kept, std::string(what) + ": a refused collider left entries in a cache");
        }
        // After any add, accepted or not, neither cache may keep pending entries.
        check(set.cache55.pending() == 0 && set.cache24.pending() == 0, std::string(what) + ": cache entries pending");
    }
}

// ---------------------------------------------------------------------------------------
// Grid velocity collision.

struct Grid {
    Helio::MutablePtr<GridContainer> container;
    std::unique_ptr<GridChannel<float>> mass;
    std::unique_ptr<GridChannel<float3>> velocity;
};

/// A grid of 1 to 5 tiles; the mass or velocity channel may miss the tiles added after it,
/// have another value count per tile, or no leaf storage.
Grid grid(FuzzInput& in, float h, bool tame) {
    Grid g;
    // Leaf tiles hold 5 × 5 × 5 = 125 voxels, which the index decomposition and the 125-value
    // checks below rely on.
    g.container = KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", h);
    auto addTiles = [&](std::size_t n) {
        auto accessor = g.container->tileAccessor();
        for (std::size_t t = 0; t < n; ++t) {
            // About one tile in 16 is added one level above the leaf level.
            int const level = in.byte() % 16 == 15 ? kLeaf - 1 : kLeaf;
            accessor.addTile(centred(in, 12), centred(in, 12), centred(in, 12), level);
        }
    };
    addTiles(in.range(1, 3));
    uint8_t const massMode = in.byte() % 16, velocityMode = in.byte() % 16;
    // Mode 15 creates the channel before the second batch of tiles, so it may lack storage for
    // them.
    if (massMode == 15) g.mass = std::make_unique<GridChannel<float>>("mass", 0.0f, *g.container);
    if (velocityMode == 15) g.velocity = std::make_unique<GridChannel<float3>>("velocity", float3{0, 0, 0}, *g.container);
    addTiles(in.range(0, 2));
    // One draw in four skips the neighbour precomputation.
    if (in.byte() % 4 != 3) g.container->precomputeTileNeighbors();
    if (!g.mass) g.mass = std::make_unique<GridChannel<float>>("mass", 0.0f, *g.container);
    if (!g.velocity) g.velocity = std::make_unique<GridChannel<float3>>("velocity", float3{0, 0, 0}, *g.container);
    // Mode 14 resizes the channel to 0 to 200 values, and mode 13 stops mass storage above the
    // leaf level; either leaves tiles without full storage.
    if (massMode == 14) g.mass->resize(in.range(0, 200));
    if (velocityMode == 14) g.velocity->resize(in.range(0, 200));
    if (massMode == 13) g.mass->setMaxDepth(kLeaf - 1);

    // Unit mass with a few voxels massless, below the smallest normal float or odd.
    float const c[4] = {tame ? in.plainFloat(4) : in.interestingFloat(4), in.plainFloat(0.5f), in.plainFloat(0.5f),
                        in.plainFloat(0.5f)};
    std::size_t const pokes = in.range(0, 8);
    std::vector<std::pair<uint32_t, float>> massPokes;
    // Up to 8 voxel indices (0 to 124) get an odd mass in every leaf tile; an index past a resized
    // tile's size is skipped.
    for (std::size_t i = 0; i < pokes; ++i) {
        static float const odd[] = {0.0f, 1e-39f, -1.0f, std::nanf(""), kTiny, 1e30f, 0.5f, 2.0f};
        massPokes.push_back({in.range(0, 124), odd[in.byte() % 8]});
    }
    for (std::size_t t = 0; t < g.container->tileCount(kLeaf); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, kLeaf};
        auto m = g.mass->tileData(index);
        auto v = g.velocity->tileData(index);
        auto const& o = g.container->tile(index).origin;
        // Every voxel first gets mass 1, so only the poked voxels are odd.
        for (std::size_t i = 0; i < m.size; ++i) m[i] = 1.0f;
        for (auto const& [at, value] : massPokes)
            if (at < m.size) m[at] = value;
        for (std::size_t i = 0; i < v.size; ++i) {
            // Voxel i sits at x = i % 5, y = (i / 5) % 5 and z = i / 25 from the tile origin; e.g.
            // i = 37 gives (2, 2, 1).
            int const x = o.x + int(i % 5), y = o.y + int(i / 5 % 5), z = o.z + int(i / 25);
            v[i] = float3{c[0] + c[1] * float(x), c[0] * 0.5f + c[2] * float(y), c[3] * float(z) - c[0]};
        }
        // In untamed runs, one leaf tile in four gets a single voxel with interesting x and z
        // components.
        if (!tame && v.size > 0 && in.byte() % 4 == 3) v[in.range(0, uint32_t(v.size - 1))] = float3{in.interestingFloat(), 0, in.interestingFloat()};
    }
    return g;
}

/// Every stored velocity value, tile by tile over all levels.
std::vector<float3> velocityBits(Grid const& g) {
    // All stored velocity values are concatenated, level by level in tile order, so whole channels
    // compare bit for bit.
    std::vector<float3> out;
    for (int level = 0; level <= kLeaf; ++level)
        for (std::size_t t = 0; t < g.velocity->storedTileCount(level); ++t) {
            auto const d = std::as_const(*g.velocity).tileData({t, level});
            out.insert(out.end(), d.data, d.data + d.size);
        }
    return out;
}

void runGrid(FuzzInput& in, bool tame) {
    static float const spacings[] = {0.5f, 0.25f, 1.0f, 0.1f};
    // Tame runs, and three in four others, take a table spacing. The rest take an interesting
    // float, which may be non-positive or NaN; the decoder then gets 0.5.
    float const h = tame || in.byte() % 4 != 3 ? spacings[in.byte() % 4] : in.interestingFloat(2.0f);
    ColliderDecoder decoder(in, tame);
    std::vector<ColliderFacts> facts;
    ColliderArray const colliders = decoder.colliders(std::isfinite(h) && h > 0 ? h : 0.5f, facts);
    Grid g = grid(in, h, tame);
    bool const friction = in.boolean();
    float const time = tame ? in.plainFloat(2.0f) : in.interestingFloat(2.0f);
    // The reserved argument is arbitrary; no check depends on its value.
    float const reserved = in.interestingFloat();

    bool anyUsable = false;
    // The set matching the friction flag is built only to learn whether any collider is usable;
    // collideVelocity itself receives the raw array.
    if (friction) {
        Tarnis::Colliders<1, float, L55> set(Tarnis::GridToWorld{h}, h);
        addAll(set, colliders, facts, false, "Colliders::add");
        anyUsable = !set.empty();
    } else {
        Tarnis::Colliders<0, float, L55> set(Tarnis::GridToWorld{h}, h);
        addAll(set, colliders, facts, false, "Colliders::add");
        anyUsable = !set.empty();
    }

    // The copy serves the per-voxel comparison and is restored before the one-thread rerun.
    GridChannel<float3> const before = *g.velocity;
    std::vector<float3> const beforeBits = velocityBits(g);
    Tarnis::collideVelocity<float, L55>(friction, reserved, time, *g.container, *g.mass, *g.velocity, colliders);
    std::vector<float3> const afterBits = velocityBits(g);
    // Collision may change values but never the amount of stored velocity data.
    check(afterBits.size() == beforeBits.size(), "collideVelocity: velocity storage changed");
    if (!anyUsable)
        check(sameBits(afterBits, beforeBits),
              "collideVelocity: no usable collider but velocities changed");

    for (int level = 0; level <= kLeaf; ++level)
        for (std::size_t t = 0; t < g.velocity->storedTileCount(level); ++t) {
            KVX::TileTree3D::TreeIndex const index{t, level};
            auto const was = before.tileData(index);
            auto const now = std::as_const(*g.velocity).tileData(index);
            auto const mass = std::as_const(*g.mass).tileData(index);
            // Only present leaf tiles with 125 mass values and 125 velocity values may change.
            bool const collided = level == kLeaf && t < g.container->tileCount(level) &&
                                  g.container->tile(index).present && mass.size == 125 && now.size == 125;
            for (std::size_t i = 0; i < now.size; ++i) {
                // The negated comparison also treats NaN masses as massless.
                if (!collided || !(mass[i] >= kTiny)) {
                    check(sameBits(was[i], now[i]), collided ? "collideVelocity: a voxel without mass changed"
                                                             : "collideVelocity: a tile without full storage changed");
                    continue;
                }
                // With tame inputs, a finite velocity at a massive voxel must stay finite.
                if (tame && finite(was[i]))
                    check(finite(now[i]), "collideVelocity: finite velocity against tame colliders became " +
                                              std::to_string(now[i].x) + " " + std::to_string(now[i].y) + " " +
                                              std::to_string(now[i].z));
            }
        }

    // One thread gives the same bits.
    if (anyUsable) {
        *g.velocity = before;
        // Rerunning on one thread from the restored copy must reproduce the multithreaded bits.
        TestSupport::withThreads(1, [&] {
            Tarnis::collideVelocity<float, L55>(friction, reserved, time, *g.container, *g.mass, *g.velocity,
                                                colliders);
        });
        std::vector<float3> const single = velocityBits(g);
        check(sameBits(single, afterBits),
              "collideVelocity: another result on one thread");
    }
}

// ---------------------------------------------------------------------------------------
// Particle collision.

/// How a per-particle view relates to the positions' blocks.
enum class Fit { Same, ShortElement, ShortBlock, LongElement, ExtraBlock, Absent };

/// The positions' layout changed by `fit` (what the view holds).
std::vector<std::size_t> fitted(std::vector<std::size_t> sizes, Fit fit) {
    // On top of the two short fits: LongElement adds one element to the first block, ExtraBlock
    // appends a block of 2, and Absent empties the layout.
    switch (fit) {
    case Fit::ShortBlock:
        if (!sizes.empty()) sizes.pop_back();
        break;
    case Fit::ShortElement:
        for (std::size_t b = sizes.size(); b-- > 0;)
            if (sizes[b] > 0) {
                --sizes[b];
                break;
            }
        break;
    case Fit::LongElement:
        if (!sizes.empty()) ++sizes.front();
        break;
    case Fit::ExtraBlock: sizes.push_back(2); break;
    case Fit::Absent: sizes.clear(); break;
    default: break;
    }
    return sizes;
}

/// The documented coverage: every block of [first, end) present with no fewer elements.
bool covers(std::vector<std::size_t> const& view, std::vector<std::size_t> const& base, uint32_t first, uint32_t end) {
    // Both layouts need at least `end` blocks, but sizes are compared only in [first, end); e.g.
    // first 1, end 2, view {0,3} and base {4,3} cover.
    if (view.size() < end || base.size() < end) return false;
    for (uint32_t k = first; k < end; ++k)
        if (view[k] < base[k]) return false;
    return true;
}

template <class T>
std::vector<T> spread(std::vector<T> const& values, std::vector<std::size_t> const& sizes, T fill) {
    std::size_t total = 0;
    for (std::size_t s : sizes) total += s;
    std::vector<T> out(values.begin(), values.begin() + std::min(values.size(), total));
    // Padding with `fill` matters for LongElement and ExtraBlock, whose layouts hold more than n
    // elements.
    out.resize(total, fill);
    return out;
}

/// A view of `data` (absent: offsets {0} and no blocks, or no offsets at all).
template <class View>
View viewOf(View view, bool absent, bool noOffsets) {
    // An absent view takes one of two empty forms, a single 0 offset or no offsets, so the call
    // sees both.
    if (!absent) return view;
    View empty;
    if (!noOffsets) empty.offsets.push_back(0);
    return empty;
}

/// Every array of one collideParticles call, and how each view is made.
struct Particles {
    BlockedData<float3> positions, velocities, increments, contact;
    BlockedData<uint64_t> inside, seen;
    BlockedData<uint32_t> side;
    BlockedData<bool> active, exclude;
    BlockedData<float> lower, upper;
};

// first and end select the position blocks to iterate, and each Fit says how one view's layout
// differs from base.
struct Layouts {
    std::vector<std::size_t> base;
    uint32_t first = 0, end = 0;
    bool fallingOffsets = false;
    Fit velocities = Fit::Same, increments = Fit::Absent, contact = Fit::Absent, inside = Fit::Absent,
        seen = Fit::Absent, side = Fit::Absent, active = Fit::Same, predicate = Fit::Same;
    bool allActive = true, usePredicate = false, noOffsets = false;
};

void collide(Particles& p, Layouts const& l, Tarnis::ParticleCollisionOptions<float> const& options,
             ColliderArray const& colliders) {
    auto positions = p.positions.mutableView();
    positions.firstBlock = l.first;
    positions.blockCount = l.end;
    // This is set only when there are at least two blocks, so offsets[2] exists.
    if (l.fallingOffsets) positions.offsets[2] = positions.offsets[1] - 1; // block 1 ends before it starts
    auto velocities = p.velocities.mutableView();
    // Velocities are never absent, but increments and the recording outputs may be.
    auto increments = viewOf(p.increments.mutableView(), l.increments == Fit::Absent, l.noOffsets);
    auto contact = viewOf(p.contact.mutableView(), l.contact == Fit::Absent, l.noOffsets);
    auto inside = viewOf(p.inside.mutableView(), l.inside == Fit::Absent, l.noOffsets);
    auto seen = viewOf(p.seen.mutableView(), l.seen == Fit::Absent, l.noOffsets);
    auto side = viewOf(p.side.mutableView(), l.side == Fit::Absent, l.noOffsets);
    Tarnis::ActiveParticleHandler active;
    active.allActive = l.allActive;
    active.activeFlags = p.active.uniformCapableView();
    auto const exclude = p.exclude.uniformCapableView();
    auto const lower = p.lower.uniformCapableView();
    auto const upper = p.upper.uniformCapableView();
    Tarnis::TransferShouldBin<float> shouldBin;
    if (l.usePredicate) shouldBin = Tarnis::TransferShouldBin<float>(exclude, lower, upper);
    Tarnis::collideParticles(options, shouldBin, colliders, active, positions, velocities, increments, contact, inside,
                             seen, side);
}

template <class T>
void checkKept(BlockedData<T>& now, BlockedData<T>& was, std::vector<std::vector<bool>> const* writable, char const* what) {
    auto& a = now.blocks();
    auto& b = was.blocks();
    for (std::size_t k = 0; k < a.size(); ++k)
        for (std::size_t i = 0; i < a[k].size(); ++i) {
            // The writable mask is indexed by the base layout, so elements past it in a longer
            // view must always keep their bits; a null mask freezes everything.
            bool const mayChange = writable && k < writable->size() && i < (*writable)[k].size() && (*writable)[k][i];
            if (!mayChange) check(sameBits(a[k][i], b[k][i]), std::string("collideParticles: ") + what);
        }
}

template <class T>
bool sameData(BlockedData<T>& a, BlockedData<T>& b) {
    auto& x = a.blocks();
    auto& y = b.blocks();
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k].size() != y[k].size()) return false;
        // Blocks match only with equal counts, equal sizes and equal bytes; empty blocks skip
        // memcmp.
        if (x[k].size() && std::memcmp(x[k].data(), y[k].data(), x[k].size() * sizeof(T)) != 0) return false;
    }
    return true;
}

Fit pickFit(FuzzInput& in, bool optional) {
    uint8_t const b = in.byte() % 16;
    // Optional views are absent for residues 0 to 5 (6 in 16); residues 12 to 15 give the four
    // misfits.
    if (optional && b < 6) return Fit::Absent;
    switch (b) {
    case 15: return Fit::ShortElement;
    case 14: return Fit::ShortBlock;
    case 13: return Fit::LongElement;
    case 12: return Fit::ExtraBlock;
    default: return Fit::Same;
    }
}

constexpr uint32_t kSideMarker = 0xA5A5A5A5u; // bits above the 27 stencil bits: never written

void runParticles(FuzzInput& in, bool tame) {
    Tarnis::ParticleCollisionOptions<float> options{};
    if (tame) {
        static float const spacings[] = {0.5f, 0.25f, 1.0f, 0.1f};
        options.voxelSize = spacings[in.byte() % 4];
        // The time step is 1/k for k from 1 to 48.
        options.timeStep = 1.0f / float(in.range(1, 48));
        options.time = in.plainFloat(2.0f);
        options.penetrationRate = float(in.range(0, 8)) * 0.5f;
        options.maxCorrection = float(in.range(0, 8)) * 0.5f;
        options.maxPush = float(in.range(0, 4)) * 0.25f;
        options.contactDistance = float(in.range(0, 8)) * 0.25f;
    } else {
        for (float* f : {&options.voxelSize, &options.timeStep, &options.time, &options.penetrationRate,
                         &options.maxCorrection, &options.maxPush, &options.contactDistance})
            *f = in.byte() % 4 == 3 ? in.interestingFloat(2.0f) : float(in.range(1, 8)) * 0.125f;
    }
    // The decoder needs a positive finite spacing, so 0.5 replaces a bad voxel size.
    float const h = std::isfinite(options.voxelSize) && options.voxelSize > 0 ? options.voxelSize : 0.5f;
    ColliderDecoder decoder(in, tame);
    std::vector<ColliderFacts> facts;
    ColliderArray const colliders = decoder.colliders(h, facts);

    // Shifting by 8 and wrapping mod 25 maps a draw of 0 to 8 particles and a draw of 17 to none.
    std::size_t const n = (in.range(0, 24) + 8) % 25;
    Layouts l;
    l.base = in.blockLayout(n, 5);
    uint32_t const blocks = uint32_t(l.base.size());
    l.first = blocks >= 2 && in.byte() % 8 == 7 ? 1 : 0;
    l.end = blocks;
    // One byte in 16 stops the range one block early, and another runs it one block past the
    // positions' own blocks.
    switch (in.byte() % 16) {
    case 15: l.end = blocks - 1; break;
    case 14: l.end = blocks + 1; break; // beyond the positions' own blocks
    default: break;
    }
    l.fallingOffsets = in.byte() % 16 == 15 && blocks >= 2 && l.base[0] >= 1;
    l.velocities = pickFit(in, false);
    l.increments = pickFit(in, true);
    // inside and seen are present together or absent together.
    bool const record = !in.boolean();
    l.inside = record ? pickFit(in, false) : Fit::Absent;
    l.seen = record ? pickFit(in, false) : Fit::Absent;
    l.side = pickFit(in, true);
    l.contact = pickFit(in, true);
    l.allActive = in.byte() % 4 != 3;
    l.active = l.allActive ? Fit::Same : pickFit(in, false);
    l.usePredicate = in.byte() % 4 == 3;
    l.predicate = l.usePredicate ? pickFit(in, false) : Fit::Same;
    l.noOffsets = in.boolean();

    // Values.
    std::vector<float3> x(n), v(n), dv(n);
    std::vector<uint64_t> insideBits(n), seenBits(n);
    std::vector<bool> activeFlags(n), excludeFlags(n);
    std::vector<float> lowerValues(n), upperValues(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            x[i][a] = tame ? in.plainFloat(12.0f * h) : in.interestingFloat(12.0f * h);
            v[i][a] = tame ? in.plainFloat(4.0f) : in.interestingFloat(4.0f);
            dv[i][a] = in.byte() % 4 == 3 ? in.plainFloat(1.0f) : 0.0f;
        }
        insideBits[i] = in.byte() % 4 == 3 ? in.u32() : 0;
        // Seen bits always include the inside bits.
        seenBits[i] = in.byte() % 4 == 3 ? in.u32() | insideBits[i] : insideBits[i];
        activeFlags[i] = in.byte() % 4 != 3;
        excludeFlags[i] = in.byte() % 8 == 7;
        lowerValues[i] = in.byte() % 8 == 7 ? -1.0f : 0.5f;
        upperValues[i] = in.byte() % 8 == 7 ? 1.0f : (tame ? 0.5f : in.interestingFloat(1.0f));
    }
    auto data = [&](auto const& values, Fit fit, auto fill) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        std::vector<std::size_t> const sizes = fitted(l.base, fit);
        return BlockedData<T>(spread(values, sizes, T(fill)), sizes);
    };
    Particles p;
    p.positions = BlockedData<float3>(x, l.base);
    p.velocities = data(v, l.velocities, float3{0, 0, 0});
    // Absent arrays are still built in the full layout so they can be compared afterwards; only
    // their views are made empty.
    p.increments = data(dv, l.increments == Fit::Absent ? Fit::Same : l.increments, float3{0, 0, 0});
    // Contact entries start as (NaN, 7, 7), which is neither zero nor a unit vector, so any
    // written entry is detectable.
    p.contact = data(std::vector<float3>(n, float3{std::nanf(""), 7, 7}), l.contact == Fit::Absent ? Fit::Same : l.contact,
                     float3{std::nanf(""), 7, 7});
    p.inside = data(insideBits, l.inside == Fit::Absent ? Fit::Same : l.inside, uint64_t(0));
    p.seen = data(seenBits, l.seen == Fit::Absent ? Fit::Same : l.seen, uint64_t(0));
    p.side = data(std::vector<uint32_t>(n, kSideMarker), l.side == Fit::Absent ? Fit::Same : l.side, kSideMarker);
    p.active = data(std::vector<bool>(activeFlags.begin(), activeFlags.end()), l.active, true);
    p.exclude = data(std::vector<bool>(excludeFlags.begin(), excludeFlags.end()), l.predicate, false);
    p.lower = data(lowerValues, l.predicate, 0.5f);
    p.upper = data(upperValues, l.predicate, 0.5f);

    Tarnis::ParticleColliders<float> set(options);
    addAll(set, colliders, facts, true, "ParticleColliders::add");

    // What the call must do, from the documented rules.
    auto sizesOf = [&](Fit fit) { return fitted(l.base, fit); };
    // A view also counts as absent when its fitted layout is empty, e.g. ShortBlock on a one-block
    // layout.
    auto present = [&](Fit fit) { return fit != Fit::Absent && !sizesOf(fit).empty(); };
    auto fits = [&](Fit fit) { return covers(sizesOf(fit), l.base, l.first, l.end); };
    bool const hasIncrements = present(l.increments);
    bool const recording = present(l.inside) && present(l.seen);
    bool const hasSide = recording && present(l.side);
    // The side mask needs recording; contact output needs recording and increments.
    bool const hasContact = recording && hasIncrements && present(l.contact);
    // The call must refuse for an empty or reversed block range, a range past the positions'
    // blocks, or falling offsets inside the range (end of at least 2).
    bool refused = l.end <= l.first || l.end > blocks || (l.fallingOffsets && l.end >= 2);
    refused = refused || !fits(l.velocities) || (hasIncrements && !fits(l.increments));
    refused = refused || (recording && (!fits(l.inside) || !fits(l.seen) || (hasSide && !fits(l.side)) ||
                                        (hasContact && !fits(l.contact))));
    refused = refused || (!l.allActive && !fits(l.active)) || (l.usePredicate && !fits(l.predicate));
    // A step that is not a positive finite number, or whose correction speed or
    // penetration rate overflows, changes nothing.
    refused = refused || !(set.timeStep > 0.0f) || !std::isfinite(set.timeStep) || !std::isfinite(set.maxSpeed) ||
              !std::isfinite(set.rate);
    // Even an accepted call changes nothing when no collider was added.
    bool const acts = !refused && !set.empty();

    // The particles the call selects: in the iterated blocks, active and accepted.
    std::vector<std::vector<bool>> selected(l.base.size());
    for (uint32_t k = 0; k < l.base.size(); ++k) {
        selected[k].assign(l.base[k], false);
        if (!acts || k < l.first || k >= l.end) continue;
        for (std::size_t i = 0; i < l.base[k]; ++i) {
            bool s = l.allActive || p.active.blocks()[k][i];
            if (l.usePredicate)
                s = s && !p.exclude.blocks()[k][i] && !(0.0f > p.lower.blocks()[k][i]) && !(p.upper.blocks()[k][i] >= 1.0f);
            selected[k][i] = s;
        }
    }

    // Both copies are taken before the call: one to compare against, one for the one-thread rerun.
    Particles was = p;
    Particles single = p;
    collide(p, l, options, colliders);
    checkKept(p.positions, was.positions, acts ? &selected : nullptr, "positions changed where it may not");
    // Without increments the velocities are written; with them, the increments are written
    // instead.
    checkKept(p.velocities, was.velocities, acts && !hasIncrements ? &selected : nullptr,
              "velocities changed where it may not");
    checkKept(p.increments, was.increments, acts && hasIncrements ? &selected : nullptr,
              "increments changed where it may not");
    checkKept(p.inside, was.inside, acts && recording ? &selected : nullptr, "inside mask changed where it may not");
    checkKept(p.seen, was.seen, acts && recording ? &selected : nullptr, "seen mask changed where it may not");
    checkKept(p.side, was.side, acts && hasSide ? &selected : nullptr, "side mask changed where it may not");
    checkKept(p.contact, was.contact, acts && hasContact ? &selected : nullptr, "contact output changed where it may not");

    for (uint32_t k = 0; k < selected.size(); ++k)
        for (std::size_t i = 0; i < selected[k].size(); ++i) {
            if (!selected[k][i]) continue;
            // A written side mask uses at most 27 bits, so the marker left in place fails this
            // check.
            if (hasSide) check(p.side.blocks()[k][i] <= 0x7FFFFFFu, "collideParticles: side mask of a particle not written");
            if (hasContact) {
                float3 const c = p.contact.blocks()[k][i];
                float const len = Korvex::Math::length(c);
                // A written contact entry is zero or a unit normal within 1e-3.
                check(c == float3{0, 0, 0} || std::fabs(len - 1.0f) < 1e-3f,
                      "collideParticles: contact output neither a unit normal nor zero: " + std::to_string(c.x));
            }
            if (tame) {
                float3 const x0 = was.positions.blocks()[k][i];
                // With tame inputs, a finite position stays finite, and the increment or velocity
                // written must be finite.
                check(!finite(x0) || finite(p.positions.blocks()[k][i]), "collideParticles: finite position became not finite");
                if (hasIncrements) {
                    check(finite(p.increments.blocks()[k][i]), "collideParticles: finite increment became not finite");
                } else {
                    check(finite(p.velocities.blocks()[k][i]), "collideParticles: finite velocity became not finite");
                }
            }
        }

    // One thread gives the same bits.
    if (acts) {
        // The copy made before the call is rerun on one thread and must match every output bit for
        // bit.
        TestSupport::withThreads(1, [&] { collide(single, l, options, colliders); });
        check(sameData(single.positions, p.positions) && sameData(single.velocities, p.velocities) &&
                  sameData(single.increments, p.increments) && sameData(single.inside, p.inside) &&
                  sameData(single.seen, p.seen) && sameData(single.side, p.side) && sameData(single.contact, p.contact),
              "collideParticles: another result on one thread");
    }
}

} // namespace

int fuzzCollide(uint8_t const* data, std::size_t size) {
    FuzzInput in(data, size);
    // The first byte picks particle or grid collision, and the second picks tame or extreme
    // inputs.
    bool const particles = in.boolean();
    bool const tame = in.boolean();
    if (particles) runParticles(in, tame);
    else runGrid(in, tame);
    return 0;
}

} // namespace FuzzSupport
