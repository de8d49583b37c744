/*
 * Small value types for 3D vectors and 3 x 3 matrices, with component-wise arithmetic, dot and
 * cross products and length; a Mat3 times a column vector dots each row with it. The
 * static_asserts fix every type at its packed size, so none carries padding and an array of them
 * is a contiguous run of scalars, such as six floats per float3x2.
 */
#pragma once
// Plain vector and matrix types of the framework. A 3 x 3 matrix is three row
// vectors; where it holds a gradient, row r belongs to spatial axis r.
#include <cmath>
#include <cstdint>

namespace Korvex {
namespace Math {

template <class T>
struct Vec3 {
    T x, y, z;

    // Any index other than 0 or 1 yields z, so v[5] reads v.z rather than faulting.
    constexpr T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr T const& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr Vec3& operator+=(Vec3 const& o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr Vec3& operator-=(Vec3 const& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr Vec3& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    // The left operand is taken by value, so the compound operator changes a copy and returns it.
    friend constexpr Vec3 operator+(Vec3 a, Vec3 const& b) { return a += b; }
    friend constexpr Vec3 operator-(Vec3 a, Vec3 const& b) { return a -= b; }
    friend constexpr Vec3 operator-(Vec3 const& a) { return {-a.x, -a.y, -a.z}; }
    friend constexpr Vec3 operator*(Vec3 a, T s) { return a *= s; }
    friend constexpr Vec3 operator*(T s, Vec3 a) { return a *= s; }
    friend constexpr bool operator==(Vec3 const& a, Vec3 const& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
    friend constexpr bool operator!=(Vec3 const& a, Vec3 const& b) { return !(a == b); }
};

using float3 = Vec3<float>;   // 12 bytes
using double3 = Vec3<double>; // 24 bytes
using int3 = Vec3<int32_t>;   // 12 bytes

template <class T>
constexpr T dot(Vec3<T> const& a, Vec3<T> const& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <class T>
constexpr Vec3<T> cross(Vec3<T> const& a, Vec3<T> const& b) {
    // Example: cross({1,0,0}, {0,1,0}) gives {0*0-0*1, 0*0-1*0, 1*1-0*0} = {0,0,1}.
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <class T>
inline T length(Vec3<T> const& a) { return std::sqrt(dot(a, a)); }

template <class T>
struct Mat3 {
    Vec3<T> row[3];

    constexpr Vec3<T>& operator[](int r) { return row[r]; }
    constexpr Vec3<T> const& operator[](int r) const { return row[r]; }
    static constexpr Mat3 zero() { return {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}; }
    static constexpr Mat3 identity() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }
    friend constexpr bool operator==(Mat3 const& a, Mat3 const& b) {
        return a.row[0] == b.row[0] && a.row[1] == b.row[1] && a.row[2] == b.row[2];
    }
    friend constexpr bool operator!=(Mat3 const& a, Mat3 const& b) { return !(a == b); }
    /// Matrix times column vector.
    friend constexpr Vec3<T> operator*(Mat3 const& m, Vec3<T> const& v) {
        // Component r of the result is row r dotted with v, so identity() * v returns v.
        return {dot(m.row[0], v), dot(m.row[1], v), dot(m.row[2], v)};
    }
};

using float3x3 = Mat3<float>;   // 36 bytes
using double3x3 = Mat3<double>; // 72 bytes

struct float2 {
    float x, y;
};

/// Three rows of two floats, six values in memory order.
struct float3x2 {
    float2 row[3]; // 24 bytes
};

static_assert(sizeof(float3) == 12 && sizeof(double3) == 24 && sizeof(int3) == 12, "vector layout");
static_assert(sizeof(float3x3) == 36 && sizeof(double3x3) == 72 && sizeof(float3x2) == 24, "matrix layout");

} // namespace Math
} // namespace Korvex
