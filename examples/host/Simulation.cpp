#include "examples/host/Simulation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "mpm/collision/CollideParticles.h"
#include "mpm/collision/CollideVelocity.h"
#include "korvex/Geometry.h"

namespace Demo {

namespace {

using M3 = Eigen::Matrix3f;

M3 toEigen(float3x3 const& m) {
    M3 e;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) e(r, c) = m.row[r][c];
    return e;
}
float3x3 fromEigen(M3 const& e) {
    float3x3 m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.row[r][c] = e(r, c);
    return m;
}

/// F = U diag(s) V^T with U and V rotations (a reflection shows as a negative s(2)):
/// V from the closed-form eigenvectors of F^T F, U from F V, orthonormalised. Several
/// times faster than an iterative SVD, and as accurate as the material update needs.
void rotationSvd(M3 const& F, M3& U, Eigen::Vector3f& s, M3& V) {
    Eigen::SelfAdjointEigenSolver<M3> eigen;
    eigen.computeDirect(F.transpose() * F);
    // Eigenvalues ascend: take them largest first.
    for (int k = 0; k < 3; ++k) V.col(k) = eigen.eigenvectors().col(2 - k);
    if (V.determinant() < 0) V.col(2) *= -1;
    M3 const FV = F * V;
    Eigen::Vector3f u0 = FV.col(0);
    float const n0 = u0.norm();
    u0 = n0 > 1e-12f ? Eigen::Vector3f(u0 / n0) : Eigen::Vector3f::UnitX();
    Eigen::Vector3f u1 = FV.col(1) - u0 * u0.dot(FV.col(1));
    float const n1 = u1.norm();
    if (n1 > 1e-12f) {
        u1 /= n1;
    } else {
        // Any unit vector orthogonal to u0.
        u1 = std::fabs(u0.x()) < 0.9f ? Eigen::Vector3f(u0.cross(Eigen::Vector3f::UnitX())) : Eigen::Vector3f(u0.cross(Eigen::Vector3f::UnitY()));
        u1.normalize();
    }
    U.col(0) = u0;
    U.col(1) = u1;
    U.col(2) = u0.cross(u1);
    for (int k = 0; k < 3; ++k) s(k) = U.col(k).dot(FV.col(k));
}

/// Runs f(block, index) for every particle, in parallel over blocks and ranges.
template <class F>
void forParticles(std::size_t count, F const& f) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096), [&](tbb::blocked_range<std::size_t> const& r) {
        for (std::size_t g = r.begin(); g != r.end(); ++g) f(g / kBlockSize, g % kBlockSize);
    });
}

