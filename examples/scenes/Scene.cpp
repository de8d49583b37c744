/*
 * Builds the demo's named scenes and answers the colliders' signed-distance queries. Each branch
 * of makeScene first picks a grid spacing with spacingFor, then fills boxes or a cylinder with
 * jittered particles through fill, then sets colliders, material, camera and the cloth or strands.
 * fill appends to the scene's particle list and reads s.dx, so the spacing must be set before the
 * first fill of a scene. Of the colliders only the box follows centerAt; the funnel is measured by
 * funnelDistance in the plane of radius and height.
 */
#include "examples/scenes/Scene.h"

#include <algorithm>
#include <cmath>

namespace Demo {

namespace {

constexpr float kPi = 3.14159265f;

float norm(float3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

/// Distance to the funnel's wall in the (radius, height) half plane.
float funnelDistance(Collider const& c, float3 x) {
    float3 const d = x - c.center;
    // rho is the distance from the vertical axis through the centre, so the funnel is rotationally
    // symmetric; it ignores time and never moves.
    float const rho = std::sqrt(d.x * d.x + d.z * d.z), y = d.y;
    // The wall's profile is the segment from (bottom radius, -height/2) to (top radius,
    // +height/2); for the funnel scene that is (0.07, -0.2) to (0.32, 0.2).
    float const ax = c.size.x, ay = -0.5f * c.size.z, bx = c.size.y, by = 0.5f * c.size.z;
    float const ex = bx - ax, ey = by - ay;
    // Clamping the projection to [0, 1] makes points past the rim or the spout measure to the
    // segment's end point rather than to its extended line.
    float const t = std::clamp(((rho - ax) * ex + (y - ay) * ey) / (ex * ex + ey * ey), 0.0f, 1.0f);
    float const px = rho - (ax + t * ex), py = y - (ay + t * ey);
    // Subtracting half the thickness turns the segment into a wall of that thickness, negative
    // only inside the wall's material, not in the funnel's opening.
    return std::sqrt(px * px + py * py) - 0.5f * c.thickness;
}

/// A jittered lattice of 8 particles per cell of spacing dx inside `inside`, within the box [lo, hi].
template <class Inside>
void fill(Scene& s, float3 lo, float3 hi, Inside const& inside) {
    // Particles sit on a lattice of half the grid spacing, which gives 2 x 2 x 2 = 8 per grid
    // cell.
    float const h = 0.5f * s.dx;
    // The seed restarts on each call, so every fill is deterministic and each one draws the same
    // jitter sequence.
    uint32_t seed = 12345;
    auto jitter = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits map to [0, 1), which is centred and scaled to an offset in [-0.3, 0.3)
        // of h, so each particle stays inside its own lattice cell.
        return (float(seed >> 8) / float(1u << 24) - 0.5f) * 0.6f;
    };
    // Counts truncate. For example, an extent of 0.4 with h = 0.01 gives 40 lattice cells along
    // that axis.
    int const nx = int((hi.x - lo.x) / h), ny = int((hi.y - lo.y) / h), nz = int((hi.z - lo.z) / h);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                float3 const p{lo.x + (float(i) + 0.5f + jitter()) * h, lo.y + (float(j) + 0.5f + jitter()) * h,
                               lo.z + (float(k) + 0.5f + jitter()) * h};
                if (inside(p)) s.positions.push_back(p);
            }
    // Every particle gets the same volume; a later fill with the same dx writes the same value.
    s.particleVolume = h * h * h;
    // Resizes and zeroes all velocities, including those of particles from earlier fills.
    s.velocities.assign(s.positions.size(), float3{0, 0, 0});
}

/// Grid spacing that gives `particles` particles at 8 per cell in `volume`.
float spacingFor(float volume, std::size_t particles) {
    // volume * 8 / particles is one cell's volume and its cube root is the spacing, with at least
    // 64 particles assumed. For example, 0.064 m^3 and 200000 particles give cbrt(2.56e-6) ≈
    // 0.0137.
    return std::cbrt(volume * 8.0f / float(std::max<std::size_t>(particles, 64)));
}

} // namespace

