#include "examples/host/Strands.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "korvex/Geometry.h"

namespace Demo {

namespace {

namespace G = Korvex::Geometry;
using Korvex::Math::float3x3;

float3 const kUp{0, 1, 0};

float length(float3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

} // namespace

Strands::Strands(StrandField const& field, float dx) : m_field(field) {
    unsigned const strands = std::max(1u, field.strands), segments = std::max(1u, field.segments);
    m_restLength = field.length / float(segments);
    // Roots on a square lattice over the patch, each moved by up to 30 % of the spacing.
    unsigned const across = unsigned(std::ceil(std::sqrt(double(strands))));
    float const spacing = field.size / float(across);
    uint32_t seed = 2024;
    auto jitter = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (float(seed >> 8) / float(1u << 24) - 0.5f) * 0.6f;
    };
    m_offsets.push_back(0);
    for (unsigned j = 0; j < strands; ++j) {
        float3 const root{field.center.x + (float(j % across) + 0.5f + jitter()) * spacing - 0.5f * field.size,
                          field.center.y,
                          field.center.z + (float(j / across) + 0.5f + jitter()) * spacing - 0.5f * field.size};
        for (unsigned k = 0; k <= segments; ++k) m_rest.push_back(root + kUp * (float(k) * m_restLength));
        m_offsets.push_back(uint32_t(m_rest.size()));
    }
    m_x = m_rest;
    m_v.assign(m_x.size(), float3{0, 0, 0});
    m_gradient.assign(m_x.size(), float3x3::zero());
    // Half of the mass on the vertices, half on the segments' samples.
    m_vertexMass.assign(m_x.size(), 0.5f * field.density * field.length / float(segments + 1));
    std::size_t const segmentTotal = std::size_t(strands) * segments;
    m_failed.assign(segmentTotal, 0);
    m_sampleMass.assign(segmentTotal, 0.5f * field.density * m_restLength);
    m_sx.resize(segmentTotal);
    m_sv.resize(segmentTotal);
    m_sgradient.assign(segmentTotal, float3x3::zero());
    placeSamples();

    Korvex::Object g;
    std::size_t const n = m_x.size();
    G::setArrayProperty(g, G::sPointPosition, Helio::Array<float3>(n));
    G::setArrayProperty(g, G::sPointVelocity, Helio::Array<float3>(n));
    G::setArrayProperty(g, "point_velocity_gradient", Helio::Array<float3x3>(n));
    G::setArrayProperty(g, "point_mass", Helio::Array<float>(n));
    Helio::Array<uint32_t> offsets(m_offsets.size());
    std::copy(m_offsets.begin(), m_offsets.end(), offsets.data());
    G::setArrayProperty(g, "strand_offset", std::move(offsets));
    // Present from the start, so that the mesh grid gives shared vertices by claims
    // (smallest active segment) before and after the tears alike.
    G::setArrayProperty(g, "segment_failed", Helio::Array<bool>(segmentTotal, false));
    // Roots have weight 1: the gather never writes them and the host never moves them.
    Helio::Array<float> weights(n, 0.0f);
    for (std::size_t j = 0; j + 1 < m_offsets.size(); ++j) weights[m_offsets[j]] = 1.0f;
    G::setArrayProperty(g, "point_constraint_weight", std::move(weights));
    m_isRoot = Helio::Array<bool>(n, false);
    for (std::size_t j = 0; j + 1 < m_offsets.size(); ++j) m_isRoot[m_offsets[j]] = true;
    m_rootFlags.blocks.push_back(Tarnis::PossiblyUniformIterator<bool const>::perParticle(m_isRoot.data()));
    m_rootFlags.offsets.push_back(0);
    m_rootFlags.offsets.push_back(n);
    m_rootFlags.firstBlock = 0;
    m_rootFlags.blockCount = 1;

