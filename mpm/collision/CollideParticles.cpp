// Particle collision: push-out, the velocity phase and the recording of sides.
#include "mpm/collision/CollideParticles.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/collision/detail/ColliderBounds.h"
#include "mpm/collision/detail/ColliderProbe.h"
#include "mpm/frame/LoopRunner.h"

namespace Tarnis {

namespace {

using float3 = Korvex::Math::float3;
using int3 = Korvex::Math::int3;

/// Weights at or below this leave a sampled collider undefined at a particle.
constexpr float kWeightFloor = 7.6293945e-6f;
constexpr uint32_t kAllStencilBits = 0x7FFFFFF; // 27 nodes
/// Particles are collided in chunks of at most this many: one test of the chunk's box
/// against each collider finds the colliders that can act on none of them.
constexpr int kChunk = 128;

int32_t floorToInt(float v) {
    return std::fabs(v) < 2.0e9f ? int32_t(std::floor(v)) : 0;
}

/// A collider's distance read at the particle during push-out, kept for the velocity
/// phase when the position has not moved since.
struct SavedProbe { // 72 bytes
    ProbeTrace trace;
    float d = 0.0f;
    bool ok = false;
};
static_assert(sizeof(SavedProbe) == 72, "one per collider and worker");

/// A selected particle and its place in space, for visiting a run of particles in
/// space order.
struct Visit { // 16 bytes
    uint64_t key; // the particle's block of 4 x 4 x 4 grid voxels, z-major (0 until keyed)
    BlockId id;
};
static_assert(sizeof(Visit) == 16, "one per particle of a run");

/// Per-thread state: a copy of the collider set (its samplers cache per copy), the saved
/// probes of the particle at hand, which colliders are clear of the chunk at hand, the
/// visits of the current run of particles and the buffers that put them in order.
struct Worker {
    ParticleColliders<float> set;
    std::vector<SavedProbe> saved;
    std::vector<uint8_t> clear;
    std::vector<Visit> visits;
    std::vector<Visit> sorted;
    std::vector<uint32_t> counts;
};

/// Particles are visited in runs of at most this many. Each particle's results depend on
/// its own data only (the samplers' caches change costs, never values), so a run may be
/// visited in any order: a run stored out of space order is visited in space order,
/// so that consecutive particles read the same collider tiles from cache instead of each
/// missing in memory on its own tiles.
constexpr std::size_t kRun = 32768;
/// Every how many visits of a run the order is probed.
constexpr std::size_t kStride = 8;
/// The largest box of blocks a run is counted into (a counter each).
constexpr uint64_t kMaxCountedBlocks = 4 * kRun;

/// The block of 4 x 4 x 4 voxels of size h holding x, packed 21 bits per axis (z major);
/// 0 for positions beyond that range or NaN (their place in the order does not matter).
uint64_t spaceKey(float3 const& x, float inverseBlockWidth) {
    constexpr float kHalf = float(1 << 20);
    float const q[3] = {x.x * inverseBlockWidth, x.y * inverseBlockWidth, x.z * inverseBlockWidth};
    uint64_t key = 0;
    for (int a = 2; a >= 0; --a) {
        if (!(std::fabs(q[a]) < kHalf - 1.0f)) return 0;
        key = (key << 21) | uint64_t(floorToInt(q[a]) + (1 << 20));
    }
    return key;
}

constexpr uint64_t kAxisMask = (uint64_t(1) << 21) - 1;

/// True when the blocks of keys a and b are more than two blocks apart on some axis.
bool farApart(uint64_t a, uint64_t b) {
    constexpr uint64_t kMask = kAxisMask;
    for (int shift = 0; shift < 63; shift += 21) {
        int64_t const d = int64_t((a >> shift) & kMask) - int64_t((b >> shift) & kMask);
        if (d > 2 || d < -2) return true;
    }
    return false;
}

/// Puts the visits into space order unless they mostly are already: a run stored in
/// some space order (by these blocks, or the transfer's bins) rarely jumps between
/// distant blocks over a few particles, and sorting it would only cost.
/// The run's blocks usually fill a small box: a counting sort over the box's blocks
/// (z major, like the keys) costs a few passes where a comparison sort costs a dozen
/// compares per particle. Runs spread wider take the comparison sort.
/// Only every kStride-th visit is keyed at first, which tells a scattered run from an
/// ordered one; the others are keyed when the run is to be sorted.
template <class KeyOf>
void orderVisits(Worker& w, KeyOf&& keyOf) {
    std::vector<Visit>& visits = w.visits;
    std::size_t const n = visits.size();
    std::size_t jumps = 0, samples = 0;
    for (std::size_t i = kStride; i < n; i += kStride, ++samples)
        jumps += farApart(visits[i].key, visits[i - kStride].key);
    if (jumps * 4 <= samples) return;
    for (std::size_t i = 0; i < n; ++i)
        if (i % kStride != 0) visits[i].key = keyOf(visits[i].id);
    uint64_t lo[3] = {kAxisMask, kAxisMask, kAxisMask}, hi[3] = {0, 0, 0};
    for (Visit const& v : visits)
        for (int a = 0; a < 3; ++a) {
            uint64_t const c = (v.key >> (21 * a)) & kAxisMask;
            lo[a] = std::min(lo[a], c);
            hi[a] = std::max(hi[a], c);
        }
    uint64_t const nx = hi[0] - lo[0] + 1, ny = hi[1] - lo[1] + 1, nz = hi[2] - lo[2] + 1;
    if (nx * ny * nz > kMaxCountedBlocks) {
        std::sort(visits.begin(), visits.end(), [](Visit const& a, Visit const& b) { return a.key < b.key; });
        return;
    }
    // The key becomes the block's number in the box; then count, sum and place.
    w.counts.assign(std::size_t(nx * ny * nz) + 1, 0u);
    for (Visit& v : visits) {
        uint64_t const x = (v.key & kAxisMask) - lo[0], y = ((v.key >> 21) & kAxisMask) - lo[1],
                       z = (v.key >> 42) - lo[2];
        v.key = (z * ny + y) * nx + x;
        ++w.counts[std::size_t(v.key) + 1];
    }
    for (std::size_t b = 1; b < w.counts.size(); ++b) w.counts[b] += w.counts[b - 1];
    w.sorted.resize(n);
    for (Visit const& v : visits) w.sorted[w.counts[std::size_t(v.key)]++] = v;
    visits.swap(w.sorted);
}

/// The side record of the recording variant for one particle: the colliders it has been
/// seen by, those it was first seen inside, and which of its 27 quadratic-stencil nodes
/// lie on its side of every collider so far.
struct SideRecord {
    uint64_t inside = 0;
    uint64_t seen = 0;
    uint32_t side = kAllStencilBits;
    int3 base{0, 0, 0}; // the stencil's base node
    bool baseValid = false;