float3 Collider::centerAt(float t) const { return center + sweep * std::sin(2 * kPi * t / period); }

// The time derivative of centerAt, so a box's contact velocity matches its motion.
float3 Collider::velocityAt(float t) const { return sweep * (2 * kPi / period * std::cos(2 * kPi * t / period)); }

float Collider::distance(float3 x, float t, float3* normal) const {
    float d = 0;
    switch (kind) {
    case Kind::Ground:
        // The ground is the plane y = center.y; x and z play no part.
        d = x.y - center.y;
        if (normal) *normal = {0, 1, 0};
        return d;
    case Kind::Sphere: {
        // Spheres use the fixed centre, not centerAt, so a sweep set on a sphere has no effect
        // here.
        float3 const r = x - center;
        float const l = norm(r);
        if (normal) *normal = l > 0 ? r * (1.0f / l) : float3{0, 1, 0};
        return l - size.x;
    }
    case Kind::Box: {
        float3 const p = x - centerAt(t);
        // q is how far each coordinate lies beyond the half extent, negative inside.
        float3 const q{std::fabs(p.x) - size.x, std::fabs(p.y) - size.y, std::fabs(p.z) - size.z};
        float3 const out{std::max(q.x, 0.0f), std::max(q.y, 0.0f), std::max(q.z, 0.0f)};
        // Outside, the length of the positive excess; inside, the largest (least negative) excess,
        // so the distance grows more negative towards the middle.
        d = norm(out) + std::min(std::max(q.x, std::max(q.y, q.z)), 0.0f);
        break;
    }
    case Kind::Funnel:
        d = funnelDistance(*this, x);
        break;
    }
    if (normal) {
        // Central differences of the distance: boxes and funnels have no cheaper normal.
        float const e = 1e-3f;
        // The recursive calls pass no normal, so they return at once. The differences are not
        // divided by 2e because the vector is normalized next.
        float3 g{distance(x + float3{e, 0, 0}, t) - distance(x - float3{e, 0, 0}, t),
                 distance(x + float3{0, e, 0}, t) - distance(x - float3{0, e, 0}, t),
                 distance(x + float3{0, 0, e}, t) - distance(x - float3{0, 0, e}, t)};
        float const l = norm(g);
        *normal = l > 0 ? g * (1.0f / l) : float3{0, 1, 0};
    }
    return d;
}

std::vector<std::string> sceneNames() { return {"snow", "funnel", "strands"}; }

