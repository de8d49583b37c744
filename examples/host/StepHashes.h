#pragma once
// Fingerprints of what each library call of a step wrote: a 64-bit hash per call, in call
// order. Two runs that must agree bit for bit (other thread counts, another machine,
// another build of the same commit) can compare these instead of whole outputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "helio/Array.h"
#include "kvx/Channel.h"
#include "kvx/Container.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "solver/PointBins.h"

namespace Demo {

/// A 64-bit hash of a byte stream, eight bytes at a time (a SplitMix64 finaliser per word
/// folded into a multiply-rotate chain); the same bytes give the same hash on every
/// little-endian machine.
class Hasher {
public:
    Hasher& bytes(void const* data, std::size_t size);
    template <class T>
    Hasher& values(T const* data, std::size_t count) {
        return bytes(data, count * sizeof(T));
    }
    template <class T>
    Hasher& array(Helio::Array<T> const& a) {
        return value(uint64_t(a.size())).values(a.data(), a.size());
    }
    template <class T>
    Hasher& vector(std::vector<T> const& a) {
        return value(uint64_t(a.size())).values(a.data(), a.size());
    }
    template <class T>
    Hasher& value(T const& v) {
        return bytes(&v, sizeof(T));
    }
    uint64_t get() const { return m_hash; }

private:
    void word(uint64_t w);
    uint64_t m_hash = 0x6A09E667F3BCC908ull;
};

/// Every present leaf tile with values: its origin, then its values.
template <class Traits, class T, int N, int Flags>
uint64_t hashChannel(KVX::TileTree3D::Container<Traits> const& grid, KVX::TileTree3D::Channel<Traits, T, N, Flags> const& channel) {
    Hasher h;
    for (std::size_t t = 0; t < grid.tileCount(Traits::kLeafLevel); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, Traits::kLeafLevel};
        KVX::TileTree3D::Tile const& tile = grid.tile(index);
        auto const data = channel.tileData(index);
        if (!tile.present || data.empty()) continue;
        h.value(tile.origin.x).value(tile.origin.y).value(tile.origin.z).values(data.data, data.size);
    }
    return h.get();
}

/// The records field by field (the padding of a record is not data), then the bins.
uint64_t hashBins(Tarnis::PointBins const& bins);
/// The record's counts, offsets, node coordinates, duplicates, incidences and adjacency.
uint64_t hashMeshGrid(Tarnis::MeshGridTopology const& topology);

/// The hashes of one step, in call order.
struct StepHashes {
    struct Entry {
        std::string call;
        uint64_t hash;
    };
    std::vector<Entry> entries;

    void add(std::string call, uint64_t hash) { entries.push_back({std::move(call), hash}); }
    /// One hash of all entries, names and values in order.
    uint64_t combined() const;
};

} // namespace Demo
