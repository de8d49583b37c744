#include "mpm/quadrature/SubdivQuadrature.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opensubdiv/far/patchMap.h>
#include <opensubdiv/far/patchTableFactory.h>
#include <opensubdiv/far/stencilTableFactory.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include "korvex/Geometry.h"
#include "korvex/Math.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/frame/Messages.h"

namespace Tarnis {
namespace {

using namespace OpenSubdiv;
namespace G = Korvex::Geometry;

constexpr char const* kFunction = "compute_subdiv_quadrature_rule";

// The 2 x 2 Gauss-Legendre rule on the unit square: (3 -+ sqrt(3)) / 6.
constexpr float kGaussA = 0.211324871f;
constexpr float kGaussB = 0.788675129f;
constexpr float kGaussS[4] = {kGaussA, kGaussB, kGaussA, kGaussB};
constexpr float kGaussT[4] = {kGaussA, kGaussA, kGaussB, kGaussB};
constexpr float kBaseWeight = 0.25f;

/// The uint32 array property `name` of the face component, or else of the mesh itself.
Helio::Array<uint32_t> const* faceArray(Korvex::Object const& mesh, char const* name) {
    if (Korvex::Object const* faces = G::getSubObject(mesh, G::sFaceComp))
        if (auto const* a = G::viewArrayProperty<uint32_t>(*faces, name)) return a;
    return G::viewArrayProperty<uint32_t>(mesh, name);
}

/// Checks what OpenSubdiv does not: offsets start at 0, do not decrease, end within the
/// face vertices and give every face at least 3 vertices; one offset per face and one
/// more; every vertex index below the point count.
char const* inconsistency(Helio::Array<uint32_t> const& vertices, Helio::Array<uint32_t> const& offsets,
                          unsigned faceCount, unsigned pointCount) {
    if (offsets.size() != std::size_t(faceCount) + 1 || offsets[0] != 0) return "Invalid face_offset";
    for (std::size_t f = 0; f < faceCount; ++f)
        if (offsets[f + 1] < offsets[f] || offsets[f + 1] - offsets[f] < 3) return "Invalid face_offset";
    if (offsets[faceCount] > vertices.size()) return "Invalid face_offset";
    for (std::size_t i = 0; i < offsets[faceCount]; ++i)
        if (vertices[i] >= pointCount) return "Invalid face_vertices";
    return nullptr;
}

/// One control vertex of a point's limit stencil: its index and the weights of the
/// position and of the derivatives d/ds, d/dt, d2/ds2, d2/dsdt, d2/dt2.
struct StencilEntry {
    Far::Index vertex;
    float w[6];
};

/// The limit surface of a refined mesh, built once per call: the stencils of every
/// refined vertex in terms of the control vertices (with the patch table's local points
/// appended), the patch table and the map from ptex coordinates to patches.
///
/// OpenSubdiv's limit stencil factory builds the same three things on every call and
/// then one table of every requested point's stencil. For a whole mesh that table is
/// several kilobytes per face of fresh memory, every page of it faulted in and then
/// copied once more; above about 10^5 faces it dominated the rule's time and made it
/// grow faster than the face count. Here each point's stencil is formed in a small
/// buffer and written straight into the rule. The accumulation is the factory's own:
/// each patch vertex k with a nonzero basis weight contributes basis_k * w to every
/// control vertex of its stencil with a nonzero weight w, in the order k, then the
/// stencil's order, so the weights are the bits the factory gives.
class LimitSurface {
public:
    bool build(Far::TopologyRefiner const& refiner) {
        using StencilFactory = Far::StencilTableFactoryReal<float>;
        StencilFactory::Options stencilOptions;
        stencilOptions.interpolationMode = StencilFactory::INTERPOLATE_VERTEX;
        stencilOptions.generateIntermediateLevels = !refiner.IsUniform();
        stencilOptions.generateControlVerts = true;
        stencilOptions.generateOffsets = true;
        m_vertices.reset(StencilFactory::Create(refiner, stencilOptions));

        Far::PatchTableFactory::Options patchOptions;
        patchOptions.SetPatchPrecision<float>();
        patchOptions.includeBaseLevelIndices = true;
        patchOptions.generateVaryingTables = false;
        patchOptions.generateFVarTables = false;
        patchOptions.SetEndCapType(Far::PatchTableFactory::Options::ENDCAP_GREGORY_BASIS);
        patchOptions.useInfSharpPatch = !refiner.IsUniform() && refiner.GetAdaptiveOptions().useInfSharpPatch;
        m_patches.reset(Far::PatchTableFactory::Create(refiner, patchOptions));
        if (!m_vertices || !m_patches) return false;

        if (auto const* local = m_patches->GetLocalPointStencilTable<float>();
            local && m_vertices->GetNumStencils() == refiner.GetNumVerticesTotal()) {
            auto const* joined = StencilFactory::AppendLocalPointStencilTable(refiner, m_vertices.get(), local);
            if (!joined) return false;
            m_vertices.reset(joined);
        }
        m_map = std::make_unique<Far::PatchMap const>(*m_patches);
        return true;
    }