    Korvex::Object samples;
    G::setArrayProperty(samples, G::sPointPosition, Helio::Array<float3>(segmentTotal));
    G::setArrayProperty(samples, G::sPointVelocity, Helio::Array<float3>(segmentTotal));
    G::setArrayProperty(samples, "point_velocity_gradient", Helio::Array<float3x3>(segmentTotal));
    G::setArrayProperty(samples, "point_mass", Helio::Array<float>(segmentTotal));
    Helio::Array<uint32_t> sampleOffsets(segmentTotal + 1);
    for (std::size_t s = 0; s <= segmentTotal; ++s) sampleOffsets[s] = uint32_t(s); // one sample per segment
    G::setArrayProperty(samples, "segment_sample_offset", std::move(sampleOffsets));
    m_grid = std::make_unique<MeshGridStep>(dx, std::move(g), std::move(samples));
}

std::array<uint32_t, 2> Strands::segment(std::size_t s) const {
    // Strand j holds segments [offsets[j] - j, offsets[j + 1] - j - 1).
    std::size_t lo = 0, hi = strandCount();
    while (hi - lo > 1) {
        std::size_t const mid = (lo + hi) / 2;
        if (m_offsets[mid] - mid <= s)
            lo = mid;
        else
            hi = mid;
    }
    uint32_t const v = uint32_t(s + lo);
    return {v, v + 1};
}

std::size_t Strands::failedCount() const { return std::size_t(std::count(m_failed.begin(), m_failed.end(), 1)); }

double Strands::mass() const {
    double m = 0;
    for (float w : m_vertexMass) m += double(w);
    for (float w : m_sampleMass) m += double(w);
    return m;
}

float Strands::maxSpeed() const {
    float s = 0;
    for (float3 const& v : m_v) s = std::max(s, length(v));
    return s;
}

void Strands::tear() {
    // A few strands spread over the field fail at 60 % of their height. The failed
    // segment leaves the mesh grid, so its sample's mass goes to its two vertices.
    unsigned const tears = std::min<unsigned>(m_field.tears, unsigned(strandCount()));
    for (unsigned k = 0; k < tears; ++k) {
        std::size_t const j = (2 * std::size_t(k) + 1) * strandCount() / (2 * tears);
        std::size_t const segments = m_offsets[j + 1] - m_offsets[j] - 1;
        if (segments < 3) continue;
        std::size_t const s = m_offsets[j] - j + std::clamp<std::size_t>(segments * 3 / 5, 1, segments - 2);
        if (m_failed[s]) continue;
        m_failed[s] = 1;
        auto const [a, b] = segment(s);
        float const half = 0.5f * m_sampleMass[s];
        m_vertexMass[a] += half;
        m_vertexMass[b] += half;
        m_sampleMass[s] = 0;
    }
    Helio::Array<bool> failed(m_failed.size());
    for (std::size_t s = 0; s < m_failed.size(); ++s) failed[s] = m_failed[s] != 0;
    G::setArrayProperty(m_grid->geometry(), "segment_failed", std::move(failed));
    m_torn = true;
}

void Strands::placeSamples() {
    // At the middle of each segment, with the mean velocity of its two vertices.
    for (std::size_t j = 0; j < strandCount(); ++j)
        for (uint32_t v = m_offsets[j]; v + 1 < m_offsets[j + 1]; ++v) {
            std::size_t const s = v - j;
            m_sx[s] = (m_x[v] + m_x[v + 1]) * 0.5f;
            m_sv[s] = (m_v[v] + m_v[v + 1]) * 0.5f;
        }
}

void Strands::writeInputs() {
    Korvex::Object& g = m_grid->geometry();
    copyInto(m_x, mutableArray<float3>(g, G::sPointPosition));
    copyInto(m_v, mutableArray<float3>(g, G::sPointVelocity));
    copyInto(m_gradient, mutableArray<float3x3>(g, "point_velocity_gradient"));
    copyInto(m_vertexMass, mutableArray<float>(g, "point_mass"));
    Korvex::Object& samples = m_grid->samples();
    copyInto(m_sx, mutableArray<float3>(samples, G::sPointPosition));
    copyInto(m_sv, mutableArray<float3>(samples, G::sPointVelocity));
    copyInto(m_sgradient, mutableArray<float3x3>(samples, "point_velocity_gradient"));
    copyInto(m_sampleMass, mutableArray<float>(samples, "point_mass"));
}

void Strands::updateNodes(float dt, float3 gravity, SandGrid const& sand) {
    Helio::Array<float> const& mass = m_grid->nodeMass();
    Helio::Array<float3>& momentum = m_grid->nodeMomentum();
    for (std::size_t k = 0; k < mass.size(); ++k) momentum[k] += gravity * (mass[k] * dt);
    Tarnis::MeshGridTopology const& topology = m_grid->topology();
    std::size_t const nodes = topology.m_node_count;
    m_coupled.assign(nodes, 0);
    m_sandNodes = 0;
    if (!sand.grid || !sand.mass || !sand.velocity || nodes == 0) return;
    // Both grids put node c at c * dx, so a mesh-grid node meets the sand on the particle
    // grid's node of the same coordinates. There every duplicate in turn and the sand
    // take their common velocity (a perfectly inelastic exchange): momentum is kept
    // exactly, kinetic energy only lost, so the exchange is stable at any step. Light
    // strands follow heavy sand; sand resting on a strand holds it down. Each node writes
    // only its own duplicates and its own sand node, so the result does not depend on
    // the threads.
    Grid const& grid = *sand.grid;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes, 1024), [&](tbb::blocked_range<std::size_t> const& r) {
        Grid::ConstTileAccessor tiles(grid);
        for (std::size_t n = r.begin(); n != r.end(); ++n) {
            Korvex::Math::int3 const c = topology.m_node_indices[n];
            int64_t const t = tiles.tileImpl(c.x, c.y, c.z, Grid::kLeafLevel);
            if (t < 0) continue;
            KVX::TileTree3D::TreeIndex const index{uint64_t(t), Grid::kLeafLevel};
            Korvex::Math::int3 const o = grid.tile(index).origin;
            auto const m = sand.mass->tileData(index);
            auto const u = sand.velocity->tileData(index);
            std::size_t const at = std::size_t((c.x - o.x) + 5 * ((c.y - o.y) + 5 * (c.z - o.z)));
            if (m.empty() || u.empty() || at >= m.size || at >= u.size) continue;
            float const M = m[at];
            if (!(M > 0)) continue;
            float3 V = u[at];
            for (uint32_t d = topology.m_duplicate_offset[n]; d < topology.m_duplicate_offset[n + 1]; ++d) {
                if (!(mass[d] > 0)) continue;
                V = (momentum[d] + V * M) * (1.0f / (mass[d] + M));
                momentum[d] = V * mass[d];
            }
            u[at] = V;
            m_coupled[n] = 1;
        }
    });
    for (uint8_t c : m_coupled) m_sandNodes += c;
}

