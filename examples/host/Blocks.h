#pragma once
// Blocked storage of one particle attribute, as a host keeps it, and the views of it
// that the library reads and writes.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "helio/Array.h"
#include "mpm/transfer/BlockRefs.h"

namespace Demo {

constexpr std::size_t kBlockSize = 1 << 16; // particles per host block

template <class T>
struct Blocks {
    std::vector<Helio::Array<T>> arrays;

    Blocks() = default;
    explicit Blocks(std::vector<T> const& values) {
        for (std::size_t at = 0; at < values.size(); at += kBlockSize) {
            std::size_t const n = std::min(kBlockSize, values.size() - at);
            Helio::Array<T> block(n);
            std::copy(values.begin() + std::ptrdiff_t(at), values.begin() + std::ptrdiff_t(at + n), block.data());
            arrays.push_back(std::move(block));
        }
    }
    /// Calls f(value) for every element, block by block.
    template <class F>
    void forEach(F&& f) {
        for (auto& a : arrays)
            for (std::size_t i = 0; i < a.size(); ++i) f(a[i]);
    }
    template <class Iter, class P>
    Tarnis::BlockRefs<Iter> refs(P first) const {
        Tarnis::BlockRefs<Iter> r;
        uint64_t total = 0;
        for (auto const& a : arrays) {
            r.blocks.push_back(Iter(first(a)));
            r.offsets.push_back(total);
            total += a.size();
        }
        r.offsets.push_back(total);
        r.firstBlock = 0;
        r.blockCount = uint32_t(arrays.size());
        return r;
    }
    Tarnis::BlockRefs<Tarnis::ArrayIter<T const>> in() const {
        return refs<Tarnis::ArrayIter<T const>>([](Helio::Array<T> const& a) { return a.data(); });
    }
    Tarnis::BlockRefs<Tarnis::ArrayIter<T>> out() {
        return refs<Tarnis::ArrayIter<T>>([](Helio::Array<T> const& a) { return const_cast<T*>(a.data()); });
    }
};

} // namespace Demo
