// Particle-to-grid and grid-to-particle transfer: binning, the mass splat (with grid
// activation) and the gathers, per particle, for clouds of 8 particles per cell in
// coherent order (particles sorted by their bin, as a host that reorders them keeps
// them) and in random order, at 1 and 2 threads. Beside them, the same particles
// through OpenVDB's point rasterisation and box sampler, and at the end a table of
// the ratios.
//
// Benchmark names: op/degree/particles/order/threads. The per_particle counter is the
// wall time of one call divided by the particle count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "kvx/TileTree.h"
#include "bench/BenchClouds.h"
#include "mpm/transfer/KvxTransfer.h"

#ifdef MPM_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointRasterizeTrilinear.h>
#include <openvdb/points/PointTransfer.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/Morphology.h>
#endif

namespace {

using Korvex::Math::float3;
using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, float>;
using Grid = KVX::TileTree3D::Container<Tarnis::GridTraits>;
using Topology = KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits>;
template <class T>
using Channel = KVX::TileTree3D::Channel<Tarnis::GridTraits, T, 5, 0>;

const int64_t kSizes[] = {100000, 1000000, 8000000};

/// A transfer binned over a cloud and a grid activated by its mass splat.
struct Scene {
    Cloud* cloud;
    std::unique_ptr<Grid> grid = std::make_unique<Grid>("grid", 1.0f);
    Topology topology{*grid};
    Channel<float> mass{"mass", 0.0f, *grid};
    KVX::Object object;
    Transfer transfer{1};

    Scene(Cloud const& c, int degree) : cloud(const_cast<Cloud*>(&c)) {
        transfer.binPoints(degree, topology, Cloud::refs<float3 const>(cloud->positions), Tarnis::TransferShouldBin<float>(), nullptr);
        transfer.splatMass(Cloud::refs<float const>(cloud->mass), *grid, topology, mass, object, 0.0f);
    }
};

void registerCore(int degree, int64_t n, bool coherent, int threads) {
    auto reg = [&](char const* op, auto body) { registerTimed(op, degree, n, coherent, threads, body); };
    reg("binPoints", [=](benchmark::State& state) {
        Cloud& c = const_cast<Cloud&>(cloud(n, coherent, degree));
        Grid grid("grid", 1.0f);
        Topology topology(grid);
        Transfer transfer(degree);
        auto const positions = Cloud::refs<float3 const>(c.positions);
        // A host bins every step into the same transfer: time the steady state, not the
        // first call that allocates the records.
        transfer.binPoints(degree, topology, positions, Tarnis::TransferShouldBin<float>(), nullptr);
        for (auto _ : state)
            transfer.binPoints(degree, topology, positions, Tarnis::TransferShouldBin<float>(), nullptr);
    });
    reg("splatMass", [=](benchmark::State& state) {
        Scene scene(cloud(n, coherent, degree), degree);
        auto const mass = Cloud::refs<float const>(scene.cloud->mass);
        for (auto _ : state)
            scene.transfer.splatMass(mass, *scene.grid, scene.topology, scene.mass, scene.object, 0.0f);
    });
    reg("interpolateToParticles", [=](benchmark::State& state) {
        Scene scene(cloud(n, coherent, degree), degree);
        scene.cloud->scalarOut.resize(std::size_t(n));
        auto const out = Cloud::refs<float>(scene.cloud->scalarOut);
        for (auto _ : state) scene.transfer.interpolateToParticles(scene.mass, *scene.grid, out);
    });
    reg("gradientToParticles", [=](benchmark::State& state) {
        Scene scene(cloud(n, coherent, degree), degree);
        scene.cloud->vectorOut.resize(std::size_t(n));
        auto const out = Cloud::refs<float3>(scene.cloud->vectorOut);
        for (auto _ : state) scene.transfer.gradientToParticles(scene.mass, *scene.grid, out);
    });
}

#ifdef MPM_BENCH_OPENVDB
namespace vdb = openvdb;
using vdb::points::PointDataGrid;

/// The cloud as an OpenVDB point grid (voxel size 1, cell-centred voxels) with a
/// "mass" attribute.
PointDataGrid::Ptr const& pointGrid(int64_t n, bool coherent) {
    static std::map<std::pair<int64_t, bool>, PointDataGrid::Ptr> grids;
    PointDataGrid::Ptr& g = grids[{n, coherent}];
    if (g) return g;
    Cloud const& c = cloud(n, coherent, 1);
    std::vector<vdb::Vec3f> positions(c.positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = vdb::Vec3f(c.positions[i].x, c.positions[i].y, c.positions[i].z);
    vdb::points::PointAttributeVector<vdb::Vec3f> wrapper(positions);
    auto const transform = vdb::math::Transform::createLinearTransform(1.0);
    auto const index = vdb::tools::createPointIndexGrid<vdb::tools::PointIndexGrid>(wrapper, *transform);
    g = vdb::points::createPointDataGrid<vdb::points::NullCodec, PointDataGrid>(*index, wrapper, *transform);
    std::vector<float> mass(c.mass.data(), c.mass.data() + c.mass.size());
    vdb::points::appendAttribute<float>(g->tree(), "mass");
    vdb::points::populateAttribute<vdb::points::PointDataTree, vdb::tools::PointIndexTree,
                                   vdb::points::PointAttributeVector<float>>(
        g->tree(), index->tree(), "mass", vdb::points::PointAttributeVector<float>(mass));
    return g;
}

/// Sums mass times the quadratic B-spline weights into the voxels of the destination
/// leaf: the degree-2 mass splat written as an OpenVDB transfer.
struct QuadraticMassTransfer : public vdb::points::VolumeTransfer<vdb::FloatTree> {
    explicit QuadraticMassTransfer(vdb::FloatTree& tree) : VolumeTransfer(tree) {}
    QuadraticMassTransfer(QuadraticMassTransfer const& o) : VolumeTransfer(o) {}

    vdb::Int32 range(vdb::Coord const&, size_t) const { return 1; }
    bool startPointLeaf(vdb::points::PointDataTree::LeafNodeType const& leaf) {
        m_position = std::make_unique<vdb::points::AttributeHandle<vdb::Vec3f>>(leaf.constAttributeArray("P"));
        m_mass = std::make_unique<vdb::points::AttributeHandle<float>>(leaf.constAttributeArray("mass"));
        return true;
    }
    void rasterizePoint(vdb::Coord const& ijk, vdb::Index id, vdb::CoordBBox const& bounds) {
        vdb::Vec3f const d = m_position->get(id); // offset from the voxel centre, in [-0.5, 0.5]
        float const m = m_mass->get(id);
        float w[3][3];
        for (int a = 0; a < 3; ++a) {
            w[a][0] = 0.5f * (0.5f - d[a]) * (0.5f - d[a]);
            w[a][1] = 0.75f - d[a] * d[a];
            w[a][2] = 0.5f * (0.5f + d[a]) * (0.5f + d[a]);
        }
        float* const values = buffer();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) {
                    vdb::Coord const c = ijk.offsetBy(i - 1, j - 1, k - 1);
                    if (!bounds.isInside(c)) continue;
                    values[vdb::FloatTree::LeafNodeType::coordToOffset(c)] += m * w[0][i] * w[1][j] * w[2][k];
                }
    }
    bool endPointLeaf(vdb::points::PointDataTree::LeafNodeType const&) { return true; }
    bool finalize(vdb::Coord const&, size_t) { return true; }

    std::unique_ptr<vdb::points::AttributeHandle<vdb::Vec3f>> m_position;
    std::unique_ptr<vdb::points::AttributeHandle<float>> m_mass;
};

void registerOpenVdb(int64_t n, bool coherent, int threads) {
    auto reg = [&](char const* op, int degree, auto body) { registerTimed(op, degree, n, coherent, threads, body); };
    reg("vdb.rasterizeTrilinear", 1, [=](benchmark::State& state) {
        PointDataGrid::Ptr const& points = pointGrid(n, coherent);
        for (auto _ : state) {
            auto tree = vdb::points::rasterizeTrilinear<false, float>(points->tree(), "mass");
            benchmark::DoNotOptimize(tree);
        }
    });
    // Destination topology (the point voxels dilated by the stencil) is part of the
    // timed work, as activation is part of splatMass.
    reg("vdb.quadraticMassTransfer", 2, [=](benchmark::State& state) {
        PointDataGrid::Ptr const& points = pointGrid(n, coherent);
        for (auto _ : state) {
            vdb::FloatTree tree(0.0f);
            tree.topologyUnion(points->tree());
            vdb::tools::dilateActiveValues(tree, 1, vdb::tools::NN_FACE_EDGE_VERTEX, vdb::tools::IGNORE_TILES);
            QuadraticMassTransfer transfer(tree);
            vdb::points::rasterize(*points, transfer);
            benchmark::DoNotOptimize(tree);
        }
    });
    reg("vdb.boxSampler", 1, [=](benchmark::State& state) {
        PointDataGrid::Ptr const& points = pointGrid(n, coherent);
        auto const tree = vdb::points::rasterizeTrilinear<false, float>(points->tree(), "mass");
        vdb::FloatGrid grid(tree);
        Cloud& c = const_cast<Cloud&>(cloud(n, coherent, 1));
        c.scalarOut.resize(std::size_t(n));
        for (auto _ : state) {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, std::size_t(n), 4096),
                              [&](tbb::blocked_range<std::size_t> const& r) {
                                  auto accessor = grid.getConstAccessor();
                                  for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                      float3 const& p = c.positions[i];
                                      // Voxel-centred index space: node i sits at i, as in the core.
                                      c.scalarOut[i] = vdb::tools::BoxSampler::sample(accessor, vdb::Vec3R(p.x, p.y, p.z));
                                  }
                              });
        }
    });
}
#endif

