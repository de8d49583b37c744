#pragma once
// The host's cloth: a sheet of triangles whose vertices move through the mesh grid.
// Each step the library builds the mesh grid of the sheet (nodes split per connected
// piece, so folds and layers get nodes of their own), splats the vertices' mass and APIC
// momentum onto it, resolves contact between the duplicates of each node, collides the
// nodes with the scene's colliders and gathers velocity and velocity gradient back.
// The sheet's quads are its control mesh: the quadrature points of its limit surface
// are the samples of its triangles and carry half of the mass.
// Gravity on the nodes, stretch and bending (distance constraints projected on the
// vertices after the gather) and the time stepping are the host's. Given the particle
// grid as a granular volume, the duplicate contact also exchanges momentum with the
// snow at the cloth's nodes.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "korvex/Object.h"
#include "examples/host/MeshGridStep.h"
#include "examples/host/StepHashes.h"
#include "examples/scenes/Scene.h"

namespace Demo {

class Cloth {
public:
    /// The sheet of `sheet` on a mesh grid of node spacing dx.
    Cloth(ClothSheet const& sheet, float dx);

    /// Advances by dt from time t0 against `colliders` (the objects the particles use).
    /// With `granular` (see MeshGridStep::collide), the cloth's nodes and the particle
    /// grid's voxels there exchange momentum in the duplicate contact.
    void step(float t0, float dt, float3 gravity, Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
              Helio::MutablePtr<KVX::Object>* granular = nullptr);

    std::vector<float3> const& positions() const { return m_x; }
    std::vector<float3> const& velocities() const { return m_v; }
    /// Three vertex indices per triangle.
    std::vector<uint32_t> const& triangles() const { return m_triangles; }
    std::size_t triangleCount() const { return m_triangles.size() / 3; }
    /// Mass of all vertices and samples.
    double mass() const { return m_mass; }
    /// The samples: the quadrature points of the control mesh on its limit surface, two
    /// per triangle, and what making them took.
    std::vector<float3> const& samplePositions() const { return m_sx; }
    std::size_t supportRegions() const { return m_supportRegions; }
    double quadratureWeight() const { return m_quadratureWeight; }
    double quadratureSeconds() const { return m_quadratureSeconds; }
    /// Total momentum of vertices and samples.
    std::array<double, 3> momentum() const;
    /// Mesh-grid nodes and duplicates of the last step.
    std::size_t nodes() const { return m_grid->nodes(); }
    std::size_t duplicates() const { return m_grid->duplicates(); }
    /// Duplicates of the last step whose velocity the colliders changed.
    std::size_t contacts() const { return m_grid->contacts(); }
    /// What the last duplicate contact changed of the cloth's node momentum (kg m/s).
    std::array<double, 3> const& contactMomentumChange() const { return m_grid->contactMomentumChange(); }
    Tarnis::MeshGridTopology const& topology() const { return m_grid->topology(); }
    /// Mass the last splat put on the mesh grid.
    double gridMass() const { return m_grid->gridMass(); }
    float maxSpeed() const;
    /// The host's part (`host`) is the constraint projection.
    MeshGridTimes const& times() const { return m_grid->times(); }
    /// Each step appends a hash of what each library call wrote to `sink` (null: none).
    void recordHashes(StepHashes* sink) { m_grid->recordHashes(sink); }

private:
    struct Constraint {
        uint32_t a, b;
        float rest, stiffness;
    };
    bool buildSamples(unsigned n, float spacing, float density);
    void placeSamples();
    void writeInputs();
    void project(float dt);

    std::vector<float3> m_x, m_v;
    std::vector<Korvex::Math::float3x3> m_gradient;
    std::vector<uint32_t> m_triangles;
    std::vector<Constraint> m_constraints;
    int m_iterations = 2;
    float m_vertexMass;
    double m_mass;
    // Sample s is the sum of weight * vertex over [supportStart[s], supportStart[s + 1]).
    std::vector<float3> m_sx, m_sv;
    std::vector<Korvex::Math::float3x3> m_sgradient;
    std::vector<float> m_sampleMass;
    std::vector<uint32_t> m_supportStart, m_supportVertex;
    std::vector<float> m_supportWeight;
    std::size_t m_supportRegions = 0;
    double m_quadratureWeight = 0, m_quadratureSeconds = 0;
    std::unique_ptr<MeshGridStep> m_grid;
};

} // namespace Demo
