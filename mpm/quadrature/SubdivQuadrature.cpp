#include "mpm/quadrature/SubdivQuadrature.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opensubdiv/far/stencilTableFactory.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include "korvex/Geometry.h"
#include "korvex/Math.h"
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

struct RefinerDeleter {
    void operator()(Far::TopologyRefiner* r) const { delete r; }
};
struct TableDeleter {
    void operator()(Far::LimitStencilTableReal<float> const* t) const { delete t; }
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

    // Per-face vertex counts; one location array and four weights per ptex face.
    std::vector<int> counts(faceCount);
    for (std::size_t f = 0; f < faceCount; ++f) counts[f] = int((*offsets)[f + 1] - (*offsets)[f]);
    Far::LimitStencilTableFactoryReal<float>::LocationArrayVec locations;
    Helio::Array<float> weights;
    int ptex = 0;
    for (int n : counts) {
        int const faces = n == 4 ? 1 : n;
        float const weight = kBaseWeight * (n == 4 ? 1.0f : 0.25f);
        for (int k = 0; k < faces; ++k) {
            Far::LimitStencilTableFactoryReal<float>::LocationArray a;
            a.ptexIdx = ptex++;
            a.numLocations = 4;
            a.s = kGaussS;
            a.t = kGaussT;
            locations.push_back(a);
            for (int q = 0; q < 4; ++q) weights.push_back(weight);
        }
    }

    Far::TopologyDescriptor descriptor;
    descriptor.numVertices = int(pointCount);
    descriptor.numFaces = int(faceCount);
    descriptor.numVertsPerFace = counts.data();
    descriptor.vertIndicesPerFace = reinterpret_cast<Far::Index const*>(vertices->data());
    Sdc::Options options;
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_AND_CORNER);
    using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
    std::unique_ptr<Far::TopologyRefiner, RefinerDeleter> refiner(
        Factory::Create(descriptor, Factory::Options(Sdc::SCHEME_CATMARK, options)));
    if (!refiner) return reportError(&services, "Missing refiner", kFunction);

    Far::TopologyRefiner::AdaptiveOptions adaptive(4);
    adaptive.SetSecondaryLevel(15);
    refiner->RefineAdaptive(adaptive);

    Far::LimitStencilTableFactoryReal<float>::Options stencilOptions;
    stencilOptions.interpolationMode = Far::LimitStencilTableFactoryReal<float>::INTERPOLATE_VERTEX;
    stencilOptions.generate1stDerivatives = true;
    stencilOptions.generate2ndDerivatives = true;
    std::unique_ptr<Far::LimitStencilTableReal<float> const, TableDeleter> table(
        Far::LimitStencilTableFactoryReal<float>::Create(*refiner, locations, nullptr, nullptr, stencilOptions));
    if (!table) return reportError(&services, "Missing stencils", kFunction);

    std::vector<int> const& sizes = table->GetSizes();
    std::vector<Far::Index> const& stencilOffsets = table->GetOffsets();
    std::vector<Far::Index> const& indices = table->GetControlIndices();
    std::vector<float> const& w = table->GetWeights();
    std::vector<float> const& ds = table->GetDuWeights();
    std::vector<float> const& dt = table->GetDvWeights();
    std::vector<float> const& dss = table->GetDuuWeights();
    std::vector<float> const& dst = table->GetDuvWeights();
    std::vector<float> const& dtt = table->GetDvvWeights();
    std::size_t const stencils = std::size_t(table->GetNumStencils());

    // Support regions: maximal runs of consecutive points with the same sorted support.
    Helio::Array<Korvex::Math::float3x2> shapes;
    shapes.reserve(indices.size());
    Helio::Array<uint32_t> shapeOffsets{0}, quadratureOffsets{0}, supportOffsets{0}, supportIds;
    std::vector<std::pair<Far::Index, int>> pairs;
    std::size_t regionStart = 0; // first entry of the open region in supportIds
    for (std::size_t q = 0; q < stencils; ++q) {
        int const first = stencilOffsets[q], size = sizes[q];
        pairs.clear();
        for (int j = 0; j < size; ++j) pairs.push_back({indices[std::size_t(first + j)], first + j});
        std::sort(pairs.begin(), pairs.end());
        bool same = q > 0 && supportIds.size() - regionStart == std::size_t(size);
        for (int j = 0; same && j < size; ++j) same = Far::Index(supportIds[regionStart + std::size_t(j)]) == pairs[std::size_t(j)].first;
        if (!same) {
            if (q > 0) {
                supportOffsets.push_back(uint32_t(supportIds.size()));
                quadratureOffsets.push_back(uint32_t(q));
            }
            regionStart = supportIds.size();
            for (auto const& p : pairs) supportIds.push_back(uint32_t(p.first));
        }
        for (auto const& p : pairs) {
            std::size_t const e = std::size_t(p.second);
            Korvex::Math::float3x2 m;
            m.row[0] = {w[e], ds[e]};
            m.row[1] = {dt[e], dss[e]};
            m.row[2] = {dst[e], dtt[e]};
            shapes.push_back(m);
        }
        shapeOffsets.push_back(uint32_t(shapes.size()));
    }
    if (stencils > 0) {
        supportOffsets.push_back(uint32_t(supportIds.size()));
        quadratureOffsets.push_back(uint32_t(stencils));
    }

    std::size_t const regions = supportOffsets.size() - 1;
    // Each component is filled as soon as it is made: adding the next one may move the
    // properties of the mesh.
    Korvex::Object* comp = G::addComponent(mesh, "quadrature_shape_component", unsigned(w.size()));
    G::setArrayProperty(*comp, "quadrature_N", std::move(shapes), "quadrature_shape_component");
    comp = G::addComponent(mesh, "quadrature_location_component", unsigned(weights.size()));
    G::setArrayProperty(*comp, "quadrature_weights", std::move(weights), "quadrature_location_component");
    G::setArrayProperty(*comp, "shape_offsets", std::move(shapeOffsets), "quadrature_location_component");
    comp = G::addComponent(mesh, "support_region_component", unsigned(regions));
    G::setArrayProperty(*comp, "quadrature_offsets", std::move(quadratureOffsets), "support_region_component");
    G::setArrayProperty(*comp, "support_offsets", std::move(supportOffsets), "support_region_component");
    comp = G::addComponent(mesh, "support_vertex_component", unsigned(supportIds.size()));
    G::setArrayProperty(*comp, "support_point_id", std::move(supportIds), "support_vertex_component");
}

} // namespace Tarnis
