// The demo host: runs a complete MPM simulation through the library's public interface,
// as a simulation node of the framework would, and writes what it made.
//
//   mpm_demo [--scene snow|funnel|strands] [--frames N] [--particles N] [--threads N] [--out DIR]
//            [--reorder N] [--hashes] [--vdb]
//
// Each step bins the particles, splats mass, APIC momentum and stress onto the sparse
// grid, updates and collides the grid velocity, gathers velocity and affine matrix back,
// and updates the material; a cloth sheet or a field of strands, where the scene has one,
// runs on the mesh grid. Per frame it writes PLYs of the particles and of the cloth or the
// strands and a PNG render, and at the
// end a contact sheet and a summary of where the time went.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <tbb/global_control.h>

#include "examples/host/Output.h"
#include "examples/host/Simulation.h"
#ifdef MPM_DEMO_OPENVDB
#include "examples/host/VdbOutput.h"
#endif
#include "helio/RuntimeServices.h"
#include "korvex/Geometry.h"
#include "mpm/quadrature/SubdivQuadrature.h"

namespace {

// Settings read from the command line; any option left out keeps the default here. A frames value
// of -1 means the scene's own count, and a threads value of 0 leaves TBB's parallelism unlimited.
// Neither can be given on the command line, because parse requires at least 1 for both. No option
// sets width and height: they size each rendered frame, and half of each sizes a contact-sheet
// tile.
struct Options {
    std::string scene = "snow";
    int frames = -1; // the scene's own
    long particles = 200000;
    int threads = 0; // all
    std::string out = "out";
    bool hashes = false;
    bool vdb = false;
    int reorder = 10; // steps between reorders of the particle arrays; 0: never
    int width = 640, height = 360;
};

// Goes to stdout for --help and to stderr after an unknown option, so a bad command line shows the
// usage on the error stream.
void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: mpm_demo [options]\n"
                 "  --scene NAME      snow (default): snow dropped onto a sphere, ground and paddle,\n"
                 "                    and a cloth of 2 x 10^4 triangles draping over a second sphere\n"
                 "                    under a smaller block of snow\n"
                 "                    funnel: a sand column collapsing through a funnel\n"
                 "                    strands: sand falling onto 300 strands of 100 segments rooted\n"
                 "                    on the ground, a few of which tear (at most 3 x 10^4 grains)\n"
                 "  --frames N        frames to simulate (default: the scene's, 24)\n"
                 "  --particles N     about N particles (default 200000)\n"
                 "  --threads N       worker threads (default: all cores)\n"
                 "  --out DIR         output folder (default out)\n"
                 "  --reorder N       every N steps, put the particle arrays in the order of the\n"
                 "                    grid's bins (default 10; 0: never)\n"
                 "  --vdb             also write the grid's mass density per frame (density.NNNN.vdb)\n"
                 "  --hashes          print per frame a hash of everything the library wrote, to\n"
                 "                    check that two runs (thread counts, machines) agree bit for bit\n"
                 "  --help            this text\n");
}

/// Parses a whole decimal integer in [lo, hi].
bool integer(char const* text, long lo, long hi, long& value) {
    // Accepts only text that strtol consumes entirely and that falls in range. An empty string
    // fails because end stays at text, '12x' fails because *end is 'x', and out-of-range input
    // fails through ERANGE or the bounds. On failure, value is left untouched.
    char* end = nullptr;
    // strtol sets errno only on error, so a stale nonzero errno from an earlier call would
    // otherwise reject valid input.
    errno = 0;
    long const v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) return false;
    value = v;
    return true;
}

