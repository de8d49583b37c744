#include "examples/host/Cloth.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "helio/RuntimeServices.h"
#include "korvex/Geometry.h"
#include "mpm/quadrature/SubdivQuadrature.h"

namespace Demo {

namespace {

namespace G = Korvex::Geometry;
using Korvex::Math::float3x3;

constexpr uint32_t kNoFace = 0xFFFFFFFFu;

/// Corner k of every triangle names the triangle across its edge (k, k + 1), or kNoFace
/// on the border.
Helio::Array<uint32_t> edgeAdjacency(std::vector<uint32_t> const& tri) {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> firstFace; // undirected edge -> corner slot
    Helio::Array<uint32_t> adjacency(tri.size(), kNoFace);
    for (uint32_t c = 0; c < tri.size(); ++c) {
        uint32_t const a = tri[c], b = tri[c - c % 3 + (c + 1) % 3];
        auto const key = std::make_pair(std::min(a, b), std::max(a, b));
        auto const [it, fresh] = firstFace.emplace(key, c);
        if (fresh) continue;
        adjacency[c] = it->second / 3;
        adjacency[it->second] = c / 3;
    }
    return adjacency;
}

} // namespace

Cloth::Cloth(ClothSheet const& sheet, float dx) {
    unsigned const n = std::max(1u, sheet.quads), row = n + 1;
    float const h = sheet.size / float(n);
    float3 const corner{sheet.center.x - 0.5f * sheet.size, sheet.center.y, sheet.center.z - 0.5f * sheet.size};
    for (unsigned j = 0; j <= n; ++j)
        for (unsigned i = 0; i <= n; ++i) m_x.push_back(corner + float3{float(i) * h, 0, float(j) * h});
    m_v.assign(m_x.size(), float3{0, 0, 0});
    m_gradient.assign(m_x.size(), float3x3::zero());
    // Half of the mass on the vertices, half on the samples; all of it on the vertices
    // when the control mesh gives no quadrature rule.
    bool const sampled = buildSamples(n, h, 0.5f * sheet.density);
    float const onVertices = sampled ? 0.5f : 1.0f;
    m_vertexMass = onVertices * sheet.density * sheet.size * sheet.size / float(m_x.size());
    m_mass = double(m_vertexMass) * double(m_x.size());
    for (float m : m_sampleMass) m_mass += double(m);

    auto add = [&](uint32_t a, uint32_t b, float stiffness) {
        m_constraints.push_back({a, b, Korvex::Math::length(m_x[b] - m_x[a]), stiffness});
    };
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) {
            uint32_t const a = j * row + i, b = a + 1, c = a + row + 1, d = a + row;
            // Two triangles per quad, wound so that their normals point up.
            for (uint32_t v : {a, c, b, a, d, c}) m_triangles.push_back(v);
        }
    // Stretch along both directions, shear across both diagonals, bending over two edges.
    for (unsigned j = 0; j <= n; ++j)
        for (unsigned i = 0; i <= n; ++i) {
            uint32_t const a = j * row + i;
            if (i < n) add(a, a + 1, 1.0f);
            if (j < n) add(a, a + row, 1.0f);
            if (i < n && j < n) add(a, a + row + 1, 1.0f), add(a + 1, a + row, 1.0f);
            if (i + 2 <= n) add(a, a + 2, sheet.bending);
            if (j + 2 <= n) add(a, a + 2 * row, sheet.bending);
        }
    m_iterations = std::max(1, sheet.iterations);

