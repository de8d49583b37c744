// Collisions at 10^6 grid voxels and 10^6 particles around a sphere of radius 0.5.
//   CollideVelocity/<kind>/<threads>: one collider of a kind on a 100^3-voxel grid
//     (voxel 0.02, every voxel with mass): sampled (4^3 tiles, voxel 0.015), aligned
//     (the grid's own voxels), moving (two 5^3-tile volumes, voxel 0.025, halfway).
//   CollideParticles/<variant>/<sorted>/<threads>: particles in the shell 0.4 < r < 0.6
//     against the sampled sphere (plain, recording with masks and side mask) or the moving
//     one (plain), stored in random order (0) or by 4-voxel block (1). Variant 3 is the
//     plain sampled case with particles out to r = 1: most of them lie beyond the contact
//     band, as in a scene where material meets a collider in places.
// Figures are per voxel or per particle (ns_per_item). Collider volumes carry their halo
// channels, so what is measured is the collision and not the halo fill of the add.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "mpm/collision/CollideParticles.h"
#include "mpm/collision/CollideVelocity.h"
#include "tests/collision/CollisionScenes.h"
#include "tests/support/Views.h"

#include "bench/Yardstick.h"

namespace {

using namespace CollisionTest;

// Times grid and particle collisions against one sphere collider and reports the cost per voxel or
// per particle. The three collider volumes (sampled, aligned and a moving pair) are built once in
// a shared static `Scenes`, on the first benchmark call and before any timed loop.
// `CollideVelocity` collides a 100^3-voxel grid of random velocities. `CollideParticles` builds
// 10^6 particles in a shell, optionally reorders them by 4-voxel block, and resets its inputs
// outside the timed region before each call. Thread count is capped per call by `withThreads`, and
// `Yardstick::run` prints each `ns_per_item` as a ratio to the reference P2G.
constexpr float kH = 0.02f;
float3 const kCentre{1.0f, 1.0f, 1.0f};
constexpr float kRadius = 0.5f;

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// The top 53 bits of splitmix, scaled by 2^-53, give a double in [0, 1), which is then mapped onto
// [lo, hi).
float uniform(uint64_t& s, float lo, float hi) { return lo + (hi - lo) * float(double(splitmix(s) >> 11) * 0x1.0p-53); }

// Negative inside the sphere, zero on its surface, positive outside.
float sphereDistance(float3 p, float3 c) { return Korvex::Math::length(p - c) - kRadius; }

Helio::Ptr<Korvex::Object> sampledSphere() {
    // 136 voxels of 0.015 span about 2.04 units per axis.
    VolumeBuilder<L24> b(0.015f, {-4, -4, -4}, {136, 136, 136});
    b.withHalos()
        .distance([](float3 p) { return sphereDistance(p, kCentre); })
        .unitWeight()
        .normal([](float3 p) { return p - kCentre; });
    b.property("friction", 0.3f).property("bounciness", 0.2f).property("roughness", 0.5f);
    return b.finish();
}
Helio::Ptr<Korvex::Object> alignedSphere() {
    // Uses the same voxel size `kH` as the SimGrid, so its voxels line up with the grid's; 104
    // voxels span 2.08 units.
    VolumeBuilder<L55> b(kH, {-5, -5, -5}, {104, 104, 104});
    b.distance([](float3 p) { return sphereDistance(p, kCentre); }).normal([](float3 p) { return p - kCentre; });
    b.property("friction", 0.3f);
    return b.finish();
}
// One snapshot of the moving collider: the sphere shifted by `dx` along x, with a constant
// velocity of 0.2 along x and the given "time" property.
Helio::Ptr<Korvex::Object> movingSide(float dx, float time) {
    float3 const c{kCentre.x + dx, kCentre.y, kCentre.z};
    VolumeBuilder<L55> b(0.025f, {-5, -5, -5}, {84, 84, 84});
    b.withHalos()
        .distance([c](float3 p) { return sphereDistance(p, c); })
        .velocity([](float3) { return float3{0.2f, 0, 0}; });
    b.property("time", time).property("friction", 0.3f);
    return b.finish();
}

struct Scenes {
    Helio::Ptr<Korvex::Object> sampled = sampledSphere();
    Helio::Ptr<Korvex::Object> aligned = alignedSphere();
    Helio::Ptr<Korvex::Object> movingA = movingSide(-0.1f, 0.0f), movingB = movingSide(0.1f, 1.0f);
};
// Function-local static, so the volumes are built on first use and shared by every later run
// without being timed.
Scenes& scenes() {
    static Scenes s;
    return s;
}

template <class F>
void withThreads(int threads, F&& f) {
    // Caps TBB's global parallelism and also runs the body in an arena with the same number of
    // slots.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    tbb::task_arena arena(threads);
    arena.execute(std::forward<F>(f));
}

void CollideVelocity(benchmark::State& state) {
    int const kind = int(state.range(0)), threads = int(state.range(1));
    Scenes& s = scenes();
    ColliderArray colliders;
    if (kind == 0) colliders = array({collider(s.sampled)});
    if (kind == 1) colliders = array({collider(s.aligned)});
    if (kind == 2) colliders = array({collider(s.movingA, s.movingB)});
    uint64_t seed = 1;
    // Voxels 0..99 on each axis make 100^3 voxels, each given a random velocity in [-1, 1]^3.
    SimGrid grid(kH, {0, 0, 0}, {99, 99, 99}, [&](int3) {
        return float3{uniform(seed, -1, 1), uniform(seed, -1, 1), uniform(seed, -1, 1)};
    });
    // Counts voxels as present leaf tiles (level 12) times 125 voxels per tile.
    std::size_t const voxels = grid.grid.presentTileCount(12) * 125;
    for (auto _ : state) withThreads(threads, [&] { grid.collide(true, 0.5f, colliders); });
    // An inverted, iteration-invariant rate turns time per iteration into ns per voxel: 10 ms for
    // 10^6 voxels is 0.01 / (10^6 * 1e-9) = 10.
    state.counters["ns_per_item"] =
        benchmark::Counter(double(voxels) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["voxels"] = double(voxels);
    static char const* const names[] = {"sampled", "aligned", "moving"};
    state.SetLabel(names[kind]);
}
// 3 collider kinds times 2 thread counts give 6 runs.
BENCHMARK(CollideVelocity)
    ->ArgsProduct({{0, 1, 2}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void CollideParticles(benchmark::State& state) {
    int const variant = int(state.range(0)), sorted = int(state.range(1)), threads = int(state.range(2));
    Scenes& s = scenes();
    // Variant 2 uses the moving pair with id 2; variants 0, 1 and 3 use the sampled sphere with id
    // 1.
    ColliderArray colliders = variant == 2 ? array({colliderWithId(s.movingA, 2, s.movingB)})
                                           : array({colliderWithId(s.sampled, 1)});
    std::size_t const n = 1000000;
    uint64_t seed = 7;
    std::vector<float3> x(n), v(n);
    for (std::size_t i = 0; i < n; ++i) {
        float3 d;
        float l;
        // Rejection sampling keeps directions uniform over the unit ball; requiring l > 0.1 keeps
        // the division by l away from zero.
        do {
            d = {uniform(seed, -1, 1), uniform(seed, -1, 1), uniform(seed, -1, 1)};
            l = Korvex::Math::length(d);
        } while (!(l > 0.1f && l <= 1.0f));
        // Scales the direction to a radius drawn uniformly in [0.4, 0.6], or in [0.4, 1.0] for
        // variant 3.
        x[i] = kCentre + d * (uniform(seed, 0.4f, variant == 3 ? 1.0f : 0.6f) / l);
        v[i] = {uniform(seed, -1, 1), uniform(seed, -1, 1), uniform(seed, -1, 1)};
    }
    if (sorted) {
        // Storage order of a simulation that keeps its particles binned: by 4-voxel block.
        auto key = [](float3 p) {
            // Block index along one axis at 4 * kH = 0.08 units, offset by 1024 so it stays
            // non-negative in a 20-bit field. For example, 1.0 / 0.08 = 12.5 floors to 12, giving
            // 1036.
            auto c = [](float a) { return uint64_t(int64_t(std::floor(a / (4 * kH))) + 1024); };
            // Packs z, then y, then x, so sorting orders blocks z-major.
            return (c(p.z) << 40) | (c(p.y) << 20) | c(p.x);
        };
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        // std::sort is not stable, so particles within one block keep no particular order.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(x[a]) < key(x[b]); });
        std::vector<float3> xs(n), vs(n);
        for (std::size_t i = 0; i < n; ++i) {
            xs[i] = x[order[i]];
            vs[i] = v[order[i]];
        }
        x.swap(xs);
        v.swap(vs);
    }
    TestSupport::BlockedData<float3> positions(x), velocities(v), output{std::vector<float3>(n)};
    TestSupport::BlockedData<uint64_t> inside(std::vector<uint64_t>(n, 0)), seen(std::vector<uint64_t>(n, 0));
    TestSupport::BlockedData<uint32_t> side(std::vector<uint32_t>(n, 0));
    Tarnis::ParticleCollisionOptions<float> const options{kH, 0.01f, 0.5f, 1.0f, 1.0f, 0.5f, 0.5f};
    auto p = positions.mutableView(), u = velocities.mutableView(), out = output.mutableView();
    auto none3 = TestSupport::emptyView<Tarnis::ArrayIter<float3>>();
    auto none64 = TestSupport::emptyView<Tarnis::ArrayIter<uint64_t>>();
    auto none32 = TestSupport::emptyView<Tarnis::ArrayIter<uint32_t>>();
    // Only variant 1 (recording) passes real inside, seen and side buffers; the other variants
    // pass empty views.
    auto in = variant == 1 ? inside.mutableView() : none64, se = variant == 1 ? seen.mutableView() : none64;
    auto si = variant == 1 ? side.mutableView() : none32;
    Tarnis::ActiveParticleHandler const active;
    for (auto _ : state) {
        // Restores positions and velocities and clears the seen mask outside the timed region, so
        // each timed call starts from the same input in the mutable views.
        state.PauseTiming();
        std::copy(x.begin(), x.end(), positions.blocks()[0].data());
        std::copy(v.begin(), v.end(), velocities.blocks()[0].data());
        std::fill(seen.blocks()[0].data(), seen.blocks()[0].data() + n, 0);
        state.ResumeTiming();
        withThreads(threads, [&] {
            Tarnis::collideParticles(options, {}, colliders, active, p, u, none3, out, in, se, si);
        });
    }
    // Same inverted rate as above, here giving ns per particle over n.
    state.counters["ns_per_item"] =
        benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    static char const* const names[] = {"plain", "recording", "moving", "plain, near and far"};
    state.SetLabel(std::string(names[variant]) + (sorted ? " sorted" : " random order"));
}
// 4 variants times 2 storage orders times 2 thread counts give 16 runs.
BENCHMARK(CollideParticles)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// The Yardstick reporter prints every ns_per_item against the reference P2G after the console
// output.
int main(int argc, char** argv) { return Yardstick::run(argc, argv); }