float3 add(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
float3 scale(float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

} // namespace

char const* StepTimes::name(int part) {
    static char const* const names[kParts] = {"bin", "splat mass", "splat APIC momentum", "splat stress",
                                              "grid update (host)", "collider volumes (host)",
                                              "grid collision", "APIC gather", "particle move (host)",
                                              "particle collision", "material (host)",
                                              "reorder (host)", "splat relative position",
                                              "snow-cloth exchange (host)", "cloth (mesh grid and host)",
                                              "strands (mesh grid and host)"};
    return names[part];
}

Simulation::Simulation(Scene const& scene)
    : m_scene(scene), m_count(scene.positions.size()), m_positions(scene.positions), m_velocities(scene.velocities),
      m_colliders(scene, scene.dx) {
    Material const& mat = scene.material;
    m_particleMassEach = mat.density * scene.particleVolume;
    m_particleMass = double(m_particleMassEach) * double(m_count);
    m_mu = mat.youngs / (2 * (1 + mat.poisson));
    m_lambda = mat.youngs * mat.poisson / ((1 + mat.poisson) * (1 - 2 * mat.poisson));
    m_masses = Blocks<float>(std::vector<float>(m_count, m_particleMassEach));
    m_affine = Blocks<float3x3>(std::vector<float3x3>(m_count, float3x3::zero()));
    m_stress = Blocks<float3x3>(std::vector<float3x3>(m_count, float3x3::zero()));
    m_deformation = Blocks<float3x3>(std::vector<float3x3>(m_count, float3x3::identity()));
    m_plastic = Blocks<float>(std::vector<float>(m_count, 1.0f));

    m_gridPtr = KVX::TileTree3D::Command::createContainer<5, 5, 0>("grid", scene.dx);
    m_grid = m_gridPtr.get();
    m_topologyPtr = Helio::makeMutable<Topology>(*m_grid);
    m_topology = m_topologyPtr.get();
    m_mass = std::make_unique<Channel<float>>("mass", 0.0f, *m_grid);
    m_gridObject = Helio::makeMutable<KVX::Object>();
    // The vector channels live in the grid object, which the mass splat keeps on the
    // grid's tiles as it adds and removes them.
    auto momentum = Helio::makeMutable<Channel<float3>>("momentum", float3{0, 0, 0}, *m_grid);
    auto force = Helio::makeMutable<Channel<float3>>("force", float3{0, 0, 0}, *m_grid);
    m_momentum = momentum.get();
    m_force = force.get();
    m_gridObject->putComponent("momentum", std::move(momentum));
    m_gridObject->putComponent("force", std::move(force));
    if (scene.cloth.enabled) {
        m_cloth = std::make_unique<Cloth>(scene.cloth, scene.dx);
        namespace G = Korvex::Geometry;
        auto density = Helio::makeMutable<Channel<float>>(G::sVoxelMassDensity, 0.0f, *m_grid);
        auto relative = Helio::makeMutable<Channel<float3>>("voxel_relative_position", float3{0, 0, 0}, *m_grid);
        auto voxelMomentum = Helio::makeMutable<Channel<float3>>("voxel_momentum", float3{0, 0, 0}, *m_grid);
        m_density = density.get();
        m_relative = relative.get();
        m_gridObject->putComponent(G::sVoxelMassDensity, std::move(density));
        m_gridObject->putComponent("voxel_relative_position", std::move(relative));
        m_gridObject->putComponent("voxel_momentum", std::move(voxelMomentum));
        float const perVolume = 1.0f / (scene.dx * scene.dx * scene.dx);
        m_densityWeights = Blocks<float>(std::vector<float>(m_count, m_particleMassEach * perVolume));
    }
    if (scene.strands.enabled) m_strands = std::make_unique<Strands>(scene.strands, scene.dx);
}

float Simulation::stableStep() const {
    float maxSpeed = 0;
    for (auto const& a : m_velocities.arrays)
        for (std::size_t i = 0; i < a.size(); ++i) maxSpeed = std::max(maxSpeed, std::sqrt(dot(a[i], a[i])));
    if (m_cloth) maxSpeed = std::max(maxSpeed, m_cloth->maxSpeed());
    // The strands set no limit: their model only blends and projects positions, and the
    // mesh grid follows vertices wherever they go.
    float const wave = std::sqrt((m_lambda + 2 * m_mu) / m_scene.material.density);
    return std::min(0.5f * m_scene.dx / wave, 0.4f * m_scene.dx / std::max(maxSpeed, 1e-6f));
}

float Simulation::stepToward(float end) const {
    float const left = end - m_time, stable = stableStep();
    if (!(left > stable)) return left;
    return left / std::ceil(left / stable);
}

void Simulation::kirchhoffStress(std::size_t b, std::size_t i, float const* Fe, float const* Ue, float const* se,
                                 float const* Ve) {
    Material const& mat = m_scene.material;
    Eigen::Map<M3 const> const F(Fe), U(Ue), V(Ve);
    Eigen::Map<Eigen::Vector3f const> const s(se);
    M3 tau;
    if (mat.model == Material::Model::Snow) {
        // Fixed corotated, stiffened as the snow compacts.
        float const h = std::exp(std::min(mat.hardening * (1.0f - m_plastic.arrays[b][i]), 5.0f));
        float const mu = m_mu * h, lambda = m_lambda * h;
        float const J = s(0) * s(1) * s(2);
        M3 const R = U * V.transpose();
        tau = 2 * mu * (F - R) * F.transpose() + lambda * (J - 1) * J * M3::Identity();
    } else {
        // St. Venant-Kirchhoff in Hencky strain.
        Eigen::Vector3f const e = s.cwiseAbs().cwiseMax(1e-6f).array().log();
        Eigen::Vector3f const t = 2 * m_mu * e + Eigen::Vector3f::Constant(m_lambda * e.sum());
        tau = U * t.asDiagonal() * U.transpose();
    }
    m_stress.arrays[b][i] = fromEigen(m_scene.particleVolume * tau);
}

void Simulation::updateGrid(float dt) {
    float3 const g = m_scene.gravity;
    float const t = m_time + dt;
    auto const t0 = Clock::now();
    double gridMass = 0;
    std::array<double, 3> gridMomentum{0, 0, 0};
    std::size_t const tiles = m_grid->tileCount(12);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        KVX::TileTree3D::TreeIndex const index{tile, 12};
        KVX::TileTree3D::Tile const& info = m_grid->tile(index);
        if (!info.present) continue;
        auto m = m_mass->tileData(index);
        auto p = m_momentum->tileData(index);
        auto f = m_force->tileData(index);
        if (m.empty() || p.empty() || f.empty()) continue;
        for (int w = 0; w < 5; ++w)
            for (int v = 0; v < 5; ++v)
                for (int u = 0; u < 5; ++u) {
                    float const mi = m(u, v, w);
                    float3& pi = p(u, v, w);
                    gridMass += double(mi);
                    for (int a = 0; a < 3; ++a) gridMomentum[std::size_t(a)] += double(pi[a]);
                    if (!(mi > 0)) {
                        pi = {0, 0, 0};
                        continue;
                    }
                    float3 const fi = f(u, v, w);
                    pi = {(pi.x + dt * fi.x) / mi + dt * g.x, (pi.y + dt * fi.y) / mi + dt * g.y,
                          (pi.z + dt * fi.z) / mi + dt * g.z};
                }
    }
    m_times.seconds[StepTimes::GridUpdate] += since(t0);
    m_lastGridMass = gridMass;

    // The particles' momentum before the splat, against the grid's after it.
    std::array<double, 3> particleMomentum{0, 0, 0};
    double scale = 0;
    for (std::size_t b = 0; b < m_velocities.arrays.size(); ++b)
        for (std::size_t i = 0; i < m_velocities.arrays[b].size(); ++i)
            for (int a = 0; a < 3; ++a) {
                double const q = double(m_masses.arrays[b][i]) * double(m_velocities.arrays[b][i][a]);
                particleMomentum[std::size_t(a)] += q;
                scale += std::fabs(q);
            }
    for (int a = 0; a < 3; ++a)
        if (scale > 0)
            m_momentumDrift = std::max(m_momentumDrift,
                                       std::fabs(gridMomentum[std::size_t(a)] - particleMomentum[std::size_t(a)]) / scale);

    // The moving colliders' volumes of this step are built by the host, outside the
    // collision's time.
    auto t1 = Clock::now();
    auto const& colliders = m_colliders.forStep(m_time, t);
    m_times.seconds[StepTimes::ColliderVolumes] += since(t1);
    t1 = Clock::now();
    Tarnis::collideVelocity<float, Tarnis::ColliderLayout55>(true, 0.0f, t, *m_grid, *m_mass, *m_momentum,
                                                             colliders);
    m_times.seconds[StepTimes::GridCollide] += since(t1);
}

