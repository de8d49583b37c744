// Velocity gather of the mesh grid.
#include "mpm/meshgrid/MeshGridGather.h"

#include <algorithm>
#include <string>

#include <tbb/blocked_range.h>

#include "korvex/Geometry.h"
#include "mpm/frame/LoopRunner.h"
#include "mpm/frame/Messages.h"
#include "mpm/meshgrid/MeshGridDiagnostics.h"
#include "mpm/meshgrid/MeshGridPointKernel.h"
#include "nexil/Logger.h"

namespace Tarnis {

namespace {

namespace G = Korvex::Geometry;
namespace Diag = MeshGridDiagnostics;
namespace K = MeshGridKernel;
using Korvex::Math::float3;
using Korvex::Math::float3x3;
using Korvex::Math::int3;
using TileIndex = KVX::TileTree3D::TreeIndex;

constexpr int kW = kMeshGridTileWidth;
constexpr int kLeaf = kMeshGridLeafLevel;

/// Gathers points of elements; one per task (it holds a tile accessor).
class PointGather {
public:
    PointGather(MeshGridTopology const& topo, Helio::Array<float3> const& nodeVelocity)
        : m_topo(topo), m_accessor(*topo.m_container), m_velocity(nodeVelocity.data()),
          m_duplicates(nodeVelocity.size()), m_duplicateOffset(topo.m_duplicate_offset.data()),
          m_offsetCount(topo.m_duplicate_offset.size()) {}

    /// Velocity and gradient at point p for element e.
    void gather(float3 const& p, uint32_t e, float3& velocity, float3x3& gradient) {
        K::PointStencil st;
        float3 v{0, 0, 0};
        float B[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (K::pointStencil(p, m_topo.m_inv_dx, st)) {
            // The stencil spans one or two leaf tiles per axis: fetch each once.
            int3 origin;
            int split[3];
            for (int a = 0; a < 3; ++a) {
                origin[a] = K::leafOrigin(st.base[a]);
                split[a] = st.base[a] + 3 > origin[a] + kW ? 2 : 1;
            }
            // The tile of the base node through the accessor (it caches the last one),
            // its upper neighbours through the container's neighbour table.
            TileView tiles[2][2][2];
            int64_t const base = m_accessor.tileImpl(origin.x, origin.y, origin.z, kLeaf);
            for (int ix = 0; ix < split[0]; ++ix)
                for (int iy = 0; iy < split[1]; ++iy)
                    for (int iz = 0; iz < split[2]; ++iz) {
                        int64_t t = base;
                        if (ix | iy | iz)
                            t = base >= 0 ? m_accessor.tileNeighbor(TileIndex{uint64_t(base), kLeaf}, ix, iy, iz)
                                          : m_accessor.tileImpl(origin.x + kW * ix, origin.y + kW * iy,
                                                                origin.z + kW * iz, kLeaf);
                        tiles[ix][iy][iz] = tileView(t);
                    }
            for (int ox = 0; ox < 3; ++ox) {
                int const nx = st.base.x + ox - origin.x, ix = nx >= kW;
                for (int oy = 0; oy < 3; ++oy) {
                    int const ny = st.base.y + oy - origin.y, iy = ny >= kW;
                    for (int oz = 0; oz < 3; ++oz) {
                        int const nz = st.base.z + oz - origin.z, iz = nz >= kW;
                        TileView const& tv = tiles[ix][iy][iz];
                        if (!tv.pair) continue;
                        int const local = (nx - kW * ix) + kW * ((ny - kW * iy) + kW * (nz - kW * iz));
                        uint32_t const begin = uint32_t(tv.pair[local]), end = uint32_t(tv.pair[local + 1]);
                        if (begin >= end || end > tv.incidences) continue;
                        uint32_t const* const found = std::lower_bound(tv.incidence + begin, tv.incidence + end, e);
                        if (found == tv.incidence + end || *found != e) continue;
                        uint64_t const node = tv.nodeBase + uint64_t(tv.slot[local]);
                        if (node + 1 >= m_offsetCount) continue;
                        uint64_t const dup = uint64_t(m_duplicateOffset[node]) + tv.labels[found - tv.incidence];
                        if (dup >= m_duplicates) continue;
                        float3 const u = m_velocity[dup];
                        float const w = st.w[0][ox] * st.w[1][oy] * st.w[2][oz];
                        float const d[3] = {float(ox) - st.f[0], float(oy) - st.f[1], float(oz) - st.f[2]};
                        v += w * u;
                        for (int c = 0; c < 3; ++c)
                            for (int r = 0; r < 3; ++r) B[3 * c + r] += w * u[r] * d[c];
                    }
                }
            }
        }
        velocity = v;
        float const scale = 4.0f * m_topo.m_inv_dx;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) gradient.row[c][r] = scale * B[3 * c + r];
    }

private:
    struct TileView {
        int const* pair = nullptr;
        int const* slot = nullptr;
        uint32_t const* incidence = nullptr;
        uint8_t const* labels = nullptr;
        uint64_t nodeBase = 0;
        uint32_t incidences = 0;
    };