    Korvex::Object g;
    G::setArrayProperty(g, G::sPointPosition, Helio::Array<float3>(m_x.size()));
    G::setArrayProperty(g, G::sPointVelocity, Helio::Array<float3>(m_x.size()));
    G::setArrayProperty(g, "point_velocity_gradient", Helio::Array<float3x3>(m_x.size()));
    G::setArrayProperty(g, "point_mass", Helio::Array<float>(m_x.size(), m_vertexMass));
    Helio::Array<uint32_t> tri(m_triangles.size());
    std::copy(m_triangles.begin(), m_triangles.end(), tri.data());
    G::setArrayProperty(g, "tri_vertices", std::move(tri));
    G::setArrayProperty(g, "face_vertex_adjacent_tri", edgeAdjacency(m_triangles));
    // Dual arrays: the corners around each vertex, ascending; the first one owns the vertex.
    {
        Helio::Array<uint32_t> offsets(m_x.size() + 1, 0u), dual(m_triangles.size());
        for (uint32_t v : m_triangles) ++offsets[v + 1];
        for (std::size_t v = 0; v < m_x.size(); ++v) offsets[v + 1] += offsets[v];
        std::vector<uint32_t> cursor(offsets.data(), offsets.data() + m_x.size());
        for (uint32_t c = 0; c < m_triangles.size(); ++c) dual[cursor[m_triangles[c]]++] = c;
        G::setArrayProperty(g, "dual_tri_vertex", std::move(dual));
        G::setArrayProperty(g, "dual_tri_offset", std::move(offsets));
    }
    G::setArrayProperty(g, "tri_normal", Helio::Array<float3>(triangleCount()));
    // Two samples per triangle (the quad's quadrature points on either side of its
    // diagonal), or none without a rule.
    Korvex::Object samples;
    std::size_t const sampleCount = m_sx.size();
    G::setArrayProperty(samples, G::sPointPosition, Helio::Array<float3>(sampleCount));
    G::setArrayProperty(samples, G::sPointVelocity, Helio::Array<float3>(sampleCount));
    G::setArrayProperty(samples, "point_velocity_gradient", Helio::Array<float3x3>(sampleCount));
    Helio::Array<float> sampleMass(sampleCount);
    std::copy(m_sampleMass.begin(), m_sampleMass.end(), sampleMass.data());
    G::setArrayProperty(samples, "point_mass", std::move(sampleMass));
    Helio::Array<uint32_t> sampleOffsets(triangleCount() + 1, 0u);
    if (sampleCount == 2 * triangleCount())
        for (std::size_t f = 0; f <= triangleCount(); ++f) sampleOffsets[f] = uint32_t(2 * f);
    G::setArrayProperty(samples, "face_sample_offset", std::move(sampleOffsets));
    m_grid = std::make_unique<MeshGridStep>(dx, std::move(g), std::move(samples));
}

