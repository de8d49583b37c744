#pragma once
// The host's MPM step for one scene: what a simulation node of the framework does each
// substep around the library's transfers. The constitutive model (fixed-corotated
// elasticity with a snow or Drucker-Prager sand return mapping), the grid update with
// gravity, the collider response and the time step control are the host's.
#include <array>
#include <memory>
#include <vector>

#include "examples/host/Blocks.h"
#include "examples/host/Cloth.h"
#include "examples/host/ColliderVolumes.h"
#include "examples/host/GridTypes.h"
#include "examples/host/StepHashes.h"
#include "examples/host/Strands.h"
#include "examples/scenes/Scene.h"

namespace Demo {

using Korvex::Math::float3x3;

/// Wall time spent in each part of the step, summed over steps (seconds).
struct StepTimes {
    enum Part {
        Bin,
        Mass,
        Momentum,
        Stress,
        GridUpdate,
        ColliderVolumes,
        GridCollide,
        Gather,
        ParticleMove,
        ParticleCollide,
        Material,
        Reorder,
        RelativePosition,
        SnowClothExchange,
        ClothStep,
        StrandsStep,
        kParts
    };
    std::array<double, kParts> seconds{};
    static char const* name(int part);
};

class Simulation {
public:
    explicit Simulation(Scene const& scene);

    /// Largest stable step: the elastic wave and the fastest particle each cross at most
    /// a fraction of a cell.
    float stableStep() const;
    /// The next step towards time `end`: the time left split into equal steps no longer
    /// than stableStep(). A frame's last step is then never a sliver, which matters since
    /// the particle collision's separating speed is a fraction of a voxel per step and so
    /// grows as 1 / dt.
    float stepToward(float end) const;
    /// Advances by dt. False when the library refused a call (the state is then as before
    /// the failed call).
    bool step(float dt);

    Scene const& scene() const { return m_scene; }
    float time() const { return m_time; }
    std::size_t particleCount() const { return m_count; }
    std::size_t steps() const { return m_steps; }
    StepTimes const& times() const { return m_times; }
    Blocks<float3> const& positions() const { return m_positions; }
    Blocks<float3> const& velocities() const { return m_velocities; }
    Grid const& grid() const { return *m_grid; }
    Channel<float> const& gridMass() const { return *m_mass; }

    /// Particle mass and the grid mass of the last step.
    double particleMass() const { return m_particleMass; }
    double lastGridMass() const { return m_lastGridMass; }
    /// Largest relative difference between the particles' momentum and the grid momentum
    /// the splat made of it, over all steps.
    double momentumDrift() const { return m_momentumDrift; }
    /// Total particle momentum after the last step.
    std::array<double, 3> momentum() const;
    /// Particles the last step's particle collision moved or slowed.
    std::size_t contacts() const { return m_contacts; }
    /// The scene's cloth, or null.
    Cloth const* cloth() const { return m_cloth.get(); }
    /// Cloth nodes of the last step where the snow's grid had mass (and so took part in
    /// the cloth's duplicate contact), and those where the contact changed its velocity.
    std::size_t clothSnowNodes() const { return m_clothSnowNodes; }
    std::size_t clothSnowExchanges() const { return m_clothSnowExchanges; }
    /// What the last step's cloth contact changed of the snow grid's momentum (kg m/s).
    std::array<double, 3> const& snowMomentumChange() const { return m_snowMomentumChange; }
    /// The scene's strands, or null.
    Strands const* strands() const { return m_strands.get(); }
    /// Particle masses, APIC affine matrices and the stress of the next splat.
    Blocks<float> const& masses() const { return m_masses; }
    Blocks<float3x3> const& affine() const { return m_affine; }
    Blocks<float3x3> const& stress() const { return m_stress; }

    /// Every `steps` steps (0: never), after the particle update, permute every particle
    /// array into the order of the step's binning, so that the transfers read them
    /// sequentially. The results are as deterministic as without it, but not the same
    /// bits: the splats sum a node's contributions in particle order.
    void reorderEvery(int steps) { m_reorderEvery = steps; }

    /// From now on each step appends to `sink` a hash of what each library call wrote (the
    /// cloth's calls included); null stops it. The sink outlives the simulation's use of it.
    void recordHashes(StepHashes* sink);

private:
    void updateGrid(float dt);
    void updateParticles(float dt);
    bool reorderParticles();
    /// The cloth's step, its duplicate contact taking in the snow's grid, and the snow's
    /// grid velocity where that contact changed it.
    bool stepClothWithSnow(float dt);
    void fillGranularChannels();
    void takeBackGranularVelocity();
    /// Kirchhoff stress times the particle's volume, from F = U diag(s) V^T (column-major 3 x 3).
    void kirchhoffStress(std::size_t b, std::size_t i, float const* F, float const* U, float const* s, float const* V);

    Scene m_scene;
    std::size_t m_count;
    float m_time = 0;
    std::size_t m_steps = 0;
    float m_particleMassEach;
    double m_particleMass;
    double m_lastGridMass = 0;
    double m_momentumDrift = 0;
    float m_mu, m_lambda;

    Blocks<float3> m_positions, m_velocities;
    Blocks<float> m_masses;
    Blocks<float3x3> m_affine, m_deformation;
    Blocks<float3x3> m_stress; // of the current deformation, zero at rest
    Blocks<float> m_plastic; // snow: plastic volume ratio; sand: unused

    Helio::MutablePtr<Grid> m_gridPtr;
    Grid* m_grid;
    Helio::MutablePtr<Topology> m_topologyPtr;
    Topology* m_topology;
    std::unique_ptr<Channel<float>> m_mass;
    Channel<float3>* m_momentum; // momentum, then the grid velocity
    Channel<float3>* m_force;
    // The grid's channels that follow its tiles; with a cloth, also the granular volume
    // the cloth's contact reads, which borrows the container and topology for the call.
    Helio::MutablePtr<KVX::Object> m_gridObject;
    Channel<float>* m_density = nullptr;  // mass density, kg / m^3
    Channel<float3>* m_relative = nullptr; // density-weighted offsets from the node, voxels
    Blocks<float> m_densityWeights;        // particle mass / h^3
    std::size_t m_clothSnowNodes = 0, m_clothSnowExchanges = 0;
    std::array<double, 3> m_snowMomentumChange{0, 0, 0};
    Tarnis::KvxTransfer<Tarnis::GridTraits, float> m_transfer{2};
    ColliderVolumes m_colliders;
    StepTimes m_times;
    std::size_t m_contacts = 0;
    Blocks<float3> m_before; // positions and velocities before the particle collision
    std::unique_ptr<Cloth> m_cloth;
    std::unique_ptr<Strands> m_strands;
    StepHashes* m_hashes = nullptr;
    int m_reorderEvery = 0;
    Tarnis::ParticleOrder m_order;
};

} // namespace Demo