    TileView tileView(int64_t t) const {
        TileView tv;
        if (t < 0 || std::size_t(t) >= m_topo.m_tile_incidence_elements.size() ||
            std::size_t(t) >= m_topo.m_tile_incidence_duplicates.size() ||
            std::size_t(t) + 1 >= m_topo.m_tile_node_offsets.size())
            return tv;
        TileIndex const index{uint64_t(t), kLeaf};
        Helio::Array<uint32_t> const& incidence = m_topo.m_tile_incidence_elements[std::size_t(t)];
        Helio::Array<uint8_t> const& labels = m_topo.m_tile_incidence_duplicates[std::size_t(t)];
        auto const pair = std::as_const(*m_topo.m_pair_offsets).tileData(index);
        auto const slot = std::as_const(*m_topo.m_node_slots).tileData(index);
        if (incidence.empty() || labels.size() != incidence.size() || pair.size < std::size_t(kMeshGridTileNodes + 1) ||
            slot.size < std::size_t(kMeshGridTileNodes))
            return tv;
        tv.pair = pair.data;
        tv.slot = slot.data;
        tv.incidence = incidence.data();
        tv.labels = labels.data();
        tv.nodeBase = m_topo.m_tile_node_offsets[std::size_t(t)];
        tv.incidences = uint32_t(incidence.size());
        return tv;
    }

