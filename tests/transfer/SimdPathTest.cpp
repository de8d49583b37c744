// The vector paths against the baseline path, bit for bit: every path this machine runs
// gives the baseline's results, on clouds whose bins hold every batch size and with
// inactive records between active ones; and the path switch refuses what it cannot run.
#include <gtest/gtest.h>

#include <vector>

#include "mpm/transfer/SimdPath.h"
#include "tests/transfer/TransferScene.h"

namespace {

using namespace TestSupport;
using R = float;
using Tarnis::SimdPath;

constexpr SimdPath kPaths[] = {SimdPath::Baseline, SimdPath::Avx2, SimdPath::Avx512};

/// Runs f() with `path` active, then restores the path that was active.
template <class F>
void onPath(SimdPath path, F&& f) {
    SimdPath const before = Tarnis::activeSimdPath();
    ASSERT_TRUE(Tarnis::setSimdPath(path));
    f();
    Tarnis::setSimdPath(before);
}

/// Velocities and affine matrices of an APIC gather of a random channel, flattened.
struct Gathered {
    std::vector<Vec<R>> velocity;
    std::vector<Mat<R>> affine;
};

Gathered apicGather(Scene<R>& s, GridChannel<Vec<R>> const& channel) {
    std::vector<Vec<R>> const v0(s.cloud.size(), Vec<R>{R(-7), R(-7), R(-7)});
    std::vector<Mat<R>> const a0(s.cloud.size(), Mat<R>::identity());
    BlockedData<Vec<R>> v(v0, s.cloud.blockSizes);
    BlockedData<Mat<R>> a(a0, s.cloud.blockSizes);
    EXPECT_TRUE(s.transfer.apicToParticles(channel, s.setup.grid, v.mutableView(), a.mutableView()));
    Gathered out;
    for (auto& block : v.blocks())
        for (std::size_t i = 0; i < block.size(); ++i) out.velocity.push_back(block[i]);
    for (auto& block : a.blocks())
        for (std::size_t i = 0; i < block.size(); ++i) out.affine.push_back(block[i]);
    return out;
}

TEST(SimdPath, EveryPathGivesTheBaselineBits) {
    for (int degree : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "degree " << degree);
        // Dense enough that bins hold many records (full batches and a remainder), with
        // inactive, refused and out-of-range particles among them.
        CloudShape shape;
        shape.lo = {-3, -3, -3};
        shape.hi = {3, 3, 3};
        shape.inactive = 0.2;
        Scene<R> s(randomCloud(41, 6000, shape), degree, 0.25f);
        ASSERT_TRUE(s.bin(degree));
        ASSERT_TRUE(s.splat(R(0)));
        GridChannel<Vec<R>> channel("velocity", Vec<R>{}, s.setup.grid);
        Random rng(5);
        fill(channel, s.setup.grid, [&](Node const&) {
            return Vec<R>{R(rng.uniform(-3, 3)), R(rng.uniform(-3, 3)), R(rng.uniform(-3, 3))};
        });

        Gathered baseline;
        onPath(SimdPath::Baseline, [&] { baseline = apicGather(s, channel); });
        std::size_t written = 0;
        for (Vec<R> const& v : baseline.velocity) written += v.x != R(-7) ? 1 : 0;
        EXPECT_GT(written, s.cloud.size() / 2);
        for (SimdPath path : kPaths) {
            if (!Tarnis::simdPathAvailable(path)) continue;
            SCOPED_TRACE(Tarnis::simdPathName(path));
            Gathered got;
            onPath(path, [&] { got = apicGather(s, channel); });
            EXPECT_TRUE(sameBits(got.velocity, baseline.velocity));
            EXPECT_TRUE(sameBits(got.affine, baseline.affine));
        }
    }
}

TEST(SimdPath, SwitchRefusesWhatItCannotRun) {
    EXPECT_TRUE(Tarnis::simdPathAvailable(SimdPath::Baseline));
    SimdPath const before = Tarnis::activeSimdPath();
    EXPECT_TRUE(Tarnis::simdPathAvailable(before));
    for (SimdPath path : kPaths) {
        EXPECT_EQ(Tarnis::setSimdPath(path), Tarnis::simdPathAvailable(path));
        EXPECT_EQ(Tarnis::activeSimdPath() == path, Tarnis::simdPathAvailable(path));
    }
    EXPECT_FALSE(Tarnis::setSimdPath(static_cast<SimdPath>(7)));
    Tarnis::setSimdPath(before);
    EXPECT_STREQ(Tarnis::simdPathName(SimdPath::Baseline), "baseline");
    EXPECT_STREQ(Tarnis::simdPathName(SimdPath::Avx2), "avx2");
    EXPECT_STREQ(Tarnis::simdPathName(SimdPath::Avx512), "avx512");
}

} // namespace
