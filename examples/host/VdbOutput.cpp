/*
 * Turns the simulation's grid mass into an OpenVDB fog-volume density grid written to disk. It
 * also reads such a file back into an active-voxel count and a total mass, so a round trip can be
 * checked. Both entry points first make sure OpenVDB's one-time library setup has run.
 */
#include "examples/host/VdbOutput.h"

#include <exception>
#include <mutex>

#include <openvdb/openvdb.h>

namespace Demo {

namespace {

void initializeOnce() {
    static std::once_flag once;
    // call_once makes sure that concurrent writers or readers initialize the library only once.
    std::call_once(once, [] { openvdb::initialize(); });
}

} // namespace

bool writeDensityVdb(std::string const& path, Simulation const& sim) {
    initializeOnce();
    float const dx = sim.scene().dx;
    // Mass per node is divided by one cell volume: with dx = 0.1 a node holding 0.25 kg becomes
    // 250 kg/m^3.
    float const toDensity = 1.0f / (dx * dx * dx);
    openvdb::FloatGrid::Ptr density = openvdb::FloatGrid::create(0.0f);
    density->setName("density");
    density->setGridClass(openvdb::GRID_FOG_VOLUME);
    density->setTransform(openvdb::math::Transform::createLinearTransform(double(dx)));
    openvdb::FloatGrid::Accessor out = density->getAccessor();
    Grid const& grid = sim.grid();
    Channel<float> const& mass = sim.gridMass();
    constexpr int kLeaf = Tarnis::GridTraits::kLeafLevel;
    for (std::size_t t = 0; t < grid.tileCount(kLeaf); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, kLeaf};
        KVX::TileTree3D::Tile const& tile = grid.tile(index);
        auto const data = mass.tileData(index);
        if (!tile.present || data.empty()) continue;
        // u runs fastest, matching data(u, v, w); voxels without mass stay inactive background, so
        // the reader counts only nodes that hold mass.
        for (int w = 0; w < data.width; ++w)
            for (int v = 0; v < data.width; ++v)
                for (int u = 0; u < data.width; ++u) {
                    float const m = data(u, v, w);
                    if (m > 0.0f)
                        out.setValue(openvdb::Coord(tile.origin.x + u, tile.origin.y + v, tile.origin.z + w),
                                     m * toDensity);
                }
    }
    try {
        openvdb::io::File file(path);
        file.write({density});
        file.close();
    } catch (std::exception const&) {
        // OpenVDB reports I/O errors by throwing, and any such exception becomes a false return.
        return false;
    }
    return true;
}

bool readDensityVdb(std::string const& path, std::size_t& voxels, double& mass) {
    initializeOnce();
    try {
        openvdb::io::File file(path);
        file.open();
        openvdb::GridBase::Ptr base = file.readGrid("density");
        file.close();
        openvdb::FloatGrid::Ptr density = openvdb::gridPtrCast<openvdb::FloatGrid>(base);
        if (!density) return false;
        // Multiplying each density by this volume undoes the writer's division, which gives the
        // mass back.
        double const volume = density->voxelSize()[0] * density->voxelSize()[1] * density->voxelSize()[2];
        voxels = std::size_t(density->activeVoxelCount());
        mass = 0;
        for (auto it = density->cbeginValueOn(); it; ++it) mass += double(*it) * volume;
    } catch (std::exception const&) {
        return false;
    }
    return true;
}

} // namespace Demo