bool Cloth::buildSamples(unsigned n, float spacing, float density) {
    // The control mesh: the n x n quads of the sheet over its vertices, corners in the
    // order (i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1), so that a quadrature point's
    // s runs along i and t along j.
    Korvex::Object control;
    unsigned const row = n + 1;
    G::addComponent(control, G::sPointComp, row * row);
    Korvex::Object* faces = G::addComponent(control, G::sFaceComp, n * n);
    Helio::Array<uint32_t> corners, offsets{0};
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) {
            uint32_t const v = j * row + i;
            for (uint32_t c : {v, v + 1, v + row + 1, v + row}) corners.push_back(c);
            offsets.push_back(uint32_t(corners.size()));
        }
    G::setArrayProperty(*faces, G::sFaceVertex, corners, G::sFaceComp);
    G::setArrayProperty(*faces, G::sFaceOffset, offsets, G::sFaceComp);
    Helio::RuntimeServices services;
    auto const clock = Clock::now();
    Tarnis::compute_subdiv_quadrature_rule(control, services);
    m_quadratureSeconds = since(clock);

    Korvex::Object const* location = G::getSubObject(control, "quadrature_location_component");
    Korvex::Object const* shape = G::getSubObject(control, "quadrature_shape_component");
    Korvex::Object const* regions = G::getSubObject(control, "support_region_component");
    Korvex::Object const* support = G::getSubObject(control, "support_vertex_component");
    if (!location || !shape || !regions || !support) return false;
    auto const weights = G::readArrayProperty<float>(*location, "quadrature_weights");
    auto const shapeOffsets = G::readArrayProperty<uint32_t>(*location, "shape_offsets");
    auto const N = G::readArrayProperty<Korvex::Math::float3x2>(*shape, "quadrature_N");
    auto const pointOffsets = G::readArrayProperty<uint32_t>(*regions, "quadrature_offsets");
    auto const supportOffsets = G::readArrayProperty<uint32_t>(*regions, "support_offsets");
    auto const vertices = G::readArrayProperty<uint32_t>(*support, "support_point_id");
    // One point per quad and (s, t) pair, points 4 q + k of quad q in the ptex order.
    std::size_t const points = weights.size();
    if (points != 4 * std::size_t(n) * n || shapeOffsets.size() != points + 1 || shapeOffsets[points] != N.size() ||
        pointOffsets.empty() || pointOffsets.size() != supportOffsets.size() || pointOffsets.back() != points ||
        supportOffsets.back() != vertices.size())
        return false;

    // Point k of a quad at (s, t) = (a, a), (b, a), (a, b), (b, b): the first two lie on
    // the side s >= t, the triangle (i, j), (i + 1, j + 1), (i + 1, j); the other two on the
    // triangle (i, j), (i, j + 1), (i + 1, j + 1). So sample order is point order.
    m_supportStart.assign(1, 0);
    m_sampleMass.resize(points);
    for (std::size_t r = 0; r + 1 < pointOffsets.size(); ++r)
        for (uint32_t q = pointOffsets[r]; q < pointOffsets[r + 1]; ++q) {
            for (uint32_t j = shapeOffsets[q]; j < shapeOffsets[q + 1]; ++j) {
                uint32_t const at = supportOffsets[r] + (j - shapeOffsets[q]);
                if (at >= supportOffsets[r + 1] || vertices[at] >= m_x.size()) return false;
                m_supportVertex.push_back(vertices[at]);
                m_supportWeight.push_back(N[j].row[0].x); // the limit-surface weight itself
            }
            m_supportStart.push_back(uint32_t(m_supportVertex.size()));
            // The point's share of its quad's area, times the density it carries.
            m_sampleMass[q] = density * weights[q] * spacing * spacing;
            m_quadratureWeight += double(weights[q]);
        }
    m_supportRegions = pointOffsets.size() - 1;
    m_sx.resize(points);
    m_sv.assign(points, float3{0, 0, 0});
    m_sgradient.assign(points, float3x3::zero());
    placeSamples();
    return true;
}

void Cloth::placeSamples() {
    // Each sample where the limit surface of the vertices puts it, moving with it.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m_sx.size(), 2048), [&](tbb::blocked_range<std::size_t> const& r) {
        for (std::size_t s = r.begin(); s != r.end(); ++s) {
            float3 x{0, 0, 0}, v{0, 0, 0};
            for (uint32_t k = m_supportStart[s]; k < m_supportStart[s + 1]; ++k) {
                x += m_x[m_supportVertex[k]] * m_supportWeight[k];
                v += m_v[m_supportVertex[k]] * m_supportWeight[k];
            }
            m_sx[s] = x;
            m_sv[s] = v;
        }
    });
}

void Cloth::writeInputs() {
    Korvex::Object& g = m_grid->geometry();
    copyInto(m_x, mutableArray<float3>(g, G::sPointPosition));
    copyInto(m_v, mutableArray<float3>(g, G::sPointVelocity));
    copyInto(m_gradient, mutableArray<float3x3>(g, "point_velocity_gradient"));
    Korvex::Object& samples = m_grid->samples();
    copyInto(m_sx, mutableArray<float3>(samples, G::sPointPosition));
    copyInto(m_sv, mutableArray<float3>(samples, G::sPointVelocity));
    copyInto(m_sgradient, mutableArray<float3x3>(samples, "point_velocity_gradient"));
    Helio::Array<float3>& normals = mutableArray<float3>(g, "tri_normal");
    for (std::size_t f = 0; f < triangleCount(); ++f) {
        float3 const a = m_x[m_triangles[3 * f]], b = m_x[m_triangles[3 * f + 1]], c = m_x[m_triangles[3 * f + 2]];
        float3 const nrm = Korvex::Math::cross(b - a, c - a);
        float const l = Korvex::Math::length(nrm);
        normals[f] = l > 0 ? nrm * (1.0f / l) : float3{0, 1, 0};
    }
}