void Simulation::updateParticles(float dt) {
    Material const& mat = m_scene.material;
    float const t = m_time + dt;
    auto const t0 = Clock::now();
    forParticles(m_count, [&](std::size_t b, std::size_t i) {
        // F <- (I + dt grad v) F, grad v (c, k) = affine row k, component c.
        float3x3 const& C = m_affine.arrays[b][i];
        M3 L;
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) L(c, k) = C.row[k][c];
        M3 F = (M3::Identity() + dt * L) * toEigen(m_deformation.arrays[b][i]);
        M3 U, V;
        Eigen::Vector3f s;
        rotationSvd(F, U, s, V);
        if (mat.model == Material::Model::Snow) {
            Eigen::Vector3f const clamped = s.cwiseMax(1 - mat.compression).cwiseMin(1 + mat.stretch);
            m_plastic.arrays[b][i] *= (s(0) * s(1) * s(2)) / (clamped(0) * clamped(1) * clamped(2));
            s = clamped;
            F = U * s.asDiagonal() * V.transpose();
        } else {
            // Drucker-Prager return mapping in Hencky strain: tension goes to the cone's
            // tip, shear beyond the friction cone back onto it.
            float const sinPhi = std::sin(mat.frictionAngle * 3.14159265f / 180);
            float const alpha = std::sqrt(2.0f / 3.0f) * 2 * sinPhi / (3 - sinPhi);
            Eigen::Vector3f e = s.cwiseAbs().cwiseMax(1e-6f).array().log();
            float const tr = e.sum();
            Eigen::Vector3f const dev = e - Eigen::Vector3f::Constant(tr / 3);
            float const devNorm = dev.norm();
            if (tr >= 0 || devNorm < 1e-12f) {
                e.setZero();
            } else {
                float const dgamma = devNorm + (3 * m_lambda + 2 * m_mu) / (2 * m_mu) * tr * alpha;
                if (dgamma > 0) e -= dgamma / devNorm * dev;
            }
            s = e.array().exp();
            F = U * s.asDiagonal() * V.transpose();
        }
        m_deformation.arrays[b][i] = fromEigen(F);
        // The stress of the next step, from the same decomposition.
        kirchhoffStress(b, i, F.data(), U.data(), s.data(), V.data());
    });
    m_times.seconds[StepTimes::Material] += since(t0);

    // Move the particles, keeping the moved positions and the velocities to count the
    // particles in contact afterwards: those the collision moved or slowed.
    auto t1 = Clock::now();
    if (m_before.arrays.size() != 2 * m_positions.arrays.size()) {
        m_before.arrays = m_positions.arrays;
        m_before.arrays.insert(m_before.arrays.end(), m_velocities.arrays.begin(), m_velocities.arrays.end());
    }
    std::size_t const blocks = m_positions.arrays.size();
    forParticles(m_count, [&](std::size_t b, std::size_t i) {
        float3& x = m_positions.arrays[b][i];
        x = add(x, scale(m_velocities.arrays[b][i], dt));
        m_before.arrays[b][i] = x;
        m_before.arrays[blocks + b][i] = m_velocities.arrays[b][i];
    });
    m_times.seconds[StepTimes::ParticleMove] += since(t1);
    // Push particles out of the colliders and respond their velocities near them.
    // Gentle separation: a particle inside a collider leaves at up to a tenth of a voxel per
    // step, so that contact does not launch material off a pile.
    Tarnis::ParticleCollisionOptions<float> options{m_scene.dx, dt, t, 0.1f, 0.1f, 1.0f, 0.5f};
    Tarnis::ActiveParticleHandler const all;
    auto positions = m_positions.out();
    auto velocities = m_velocities.out();
    Tarnis::BlockRefs<Tarnis::ArrayIter<float3>> noIncrements, noContacts;
    Tarnis::BlockRefs<Tarnis::ArrayIter<uint64_t>> noInside, noSeen;
    Tarnis::BlockRefs<Tarnis::ArrayIter<uint32_t>> noSides;
    auto const& colliders = m_colliders.forStep(m_time, t);
    t1 = Clock::now();
    Tarnis::collideParticles(options, Tarnis::TransferShouldBin<float>(), colliders, all, positions, velocities,
                             noIncrements, noContacts, noInside, noSeen, noSides);
    m_times.seconds[StepTimes::ParticleCollide] += since(t1);
    auto differs = [](float3 a, float3 b) { return a.x != b.x || a.y != b.y || a.z != b.z; };
    m_contacts = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, m_count, 4096), std::size_t(0),
        [&](tbb::blocked_range<std::size_t> const& r, std::size_t n) {
            for (std::size_t g = r.begin(); g != r.end(); ++g) {
                std::size_t const b = g / kBlockSize, i = g % kBlockSize;
                n += differs(m_before.arrays[b][i], m_positions.arrays[b][i]) ||
                     differs(m_before.arrays[blocks + b][i], m_velocities.arrays[b][i]);
            }
            return n;
        },
        [](std::size_t a, std::size_t b) { return a + b; });
}

