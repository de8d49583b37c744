/*
 * Writes the demo's particles, cloth and strands as binary little-endian PLY files and draws a
 * frame of the scene in software. render() builds a pinhole View from the scene camera. It then
 * fills a per-pixel depth buffer by sphere tracing the colliders in parallel over rows, and draws
 * cloth triangles and strand lines serially, each testing and writing that buffer. Last it paints
 * particle discs back to front, testing depth but not writing it. Depth is always distance along
 * the view axis, so every pass compares the same measure.
 */
#include "examples/host/Output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace Demo {

namespace {

float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// No guard for a zero vector: the division gives a result that is not finite.
float3 unit(float3 a) { return a * (1.0f / std::sqrt(dot(a, a))); }
float3 cross(float3 a, float3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

/// A pinhole camera.
struct View {
    float3 eye, forward, right, up;
    float focal; // pixels
    int width, height;

    // right is built against world up (0, 1, 0), so forward must not be vertical or right has no
    // length; up is then unit already, as the cross product of two perpendicular unit vectors.
    // focal is in pixels: a 480-pixel-high frame at fov 90 gives 0.5 * 480 / tan(45°) = 240.
    View(Camera const& c, int w, int h) : eye(c.eye), width(w), height(h) {
        forward = unit(c.target - c.eye);
        right = unit(cross(forward, {0, 1, 0}));
        up = cross(right, forward);
        focal = 0.5f * float(h) / std::tan(0.5f * c.fov * 3.14159265f / 180);
    }
    // Pixel position to a unit direction; image y grows downward, hence the minus on up.
    float3 ray(float px, float py) const {
        return unit(forward * focal + right * (px - 0.5f * float(width)) - up * (py - 0.5f * float(height)));
    }
    /// Pixel position and depth along the view axis; depth <= 0 behind the camera.
    void project(float3 x, float& px, float& py, float& depth) const {
        float3 const d = x - eye;
        depth = dot(d, forward);
        // Perspective divide by depth: a point straight ahead lands on the frame centre (width/2,
        // height/2), and py is flipped for the downward image y.
        px = 0.5f * float(width) + focal * dot(d, right) / depth;
        py = 0.5f * float(height) - focal * dot(d, up) / depth;
    }
};

// Unit direction toward the light, shared by the colliders, cloth, strands and particles.
float3 const kLight = unit({0.45f, 0.85f, 0.35f});

Rgb colliderColour(Collider const& c, float3 p) {
    switch (c.kind) {
    case Collider::Kind::Ground: {
        // A soft checker of 0.25 m squares.
        bool const odd = (int(std::floor(p.x * 4)) + int(std::floor(p.z * 4))) & 1;
        // odd is the parity of the sum of the cell indices, so neighbouring squares alternate;
        // floor keeps cells the same size on both sides of zero.
        return odd ? Rgb{0.32f, 0.34f, 0.38f} : Rgb{0.40f, 0.42f, 0.46f};
    }
    case Collider::Kind::Sphere: return {0.75f, 0.30f, 0.22f};
    case Collider::Kind::Box: return {0.25f, 0.45f, 0.75f};
    case Collider::Kind::Funnel: return {0.55f, 0.55f, 0.50f};
    }
    // Reached only for a kind the switch does not list.
    return {1, 1, 1};
}

} // namespace

// The header count is summed over the position blocks and the rows index velocities with the same
// block and index, so velocities must have the same blocks and sizes. Returns false when the file
// cannot be opened or closing it fails.
bool writeParticlesPly(std::string const& path, Blocks<float3> const& positions, Blocks<float3> const& velocities) {
    std::size_t count = 0;
    for (auto const& a : positions.arrays) count += a.size();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f,
                 "ply\nformat binary_little_endian 1.0\nelement vertex %zu\nproperty float x\nproperty float y\n"
                 "property float z\nproperty float vx\nproperty float vy\nproperty float vz\nend_header\n",
                 count);
    // One buffer reused per block, so each block's rows go out in a single fwrite.
    std::vector<float> row;
    for (std::size_t b = 0; b < positions.arrays.size(); ++b) {
        row.clear();
        for (std::size_t i = 0; i < positions.arrays[b].size(); ++i) {
            float3 const p = positions.arrays[b][i], v = velocities.arrays[b][i];
            row.insert(row.end(), {p.x, p.y, p.z, v.x, v.y, v.z});
        }
        std::fwrite(row.data(), sizeof(float), row.size(), f);
    }
    return std::fclose(f) == 0;
}

