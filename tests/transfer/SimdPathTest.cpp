// The vector paths against the baseline path, bit for bit: every path this machine runs
// gives the baseline's results, on clouds whose bins hold every batch size and with
// inactive records between active ones; and the path switch refuses what it cannot run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpm/transfer/SimdPath.h"
#include "tests/transfer/TransferScene.h"

namespace {

using namespace TestSupport;
using R = float;
using Tarnis::SimdPath;

// Both vector paths and the baseline itself are listed, so every loop over kPaths also checks the
// baseline against its own earlier run and skips whatever simdPathAvailable rejects on this
// machine.
constexpr SimdPath kPaths[] = {SimdPath::Baseline, SimdPath::Avx2, SimdPath::Avx512};

/// Runs f() with `path` active, then restores the path that was active.
template <class F>
void onPath(SimdPath path, F&& f) {
    // The path is read before switching so that later tests, and later paths in the same loop,
    // start from the path the process had.
    SimdPath const before = Tarnis::activeSimdPath();
    // If the switch is refused, the ASSERT fails the test and returns from onPath before f runs,
    // so the caller's outputs keep their defaults and the later size and bit checks fail too.
    ASSERT_TRUE(Tarnis::setSimdPath(path));
    f();
    // The result is not checked here because `before` was the active path a moment earlier.
    Tarnis::setSimdPath(before);
}

// Concatenates the blocks in block order, so entry g is the particle at global index g when blocks
// are laid out one after another.
template <class T>
std::vector<T> flatten(BlockedData<T>& data) {
    std::vector<T> out;
    for (auto& block : data.blocks())
        for (std::size_t i = 0; i < block.size(); ++i) out.push_back(block[i]);
    return out;
}

/// What the vector gathers wrote: APIC velocities and matrices, the interpolated channel,
/// and the FLIP velocities and PIC velocities, plain and (in float) masked.
template <class T>
struct Gathered {
    std::vector<Vec<T>> velocity;
    std::vector<Mat<T>> affine;
    std::vector<Vec<T>> interpolated;
    // flip and pic come from flipToParticles, maskedFlip and maskedPic from maskedFlipToParticles;
    // each pair starts from the same v0 and p0.
    std::vector<Vec<T>> flip, pic, maskedFlip, maskedPic;
};

// Every call reseeds Random(13), so each path gathers from identical inputs. Each gather writes
// its own fresh copies, so no gather's output feeds the next and a mismatch points at one gather.
template <class T>
Gathered<T> gatherAll(Scene<T>& s, GridChannel<Vec<T>> const& before, GridChannel<Vec<T>> const& after) {
    auto const& grid = s.setup.grid;
    std::size_t const n = s.cloud.size();
    std::vector<Vec<T>> v0(n), p0(n);
    std::vector<T> factors(n);
    std::vector<unsigned int> masks(n);
    Random rng(13);
    for (std::size_t g = 0; g < n; ++g) {
        v0[g] = {T(rng.uniform(-1, 1)), T(rng.uniform(-1, 1)), T(rng.uniform(-1, 1))};
        p0[g] = {T(rng.uniform(-1, 1)), T(rng.uniform(-1, 1)), T(rng.uniform(-1, 1))};
        factors[g] = T(rng.uniform(0, 2));
        // One particle in four gets an arbitrary 32-bit mask and the rest get all bits set, so
        // partial stencils sit among whole ones inside a batch.
        masks[g] = rng.below(4) == 0 ? uint32_t(rng.next()) : ~0u;
    }
    BlockedData<Vec<T>> v(v0, s.cloud.blockSizes), u(v0, s.cloud.blockSizes);
    // Starting at the identity lets expectGathersMatchTheBaseline count the matrices the APIC
    // gather actually overwrote.
    BlockedData<Mat<T>> a(std::vector<Mat<T>>(n, Mat<T>::identity()), s.cloud.blockSizes);
    BlockedData<T> f(factors, s.cloud.blockSizes);
    BlockedData<unsigned int> m(masks, s.cloud.blockSizes);
    Gathered<T> out;
    // The APIC gather reads `before`, the plain interpolation reads `after`, and both FLIP gathers
    // read both channels.
    EXPECT_TRUE(s.transfer.apicToParticles(before, grid, v.mutableView(), a.mutableView()));
    out.velocity = flatten(v);
    out.affine = flatten(a);
    EXPECT_TRUE(s.transfer.interpolateToParticles(after, grid, u.mutableView()));
    out.interpolated = flatten(u);
    // A default-constructed BlockRefs is passed as the rates argument of both FLIP calls,
    // identical on every path.
    auto const noRates = Tarnis::BlockRefs<Tarnis::PossiblyUniformIterator<T const>>{};
    BlockedData<Vec<T>> fv(v0, s.cloud.blockSizes), fp(p0, s.cloud.blockSizes);
    EXPECT_TRUE(s.transfer.flipToParticles(T(1), T(0.5), T(0.5), T(1), f.view(), noRates, before, after, grid,
                                           fv.mutableView(), fp.mutableView()));
    out.flip = flatten(fv);
    out.pic = flatten(fp);
    BlockedData<Vec<T>> mv(v0, s.cloud.blockSizes), mp(p0, s.cloud.blockSizes);
    // The scalar arguments match the plain FLIP call, so masked and plain results differ only by
    // the per-particle masks.
    EXPECT_TRUE(s.transfer.maskedFlipToParticles(T(1), T(0.5), T(0.5), T(1), m.uniformCapableView(), f.view(),
                                                 noRates, before, after, grid, mv.mutableView(), mp.mutableView()));
    out.maskedFlip = flatten(mv);
    out.maskedPic = flatten(mp);
    return out;
}

/// Every gather of a dense random cloud on every path against the baseline path.
template <class T>
void expectGathersMatchTheBaseline() {
    // Both usable degrees run, since each has its own stencil width and therefore its own batch
    // layout.
    for (int degree : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "degree " << degree << (std::is_same_v<T, float> ? ", float" : ", double"));
        // Dense enough that bins hold many records (full batches and a remainder), with
        // inactive, refused and out-of-range particles among them.
        CloudShape shape;
        shape.lo = {-3, -3, -3};
        shape.hi = {3, 3, 3};
        shape.inactive = 0.2;
        Scene<T> s(randomCloud(41, 6000, shape), degree, 0.25f);
        ASSERT_TRUE(s.bin(degree));
        // The splat activates the leaf tiles that the channels below are filled on and that the
        // gathers read.
        ASSERT_TRUE(s.splat(T(0)));
        GridChannel<Vec<T>> before("before", Vec<T>{}, s.setup.grid), after("after", Vec<T>{}, s.setup.grid);
        // One generator feeds both fills in sequence, so `before` and `after` hold different
        // values at the same node.
        Random rng(5);
        auto const draw = [&](Node const&) {
            return Vec<T>{T(rng.uniform(-3, 3)), T(rng.uniform(-3, 3)), T(rng.uniform(-3, 3))};
        };
        fill(before, s.setup.grid, draw);
        fill(after, s.setup.grid, draw);

        Gathered<T> baseline;
        onPath(SimdPath::Baseline, [&] { baseline = gatherAll(s, before, after); });
        std::size_t written = 0;
        // More than half of the affine matrices must differ from the identity; otherwise the paths
        // could agree only because nothing was written.
        for (Mat<T> const& a : baseline.affine) written += a == Mat<T>::identity() ? 0 : 1;
        EXPECT_GT(written, s.cloud.size() / 2);
        for (SimdPath path : kPaths) {
            if (!Tarnis::simdPathAvailable(path)) continue;
            SCOPED_TRACE(Tarnis::simdPathName(path));
            Gathered<T> got;
            onPath(path, [&] { got = gatherAll(s, before, after); });
            // sameBits compares the stored bits, so even a last-bit rounding difference from a
            // different summation order fails.
            EXPECT_TRUE(sameBits(got.velocity, baseline.velocity));
            EXPECT_TRUE(sameBits(got.affine, baseline.affine));
            EXPECT_TRUE(sameBits(got.interpolated, baseline.interpolated));
            EXPECT_TRUE(sameBits(got.flip, baseline.flip));
            EXPECT_TRUE(sameBits(got.pic, baseline.pic));
            EXPECT_TRUE(sameBits(got.maskedFlip, baseline.maskedFlip));
            EXPECT_TRUE(sameBits(got.maskedPic, baseline.maskedPic));
        }
    }
}