/// 0: run; 1: stop with success (help); 2: bad options.
int parse(int argc, char** argv, Options& o) {
    // Arguments are read left to right. Options that take a value consume the next argument
    // through ++i. If an option is repeated, the last value wins.
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        // Help stops parsing immediately, so options after it are not checked.
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 1;
        }
        if (arg == "--hashes") {
            o.hashes = true;
            continue;
        }
        // Without OpenVDB in the build, --vdb is rejected with code 2 instead of being silently
        // ignored, so a run never appears to have written density files it could not write.
        if (arg == "--vdb") {
#ifdef MPM_DEMO_OPENVDB
            o.vdb = true;
            continue;
#else
            std::fprintf(stderr, "mpm_demo: --vdb needs a build with OpenVDB (libopenvdb-dev)\n");
            return 2;
#endif
        }
        // Every remaining option takes a value. Anything that is not one of these six names is an
        // error, and so is a value-less flag written with a typo.
        bool const takesValue = arg == "--scene" || arg == "--frames" || arg == "--particles" || arg == "--threads" ||
                                arg == "--out" || arg == "--reorder";
        if (!takesValue) {
            std::fprintf(stderr, "mpm_demo: unknown option '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        // A value option given as the last argument has nothing to consume.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "mpm_demo: %s needs a value\n", arg.c_str());
            return 2;
        }
        char const* value = argv[++i];
        // n receives the parsed integer. The bounds depend on the option: particles 64 to
        // 20000000, reorder 0 to 100000, threads 1 to 256, frames 1 to 100000. For example,
        // '--frames 0' and '--threads 0' are both rejected.
        long n = 0;
        // The scene name must be one that Demo::sceneNames lists, and it is matched exactly, case
        // included.
        if (arg == "--scene") {
            auto const names = Demo::sceneNames();
            if (std::find(names.begin(), names.end(), value) == names.end()) {
                std::fprintf(stderr, "mpm_demo: unknown scene '%s' (snow, funnel or strands)\n", value);
                return 2;
            }
            o.scene = value;
        } else if (arg == "--out") {
            // An empty folder name is refused here, before any directory is created.
            if (!*value) {
                std::fprintf(stderr, "mpm_demo: --out needs a folder\n");
                return 2;
            }
            o.out = value;
        } else if (!integer(value, arg == "--particles" ? 64 : (arg == "--reorder" ? 0 : 1),
                            arg == "--particles" ? 20000000 : (arg == "--threads" ? 256 : 100000), n)) {
            std::fprintf(stderr, "mpm_demo: %s needs a whole number in range, not '%s'\n", arg.c_str(), value);
            return 2;
        } else if (arg == "--frames") {
            o.frames = int(n);
        } else if (arg == "--particles") {
            o.particles = n;
        } else if (arg == "--reorder") {
            o.reorder = int(n);
        } else {
            // Only --threads is left at this point, since the other three integer options were
            // matched above.
            o.threads = int(n);
        }
    }
    // Returning 0 means run with the options as filled in.
    return 0;
}

/// The quadrature rule of an n x n quad sheet (the control mesh of a cloth panel).
void quadratureSummary(unsigned n) {
    namespace G = Korvex::Geometry;
    // Builds an n x n quad sheet in memory, with (n + 1)^2 points and n^2 faces, then asks the
    // library for its subdivision quadrature rule.
    Korvex::Object sheet;
    G::addComponent(sheet, G::sPointComp, (n + 1) * (n + 1));
    Korvex::Object* faces = G::addComponent(sheet, G::sFaceComp, n * n);
    // offsets starts at 0 and gains an entry after each face, so face f's corners are
    // vertices[offsets[f]] up to vertices[offsets[f + 1]], four apiece.
    Helio::Array<uint32_t> vertices, offsets{0};
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) {
            // v is the lower-left corner in row-major numbering with n + 1 points per row. The
            // corners v, v + 1, v + n + 2, v + n + 1 go around the quad. With n = 2, quad (0, 0)
            // gets corners 0, 1, 4, 3.
            uint32_t const v = j * (n + 1) + i;
            for (uint32_t c : {v, v + 1, v + n + 2, v + n + 1}) vertices.push_back(c);
            offsets.push_back(uint32_t(vertices.size()));
        }
    G::setArrayProperty(*faces, G::sFaceVertex, vertices, G::sFaceComp);
    G::setArrayProperty(*faces, G::sFaceOffset, offsets, G::sFaceComp);
    Helio::RuntimeServices services;
    Tarnis::compute_subdiv_quadrature_rule(sheet, services);
    // If the rule produced no location component, weights stays empty and the summary reports 0
    // points and a total weight of 0.
    Korvex::Object const* points = G::getSubObject(sheet, "quadrature_location_component");
    Helio::Array<float> const weights =
        points ? G::readArrayProperty<float>(*points, "quadrature_weights") : Helio::Array<float>();
    double total = 0;
    for (float w : weights) total += double(w);
    std::printf("quadrature rule of the %u x %u cloth control mesh: %zu points, %u support regions, total weight %.4f\n",
                n, n, weights.size(), unsigned(G::getElementCount(sheet, "support_region_component")), total);
}

