// The example host: drives the library through its public interface, as a graph node
// of the framework would. It builds a ball of particles in blocks, bins them, splats
// their mass onto a sparse grid (which creates the grid's tiles), writes a rigid
// motion onto the grid and gathers it back, and prints what it made and how long
// each step took. Then it drops a block of particles under gravity for a few APIC
// steps (the grid update is the host's), printing mass and momentum per step, and
// computes the quadrature rule of a small control mesh.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "helio/Array.h"
#include "helio/RuntimeServices.h"
#include "korvex/Geometry.h"
#include "kvx/TileTree.h"
#include "mpm/quadrature/SubdivQuadrature.h"
#include "mpm/transfer/KvxTransfer.h"

namespace {

using Korvex::Math::float3;
using Korvex::Math::float3x3;
using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, float>;
using Grid = KVX::TileTree3D::Container<Tarnis::GridTraits>;
using Topology = KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits>;
template <class T>
using Channel = KVX::TileTree3D::Channel<Tarnis::GridTraits, T, 5, 0>;

constexpr float kVoxel = 0.02f;      // grid spacing, metres
constexpr float kRadius = 0.5f;      // ball radius, metres
constexpr float kDensity = 400.0f;   // kg / m^3 (snow)
constexpr int kPerAxis = 2;          // 2^3 = 8 particles per cell
constexpr std::size_t kBlockSize = 1 << 17; // particles per host block
const float3 kCentre{0.1f, 1.0f, -0.2f};
const float3 kOmega{0.0f, 2.0f, 0.5f}; // angular velocity of the rotation, rad / s
const float3 kDrift{1.5f, 0.0f, 0.0f}; // velocity of the ball's centre, m / s

/// Blocked storage of one particle attribute, as a host keeps it.
template <class T>
struct Blocks {
    std::vector<Helio::Array<T>> arrays;

    explicit Blocks(std::vector<T> const& values) {
        for (std::size_t at = 0; at < values.size(); at += kBlockSize) {
            std::size_t const n = std::min(kBlockSize, values.size() - at);
            Helio::Array<T> block(n);
            std::copy(values.begin() + std::ptrdiff_t(at), values.begin() + std::ptrdiff_t(at + n), block.data());
            arrays.push_back(std::move(block));
        }
    }
    template <class Iter, class Ptr>
    Tarnis::BlockRefs<Iter> refs(Ptr (*first)(Helio::Array<T>&)) {
        Tarnis::BlockRefs<Iter> r;
        uint64_t total = 0;
        for (auto& a : arrays) {
            r.blocks.push_back(Iter(first(a)));
            r.offsets.push_back(total);
            total += a.size();
        }
        r.offsets.push_back(total);
        r.firstBlock = 0;
        r.blockCount = uint32_t(arrays.size());
        return r;
    }
    Tarnis::BlockRefs<Tarnis::ArrayIter<T const>> in() {
        return refs<Tarnis::ArrayIter<T const>, T const*>([](Helio::Array<T>& a) -> T const* { return a.data(); });
    }
    Tarnis::BlockRefs<Tarnis::ArrayIter<T>> out() {
        return refs<Tarnis::ArrayIter<T>, T*>([](Helio::Array<T>& a) -> T* { return a.data(); });
    }
};

float3 rotation(float3 const& p) {
    float3 const r{p.x - kCentre.x, p.y - kCentre.y, p.z - kCentre.z};
    float3 const spin = Korvex::Math::cross(kOmega, r);
    return {kDrift.x + spin.x, kDrift.y + spin.y, kDrift.z + spin.z};
}

/// Origins of the grid's present leaf tiles.
std::set<std::array<int, 3>> leafOrigins(Grid const& grid) {
    std::set<std::array<int, 3>> origins;
    for (std::size_t t = 0; t < grid.tileCount(12); ++t) {
        KVX::TileTree3D::Tile const& tile = grid.tile({t, 12});
        if (tile.present) origins.insert({tile.origin.x, tile.origin.y, tile.origin.z});
    }
    return origins;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

/// Sum of a channel over the grid's present leaf tiles, in double.
template <class T, class F>
void forEachNode(Grid const& grid, Channel<T>& channel, F&& f) {
    for (std::size_t t = 0; t < grid.tileCount(12); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, 12};
        if (!grid.tile(index).present) continue;
        auto data = channel.tileData(index);
        if (data.empty()) continue;
        for (std::size_t i = 0; i < data.size; ++i) f(data.data[i], i);
    }
}

/// A block of snow dropped under gravity: each step bins the particles, splats mass and
/// APIC momentum, adds gravity on the grid (the host's grid update), gathers the APIC
/// velocity and affine matrix back and moves the particles. With no collider and no
/// stress the total momentum grows by M g dt per step, which the printout shows.
int fallingBlock() {
    constexpr float kDx = 0.02f, kDt = 0.004f, kG = -9.81f;
    constexpr int kSteps = 5;
    float const h = kDx / kPerAxis;
    std::vector<float3> points;
    uint32_t seed = 777;
    auto jitter = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (float(seed >> 8) / float(1u << 24) - 0.5f) * 0.5f;
    };
    int const n = int(0.3f / h);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                points.push_back({(float(i) + 0.5f + jitter()) * h, 0.5f + (float(j) + 0.5f + jitter()) * h,
                                  (float(k) + 0.5f + jitter()) * h});
    float const particleMass = kDensity * h * h * h;
    Blocks<float3> positions(points);
    Blocks<float> masses(std::vector<float>(points.size(), particleMass));
    Blocks<float3> velocities(std::vector<float3>(points.size(), float3{0.5f, 0, 0}));
    Blocks<float3x3> affine(std::vector<float3x3>(points.size(), float3x3{}));
    double const totalMass = double(points.size()) * double(particleMass);
    std::printf("\nfalling block: %zu particles, %.3f kg, APIC, dt %.3f s, gravity on the grid\n", points.size(),
                totalMass, double(kDt));

