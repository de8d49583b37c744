/*
 * Computes slow reference results for binning and grid transfers, keeping every node as a std::map
 * entry and every sum in double. referenceBin turns tile-space positions into RefRecords (base
 * node, offset d, bin origin, local voxel), and recordsOf unpacks the optimised bins into the same
 * form so the two can be compared field by field. referenceGroup gathers records by bin origin,
 * and referenceBinFlags marks which of the eight 5-voxel sub-tiles an active stencil reaches.
 * referenceTiles and the two splats build on those flags. The interpolation, gradient and stencil
 * visitors instead walk each active record's (degree+1)^3 stencil directly, with weights from
 * referenceWeights.
 */
#include "tests/support/Reference.h"

#include <cmath>

namespace TestSupport {

bool referenceBaseNode(int degree, float x, int& base, float& d) {
    // Degree 1 puts the two nodes around x; degree 2 centres three nodes on the nearest one. For
    // example, x = 3.7 gives base 3 for both degrees; degree 2 uses nodes 3, 4, 5, and degree 1
    // uses nodes 3 and 4.
    float const b = degree == 1 ? std::floor(x) : std::floor(x - 0.5f);
    // Written so that NaN fails the test as well.
    if (!(double(b) >= double(kRefMinNode) && double(b) + degree <= double(kRefMaxNode))) return false;
    base = int(b);
    // The offset is taken in float, so it lies in [0, 1) for degree 1 and in [0.5, 1.5) for degree
    // 2; with x = 3.7 it is about 0.7.
    d = x - b;
    return true;
}

int referenceBinOrigin(int node) {
    // The subtraction is done in 64 bits so that it cannot overflow. referenceBin only passes
    // nodes already checked to be at least kRefMinNode, so shifted is non-negative and the
    // division rounds down.
    int64_t const shifted = int64_t(node) - kRefMinNode;
    // Tiles are 5 nodes wide and aligned to kRefMinNode. For example, node kRefMinNode + 12 gives
    // shifted 12, so the origin is kRefMinNode + 10 and the local voxel is 2.
    return int(5 * (shifted / 5) + kRefMinNode);
}

std::vector<RefRecord> referenceBin(int degree, std::vector<Korvex::Math::float3> const& tileSpace,
                                    std::vector<Tarnis::BlockId> const& ids, std::vector<bool> const& binned,
                                    std::vector<bool> const& active) {
    // Output has one record per input position, in input order, so record g keeps global index g
    // even when it is excluded.
    std::vector<RefRecord> out(tileSpace.size());
    for (std::size_t g = 0; g < tileSpace.size(); ++g) {
        RefRecord& r = out[g];
        r.particle = ids[g];
        r.global = g;
        r.active = active[g];
        bool ok = binned[g];
        // Starts from binned[g] and stops at the first axis whose stencil leaves the range.
        for (int a = 0; a < 3 && ok; ++a) ok = referenceBaseNode(degree, tileSpace[g][a], r.base[a], r.d[a]);
        if (!ok) {
            // Resetting clears base and d values that axes before the failing one had already
            // written.
            r = RefRecord{};
            r.particle = ids[g];
            r.global = g;
            r.excluded = true;
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            r.origin[a] = referenceBinOrigin(r.base[a]);
            // Local voxel is base minus origin, always in 0..4.
            r.local[a] = r.base[a] - r.origin[a];
        }
    }
    return out;
}

std::vector<RefRecord> referenceBinWorld(int degree, std::vector<Korvex::Math::float3> const& world, float voxelSize,
                                         std::vector<Tarnis::BlockId> const& ids, std::vector<bool> const& binned,
                                         std::vector<bool> const& active) {
    // Dividing per axis in float matches what the header documents for tile space.
    std::vector<Korvex::Math::float3> tile(world.size());
    for (std::size_t g = 0; g < world.size(); ++g)
        tile[g] = {world[g].x / voxelSize, world[g].y / voxelSize, world[g].z / voxelSize};
    return referenceBin(degree, tile, ids, binned, active);
}

std::vector<RefRecord> recordsOf(Tarnis::PointBins const& bins, std::vector<uint64_t> const& blockOffsets) {
    std::vector<RefRecord> out;
    // Only records before the start of the last bin are unpacked; an empty binStart yields no
    // records.
    std::size_t const end = bins.binStart.empty() ? 0 : bins.binStart[bins.binCount()];
    for (std::size_t i = 0; i < end && i < bins.records.size(); ++i) {
        Tarnis::BinRecord const& b = bins.records[i];
        RefRecord r;
        r.particle = b.particle;
        // A particle whose block has no offset gets global 0.
        r.global = b.particle.block < blockOffsets.size() ? blockOffsets[b.particle.block] + b.particle.index : 0;
        r.excluded = b.excluded();
        r.active = b.active();
        int const local[3] = {b.lx(), b.ly(), b.lz()};
        for (int a = 0; a < 3; ++a) {
            r.d[a] = b.offset[a];
            r.origin[a] = b.origin[a];
            r.local[a] = local[a];
            // Base is rebuilt as origin plus local, in 64 bits, to match the field referenceBin
            // fills.
            r.base[a] = int(int64_t(b.origin[a]) + local[a]);
        }
        // The three offset slots are summed in double in a fixed x, y, z order, so the reference
        // area is reproducible.
        r.area = (double(b.offset.x) + double(b.offset.y)) + double(b.offset.z);
        out.push_back(r);
    }
    return out;
}

std::map<Node, std::vector<RefRecord>> referenceGroup(std::vector<RefRecord> const& records) {
    std::map<Node, std::vector<RefRecord>> bins;
    for (RefRecord const& r : records)
        if (!r.excluded) bins[{r.origin[0], r.origin[1], r.origin[2]}].push_back(r);
    return bins;
}

uint8_t referenceBinFlags(int degree, std::vector<RefRecord> const& binRecords) {
    unsigned flags = 0;
    for (RefRecord const& r : binRecords) {
        // Inactive records set no flags, so a bin with only inactive records gets flags 0.
        if (!r.active) continue;
        // The stencil spills into the next tile on an axis when its last node lies beyond voxel 4.
        int reach[3];
        // For example, local 3 with degree 2 reaches node 5 and spills into the next tile; local 3
        // with degree 1 stops at node 4 and does not spill.
        for (int a = 0; a < 3; ++a) reach[a] = r.local[a] + degree > 4 ? 1 : 0;
        // Every combination of own and spilled axes is set; bit 0 (no spill) is always set for an
        // active record. A spill in x and z sets bits 0, 1, 4 and 5, giving 0x33.
        for (int ix = 0; ix <= reach[0]; ++ix)
            for (int iy = 0; iy <= reach[1]; ++iy)
                for (int iz = 0; iz <= reach[2]; ++iz) flags |= 1u << (4 * ix + 2 * iy + iz);
    }
    return uint8_t(flags);
}

TileSet referenceTiles(int degree, std::vector<RefRecord> const& records) {
    TileSet tiles;
    for (auto const& [origin, recs] : referenceGroup(records)) {
        uint8_t const flags = referenceBinFlags(degree, recs);
        for (int bit = 0; bit < 8; ++bit)
            if (flags & (1u << bit))
                tiles.insert({origin[0] + 5 * (bit >> 2), origin[1] + 5 * ((bit >> 1) & 1), origin[2] + 5 * (bit & 1)});
    }
    return tiles;
}

void referenceWeights(int degree, double d, double* w, double* g) {
    // Degree 1 uses linear weights (1-d, d) with constant derivatives.
    if (degree == 1) {
        w[0] = 1 - d;
        w[1] = d;
        g[0] = -1;
        g[1] = 1;
        return;
    }
    // Degree 2 uses quadratic weights for d in [0.5, 1.5), with g the derivatives with respect to
    // d. At d = 1 the weights are 0.125, 0.75, 0.125 and g is -0.5, 0, 0.5.
    w[0] = 0.5 * (d - 1.5) * (d - 1.5);
    w[1] = 0.75 - (d - 1) * (d - 1);
    w[2] = 0.5 * (d - 0.5) * (d - 0.5);
    g[0] = d - 1.5;
    g[1] = 2 - 2 * d;
    g[2] = d - 0.5;
}

NodeMap referenceSplat(int degree, std::vector<RefRecord> const& records, Quantity const& quantity,
                       MaskOf const& mask, double inactiveScale, bool weighted) {
    NodeMap nodes;
    int const p = degree + 1;
    for (auto const& [origin, recs] : referenceGroup(records)) {
        uint8_t const flags = referenceBinFlags(degree, recs);
        // Bit 0 is set exactly when the bin holds an active record; bins without one add nothing,
        // not even from their inactive records.
        if (!(flags & 1)) continue;
        for (RefRecord const& r : recs) {
            double const q = quantity(r) * (r.active ? 1.0 : inactiveScale);
            uint32_t const m = mask(r);
            // Arrays are sized for degree 2; g is scratch here, since only the weights are used.
            double w[3][3], g[3];
            for (int a = 0; a < 3; ++a) {
                if (weighted) {
                    referenceWeights(degree, double(r.d[a]), w[a], g);
                } else {
                    // Unweighted splats give every stencil node the full quantity.
                    for (int i = 0; i < p; ++i) w[a][i] = 1;
                }
            }
            for (int i = 0; i < p; ++i)
                for (int j = 0; j < p; ++j)
                    for (int k = 0; k < p; ++k) {
                        // The mask bit of stencil place (i, j, k) is (i*p+j)*p+k, so degree 2 uses
                        // 27 bits and degree 1 uses 8.
                        if (!(m & (1u << ((i * p + j) * p + k)))) continue;
                        int const a = r.local[0] + i, b = r.local[1] + j, c = r.local[2] + k;
                        // Finds the sub-tile the node falls in; for degree 1, local (4, 0, 0) with
                        // i = 1 gives a = 5 and bit 4. Inactive records can reach sub-tiles that
                        // no active record reaches, and those contributions are dropped.
                        int const bit = 4 * (a >= 5) + 2 * (b >= 5) + (c >= 5);
                        if (!(flags & (1u << bit))) continue;
                        nodes[{origin[0] + a, origin[1] + b, origin[2] + c}] += q * w[0][i] * w[1][j] * w[2][k];
                    }
        }
    }
    return nodes;
}

namespace {
// The all-ones mask selects every stencil node.
uint32_t allNodes(RefRecord const&) { return ~0u; }
} // namespace

NodeMap referenceSplatMass(int degree, std::vector<RefRecord> const& records, std::vector<double> const& mass,
                           double inactiveScale) {
    // Mass is looked up by the record's global index, not by its BlockId.
    return referenceSplat(
        degree, records, [&](RefRecord const& r) { return mass[r.global]; }, allNodes, inactiveScale);
}

NodeMap referenceSplatMaskedMass(int degree, std::vector<RefRecord> const& records, std::vector<double> const& mass,
                                 std::vector<uint32_t> const& mask, double inactiveScale) {
    return referenceSplat(
        degree, records, [&](RefRecord const& r) { return mass[r.global]; },
        [&](RefRecord const& r) { return mask[r.global]; }, inactiveScale);
}

NodeMap referenceSplatOne(int degree, std::vector<RefRecord> const& records) {
    // With inactiveScale 1, inactive records count in full, but only in bins that hold an active
    // record.
    return referenceSplat(
        degree, records, [](RefRecord const&) { return 1.0; }, allNodes, 1.0);
}

NodeMap referenceSplatTriangleArea(int degree, std::vector<RefRecord> const& records) {
    // Passes weighted = false, so every stencil node receives the whole area.
    return referenceSplat(
        degree, records, [](RefRecord const& r) { return r.area; }, allNodes, 1.0, false);
}

namespace {

/// Visits the stencil of every active record: f(record, i, j, k, node, w, dx, dy, dz)
/// with the weight and the three derivative weights of the node.
template <class F>
void forEachStencilNode(int degree, std::vector<RefRecord> const& records, F&& f) {
    // Unlike the splats, this does no bin grouping and no sub-tile filter; nodes come straight
    // from base.
    int const p = degree + 1;
    for (RefRecord const& r : records) {
        if (r.excluded || !r.active) continue;
        double w[3][3], g[3][3];
        for (int a = 0; a < 3; ++a) referenceWeights(degree, double(r.d[a]), w[a], g[a]);
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < p; ++j)
                for (int k = 0; k < p; ++k) {
                    // The three derivative weights follow the product rule: one axis uses its
                    // derivative and the other two use plain weights.
                    Node const node{r.base[0] + i, r.base[1] + j, r.base[2] + k};
                    f(r, node, w[0][i] * w[1][j] * w[2][k],
                      Vec3d{g[0][i] * w[1][j] * w[2][k], w[0][i] * g[1][j] * w[2][k], w[0][i] * w[1][j] * g[2][k]});
                }
    }
}

} // namespace