/// Prints a mesh-grid body's stage times: ns per item and step, and ms per step.
class StageTable {
public:
    // m_steps is clamped to at least 1 so a run with no steps does not divide by zero.
    // m_perItemStep turns seconds into nanoseconds per item per step; for example, 20000 triangles
    // over 100 steps makes 1 s read as 500 ns. It reads m_steps, which is initialised first only
    // because it is declared first below.
    StageTable(char const* title, char const* item, std::size_t items, std::size_t steps)
        : m_steps(double(std::max<std::size_t>(steps, 1))), m_perItemStep(1e9 / (double(items) * m_steps)) {
        std::printf("%s, ns per %s and step (ms per step):\n", title, item);
    }
    void line(char const* what, double seconds) const {
        // The first column divides by items and steps, the bracketed one by steps alone. Both
        // inputs are total seconds summed over the run.
        std::printf("  %-38s %8.1f  (%.3f ms)\n", what, seconds * m_perItemStep, 1e3 * seconds / m_steps);
    }
    /// The stages every mesh-grid body runs, with the names of its contact and collision.
    void stages(Demo::MeshGridTimes const& c, char const* contact, char const* collision) const {
        // Stages print in pipeline order. The caller supplies only the labels of the two stages
        // that differ between cloth and strands.
        line("mesh-grid topology", c.topology);
        line("mesh-grid mass and momentum", c.splat);
        line(contact, c.duplicates);
        line(collision, c.collide);
        line("mesh-grid gather", c.gather);
    }
    // Returns the clamped count, so averages taken with it are safe when no step ran.
    double steps() const { return m_steps; }

private:
    double m_steps, m_perItemStep;
};

