// Fuzz target: the mesh-grid topology on arbitrary geometry and sample objects: triangle
// lists that are not whole triples or name missing points, strand offsets that fall or
// overrun, torn and failed flags and adjacency of any length, sample offsets that do not
// match the elements, missing properties, sample arrays shorter than the geometry, and any
// dx. The call must either give the dx message and leave the record alone, or build a
// record whose counts, offsets and incidences agree with each other, the same on a repeat.
#include <cmath>
#include <string>
#include <vector>

#include "helio/RuntimeServices.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzMeshGrid.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/meshgrid/MeshGridScenes.h"

namespace FuzzSupport {
namespace {

/// The record's own counts and offsets agree with each other.
void checkRecord(Tarnis::MeshGridTopology const& t) {
    uint32_t const tiles = t.tileCount();
    check(t.m_tile_node_offsets.size() == t.m_tile_incidence_offsets.size(), "record: tile offset arrays differ in length");
    for (uint32_t k = 0; k < tiles; ++k) {
        check(t.m_tile_node_offsets[k] <= t.m_tile_node_offsets[k + 1], "record: tile node offsets fall");
        check(t.m_tile_incidence_offsets[k] <= t.m_tile_incidence_offsets[k + 1], "record: tile incidence offsets fall");
    }
    uint64_t const nodes = tiles ? t.m_tile_node_offsets[tiles] : 0;
    uint64_t const incidences = tiles ? t.m_tile_incidence_offsets[tiles] : 0;
    check(nodes == t.m_node_count, "record: node count");
    check(incidences == t.m_incidence_count, "record: incidence count");
    check(t.m_node_indices.size() == t.m_node_count, "record: node index count");
    check(t.m_node_count == 0 ? t.getNumberOfDuplicates() == 0 : t.m_duplicate_offset.size() == t.m_node_count + 1,
          "record: duplicate offsets");
    for (uint32_t n = 0; n + 1 < t.m_duplicate_offset.size(); ++n)
        check(t.m_duplicate_offset[n] < t.m_duplicate_offset[n + 1], "record: node without a duplicate");
    uint64_t const elements = t.elementCount();
    check(t.m_tile_incidence_elements.size() >= tiles && t.m_tile_incidence_duplicates.size() >= tiles,
          "record: per-tile incidence arrays");
    for (uint32_t k = 0; k < tiles; ++k) {
        uint64_t const count = t.m_tile_incidence_offsets[k + 1] - t.m_tile_incidence_offsets[k];
        check(t.m_tile_incidence_elements[k].size() == count && t.m_tile_incidence_duplicates[k].size() == count,
              "record: tile incidence array length");
        for (uint64_t i = 0; i < count; ++i)
            check(t.m_tile_incidence_elements[k][i] < elements, "record: incidence of an element that does not exist");
    }
}

} // namespace

int fuzzMeshGridTopology(uint8_t const* data, std::size_t size) {
    FuzzInput in(data, size);
    TestSupport::MeshGridInput input(meshGridPieces(in));
    if (in.byte() % 8 == 0 && !input.samples.empty()) input.samples.resize(input.samples.size() - 1);

    static float const spacings[] = {0.5f, 1.0f, 0.25f, 2.0f, 0.0f, -1.0f, std::nanf(""), 1e30f};
    float const dx = spacings[in.byte() % 8];

    Tarnis::MeshGridTopology topology;
    topology.m_permute_tiles = in.boolean();
    Helio::RecordingRuntimeServices services;
    services.setEnabled(true);
    Tarnis::computeMeshGridTopology(input.geometry, input.samples, dx, topology, &services);
    if (!(dx > 0)) {
        auto const messages = services.messages();
        check(messages.size() == 1 && std::string(messages[0].text.c_str()).find("dx must be positive") != std::string::npos,
              "computeMeshGridTopology: no dx message");
        check(topology.m_node_count == 0 && topology.m_element_offsets.empty() && topology.tileCount() == 0,
              "computeMeshGridTopology: bad dx but record changed");
        return 0;
    }
    checkRecord(topology);

    // A repeat on the same record (container and adjacency reused) builds the same record.
    uint32_t const nodes = topology.m_node_count, duplicates = topology.getNumberOfDuplicates();
    uint64_t const incidences = topology.m_incidence_count;
    Tarnis::computeMeshGridTopology(input.geometry, input.samples, dx, topology, &services);
    checkRecord(topology);
    check(topology.m_node_count == nodes && topology.m_incidence_count == incidences &&
              topology.getNumberOfDuplicates() == duplicates,
          "computeMeshGridTopology: repeat gave another record");
    return 0;
}

} // namespace FuzzSupport
