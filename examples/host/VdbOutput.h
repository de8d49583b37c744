#pragma once
// The grid's mass density as an OpenVDB fog volume, for the usual volume viewers. Built
// where OpenVDB is there (MPM_DEMO_OPENVDB).
#include <cstddef>
#include <string>

#include "examples/host/Simulation.h"

namespace Demo {

/// Writes the last step's grid mass as density (kg / m^3): a float grid named "density",
/// voxel size dx, voxel (i, j, k) at world position (i, j, k) dx like the grid's nodes,
/// only nodes with mass active. False when the file cannot be written.
bool writeDensityVdb(std::string const& path, Simulation const& sim);

/// Reads the grid "density" of such a file back: its active voxel count and the mass it
/// holds (density times voxel volume, summed). False when the file is not a VDB that
/// OpenVDB reads or has no float grid of that name.
bool readDensityVdb(std::string const& path, std::size_t& voxels, double& mass);

} // namespace Demo