bool makeScene(std::string const& name, std::size_t particles, Scene& s) {
    // Resets every field so nothing from an earlier scene remains; an unknown name still leaves
    // this default scene with only the name set.
    s = Scene();
    s.name = name;
    if (name == "snow") {
        s.description = "a block of snow dropped onto a sticky sphere, a frictional ground and a sweeping paddle, "
                        "and a cloth draping over a second sphere with a smaller block of snow landing on it";
        float3 const lo{-0.05f, 0.75f, -0.2f}, hi{0.35f, 1.15f, 0.2f};
        // The second block over the cloth, wider than the sphere under it: its sides land
        // on the cloth where it hangs free.
        float3 const lo2{-0.82f, 0.72f, -0.12f}, hi2{-0.38f, 0.84f, 0.32f};
        auto volume = [](float3 a, float3 b) { return (b.x - a.x) * (b.y - a.y) * (b.z - a.z); };
        // Both blocks share one spacing, sized by their total volume 0.064 + 0.023232 m^3.
        s.dx = spacingFor(volume(lo, hi) + volume(lo2, hi2), particles);
        fill(s, lo, hi, [](float3) { return true; });
        fill(s, lo2, hi2, [](float3) { return true; });
        Collider ground;
        ground.friction = 0.6f;
        Collider sphere;
        sphere.kind = Collider::Kind::Sphere;
        sphere.center = {0.1f, 0.3f, 0.0f};
        sphere.size = {0.25f, 0, 0};
        sphere.sticky = true;
        Collider paddle;
        paddle.kind = Collider::Kind::Box;
        paddle.center = {0.9f, 0.12f, 0.0f};
        paddle.size = {0.04f, 0.12f, 0.45f};
        // The paddle's centre moves in x between 0.65 and 1.15 with a 1.2 s period.
        paddle.sweep = {0.25f, 0, 0};
        paddle.period = 1.2f;
        paddle.friction = 0.3f;
        Collider clothSphere;
        clothSphere.kind = Collider::Kind::Sphere;
        clothSphere.center = {-0.6f, 0.2f, 0.1f};
        clothSphere.size = {0.2f, 0, 0};
        clothSphere.friction = 0.8f;
        s.colliders = {ground, sphere, paddle, clothSphere};
        // 2 x 10^4 triangles, dropped level onto the second sphere. With two samples per
        // triangle its mesh grid costs more per step than the snow's transfers (the default
        // run takes about 2 minutes on two cores).
        s.cloth.enabled = true;
        s.cloth.center = {-0.6f, 0.56f, 0.1f};
        s.cloth.size = 0.6f;
        s.cloth.quads = 100;
        s.camera.eye = {1.2f, 1.15f, 2.5f};
        s.camera.target = {-0.1f, 0.3f, 0.0f};
        s.material.model = Material::Model::Snow;
        s.seconds = 1.0f;
        s.frames = 24;
    } else if (name == "funnel") {
        s.description = "a column of sand collapsing through a funnel onto the ground";
        float const r = 0.16f;
        float3 const lo{-r, 0.85f, -r}, hi{r, 1.45f, r};
        // The cylinder's volume πr²h ≈ 0.0483 m^3 sets the spacing, and the predicate keeps only
        // lattice points inside the radius.
        s.dx = spacingFor(kPi * r * r * (hi.y - lo.y), particles);
        fill(s, lo, hi, [r](float3 p) { return p.x * p.x + p.z * p.z < r * r; });
        Collider ground;
        ground.friction = 0.8f;
        Collider funnel;
        funnel.kind = Collider::Kind::Funnel;
        funnel.center = {0.0f, 0.6f, 0.0f};
        funnel.size = {0.07f, 0.32f, 0.4f};
        funnel.friction = 0.4f;
        // The wall stays at least 2.5 grid cells thick however fine the grid gets.
        funnel.thickness = std::max(0.02f, 2.5f * s.dx);
        s.colliders = {ground, funnel};
        s.material.model = Material::Model::Sand;
        s.material.youngs = 3e4f;
        s.material.poisson = 0.3f;
        s.material.density = 1600.0f;
        s.camera.eye = {1.4f, 1.2f, 1.9f};
        s.camera.target = {0.0f, 0.6f, 0.0f};
        s.seconds = 1.0f;
        s.frames = 24;
    } else if (name == "strands") {
        s.description = "a block of sand falling onto a field of strands rooted on the ground, a few of which tear";
        // At most 3 x 10^4 grains: the strands' mesh grid shares the step, and a finer
        // grid would only slow it.
        float3 const lo{-0.14f, 0.55f, -0.14f}, hi{0.14f, 0.85f, 0.14f};
        s.dx = spacingFor((hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z), std::min<std::size_t>(particles, 30000));
        fill(s, lo, hi, [](float3) { return true; });
        Collider ground;
        ground.friction = 0.8f;
        s.colliders = {ground};
        s.material.model = Material::Model::Sand;
        s.material.youngs = 3e4f;
        s.material.poisson = 0.3f;
        s.material.density = 1600.0f;
        // 300 strands of 100 segments at the default 2 x 10^5 particles, fewer strands
        // (never under 12) for a smaller run.
        s.strands.enabled = true;
        // This is the particle count scaled by 300 / 200000 and rounded half up. For example,
        // 10000 particles give (3e6 + 1e5) / 2e5 = 15 strands, and 200000 give 300.
        s.strands.strands =
            unsigned(std::clamp<std::size_t>((particles * 300 + 100000) / 200000, std::size_t(12), std::size_t(300)));
        s.camera.eye = {1.0f, 0.75f, 1.3f};
        s.camera.target = {0.0f, 0.2f, 0.0f};
        s.seconds = 1.0f;
        s.frames = 24;
    } else {
        return false;
    }
    return true;
}

} // namespace Demo