bool writeClothPly(std::string const& path, Cloth const& cloth) {
    auto const& x = cloth.positions();
    auto const& v = cloth.velocities();
    auto const& tri = cloth.triangles();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f,
                 "ply\nformat binary_little_endian 1.0\nelement vertex %zu\nproperty float x\nproperty float y\n"
                 "property float z\nproperty float vx\nproperty float vy\nproperty float vz\nelement face %zu\n"
                 "property list uchar int vertex_indices\nend_header\n",
                 x.size(), tri.size() / 3);
    for (std::size_t i = 0; i < x.size(); ++i) {
        float const row[6] = {x[i].x, x[i].y, x[i].z, v[i].x, v[i].y, v[i].z};
        std::fwrite(row, sizeof(float), 6, f);
    }
    // Writes tri.size() / 3 faces, the count in the header, ignoring leftover indices; each face
    // is a uchar 3 then three int32 as declared.
    for (std::size_t t = 0; t + 2 < tri.size(); t += 3) {
        unsigned char const three = 3;
        int32_t const corners[3] = {int32_t(tri[t]), int32_t(tri[t + 1]), int32_t(tri[t + 2])};
        std::fwrite(&three, 1, 1, f);
        std::fwrite(corners, sizeof(int32_t), 3, f);
    }
    return std::fclose(f) == 0;
}

bool writeStrandsPly(std::string const& path, Strands const& strands) {
    auto const& x = strands.positions();
    auto const& v = strands.velocities();
    // The header counts only segments that have not failed, and the loop below skips failed ones,
    // so the two agree.
    std::size_t const edges = strands.segmentCount() - strands.failedCount();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f,
                 "ply\nformat binary_little_endian 1.0\nelement vertex %zu\nproperty float x\nproperty float y\n"
                 "property float z\nproperty float vx\nproperty float vy\nproperty float vz\nelement edge %zu\n"
                 "property int vertex1\nproperty int vertex2\nend_header\n",
                 x.size(), edges);
    for (std::size_t i = 0; i < x.size(); ++i) {
        float const row[6] = {x[i].x, x[i].y, x[i].z, v[i].x, v[i].y, v[i].z};
        std::fwrite(row, sizeof(float), 6, f);
    }
    for (std::size_t s = 0; s < strands.segmentCount(); ++s) {
        if (strands.failed()[s]) continue;
        auto const ends = strands.segment(s);
        int32_t const pair[2] = {int32_t(ends[0]), int32_t(ends[1])};
        std::fwrite(pair, sizeof(int32_t), 2, f);
    }
    return std::fclose(f) == 0;
}