std::map<uint64_t, double> referenceInterpolate(int degree, std::vector<RefRecord> const& records,
                                                std::function<double(Node const&)> const& field) {
    std::map<uint64_t, double> out;
    forEachStencilNode(degree, records, [&](RefRecord const& r, Node const& n, double w, Vec3d const&) {
        // Entries are keyed by global index; excluded and inactive records get no entry.
        out[r.global] += w * field(n);
    });
    return out;
}

std::map<uint64_t, Vec3d> referenceInterpolate(int degree, std::vector<RefRecord> const& records,
                                               std::function<Vec3d(Node const&)> const& field) {
    std::map<uint64_t, Vec3d> out;
    forEachStencilNode(degree, records, [&](RefRecord const& r, Node const& n, double w, Vec3d const&) {
        Vec3d const v = field(n);
        // try_emplace zeroes the entry on first use and reuses it afterwards.
        Vec3d& o = out.try_emplace(r.global, Vec3d{0, 0, 0}).first->second;
        for (int c = 0; c < 3; ++c) o[c] += w * v[c];
    });
    return out;
}

std::map<uint64_t, Vec3d> referenceGradient(int degree, std::vector<RefRecord> const& records,
                                            std::function<double(Node const&)> const& field, double voxelSize) {
    std::map<uint64_t, Vec3d> out;
    forEachStencilNode(degree, records, [&](RefRecord const& r, Node const& n, double, Vec3d const& dw) {
        double const v = field(n);
        Vec3d& o = out.try_emplace(r.global, Vec3d{0, 0, 0}).first->second;
        // Sums the tile-space derivative of the weights times the node value.
        for (int a = 0; a < 3; ++a) o[a] += dw[a] * v;
    });
    // Tile space is world divided by voxelSize, so dividing by voxelSize gives the world-space
    // gradient.
    for (auto& [g, o] : out)
        for (double& x : o) x /= voxelSize;
    return out;
}

