// The default scene at a small size for 2000 steps, as an artist's long session runs it:
// memory settles (resident size at step 2000 within 10 % of step 200, so nothing grows
// per step), no position or velocity ever turns NaN, and mass is kept by every splat,
// the particles' and the cloth's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <unistd.h>

#include "examples/host/Simulation.h"
#include "examples/scenes/Scene.h"

namespace {

/// Resident set size of this process in bytes, 0 where /proc is not there.
double residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0, resident = 0;
    int const read = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) : 0;
}

bool finite(Demo::float3 const& a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

TEST(LongRun, TwoThousandStepsOfTheDefaultScene) {
    Demo::Scene scene;
    ASSERT_TRUE(Demo::makeScene(Demo::sceneNames().front(), 1000, scene));
    scene.cloth.quads = std::min(scene.cloth.quads, 12u);
    Demo::Simulation sim(scene);
    ASSERT_NE(sim.cloth(), nullptr);
    double rssAt200 = 0;
    for (int step = 1; step <= 2000; ++step) {
        ASSERT_TRUE(sim.step(sim.stableStep())) << "step " << step;
        // Every splat keeps the mass it was given.
        ASSERT_NEAR(sim.lastGridMass(), sim.particleMass(), 1e-5 * sim.particleMass()) << "step " << step;
        ASSERT_NEAR(sim.cloth()->gridMass(), sim.cloth()->mass(), 1e-5 * sim.cloth()->mass()) << "step " << step;
        if (step % 50 == 0) {
            for (auto const* blocks : {&sim.positions(), &sim.velocities()})
                for (auto const& a : blocks->arrays)
                    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(finite(a[i])) << "step " << step;
            for (auto const* v : {&sim.cloth()->positions(), &sim.cloth()->velocities()})
                for (Demo::float3 const& x : *v) ASSERT_TRUE(finite(x)) << "cloth, step " << step;
        }
        if (step == 200) rssAt200 = residentBytes();
    }
    double const rssAt2000 = residentBytes();
    if (rssAt200 > 0) {
        EXPECT_LE(rssAt2000, 1.1 * rssAt200) << "resident memory grew from " << rssAt200 / 1048576 << " MiB to "
                                             << rssAt2000 / 1048576 << " MiB";
        EXPECT_GE(rssAt2000, 0.9 * rssAt200);
    }
    EXPECT_EQ(sim.steps(), 2000u);
}

} // namespace