    auto gridPtr = KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", kDx);
    Grid& grid = *gridPtr.get();
    Topology topology(grid);
    Channel<float> mass("mass", 0.0f, grid);
    KVX::Object gridObject;
    Transfer transfer(2);
    for (int step = 1; step <= kSteps; ++step) {
        auto const t0 = std::chrono::steady_clock::now();
        bool ok = transfer.binPoints(2, topology, positions.in(), Tarnis::TransferShouldBin<float>(), nullptr) &&
                  transfer.splatMass(masses.in(), grid, topology, mass, gridObject, 0.0f);
        Channel<float3> momentum("momentum", float3{0, 0, 0}, grid);
        ok = ok && transfer.splatApicMomentum(masses.in(), velocities.in(), affine.in(), grid, momentum, 0.0f);
        if (!ok) {
            std::printf("transfer failed\n");
            return 1;
        }
        // Grid update: velocity = momentum / mass, plus gravity.
        double gridMass = 0;
        double gridMomentum[3] = {0, 0, 0};
        std::vector<float> nodeMass;
        forEachNode(grid, mass, [&](float m, std::size_t) { nodeMass.push_back(m); });
        std::size_t at = 0;
        forEachNode(grid, momentum, [&](float3& p, std::size_t) {
            float const m = nodeMass[at++];
            gridMass += double(m);
            for (int a = 0; a < 3; ++a) gridMomentum[a] += double(p[a]);
            p = m > 0.0f ? float3{p.x / m, p.y / m + kDt * kG, p.z / m} : float3{0, 0, 0};
        });
        ok = transfer.apicToParticles(momentum, grid, velocities.out(), affine.out());
        if (!ok) {
            std::printf("gather failed\n");
            return 1;
        }
        double particleMomentum[3] = {0, 0, 0};
        for (std::size_t b = 0; b < positions.arrays.size(); ++b)
            for (std::size_t i = 0; i < positions.arrays[b].size(); ++i) {
                float3 const v = velocities.arrays[b][i];
                float3& p = positions.arrays[b][i];
                for (int a = 0; a < 3; ++a) particleMomentum[a] += double(particleMass) * double(v[a]);
                p = float3{p.x + kDt * v.x, p.y + kDt * v.y, p.z + kDt * v.z};
            }
        double const expectedY = totalMass * double(kG) * double(kDt) * step;
        std::printf("  step %d: grid mass %.6f kg, splatted momentum (%.5f, %.5f, %.5f), gathered momentum "
                    "(%.5f, %.5f, %.5f), expected y %.5f kg m/s, %.1f ns per particle\n",
                    step, gridMass, gridMomentum[0], gridMomentum[1], gridMomentum[2], particleMomentum[0],
                    particleMomentum[1], particleMomentum[2], expectedY, seconds(t0) * 1e9 / double(points.size()));
    }
    return 0;
}