TEST(SimdPath, EveryPathGivesTheBaselineBits) {
    expectGathersMatchTheBaseline<float>();
    expectGathersMatchTheBaseline<double>();
}

/// Every voxel of the present leaf tiles, tile by tile.
template <class T>
std::vector<Vec<T>> voxels(GridChannel<Vec<T>>& channel, Grid const& grid) {
    std::vector<Vec<T>> out;
    forEachVoxel(channel, grid, [&](Node const&, Vec<T>& v) { out.push_back(v); });
    return out;
}

/// The momentum and stress splats of a dense random cloud on every path against the
/// baseline path.
template <class R>
void expectSplatsMatchTheBaseline() {
    SCOPED_TRACE((std::is_same_v<R, float> ? "float" : "double"));
    CloudShape shape;
    shape.lo = {-3, -3, -3};
    shape.hi = {3, 3, 3};
    shape.inactive = 0.2;
    Scene<R> s(randomCloud(43, 6000, shape), 2, 0.25f);
    ASSERT_TRUE(s.bin(2));
    ASSERT_TRUE(s.splat(R(0)));
    auto const& grid = s.setup.grid;
    std::size_t const n = s.cloud.size();
    Random rng(9);
    std::vector<Vec<R>> v(n);
    std::vector<Mat<R>> a(n), stress(n);
    std::vector<R> scale(n);
    std::vector<unsigned int> mask(n);
    for (std::size_t g = 0; g < n; ++g) {
        for (int c = 0; c < 3; ++c) {
            v[g][c] = R(rng.uniform(-2, 2));
            for (int k = 0; k < 3; ++k) {
                a[g].row[k][c] = R(rng.uniform(-1, 1));
                stress[g].row[k][c] = R(rng.uniform(-1, 1));
            }
        }
        // Scales in [-0.5, 2.5] include negative values and values near zero, not only positive
        // factors.
        scale[g] = R(rng.uniform(-0.5, 2.5));
        // Mostly whole stencils, some partial, so that batches are cut by masked records.
        mask[g] = rng.below(5) == 0 ? uint32_t(rng.next()) : ~0u;
    }
    BlockedData<Vec<R>> vd(v, s.cloud.blockSizes);
    BlockedData<Mat<R>> ad(a, s.cloud.blockSizes), sd(stress, s.cloud.blockSizes);
    BlockedData<R> scaleData(scale, s.cloud.blockSizes);
    BlockedData<unsigned int> maskData(mask, s.cloud.blockSizes);
    // Views are built once and reused by every path's run, so all paths read the same scale and
    // mask data.
    auto const scales = scaleData.uniformCapableView();
    auto const masks = maskData.uniformCapableView();

    // Each splat on a fresh channel (the adding ones on a channel that holds a first sum).
    auto const run = [&] {
        std::vector<std::vector<Vec<R>>> out;
        auto splat = [&](auto&& call) {
            // A new channel per splat keeps one splat's sum out of the next splat's result.
            GridChannel<Vec<R>> c("c", Vec<R>{}, grid);
            // The starting value depends on the node, so a voxel that a path skipped or added
            // twice shows up in the comparison.
            fill(c, grid, [](Node const& node) { return Vec<R>{R(node[0]), R(0.5), R(-node[2])}; });
            EXPECT_TRUE(call(c));
            out.push_back(voxels(c, grid));
        };
        // This call and the next differ only in their last scalar (0.5, then 0), so both variants
        // of the momentum splat are compared.
        splat([&](auto& c) { return s.transfer.splatApicMomentum(s.views->mass, vd.view(), ad.view(), grid, c, R(0.5)); });
        splat([&](auto& c) { return s.transfer.splatApicMomentum(s.views->mass, vd.view(), ad.view(), grid, c, R(0)); });
        splat([&](auto& c) {
            return s.transfer.splatMaskedApicMomentum(s.views->mass, vd.view(), ad.view(), masks, grid, c, R(0.5));
        });
        splat([&](auto& c) { return s.transfer.splatStress(sd.view(), grid, c, R(0.5)); });
        // The stress overload with a leading factor and a pointer to per-particle scales is run
        // here beside the plain one above.
        splat([&](auto& c) { return s.transfer.splatStress(R(2), sd.view(), grid, c, &scales, R(0)); });
        splat([&](auto& c) { return s.transfer.splatMaskedStress(R(2), sd.view(), masks, grid, c, &scales, R(0.5)); });
        return out;
    };
    std::vector<std::vector<Vec<R>>> baseline;
    onPath(SimdPath::Baseline, [&] { baseline = run(); });
    for (SimdPath path : kPaths) {
        if (!Tarnis::simdPathAvailable(path)) continue;
        SCOPED_TRACE(Tarnis::simdPathName(path));
        std::vector<std::vector<Vec<R>>> got;
        onPath(path, [&] { got = run(); });
        // Both runs perform the same six splats, so the sizes can differ only if a run stopped
        // early on a failed splat.
        ASSERT_EQ(got.size(), baseline.size());
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(sameBits(got[k], baseline[k])) << "splat " << k;
    }
}

