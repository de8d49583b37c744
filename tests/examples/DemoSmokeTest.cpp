// A few steps of every demo scene at a small size: mass kept, no particle deep inside
// a collider, and output files that the common tools can read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "examples/host/Output.h"
#include "examples/host/Simulation.h"
#ifdef MPM_DEMO_OPENVDB
#include "examples/host/VdbOutput.h"
#endif
#include "examples/scenes/Scene.h"
#include "tests/support/ThreadCounts.h"

namespace {

std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t bigEndian(std::string const& s, std::size_t at) {
    return uint32_t((unsigned char)s[at]) << 24 | uint32_t((unsigned char)s[at + 1]) << 16 |
           uint32_t((unsigned char)s[at + 2]) << 8 | uint32_t((unsigned char)s[at + 3]);
}

/// Of `points`, those under the cloth: below the highest cloth vertex within `reach`
/// across (x, z) by more than a quarter of a voxel.
std::size_t belowCloth(Demo::Cloth const& cloth, std::vector<Demo::float3> const& points, float reach, float dx) {
    std::size_t below = 0;
    for (Demo::float3 const& p : points) {
        float top = -std::numeric_limits<float>::max();
        for (Demo::float3 const& x : cloth.positions())
            if (std::hypot(x.x - p.x, x.z - p.z) < reach) top = std::max(top, x.y);
        below += p.y < top - 0.25f * dx;
    }
    return below;
}

TEST(DemoSmoke, EveryScene) {
    auto const dir = std::filesystem::temp_directory_path() / "mpm_demo_smoke";
    std::filesystem::create_directories(dir);
    for (std::string const& name : Demo::sceneNames()) {
        SCOPED_TRACE(name);
        Demo::Scene scene;
        ASSERT_TRUE(Demo::makeScene(name, 6000, scene));
        scene.cloth.quads = std::min(scene.cloth.quads, 40u); // 3200 triangles
        scene.strands.segments = std::min(scene.strands.segments, 40u);
        // The snow that starts over the cloth, by index: the particle arrays keep their order.
        std::vector<std::size_t> overCloth;
        if (scene.cloth.enabled)
            for (std::size_t i = 0; i < scene.positions.size(); ++i) {
                Demo::float3 const p = scene.positions[i], c = scene.cloth.center;
                float const half = 0.5f * scene.cloth.size;
                if (p.y > c.y && std::fabs(p.x - c.x) < half && std::fabs(p.z - c.z) < half) overCloth.push_back(i);
            }
        Demo::Simulation sim(scene);
        sim.reorderEvery(0);
        ASSERT_GT(sim.particleCount(), 3000u);
        double const particleMass = sim.particleMass();
        double const clothMass = double(scene.cloth.density) * scene.cloth.size * scene.cloth.size;
        // Long enough for the material to reach a collider, and the small block the cloth:
        // a few frames. Every step keeps the mass, and the cloth stays over its sphere.
        float const until = 10 * scene.seconds / float(scene.frames);
        double massError = 0, clothMassError = 0;
        float lowestCentre = std::numeric_limits<float>::max();
        Demo::Collider const* clothSphere = nullptr;
        for (Demo::Collider const& c : scene.colliders)
            if (scene.cloth.enabled && c.kind == Demo::Collider::Kind::Sphere &&
                c.distance(scene.cloth.center, 0) < 0.5f && c.center.y < scene.cloth.center.y)
                clothSphere = &c;
        while (sim.time() < until - 1e-7f) {
            ASSERT_TRUE(sim.step(sim.stepToward(until)));
            massError = std::max(massError, std::fabs(sim.lastGridMass() - particleMass) / particleMass);
            if (Demo::Cloth const* cloth = sim.cloth()) {
                clothMassError = std::max(clothMassError, std::fabs(cloth->gridMass() - clothMass) / clothMass);
                // The vertex over the sphere's top.
                float nearest = std::numeric_limits<float>::max();
                float height = 0;
                for (Demo::float3 const& x : cloth->positions()) {
                    float const d = std::hypot(x.x - clothSphere->center.x, x.z - clothSphere->center.z);
                    if (d < nearest) nearest = d, height = x.y;
                }
                lowestCentre = std::min(lowestCentre, height);
            }
        }
        EXPECT_LT(massError, 1e-5);
        EXPECT_NEAR(sim.particleMass(), particleMass, 0.0);
        EXPECT_NEAR(sim.lastGridMass(), sim.particleMass(), 1e-5 * sim.particleMass());
        EXPECT_LT(sim.momentumDrift(), 1e-5);
        std::size_t deep = 0, moving = 0;
        for (std::size_t b = 0; b < sim.positions().arrays.size(); ++b)
            for (std::size_t i = 0; i < sim.positions().arrays[b].size(); ++i) {
                Demo::float3 const x = sim.positions().arrays[b][i], v = sim.velocities().arrays[b][i];
                ASSERT_TRUE(std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z));
                for (Demo::Collider const& c : scene.colliders) deep += c.distance(x, sim.time()) < -scene.dx;
                moving += std::fabs(v.y) > 0.1f;
            }
        EXPECT_EQ(deep, 0u);
        EXPECT_GT(moving, sim.particleCount() / 2); // it is falling

        if (name == "snow") {
            EXPECT_NE(sim.cloth(), nullptr);
        }
        if (Demo::Cloth const* cloth = sim.cloth()) {
            // All of the cloth's mass reaches the mesh grid; no vertex sinks into a
            // collider; the sheet has fallen onto the sphere under it and lies on top.
            EXPECT_NEAR(cloth->gridMass(), cloth->mass(), 1e-5 * cloth->mass());
            EXPECT_NEAR(cloth->mass(), clothMass, 1e-5 * clothMass);
            EXPECT_LT(clothMassError, 1e-5);
            EXPECT_GT(cloth->nodes(), 0u);
            Demo::Collider const* sphere = clothSphere;
            ASSERT_NE(sphere, nullptr);
            EXPECT_GT(lowestCentre, sphere->center.y + sphere->size.x - scene.dx) << "the cloth stays above its sphere";
            // Its samples are the control mesh's quadrature points, two per triangle,
            // weighing one per quad in all.
            EXPECT_EQ(cloth->samplePositions().size(), 2 * cloth->triangleCount());
            EXPECT_NEAR(cloth->quadratureWeight(), double(scene.cloth.quads) * scene.cloth.quads, 1e-3);
            // The snow that fell onto the cloth stays on it.
            ASSERT_GT(overCloth.size(), 100u);
            std::vector<Demo::float3> fell;
            for (std::size_t i : overCloth)
                fell.push_back(sim.positions().arrays[i / Demo::kBlockSize][i % Demo::kBlockSize]);
            std::size_t const below =
                belowCloth(*cloth, fell, 1.5f * scene.cloth.size / float(scene.cloth.quads), scene.dx);
            EXPECT_LT(double(below), 0.01 * double(overCloth.size())) << below << " of " << overCloth.size();
            EXPECT_GT(sim.clothSnowExchanges(), 0u) << "the snow lies on the cloth";
            float highest = -1e9f, centreHeight = 0, nearest = 1e9f;
            for (Demo::float3 const& x : cloth->positions()) {
                ASSERT_TRUE(std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z));
                for (Demo::Collider const& c : scene.colliders) EXPECT_GE(c.distance(x, sim.time()), -scene.dx);
                highest = std::max(highest, x.y);
                float const dxz = std::hypot(x.x - sphere->center.x, x.z - sphere->center.z);
                if (dxz < nearest) nearest = dxz, centreHeight = x.y;
            }
            EXPECT_LT(highest, scene.cloth.center.y - 0.05f); // it fell
            float const top = sphere->center.y + sphere->size.x;
            EXPECT_GT(centreHeight, top - scene.dx); // and rests on the sphere
            EXPECT_LT(centreHeight, top + 0.05f);

            std::string const clothPly = (dir / (name + "_cloth.ply")).string();
            ASSERT_TRUE(Demo::writeClothPly(clothPly, *cloth));
            std::string const text = readFile(clothPly);
            std::string const head = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                                     std::to_string(cloth->positions().size()) + "\n";
            ASSERT_EQ(text.compare(0, head.size(), head), 0);
            std::string const faces = "element face " + std::to_string(cloth->triangleCount()) +
                                      "\nproperty list uchar int vertex_indices\nend_header\n";
            std::size_t const at = text.find(faces);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(text.size() - at - faces.size(),
                      cloth->positions().size() * 6 * sizeof(float) + cloth->triangleCount() * (1 + 3 * 4));
        }

