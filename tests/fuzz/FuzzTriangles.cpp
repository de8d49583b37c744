// Fuzz target: triangle binning, the triangle area splat and the signed distance splat on
// degenerate (repeated corners, collinear, zero area), huge, non-finite and out-of-range
// triangles, index blocks that are not whole triples, and normal views that are short.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/support/Grids.h"

namespace FuzzSupport {
namespace {

using namespace TestSupport;
using Korvex::Math::float3;

// Copies the channel's values into raw bytes so that a before/after comparison catches any change
// of bits, including signed zeros and NaN payloads that operator== on floats would not report. The
// memcpy is skipped for an empty vector, whose data() may be null.
template <class T>
std::vector<uint8_t> bitsOf(GridChannel<T> const& channel, Grid const& grid) {
    std::vector<T> values = channelBits(channel, grid);
    std::vector<uint8_t> out(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// True when every present leaf tile has non-empty storage in the channel; tiles that are not
// present are not checked. The channel is taken by const reference, while tileData is called
// through a non-const one, hence the const_cast.
template <class T>
bool everyTileStored(GridChannel<T> const& channel, Grid const& grid) {
    for (std::size_t t = 0; t < grid.tileCount(kLeafLevel); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, kLeafLevel};
        if (grid.tile(index).present && const_cast<GridChannel<T>&>(channel).tileData(index).empty()) return false;
    }
    return true;
}

// One scenario per call, checked in order: binTriangles, then splatTriangleArea, then
// splatSignedDistance, stopping after the first splat that refuses. fuzzTriangles instantiates it
// for float and double.
template <class Real>
void run(FuzzInput& in) {
    using Vec = Korvex::Math::Vec3<Real>;
    using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, Real>;

    // Only degrees 1 and 2 count as valid in the checks below; 0 and 3 exercise refusal. Repeats
    // weight the draw: 1 and 2 take three of the eight slots each, 0 and 3 one each, so a byte of
    // 12 gives 12 % 8 = 4 and degree 0.
    static int const degrees[] = {1, 2, 2, 1, 0, 3, 2, 1};
    int const degree = degrees[in.byte() % 8];
    // Besides ordinary cell sizes, 1e5 puts the whole lattice inside a fraction of one cell and
    // 1e-5 makes each triangle span a very large number of cells.
    static float const voxels[] = {1.0f, 0.5f, 0.25f, 1e5f, 1e-5f, 2.0f};
    float const voxel = voxels[in.byte() % 6];

    // Vertices: a small lattice (so triangles touch, repeat and fold) or any float.
    std::size_t const blocks = in.range(1, 3);
    std::vector<std::vector<float3>> vertexBlocks(blocks);
    std::vector<std::vector<unsigned>> indexBlocks(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t const nv = in.range(0, 12);
        for (std::size_t v = 0; v < nv; ++v) {
            float3 p;
            // Lattice coordinates are (k - 6) * 0.75 for k in 0..12, so -4.5 to 4.5 in steps of
            // 0.75 (k = 9 gives 2.25); one axis in four takes an interesting float instead.
            for (int a = 0; a < 3; ++a)
                p[a] = in.byte() % 4 == 0 ? in.interestingFloat(40.0f) : float(int(in.range(0, 12)) - 6) * 0.75f;
            vertexBlocks[b].push_back(p);
        }
        std::size_t const ni = in.range(0, 20); // not always whole triples
        // Indices up to nv + 1 let a triangle name one or two vertices past its block's end, and
        // one in sixteen is any 32-bit value.
        for (std::size_t i = 0; i < ni; ++i)
            indexBlocks[b].push_back(in.byte() % 16 == 0 ? in.u32() : in.range(0, uint32_t(nv + 1)));
    }
    // The index view may name more blocks than the positions.
    if (in.byte() % 8 == 0) indexBlocks.push_back({0, 1, 2});

    // Flattens the blocks into one contiguous array plus per-block sizes, the pair passed to
    // BlockedData.
    std::vector<float3> allVertices;
    std::vector<std::size_t> vertexSizes;
    for (auto const& b : vertexBlocks) {
        allVertices.insert(allVertices.end(), b.begin(), b.end());
        vertexSizes.push_back(b.size());
    }
    std::vector<unsigned> allIndices;
    std::vector<std::size_t> indexSizes;
    for (auto const& b : indexBlocks) {
        allIndices.insert(allIndices.end(), b.begin(), b.end());
        indexSizes.push_back(b.size());
    }
    BlockedData<float3> positionData(allVertices, vertexSizes);
    BlockedData<unsigned> indexData(allIndices, indexSizes);

    // The default box encloses every finite lattice position; a fuzzed box draws each bound
    // independently, so min may exceed max.
    float3 boxMin{-1e30f, -1e30f, -1e30f}, boxMax{1e30f, 1e30f, 1e30f};
    if (in.boolean())
        for (int a = 0; a < 3; ++a) {
            boxMin[a] = in.interestingFloat(20.0f);
            boxMax[a] = in.interestingFloat(20.0f);
        }

    GridSetup<Real> setup(voxel);
    Transfer transfer(2);
    bool const binned = transfer.binTriangles(degree, setup.topology, indexData.view(), positionData.view(), boxMin, boxMax);
    // The requested degree must be stored even when binning refuses it.
    check(transfer.interpolationDegree() == degree, "binTriangles: degree not stored");
    bool const degreeOk = degree == 1 || degree == 2;
    if (!degreeOk) check(!binned, "binTriangles: accepted a bad degree");
    if (!binned) check(transfer.bins.records.empty() && transfer.binnedBlockSizes.empty(), "binTriangles: refused but bins changed");
    // Each record that is not excluded must name a block that exists and a whole triangle in it:
    // indices 3i to 3i+2. A block of 7 indices holds triangles 0 and 1; index 2 would need 9 <= 7
    // and fails.
    for (auto const& r : transfer.bins.records) {
        if (r.excluded()) continue;
        check(r.particle.block < indexSizes.size() && 3 * uint64_t(r.particle.index) + 3 <= indexSizes[r.particle.block],
              "binTriangles: record names no whole triangle of its block");
        for (int a = 0; a < 3; ++a)
            check(std::isfinite(r.offset[a]), "binTriangles: record weight not finite");
    }

    // Area: false only for a bad degree; otherwise every tile written.
    TileSet const tilesBefore = leafTiles(setup.grid);
    bool const area = transfer.splatTriangleArea(setup.grid, setup.topology, setup.mass, setup.object);
    check(area == degreeOk, "splatTriangleArea: result " + std::to_string(area));
    if (!area) {
        check(leafTiles(setup.grid) == tilesBefore, "splatTriangleArea: refused but tiles changed");
        return;
    }
    check(everyTileStored(setup.mass, setup.grid), "splatTriangleArea: a leaf tile left unwritten");
    for (auto const& [node, a] : channelValues(setup.mass, setup.grid))
        check(std::isfinite(a) && a >= 0, "splatTriangleArea: area " + std::to_string(a));

    // Signed distance with normals per vertex, per edge (3 per triangle) and per face,
    // each possibly short by an element.
    auto shortBy = [&](std::vector<std::size_t> sizes) {
        if (in.byte() % 8 == 0)
            for (auto& s : sizes)
                if (s > 0) {
                    --s;
                    break;
                }
        return sizes;
    };
    // Axis-aligned vectors of length 1; one in sixteen takes an arbitrary value on its axis,
    // giving non-unit, zero or non-finite normals.
    auto unitVectors = [&](std::vector<std::size_t> const& sizes) {
        std::size_t total = 0;
        for (std::size_t s : sizes) total += s;
        std::vector<Vec> out(total);
        for (auto& v : out) {
            int const axis = int(in.range(0, 2));
            v = Vec{0, 0, 0};
            v[axis] = in.boolean() ? Real(1) : Real(-1);
            if (in.byte() % 16 == 0) v[axis] = Real(in.interestingFloat());
        }
        return BlockedData<Vec>(out, sizes);
    };
    // The same float positions converted to Real, so the double run sees the lattice values the
    // binning used; this view may itself be made one element short.
    std::vector<Vec> vecPositions(allVertices.size());
    for (std::size_t v = 0; v < allVertices.size(); ++v)
        vecPositions[v] = Vec{Real(allVertices[v].x), Real(allVertices[v].y), Real(allVertices[v].z)};
    BlockedData<Vec> vecPositionData(vecPositions, shortBy(vertexSizes));
    BlockedData<Vec> vertexNormals = unitVectors(shortBy(vertexSizes));
    std::vector<std::size_t> edgeSizes, faceSizes;
    // Per block, edge normals count three per whole triangle and face normals one; trailing
    // indices that form no triple get none. A block of 8 indices gives 6 edge normals and 2 face
    // normals.
    for (std::size_t s : indexSizes) {
        edgeSizes.push_back(s / 3 * 3);
        faceSizes.push_back(s / 3);
    }
    BlockedData<Vec> edgeNormals = unitVectors(shortBy(edgeSizes));
    BlockedData<Vec> faceNormals = unitVectors(shortBy(faceSizes));

    GridChannel<Real> distance("distance", Real(0), setup.grid);
    GridChannel<Vec> direction("direction", Vec{}, setup.grid);
    std::vector<uint8_t> const dBefore = bitsOf(distance, setup.grid), vBefore = bitsOf(direction, setup.grid);
    bool const sd = transfer.splatSignedDistance(indexData.view(), vecPositionData.view(), vertexNormals.view(),
                                                 edgeNormals.view(), faceNormals.view(), setup.grid, distance, direction);
    // A refusal must leave both channels bitwise unchanged.
    if (!sd) {
        check(bitsOf(distance, setup.grid) == dBefore && bitsOf(direction, setup.grid) == vBefore,
              "splatSignedDistance: refused but channels changed");
        return;
    }
    check(everyTileStored(distance, setup.grid) && everyTileStored(direction, setup.grid),
          "splatSignedDistance: a leaf tile left unwritten");
    std::vector<Real> const d = channelBits(distance, setup.grid);
    std::vector<Vec> const dir = channelBits(direction, setup.grid);
    // On success no distance may be NaN, and an infinite one must be +infinity with a zero
    // direction, the form an unreached node takes.
    for (std::size_t i = 0; i < d.size(); ++i) {
        check(!std::isnan(double(d[i])), "splatSignedDistance: NaN distance");
        if (std::isinf(double(d[i])))
            check(d[i] > 0 && dir[i].x == 0 && dir[i].y == 0 && dir[i].z == 0,
                  "splatSignedDistance: unreached node without +infinity and a zero direction");
    }
}

} // namespace

// The first input bit selects float or double; failures surface through check, so the return value
// is always 0.
int fuzzTriangles(uint8_t const* data, std::size_t size) {
    FuzzInput in(data, size);
    if (in.boolean()) run<float>(in);
    else run<double>(in);
    return 0;
}

} // namespace FuzzSupport
