// Particle collision: push-out, the velocity phase and the recording of sides.
#include "mpm/collision/CollideParticles.h"

#include <limits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>

#include "mpm/collision/detail/ColliderBounds.h"
#include "mpm/frame/LoopRunner.h"

namespace Tarnis {

namespace {

using float3 = Korvex::Math::float3;
using int3 = Korvex::Math::int3;

/// Weights at or below this leave a sampled collider undefined at a particle.
constexpr float kWeightFloor = 7.6293945e-6f;
constexpr uint32_t kAllStencilBits = 0x7FFFFFF; // 27 nodes

bool unit(float3 const& n, float3& out) {
    float const l = Korvex::Math::length(n);
    if (!(l > kTinyFloat) || !std::isfinite(l)) return false;
    out = n * (1.0f / l);
    return true;
}

int32_t floorToInt(float v) {
    return std::fabs(v) < 2.0e9f ? int32_t(std::floor(v)) : 0;
}

/// What a distance evaluation leaves for the normal and material reads that follow it,
/// kept from push-out for the velocity phase when the position has not moved since.
struct ProbeState { // 48 bytes
    float d = 0.0f;
    float r = 0.0f; // sampled: 1 / weight
    float3 vc{0, 0, 0}, pA{0, 0, 0}, pB{0, 0, 0}; // moving: velocity and traced positions
    bool ok = false;
};

/// Evaluation of one collider at one position, in the order the velocity phase needs:
/// the distance first (cheap rejections), then the material, then the normal.
template <class Record>
struct Probe;

template <class L>
struct Probe<ParticleSampledCollider<L>> {
    Probe(ParticleSampledCollider<L>& collider, float3 const& at, float) : c(collider), x(at) {}

    /// Weight-divided distance; false where the weight is too small.
    bool distance(float& d) {
        float const w = c.weight.value(x);
        if (!(w > kWeightFloor)) return false;
        r = 1.0f / w;
        d = c.distance.sampled() ? c.distance.sampler.sample(x) * r : c.distance.uniform;
        return true;
    }
    float3 normal() { return c.normal.sampled() ? c.normal.sampler.sample(x) * r : c.normal.uniform; }
    ProbeState save(bool ok, float d) const { return ProbeState{d, r, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, ok}; }
    void restore(ProbeState const& s) { r = s.r; }
    void material(ContactSample& s) {
        float3 const vc = c.velocity.sampled() ? c.velocity.sampler.sample(x) * r : c.velocity.uniform;
        float const k = c.inherit.sampled() ? c.inherit.sampler.sample(x) * r : c.inherit.uniform;
        s.vc = vc * k;
        s.sigma = c.stickiness.sampled() ? c.stickiness.sampler.sample(x) * r : c.stickiness.uniform;
        s.mu = c.friction.sampled() ? c.friction.sampler.sample(x) * r : c.friction.uniform;
        s.beta = c.bounciness.sampled() ? c.bounciness.sampler.sample(x) * r : c.bounciness.uniform;
        s.rho = c.roughness.sampled() ? c.roughness.sampler.sample(x) * r : c.roughness.uniform;
    }

    ParticleSampledCollider<L>& c;
    float3 x;
    float r = 0.0f;
};

template <class L>
struct Probe<ParticleMovingCollider<L>> {
    Probe(ParticleMovingCollider<L>& collider, float3 const& at, float time) : c(collider), x(at), b(time) {}

    /// Distance blended at time b, each side read where the collider velocity carries x.
    bool distance(float& d) {
        vc = c.velocity.value(b, x, x);
        pA = x - vc * (b - c.distance.timeA);
        pB = x + vc * (c.distance.timeB - b);
        d = c.distance.value(b, pA, pB);
        return true;
    }
    float3 normal() { return c.distance.gradient(b, pA, pB); }
    ProbeState save(bool ok, float d) const { return ProbeState{d, 0.0f, vc, pA, pB, ok}; }
    void restore(ProbeState const& s) {
        vc = s.vc;
        pA = s.pA;
        pB = s.pB;
    }
    void material(ContactSample& s) {
        float3 const v = vc * c.inherit.value(b, pA, pB);
        float3 const qA = x - v * (b - c.distance.timeA), qB = x + v * (c.distance.timeB - b);
        s.vc = v;
        s.sigma = c.stickiness.value(b, qA, qB);
        s.mu = c.friction.value(b, qA, qB);
        s.beta = c.bounciness.value(b, qA, qB);
        s.rho = c.roughness.value(b, qA, qB);
    }