    /// The limit stencil of point (s, t) of ptex face `ptex` into `entries`, sorted by
    /// vertex; false (and `entries` empty) when no patch holds the point.
    bool stencil(int ptex, float s, float t, std::vector<StencilEntry>& entries) const {
        entries.clear();
        Far::PatchMap::Handle const* handle = m_map->FindPatch(ptex, s, t);
        if (!handle) return false;
        Far::ConstIndexArray const patchVertices = m_patches->GetPatchVertices(*handle);
        float basis[6][kMaxPatchVertices];
        m_patches->EvaluateBasis(*handle, s, t, basis[0], basis[1], basis[2], basis[3], basis[4], basis[5]);
        for (int k = 0; k < patchVertices.size(); ++k) {
            float const b[6] = {basis[0][k], basis[1][k], basis[2][k], basis[3][k], basis[4][k], basis[5][k]};
            if (b[0] == 0.0f && b[1] == 0.0f && b[2] == 0.0f && b[3] == 0.0f && b[4] == 0.0f && b[5] == 0.0f)
                continue;
            Far::StencilReal<float> const source = m_vertices->GetStencil(patchVertices[k]);
            Far::Index const* vertices = source.GetVertexIndices();
            float const* weights = source.GetWeights();
            for (int i = 0; i < source.GetSize(); ++i) {
                float const w = weights[i];
                if (w == 0.0f) continue;
                auto const found = std::find_if(entries.begin(), entries.end(),
                                                [&](StencilEntry const& e) { return e.vertex == vertices[i]; });
                if (found == entries.end()) {
                    entries.push_back({vertices[i], {b[0] * w, b[1] * w, b[2] * w, b[3] * w, b[4] * w, b[5] * w}});
                } else {
                    for (int c = 0; c < 6; ++c) found->w[c] += b[c] * w;
                }
            }
        }
        std::sort(entries.begin(), entries.end(),
                  [](StencilEntry const& a, StencilEntry const& b) { return a.vertex < b.vertex; });
        return true;
    }

private:
    // The most vertices of a patch: 20 for a Gregory basis end cap.
    static constexpr int kMaxPatchVertices = 20;

    std::unique_ptr<Far::StencilTableReal<float> const> m_vertices;
    std::unique_ptr<Far::PatchTable const> m_patches;
    std::unique_ptr<Far::PatchMap const> m_map;
};

/// The rule's points: the four Gauss points of each ptex face, in ptex order. A point
/// that no patch holds (which a valid refinement never gives) has no stencil and is
/// left out of the rule, as the limit stencil factory leaves it out of its table.
class GaussPoints {
public:
    GaussPoints(LimitSurface const& surface, int ptexCount) : m_surface(surface), m_count(4 * std::size_t(ptexCount)) {}
    std::size_t count() const { return m_count; }
    bool stencil(std::size_t point, std::vector<StencilEntry>& entries) const {
        int const q = int(point % 4);
        return m_surface.stencil(int(point / 4), kGaussS[q], kGaussT[q], entries);
    }

private:
    LimitSurface const& m_surface;
    std::size_t m_count;
};

// Points per parallel task.
constexpr std::size_t kChunkPoints = 4096;

/// Runs body(first, last, entries) over the points in chunks of kChunkPoints, in
/// parallel, with a stencil buffer per task.
template <class Body>
void forPointChunks(std::size_t count, Body const& body) {
    std::size_t const chunks = (count + kChunkPoints - 1) / kChunkPoints;
    runLoop(LoopMode::Isolated, tbb::blocked_range<std::size_t>(0, chunks, 1),
            [&](tbb::blocked_range<std::size_t> const& range) {
                std::vector<StencilEntry> entries;
                for (std::size_t c = range.begin(); c != range.end(); ++c)
                    body(c * kChunkPoints, std::min(count, (c + 1) * kChunkPoints), entries);
            });
}

bool sameSupport(std::vector<StencilEntry> const& a, std::vector<StencilEntry> const& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](StencilEntry const& x, StencilEntry const& y) { return x.vertex == y.vertex; });
}

