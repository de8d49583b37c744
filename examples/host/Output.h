#pragma once
// What the demo writes: PLY point clouds and the frames of its small software renderer.
#include <string>

#include "examples/host/Image.h"
#include "examples/host/Simulation.h"

namespace Demo {

/// Binary little-endian PLY of the particles: x y z vx vy vz as floats.
bool writeParticlesPly(std::string const& path, Blocks<float3> const& positions, Blocks<float3> const& velocities);

/// Binary little-endian PLY of the cloth: vertices (x y z vx vy vz) and triangles.
bool writeClothPly(std::string const& path, Cloth const& cloth);

/// Binary little-endian PLY of the strands: vertices (x y z vx vy vz) and an edge per
/// segment that has not failed.
bool writeStrandsPly(std::string const& path, Strands const& strands);

/// Renders the scene at its time: colliders by sphere tracing their distances, the
/// cloth as shaded triangles and the strands as lines into the same depth, the particles
/// as shaded discs drawn back to front against that depth.
Image render(Simulation const& sim, int width, int height);

} // namespace Demo