std::map<uint64_t, Mat3d> referenceGradient(int degree, std::vector<RefRecord> const& records,
                                            std::function<Vec3d(Node const&)> const& field, double voxelSize) {
    std::map<uint64_t, Mat3d> out;
    forEachStencilNode(degree, records, [&](RefRecord const& r, Node const& n, double, Vec3d const& dw) {
        Vec3d const v = field(n);
        // Row is the derivative axis and column is the field component.
        Mat3d& o = out.try_emplace(r.global, Mat3d{}).first->second;
        for (int row = 0; row < 3; ++row)
            for (int c = 0; c < 3; ++c) o[row][c] += dw[row] * v[c];
    });
    for (auto& [g, o] : out)
        for (Vec3d& row : o)
            for (double& x : row) x /= voxelSize;
    return out;
}

namespace {

/// The stencil nodes of one record, in order (i outermost, k innermost).
template <class F>
void visitStencil(int degree, RefRecord const& r, F&& f) {
    // Builds the same stencil as forEachStencilNode, but hands every quantity a splat may need to
    // a single StencilNode.
    int const p = degree + 1;
    double w[3][3], g[3][3];
    for (int a = 0; a < 3; ++a) referenceWeights(degree, double(r.d[a]), w[a], g[a]);
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < p; ++k) {
                StencilNode n;
                n.i = i, n.j = j, n.k = k;
                n.node = {r.base[0] + i, r.base[1] + j, r.base[2] + k};
                n.w = w[0][i] * w[1][j] * w[2][k];
                n.dw = {g[0][i] * w[1][j] * w[2][k], w[0][i] * g[1][j] * w[2][k], w[0][i] * w[1][j] * g[2][k]};
                // Since the particle sits at base + d and the node at base + i, rel is i - d per
                // axis. With degree 2 and d = 0.7, i = 0 gives -0.7 and i = 2 gives 1.3.
                n.rel = {i - double(r.d[0]), j - double(r.d[1]), k - double(r.d[2])};
                // Uses the same mask bit layout as referenceSplat.
                n.bit = uint32_t((i * p + j) * p + k);
                f(n);
            }
}

} // namespace