/// The rule built in two passes over the points, each parallel over chunks of points, so
/// that no table of all stencils is ever held: the first finds each point's stencil
/// size and whether it opens a support region (a maximal run of consecutive points with
/// the same sorted support), a scan turns those into offsets, and the second evaluates
/// the stencils again and writes them in place.
struct QuadratureRule {
    static constexpr uint32_t kNoPatch = ~0u;

    Helio::Array<Korvex::Math::float3x2> shapes;
    Helio::Array<uint32_t> shapeOffsets{0}, quadratureOffsets{0}, supportOffsets{0}, supportIds;

    void build(GaussPoints const& points) {
        std::vector<uint32_t> sizes(points.count());
        std::vector<uint8_t> opens(points.count());
        measure(points, sizes, opens);
        // Where each point's shapes and, for a point opening a region, its support go.
        std::vector<uint32_t> shapeAt(points.count()), supportAt(points.count());
        uint32_t rulePoint = 0;
        for (std::size_t p = 0; p < points.count(); ++p) {
            if (sizes[p] == kNoPatch) continue;
            if (opens[p]) {
                if (rulePoint > 0) quadratureOffsets.push_back(rulePoint);
                supportAt[p] = supportOffsets.back();
                supportOffsets.push_back(supportOffsets.back() + sizes[p]);
            }
            shapeAt[p] = shapeOffsets.back();
            shapeOffsets.push_back(shapeOffsets.back() + sizes[p]);
            ++rulePoint;
        }
        if (rulePoint > 0) quadratureOffsets.push_back(rulePoint);
        shapes.resize(shapeOffsets.back());
        supportIds.resize(supportOffsets.back());
        fill(points, sizes, opens, shapeAt, supportAt);
    }

private:
    /// Stencil sizes (kNoPatch for a point without one) and the points opening a region.
    void measure(GaussPoints const& points, std::vector<uint32_t>& sizes, std::vector<uint8_t>& opens) {
        forPointChunks(points.count(), [&](std::size_t first, std::size_t last, std::vector<StencilEntry>& entries) {
            // The support of the last point with a stencil before the chunk.
            std::vector<StencilEntry> previous;
            bool havePrevious = false;
            for (std::size_t p = first; p-- > 0 && !havePrevious;) havePrevious = points.stencil(p, previous);
            for (std::size_t p = first; p < last; ++p) {
                if (!points.stencil(p, entries)) {
                    sizes[p] = kNoPatch;
                    continue;
                }
                sizes[p] = uint32_t(entries.size());
                opens[p] = !havePrevious || !sameSupport(entries, previous);
                std::swap(entries, previous);
                havePrevious = true;
            }
        });
    }

    void fill(GaussPoints const& points, std::vector<uint32_t> const& sizes, std::vector<uint8_t> const& opens,
              std::vector<uint32_t> const& shapeAt, std::vector<uint32_t> const& supportAt) {
        forPointChunks(points.count(), [&](std::size_t first, std::size_t last, std::vector<StencilEntry>& entries) {
            for (std::size_t p = first; p < last; ++p) {
                if (sizes[p] == kNoPatch) continue;
                points.stencil(p, entries);
                Korvex::Math::float3x2* out = shapes.data() + shapeAt[p];
                for (StencilEntry const& e : entries) {
                    out->row[0] = {e.w[0], e.w[1]};
                    out->row[1] = {e.w[2], e.w[3]};
                    out->row[2] = {e.w[4], e.w[5]};
                    ++out;
                }
                if (opens[p])
                    for (std::size_t j = 0; j < entries.size(); ++j)
                        supportIds[supportAt[p] + j] = uint32_t(entries[j].vertex);
            }
        });
    }
};

} // namespace

