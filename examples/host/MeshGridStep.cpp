/*
 * Runs one mesh's share of a mesh-grid step through the library. splat() builds the topology and
 * then the node mass, momentum and mass position laid out by it. collide() turns those, after the
 * host has changed nodeMomentum(), into node velocities: first contact among the duplicates of
 * each node, then the colliders. gather() sends the velocities back to the points. Each step must
 * call them in that order, since each reads what the one before wrote. Every library call adds its
 * wall time to m_times and, while a StepHashes sink is set, a hash of what it wrote;
 * collidePoints() stands apart and moves loose points against the colliders.
 */
#include "examples/host/MeshGridStep.h"

#include <memory>
#include <utility>

#include "korvex/Geometry.h"
#include "mpm/collision/CollideMeshGridDuplicates.h"
#include "mpm/collision/CollideMeshGridVelocity.h"
#include "mpm/collision/CollideParticles.h"
#include "mpm/meshgrid/MeshGridGather.h"
#include "mpm/meshgrid/MeshGridMassMomentum.h"

namespace Demo {

namespace G = Korvex::Geometry;

// Defined here rather than in the header, so only the two explicitly instantiated element types
// link. A missing property or one of another size leaves `to` unchanged, and the caller's previous
// values stay.
template <class T>
void copyBack(Korvex::Object const& object, char const* name, std::vector<T>& to) {
    Helio::Array<T> const* a = G::viewArrayProperty<T>(object, name);
    if (a && a->size() == to.size()) std::copy(a->data(), a->data() + a->size(), to.begin());
}
template void copyBack<float3>(Korvex::Object const&, char const*, std::vector<float3>&);
template void copyBack<Korvex::Math::float3x3>(Korvex::Object const&, char const*,
                                               std::vector<Korvex::Math::float3x3>&);

// The objects are moved onto the heap and put into the one-element arrays the library calls take.
// The raw pointers reach the same objects for geometry() and samples().
MeshGridStep::MeshGridStep(float dx, Korvex::Object geometry, Korvex::Object samples) : m_dx(dx) {
    auto g = std::make_shared<Korvex::Object>(std::move(geometry));
    auto s = std::make_shared<Korvex::Object>(std::move(samples));
    m_geometryObject = g.get();
    m_samplesObject = s.get();
    m_geometry.push_back(Helio::Ptr<Korvex::Object>(std::move(g)));
    m_samples.push_back(Helio::Ptr<Korvex::Object>(std::move(s)));
}

void MeshGridStep::splat() {
    auto clock = Clock::now();
    // The topology must come first: the mass and momentum splat below lays its values out by it,
    // and so do collide() and gather().
    Tarnis::computeMeshGridTopology(m_geometry, m_samples, m_dx, m_topology, &m_services);
    m_times.topology += since(clock);
    if (m_hashes) m_hashes->add("computeMeshGridTopology", hashMeshGrid(m_topology));
    m_nodes = m_topology.m_node_count;
    m_duplicates = m_topology.getNumberOfDuplicates();

    clock = Clock::now();
    Tarnis::computeMeshGridMassMomentum(m_geometry, m_samples, m_topology, m_nodeMass, m_nodeMomentum,
                                        m_nodeMassPosition, &m_services);
    m_times.splat += since(clock);
    if (m_hashes)
        m_hashes->add("computeMeshGridMassMomentum",
                      Hasher().array(m_nodeMass).array(m_nodeMomentum).array(m_nodeMassPosition).get());
    // Summed in double so that many small node masses keep their precision in the total.
    m_gridMass = 0;
    for (float m : m_nodeMass) m_gridMass += double(m);
}

void MeshGridStep::collide(float t1, Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders, bool countContacts,
                           Helio::MutablePtr<KVX::Object>* granular) {
    // Pieces meeting at a node stop moving through each other, then the nodes meet the colliders.
    auto clock = Clock::now();
    // Stays empty and is passed as "no grid" when no granular volume is given.
    Helio::MutablePtr<KVX::Object> noGrid;
    if (granular && *granular) {
        // The grid's voxel joins a node's contact with its mass density as its mass. So
        // that every body weighs in the same units, the duplicates go in as densities
        // too: mass, momentum and mass position over the volume of a node's cell, dx^3
        // (both grids put node c at c dx). Velocities, mass centres and the split of
        // momentum between the bodies are those of the masses themselves; without it
        // the grid would weigh 1 / dx^3 times too much and never feel the mesh.
        float const perVolume = 1.0f / (m_dx * m_dx * m_dx);
        // Example: dx = 0.1 gives perVolume = 1000, so a duplicate of mass 0.002 enters the
        // contact as a density of 2.
        std::size_t const n = m_nodeMass.size();
        m_densityMass.resize(n);
        m_densityMomentum.resize(n);
        m_densityMassPosition.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            m_densityMass[k] = m_nodeMass[k] * perVolume;
            m_densityMomentum[k] = m_nodeMomentum[k] * perVolume;
            m_densityMassPosition[k] = m_nodeMassPosition[k] * perVolume;
        }
        // The scaling is booked as host time, not library time.
        m_times.host += since(clock);
        clock = Clock::now();
        Tarnis::collideMeshGridDuplicates(m_geometry, m_topology, m_densityMass, m_densityMomentum,
                                          m_densityMassPosition, m_nodeVelocity, *granular, &m_services);
    } else {
        Tarnis::collideMeshGridDuplicates(m_geometry, m_topology, m_nodeMass, m_nodeMomentum, m_nodeMassPosition,
                                          m_nodeVelocity, noGrid, &m_services);
    }
    m_times.duplicates += since(clock);
    if (m_hashes) m_hashes->add("collideMeshGridDuplicates", Hasher().array(m_nodeVelocity).get());
    // For each duplicate, m v - p is what the contact added to its momentum, and the sum is the
    // total change. The loop stops at the shorter of the two arrays.
    m_contactMomentum = {0, 0, 0};
    for (std::size_t k = 0; k < m_nodeVelocity.size() && k < m_nodeMass.size(); ++k)
        for (int a = 0; a < 3; ++a)
            m_contactMomentum[std::size_t(a)] +=
                double(m_nodeMass[k]) * double(m_nodeVelocity[k][a]) - double(m_nodeMomentum[k][a]);
    // Velocities before the collider pass, kept only so contacts can be counted by comparing
    // afterwards.
    if (countContacts) m_before = m_nodeVelocity;
    clock = Clock::now();
    Tarnis::collideMeshGridVelocity<float>(true, m_dx, 0.0f, t1, m_topology, m_nodeVelocity, colliders);
    m_times.collide += since(clock);
    if (m_hashes) m_hashes->add("collideMeshGridVelocity", Hasher().array(m_nodeVelocity).get());
    m_contacts = 0;
    if (countContacts)
        for (std::size_t k = 0; k < m_nodeVelocity.size() && k < m_before.size(); ++k) {
            float3 const a = m_before[k], b = m_nodeVelocity[k];
            // Exact comparison: a duplicate counts once if the collider pass changed any component
            // of its velocity.
            m_contacts += a.x != b.x || a.y != b.y || a.z != b.z;
        }
}

