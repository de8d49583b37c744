// Momentum, stress and velocity transfers at degree 2, per particle, in float and double:
// the APIC momentum splat, the stress splat, the APIC and FLIP gathers, and one full
// transfer cycle as a host runs it every step (bin, mass, APIC momentum, stress, APIC
// gather). Clouds of 8 particles per cell, coherent and random order, 1 and 2 threads.
//
// Benchmark names: op/precision/degree/particles/order/threads.
#include "bench/BenchClouds.h"

namespace {

using Grid = KVX::TileTree3D::Container<Tarnis::GridTraits>;
using Topology = KVX::TileTree3D::VoxelTopology<Tarnis::GridTraits>;
template <class T>
using Channel = KVX::TileTree3D::Channel<Tarnis::GridTraits, T, 5, 0>;

constexpr int kDegree = 2;

template <class T>
Tarnis::BlockRefs<Tarnis::ArrayIter<T>> viewOf(Helio::Array<std::remove_const_t<T>>& a) {
    return Cloud::refs<T>(a);
}

/// A bound transfer over a cloud, its grid after the mass splat, and the per-particle
/// quantities of a step in precision Real.
template <class Real>
struct Step {
    using Vec = Korvex::Math::Vec3<Real>;
    using Mat = Korvex::Math::Mat3<Real>;

    Cloud* cloud;
    std::unique_ptr<Grid> grid = std::make_unique<Grid>("grid", 1.0f);
    Topology topology{*grid};
    Channel<Real> mass{"mass", Real(0), *grid};
    Channel<Vec> momentum{"momentum", Vec{}, *grid};
    Channel<Vec> force{"force", Vec{}, *grid};
    Channel<Vec> before{"before", Vec{}, *grid};
    KVX::Object object;
    Tarnis::KvxTransfer<Tarnis::GridTraits, Real> transfer{kDegree};
    Helio::Array<Real> m, factors;
    Helio::Array<Vec> v, pic;
    Helio::Array<Mat> affine, stress;

    explicit Step(Cloud const& c) : cloud(const_cast<Cloud*>(&c)) {
        std::size_t const n = c.positions.size();
        m.resize(n);
        factors.resize(n);
        v.resize(n);
        pic.resize(n);
        affine.resize(n);
        stress.resize(n);
        uint64_t seed = 7;
        for (std::size_t i = 0; i < n; ++i) {
            m[i] = Real(c.mass[i]);
            factors[i] = Real(1);
            for (int a = 0; a < 3; ++a) {
                v[i][a] = Real(unit(seed) - 0.5f);
                for (int b = 0; b < 3; ++b) {
                    affine[i].row[a][b] = Real(unit(seed) - 0.5f);
                    stress[i].row[a][b] = Real(unit(seed) - 0.5f);
                }
            }
        }
        bin();
        splatMass();
        activate();
        transfer.splatApicMomentum(viewOf<Real const>(m), viewOf<Vec const>(v), viewOf<Mat const>(affine), *grid,
                                   momentum, Real(0));
    }
    void bin() {
        transfer.binPoints(kDegree, topology, Cloud::refs<float3 const>(cloud->positions),
                           Tarnis::TransferShouldBin<Real>(), nullptr);
    }
    void splatMass() { transfer.splatMass(viewOf<Real const>(m), *grid, topology, mass, object, Real(0)); }
    void activate() {
        // Channels a host keeps on the grid follow its tiles.
        momentum.updateTilesAdded(topology);
        force.updateTilesAdded(topology);
        before.updateTilesAdded(topology);
    }
};

template <class Real>
char const* precisionName() {
    return std::is_same_v<Real, float> ? "float" : "double";
}

template <class Real, class Body>
void reg(char const* op, int64_t n, bool coherent, int threads, Body body) {
    std::string const name = std::string(op) + "/" + precisionName<Real>();
    std::string const full = nameOf(name.c_str(), kDegree, n, coherent, threads);
    benchmark::RegisterBenchmark(full.c_str(),
                                 [=](benchmark::State& state) {
                                     tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                                     Step<Real> step(cloud(n, coherent, kDegree));
                                     body(state, step);
                                     perParticle(state, n);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

template <class Real>
void registerAll(int64_t n, bool coherent, int threads) {
    using Vec = Korvex::Math::Vec3<Real>;
    using Mat = Korvex::Math::Mat3<Real>;
    reg<Real>("splatApicMomentum", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        for (auto _ : state)
            s.transfer.splatApicMomentum(viewOf<Real const>(s.m), viewOf<Vec const>(s.v), viewOf<Mat const>(s.affine),
                                         *s.grid, s.momentum, Real(0));
    });
    reg<Real>("splatStress", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        for (auto _ : state) s.transfer.splatStress(viewOf<Mat const>(s.stress), *s.grid, s.force, Real(0));
    });
    reg<Real>("apicToParticles", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        for (auto _ : state)
            s.transfer.apicToParticles(s.momentum, *s.grid, viewOf<Vec>(s.v), viewOf<Mat>(s.affine));
    });
    reg<Real>("flipToParticles", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        auto const noRates = Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<Real const>>{};
        for (auto _ : state)
            s.transfer.flipToParticles(Real(1), Real(0.5), Real(0.5), Real(1), viewOf<Real const>(s.factors), noRates,
                                       s.before, s.momentum, *s.grid, viewOf<Vec>(s.v), viewOf<Vec>(s.pic));
    });
    reg<Real>("cycle", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        for (auto _ : state) {
            s.bin();
            s.splatMass();
            s.activate();
            s.transfer.splatApicMomentum(viewOf<Real const>(s.m), viewOf<Vec const>(s.v), viewOf<Mat const>(s.affine),
                                         *s.grid, s.momentum, Real(0));
            s.transfer.splatStress(viewOf<Mat const>(s.stress), *s.grid, s.force, Real(0));
            s.transfer.apicToParticles(s.momentum, *s.grid, viewOf<Vec>(s.v), viewOf<Mat>(s.affine));
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    for (int64_t n : {int64_t(1000000), int64_t(8000000)})
        for (bool coherent : {true, false})
            for (int threads : {1, 2}) {
                registerAll<float>(n, coherent, threads);
                registerAll<double>(n, coherent, threads);
            }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