/// The progress line on a terminal, at most five times a second.
void progress(int frame, int frames, std::size_t steps, std::size_t particles, double msPerStep, bool force = false) {
    // Both statics are set on the first call only. Because last starts at that moment, the first
    // unforced call prints nothing; later calls print at most every 200 ms unless force is set.
    // Output to a non-terminal never gets the line.
    static bool const terminal = isatty(fileno(stderr));
    static auto last = std::chrono::steady_clock::now();
    auto const now = std::chrono::steady_clock::now();
    if (!terminal || (!force && now - last < std::chrono::milliseconds(200))) return;
    last = now;
    int const width = 30;
    // Bar length scales frame to 30 characters, so frame 6 of 24 gives 7. %.*s prints that many
    // '#' and %*s pads the rest with spaces.
    int const done = frames > 0 ? frame * width / frames : width;
    std::fprintf(stderr, "\r  frame %3d/%d [%.*s%*s] step %6zu | %zu particles | %7.1f ms/step ", frame, frames, done,
                 "##############################", width - done, "", steps, particles, msPerStep);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes each frame's line reach a pipe or file as soon as it is printed, rather
    // than when the buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // a line per frame even into a pipe or a file
    Options o;
    // parse returns 1 for help, which exits 0; returns 2 for bad options, which exits 2; and
    // returns 0 to keep going.
    if (int const r = parse(argc, argv, o)) return r == 1 ? 0 : 2;
    // The global_control caps TBB only while it lives. Holding it in limit keeps the cap in force
    // until main returns.
    std::unique_ptr<tbb::global_control> limit;
    if (o.threads > 0)
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, std::size_t(o.threads));

    Demo::Scene scene;
    Demo::makeScene(o.scene, std::size_t(o.particles), scene);
    int const frames = o.frames > 0 ? o.frames : scene.frames;
    // Frame length comes from the scene's own frame count, so --frames changes how long the run
    // is, not the frame spacing. A 1 s scene of 24 frames run with --frames 48 simulates 2 s.
    float const frameTime = scene.seconds / float(scene.frames);
    std::error_code ec;
    // The error_code overload reports failure without throwing. A folder that already exists is
    // not an error.
    std::filesystem::create_directories(o.out, ec);
    if (ec) {
        std::fprintf(stderr, "mpm_demo: cannot create the output folder '%s': %s\n", o.out.c_str(), ec.message().c_str());
        return 1;
    }

    std::printf("scene '%s': %s\n", scene.name.c_str(), scene.description.c_str());
    std::printf("%zu particles, grid spacing %.4f m, %d frames of %.4f s, output in %s/\n", scene.positions.size(),
                double(scene.dx), frames, double(frameTime), o.out.c_str());
    if (scene.cloth.enabled)
        std::printf("cloth: %u x %u quads, %u triangles on the mesh grid\n", scene.cloth.quads, scene.cloth.quads,
                    2 * scene.cloth.quads * scene.cloth.quads);
    if (scene.strands.enabled)
        std::printf("strands: %u strands of %u segments (%u segments) on the mesh grid\n", scene.strands.strands,
                    scene.strands.segments, scene.strands.strands * scene.strands.segments);
    // The cloth scene reports its own quadrature numbers below, so the stand-alone 64 x 64 summary
    // runs only for the other scenes.
    if (!scene.cloth.enabled) quadratureSummary(64);

    Demo::Simulation sim(scene);
    if (Demo::Cloth const* cloth = sim.cloth())
        std::printf("mesh-grid samples of the cloth: %zu quadrature points of its control mesh on the limit surface "
                    "(%zu support regions, total weight %.4f), quadrature rule %.1f ms\n",
                    cloth->samplePositions().size(), cloth->supportRegions(), cloth->quadratureWeight(),
                    1e3 * cloth->quadratureSeconds());
    // Per-step counts of the cloth's mesh grid, summed over steps.
    double clothDuplicates = 0, clothContacts = 0, clothSnowNodes = 0, clothExchanges = 0;
    sim.reorderEvery(o.reorder);
    std::vector<Demo::Image> sheet;
    // Grabs every frames/6-th image, at least every frame. 24 frames keeps frames 4, 8, ..., 24; 3
    // frames keeps all three. The check at 549 also caps the sheet at six.
    int const sheetEvery = std::max(1, frames / 6);
    // The wall clock includes output and rendering, while stepSeconds below counts only sim.step,
    // so the two totals printed at the end differ by the I/O time.
    auto const start = std::chrono::steady_clock::now();
    double stepSeconds = 0;
    Demo::StepHashes hashes;
    // The entries accumulate over a frame's steps and are cleared after each frame's hash is
    // printed, so every hash covers one frame only.
    if (o.hashes) sim.recordHashes(&hashes);
    for (int frame = 1; frame <= frames; ++frame) {
        float const end = float(frame) * frameTime;
        // The 1e-7 slack stops float rounding of the frame end from adding one tiny extra step.
        // The dt of each step comes from stepToward with the frame's end time.
        while (sim.time() < end - 1e-7f) {
            float const dt = sim.stepToward(end);
            // Only the step itself is timed; the progress line and the cloth counters stay
            // outside.
            auto const t0 = std::chrono::steady_clock::now();
            if (!sim.step(dt)) {
                std::fprintf(stderr, "\nmpm_demo: the library refused a transfer at step %zu\n", sim.steps());
                return 1;
            }
            stepSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // These sums are divided by the step count at the end to give per-step averages.
            if (Demo::Cloth const* cloth = sim.cloth()) {
                clothDuplicates += double(cloth->duplicates());
                clothContacts += double(cloth->contacts());
                clothSnowNodes += double(sim.clothSnowNodes());
                clothExchanges += double(sim.clothSnowExchanges());
            }
            // Passes frame - 1 because the current frame is not finished. sim.steps() is at least
            // 1 here, since a step has just run.
            progress(frame - 1, frames, sim.steps(), sim.particleCount(), 1e3 * stepSeconds / double(sim.steps()));
        }
        char name[64];
        std::snprintf(name, sizeof(name), "/particles.%04d.ply", frame);
        // The writes are chained with &&, so after the first failure the remaining files of the
        // frame are skipped, and the run stops at 545.
        bool ok = Demo::writeParticlesPly(o.out + name, sim.positions(), sim.velocities());
        Demo::Image const image = Demo::render(sim, o.width, o.height);
        std::snprintf(name, sizeof(name), "/frame.%04d.png", frame);
        ok = ok && image.writePng(o.out + name);
        if (sim.cloth()) {
            std::snprintf(name, sizeof(name), "/cloth.%04d.ply", frame);
            ok = ok && Demo::writeClothPly(o.out + name, *sim.cloth());
        }
        if (sim.strands()) {
            std::snprintf(name, sizeof(name), "/strands.%04d.ply", frame);
            ok = ok && Demo::writeStrandsPly(o.out + name, *sim.strands());
        }
#ifdef MPM_DEMO_OPENVDB
        if (o.vdb) {
            std::snprintf(name, sizeof(name), "/density.%04d.vdb", frame);
            ok = ok && Demo::writeDensityVdb(o.out + name, sim);
        }
#endif
        if (!ok) {
            std::fprintf(stderr, "\nmpm_demo: cannot write into '%s'\n", o.out.c_str());
            return 1;
        }
        if (frame % sheetEvery == 0 && sheet.size() < 6) sheet.push_back(image);
        auto const p = sim.momentum();
        // Blanks the progress line on stderr before the frame line goes to stdout, so the two do
        // not share a terminal row.
        if (isatty(fileno(stderr))) std::fprintf(stderr, "\r%*s\r", 100, "");
        std::printf("  frame %3d  t %.3f s  %4zu steps  mass %.4f kg (grid %.4f)  momentum (%+.4f, %+.4f, %+.4f) kg m/s"
                    "  %zu particles in contact\n",
                    frame, double(sim.time()), sim.steps(), sim.particleMass(), sim.lastGridMass(), p[0], p[1], p[2],
                    sim.contacts());
        if (Demo::Cloth const* cloth = sim.cloth()) {
            auto const q = cloth->momentum();
            std::printf("             cloth mass %.4f kg (grid %.4f)  momentum (%+.4f, %+.4f, %+.4f) kg m/s  "
                        "%zu nodes, %zu duplicates, %zu in collider contact, %zu nodes in snow (%zu exchanged "
                        "momentum)\n",
                        cloth->mass(), cloth->gridMass(), q[0], q[1], q[2], cloth->nodes(), cloth->duplicates(),
                        cloth->contacts(), sim.clothSnowNodes(), sim.clothSnowExchanges());
        }
        if (Demo::Strands const* strands = sim.strands())
            std::printf("             strands mass %.4f kg (grid %.4f)  %zu nodes, %zu duplicates, %zu in collider "
                        "contact, %zu nodes in sand  %zu segments failed\n",
                        strands->mass(), strands->gridMass(), strands->nodes(), strands->duplicates(),
                        strands->contacts(), strands->sandNodes(), strands->failedCount());
        if (o.hashes) {
            std::printf("             hash %016llx of the %zu library calls of the frame's steps\n",
                        static_cast<unsigned long long>(hashes.combined()), hashes.entries.size());
            hashes.entries.clear();
        }
        // A forced update at the end of each frame shows the completed frame even inside the 200
        // ms throttle window.
        progress(frame, frames, sim.steps(), sim.particleCount(), 1e3 * stepSeconds / double(sim.steps()), true);
    }
    if (isatty(fileno(stderr))) std::fprintf(stderr, "\n");

    // Contact sheet: up to six frames at half size, three across.
    if (!sheet.empty()) {
        // At most three tiles across, with rows rounded up. Six images make 3 x 2, and four make 3
        // x 2 with image 3 at column 0 of the second row.
        int const w = o.width / 2, h = o.height / 2, across = std::min<int>(3, int(sheet.size()));
        int const down = (int(sheet.size()) + across - 1) / across;
        Demo::Image contact(w * across, h * down, {0.1f, 0.1f, 0.1f});
        for (std::size_t k = 0; k < sheet.size(); ++k) contact.paste(sheet[k], 2, int(k) % across * w, int(k) / across * h);
        contact.writePng(o.out + "/contact_sheet.png");
    }

    double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A factor turning summed seconds into nanoseconds per particle and step. It uses the final
    // particle count and at least one step.
    double const perParticleStep = 1e9 / (double(sim.particleCount()) * double(std::max<std::size_t>(sim.steps(), 1)));
    std::printf("\n%zu steps in %.1f s (%.1f ms per step, %.0f ns per particle and step)\n", sim.steps(), wall,
                1e3 * stepSeconds / double(std::max<std::size_t>(sim.steps(), 1)), stepSeconds * perParticleStep);
    std::printf("time per step, ns per particle:\n");
    // The strands part is skipped when there are no strands, and the three cloth-only parts are
    // skipped when there is no cloth, so scenes print only the parts they run.
    for (int part = 0; part < Demo::StepTimes::kParts; ++part)
        if ((part != Demo::StepTimes::StrandsStep || sim.strands()) &&
            ((part != Demo::StepTimes::ClothStep && part != Demo::StepTimes::RelativePosition &&
              part != Demo::StepTimes::SnowClothExchange) ||
             sim.cloth()))
            std::printf("  %-28s %8.1f\n", Demo::StepTimes::name(part), sim.times().seconds[std::size_t(part)] * perParticleStep);
    // The reorder share is printed only when reordering was enabled and some step time was
    // measured, which avoids dividing by zero.
    if (o.reorder > 0 && stepSeconds > 0)
        std::printf("particle reorder every %d steps: %.1f%% of the step time\n", o.reorder,
                    100.0 * sim.times().seconds[Demo::StepTimes::Reorder] / stepSeconds);
    if (Demo::Cloth const* cloth = sim.cloth()) {
        StageTable const table("cloth", "triangle", cloth->triangleCount(), sim.steps());
        // The clamped step count from the table, so the per-step averages below stay finite.
        double const steps = table.steps();
        table.stages(cloth->times(), "mesh-grid duplicate contact (with snow)", "mesh-grid node and vertex collision");
        table.line("constraints, samples (host)", cloth->times().host);
        table.line("relative-position splat (snow grid)", sim.times().seconds[Demo::StepTimes::RelativePosition]);
        table.line("snow-cloth exchange (host)", sim.times().seconds[Demo::StepTimes::SnowClothExchange]);
        std::printf("  %-38s %8.1f ms, once for %zu points\n", "mesh-grid samples: quadrature rule",
                    1e3 * cloth->quadratureSeconds(), cloth->samplePositions().size());
        std::printf("cloth, per step: %.0f mesh-grid duplicates, %.0f in collider contact, %.0f nodes in snow, %.0f of "
                    "them exchanging momentum with it (last step: %zu nodes, %zu duplicates, %zu, %zu, %zu)\n",
                    clothDuplicates / steps, clothContacts / steps, clothSnowNodes / steps, clothExchanges / steps,
                    cloth->nodes(), cloth->duplicates(), cloth->contacts(), sim.clothSnowNodes(),
                    sim.clothSnowExchanges());
    }
    if (Demo::Strands const* strands = sim.strands()) {
        StageTable const table("strands", "segment", strands->segmentCount(), sim.steps());
        table.stages(strands->times(), "mesh-grid duplicate contact", "mesh-grid node collision");
        table.line("sand exchange, strand model (host)", strands->times().host);
        std::printf("strands, last step: %zu mesh-grid nodes, %zu duplicates, %zu duplicates in collider contact, "
                    "%zu nodes in sand, %zu of %zu segments failed\n",
                    strands->nodes(), strands->duplicates(), strands->contacts(), strands->sandNodes(),
                    strands->failedCount(), strands->segmentCount());
    }
    // Both the grid and particle masses come from the last step. The difference is relative to the
    // particle mass.
    std::printf("mass: particles %.6f kg, grid %.6f kg (relative difference %.2e)\n", sim.particleMass(),
                sim.lastGridMass(), std::fabs(sim.lastGridMass() - sim.particleMass()) / sim.particleMass());
    std::printf("momentum drift of the splat (grid against particles, largest relative): %.2e\n", sim.momentumDrift());
    std::printf("wrote %d frames (PLY and PNG%s%s) and contact_sheet.png to %s/\n", frames,
                sim.cloth() ? ", cloth PLY" : (sim.strands() ? ", strands PLY" : ""), o.vdb ? ", density VDB" : "", o.out.c_str());
    return 0;
}