    SideRecord() = default;
    /// The masks as stored, and the base node floor(x / h - 0.5) of position x.
    SideRecord(uint64_t insideBits, uint64_t seenBits, float3 const& x, float h) : inside(insideBits), seen(seenBits) {
        float3 const q{x.x / h - 0.5f, x.y / h - 0.5f, x.z / h - 0.5f};
        baseValid = std::fabs(q.x) < 2.0e9f && std::fabs(q.y) < 2.0e9f && std::fabs(q.z) < 2.0e9f;
        if (baseValid) base = {floorToInt(q.x), floorToInt(q.y), floorToInt(q.z)};
    }

    /// Records collider c at the particle's raw distance; the sign (-1 or 1) the particle
    /// is treated with: a particle first seen inside keeps being treated from inside. A
    /// collider whose id is 0 touches no mask.
    template <class C>
    float record(C& c, float raw, ProbeRule const& rule, float h) {
        uint64_t const m = uint64_t(c.id);
        if (m == 0) return 1.0f;
        if ((seen & m) == 0) {
            seen |= m;
            inside = raw < 0.0f ? (inside | m) : (inside & ~m);
        }
        bool const recordedInside = (inside & m) != 0;
        if (baseValid) clearOtherSide(c, recordedInside, rule, h);
        return recordedInside ? -1.0f : 1.0f;
    }

private:
    /// Clears the bits of the stencil nodes on the other side of c than the particle.
    template <class C>
    void clearOtherSide(C& c, bool recordedInside, ProbeRule const& rule, float h) {
        // Every node outside (the usual case away from a collider): one box test.
        if (side != 0) {
            float3 const n0{float(base.x) * h, float(base.y) * h, float(base.z) * h};
            float3 const n1{float(base.x + 2) * h, float(base.y + 2) * h, float(base.z + 2) * h};
            if (boxIsOutside(c, n0, n1, rule.time)) {
                if (recordedInside) side = 0;
                return;
            }
        }
        for (int bit = 0; bit < 27; ++bit) {
            if (!(side >> bit & 1u)) continue;
            int const ox = bit / 9, oy = (bit / 3) % 3, oz = bit % 3;
            float3 const node{float(base.x + ox) * h, float(base.y + oy) * h, float(base.z + oz) * h};
            auto probe = probeAt(c, node, rule);
            float nd;
            if (!probe.distance(nd)) nd = std::numeric_limits<float>::infinity();
            if ((nd < 0.0f && !recordedInside) || (nd >= 0.0f && recordedInside)) side &= ~(1u << bit);
        }
    }
};

/// One particle against every collider of the set: push-out, then the velocity phase.
/// x and v are the particle's position and the velocity being collided.
class ParticleCollision {
public:
    ParticleCollision(Worker& worker, float3 const& start, float3 const& velocity)
        : x(start), v(velocity), m_set(worker.set), m_saved(worker.saved), m_clear(worker.clear),
          m_rule{worker.set.time, kWeightFloor} {}