void MeshGridStep::gather() {
    auto const clock = Clock::now();
    Helio::Array<Helio::PtrGuard<Korvex::Object>> geometry, samples;
    // Only index 0 is wrapped; the constructor stores exactly one geometry and one sample object.
    geometry.push_back(Helio::PtrGuard<Korvex::Object>(m_geometry[0]));
    samples.push_back(Helio::PtrGuard<Korvex::Object>(m_samples[0]));
    Tarnis::gatherMeshGridVelocity(m_topology, m_nodeVelocity, geometry, samples, &m_services);
    m_times.gather += since(clock);
}

void MeshGridStep::collidePoints(std::vector<float3>& x, std::vector<float3>& v, float dt, float t1,
                                 Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
                                 Tarnis::TransferShouldBin<float> const& shouldBin, float separation) {
    auto const clock = Clock::now();
    Tarnis::ParticleCollisionOptions<float> options{m_dx, dt, t1, separation, separation, 1.0f, 0.5f};
    // Wraps a whole array as a single block with offsets [0, n), so x and v each form one block
    // and point i of one pairs with point i of the other.
    auto one = [](float3* data, std::size_t n) {
        Tarnis::BlockRefs<Tarnis::ArrayIter<float3>> r;
        r.blocks.push_back(Tarnis::ArrayIter<float3>(data));
        r.offsets.push_back(0);
        r.offsets.push_back(n);
        r.firstBlock = 0;
        r.blockCount = 1;
        return r;
    };
    auto positions = one(x.data(), x.size()), velocities = one(v.data(), v.size());
    // Empty references for the optional per-point outputs and state; nothing here reads them back.
    Tarnis::BlockRefs<Tarnis::ArrayIter<float3>> noIncrements, noContacts;
    Tarnis::BlockRefs<Tarnis::ArrayIter<uint64_t>> noInside, noSeen;
    Tarnis::BlockRefs<Tarnis::ArrayIter<uint32_t>> noSides;
    Tarnis::collideParticles(options, shouldBin, colliders, Tarnis::ActiveParticleHandler(), positions, velocities,
                             noIncrements, noContacts, noInside, noSeen, noSides);
    // Point collisions are booked with the node collisions under `collide`.
    m_times.collide += since(clock);
}

} // namespace Demo
