#pragma once
// The demo's scenes: particles of one material, analytic colliders, a camera and the
// time span to simulate. Built from the public types only, so tests and benchmarks can
// reuse them.
#include <string>
#include <vector>

#include "korvex/Math.h"

namespace Demo {

using Korvex::Math::float3;

/// A collider as a signed distance (negative inside) that may move rigidly.
struct Collider {
    enum class Kind { Ground, Sphere, Box, Funnel };
    Kind kind = Kind::Ground;
    float3 center{0, 0, 0};     // ground: a point of the plane y = center.y
    float3 size{0, 0, 0};       // sphere: radius in x; box: half extents; funnel: (bottom radius, top radius, height)
    float3 sweep{0, 0, 0};      // box: the centre moves by sweep * sin(2 pi t / period)
    float period = 1.0f;
    float friction = 0.5f;      // Coulomb coefficient
    bool sticky = false;        // contact takes the collider's velocity
    float thickness = 0.02f;    // funnel wall

    float3 centerAt(float t) const;
    float3 velocityAt(float t) const;
    /// Signed distance at x and time t, with the outward unit normal.
    float distance(float3 x, float t, float3* normal = nullptr) const;
};

struct Material {
    enum class Model { Snow, Sand };
    Model model = Model::Snow;
    float youngs = 1e4f;        // Pa
    float poisson = 0.2f;
    float density = 400.0f;     // kg / m^3
    float compression = 2.5e-2f; // snow: critical compression and stretch of the singular values
    float stretch = 7.5e-3f;
    float hardening = 10.0f;
    float frictionAngle = 30.0f; // sand, degrees
};

struct Camera {
    float3 eye{1.6f, 1.1f, 2.2f};
    float3 target{0.0f, 0.35f, 0.0f};
    float fov = 40.0f; // vertical, degrees
};

/// A square sheet of cloth, flat and level at the start, simulated on the mesh grid.
struct ClothSheet {
    bool enabled = false;
    float3 center{0, 0, 0};
    float size = 0.6f;         // edge length, m
    unsigned quads = 100;      // per edge, two triangles each
    float density = 0.3f;      // kg / m^2
    int iterations = 2;        // constraint sweeps per step
    float bending = 0.05f;     // stiffness of the bending constraints per sweep, in [0, 1]
};

/// Strands standing up from the ground on a jittered square lattice, each rooted (pinned)
/// at its lower end, simulated on the mesh grid.
struct StrandField {
    bool enabled = false;
    float3 center{0, 0, 0};    // the middle of the patch of roots, on the ground
    float size = 0.5f;         // edge of the square patch, m
    unsigned strands = 300;
    unsigned segments = 100;   // per strand
    float length = 0.25f;      // m
    float density = 0.02f;     // kg / m, half on the vertices and half on one sample per segment
    float bendRate = 60.0f;    // 1 / s: how fast a bend relaxes towards its parent's direction
    float shapeRate = 8.0f;    // 1 / s: how fast a rooted strand returns to standing straight
    float tearTime = 0.3f;     // s: when the host fails a few segments
    unsigned tears = 6;        // strands torn then, each at 60 % of its height
};

struct Scene {
    std::string name;
    std::string description;
    float dx = 0.02f;          // grid spacing, m
    float seconds = 1.0f;      // simulated time
    int frames = 24;
    float3 gravity{0, -9.81f, 0};
    Material material;
    std::vector<float3> positions;
    std::vector<float3> velocities;
    float particleVolume = 0; // m^3 per particle
    std::vector<Collider> colliders;
    ClothSheet cloth;
    StrandField strands;
    Camera camera;
};

/// Names of the built-in scenes; the first is the default.
std::vector<std::string> sceneNames();
/// Builds a scene with about `particles` particles (8 per grid cell); false for an unknown name.
bool makeScene(std::string const& name, std::size_t particles, Scene& scene);

} // namespace Demo