void Simulation::recordHashes(StepHashes* sink) {
    m_hashes = sink;
    if (m_cloth) m_cloth->recordHashes(sink);
    if (m_strands) m_strands->recordHashes(sink);
}

namespace {

template <class T>
Hasher& hashBlocks(Hasher& h, Blocks<T> const& blocks) {
    for (auto const& a : blocks.arrays) h.array(a);
    return h;
}

} // namespace

bool Simulation::step(float dt) {
    auto t0 = Clock::now();
    if (!m_transfer.binPoints(2, *m_topology, m_positions.in(), Tarnis::TransferShouldBin<float>(), nullptr)) return false;
    m_times.seconds[StepTimes::Bin] += since(t0);
    if (m_hashes) m_hashes->add("binPoints", hashBins(m_transfer.bins));
    t0 = Clock::now();
    if (!m_transfer.splatMass(m_masses.in(), *m_grid, *m_topology, *m_mass, *m_gridObject, 0.0f)) return false;
    m_times.seconds[StepTimes::Mass] += since(t0);
    if (m_hashes) m_hashes->add("splatMass", hashChannel(*m_grid, *m_mass));
    t0 = Clock::now();
    if (!m_transfer.splatApicMomentum(m_masses.in(), m_velocities.in(), m_affine.in(), *m_grid, *m_momentum, 0.0f))
        return false;
    m_times.seconds[StepTimes::Momentum] += since(t0);
    if (m_hashes) m_hashes->add("splatApicMomentum", hashChannel(*m_grid, *m_momentum));
    t0 = Clock::now();
    if (!m_transfer.splatStress(m_stress.in(), *m_grid, *m_force, 0.0f)) return false;
    m_times.seconds[StepTimes::Stress] += since(t0);
    if (m_hashes) m_hashes->add("splatStress", hashChannel(*m_grid, *m_force));
    updateGrid(dt);
    if (m_hashes) m_hashes->add("collideVelocity", hashChannel(*m_grid, *m_momentum));
    if (m_strands) {
        // The strands' step sits between the grid collision and the gather, so that the
        // sand gathers the velocity its exchange with the strands left on the grid.
        t0 = Clock::now();
        m_strands->step(m_time, dt, m_scene.gravity, m_colliders.forStep(m_time, m_time + dt),
                        SandGrid{m_grid, m_mass.get(), m_momentum});
        m_times.seconds[StepTimes::StrandsStep] += since(t0);
    }
    // The cloth's step too sits there: the snow meets the cloth on the grid, and gathers
    // what their contact left.
    if (m_cloth && !stepClothWithSnow(dt)) return false;
    t0 = Clock::now();
    if (!m_transfer.apicToParticles(*m_momentum, *m_grid, m_velocities.out(), m_affine.out())) return false;
    m_times.seconds[StepTimes::Gather] += since(t0);
    if (m_hashes) {
        Hasher h;
        m_hashes->add("apicToParticles", hashBlocks(hashBlocks(h, m_velocities), m_affine).get());
    }
    updateParticles(dt);
    if (m_hashes) {
        Hasher h;
        m_hashes->add("collideParticles", hashBlocks(hashBlocks(h, m_positions), m_velocities).get());
    }
    if (m_reorderEvery > 0 && (m_steps + 1) % std::size_t(m_reorderEvery) == 0) {
        t0 = Clock::now();
        if (!reorderParticles()) return false;
        m_times.seconds[StepTimes::Reorder] += since(t0);
        if (m_hashes) {
            Hasher h;
            m_hashes->add("particleOrder", hashBlocks(h, m_positions).get());
        }
    }
    m_time += dt;
    ++m_steps;
    return true;
}