        if (name == "strands") {
            EXPECT_NE(sim.strands(), nullptr);
        }
        if (Demo::Strands const* strands = sim.strands()) {
            // The tears happened, the vertices reach the mesh grid once each, the roots
            // stay where they were planted, bit for bit.
            EXPECT_EQ(strands->failedCount(), std::size_t(std::min(scene.strands.tears, scene.strands.strands)));
            EXPECT_NEAR(strands->gridMass(), strands->mass(), 1e-5 * strands->mass());
            EXPECT_GT(strands->sandNodes(), 0u);
            Demo::Strands const planted(scene.strands, scene.dx);
            EXPECT_NEAR(strands->mass(), planted.mass(), 1e-6 * planted.mass());
            auto const& offsets = strands->strandOffsets();
            for (std::size_t j = 0; j + 1 < offsets.size(); ++j) {
                Demo::float3 const a = strands->positions()[offsets[j]], b = planted.positions()[offsets[j]];
                EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "root of strand " << j;
            }
            float highest = 0;
            for (auto const* v : {&strands->positions(), &strands->velocities()})
                for (Demo::float3 const& x : *v) ASSERT_TRUE(std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z));
            for (Demo::float3 const& x : strands->positions()) highest = std::max(highest, x.y);
            EXPECT_GT(highest, 0.5f * scene.strands.length); // some still stand