TEST(SimdPath, EveryPathGivesTheBaselineBitsForTheSplats) {
    expectSplatsMatchTheBaseline<float>();
    expectSplatsMatchTheBaseline<double>();
}

TEST(SimdPath, EveryPathBinsAsTheBaseline) {
    // Positions at the edges of the handled range and of float precision beside a random
    // cloud with NaN, infinite and far-out coordinates, refused and inactive particles.
    Cloud cloud = randomCloud(47, 3000);
    // Nine extra particles with z = -x, so both signs appear on two axes; each is active, not
    // excluded, mass 1 and lower and upper 0.5.
    for (float v : {-6.1e8f * 0.37f, 6.1e8f * 0.37f, 2.2e8f, -2.2e8f, 16777216.0f, -0.5f, 0.5f, -1e-30f, 1.25f}) {
        cloud.positions.push_back({v, 0.1f, -v});
        cloud.mass.push_back(1.0);
        cloud.active.push_back(true);
        cloud.exclude.push_back(false);
        cloud.lower.push_back(0.5);
        cloud.upper.push_back(0.5);
        // The last block grows with each appended particle, so the block sizes still sum to the
        // array length.
        cloud.blockSizes.back() += 1;
    }
    for (int degree : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "degree " << degree);
        auto const records = [&](SimdPath path) {
            std::vector<Tarnis::BinRecord> out;
            // The Scene is built and binned inside onPath, so binning itself runs on the requested
            // path.
            onPath(path, [&] {
                Scene<R> s(cloud, degree, 0.37f);
                EXPECT_TRUE(s.bin(degree));
                out.assign(s.transfer.bins.records.begin(), s.transfer.bins.records.end());
            });
            return out;
        };
        std::vector<Tarnis::BinRecord> const baseline = records(SimdPath::Baseline);
        // At least half of the cloud must produce records, so the comparison covers real binning
        // work.
        EXPECT_GT(baseline.size(), cloud.size() / 2);
        for (SimdPath path : kPaths) {
            if (!Tarnis::simdPathAvailable(path)) continue;
            SCOPED_TRACE(Tarnis::simdPathName(path));
            std::vector<Tarnis::BinRecord> const got = records(path);
            ASSERT_EQ(got.size(), baseline.size());
            for (std::size_t r = 0; r < got.size(); ++r) {
                Tarnis::BinRecord const &a = got[r], &b = baseline[r];
                // The offsets are compared with memcmp, so signed zeros and NaN payloads must
                // match bit for bit.
                ASSERT_TRUE(a.particle == b.particle && std::memcmp(&a.offset, &b.offset, sizeof a.offset) == 0 &&
                            a.origin == b.origin && a.packedBase == b.packedBase)
                    << "record " << r;
            }
        }
    }
}

TEST(SimdPath, SwitchRefusesWhatItCannotRun) {
    // The baseline must always be available, and so must the path active at start.
    EXPECT_TRUE(Tarnis::simdPathAvailable(SimdPath::Baseline));
    SimdPath const before = Tarnis::activeSimdPath();
    EXPECT_TRUE(Tarnis::simdPathAvailable(before));
    for (SimdPath path : kPaths) {
        // setSimdPath returns true exactly when the path is available.
        EXPECT_EQ(Tarnis::setSimdPath(path), Tarnis::simdPathAvailable(path));
        // The active path changes to `path` only when the switch succeeded.
        EXPECT_EQ(Tarnis::activeSimdPath() == path, Tarnis::simdPathAvailable(path));
    }
    // The value 7 matches none of the listed paths and must be refused.
    EXPECT_FALSE(Tarnis::setSimdPath(static_cast<SimdPath>(7)));
    Tarnis::setSimdPath(before);
    EXPECT_STREQ(Tarnis::simdPathName(SimdPath::Baseline), "baseline");
    EXPECT_STREQ(Tarnis::simdPathName(SimdPath::Avx2), "avx2");
    EXPECT_STREQ(Tarnis::simdPathName(SimdPath::Avx512), "avx512");
}

} // namespace