/// The quadrature rule of a 16 x 16 quad sheet: 4 Gauss points per face.
void quadratureSummary() {
    namespace G = Korvex::Geometry;
    constexpr unsigned kSide = 16;
    Korvex::Object sheet;
    G::addComponent(sheet, G::sPointComp, (kSide + 1) * (kSide + 1));
    Korvex::Object* faces = G::addComponent(sheet, G::sFaceComp, kSide * kSide);
    Helio::Array<uint32_t> vertices, offsets{0};
    for (unsigned j = 0; j < kSide; ++j)
        for (unsigned i = 0; i < kSide; ++i) {
            uint32_t const v = j * (kSide + 1) + i;
            for (uint32_t c : {v, v + 1, v + kSide + 2, v + kSide + 1}) vertices.push_back(c);
            offsets.push_back(uint32_t(vertices.size()));
        }
    G::setArrayProperty(*faces, G::sFaceVertex, vertices, G::sFaceComp);
    G::setArrayProperty(*faces, G::sFaceOffset, offsets, G::sFaceComp);
    Helio::RuntimeServices services;
    Tarnis::compute_subdiv_quadrature_rule(sheet, services);
    Korvex::Object const* points = G::getSubObject(sheet, "quadrature_location_component");
    Helio::Array<float> const weights =
        points ? G::readArrayProperty<float>(*points, "quadrature_weights") : Helio::Array<float>();
    double total = 0;
    for (float w : weights) total += double(w);
    std::printf("\nquadrature rule of a %u x %u quad sheet: %zu points, %u support regions, total weight %.4f\n", kSide,
                kSide, weights.size(), unsigned(G::getElementCount(sheet, "support_region_component")), total);
}

} // namespace

