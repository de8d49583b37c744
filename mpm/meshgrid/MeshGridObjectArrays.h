#pragma once
// Per-object arrays of the mesh-grid stages that read and write point data: one array
// per geometry or sample object, gathered into a multi-object view (a pointer and a
// count per object plus the running start index of each object), writable property
// lookups and the constraint weights of the velocity gather.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "helio/Array.h"
#include "korvex/Geometry.h"
#include "korvex/Math.h"
#include "korvex/Object.h"
#include "mpm/MpmExport.h"
#include "mpm/meshgrid/MeshGridView.h"

namespace Tarnis {

/// One array per object: data (null when missing or empty) and count, and the running
/// start of each object (objects + 1 entries). T is const for inputs.
template <class T>
struct ObjectArrays {
    using Value = std::remove_const_t<T>;

    std::vector<T*> data;
    std::vector<uint64_t> start{0};

    void add(T* d, std::size_t n) {
        data.push_back(d && n ? d : nullptr);
        start.push_back(start.back() + (d ? n : 0));
    }
    void add(ArraySpan<Value> s) { add(s.data, s.size); }
    std::size_t objects() const { return data.size(); }
    std::size_t count(std::size_t k) const { return k < data.size() ? std::size_t(start[k + 1] - start[k]) : 0; }
    uint64_t total() const { return start.back(); }
    T* at(std::size_t k) const { return k < data.size() ? data[k] : nullptr; }
    ArraySpan<Value> span(std::size_t k) const { return ArraySpan<Value>(at(k), count(k)); }
    /// Same number of objects and equal counts object by object.
    template <class U>
    bool sameSizes(ObjectArrays<U> const& o) const {
        if (objects() != o.objects()) return false;
        for (std::size_t k = 0; k < objects(); ++k)
            if (count(k) != o.count(k)) return false;
        return true;
    }
};

/// Writable access to the array property `name` of element type T of `object`, looked up
/// like findArrayProperty (the object, then its point component, then its face
/// component); null when absent or of another type. A component or array shared with
/// other objects is copied first (copy on write), so only this object changes.
template <class T>
MPM_EXPORT Helio::Array<T>* findMutableArrayProperty(Korvex::Object& object, char const* name);

/// Constraint weight of each point of one object: from its float array property
/// "point_constraint_weight" when present (points past its end read 0), else the value of
/// a plain float property of that name (on the object or its point component) for every
/// point, else 0 for every point.
struct ConstraintWeights { // 24 bytes
    float const* data = nullptr;
    std::size_t size = 0;
    float uniform = 0.0f;

    float operator()(std::size_t i) const { return i < size ? data[i] : uniform; }
};
MPM_EXPORT ConstraintWeights readConstraintWeights(Korvex::Object const& object);

} // namespace Tarnis
