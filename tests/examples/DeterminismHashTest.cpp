// Stored determinism hashes. A small version of the default scene, built by the demo's
// own scene code and stepped by its host, with the snow lowered onto the sticky sphere
// and the cloth onto the second sphere so that every call meets contact from the first
// step. Each library call of the particle step (bin, mass, APIC momentum, stress, grid
// collision, relative position, APIC gather, particle collision), the snow's grid after
// its exchange with the cloth, and each call of the mesh-grid step (topology, mass and
// momentum, duplicate and velocity collision, gather, vertex collision) is hashed,
// at 1, 2, 3 and 4 threads, twice each; the double-precision transfers are hashed the
// same way from the float run's state.
//
// Every hash must equal the value stored below. A stored value changes only in a commit
// that says why the library's results changed; a change that was not meant to alter
// results and still moves one of these is a fault.
#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "examples/host/Simulation.h"
#include "examples/host/StepHashes.h"
#include "examples/scenes/Scene.h"
#include "tests/support/Grids.h"
#include "tests/support/ThreadCounts.h"

namespace {

constexpr int kSteps = 4;
constexpr int kHashThreadCounts[] = {1, 2, 3, 4};

Demo::Scene contactScene() {
    Demo::Scene scene;
    EXPECT_TRUE(Demo::makeScene("snow", 4000, scene));
    // The block's bottom 5 cm into the sticky sphere (top at y = 0.55), falling at 1 m/s;
    // the small block's 1 cm above the cloth, which lies level 1 cm above its sphere's
    // top (y = 0.4), so the snow meets the cloth on the grid from the first step.
    for (auto& x : scene.positions) x.y -= x.x < -0.3f ? 0.30f : 0.25f;
    for (auto& v : scene.velocities) v = {0.1f, -1.0f, 0.05f};
    scene.cloth.quads = 24;
    scene.cloth.center.y = 0.41f;
    return scene;
}

std::string hex(uint64_t h) {
    char text[20];
    std::snprintf(text, sizeof(text), "%016" PRIx64, h);
    return text;
}

/// The last step's hash of each call, and one hash of every call of every step.
struct RunHashes {
    std::map<std::string, std::string> lastStep;
    std::string all;
    std::size_t calls = 0;
    bool operator==(RunHashes const& o) const { return lastStep == o.lastStep && all == o.all && calls == o.calls; }
};

RunHashes summarize(Demo::StepHashes const& hashes, std::size_t callsPerStep) {
    RunHashes r;
    r.all = hex(hashes.combined());
    r.calls = hashes.entries.size();
    for (std::size_t i = hashes.entries.size() - callsPerStep; i < hashes.entries.size(); ++i)
        r.lastStep[hashes.entries[i].call] = hex(hashes.entries[i].hash);
    return r;
}

void printForStoring(RunHashes const& r) {
    std::string text = "computed hashes (store these where results were meant to change):\n";
    for (auto const& [call, h] : r.lastStep) text += "    {\"" + call + "\", \"" + h + "\"},\n";
    text += "    all steps: \"" + r.all + "\"\n";
    std::fputs(text.c_str(), stdout);
}

// ---- The float simulation: particle and mesh-grid steps ---------------------------

struct SimulationRun {
    RunHashes hashes;
    // The state the double transfers start from (the last run's).
    std::vector<Korvex::Math::float3> x, v;
    std::vector<float> m;
    std::vector<Korvex::Math::float3x3> affine, stress;
    float dx = 0;
};

template <class T>
std::vector<T> flatten(Demo::Blocks<T> const& b) {
    std::vector<T> out;
    for (auto const& a : b.arrays) out.insert(out.end(), a.data(), a.data() + a.size());
    return out;
}

SimulationRun runSimulation(int threads, int reorderEvery = 0) {
    return TestSupport::withThreads(threads, [reorderEvery] {
        Demo::Scene const scene = contactScene();
        Demo::Simulation sim(scene);
        sim.reorderEvery(reorderEvery);
        Demo::StepHashes hashes;
        sim.recordHashes(&hashes);
        std::size_t callsPerStep = 0;
        for (int s = 0; s < kSteps; ++s) {
            std::size_t const before = hashes.entries.size();
            EXPECT_TRUE(sim.step(sim.stableStep()));
            callsPerStep = hashes.entries.size() - before;
        }
        SimulationRun run;
        run.hashes = summarize(hashes, callsPerStep);
        run.x = flatten(sim.positions());
        run.v = flatten(sim.velocities());
        run.m = flatten(sim.masses());
        run.affine = flatten(sim.affine());
        run.stress = flatten(sim.stress());
        run.dx = scene.dx;
        EXPECT_GT(sim.contacts(), 0u) << "the snow meets the sphere";
        EXPECT_GT(sim.cloth()->duplicates(), 0u);
        EXPECT_GT(sim.clothSnowExchanges(), 0u) << "the snow meets the cloth";
        return run;
    });
}

TEST(DeterminismHash, ParticleAndMeshGridStepsMatchTheStoredHashes) {
    std::map<std::string, std::string> const stored = {
        {"apicToParticles", "493fda65b7241427"},
        {"binPoints", "32ab52e6ddc7566a"},
        {"collideMeshGridDuplicates", "e77c2dfc180ca609"},
        {"collideMeshGridVelocity", "f03075465dbd9e20"},
        {"collideParticles", "aa069d25669cb7f8"},
        {"collideParticles (cloth)", "ee3aa6ec68cf7b5a"},
        {"collideVelocity", "7dad51cc48c52ff1"},
        {"computeMeshGridMassMomentum", "fc56006340f42e35"},
        {"computeMeshGridTopology", "bd5110464209d4bd"},
        {"gatherMeshGridVelocity", "b5a7ced4ae829204"},
        {"snow-cloth exchange", "12a7d89ec5052715"},
        {"splatApicMomentum", "12ad87bb70f6cda3"},
        {"splatMass", "14d44c69b39f01dc"},
        {"splatRelativePosition", "1dff5e3754d3d3e8"},
        {"splatStress", "124d3854826ebede"},
    };
    std::string const storedAll = "4131325189153e24";

    SimulationRun const first = runSimulation(1);
    EXPECT_EQ(first.hashes.lastStep.size(), stored.size()) << "calls per step";
    bool matches = first.hashes.all == storedAll;
    for (auto const& [call, h] : stored) {
        auto const it = first.hashes.lastStep.find(call);
        ASSERT_NE(it, first.hashes.lastStep.end()) << call;
        EXPECT_EQ(it->second, h) << call;
        matches = matches && it->second == h;
    }
    EXPECT_EQ(first.hashes.all, storedAll);
    if (!matches) printForStoring(first.hashes);

    for (int threads : kHashThreadCounts)
        for (int repeat = 0; repeat < 2; ++repeat) {
            if (threads == 1 && repeat == 0) continue; // the run above
            SCOPED_TRACE(testing::Message() << threads << " threads, run " << repeat + 1);
            EXPECT_TRUE(runSimulation(threads).hashes == first.hashes);
        }
}

/// Mass-weighted mean of the positions.
std::array<double, 3> centerOfMass(SimulationRun const& run) {
    std::array<double, 3> c{0, 0, 0};
    double total = 0;
    for (std::size_t i = 0; i < run.x.size(); ++i) {
        for (int a = 0; a < 3; ++a) c[std::size_t(a)] += double(run.m[i]) * double(run.x[i][a]);
        total += double(run.m[i]);
    }
    for (double& v : c) v /= total;
    return c;
}

// A host that reorders its particle arrays every step: every thread count gives the
// same bits, every particle is kept, and the motion is that of the unordered run up to
// the rounding of sums taken in another particle order.
TEST(DeterminismHash, ReorderedRunsAgreeAcrossThreadCounts) {
    SimulationRun const plain = runSimulation(2);
    SimulationRun const first = runSimulation(1, 1);
    EXPECT_EQ(first.hashes.calls, plain.hashes.calls + kSteps) << "one reorder per step";
    EXPECT_NE(first.x, plain.x) << "the particle order changed";
    for (int threads : {2, 3})
        EXPECT_TRUE(runSimulation(threads, 1).hashes == first.hashes) << threads << " threads";
    ASSERT_EQ(first.m.size(), plain.m.size());
    auto const c = centerOfMass(first), d = centerOfMass(plain);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[std::size_t(k)], d[std::size_t(k)], 1e-6);
}