int main() {
    // A jittered lattice of 8 particles per cell inside a ball.
    std::vector<float3> points;
    float const h = kVoxel / kPerAxis;
    int const n = int(std::ceil(kRadius / h));
    uint32_t seed = 12345;
    auto jitter = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (float(seed >> 8) / float(1u << 24) - 0.5f) * 0.5f;
    };
    for (int k = -n; k < n; ++k)
        for (int j = -n; j < n; ++j)
            for (int i = -n; i < n; ++i) {
                float3 const r{(float(i) + 0.5f + jitter()) * h, (float(j) + 0.5f + jitter()) * h,
                               (float(k) + 0.5f + jitter()) * h};
                if (r.x * r.x + r.y * r.y + r.z * r.z < kRadius * kRadius)
                    points.push_back({kCentre.x + r.x, kCentre.y + r.y, kCentre.z + r.z});
            }
    float const particleMass = kDensity * h * h * h;
    Blocks<float3> positions(points);
    Blocks<float> masses(std::vector<float>(points.size(), particleMass));
    Blocks<float3> velocities(std::vector<float3>(points.size(), float3{0, 0, 0}));
    Blocks<float3x3> gradients(std::vector<float3x3>(points.size(), float3x3{}));
    std::printf("particles: %zu in %zu blocks, %.4g kg each\n", points.size(), positions.arrays.size(),
                double(particleMass));

    auto gridPtr = KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", kVoxel);
    Grid& grid = *gridPtr.get();
    Topology topology(grid);
    Channel<float> mass("mass", 0.0f, grid);
    KVX::Object gridObject;
    Transfer transfer(2);

    // Two steps: the second bins the advected particles into the same transfer and grid,
    // so tiles are added and removed and the timings are those of a running simulation.
    constexpr int kSteps = 2;
    constexpr float kDt = 0.05f;
    for (int step = 1; step <= kSteps; ++step) {
        std::set<std::array<int, 3>> const tilesBefore = leafOrigins(grid);
        auto t0 = std::chrono::steady_clock::now();
        bool ok = transfer.binPoints(2, topology, positions.in(), Tarnis::TransferShouldBin<float>(), nullptr);
        double const binTime = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        ok = ok && transfer.splatMass(masses.in(), grid, topology, mass, gridObject, 0.0f);
        double const splatTime = seconds(t0);
        if (!ok) {
            std::printf("transfer failed\n");
            return 1;
        }

        // Grid totals, and the rigid rotation on every node of the grid's tiles.
        Channel<float3> velocity("velocity", float3{0, 0, 0}, grid);
        double gridMass = 0.0;
        for (std::size_t t = 0; t < grid.tileCount(12); ++t) {
            KVX::TileTree3D::TreeIndex const index{t, 12};
            KVX::TileTree3D::Tile const& tile = grid.tile(index);
            if (!tile.present) continue;
            auto const m = mass.tileData(index);
            auto const v = velocity.tileData(index);
            for (int w = 0; w < 5; ++w)
                for (int u = 0; u < 5; ++u)
                    for (int s = 0; s < 5; ++s) {
                        gridMass += double(m(s, u, w));
                        float3 const node{float(tile.origin.x + s) * kVoxel, float(tile.origin.y + u) * kVoxel,
                                          float(tile.origin.z + w) * kVoxel};
                        v(s, u, w) = rotation(node);
                    }
        }

        t0 = std::chrono::steady_clock::now();
        ok = transfer.interpolateToParticles(velocity, grid, velocities.out());
        double const gatherTime = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        ok = ok && transfer.gradientToParticles(velocity, grid, gradients.out());
        double const gradientTime = seconds(t0);
        if (!ok) {
            std::printf("gather failed\n");
            return 1;
        }

        // A quadratic B-spline reproduces a linear field, so the gathered velocity is the
        // rotation at each particle and the gradient is its constant skew matrix.
        double velocityError = 0.0, gradientError = 0.0, speed = 0.0;
        float const skew[3][3] = {{0, kOmega.z, -kOmega.y}, {-kOmega.z, 0, kOmega.x}, {kOmega.y, -kOmega.x, 0}};
        for (std::size_t b = 0; b < positions.arrays.size(); ++b)
            for (std::size_t i = 0; i < positions.arrays[b].size(); ++i) {
                float3& p = positions.arrays[b][i];
                float3 const exact = rotation(p);
                float3 const got = velocities.arrays[b][i];
                for (int a = 0; a < 3; ++a) velocityError = std::max(velocityError, double(std::fabs(got[a] - exact[a])));
                speed = std::max(speed, double(Korvex::Math::length(exact)));
                float3x3 const& g = gradients.arrays[b][i];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        gradientError = std::max(gradientError, double(std::fabs(g[r][c] - skew[r][c])));
                // Advect with the gathered velocity for the next step.
                p = float3{p.x + kDt * got.x, p.y + kDt * got.y, p.z + kDt * got.z};
            }

        double const total = double(points.size()) * double(particleMass);
        double const perParticle = 1e9 / double(points.size());
        std::printf("step %d\n", step);
        std::set<std::array<int, 3>> const tilesAfter = leafOrigins(grid);
        std::size_t added = 0;
        for (auto const& o : tilesAfter) added += tilesBefore.count(o) ? 0 : 1;
        std::printf("  bins: %zu, leaf tiles: %zu (%zu created, %zu removed)\n", transfer.bins.binCount(),
                    tilesAfter.size(), added, tilesBefore.size() + added - tilesAfter.size());
        std::printf("  mass: particles %.6f kg, grid %.6f kg (relative difference %.2e)\n", total, gridMass,
                    std::fabs(gridMass - total) / total);
        std::printf("  gathered rigid motion: max error %.3e m/s of max speed %.3f m/s; gradient max error %.3e 1/s\n",
                    velocityError, speed, gradientError);
        std::printf("  ns per particle: binPoints %.1f, splatMass %.1f, interpolateToParticles %.1f, "
                    "gradientToParticles %.1f\n",
                    binTime * perParticle, splatTime * perParticle, gatherTime * perParticle,
                    gradientTime * perParticle);
    }
    if (int const failed = fallingBlock()) return failed;
    quadratureSummary();
    return 0;
}