    float3 x; // position, pushed out
    float3 v; // velocity, responded
    bool pushed = false;
    bool changed = false;
    float3 contactNormal{0.0f, 0.0f, 0.0f}; // unit normal of the last contact that changed v

    /// Pushes x out of every collider it penetrates, by at most P each, colliders seeing
    /// the position the previous ones left; saves every distance read.
    void pushOut() {
        float const P = m_set.maxPush;
        if (!(P > 0.0f)) return;
        m_lastPush = -1;
        int k = 0;
        m_set.forEachCollider([&](auto& c) {
            int const index = k++;
            if (m_clear[std::size_t(index)]) {
                m_saved[std::size_t(index)].ok = false;
                return;
            }
            auto probe = probeAt(c, x, m_rule);
            // Written field by field: most particles are far from a collider, and a
            // whole-record copy through a temporary costs more than the probe there.
            SavedProbe& saved = m_saved[std::size_t(index)];
            float d = 0.0f;
            saved.ok = probe.distance(d);
            if (!saved.ok) return;
            saved.d = d;
            probe.save(saved.trace);
            if (!std::isfinite(d) || !(d < 0.0f)) return;
            UnitNormal const n = UnitNormal::of(probe.normal());
            if (!n.unit) return;
            x += n.n * std::min(P, -d);
            pushed = true;
            m_lastPush = index;
        });
    }

    /// Responds v to every collider in turn; a collider acts only when its offset
    /// distance is above that of the last one that changed v.
    template <bool Recording>
    void respond(ParticleContactState const& state, SideRecord& sides) {
        float best = std::numeric_limits<float>::lowest();
        int k = 0;
        m_set.forEachCollider([&](auto& c) {
            int const index = k++;
            if (m_clear[std::size_t(index)]) return;
            auto probe = probeAt(c, x, m_rule);
            float raw = 0.0f;
            if (!distanceAtX(probe, index, raw) || !std::isfinite(raw)) return;
            float sign = 1.0f;
            if constexpr (Recording) sign = sides.record(c, raw, m_rule, m_set.voxelSize);
            float const d = sign * raw - c.offset;
            if (!(d > best) || d > state.band) return;
            ContactSample s;
            s.vc = probe.velocity();
            s.sigma = probe.material(c.stickiness);
            s.mu = probe.material(c.friction);
            s.beta = probe.material(c.bounciness);
            s.rho = probe.material(c.roughness);
            if (s.sigma <= 0.0f && d > state.contactBand) return;
            UnitNormal const n = UnitNormal::of(probe.normal() * sign);
            if (!n.unit) return;
            s.n = n.n;
            s.d = d;
            if (applyParticleResponse(s, state, v)) {
                best = d;
                changed = true;
                contactNormal = s.n;
            }
        });
    }

private:
    /// The raw distance at x: taken over from push-out for the colliders after the last
    /// one that pushed (they were read at the final position), else read now.
    template <class Probe>
    bool distanceAtX(Probe& probe, int index, float& raw) const {
        if (index <= m_lastPush) return probe.distance(raw);
        SavedProbe const& saved = m_saved[std::size_t(index)];
        if (!saved.ok) return false;
        probe.restore(saved.trace);
        raw = saved.d;
        return true;
    }

    ParticleColliders<float>& m_set;
    std::vector<SavedProbe>& m_saved;
    std::vector<uint8_t> const& m_clear;
    ProbeRule const m_rule;
    int m_lastPush = std::numeric_limits<int>::max(); // no push-out: nothing saved
};

template <class A, class B>
bool covers(BlockRefs<A> const& base, BlockRefs<B> const& view) {
    return viewCoversBlocks(base, view);
}

/// Optional views are absent without offsets; a view without any block (an empty
/// view of offsets {0}) holds nothing either and counts as absent too.
template <class T>
bool present(BlockRefs<T> const& view) {
    return !view.offsets.empty() && !view.blocks.empty();
}

/// The arrays of one call and the per-particle work.
struct ParticlePass {
    using Vectors = BlockRefs<ArrayIter<float3>>;
    Vectors& positions;
    Vectors& velocities;
    Vectors* increments;
    Vectors* output;
    BlockRefs<ArrayIter<uint64_t>>* inside;
    BlockRefs<ArrayIter<uint64_t>>* seen;
    BlockRefs<ArrayIter<uint32_t>>* side;

