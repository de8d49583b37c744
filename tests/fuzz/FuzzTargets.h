#pragma once
// The fuzz targets: each decodes one byte string into a call (or a short sequence of
// calls) of a library entry point and checks the documented outcome: the stated result
// or message, and outputs either fully written or left exactly as they were. A broken
// promise throws FuzzSupport::FuzzFailure; a crash or sanitizer report is the harness
// finding on its own. Shared by the libFuzzer programs and the corpus replay test.
#include <cstddef>
#include <cstdint>

namespace FuzzSupport {

/// binPoints, the mass splats, the momentum and stress splats and the plain, APIC and
/// FLIP gathers on arbitrary positions, block layouts, activity and masks.
int fuzzBinAndSplat(uint8_t const* data, std::size_t size);
/// binTriangles, splatTriangleArea and splatSignedDistance on degenerate, huge and
/// out-of-range triangles.
int fuzzTriangles(uint8_t const* data, std::size_t size);
/// computeMeshGridTopology on arbitrary meshes, strands, point sets and sample objects.
int fuzzMeshGridTopology(uint8_t const* data, std::size_t size);
/// collideVelocity and collideParticles against collider objects with missing, mistyped
/// or broken volumes, channels, properties and ids, on grids with partial channel storage
/// and on particle views of arbitrary block layouts.
int fuzzCollide(uint8_t const* data, std::size_t size);
/// computeMeshGridMassMomentum, computeMeshGridPosition, gatherMeshGridVelocity,
/// collideMeshGridVelocity and collideMeshGridDuplicates after a fuzzed topology, with
/// point, node and collider arrays of any length.
int fuzzMeshGridStages(uint8_t const* data, std::size_t size);
/// compute_subdiv_quadrature_rule on arbitrary face counts, offsets and vertex lists.
int fuzzSubdivQuadrature(uint8_t const* data, std::size_t size);

} // namespace FuzzSupport