    MeshGridTopology const& m_topo;
    MeshGridContainer::ConstTileAccessor m_accessor;
    float3 const* m_velocity;
    std::size_t m_duplicates;
    uint32_t const* m_duplicateOffset;
    std::size_t m_offsetCount;
};

template <class T>
void arrayLines(char const* name, ArraySpan<T> a, std::size_t i) {
    std::string const prefix = std::string(": gatherElementVelocity.") + name + "[";
    Diag::indexedLine(prefix.c_str(), i, "].size = ", a.size);
    Diag::indexedLine(prefix.c_str(), i, "].hash = ", meshGridArrayHash(a));
}

template <class T>
ArraySpan<T> spanOf(ObjectArrays<T> const& a, std::size_t k) {
    return ArraySpan<T>(a.at(k), a.count(k));
}

/// Writable arrays `name` of every object, as a multi-object view.
template <class T>
ObjectArrays<T> writableProperty(Helio::Array<Helio::PtrGuard<Korvex::Object>>& objects, char const* name) {
    ObjectArrays<T> a;
    for (Helio::PtrGuard<Korvex::Object>& o : objects) {
        Helio::Array<T>* array = o ? findMutableArrayProperty<T>(*o, name) : nullptr;
        a.add(array ? array->data() : nullptr, array ? array->size() : 0);
    }
    return a;
}

template <class T>
ObjectArrays<T const> readProperty(Helio::Array<Helio::PtrGuard<Korvex::Object>>& objects, char const* name) {
    ObjectArrays<T const> a;
    for (Helio::PtrGuard<Korvex::Object>& o : objects) a.add(o ? findArrayProperty<T>(*o, name) : ArraySpan<T>());
    return a;
}

} // namespace

void gatherElementVelocity(MeshGridTopology const& topo, std::vector<MeshGridObjectView>& views,
                           Helio::Array<float3> const& nodeVelocity, ObjectArrays<uint32_t const> const& sampleOffsets,
                           ObjectArrays<float3 const> const& samplePositions,
                           ObjectArrays<float3 const> const& vertexPositions,
                           std::vector<ConstraintWeights> const& sampleWeights,
                           std::vector<ConstraintWeights> const& vertexWeights,
                           ObjectArrays<float3> const& sampleVelocity, ObjectArrays<float3x3> const& sampleGradient,
                           ObjectArrays<float3> const& vertexVelocity, ObjectArrays<float3x3> const& vertexGradient) {
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid.gatherElementVelocity_tile_tree");
    int const verbose = Nexil::Logger::verboseLevel();
    uint64_t const elements = topo.elementCount();
    if (elements > 0 && topo.m_container && topo.m_pair_offsets && topo.m_node_slots) {
        K::claimVertices(topo, views);
        uint64_t const* const offsets = topo.m_element_offsets.data();
        std::size_t const objects = std::min<std::size_t>(views.size(), topo.m_element_offsets.size() - 1);
        auto usable = [](std::size_t a, std::size_t b, std::size_t c) { return std::min(a, std::min(b, c)); };
        runLoop(LoopMode::Bound, tbb::blocked_range<uint64_t>(0, elements, 1),
                [&](tbb::blocked_range<uint64_t> const& r) {
                    PointGather g(topo, nodeVelocity);
                    uint32_t k = topo.findObject(r.begin());
                    for (uint64_t e = r.begin(); e < r.end(); ++e) {
                        while (e >= offsets[k + 1]) ++k;
                        if (k >= objects) return;
                        MeshGridObjectView const& view = views[k];
                        uint64_t const local = e - offsets[k];
                        if (!K::takesPart(view) || !view.active(local)) continue;
                        std::size_t const vertexCount =
                            usable(vertexPositions.count(k), vertexVelocity.count(k), vertexGradient.count(k));
                        ConstraintWeights const vw = k < vertexWeights.size() ? vertexWeights[k] : ConstraintWeights();
                        K::forEachOwnedVertex(view, local, [&](uint32_t u) {
                            if (u >= vertexCount || !(vw(u) < 1.0f)) return;
                            g.gather(vertexPositions.at(k)[u], uint32_t(e), vertexVelocity.at(k)[u],
                                     vertexGradient.at(k)[u]);
                        });
                        ArraySpan<uint32_t> const so = sampleOffsets.span(k);
                        if (local + 1 >= so.size) continue;
                        std::size_t const sampleCount =
                            usable(samplePositions.count(k), sampleVelocity.count(k), sampleGradient.count(k));
                        ConstraintWeights const sw = k < sampleWeights.size() ? sampleWeights[k] : ConstraintWeights();
                        uint64_t const end = std::min<uint64_t>(so[local + 1], sampleCount);
                        for (uint64_t s = so[local]; s < end; ++s)
                            if (sw(s) < 1.0f)
                                g.gather(samplePositions.at(k)[s], uint32_t(e), sampleVelocity.at(k)[s],
                                         sampleGradient.at(k)[s]);
                    }
                });
    }
    if (verbose >= 1) {
        for (std::size_t i = 0; i < samplePositions.objects(); ++i)
            arrayLines("in_sample_positions", samplePositions.span(i), i);
        for (std::size_t i = 0; i < sampleOffsets.objects(); ++i)
            arrayLines("in_sample_offsets", sampleOffsets.span(i), i);
        for (std::size_t i = 0; i < vertexPositions.objects(); ++i)
            arrayLines("in_vertex_positions", vertexPositions.span(i), i);
        for (std::size_t i = 0; i < sampleVelocity.objects(); ++i)
            arrayLines("out_sample_velocity", spanOf(sampleVelocity, i), i);
        for (std::size_t i = 0; i < sampleGradient.objects(); ++i)
            arrayLines("out_sample_affine_velocity", spanOf(sampleGradient, i), i);
        for (std::size_t i = 0; i < vertexVelocity.objects(); ++i)
            arrayLines("out_vertex_velocity", spanOf(vertexVelocity, i), i);
        for (std::size_t i = 0; i < vertexGradient.objects(); ++i)
            arrayLines("out_vertex_affine_velocity", spanOf(vertexGradient, i), i);
        Diag::line(": gatherElementVelocity.node_velocity.size = ", nodeVelocity.size());
        Diag::line(": gatherElementVelocity.node_velocity.hash = ", meshGridArrayHash(nodeVelocity));
    }
}

void gatherMeshGridVelocity(MeshGridTopology const& topology, Helio::Array<float3> const& nodeVelocity,
                            Helio::Array<Helio::PtrGuard<Korvex::Object>>& geometry,
                            Helio::Array<Helio::PtrGuard<Korvex::Object>>& samples,
                            Helio::RuntimeServices const* services) {
    constexpr char const* kFunction = "gatherMeshGridVelocity";
    Nexil::Logger::Timer const timer = Nexil::Logger::timer("MPM::mesh_grid");
    std::size_t const duplicates = topology.getNumberOfDuplicates();
    if (nodeVelocity.size() != duplicates) return reportError(services, "node_velocity is incorrect size", kFunction);
    if (duplicates == 0) return;

    // Writable arrays first: taking one may copy a shared component, and the read-only
    // views below must point into the arrays that stay.
    ObjectArrays<float3> const sampleVelocity = writableProperty<float3>(samples, G::sPointVelocity);
    ObjectArrays<float3x3> const sampleGradient = writableProperty<float3x3>(samples, "point_velocity_gradient");
    ObjectArrays<float3 const> const samplePositions = readProperty<float3>(samples, G::sPointPosition);
    ObjectArrays<uint32_t const> sampleOffsets;
    for (Helio::PtrGuard<Korvex::Object>& s : samples) {
        ArraySpan<uint32_t> offsets;
        if (s) {
            offsets = findArrayProperty<uint32_t>(*s, "face_sample_offset");
            if (!offsets.present()) offsets = findArrayProperty<uint32_t>(*s, "segment_sample_offset");
        }
        sampleOffsets.add(offsets);
    }
    if (!sampleVelocity.sameSizes(samplePositions))
        return reportError(services, "sample_position and  sample_velocity have different sizes", kFunction);
    if (!sampleGradient.sameSizes(samplePositions))
        return reportError(services, "sample_position and  sample_affine_velocity have different sizes", kFunction);
    if (geometry.size() == 0) return;

    ObjectArrays<float3> const vertexVelocity = writableProperty<float3>(geometry, G::sPointVelocity);
    ObjectArrays<float3x3> const vertexGradient = writableProperty<float3x3>(geometry, "point_velocity_gradient");
    std::vector<MeshGridObjectView> views;
    views.reserve(geometry.size());
    for (std::size_t k = 0; k < geometry.size(); ++k) {
        uint64_t const n = k + 1 < topology.m_element_offsets.size()
                               ? topology.m_element_offsets[k + 1] - topology.m_element_offsets[k]
                               : 0;
        views.push_back(geometry[k] ? MeshGridObjectView(*geometry[k], n, true) : MeshGridObjectView());
    }
    ObjectArrays<float3 const> const vertexPositions = readProperty<float3>(geometry, G::sPointPosition);
    if (!vertexVelocity.sameSizes(vertexPositions))
        return reportError(services, "vertex_position and  vertex_velocity have different sizes", kFunction);
    if (!vertexGradient.sameSizes(vertexPositions))
        return reportError(services, "vertex_position and  vertex_affine_velocity have different sizes", kFunction);

    std::vector<ConstraintWeights> vertexWeights, sampleWeights;
    for (Helio::PtrGuard<Korvex::Object>& o : geometry) vertexWeights.push_back(o ? readConstraintWeights(*o) : ConstraintWeights());
    for (Helio::PtrGuard<Korvex::Object>& o : samples) sampleWeights.push_back(o ? readConstraintWeights(*o) : ConstraintWeights());
    gatherElementVelocity(topology, views, nodeVelocity, sampleOffsets, samplePositions, vertexPositions, sampleWeights,
                          vertexWeights, sampleVelocity, sampleGradient, vertexVelocity, vertexGradient);
}

} // namespace Tarnis