            std::string const strandsPly = (dir / (name + "_strands.ply")).string();
            ASSERT_TRUE(Demo::writeStrandsPly(strandsPly, *strands));
            std::string const text = readFile(strandsPly);
            std::string const head = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                                     std::to_string(strands->positions().size()) + "\n";
            ASSERT_EQ(text.compare(0, head.size(), head), 0);
            std::size_t const edgeCount = strands->segmentCount() - strands->failedCount();
            std::string const edges = "element edge " + std::to_string(edgeCount) +
                                      "\nproperty int vertex1\nproperty int vertex2\nend_header\n";
            std::size_t const at = text.find(edges);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(text.size() - at - edges.size(), strands->positions().size() * 6 * sizeof(float) + edgeCount * 8);
        }

        std::string const ply = (dir / (name + ".ply")).string();
        ASSERT_TRUE(Demo::writeParticlesPly(ply, sim.positions(), sim.velocities()));
        std::string const plyText = readFile(ply);
        std::string const header = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                                   std::to_string(sim.particleCount()) + "\n";
        ASSERT_EQ(plyText.compare(0, header.size(), header), 0);
        std::size_t const body = plyText.find("end_header\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(plyText.size() - body - 11, sim.particleCount() * 6 * sizeof(float));

        std::string const png = (dir / (name + ".png")).string();
        ASSERT_TRUE(Demo::render(sim, 96, 54).writePng(png));
        std::string const pngText = readFile(png);
        ASSERT_GT(pngText.size(), 33u);
        EXPECT_EQ(pngText.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        EXPECT_EQ(pngText.compare(12, 4, "IHDR"), 0);
        EXPECT_EQ(bigEndian(pngText, 16), 96u);
        EXPECT_EQ(bigEndian(pngText, 20), 54u);

#ifdef MPM_DEMO_OPENVDB
        // The density volume reads back through OpenVDB with the grid's mass in it.
        std::string const vdb = (dir / (name + ".vdb")).string();
        ASSERT_TRUE(Demo::writeDensityVdb(vdb, sim));
        std::size_t voxels = 0;
        double mass = 0;
        ASSERT_TRUE(Demo::readDensityVdb(vdb, voxels, mass));
        EXPECT_GT(voxels, sim.particleCount() / 8);
        EXPECT_NEAR(mass, sim.lastGridMass(), 1e-4 * sim.lastGridMass());
        EXPECT_FALSE(Demo::readDensityVdb(png, voxels, mass)) << "a PNG is no VDB";
#endif
    }
    std::filesystem::remove_all(dir);
}

