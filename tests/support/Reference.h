#pragma once
// Plain reference versions of binning, the mass splats and the plain gathers: no tiles,
// no threads, no windows; every node is a map entry and every sum is taken in double.
// The optimised operations are compared with these on random input.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "korvex/Math.h"
#include "solver/BlockId.h"
#include "solver/PointBins.h"

namespace TestSupport {

using Node = std::array<int, 3>;
using Vec3d = std::array<double, 3>;
using Mat3d = std::array<Vec3d, 3>;
/// Grid node to value.
using NodeMap = std::map<Node, double>;
/// Leaf tile origins.
using TileSet = std::set<Node>;

constexpr int kRefMinNode = -610351562;
constexpr int kRefMaxNode = 610351561;

/// One particle relative to its bin, unpacked.
struct RefRecord {
    Tarnis::BlockId particle;
    uint64_t global = 0; // position of the particle in the input sequence
    float d[3] = {0, 0, 0};
    int base[3] = {0, 0, 0};
    int origin[3] = {0, 0, 0};
    int local[3] = {0, 0, 0};
    bool active = true;
    bool excluded = false;
    double area = 0; // triangle pieces: the sum of the three offset slots
};

/// Per-axis base node and offset of tile-space coordinate x, in single precision.
/// False when the stencil leaves the handled node range (or x is not a number).
bool referenceBaseNode(int degree, float x, int& base, float& d);
/// Bin origin (lowest voxel of the leaf tile) of a node coordinate.
int referenceBinOrigin(int node);

/// Bins tile-space positions: record g is particle ids[g]; `binned[g]` false or a stencil
/// outside the handled range gives an excluded record.
std::vector<RefRecord> referenceBin(int degree, std::vector<Korvex::Math::float3> const& tileSpace,
                                    std::vector<Tarnis::BlockId> const& ids, std::vector<bool> const& binned,
                                    std::vector<bool> const& active);
/// As above from world positions: tile space is world / voxelSize per axis in float.
std::vector<RefRecord> referenceBinWorld(int degree, std::vector<Korvex::Math::float3> const& world, float voxelSize,
                                         std::vector<Tarnis::BlockId> const& ids, std::vector<bool> const& binned,
                                         std::vector<bool> const& active);

/// The records of a transfer's bins (up to the last bin start), unpacked; `blockOffsets[k]` is the global index of
/// block k's first particle (used to fill `global`).
std::vector<RefRecord> recordsOf(Tarnis::PointBins const& bins, std::vector<uint64_t> const& blockOffsets);

/// Records grouped by bin origin (excluded records left out).
std::map<Node, std::vector<RefRecord>> referenceGroup(std::vector<RefRecord> const& records);

/// Sub-block flags of one bin: bit 4ix+2iy+iz for every sub-block an active stencil reaches.
uint8_t referenceBinFlags(int degree, std::vector<RefRecord> const& binRecords);

/// Leaf tiles the grid must hold after a mass splat: those reached by active stencils.
TileSet referenceTiles(int degree, std::vector<RefRecord> const& records);

/// Quantity of a record and the stencil mask that selects its nodes (bit (i*(p+1)+j)*(p+1)+k).
using Quantity = std::function<double(RefRecord const&)>;
using MaskOf = std::function<uint32_t(RefRecord const&)>;

/// Generic mass splat: every record of a bin with an active record adds
/// q * (active ? 1 : inactiveScale) * w_i w_j w_k to each masked stencil node (weights
/// from the record's offset, or 1 for every node when `weighted` is false); contributions
/// landing in a sub-block of the bin that no active stencil reaches are dropped.
NodeMap referenceSplat(int degree, std::vector<RefRecord> const& records, Quantity const& quantity,
                       MaskOf const& mask, double inactiveScale, bool weighted = true);

/// Mass of particle g (by global index), times inactiveScale when inactive.
NodeMap referenceSplatMass(int degree, std::vector<RefRecord> const& records, std::vector<double> const& mass,
                           double inactiveScale);
/// As referenceSplatMass, each particle restricted to its stencil mask.
NodeMap referenceSplatMaskedMass(int degree, std::vector<RefRecord> const& records, std::vector<double> const& mass,
                                 std::vector<uint32_t> const& mask, double inactiveScale);
/// 1 for every record.
NodeMap referenceSplatOne(int degree, std::vector<RefRecord> const& records);
/// The area of each triangle piece, unweighted, on every stencil node.
NodeMap referenceSplatTriangleArea(int degree, std::vector<RefRecord> const& records);

/// Per-axis kernel weights and derivatives of offset d (degree + 1 values).
void referenceWeights(int degree, double d, double* w, double* g);

/// Interpolated value per active record, by global index.
std::map<uint64_t, double> referenceInterpolate(int degree, std::vector<RefRecord> const& records,
                                                std::function<double(Node const&)> const& field);
std::map<uint64_t, Vec3d> referenceInterpolate(int degree, std::vector<RefRecord> const& records,
                                               std::function<Vec3d(Node const&)> const& field);
/// World-space gradient of a scalar field per active record: (d/dx, d/dy, d/dz).
std::map<uint64_t, Vec3d> referenceGradient(int degree, std::vector<RefRecord> const& records,
                                            std::function<double(Node const&)> const& field, double voxelSize);
/// World-space gradient of a vector field: row r holds d/dr of the three components.
std::map<uint64_t, Mat3d> referenceGradient(int degree, std::vector<RefRecord> const& records,
                                            std::function<Vec3d(Node const&)> const& field, double voxelSize);

/// One stencil node of a record: its place (i, j, k) in the stencil, its grid node, its
/// weight, its tile-space weight gradient, its position relative to the particle (voxel
/// units) and its stencil mask bit.
struct StencilNode {
    int i, j, k;
    Node node;
    double w;
    Vec3d dw;
    Vec3d rel;
    uint32_t bit;
};
using VectorQuantity = std::function<Vec3d(RefRecord const&, StencilNode const&)>;

/// Vector splat: every record of a bin with an active record adds f(record, node), times
/// inactiveScale when inactive (nothing when inactiveScale is 0), to each stencil node its
/// mask selects; contributions to sub-blocks no active stencil reaches are dropped.
std::map<Node, Vec3d> referenceSplatVector(int degree, std::vector<RefRecord> const& records,
                                           VectorQuantity const& f, MaskOf const& mask, double inactiveScale);
/// Calls f(record, node) for every stencil node of every active record.
void referenceStencils(int degree, std::vector<RefRecord> const& records,
                       std::function<void(RefRecord const&, StencilNode const&)> const& f);

} // namespace TestSupport
