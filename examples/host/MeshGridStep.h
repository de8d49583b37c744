#pragma once
// What every simulated mesh of the demo (the cloth, the strands) does with the mesh grid
// each step, through the library: the topology and the splat of its points' mass and
// APIC momentum, then (after the host has updated the node momenta) the contact between
// the duplicates of each node and the collision of the nodes with the scene's colliders,
// then the gather of velocity and velocity gradient back to the points. The geometry and
// sample objects, the topology record and the node arrays live here between steps; each
// library call is timed and, when asked, hashed.
#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

#include "helio/Array.h"
#include "helio/Ptr.h"
#include "helio/RuntimeServices.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "kvx/Object.h"
#include "mpm/meshgrid/MeshGridObjectArrays.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "mpm/transfer/TransferShouldBin.h"
#include "examples/host/StepHashes.h"

namespace Demo {

using Korvex::Math::float3;
using Clock = std::chrono::steady_clock;

/// Seconds since t0.
inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// The array property `name` of an object that was created with it.
template <class T>
Helio::Array<T>& mutableArray(Korvex::Object& object, char const* name) {
    return *Tarnis::findMutableArrayProperty<T>(object, name);
}

template <class T>
void copyInto(std::vector<T> const& from, Helio::Array<T>& to) {
    to.resize(from.size());
    std::copy(from.begin(), from.end(), to.data());
}

/// Copies the array property `name` of `object` into `to` when it has to's size.
template <class T>
void copyBack(Korvex::Object const& object, char const* name, std::vector<T>& to);

/// Wall time of the mesh-grid parts of a step, summed over steps (seconds).
struct MeshGridTimes {
    double topology = 0, splat = 0, duplicates = 0, collide = 0, gather = 0, host = 0;
    double library() const { return topology + splat + duplicates + collide + gather; }
};

class MeshGridStep {
public:
    /// One geometry object and its sample object, on a mesh grid of node spacing dx.
    MeshGridStep(float dx, Korvex::Object geometry, Korvex::Object samples);

    Korvex::Object& geometry() { return *m_geometryObject; }
    Korvex::Object& samples() { return *m_samplesObject; }
    float dx() const { return m_dx; }

    /// The topology, then mass and momentum of every duplicate.
    void splat();
    Tarnis::MeshGridTopology const& topology() const { return m_topology; }
    Helio::Array<float> const& nodeMass() const { return m_nodeMass; }
    /// The host adds its forces here between splat() and collide().
    Helio::Array<float3>& nodeMomentum() { return m_nodeMomentum; }
    /// Contact among the duplicates of each node, then the nodes against `colliders` at
    /// time t1. With `countContacts`, contacts() counts the duplicates whose velocity the
    /// colliders changed. With a granular grid volume (`granular`: tile tree, voxel
    /// topology, mass density, "voxel_momentum" and "voxel_relative_position" of a
    /// particle grid of the same node spacing and node positions), the grid's voxel at
    /// each node takes part in the contact and gets its momentum back in "voxel_momentum".
    void collide(float t1, Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders, bool countContacts = false,
                 Helio::MutablePtr<KVX::Object>* granular = nullptr);
    Helio::Array<float3> const& nodeVelocity() const { return m_nodeVelocity; }
    /// What the last duplicate contact changed of the duplicates' total momentum (kg m/s):
    /// what the grid's voxels gave them, 0 without a granular grid up to rounding.
    std::array<double, 3> const& contactMomentumChange() const { return m_contactMomentum; }
    /// Velocity and velocity gradient back to the points (of constraint weight below 1).
    void gather();

    /// Collides the points x with velocities v (one block) against `colliders`; points
    /// that `shouldBin` leaves out are not touched. A point counts as penetrating within
    /// one collider voxel of the surface and leaves at `separation` voxels per step at
    /// most (the penetration rate too); 0 gives no separating speed, only push-out of
    /// points below the surface and the contact response of the band.
    void collidePoints(std::vector<float3>& x, std::vector<float3>& v, float dt, float t1,
                       Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
                       Tarnis::TransferShouldBin<float> const& shouldBin = {}, float separation = 0.5f);

    /// Nodes, duplicates and collider contacts of the last step, and the mass its splat
    /// put on the mesh grid.
    std::size_t nodes() const { return m_nodes; }
    std::size_t duplicates() const { return m_duplicates; }
    std::size_t contacts() const { return m_contacts; }
    double gridMass() const { return m_gridMass; }
    MeshGridTimes& times() { return m_times; }
    MeshGridTimes const& times() const { return m_times; }
    /// Each library call appends a hash of what it wrote to `sink` (null: none).
    void recordHashes(StepHashes* sink) { m_hashes = sink; }
    StepHashes* hashes() const { return m_hashes; }

private:
    float m_dx;
    Helio::Array<Helio::Ptr<Korvex::Object>> m_geometry, m_samples;
    Korvex::Object* m_geometryObject;
    Korvex::Object* m_samplesObject;
    Tarnis::MeshGridTopology m_topology;
    Helio::Array<float> m_nodeMass;
    Helio::Array<float3> m_nodeMomentum, m_nodeMassPosition, m_nodeVelocity, m_before;
    Helio::Array<float> m_densityMass; // the duplicates per node-cell volume, for a granular contact
    Helio::Array<float3> m_densityMomentum, m_densityMassPosition;
    std::size_t m_nodes = 0, m_duplicates = 0, m_contacts = 0;
    std::array<double, 3> m_contactMomentum{0, 0, 0};
    double m_gridMass = 0;
    MeshGridTimes m_times;
    StepHashes* m_hashes = nullptr;
    Helio::RuntimeServices m_services; // the library's messages go to the terminal
};

} // namespace Demo