void compute_subdiv_quadrature_rule(Korvex::Object& mesh, Helio::RuntimeServices const& services) {
    unsigned const pointCount = G::getElementCount(mesh, G::sPointComp);
    unsigned const faceCount = G::getElementCount(mesh, G::sFaceComp);
    if (pointCount < 1 || faceCount < 1) return;

    Helio::Array<uint32_t> const* vertices = faceArray(mesh, G::sFaceVertex);
    if (!vertices) return reportError(&services, "Missing face_vertices_ptr", kFunction);
    Helio::Array<uint32_t> const* offsets = faceArray(mesh, G::sFaceOffset);
    if (!offsets) return reportError(&services, "Missing face_offset_ptr", kFunction);
    if (char const* problem = inconsistency(*vertices, *offsets, faceCount, pointCount))
        return reportError(&services, problem, kFunction);

    // Per-face vertex counts; four weights per ptex face (a quad is one ptex face, an
    // n-gon n of them, each a quarter of the face).
    std::vector<int> counts(faceCount);
    for (std::size_t f = 0; f < faceCount; ++f) counts[f] = int((*offsets)[f + 1] - (*offsets)[f]);
    Helio::Array<float> weights;
    int ptexCount = 0;
    for (int n : counts) {
        int const faces = n == 4 ? 1 : n;
        float const weight = kBaseWeight * (n == 4 ? 1.0f : 0.25f);
        ptexCount += faces;
        for (int q = 0; q < 4 * faces; ++q) weights.push_back(weight);
    }

    Far::TopologyDescriptor descriptor;
    descriptor.numVertices = int(pointCount);
    descriptor.numFaces = int(faceCount);
    descriptor.numVertsPerFace = counts.data();
    descriptor.vertIndicesPerFace = reinterpret_cast<Far::Index const*>(vertices->data());
    Sdc::Options options;
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_AND_CORNER);
    using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
    std::unique_ptr<Far::TopologyRefiner> refiner(
        Factory::Create(descriptor, Factory::Options(Sdc::SCHEME_CATMARK, options)));
    if (!refiner) return reportError(&services, "Missing refiner", kFunction);

    Far::TopologyRefiner::AdaptiveOptions adaptive(4);
    adaptive.SetSecondaryLevel(15);
    refiner->RefineAdaptive(adaptive);

    LimitSurface surface;
    if (!surface.build(*refiner)) return reportError(&services, "Missing stencils", kFunction);

    QuadratureRule rule;
    rule.build(GaussPoints(surface, ptexCount));

    std::size_t const shapeCount = rule.shapes.size();
    std::size_t const regionCount = rule.supportOffsets.size() - 1;
    // Each component is filled as soon as it is made: adding the next one may move the
    // properties of the mesh.
    Korvex::Object* comp = G::addComponent(mesh, "quadrature_shape_component", unsigned(shapeCount));
    G::setArrayProperty(*comp, "quadrature_N", std::move(rule.shapes), "quadrature_shape_component");
    comp = G::addComponent(mesh, "quadrature_location_component", unsigned(weights.size()));
    G::setArrayProperty(*comp, "quadrature_weights", std::move(weights), "quadrature_location_component");
    G::setArrayProperty(*comp, "shape_offsets", std::move(rule.shapeOffsets), "quadrature_location_component");
    comp = G::addComponent(mesh, "support_region_component", unsigned(regionCount));
    G::setArrayProperty(*comp, "quadrature_offsets", std::move(rule.quadratureOffsets), "support_region_component");
    G::setArrayProperty(*comp, "support_offsets", std::move(rule.supportOffsets), "support_region_component");
    comp = G::addComponent(mesh, "support_vertex_component", unsigned(rule.supportIds.size()));
    G::setArrayProperty(*comp, "support_point_id", std::move(rule.supportIds), "support_vertex_component");
}

} // namespace Tarnis