std::map<Node, Vec3d> referenceSplatVector(int degree, std::vector<RefRecord> const& records,
                                           VectorQuantity const& f, MaskOf const& mask, double inactiveScale) {
    std::map<Node, Vec3d> nodes;
    for (auto const& [origin, recs] : referenceGroup(records)) {
        uint8_t const flags = referenceBinFlags(degree, recs);
        if (!(flags & 1)) continue;
        for (RefRecord const& r : recs) {
            // Skipping here avoids calling f for records whose contribution would be scaled to
            // zero.
            if (!r.active && inactiveScale == 0) continue;
            double const scale = r.active ? 1.0 : inactiveScale;
            uint32_t const m = mask(r);
            visitStencil(degree, r, [&](StencilNode const& n) {
                if (!(m & (1u << n.bit))) return;
                int const a = r.local[0] + n.i, b = r.local[1] + n.j, c = r.local[2] + n.k;
                // Applies the same sub-tile filter as referenceSplat.
                if (!(flags & (1u << (4 * (a >= 5) + 2 * (b >= 5) + (c >= 5))))) return;
                Vec3d const v = f(r, n);
                Vec3d& o = nodes.try_emplace(n.node, Vec3d{0, 0, 0}).first->second;
                // Only the scale is applied here; any kernel weight must come from f, which
                // receives n.w.
                for (int q = 0; q < 3; ++q) o[q] += scale * v[q];
            });
        }
    }
    return nodes;
}

void referenceStencils(int degree, std::vector<RefRecord> const& records,
                       std::function<void(RefRecord const&, StencilNode const&)> const& f) {
    for (RefRecord const& r : records) {
        // Excluded and inactive records are skipped, and no sub-tile filter is applied.
        if (r.excluded || !r.active) continue;
        visitStencil(degree, r, [&](StencilNode const& n) { f(r, n); });
    }
}

} // namespace TestSupport