namespace {

/// Strands: every segment that has not failed as a one-pixel line into the depth buffer,
/// green at the root turning to straw at the tip, shaded by how it faces the light.
void drawStrands(Strands const& strands, View const& view, Image& image, std::vector<float>& depth) {
    auto const& x = strands.positions();
    auto const& offsets = strands.strandOffsets();
    int const width = image.width(), height = image.height();
    for (std::size_t j = 0; j + 1 < offsets.size(); ++j) {
        // Strand j holds points offsets[j] to offsets[j+1] - 1, so count is its number of
        // segments.
        float const count = float(offsets[j + 1] - offsets[j] - 1);
        for (uint32_t a = offsets[j]; a + 1 < offsets[j + 1]; ++a) {
            // Strands before j have offsets[j] - j segments, so segment a of strand j is a - j.
            // Example: strands of 5 and 4 points give offsets 0, 5, 9; point 6 of strand 1 starts
            // segment 6 - 1 = 5.
            if (strands.failed()[a - j]) continue;
            float ax, ay, az, bx, by, bz;
            view.project(x[a], ax, ay, az);
            view.project(x[a + 1], bx, by, bz);
            // Both ends must lie in front of the 0.05 near distance; there is no clipping, so a
            // segment crossing it is dropped whole.
            if (!(az > 0.05f && bz > 0.05f)) continue;
            float3 const e = x[a + 1] - x[a];
            float const el = std::sqrt(dot(e, e));
            // facing is the sine of the angle between segment and light: 1 across the light, 0
            // along it.
            float const facing = el > 0 ? std::sqrt(std::max(0.0f, 1 - std::pow(dot(e, kLight) / el, 2.0f))) : 1;
            // h runs from 0 at the root segment toward 1 at the tip; the clamp keeps a one-segment
            // strand at h = 0.
            float const k = 0.45f + 0.55f * facing, h = float(a - offsets[j]) / std::max(count, 1.0f);
            Rgb const c{(0.25f + 0.55f * h) * k, (0.50f + 0.25f * h) * k, (0.15f + 0.15f * h) * k};
            // One sample per pixel along the longer screen axis plus both ends, so the line has no
            // gaps: ends 10 px apart in x and 3 in y give 10 steps, 11 samples.
            int const steps = std::max(1, int(std::ceil(std::max(std::fabs(bx - ax), std::fabs(by - ay)))));
            for (int i = 0; i <= steps; ++i) {
                float const t = float(i) / float(steps);
                int const px = int(std::floor(ax + (bx - ax) * t)), py = int(std::floor(ay + (by - ay) * t));
                if (px < 0 || py < 0 || px >= width || py >= height) continue;
                float const z = az + (bz - az) * t;
                std::size_t const at = std::size_t(py) * std::size_t(width) + std::size_t(px);
                // Strict test against what colliders, cloth and earlier segments wrote; nearer
                // wins.
                if (z >= depth[at]) continue;
                depth[at] = z;
                image.at(px, py) = c;
            }
        }
    }
}

} // namespace