TEST(DemoSmoke, SnowAndClothExchangeMomentumBothWays) {
    // The small block of snow lowered onto the cloth, which lies level just above its
    // sphere: each step the momentum the cloth's duplicates gained in their contact is
    // what the snow's grid lost, and the snow is slowed by the cloth it falls on.
    Demo::Scene scene;
    ASSERT_TRUE(Demo::makeScene("snow", 4000, scene));
    scene.cloth.quads = 24;
    scene.cloth.center.y = 0.41f;
    for (Demo::float3& x : scene.positions)
        if (x.x < -0.3f) x.y -= 0.30f;
    Demo::Simulation sim(scene);
    double exchanged = 0, upward = 0;
    for (int step = 0; step < 8; ++step) {
        ASSERT_TRUE(sim.step(sim.stableStep()));
        auto const& snow = sim.snowMomentumChange();
        auto const& cloth = sim.cloth()->contactMomentumChange();
        double const size = std::fabs(snow[0]) + std::fabs(snow[1]) + std::fabs(snow[2]);
        exchanged += size;
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(snow[std::size_t(a)] + cloth[std::size_t(a)], 0.0, 1e-4 * size + 1e-9) << "step " << step;
        upward += snow[1];
    }
    EXPECT_GT(upward, 0.5 * exchanged) << "the falling snow is slowed, the cloth under it pushed down";
    EXPECT_GT(sim.clothSnowExchanges(), 0u);
    EXPECT_GT(exchanged, 1e-4);
}

TEST(DemoSmoke, StrandsGiveTheSameBitsOnEveryThreadCount) {
    // Sand already among the strands and a tear in the steps run: the exchange with the
    // sand, the tear and every mesh-grid stage meet their inputs.
    Demo::Scene scene;
    ASSERT_TRUE(Demo::makeScene("strands", 3000, scene));
    scene.strands.segments = 20;
    scene.strands.tearTime = 0.0f;
    for (Demo::float3& x : scene.positions) x.y -= 0.45f;
    auto run = [&](int threads) {
        return TestSupport::withThreads(threads, [&] {
            Demo::Simulation sim(scene);
            for (int step = 0; step < 15; ++step) EXPECT_TRUE(sim.step(0.8f * sim.stableStep()));
            EXPECT_GT(sim.strands()->sandNodes(), 0u);
            EXPECT_GT(sim.strands()->failedCount(), 0u);
            std::vector<Demo::float3> out = sim.strands()->positions();
            out.insert(out.end(), sim.strands()->velocities().begin(), sim.strands()->velocities().end());
            for (auto const& a : sim.positions().arrays) out.insert(out.end(), a.data(), a.data() + a.size());
            return out;
        });
    };
    std::vector<Demo::float3> const one = run(1);
    for (int threads : TestSupport::kThreadCounts) {
        std::vector<Demo::float3> const other = run(threads);
        ASSERT_EQ(other.size(), one.size());
        EXPECT_EQ(std::memcmp(other.data(), one.data(), one.size() * sizeof(Demo::float3)), 0) << threads;
    }
}

} // namespace