/// Console output plus a table of ratios (OpenVDB time / core time) at the end.
class RatioReporter : public TimesReporter {
public:
    void Finalize() override {
        TimesReporter::Finalize();
        struct Pair {
            char const* theirs;
            char const* ours;
            int degree;
        };
        Pair const pairs[] = {{"vdb.rasterizeTrilinear", "splatMass", 1},
                              {"vdb.quadraticMassTransfer", "splatMass", 2},
                              {"vdb.boxSampler", "interpolateToParticles", 1}};
        std::printf("\nOpenVDB time / core time (higher: the core is faster)\n");
        for (Pair const& p : pairs)
            for (int64_t n : kSizes)
                for (bool coherent : {true, false})
                    for (int threads : {1, 2}) {
                        double const a = seconds(nameOf(p.theirs, p.degree, n, coherent, threads));
                        double const b = seconds(nameOf(p.ours, p.degree, n, coherent, threads));
                        if (a < 0 || b < 0) continue;
                        std::printf("  %-26s vs %-22s %s  %.2f\n", p.theirs, p.ours,
                                    nameOf("", p.degree, n, coherent, threads).c_str(), a / b);
                    }
    }
};

} // namespace

int main(int argc, char** argv) {
#ifdef MPM_BENCH_OPENVDB
    openvdb::initialize();
#endif
    for (int64_t n : kSizes)
        for (bool coherent : {true, false})
            for (int threads : {1, 2}) {
                for (int degree : {1, 2}) registerCore(degree, n, coherent, threads);
#ifdef MPM_BENCH_OPENVDB
                registerOpenVdb(n, coherent, threads);
#endif
            }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