Image render(Simulation const& sim, int width, int height) {
    Scene const& scene = sim.scene();
    View const view(scene.camera, width, height);
    float const t = sim.time();
    Image image(width, height);
    // Infinite depth means an empty pixel never hides anything.
    std::vector<float> depth(std::size_t(width) * std::size_t(height), std::numeric_limits<float>::infinity());

    // Colliders: sphere tracing the union of their distances, per pixel.
    auto sceneDistance = [&](float3 x, int& which) {
        // which keeps its old value when no collider beats infinity; with no colliders it stays
        // -1, the ray steps by infinity and ends at once, leaving sky.
        float best = std::numeric_limits<float>::infinity();
        for (std::size_t k = 0; k < scene.colliders.size(); ++k) {
            float const d = scene.colliders[k].distance(x, t);
            if (d < best) best = d, which = int(k);
        }
        return best;
    };
    // Rows split with grain size 4; each task writes only its own rows of image and depth, while
    // the lambda only reads the scene.
    tbb::parallel_for(tbb::blocked_range<int>(0, height, 4), [&](tbb::blocked_range<int> const& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y)
            for (int x = 0; x < width; ++x) {
                float3 const dir = view.ray(float(x) + 0.5f, float(y) + 0.5f);
                // Sky: a vertical gradient.
                float const up = 0.5f + 0.5f * dir.y;
                image.at(x, y) = {0.55f + 0.25f * up, 0.62f + 0.25f * up, 0.72f + 0.25f * up};
                float s = 0;
                int which = -1;
                // At most 96 steps and 12 units along the ray; a ray that reaches no surface
                // within those bounds keeps the sky colour.
                for (int step = 0; step < 96 && s < 12; ++step) {
                    float const d = sceneDistance(view.eye + dir * s, which);
                    // The hit tolerance grows with distance: 1e-3 at the eye, 0.011 at s = 10.
                    if (d < 1e-3f * (1 + s)) {
                        float3 const p = view.eye + dir * s;
                        float3 n;
                        // The winning collider is asked again at the hit point, this time for its
                        // normal n.
                        scene.colliders[std::size_t(which)].distance(p, t, &n);
                        float const diffuse = std::max(0.0f, dot(n, kLight));
                        Rgb const c = colliderColour(scene.colliders[std::size_t(which)], p);
                        float const k = 0.35f + 0.65f * diffuse;
                        // At s = 5, exp(-0.4) ≈ 0.67 of the surface colour stays and the rest
                        // comes from the sky already in the pixel.
                        float const fog = std::exp(-0.08f * s);
                        Rgb const sky = image.at(x, y);
                        image.at(x, y) = {c.r * k * fog + sky.r * (1 - fog), c.g * k * fog + sky.g * (1 - fog),
                                          c.b * k * fog + sky.b * (1 - fog)};
                        // Stores view-axis depth, the measure project() gives, so later passes can
                        // test against it.
                        depth[std::size_t(y) * std::size_t(width) + std::size_t(x)] = dot(p - view.eye, view.forward);
                        break;
                    }
                    // The minimum step keeps the march moving when d is tiny or negative.
                    s += std::max(d, 1e-3f);
                }
            }
    });

    // Cloth: shaded triangles into the depth buffer, a stripe every ten quads.
    if (Cloth const* cloth = sim.cloth()) {
        auto const& x = cloth->positions();
        auto const& tri = cloth->triangles();
        // Reads the vertices as a square grid of row by row to place each triangle's first vertex.
        // Example: 10000 vertices give row = 100; vertex 1234 is i = 34, j = 12, and (3 + 1) % 2
        // == 0 picks the first colour.
        unsigned const row = unsigned(std::lround(std::sqrt(double(x.size()))));
        for (std::size_t f = 0; f + 2 < tri.size(); f += 3) {
            float px[3], py[3], pz[3];
            bool visible = true;
            for (int k = 0; k < 3; ++k) {
                view.project(x[tri[f + std::size_t(k)]], px[k], py[k], pz[k]);
                visible = visible && pz[k] > 0.05f;
            }
            // A triangle with any corner at or behind the near distance is skipped whole.
            if (!visible) continue;
            float3 const a = x[tri[f]], b = x[tri[f + 1]], c = x[tri[f + 2]];
            float3 n = cross(b - a, c - a);
            float const nl = std::sqrt(dot(n, n));
            if (!(nl > 0)) continue;
            n = n * (1.0f / nl);
            // fabs lights both sides of the cloth alike.
            float const k = 0.35f + 0.65f * std::fabs(dot(n, kLight));
            unsigned const v0 = tri[f], i = row ? v0 % row : 0, j = row ? v0 / row : 0;
            bool const stripe = (i / 10 + j / 10) % 2 == 0;
            Rgb const base = stripe ? Rgb{0.20f, 0.52f, 0.55f} : Rgb{0.85f, 0.78f, 0.55f};
            // Signed doubled area in pixels; its sign follows the winding, and dividing the edge
            // functions by it makes all three weights non-negative inside for either winding.
            float const area = (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
            if (std::fabs(area) < 1e-12f) continue;
            // Pixel bounding box of the triangle, clamped to the frame.
            int const x0 = std::max(0, int(std::floor(std::min({px[0], px[1], px[2]}))));
            int const x1 = std::min(width - 1, int(std::ceil(std::max({px[0], px[1], px[2]}))));
            int const y0 = std::max(0, int(std::floor(std::min({py[0], py[1], py[2]}))));
            int const y1 = std::min(height - 1, int(std::ceil(std::max({py[0], py[1], py[2]}))));
            for (int yy = y0; yy <= y1; ++yy)
                for (int xx = x0; xx <= x1; ++xx) {
                    float const qx = float(xx) + 0.5f, qy = float(yy) + 0.5f;
                    float const w0 = ((px[1] - qx) * (py[2] - qy) - (px[2] - qx) * (py[1] - qy)) / area;
                    float const w1 = ((px[2] - qx) * (py[0] - qy) - (px[0] - qx) * (py[2] - qy)) / area;
                    float const w2 = 1 - w0 - w1;
                    if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                    // Depth interpolated with the screen-space weights.
                    float const z = w0 * pz[0] + w1 * pz[1] + w2 * pz[2];
                    std::size_t const at = std::size_t(yy) * std::size_t(width) + std::size_t(xx);
                    if (z >= depth[at]) continue;
                    depth[at] = z;
                    image.at(xx, yy) = {base.r * k, base.g * k, base.b * k};
                }
        }
    }

    if (Strands const* strands = sim.strands()) drawStrands(*strands, view, image, depth);

    // Particles: discs of the particle spacing, sorted far to near.
    struct Splat {
        float px, py, depth, speed;
    };
    std::vector<Splat> splats;
    splats.reserve(sim.particleCount());
    for (std::size_t b = 0; b < sim.positions().arrays.size(); ++b)
        for (std::size_t i = 0; i < sim.positions().arrays[b].size(); ++i) {
            Splat s;
            view.project(sim.positions().arrays[b][i], s.px, s.py, s.depth);
            float3 const v = sim.velocities().arrays[b][i];
            s.speed = std::sqrt(dot(v, v));
            if (s.depth > 0.05f) splats.push_back(s);
        }
    // Far to near, so nearer discs paint over farther ones; discs never write depth, they only
    // test against colliders, cloth and strands.
    std::sort(splats.begin(), splats.end(), [](Splat const& a, Splat const& b) { return a.depth > b.depth; });
    // Disc radius in world units from the volume per particle. Example: particleVolume 1e-6 gives
    // 0.0075; with focal 240 at depth 2 that is 0.9 pixel, and the 0.7-pixel floor keeps distant
    // particles visible.
    float const radiusWorld = 0.75f * std::cbrt(scene.particleVolume);
    bool const snow = scene.material.model == Material::Model::Snow;
    Rgb const base = snow ? Rgb{0.92f, 0.95f, 1.0f} : Rgb{0.85f, 0.70f, 0.45f};
    // The light in view coordinates with z toward the camera, matching the disc normals below.
    float3 const lightView{dot(kLight, view.right), dot(kLight, view.up), -dot(kLight, view.forward)};
    for (Splat const& s : splats) {
        float const r = std::max(0.7f, radiusWorld * view.focal / s.depth);
        int const x0 = std::max(0, int(s.px - r)), x1 = std::min(width - 1, int(s.px + r));
        int const y0 = std::max(0, int(s.py - r)), y1 = std::min(height - 1, int(s.py + r));
        // Fast particles are tinted warm.
        float const heat = std::min(1.0f, s.speed / 8.0f);
        // heat reaches 1 at speed 8; at speed 4 it is 0.5, red goes half way to 1 while green and
        // blue are cut by 20% and 35%.
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                float const u = (float(x) + 0.5f - s.px) / r, v = (float(y) + 0.5f - s.py) / r;
                float const q = u * u + v * v;
                // u and v are offsets from the disc centre in radii; q > 1 lies outside the disc.
                if (q > 1) continue;
                std::size_t const at = std::size_t(y) * std::size_t(width) + std::size_t(x);
                // Equal depth still draws; only a strictly nearer surface hides the disc.
                if (s.depth > depth[at]) continue;
                // The disc shaded as the sphere it stands for.
                float3 const n{u, -v, std::sqrt(1 - q)};
                // The normal uses -v because image y points down, and sqrt(1 - q) is the sphere's
                // bulge toward the camera.
                float const k = 0.4f + 0.6f * std::max(0.0f, dot(n, lightView));
                image.at(x, y) = {k * (base.r * (1 - heat) + 1.0f * heat), k * (base.g * (1 - 0.4f * heat)),
                                  k * (base.b * (1 - 0.7f * heat))};
            }
    }
    return image;
}

} // namespace Demo
