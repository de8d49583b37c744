#pragma once
// Diagnostic lines of the mesh-grid stages: the host's frame, a text and a value per
// line on the logger's debug stream, flushed at once so that a crash keeps them.
#include <ostream>

#include "nexil/Logger.h"

namespace Tarnis {
namespace MeshGridDiagnostics {

template <class V>
void line(char const* text, V const& value) {
    std::ostream& os = Nexil::Logger::debugFileStream();
    os << Nexil::Logger::frame() << text << value << std::endl;
}

/// A line whose text is split around an index: prefix, i, suffix, value.
template <class V>
void indexedLine(char const* prefix, std::size_t i, char const* suffix, V const& value) {
    std::ostream& os = Nexil::Logger::debugFileStream();
    os << Nexil::Logger::frame() << prefix << i << suffix << value << std::endl;
}

} // namespace MeshGridDiagnostics
} // namespace Tarnis
