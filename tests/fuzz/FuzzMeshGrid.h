#pragma once
// Mesh-grid geometry decoded from fuzz bytes, for the targets that build a mesh-grid
// topology: up to three pieces, each a triangle list that may not be whole triples or may
// name missing points, strand offsets that fall or overrun, or a point set; adjacency,
// torn and failed flags of any length; samples with offsets that need not match the
// elements; and the segment or face sample offsets.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/meshgrid/MeshGridScenes.h"

namespace FuzzSupport {

inline std::vector<uint32_t> indexList(FuzzInput& in, std::size_t maxCount, uint32_t bound) {
    std::vector<uint32_t> out(in.range(0, uint32_t(maxCount)));
    for (auto& v : out) v = in.byte() % 16 == 0 ? in.u32() : in.range(0, bound);
    return out;
}

inline std::vector<uint32_t> offsetList(FuzzInput& in, std::size_t maxCount, uint32_t bound) {
    std::vector<uint32_t> out(in.range(0, uint32_t(maxCount)));
    uint32_t at = 0;
    for (auto& v : out) {
        if (in.byte() % 16 == 0) v = in.u32(); // falls, or overruns
        else v = at = std::min(bound, at + in.range(0, 4));
    }
    return out;
}

/// The pieces of one mesh-grid input (0 to 3 of them).
inline std::vector<TestSupport::MeshGridPiece> meshGridPieces(FuzzInput& in) {
    using TestSupport::MeshGridPiece;
    std::size_t const pieces = in.range(0, 3);
    std::vector<MeshGridPiece> out;
    for (std::size_t o = 0; o < pieces; ++o) {
        MeshGridPiece p;
        p.points.resize(in.range(0, 10));
        for (auto& x : p.points)
            for (int a = 0; a < 3; ++a) x[a] = in.byte() % 8 == 0 ? in.interestingFloat(30.0f) : float(int(in.range(0, 8))) * 0.5f;
        uint32_t const pointBound = uint32_t(p.points.size());
        switch (in.byte() % 3) {
        case 0: p.triVertices = indexList(in, 13, pointBound); break;
        case 1: p.strandOffsets = offsetList(in, 5, pointBound + 1); break;
        default: break; // a point set
        }
        if (in.boolean()) p.adjacency = indexList(in, 9, 4);
        if (in.boolean()) p.torn.resize(in.range(0, 5), true);
        if (in.boolean()) p.failed.resize(in.range(0, 5), true);
        p.samples.resize(in.range(0, 6));
        for (auto& x : p.samples)
            for (int a = 0; a < 3; ++a) x[a] = in.byte() % 8 == 0 ? in.interestingFloat(30.0f) : float(int(in.range(0, 8))) * 0.5f;
        p.sampleOffsets = offsetList(in, 6, uint32_t(p.samples.size()));
        p.segmentSamples = in.boolean();
        out.push_back(std::move(p));
    }
    return out;
}

} // namespace FuzzSupport
