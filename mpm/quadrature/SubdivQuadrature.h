#pragma once
// Quadrature on the Catmull-Clark limit surface of a polygon mesh: four Gauss points per
// ptex face, the limit-surface shape functions (and their first and second parametric
// derivatives) of the control vertices supporting each point, grouped into support
// regions of consecutive points with the same supporting vertices.
#include "helio/RuntimeServices.h"
#include "korvex/Object.h"
#include "mpm/MpmExport.h"

namespace Tarnis {

/// Adds the quadrature components and array properties to `mesh`. A mesh without points
/// or faces is left alone; missing or inconsistent face data, or a failure of the
/// surface evaluation, is reported through `services` and leaves the mesh unchanged.
MPM_EXPORT void compute_subdiv_quadrature_rule(Korvex::Object& mesh, Helio::RuntimeServices const& services);

} // namespace Tarnis
