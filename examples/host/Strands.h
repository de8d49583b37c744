#pragma once
// The host's strands: a field of strands rooted on the ground, whose vertices and
// per-segment samples move through the mesh grid. Each step the library builds the mesh
// grid of the strands (consecutive segments of a strand share nodes, separate strands and
// the two parts of a torn strand get duplicates of their own), splats the points' mass
// and APIC momentum, resolves contact between the duplicates of each node, collides the
// nodes with the scene's colliders and gathers velocity and velocity gradient back. The
// root vertices have constraint weight 1, so no stage moves them. Gravity, the exchange
// of momentum with the sand on the particle grid, stretch and bending, and the tearing of
// a few segments mid-run are the host's.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "examples/host/GridTypes.h"
#include "examples/host/MeshGridStep.h"
#include "examples/host/StepHashes.h"
#include "examples/scenes/Scene.h"

namespace Demo {

/// The particle grid the strands exchange momentum with: mass, and velocity after the
/// grid collision (changed in place). Same node spacing and node positions as the mesh grid.
struct SandGrid {
    Grid const* grid = nullptr;
    Channel<float> const* mass = nullptr;
    Channel<float3>* velocity = nullptr;
};

class Strands {
public:
    /// The strands of `field` on a mesh grid of node spacing dx.
    Strands(StrandField const& field, float dx);

    /// Advances by dt from time t0 against `colliders`, coupled with the sand of `sand`.
    void step(float t0, float dt, float3 gravity, Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
              SandGrid const& sand);

    std::vector<float3> const& positions() const { return m_x; }
    std::vector<float3> const& velocities() const { return m_v; }
    /// Strand j owns vertices [offsets[j], offsets[j + 1]); segment s of strand j joins
    /// vertices s + j and s + j + 1.
    std::vector<uint32_t> const& strandOffsets() const { return m_offsets; }
    std::size_t strandCount() const { return m_offsets.size() - 1; }
    std::size_t segmentCount() const { return m_failed.size(); }
    /// 1 for a segment the host has failed.
    std::vector<uint8_t> const& failed() const { return m_failed; }
    std::size_t failedCount() const;
    /// The two vertices of segment s.
    std::array<uint32_t, 2> segment(std::size_t s) const;
    /// Mass of all vertices and samples.
    double mass() const;
    double gridMass() const { return m_grid->gridMass(); }
    /// Mesh-grid nodes, duplicates, duplicates the colliders changed, and nodes that
    /// exchanged momentum with the sand, in the last step.
    std::size_t nodes() const { return m_grid->nodes(); }
    std::size_t duplicates() const { return m_grid->duplicates(); }
    std::size_t contacts() const { return m_grid->contacts(); }
    std::size_t sandNodes() const { return m_sandNodes; }
    float maxSpeed() const;
    /// The host's part (`host`) is gravity, the sand exchange and the strand model.
    MeshGridTimes const& times() const { return m_grid->times(); }
    void recordHashes(StepHashes* sink) { m_grid->recordHashes(sink); }

private:
    void tear();
    void writeInputs();
    void updateNodes(float dt, float3 gravity, SandGrid const& sand);
    void project(float dt);
    void placeSamples();

    StrandField m_field;
    float m_restLength;
    std::vector<float3> m_x, m_v, m_rest;
    std::vector<Korvex::Math::float3x3> m_gradient;
    std::vector<float> m_vertexMass;
    std::vector<uint32_t> m_offsets;
    std::vector<uint8_t> m_failed;
    std::vector<float3> m_sx, m_sv;
    std::vector<Korvex::Math::float3x3> m_sgradient;
    std::vector<float> m_sampleMass;
    bool m_torn = false;
    std::size_t m_sandNodes = 0;
    std::vector<uint8_t> m_coupled; // per node of the last step: exchanged momentum with the sand
    Helio::Array<bool> m_isRoot;    // per vertex: left out of the vertex collision
    Tarnis::TransferShouldBin<float>::Flags m_rootFlags;
    std::unique_ptr<MeshGridStep> m_grid;
};

} // namespace Demo
