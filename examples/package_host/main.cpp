// A host that knows the MPM core only through its CMake package (or as a sub-project):
// it bins a small block of particles, splats their mass and APIC momentum onto a sparse
// grid, turns momentum into velocity, gathers velocity and affine matrix back, and checks
// that the grid holds the particles' mass and that a uniform velocity comes back as it went.
#include <cmath>
#include <cstdio>
#include <vector>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "kvx/TileTree.h"
#include "mpm/transfer/KvxTransfer.h"

namespace {

using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, float>;
using float3 = Korvex::Math::float3;
using float3x3 = Korvex::Math::float3x3;
constexpr int kLeafLevel = 12; // the level of the grid's 5-voxel leaf tiles

/// One particle attribute in host blocks, and the views the library reads and writes.
template <class T>
struct Attribute {
    std::vector<Helio::Array<T>> blocks;

    Attribute(std::size_t count, std::size_t perBlock, T value) {
        for (std::size_t at = 0; at < count; at += perBlock)
            blocks.emplace_back(std::min(perBlock, count - at), value);
    }
    template <class Iter, class Pointer>
    Tarnis::BlockRefs<Iter> refs(Pointer pointer) const {
        Tarnis::BlockRefs<Iter> r;
        uint64_t total = 0;
        for (auto const& b : blocks) {
            r.blocks.push_back(Iter(pointer(b)));
            r.offsets.push_back(total);
            total += b.size();
        }
        r.offsets.push_back(total);
        r.blockCount = uint32_t(blocks.size());
        return r;
    }
    Transfer::In<T> in() const {
        return refs<Tarnis::ArrayIter<T const>>([](Helio::Array<T> const& b) { return b.data(); });
    }
    Transfer::Out<T> out() {
        return refs<Tarnis::ArrayIter<T>>([](Helio::Array<T> const& b) { return const_cast<T*>(b.data()); });
    }
};

/// Calls f(mass, momentum) for every voxel of every leaf tile the splat left on the grid.
template <class F>
void forEachNode(Transfer::Container const& grid, Transfer::Channel<float> const& mass,
                 Transfer::Channel<float3>& momentum, F&& f) {
    for (std::size_t t = 0; t < grid.tileCount(kLeafLevel); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, kLeafLevel};
        if (!grid.tile(index).present) continue;
        auto m = const_cast<Transfer::Channel<float>&>(mass).tileData(index);
        auto p = momentum.tileData(index);
        if (m.empty() || p.empty()) continue;
        for (int w = 0; w < 5; ++w)
            for (int v = 0; v < 5; ++v)
                for (int u = 0; u < 5; ++u) f(m(u, v, w), p(u, v, w));
    }
}

} // namespace

int main() {
    float const dx = 0.1f, particleMass = 0.25f;
    float3 const velocity{0.5f, -1.0f, 0.25f};

    // A 10 x 10 x 10 lattice, two particles per voxel along x, in blocks of 300.
    std::size_t const n = 2000;
    Attribute<float3> positions(n, 300, float3{0, 0, 0});
    Attribute<float> masses(n, 300, particleMass);
    Attribute<float3> velocities(n, 300, velocity);
    Attribute<float3x3> affine(n, 300, float3x3::zero());
    for (std::size_t g = 0; g < n; ++g) {
        std::size_t const i = g % 20, j = g / 20 % 10, k = g / 200;
        positions.blocks[g / 300][g % 300] = {dx * (0.25f + 0.5f * float(i)), dx * (0.5f + float(j)), dx * (0.5f + float(k))};
    }

    auto gridPtr = KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", dx);
    Transfer::Container& grid = *gridPtr.get();
    Transfer::Topology topology(grid);
    Transfer::Channel<float> mass("mass", 0.0f, grid);
    // The momentum channel lives in the grid object, which the mass splat keeps on the
    // grid's tiles as it adds and removes them.
    KVX::Object object;
    auto momentumPtr = Helio::makeMutable<Transfer::Channel<float3>>("momentum", float3{0, 0, 0}, grid);
    Transfer::Channel<float3>& momentum = *momentumPtr.get();
    object.putComponent("momentum", std::move(momentumPtr));

    Transfer transfer(2);
    bool ok = transfer.binPoints(2, topology, positions.in(), Tarnis::TransferShouldBin<float>(), nullptr) &&
              transfer.splatMass(masses.in(), grid, topology, mass, object, 0.0f) &&
              transfer.splatApicMomentum(masses.in(), velocities.in(), affine.in(), grid, momentum, 0.0f);
    if (!ok) {
        std::fprintf(stderr, "package host: the library refused the particles\n");
        return 1;
    }
    double gridMass = 0;
    forEachNode(grid, mass, momentum, [&](float m, float3& p) {
        gridMass += double(m);
        p = m > 0 ? p * (1.0f / m) : float3{0, 0, 0}; // momentum to velocity, in place
    });
    if (!transfer.apicToParticles(momentum, grid, velocities.out(), affine.out())) {
        std::fprintf(stderr, "package host: the gather was refused\n");
        return 1;
    }

    double const particleTotal = double(particleMass) * double(n);
    double worst = 0;
    for (auto const& block : velocities.blocks)
        for (std::size_t i = 0; i < block.size(); ++i)
            for (int a = 0; a < 3; ++a) worst = std::fmax(worst, std::fabs(double(block[i][a] - velocity[a])));
    bool const massKept = std::fabs(gridMass - particleTotal) <= 1e-5 * particleTotal;
    bool const velocityKept = worst <= 1e-5;
    std::printf("package host: %zu particles, mass %.6f kg, on the grid %.6f kg; largest velocity error %.2e m/s: %s\n",
                n, particleTotal, gridMass, worst, massKept && velocityKept ? "ok" : "FAILED");
    return massKept && velocityKept ? 0 : 1;
}