bool Simulation::reorderParticles() {
    m_transfer.particleOrder(m_order);
    // The order comes from bins of these very arrays, so no permute can be refused; were
    // one refused, the arrays would disagree, and the step reports a refusal.
    bool const permuted = m_order.permute(m_positions.out()) && m_order.permute(m_velocities.out()) &&
                          m_order.permute(m_masses.out()) && m_order.permute(m_affine.out()) &&
                          m_order.permute(m_deformation.out()) && m_order.permute(m_stress.out()) &&
                          m_order.permute(m_plastic.out()) &&
                          (m_densityWeights.arrays.empty() || m_order.permute(m_densityWeights.out()));
    return permuted && m_transfer.renumberParticles(m_order);
}

bool Simulation::stepClothWithSnow(float dt) {
    namespace G = Korvex::Geometry;
    // Per node, the density-weighted offsets of the particles from it: divided by the
    // node's density, the offset of the snow's mass centre there (voxel units).
    auto t0 = Clock::now();
    if (!m_transfer.splatRelativePosition(m_densityWeights.in(), *m_grid, *m_relative)) return false;
    m_times.seconds[StepTimes::RelativePosition] += since(t0);
    if (m_hashes) m_hashes->add("splatRelativePosition", hashChannel(*m_grid, *m_relative));

    t0 = Clock::now();
    fillGranularChannels();
    // The grid object becomes the granular volume for the call: it lends it the
    // container and the topology. The call takes them and the momentum channel out and
    // puts them back, moved, so every pointer to them is taken afresh afterwards.
    // Taken back however the cloth's step ends (a cancelled stage throws).
    struct Lend {
        Simulation& sim;
        explicit Lend(Simulation& s) : sim(s) {
            sim.m_gridObject->putComponent(G::sVoxelTileTree, std::move(sim.m_gridPtr));
            sim.m_gridObject->putComponent(G::sVoxelComp, std::move(sim.m_topologyPtr));
        }
        ~Lend() {
            sim.m_gridPtr = sim.m_gridObject->extractComponent<Grid>(G::sVoxelTileTree);
            sim.m_topologyPtr = sim.m_gridObject->extractComponent<Topology>(G::sVoxelComp);
            sim.m_grid = sim.m_gridPtr.get();
            sim.m_topology = sim.m_topologyPtr.get();
        }
    };
    m_times.seconds[StepTimes::SnowClothExchange] += since(t0);
    {
        Lend const lend(*this);
        t0 = Clock::now();
        m_cloth->step(m_time, dt, m_scene.gravity, m_colliders.forStep(m_time, m_time + dt), &m_gridObject);
        m_times.seconds[StepTimes::ClothStep] += since(t0);
    }
    t0 = Clock::now();
    if (!m_grid || !m_topology) return false; // never: the call puts back what it takes
    takeBackGranularVelocity();
    m_times.seconds[StepTimes::SnowClothExchange] += since(t0);
    if (m_hashes) m_hashes->add("snow-cloth exchange", hashChannel(*m_grid, *m_momentum));
    return true;
}

