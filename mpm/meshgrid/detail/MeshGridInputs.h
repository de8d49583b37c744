#pragma once
// The per-call inputs of the mesh-grid entry points, built in one place: the sample
// offsets of every sample object, one view per geometry object with its element count,
// and property arrays gathered across objects. Objects is the host's array of object
// pointers, read-only (Helio::Ptr) or writable (Helio::PtrGuard); a null entry reads as
// an object without properties.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvex/Object.h"
#include "mpm/meshgrid/MeshGridObjectArrays.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "mpm/meshgrid/MeshGridView.h"

namespace Tarnis {

/// Element count described by a sample offsets array: n + 1 entries describe n elements,
/// an empty array none.
inline uint64_t elementCountOf(ArraySpan<uint32_t> offsets) { return offsets.size ? offsets.size - 1 : 0; }

/// Sample offsets of one sample object: "face_sample_offset", else "segment_sample_offset";
/// empty for a null object or one with neither.
inline ArraySpan<uint32_t> sampleOffsetsOf(Korvex::Object const* samples) {
    if (!samples) return {};
    ArraySpan<uint32_t> const offsets = findArrayProperty<uint32_t>(*samples, "face_sample_offset");
    return offsets.present() ? offsets : findArrayProperty<uint32_t>(*samples, "segment_sample_offset");
}

/// The array property `name` of every object, as a multi-object view.
template <class T, class Objects>
ObjectArrays<T const> gatherArrays(Objects const& objects, char const* name) {
    ObjectArrays<T const> a;
    for (auto const& o : objects) a.add(o ? findArrayProperty<T>(*o, name) : ArraySpan<T>());
    return a;
}

/// The sample offsets of every sample object.
template <class Objects>
ObjectArrays<uint32_t const> gatherSampleOffsets(Objects const& samples) {
    ObjectArrays<uint32_t const> a;
    for (auto const& s : samples) a.add(sampleOffsetsOf(s.get()));
    return a;
}

/// One view per geometry object (exclusion flag set), object k read for count(k) elements.
template <class Objects, class Count>
std::vector<MeshGridObjectView> buildViewsWithCounts(Objects const& geometry, Count&& count) {
    std::vector<MeshGridObjectView> views;
    views.reserve(geometry.size());
    for (std::size_t k = 0; k < geometry.size(); ++k)
        views.push_back(geometry[k] ? MeshGridObjectView(*geometry[k], count(k), true) : MeshGridObjectView());
    return views;
}

/// Views for the stages that read a built record: element counts as `topology` numbered
/// them (0 for objects past its element offsets).
template <class Objects>
std::vector<MeshGridObjectView> buildViews(Objects const& geometry, MeshGridTopology const& topology) {
    Helio::Array<uint64_t> const& offsets = topology.m_element_offsets;
    return buildViewsWithCounts(
        geometry, [&](std::size_t k) { return k + 1 < offsets.size() ? offsets[k + 1] - offsets[k] : uint64_t(0); });
}

} // namespace Tarnis