    template <bool Recording>
    void particle(Worker& worker, BlockId id) const {
        ParticleColliders<float> const& set = worker.set;
        float3 const start = positions[id];
        float3 const velocity = velocities[id];
        ParticleCollision p(worker, start, increments ? velocity + (*increments)[id] : velocity);
        p.pushOut();
        SideRecord sides;
        if constexpr (Recording) sides = SideRecord((*inside)[id], (*seen)[id], p.x, set.voxelSize);
        p.respond<Recording>(contactState(set, start), sides);

        if (p.pushed) positions[id] = p.x;
        if (p.changed) {
            if (increments)
                (*increments)[id] = p.v - velocity;
            else
                velocities[id] = p.v;
        }
        if constexpr (Recording) {
            (*inside)[id] = sides.inside;
            (*seen)[id] = sides.seen;
            if (side) (*side)[id] = sides.side;
            if (increments && output) (*output)[id] = p.contactNormal;
        }
    }

    /// Marks in worker.clear the colliders that can act on none of the n particles:
    /// those clear of the box of their positions grown by every push-out they may get.
    /// A chunk with a position that is not finite has no box; no collider is skipped.
    /// True when every collider is clear.
    template <bool Recording>
    bool clearColliders(Worker& worker, Visit const* visits, int n) const {
        ParticleColliders<float>& set = worker.set;
        std::fill(worker.clear.begin(), worker.clear.end(), uint8_t(0));
        if (n == 0) return false;
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        float3 lo{kInfinity, kInfinity, kInfinity}, hi{-kInfinity, -kInfinity, -kInfinity};
        for (int i = 0; i < n; ++i) {
            float3 const x = positions[visits[i].id];
            lo = {std::min(lo.x, x.x), std::min(lo.y, x.y), std::min(lo.z, x.z)};
            hi = {std::max(hi.x, x.x), std::max(hi.y, x.y), std::max(hi.z, x.z)};
            if (!std::isfinite(x.x) || !std::isfinite(x.y) || !std::isfinite(x.z)) return false;
        }
        // Each collider pushes by at most P along a unit normal; the slack covers rounding.
        float const P = set.maxPush > 0.0f ? set.maxPush : 0.0f;
        float const reach = P * float(set.size()) * 1.001f +
                            1e-5f * (std::fabs(lo.x) + std::fabs(lo.y) + std::fabs(lo.z) + std::fabs(hi.x) +
                                     std::fabs(hi.y) + std::fabs(hi.z)) +
                            kSmallestNormal;
        if (!(reach < kInfinity)) return false;
        float3 const grow{reach, reach, reach};
        lo = lo - grow, hi = hi + grow;
        // A recording call records the side of every collider that defines a finite
        // distance: only undefined colliders are skipped there.
        float const band = 1.5f * set.voxelSize;
        int k = 0;
        bool all = true;
        set.forEachCollider([&](auto& c) {
            float const beyond = Recording ? 0.0f : (band + std::fabs(c.offset)) * kBoundMargin;
            bool const clear = particleBoxIsClear(c, lo, hi, kWeightFloor, beyond, set.time);
            worker.clear[std::size_t(k++)] = clear;
            all = all && clear;
        });
        return all;
    }

private:
    /// The response constants of a particle that started at `start` (its random cell
    /// comes from the position before any push).
    static ParticleContactState contactState(ParticleColliders<float> const& set, float3 const& start) {
        float const h = set.voxelSize;
        ParticleContactState state{set.maxSpeed, set.rate,   set.contactBand, set.timeStep, 1.5f * h,
                                   18.0f / (h * h), int3{0, 0, 0}};
        state.cell = {floorToInt(start.x * set.halfInverseVoxelSize + 0.5f),
                      floorToInt(start.y * set.halfInverseVoxelSize + 0.5f),
                      floorToInt(start.z * set.halfInverseVoxelSize + 0.5f)};
        return state;
    }
};

} // namespace

void collideParticles(ParticleCollisionOptions<float> options, TransferShouldBin<float> shouldBin,
                      Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders, ActiveParticleHandler const& active,
                      BlockRefs<ArrayIter<float3>>& positions, BlockRefs<ArrayIter<float3>>& velocities,
                      BlockRefs<ArrayIter<float3>>& velocityIncrements, BlockRefs<ArrayIter<float3>>& contactOutput,
                      BlockRefs<ArrayIter<uint64_t>>& insideMask, BlockRefs<ArrayIter<uint64_t>>& seenMask,
                      BlockRefs<ArrayIter<uint32_t>>& sideMask) {
    // Every view read at a particle must hold every particle of the positions' blocks.
    if (positions.blockCount <= positions.firstBlock) return;
    if (!covers(positions, positions) || !covers(positions, velocities)) return;
    bool const hasIncrements = present(velocityIncrements);
    bool const recording = present(insideMask) && present(seenMask);
    if (hasIncrements && !covers(positions, velocityIncrements)) return;
    if (recording) {
        if (!covers(positions, insideMask) || !covers(positions, seenMask)) return;
        if (present(sideMask) && !covers(positions, sideMask)) return;
        if (hasIncrements && present(contactOutput) && !covers(positions, contactOutput)) return;
    }
    if (!active.allActive && !covers(positions, active.activeFlags)) return;
    if ((shouldBin.exclude && !covers(positions, *shouldBin.exclude)) ||
        (shouldBin.lower && !covers(positions, *shouldBin.lower)) ||
        (shouldBin.upper && !covers(positions, *shouldBin.upper)))
        return;

    ParticleColliders<float> set(options);
    // The separating speed and the sticky pull divide by the step: a step that is not a
    // positive finite number, or one so short that C = maxCorrection h / dt or
    // R = penetrationRate / dt overflows, would hand back infinite or NaN velocities.
    if (!(set.timeStep > 0.0f) || !std::isfinite(set.timeStep) || !std::isfinite(set.maxSpeed) ||
        !std::isfinite(set.rate))
        return;
    for (std::size_t i = 0; i < colliders.size(); ++i) set.add(colliders[i]);
    if (set.empty()) return;
    tbb::enumerable_thread_specific<Worker> locals(
        Worker{set, std::vector<SavedProbe>(set.size()), std::vector<uint8_t>(set.size(), 0), {}, {}, {}});
    float const inverseBlockWidth = 0.25f / set.voxelSize;

    ParticlePass const pass{positions,
                            velocities,
                            hasIncrements ? &velocityIncrements : nullptr,
                            recording && hasIncrements && present(contactOutput) ? &contactOutput : nullptr,
                            recording ? &insideMask : nullptr,
                            recording ? &seenMask : nullptr,
                            recording && present(sideMask) ? &sideMask : nullptr};
    uint64_t const begin = positions.offsets[positions.firstBlock], end = positions.offsets[positions.blockCount];
    if (end <= begin) return;
    runLoop(LoopMode::Isolated, tbb::blocked_range<uint64_t>(begin, end, 1024),
            [&](tbb::blocked_range<uint64_t> const& r) {
                Worker& local = locals.local();
                // Once per worker: copies of the exemplar start empty.
                local.visits.reserve(kRun);
                local.sorted.reserve(kRun);
                local.counts.reserve(kMaxCountedBlocks + 1);
                BlockCursor<ArrayIter<float3>> cursor(positions, r.begin());
                for (uint64_t run = r.begin(); run != r.end();) {
                    uint64_t const runEnd = std::min<uint64_t>(r.end(), run + kRun);
                    local.visits.clear();
                    for (; run != runEnd; ++run, cursor.advance()) {
                        BlockId const id = cursor.id();
                        float3 const x = positions[id];
                        if (!active.isActive(id) || !shouldBin(x, id)) continue;
                        bool const probe = local.visits.size() % kStride == 0;
                        local.visits.push_back(Visit{probe ? spaceKey(x, inverseBlockWidth) : 0, id});
                    }
                    orderVisits(local, [&](BlockId id) { return spaceKey(positions[id], inverseBlockWidth); });
                    for (std::size_t c = 0; c < local.visits.size(); c += kChunk) {
                        Visit const* chunk = local.visits.data() + c;
                        int const n = int(std::min<std::size_t>(kChunk, local.visits.size() - c));
                        if (recording) {
                            pass.clearColliders<true>(local, chunk, n);
                            for (int i = 0; i < n; ++i) pass.particle<true>(local, chunk[i].id);
                        } else if (!pass.clearColliders<false>(local, chunk, n)) {
                            // (Where every collider is clear, nothing of the chunk changes.)
                            for (int i = 0; i < n; ++i) pass.particle<false>(local, chunk[i].id);
                        }
                    }
                }
            });
}

} // namespace Tarnis