void Cloth::step(float t0, float dt, float3 gravity, Helio::Array<Helio::Ptr<Korvex::Object>> const& colliders,
                 Helio::MutablePtr<KVX::Object>* granular) {
    float const t1 = t0 + dt;
    writeInputs();

    m_grid->splat();
    Helio::Array<float> const& mass = m_grid->nodeMass();
    Helio::Array<float3>& momentum = m_grid->nodeMomentum();
    for (std::size_t k = 0; k < mass.size(); ++k) momentum[k] += gravity * (mass[k] * dt); // the host's grid update
    m_grid->collide(t1, colliders, true, granular);
    m_grid->gather();
    Korvex::Object const& g = m_grid->geometry();
    copyBack(g, G::sPointVelocity, m_v);
    copyBack(g, "point_velocity_gradient", m_gradient);
    copyBack(m_grid->samples(), "point_velocity_gradient", m_sgradient);
    if (StepHashes* hashes = m_grid->hashes())
        hashes->add("gatherMeshGridVelocity", Hasher().vector(m_v).vector(m_gradient).vector(m_sgradient).get());

    auto clock = Clock::now();
    project(dt);
    m_grid->times().host += since(clock);

    // The vertices themselves stay out of the colliders: the constraints may have moved
    // some back in after the node collision. Pushed out from below the surface, with no
    // separating speed: a cloth lying on a collider sits within the particle collision's
    // one-voxel offset for good, and a speed of up to a voxel fraction per step would
    // be cancelled by the constraints while its momentum went into the snow lying on it.
    m_grid->collidePoints(m_x, m_v, dt, t1, colliders, {}, 0.0f);
    if (StepHashes* hashes = m_grid->hashes())
        hashes->add("collideParticles (cloth)", Hasher().vector(m_x).vector(m_v).get());
    clock = Clock::now();
    placeSamples();
    m_grid->times().host += since(clock);
}

void Cloth::project(float dt) {
    // Positions at the end of the step from the gathered velocities, then Gauss-Seidel
    // sweeps of the distance constraints in a fixed order; the velocity is what the
    // vertex really moved.
    std::vector<float3> x(m_x.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = m_x[i] + m_v[i] * dt;
    for (int it = 0; it < m_iterations; ++it)
        for (Constraint const& c : m_constraints) {
            float3 const d = x[c.b] - x[c.a];
            float const l = Korvex::Math::length(d);
            if (!(l > 1e-9f)) continue;
            float3 const move = d * (0.5f * c.stiffness * (l - c.rest) / l);
            x[c.a] += move;
            x[c.b] -= move;
        }
    float const inv = 1.0f / dt;
    for (std::size_t i = 0; i < x.size(); ++i) {
        m_v[i] = (x[i] - m_x[i]) * inv;
        m_x[i] = x[i];
    }
}

std::array<double, 3> Cloth::momentum() const {
    std::array<double, 3> p{0, 0, 0};
    for (float3 const& v : m_v)
        for (int a = 0; a < 3; ++a) p[std::size_t(a)] += double(m_vertexMass) * double(v[a]);
    for (std::size_t s = 0; s < m_sv.size(); ++s)
        for (int a = 0; a < 3; ++a) p[std::size_t(a)] += double(m_sampleMass[s]) * double(m_sv[s][a]);
    return p;
}

float Cloth::maxSpeed() const {
    float s = 0;
    for (float3 const& v : m_v) s = std::max(s, Korvex::Math::length(v));
    return s;
}

} // namespace Demo