    ParticleMovingCollider<L>& c;
    float3 x;
    float b;
    float3 vc{0, 0, 0}, pA{0, 0, 0}, pB{0, 0, 0};
};

template <class Record>
Probe(Record&, float3 const&, float) -> Probe<Record>;

/// Calls f on every collider of the set in processing order.
template <class F>
void forEachCollider(ParticleColliders<float>& set, F&& f) {
    for (auto& c : set.sampled55) f(c);
    for (auto& c : set.moving55) f(c);
    for (auto& c : set.sampled24) f(c);
    for (auto& c : set.moving24) f(c);
}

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
    void particle(ParticleColliders<float>& set, std::vector<ProbeState>& saved, BlockId id) const {
        float3 const start = positions[id];
        float3 x = start;
        float3 const velocity = velocities[id];
        float3 v = increments ? velocity + (*increments)[id] : velocity;
        float const time = set.time, P = set.maxPush, h = set.voxelSize;

        bool pushed = false;
        // Evaluations of colliders after the last one that pushed were made at the final
        // position: the velocity phase takes them over instead of sampling again.
        int lastPush = P > 0.0f ? -1 : std::numeric_limits<int>::max();
        if (P > 0.0f) {
            int k = 0;
            forEachCollider(set, [&](auto& c) {
                int const index = k++;
                Probe probe(c, x, time);
                float d = 0.0f;
                bool const ok = probe.distance(d);
                saved[std::size_t(index)] = probe.save(ok, d);
                if (!ok || !std::isfinite(d) || !(d < 0.0f)) return;
                float3 n;
                if (!unit(probe.normal(), n)) return;
                x += n * std::min(P, -d);
                pushed = true;
                lastPush = index;
            });
        }

        ParticleContactState state{set.maxSpeed, set.rate,   set.contactBand, set.timeStep, 1.5f * h,
                                   18.0f / (h * h), int3{0, 0, 0}};
        state.cell = {floorToInt(start.x * set.halfInverseVoxelSize + 0.5f),
                      floorToInt(start.y * set.halfInverseVoxelSize + 0.5f),
                      floorToInt(start.z * set.halfInverseVoxelSize + 0.5f)};
        uint64_t insideBits = 0, seenBits = 0;
        uint32_t sideBits = kAllStencilBits;
        int3 base{0, 0, 0};
        bool baseValid = false;
        if constexpr (Recording) {
            insideBits = (*inside)[id];
            seenBits = (*seen)[id];
            float3 const q{x.x / h - 0.5f, x.y / h - 0.5f, x.z / h - 0.5f};
            baseValid = std::fabs(q.x) < 2.0e9f && std::fabs(q.y) < 2.0e9f && std::fabs(q.z) < 2.0e9f;
            if (baseValid) base = {floorToInt(q.x), floorToInt(q.y), floorToInt(q.z)};
        }

        float best = std::numeric_limits<float>::lowest();
        bool changed = false;
        float3 contactNormal{0.0f, 0.0f, 0.0f};
        int k = 0;
        forEachCollider(set, [&](auto& c) {
            int const index = k++;
            Probe probe(c, x, time);
            float raw = 0.0f;
            if (index > lastPush) {
                ProbeState const& st = saved[std::size_t(index)];
                if (!st.ok) return;
                probe.restore(st);
                raw = st.d;
            } else if (!probe.distance(raw)) {
                return;
            }
            if (!std::isfinite(raw)) return;
            float sign = 1.0f;
            if constexpr (Recording) {
                uint64_t const m = uint64_t(c.id);
                if (m != 0) {
                    if ((seenBits & m) == 0) {
                        seenBits |= m;
                        insideBits = raw < 0.0f ? (insideBits | m) : (insideBits & ~m);
                    }
                    bool const recordedInside = (insideBits & m) != 0;
                    // A particle first seen inside keeps being treated from inside.
                    if (recordedInside) sign = -1.0f;
                    // Every node outside (the usual case away from a collider): one box test.
                    bool allOutside = false;
                    if (baseValid && sideBits != 0) {
                        float3 const n0{float(base.x) * h, float(base.y) * h, float(base.z) * h};
                        float3 const n1{float(base.x + 2) * h, float(base.y + 2) * h, float(base.z + 2) * h};
                        allOutside = boxIsOutside(c, n0, n1, time);
                        if (allOutside && recordedInside) sideBits = 0;
                    }
                    if (baseValid && !allOutside)
                        for (int bit = 0; bit < 27; ++bit) {
                            if (!(sideBits >> bit & 1u)) continue;
                            int const ox = bit / 9, oy = (bit / 3) % 3, oz = bit % 3;
                            float3 const node{float(base.x + ox) * h, float(base.y + oy) * h, float(base.z + oz) * h};
                            Probe at(c, node, time);
                            float nd;
                            if (!at.distance(nd)) nd = std::numeric_limits<float>::infinity();
                            if ((nd < 0.0f && !recordedInside) || (nd >= 0.0f && recordedInside))
                                sideBits &= ~(1u << bit);
                        }
                }
            }
            float const d = sign * raw - c.offset;
            if (!(d > best) || d > state.band) return;
            ContactSample s;
            probe.material(s);
            if (s.sigma <= 0.0f && d > state.contactBand) return;
            if (!unit(probe.normal() * sign, s.n)) return;
            s.d = d;
            if (applyParticleResponse(s, state, v)) {
                best = d;
                changed = true;
                contactNormal = s.n;
            }
        });

        if (pushed) positions[id] = x;
        if (changed) {
            if (increments)
                (*increments)[id] = v - velocity;
            else
                velocities[id] = v;
        }
        if constexpr (Recording) {
            (*inside)[id] = insideBits;
            (*seen)[id] = seenBits;
            if (side) (*side)[id] = sideBits;
            if (increments && output) (*output)[id] = contactNormal;
        }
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
    struct Worker {
        ParticleColliders<float> set;
        std::vector<ProbeState> saved;
    };
    std::size_t const count = set.sampled55.size() + set.moving55.size() + set.sampled24.size() + set.moving24.size();
    tbb::enumerable_thread_specific<Worker> locals(Worker{set, std::vector<ProbeState>(count)});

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
                BlockCursor<ArrayIter<float3>> cursor(positions, r.begin());
                for (uint64_t g = r.begin(); g != r.end(); ++g, cursor.advance()) {
                    BlockId const id = cursor.id();
                    if (!active.isActive(id) || !shouldBin(positions[id], id)) continue;
                    if (recording)
                        pass.particle<true>(local.set, local.saved, id);
                    else
                        pass.particle<false>(local.set, local.saved, id);
                }
            });
}

} // namespace Tarnis