void Simulation::fillGranularChannels() {
    // Mass density and momentum density of every voxel, from the mass and the collided
    // velocity: the voxel's body in the contact has its density as mass.
    auto voxelMomentum = m_gridObject->extractComponent<Channel<float3>>("voxel_momentum");
    float const perVolume = 1.0f / (m_scene.dx * m_scene.dx * m_scene.dx);
    std::size_t const tiles = m_grid->tileCount(12);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles, 16), [&](tbb::blocked_range<std::size_t> const& r) {
        for (std::size_t tile = r.begin(); tile != r.end(); ++tile) {
            KVX::TileTree3D::TreeIndex const index{tile, 12};
            if (!m_grid->tile(index).present) continue;
            auto const m = std::as_const(*m_mass).tileData(index);
            auto const v = std::as_const(*m_momentum).tileData(index);
            auto rho = m_density->tileData(index);
            auto p = voxelMomentum->tileData(index);
            if (m.empty() || v.empty() || rho.empty() || p.empty()) continue;
            for (std::size_t i = 0; i < 125; ++i) {
                float const d = m.data[i] * perVolume;
                rho.data[i] = d;
                p.data[i] = v.data[i] * d;
            }
        }
    });
    m_gridObject->putComponent("voxel_momentum", std::move(voxelMomentum));
}

