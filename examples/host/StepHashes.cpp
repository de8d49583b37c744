/*
 * Hashes bit patterns into one 64-bit chain. bytes() cuts a buffer into 8-byte words in memory
 * order, then adds a zero-padded tail and the length, and word() scrambles each word and folds it
 * into the running state. hashBins and hashMeshGrid feed structures member by member, and put each
 * array's size before its contents so arrays of different lengths stay apart. combined() chains
 * every step entry's name and hash in order.
 */
#include "examples/host/StepHashes.h"

#include <cstring>

namespace Demo {

namespace {

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

void Hasher::word(uint64_t w) {
    uint64_t const h = m_hash ^ mix(w);
    // Rotating and multiplying after the XOR makes each state depend on all earlier words in
    // order, so swapping two words changes the result.
    m_hash = ((h << 27) | (h >> 37)) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
}

Hasher& Hasher::bytes(void const* data, std::size_t size) {
    auto const* p = static_cast<unsigned char const*>(data);
    std::size_t const whole = size / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        word(w);
    }
    // The tail, zero-padded, then the length, so "ab" and "ab\0" differ.
    uint64_t tail = 0;
    if (size > 8 * whole) std::memcpy(&tail, p + 8 * whole, size - 8 * whole); // data may be null when size is 0
    word(tail);
    word(uint64_t(size));
    return *this;
}

uint64_t hashBins(Tarnis::PointBins const& bins) {
    Hasher h;
    h.value(uint64_t(bins.records.size()));
    for (Tarnis::BinRecord const& r : bins.records)
        h.value(r.particle.index)
            .value(r.particle.block)
            .values(&r.offset.x, 3)
            .value(r.origin.x)
            .value(r.origin.y)
            .value(r.origin.z)
            .value(r.packedBase);
    return h.array(bins.binStart).array(bins.binOrigin).get();
}

uint64_t hashMeshGrid(Tarnis::MeshGridTopology const& t) {
    Hasher h;
    h.value(t.m_node_count).value(t.m_incidence_count);
    h.array(t.m_tile_node_offsets).array(t.m_tile_incidence_offsets).array(t.m_node_indices).array(t.m_duplicate_offset);
    for (auto const& a : t.m_tile_incidence_elements) h.array(a);
    for (auto const& a : t.m_tile_incidence_duplicates) h.array(a);
    return h.array(t.m_element_adjacency).get();
}

uint64_t StepHashes::combined() const {
    Hasher h;
    // The name's bytes go in with their length, so a renamed call changes the combined hash even
    // when its hash is the same.
    for (Entry const& e : entries) h.bytes(e.call.data(), e.call.size()).value(e.hash);
    return h.get();
}

} // namespace Demo
