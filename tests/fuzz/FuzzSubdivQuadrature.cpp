// Fuzz target: the subdivision quadrature rule on arbitrary polygon meshes: face counts
// that disagree with the offsets, offsets that do not start at 0, fall or overrun the
// vertex list, vertex indices outside the points, repeated corners, faces of fewer than
// three vertices and non-manifold edges. The outcome must be one of: the rule added and
// no message; exactly one category 1 message and the mesh unchanged; or, for a mesh
// without points or faces, nothing at all.
#include <cmath>
#include <string>
#include <vector>

#include "helio/RuntimeServices.h"
#include "korvex/Geometry.h"
#include "mpm/quadrature/SubdivQuadrature.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzTargets.h"

namespace FuzzSupport {

int fuzzSubdivQuadrature(uint8_t const* data, std::size_t size) {
    namespace G = Korvex::Geometry;
    FuzzInput in(data, size);

    unsigned const points = in.range(0, 24);
    unsigned const faces = in.range(0, 10);
    Korvex::Object mesh;
    if (points > 0 || in.boolean()) G::addComponent(mesh, G::sPointComp, points);
    Korvex::Object* faceComp = G::addComponent(mesh, G::sFaceComp, faces);

    // Mostly well formed (so the evaluation is reached), with a fault now and then.
    Helio::Array<uint32_t> vertices, offsets;
    uint8_t const fault = in.byte() % 8;
    offsets.push_back(fault == 1 ? in.range(0, 4) : 0);
    unsigned const listedFaces = fault == 2 ? in.range(0, faces + 2) : faces;
    for (unsigned f = 0; f < listedFaces; ++f) {
        unsigned const corners = in.byte() % 8 == 0 ? in.range(0, 2) : in.range(3, 6);
        for (unsigned c = 0; c < corners; ++c)
            vertices.push_back(in.byte() % 32 == 0 ? in.u32() : in.range(0, points ? points - 1 : 0));
        offsets.push_back(uint32_t(vertices.size()));
    }
    if (fault == 3 && offsets.size() > 1) offsets[in.range(1, uint32_t(offsets.size() - 1))] = in.u32();
    if (fault == 4 && !vertices.empty()) vertices.resize(vertices.size() - 1);
    bool const hasVertices = fault != 5, hasOffsets = fault != 6;
    if (hasVertices) G::setArrayProperty(*faceComp, G::sFaceVertex, vertices, G::sFaceComp);
    if (hasOffsets) G::setArrayProperty(*faceComp, G::sFaceOffset, offsets, G::sFaceComp);

    Helio::RecordingRuntimeServices services;
    services.setEnabled(true);
    std::size_t const before = mesh.propertyCount();
    Tarnis::compute_subdiv_quadrature_rule(mesh, services);
    auto const messages = services.messages();
    bool const added = mesh.has("quadrature_location_component");
    if (added) {
        check(messages.empty(), "compute_subdiv_quadrature_rule: rule added with a message");
        Korvex::Object const* q = G::getSubObject(mesh, "quadrature_location_component");
        check(q != nullptr, "compute_subdiv_quadrature_rule: rule component unreadable");
        for (float w : G::readArrayProperty<float>(*q, "quadrature_weights"))
            check(std::isfinite(w), "compute_subdiv_quadrature_rule: weight not finite");
    } else {
        check(mesh.propertyCount() == before, "compute_subdiv_quadrature_rule: refused but mesh changed");
        check(messages.size() <= 1, "compute_subdiv_quadrature_rule: more than one message");
        if (messages.empty())
            check(points == 0 || faces == 0, "compute_subdiv_quadrature_rule: nothing added and nothing said");
        else
            check(int(messages[0].category) == 1, "compute_subdiv_quadrature_rule: message of category " +
                                                      std::to_string(int(messages[0].category)));
    }
    return 0;
}

} // namespace FuzzSupport
