// Momentum, stress and velocity transfers at degree 2, per particle, in float and double:
// the APIC momentum splat, the stress splat, the APIC and FLIP gathers, and one full
// transfer cycle as a host runs it every step (bin, mass, APIC momentum, stress, APIC
// gather). Clouds of 8 particles per cell, coherent and random order, 1 and 2 threads.
// Beside them, the yardstick: a plain scalar dense-grid APIC P2G and G2P in float on the
// same particles (bench/ReferenceApic.h), one thread; a table of ratios ends the run.
//
// Benchmark names: op/precision/degree/particles/order/threads.
#include <cstdio>

#include "bench/BenchClouds.h"
#include "bench/ReferenceApic.h"
#include "mpm/transfer/SimdPath.h"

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

/// The vector path of the benchmarks registered from here on under the plain names;
/// the baseline twins carry ".baseline" after the operation, so that one run compares
/// the two under the same conditions.
bool gBaselineTwins = false;

template <class Real, class Body>
void reg(char const* op, int64_t n, bool coherent, int threads, Body body) {
    std::string const name = std::string(op) + (gBaselineTwins ? ".baseline/" : "/") + precisionName<Real>();
    std::string const full = nameOf(name.c_str(), kDegree, n, coherent, threads);
    bool const baseline = gBaselineTwins;
    benchmark::RegisterBenchmark(full.c_str(),
                                 [=](benchmark::State& state) {
                                     tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                                     Tarnis::SimdPath const path = Tarnis::activeSimdPath();
                                     if (baseline) Tarnis::setSimdPath(Tarnis::SimdPath::Baseline);
                                     Step<Real> step(cloud(n, coherent, kDegree));
                                     body(state, step);
                                     Tarnis::setSimdPath(path);
                                     perParticle(state, n);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

template <class Real>
void registerAll(int64_t n, bool coherent, int threads) {
    using Vec = Korvex::Math::Vec3<Real>;
    using Mat = Korvex::Math::Mat3<Real>;
    reg<Real>("splatMass", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        for (auto _ : state) s.splatMass();
    });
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
    // The reorder of a host that puts its arrays in bin order: the order, the permute of
    // one array (a vector, and a matrix), and the renumbering of the bins.
    reg<Real>("particleOrder", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        Tarnis::ParticleOrder order;
        for (auto _ : state) s.transfer.particleOrder(order);
    });
    reg<Real>("permute.vector", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        Tarnis::ParticleOrder order;
        s.transfer.particleOrder(order);
        for (auto _ : state) order.permute(viewOf<Vec>(s.v));
    });
    reg<Real>("permute.matrix", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        Tarnis::ParticleOrder order;
        s.transfer.particleOrder(order);
        for (auto _ : state) order.permute(viewOf<Mat>(s.affine));
    });
    reg<Real>("renumberParticles", n, coherent, threads, [](benchmark::State& state, Step<Real>& s) {
        Tarnis::ParticleOrder order;
        s.transfer.particleOrder(order);
        for (auto _ : state) s.transfer.renumberParticles(order);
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

/// The plain reference on the same particles and per-particle quantities, one thread.
void registerReference(int64_t n, bool coherent) {
    auto regRef = [&](char const* op, auto body) {
        benchmark::RegisterBenchmark(nameOf(op, kDegree, n, coherent, 1).c_str(),
                                     [=](benchmark::State& state) {
                                         Step<float> s(cloud(n, coherent, kDegree));
                                         float3 const* x = s.cloud->positions.data();
                                         ReferenceApic::DenseGrid grid(x, std::size_t(n));
                                         body(state, s, grid);
                                         perParticle(state, n);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    regRef("reference.p2g/float", [n](benchmark::State& state, Step<float>& s, ReferenceApic::DenseGrid& grid) {
        for (auto _ : state)
            grid.p2g(s.cloud->positions.data(), s.m.data(), s.v.data(), s.affine.data(), s.stress.data(),
                     std::size_t(n));
    });
    regRef("reference.g2p/float", [n](benchmark::State& state, Step<float>& s, ReferenceApic::DenseGrid& grid) {
        grid.p2g(s.cloud->positions.data(), s.m.data(), s.v.data(), s.affine.data(), s.stress.data(), std::size_t(n));
        grid.velocitiesFromMomentum();
        for (auto _ : state) grid.g2p(s.cloud->positions.data(), s.v.data(), s.affine.data(), std::size_t(n));
    });
}

/// Console output, then the ratios the transfers are judged by: the core's splats against
/// the reference P2G, its APIC gather against the reference G2P, the cycle against both,
/// random order against coherent, 2 threads against 1, and double against float.
class RatioReporter : public TimesReporter {
public:
    void Finalize() override {
        TimesReporter::Finalize();
        std::printf("\nRatios (time / time; 'ref' is the plain loop of the same order, 1 thread)\n");
        char const* const ops[] = {"splatMass", "splatApicMomentum", "splatStress", "apicToParticles",
                                   "flipToParticles", "cycle"};
        for (int64_t n : kCounts)
            for (bool coherent : {true, false}) {
                double const p2g = seconds(nameOf("reference.p2g/float", kDegree, n, coherent, 1));
                double const g2p = seconds(nameOf("reference.g2p/float", kDegree, n, coherent, 1));
                for (int threads : {1, 2}) {
                    auto t = [&](char const* op, char const* precision = "float", bool inOrder = true) {
                        std::string const name = std::string(op) + "/" + precision;
                        return seconds(nameOf(name.c_str(), kDegree, n, inOrder ? coherent : true, threads));
                    };
                    std::string const where = nameOf("", kDegree, n, coherent, threads);
                    double const splats = t("splatMass") + t("splatApicMomentum") + t("splatStress");
                    line(where, "mass + APIC momentum + stress splats / ref P2G", splats, p2g,
                         t("splatMass") > 0 && t("splatApicMomentum") > 0 && t("splatStress") > 0);
                    line(where, "apicToParticles / ref G2P", t("apicToParticles"), g2p, true);
                    line(where, "cycle / (ref P2G + ref G2P)", t("cycle"), p2g + g2p, p2g > 0 && g2p > 0);
                    if (!coherent) line(where, "cycle / coherent cycle", t("cycle"), t("cycle", "float", false), true);
                    for (char const* op : ops) {
                        std::string const label = std::string(op) + " double / float";
                        line(where, label.c_str(), t(op, "double"), t(op), true);
                        std::string const twin = std::string(op) + ".baseline";
                        std::string const speedup = std::string(op) + " baseline path / vector path";
                        line(where, speedup.c_str(), t(twin.c_str()), t(op), true);
                        if (threads == 2) {
                            std::string const name = std::string(op) + "/float";
                            double const one = seconds(nameOf(name.c_str(), kDegree, n, coherent, 1));
                            std::string const speedup = std::string(op) + " 1 thread / 2 threads";
                            line(where, speedup.c_str(), one, t(op), true);
                        }
                    }
                }
            }
    }

    static constexpr int64_t kCounts[] = {1000000, 8000000};

private:
    static void line(std::string const& where, char const* what, double a, double b, bool valid) {
        if (!valid || a <= 0 || b <= 0) return;
        std::printf("  %-46s %-40s %.2f\n", what, where.c_str(), a / b);
    }
};

} // namespace

int main(int argc, char** argv) {
    for (int64_t n : RatioReporter::kCounts)
        for (bool coherent : {true, false}) {
            registerReference(n, coherent);
            for (int threads : {1, 2}) {
                registerAll<float>(n, coherent, threads);
                registerAll<double>(n, coherent, threads);
                // The float operations again on the baseline path, when a vector path runs.
                if (Tarnis::activeSimdPath() != Tarnis::SimdPath::Baseline) {
                    gBaselineTwins = true;
                    registerAll<float>(n, coherent, threads);
                    gBaselineTwins = false;
                }
            }
        }
    benchmark::AddCustomContext("simd", Tarnis::simdPathName(Tarnis::activeSimdPath()));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