// ---- The double transfers ---------------------------------------------------------

template <class T, class U>
Demo::Blocks<T> convert(std::vector<U> const& in, T (*f)(U const&)) {
    std::vector<T> out;
    out.reserve(in.size());
    for (U const& u : in) out.push_back(f(u));
    return Demo::Blocks<T>(out);
}

Korvex::Math::double3 toDouble(Korvex::Math::float3 const& a) { return {a.x, a.y, a.z}; }
Korvex::Math::double3x3 toDouble3x3(Korvex::Math::float3x3 const& a) {
    return {{toDouble(a.row[0]), toDouble(a.row[1]), toDouble(a.row[2])}};
}
double toDoubleScalar(float const& a) { return a; }
Korvex::Math::float3 same(Korvex::Math::float3 const& a) { return a; }

RunHashes runDoubleTransfers(SimulationRun const& state, int threads) {
    using Vec = Korvex::Math::double3;
    return TestSupport::withThreads(threads, [&] {
        Demo::Blocks<Korvex::Math::float3> const x = convert(state.x, &same);
        Demo::Blocks<Vec> v = convert(state.v, &toDouble);
        Demo::Blocks<double> const m = convert(state.m, &toDoubleScalar);
        Demo::Blocks<Korvex::Math::double3x3> affine = convert(state.affine, &toDouble3x3);
        Demo::Blocks<Korvex::Math::double3x3> const stress = convert(state.stress, &toDouble3x3);
        TestSupport::GridSetup<double> setup(state.dx);
        Tarnis::KvxTransfer<Tarnis::GridTraits, double> transfer(2);
        Demo::StepHashes hashes;
        EXPECT_TRUE(transfer.binPoints(2, setup.topology, x.in(), Tarnis::TransferShouldBin<double>(), nullptr));
        hashes.add("binPoints", Demo::hashBins(transfer.bins));
        EXPECT_TRUE(transfer.splatMass(m.in(), setup.grid, setup.topology, setup.mass, setup.object, 0.0));
        hashes.add("splatMass", Demo::hashChannel(setup.grid, setup.mass));
        // Channels made once the mass splat has added the tiles.
        TestSupport::GridChannel<Vec> momentum("momentum", Vec{}, setup.grid), force("force", Vec{}, setup.grid);
        EXPECT_TRUE(transfer.splatApicMomentum(m.in(), v.in(), affine.in(), setup.grid, momentum, 0.0));
        hashes.add("splatApicMomentum", Demo::hashChannel(setup.grid, momentum));
        EXPECT_TRUE(transfer.splatStress(stress.in(), setup.grid, force, 0.0));
        hashes.add("splatStress", Demo::hashChannel(setup.grid, force));
        EXPECT_TRUE(transfer.apicToParticles(momentum, setup.grid, v.out(), affine.out()));
        Demo::Hasher gathered;
        for (auto const& a : v.arrays) gathered.array(a);
        for (auto const& a : affine.arrays) gathered.array(a);
        hashes.add("apicToParticles", gathered.get());
        return summarize(hashes, hashes.entries.size());
    });
}

TEST(DeterminismHash, DoubleTransfersMatchTheStoredHashes) {
    std::map<std::string, std::string> const stored = {
        {"apicToParticles", "a768979821a3d0b7"}, {"binPoints", "fdecb2e97e56a22f"},
        {"splatApicMomentum", "b0ef4238ed17dd6f"}, {"splatMass", "d1133cd262d83e02"},
        {"splatStress", "3d785fa7b04e140c"},
    };
    SimulationRun const state = runSimulation(2);
    RunHashes const first = runDoubleTransfers(state, 1);
    EXPECT_EQ(first.lastStep, stored);
    if (first.lastStep != stored) printForStoring(first);
    for (int threads : kHashThreadCounts)
        for (int repeat = 0; repeat < 2; ++repeat) {
            if (threads == 1 && repeat == 0) continue;
            SCOPED_TRACE(testing::Message() << threads << " threads, run " << repeat + 1);
            EXPECT_TRUE(runDoubleTransfers(state, threads) == first);
        }
}

} // namespace