void Simulation::takeBackGranularVelocity() {
    // Where the contact changed a voxel's momentum density, the snow takes the velocity
    // it left; elsewhere the grid velocity keeps its bits. Each node writes only its own
    // voxel, so the result does not depend on the threads.
    auto voxelMomentum = m_gridObject->extractComponent<Channel<float3>>("voxel_momentum");
    Tarnis::MeshGridTopology const& topology = m_cloth->topology();
    std::size_t const nodes = topology.m_node_count;
    float const h3 = m_scene.dx * m_scene.dx * m_scene.dx;
    struct Tally {
        std::size_t nodes = 0, exchanges = 0;
        std::array<double, 3> change{0, 0, 0};
    };
    Tally const tally = tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, nodes, 1024), Tally(),
        [&](tbb::blocked_range<std::size_t> const& r, Tally t) {
            Grid::ConstTileAccessor tiles(*m_grid);
            for (std::size_t n = r.begin(); n != r.end(); ++n) {
                Korvex::Math::int3 const c = topology.m_node_indices[n];
                int64_t const found = tiles.tileImpl(c.x, c.y, c.z, Grid::kLeafLevel);
                if (found < 0) continue;
                KVX::TileTree3D::TreeIndex const index{uint64_t(found), Grid::kLeafLevel};
                Korvex::Math::int3 const o = m_grid->tile(index).origin;
                std::size_t const at = std::size_t((c.x - o.x) + 5 * ((c.y - o.y) + 5 * (c.z - o.z)));
                auto const rho = std::as_const(*m_density).tileData(index);
                auto const p = std::as_const(*voxelMomentum).tileData(index);
                auto v = m_momentum->tileData(index);
                if (rho.empty() || p.empty() || v.empty()) continue;
                float const d = rho.data[at];
                if (!(d >= 1.1754944e-38f)) continue;
                ++t.nodes;
                float3 const before = v.data[at] * d, after = p.data[at];
                if (std::memcmp(&before, &after, sizeof(float3)) == 0) continue;
                ++t.exchanges;
                float3 const u = after * (1.0f / d);
                for (int a = 0; a < 3; ++a)
                    t.change[std::size_t(a)] += double(d) * double(h3) * (double(u[a]) - double(v.data[at][a]));
                v.data[at] = u;
            }
            return t;
        },
        [](Tally a, Tally const& b) {
            a.nodes += b.nodes;
            a.exchanges += b.exchanges;
            for (int k = 0; k < 3; ++k) a.change[std::size_t(k)] += b.change[std::size_t(k)];
            return a;
        });
    m_gridObject->putComponent("voxel_momentum", std::move(voxelMomentum));
    m_clothSnowNodes = tally.nodes;
    m_clothSnowExchanges = tally.exchanges;
    m_snowMomentumChange = tally.change;
}

std::array<double, 3> Simulation::momentum() const {
    std::array<double, 3> p{0, 0, 0};
    for (std::size_t b = 0; b < m_velocities.arrays.size(); ++b)
        for (std::size_t i = 0; i < m_velocities.arrays[b].size(); ++i)
            for (int a = 0; a < 3; ++a)
                p[std::size_t(a)] += double(m_masses.arrays[b][i]) * double(m_velocities.arrays[b][i][a]);
    return p;
}

} // namespace Demo