void Strands::project(float dt) {
    // The strand model: follow the leader. Each vertex goes first to where its gathered
    // velocity takes it; then, from the root to the tip, each vertex is pulled part of
    // the way towards the straight continuation of its parent segment (bending), a
    // rooted one also towards its standing rest position (shape), and is finally put at
    // the rest length from its parent along its direction (no stretch). Every move is a
    // blend towards a target or a projection onto the rest length, never an integrated
    // force, so no step size can make it blow up; the velocity is what the vertex really
    // moved. The blend fractions 1 - exp(-rate dt) make the stiffness a rate, the same
    // for any step. A failed segment cuts the strand: the part above it has no root, no
    // shape and moves freely, led by its lowest vertex.
    float const bend = 1.0f - std::exp(-m_field.bendRate * dt), shape = 1.0f - std::exp(-m_field.shapeRate * dt);
    std::vector<float3> p(m_x.size());
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = m_x[i] + m_v[i] * dt;
    for (std::size_t j = 0; j < strandCount(); ++j) {
        uint32_t const first = m_offsets[j], end = m_offsets[j + 1];
        p[first] = m_x[first]; // pinned
        uint32_t pieceStart = first;
        bool rooted = true;
        for (uint32_t i = first + 1; i < end; ++i) {
            if (m_failed[i - 1 - j]) { // the segment (i - 1, i)
                pieceStart = i;
                rooted = false;
                continue;
            }
            float3 const parent = p[i - 1];
            float3 direction{0, 0, 0};
            if (i - 1 > pieceStart) {
                float3 const e = parent - p[i - 2];
                float const l = length(e);
                if (l > 1e-9f) direction = e * (1.0f / l);
            } else if (rooted) {
                direction = kUp; // the root is clamped upright
            }
            if (direction.x != 0 || direction.y != 0 || direction.z != 0)
                p[i] += (parent + direction * m_restLength - p[i]) * bend;
            if (rooted) p[i] += (m_rest[i] - p[i]) * shape;
            float3 const d = p[i] - parent;
            float const l = length(d);
            p[i] = parent + (l > 1e-9f ? d * (m_restLength / l) : kUp * m_restLength);
        }
    }
    float const inv = 1.0f / dt;
    for (std::size_t i = 0; i < p.size(); ++i) {
        m_v[i] = (p[i] - m_x[i]) * inv;
        m_x[i] = p[i];
    }
}

void Strands::step(float t0, float dt, float3 gravity, Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
                   SandGrid const& sand) {
    float const t1 = t0 + dt;
    if (!m_torn && t1 >= m_field.tearTime) tear();
    writeInputs();

    m_grid->splat();
    auto clock = Clock::now();
    updateNodes(dt, gravity, sand);
    m_grid->times().host += since(clock);
    m_grid->collide(t1, colliders, true);
    m_grid->gather();
    copyBack(m_grid->geometry(), G::sPointVelocity, m_v);
    copyBack(m_grid->geometry(), "point_velocity_gradient", m_gradient);
    copyBack(m_grid->samples(), "point_velocity_gradient", m_sgradient);
    if (StepHashes* hashes = m_grid->hashes())
        hashes->add("gatherMeshGridVelocity (strands)", Hasher().vector(m_v).vector(m_gradient).vector(m_sgradient).get());

    clock = Clock::now();
    project(dt);
    m_grid->times().host += since(clock);

    // The vertices themselves stay out of the colliders, the pinned roots aside. The
    // particle collision's surface lies one collider voxel outside the zero level, so the
    // vertices near a root, which the strand model holds at rest length above the ground,
    // count as penetrating for good: a separating speed (up to maxCorrection h / dt,
    // larger the shorter the step) would be cancelled by the model's projection every
    // step while its momentum went into the grid and the sand. So no separating speed:
    // push-out below the surface, and the approach and friction of the contact band.
    Tarnis::TransferShouldBin<float> notRoots;
    notRoots.exclude = &m_rootFlags;
    m_grid->collidePoints(m_x, m_v, dt, t1, colliders, notRoots, 0.0f);
    if (StepHashes* hashes = m_grid->hashes())
        hashes->add("collideParticles (strands)", Hasher().vector(m_x).vector(m_v).get());

    placeSamples();
    if (StepHashes* hashes = m_grid->hashes())
        hashes->add("strand model (strands)", Hasher().vector(m_x).vector(m_v).get());
}

} // namespace Demo
