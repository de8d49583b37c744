// Fuzz target: point binning, the mass, momentum and stress splats and the gathers.
// Positions come from the awkward corners of float (NaN, infinities, huge, denormal, all in
// one bin, none at all), block layouts are arbitrary (empty blocks, many small ones), and
// every per-particle view may be short by a block or an element. Each call must return
// what its contract says, and a refused call must leave its outputs bit for bit as they were.
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/support/Grids.h"

namespace FuzzSupport {
namespace {

using namespace TestSupport;
using Korvex::Math::float3;
using Tarnis::BlockId;

template <class T>
using Blocked = BlockedData<T>;

/// How a per-particle view relates to the binned layout.
enum class Fit { Same, ShortElement, ShortBlock };

// One byte in 16 picks each misfit: 14 gives ShortElement, 15 gives ShortBlock, and the other 14
// residues give Same, so most views fit.
Fit pickFit(FuzzInput& in) {
    uint8_t const b = in.byte() % 16;
    return b == 14 ? Fit::ShortElement : b == 15 ? Fit::ShortBlock : Fit::Same;
}

/// The layout `sizes` made short by one element or one block (when it can be).
std::vector<std::size_t> fitted(std::vector<std::size_t> sizes, Fit fit) {
    // ShortBlock drops the last block even when it is empty. ShortElement takes one element from
    // the last non-empty block, so {3,0} becomes {2,0}, and a layout with no elements comes back
    // unchanged.
    if (fit == Fit::ShortBlock && !sizes.empty()) sizes.pop_back();
    if (fit == Fit::ShortElement)
        for (std::size_t b = sizes.size(); b-- > 0;)
            if (sizes[b] > 0) {
                --sizes[b];
                break;
            }
    return sizes;
}

/// True when a view of layout `view` covers the binned layout `binned` (every block, no
/// fewer elements).
bool covers(std::vector<std::size_t> const& view, std::vector<std::size_t> const& binned) {
    // Extra blocks or longer blocks still cover. An empty binned layout is covered by any view,
    // which is how a transfer that refused to bin is modelled below.
    if (view.size() < binned.size()) return false;
    for (std::size_t k = 0; k < binned.size(); ++k)
        if (view[k] < binned[k]) return false;
    return true;
}

template <class T>
std::vector<T> spread(std::vector<T> const& values, std::vector<std::size_t> const& sizes) {
    // Keeps as many leading values as the layout holds; e.g. 5 values over {2,2} keep the first 4.
    // resize pads with default values if the layout holds more than the values given.
    std::size_t total = 0;
    for (std::size_t s : sizes) total += s;
    std::vector<T> out(values.begin(), values.begin() + std::min(values.size(), total));
    out.resize(total);
    return out;
}

template <class T>
std::vector<uint8_t> bytesOf(Blocked<T>& data) {
    // Concatenates the raw bytes of each non-empty block in block order, so two outputs compare
    // bit for bit, including NaN payloads.
    std::vector<uint8_t> out;
    for (auto const& b : data.blocks()) {
        if (b.size() == 0) continue;
        uint8_t const* p = reinterpret_cast<uint8_t const*>(b.data());
        out.insert(out.end(), p, p + b.size() * sizeof(T));
    }
    return out;
}

template <class T>
std::vector<uint8_t> bitsOf(GridChannel<T> const& channel, Grid const& grid) {
    // Comparing bytes rather than values lets a NaN compare equal to itself, which == on T would
    // not.
    std::vector<T> values = channelBits(channel, grid);
    std::vector<uint8_t> out(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

/// Every present leaf tile carries storage in `channel` (a splat that returned true wrote
/// all of them).
template <class T>
bool everyTileStored(GridChannel<T> const& channel, Grid const& grid) {
    // Only leaf tiles marked present are checked; absent tiles may legitimately have no storage.
    for (std::size_t t = 0; t < grid.tileCount(kLeafLevel); ++t) {
        KVX::TileTree3D::TreeIndex const index{t, kLeafLevel};
        if (grid.tile(index).present && const_cast<GridChannel<T>&>(channel).tileData(index).empty()) return false;
    }
    return true;
}

/// Fills an output with a marker byte pattern (0x7f...) that no gather writes here.
template <class T>
void mark(Blocked<T>& data) {
    // Every byte of every element becomes 0x7f; checkGatherOutput treats an element still equal to
    // this pattern as untouched.
    for (auto& b : data.blocks())
        if (b.size() > 0) std::memset(b.data(), 0x7f, b.size() * sizeof(T));
}

/// A gather keeps every element outside `written` and overwrites every element in it.
template <class T>
void checkGatherOutput(Blocked<T>& out, std::set<std::pair<uint32_t, uint32_t>> const& written, char const* what) {
    // `written` holds (block, index) pairs; an element must still hold the marker exactly when its
    // pair is absent from the set.
    std::vector<uint8_t> marker(sizeof(T), 0x7f);
    auto& blocks = out.blocks();
    for (uint32_t b = 0; b < blocks.size(); ++b)
        for (uint32_t i = 0; i < blocks[b].size(); ++i) {
            bool const kept = std::memcmp(&blocks[b][i], marker.data(), sizeof(T)) == 0;
            bool const shouldWrite = written.count({b, i}) != 0;
            check(kept != shouldWrite, std::string(what) + (kept ? ": element of an active record not written"
                                                                 : ": element without an active record written"));
        }
}

template <class Real>
void run(FuzzInput& in) {
    using Vec = Korvex::Math::Vec3<Real>;
    using Mat = Korvex::Math::Mat3<Real>;
    using Transfer = Tarnis::KvxTransfer<Tarnis::GridTraits, Real>;

    // Three of the eight entries (0, 3, -1) are degrees that binPoints must refuse.
    static int const degrees[] = {1, 2, 2, 1, 0, 3, -1, 2};
    int const degree = degrees[in.byte() % 8];
    // Voxel sizes span 1e-6 to 1e6, so positions land in very few or very many cells.
    static float const voxels[] = {1.0f, 0.5f, 0.1f, 1e6f, 1e-6f, 3.0f};
    float const voxel = voxels[in.byte() % 6];

    // Positions: around one point (all in one bin) or anywhere in float.
    std::size_t const n = in.range(0, 48);
    // With oneBin, each coordinate has a 7-in-8 chance of being the shared centre plus a small
    // offset; the rest come from interestingFloat.
    bool const oneBin = in.boolean();
    float3 const centre{in.plainFloat(40.0f), in.plainFloat(40.0f), in.plainFloat(40.0f)};
    std::vector<float3> positions(n);
    for (auto& p : positions)
        for (int a = 0; a < 3; ++a) p[a] = oneBin && in.byte() % 8 != 0 ? centre[a] + in.plainFloat(0.4f) : in.interestingFloat(30.0f);
    // Every per-particle view below is derived from this one layout, made short or left as it is.
    std::vector<std::size_t> const layout = in.blockLayout(n, 6);

    // The binning predicate and the activity flags, in the positions' layout or not.
    bool const usePredicate = in.boolean();
    Fit const predicateFit = usePredicate ? pickFit(in) : Fit::Same;
    std::vector<std::size_t> const predicateLayout = fitted(layout, predicateFit);
    // Values are drawn for all n particles whatever fit was picked, so later draws read the same
    // input bytes regardless of the fit.
    std::vector<bool> excludeValues(n), activeValues(n);
    std::vector<Real> lowerValues(n), upperValues(n);
    for (std::size_t g = 0; g < n; ++g) {
        excludeValues[g] = in.byte() % 8 == 0;
        // One draw in eight puts lower at -0.5 or upper at 1.0 instead of the usual values.
        lowerValues[g] = Real(in.byte() % 8 == 0 ? -0.5 : 0.5);
        upperValues[g] = Real(in.byte() % 8 == 0 ? 1.0 : in.interestingFloat(0.5f));
        activeValues[g] = in.byte() % 4 != 0;
    }
    Blocked<bool> excludeData(spread(excludeValues, predicateLayout), predicateLayout);
    Blocked<Real> lowerData(spread(lowerValues, predicateLayout), predicateLayout);
    Blocked<Real> upperData(spread(upperValues, predicateLayout), predicateLayout);
    auto const excludeView = excludeData.uniformCapableView();
    auto const lowerView = lowerData.uniformCapableView();
    auto const upperView = upperData.uniformCapableView();
    // A default-constructed predicate is kept when usePredicate is false.
    Tarnis::TransferShouldBin<Real> shouldBin;
    if (usePredicate) shouldBin = Tarnis::TransferShouldBin<Real>(excludeView, lowerView, upperView);

    uint8_t const activeMode = in.byte() % 4; // 0 null, 1 all active, 2 flags
    Fit const activeFit = activeMode >= 2 ? pickFit(in) : Fit::Same;
    std::vector<std::size_t> const activeLayout = fitted(layout, activeFit);
    Blocked<bool> activeData(spread(activeValues, activeLayout), activeLayout);
    Tarnis::ActiveParticleHandler active;
    // Modes 0 and 1 treat every particle as active (mode 0 by passing no handler); only modes 2
    // and 3 read the flags, so only they can be short.
    active.allActive = activeMode < 2;
    active.activeFlags = activeData.uniformCapableView();

    Blocked<float3> positionData(positions, layout);
    auto const positionView = positionData.view();

    GridSetup<Real> setup(voxel);
    Transfer transfer(2);

    // Binning: false, bins untouched, exactly for a bad degree or short predicate or flags.
    uint64_t const predicateCount = n - (predicateLayout == layout ? 0 : predicateFit == Fit::ShortBlock ? layout.back() : 1);
    uint64_t const activeCount = n - (activeLayout == layout ? 0 : activeFit == Fit::ShortBlock ? layout.back() : 1);
    // Binning must succeed exactly when the degree is 1 or 2 and every used view holds all n
    // particles.
    bool const binExpected = (degree == 1 || degree == 2) && (!usePredicate || predicateCount == n) &&
                             (activeMode < 2 || activeCount == n);
    bool const binned = transfer.binPoints(degree, setup.topology, positionView, shouldBin,
                                           activeMode == 0 ? nullptr : &active);
    check(binned == binExpected, "binPoints: result " + std::to_string(binned));
    // The degree is stored even when binPoints refuses.
    check(transfer.interpolationDegree() == degree, "binPoints: degree not stored");
    if (!binned) check(transfer.bins.records.empty() && transfer.binnedBlockSizes.empty(), "binPoints: refused but bins changed");
    // After a refusal the binned layout is empty. Every later covers() is then true, so later
    // results depend only on the degree.
    std::vector<std::size_t> const binnedLayout = binned ? layout : std::vector<std::size_t>{};
    if (binned) {
        check(transfer.binnedBlockSizes.size() == layout.size(), "binPoints: binned block count");
        for (std::size_t k = 0; k < layout.size(); ++k)
            check(transfer.binnedBlockSizes[k] == layout[k], "binPoints: binned block size");
    }

    // Particles with an active record: the ones every gather writes.
    std::set<std::pair<uint32_t, uint32_t>> writtenByGathers;
    std::vector<Real> massValues(n);
    // One mass in 16 is an interesting float; the rest lie in [0.25, 4.234] (0.25 + 255/64 at
    // most).
    for (auto& m : massValues) m = in.byte() % 16 == 0 ? Real(in.interestingFloat()) : Real(0.25 + in.byte() / 64.0);
    double expectedMass = 0;
    bool massIsPlain = true;
    // One draw in eight gives an arbitrary inactive scale; otherwise it is 0, 0.5 or 1.0.
    Real const inactiveScale = in.byte() % 8 == 0 ? Real(in.interestingFloat(1.0f)) : Real(in.byte() % 3) * Real(0.5);
    if (binned)
        for (auto const& r : transfer.bins.records) {
            // Excluded records add no mass and are never written by gathers. Active records add
            // their full mass, and inactive ones add it times inactiveScale.
            if (r.excluded()) continue;
            if (r.active()) writtenByGathers.insert({r.particle.block, r.particle.index});
            // Flat index = index plus the sizes of all earlier blocks; e.g. layout {3,2} and
            // record (1,1) give 4.
            std::size_t g = r.particle.index;
            for (uint32_t b = 0; b < r.particle.block; ++b) g += layout[b];
            check(g < n, "binPoints: record names a particle outside the view");
            expectedMass += double(massValues[g]) * (r.active() ? 1.0 : double(inactiveScale));
            massIsPlain &= std::isfinite(double(massValues[g]));
        }
    // A non-finite scale or mass turns off the total-mass comparison below.
    massIsPlain &= std::isfinite(double(inactiveScale));

    // Mass splat: false, grid untouched, for a bad degree or a mass view that does not cover.
    Fit const massFit = pickFit(in);
    std::vector<std::size_t> const massLayout = fitted(layout, massFit);
    Blocked<Real> massData(spread(massValues, massLayout), massLayout);
    bool const degreeOk = degree == 1 || degree == 2;
    TileSet const tilesBefore = leafTiles(setup.grid);
    bool const masked = in.boolean();
    // The mask is one value shared by every particle: either all bits set or a random word.
    unsigned const uniformMask = in.boolean() ? 0xFFFFFFFFu : in.u32();
    // The mask takes the mass layout, so it is short exactly when the mass view is.
    Blocked<unsigned> maskData(std::vector<unsigned>(n, uniformMask), massLayout);
    auto const maskView = maskData.uniformCapableView();
    bool const splatted = masked ? transfer.splatMaskedMass(massData.view(), maskView, setup.grid, setup.topology,
                                                            setup.mass, setup.object, inactiveScale)
                                 : transfer.splatMass(massData.view(), setup.grid, setup.topology, setup.mass,
                                                      setup.object, inactiveScale);
    // Either splat must succeed exactly when the degree is supported and the mass view covers the
    // binned layout.
    check(splatted == (degreeOk && covers(massLayout, binnedLayout)), "splatMass: result " + std::to_string(splatted));
    if (!splatted) {
        check(leafTiles(setup.grid) == tilesBefore, "splatMass: refused but tiles changed");
        // The remaining stages need a mass grid, so a refused splat ends the run.
        return;
    }
    check(everyTileStored(setup.mass, setup.grid), "splatMass: a leaf tile left without mass");
    check(everyTileStored(*setup.follower(), setup.grid), "splatMass: a follower channel lost a tile");
    // Totals are compared only for unmasked splats with finite masses and an inactive scale of 0,
    // 0.5 or 1.
    if (!masked && massIsPlain && (inactiveScale == Real(0) || inactiveScale == Real(0.5) || inactiveScale == Real(1))) {
        // Partition of unity: the grid holds every record's mass once.
        double total = 0;
        for (auto const& [node, m] : channelValues(setup.mass, setup.grid)) total += m;
        // Adding 1 to the magnitude makes the tolerance absolute (1e-4) for totals near zero and
        // relative for large ones.
        check(std::fabs(total - expectedMass) <= 1e-4 * (1 + std::fabs(expectedMass)),
              "splatMass: total mass " + std::to_string(total) + " vs " + std::to_string(expectedMass));
    }

    // Per-particle attributes for the momentum splats and gathers, each possibly short.
    std::vector<Vec> velocities(n);
    std::vector<Mat> affines(n);
    for (std::size_t g = 0; g < n; ++g)
        for (int c = 0; c < 3; ++c) {
            velocities[g][c] = Real(in.byte() % 16 == 0 ? in.interestingFloat() : in.plainFloat(2.0f));
            for (int k = 0; k < 3; ++k) affines[g].row[k][c] = Real(in.plainFloat(1.0f));
        }
    Fit const velocityFit = pickFit(in), affineFit = pickFit(in), outFit = pickFit(in);
    auto const velocityLayout = fitted(layout, velocityFit), affineLayout = fitted(layout, affineFit),
               outLayout = fitted(layout, outFit);
    Blocked<Vec> velocityData(spread(velocities, velocityLayout), velocityLayout);
    Blocked<Mat> affineData(spread(affines, affineLayout), affineLayout);
    bool const velocityCovers = covers(velocityLayout, binnedLayout), affineCovers = covers(affineLayout, binnedLayout),
               outCovers = covers(outLayout, binnedLayout);

    // The momentum channel starts as zero vectors. Whichever splat runs writes it, and the gathers
    // below read it.
    GridChannel<Vec> momentum("momentum", Vec{}, setup.grid);
    auto splatCheck = [&](char const* what, bool expected, auto&& call) {
        // The bitwise snapshot lets a refused splat be checked for leaving the channel exactly as
        // it was.
        std::vector<uint8_t> const before = bitsOf(momentum, setup.grid);
        bool const ok = call();
        check(ok == expected, std::string(what) + ": result " + std::to_string(ok));
        if (!ok) check(bitsOf(momentum, setup.grid) == before, std::string(what) + ": refused but channel changed");
        else check(everyTileStored(momentum, setup.grid), std::string(what) + ": a leaf tile left unwritten");
    };
    bool const massCovers = covers(massLayout, binnedLayout);
    // One byte picks one of four splats; splatStress needs only the affine view to cover.
    switch (in.byte() % 4) {
    case 0:
        splatCheck("splatPicMomentum", massCovers && velocityCovers, [&] {
            return transfer.splatPicMomentum(massData.view(), velocityData.view(), setup.grid, momentum, inactiveScale);
        });
        break;
    case 1:
        splatCheck("splatMaskedApicMomentum", massCovers && velocityCovers && affineCovers, [&] {
            return transfer.splatMaskedApicMomentum(massData.view(), velocityData.view(), affineData.view(), maskView,
                                                    setup.grid, momentum, inactiveScale);
        });
        break;
    case 2:
        splatCheck("splatStress", affineCovers, [&] {
            return transfer.splatStress(affineData.view(), setup.grid, momentum, inactiveScale);
        });
        break;
    default:
        splatCheck("splatApicMomentum", massCovers && velocityCovers && affineCovers, [&] {
            return transfer.splatApicMomentum(massData.view(), velocityData.view(), affineData.view(), setup.grid,
                                              momentum, inactiveScale);
        });
        break;
    }

    // Gathers: false with the output untouched for a short output; otherwise exactly the
    // elements of active records overwritten.
    auto gatherCheck = [&](char const* what, bool expected, auto& out, auto&& call) {
        // Marking before the snapshot makes untouched elements recognisable, both after a refusal
        // and after a partial write.
        mark(out);
        std::vector<uint8_t> const before = bytesOf(out);
        bool const ok = call();
        check(ok == expected, std::string(what) + ": result " + std::to_string(ok));
        if (!ok) check(bytesOf(out) == before, std::string(what) + ": refused but output changed");
        else checkGatherOutput(out, writtenByGathers, what);
    };
    // The zero arrays only size the outputs; mark overwrites their contents before each call.
    std::vector<Real> zeros(n);
    std::vector<Vec> zeroVecs(n);
    std::vector<Mat> zeroMats(n);
    Blocked<Real> scalarOut(spread(zeros, outLayout), outLayout);
    Blocked<Vec> vectorOut(spread(zeroVecs, outLayout), outLayout);
    Blocked<Mat> matrixOut(spread(zeroMats, outLayout), outLayout);
    // All three gathers share outLayout, so each must succeed exactly when that layout covers.
    gatherCheck("interpolateToParticles", outCovers, scalarOut,
                [&] { return transfer.interpolateToParticles(setup.mass, setup.grid, scalarOut.mutableView()); });
    gatherCheck("gradientToParticles", outCovers, vectorOut,
                [&] { return transfer.gradientToParticles(setup.mass, setup.grid, vectorOut.mutableView()); });
    // The gradient of the vector momentum channel goes into per-particle matrices.
    gatherCheck("gradientToParticles(vector)", outCovers, matrixOut,
                [&] { return transfer.gradientToParticles(momentum, setup.grid, matrixOut.mutableView()); });

    // APIC: both outputs must cover; a refused call leaves both alone.
    Fit const affineOutFit = pickFit(in);
    auto const affineOutLayout = fitted(layout, affineOutFit);
    Blocked<Mat> affineOut(spread(zeroMats, affineOutLayout), affineOutLayout);
    // vectorOut is marked again because the previous gathers wrote into it.
    mark(vectorOut);
    mark(affineOut);
    std::vector<uint8_t> const vBefore = bytesOf(vectorOut), aBefore = bytesOf(affineOut);
    // apicToParticles must succeed only when both the velocity and the affine outputs cover; a
    // refusal must leave both unchanged.
    bool const apicExpected = outCovers && covers(affineOutLayout, binnedLayout);
    bool const apic = transfer.apicToParticles(momentum, setup.grid, vectorOut.mutableView(), affineOut.mutableView());
    check(apic == apicExpected, "apicToParticles: result " + std::to_string(apic));
    if (!apic) check(bytesOf(vectorOut) == vBefore && bytesOf(affineOut) == aBefore, "apicToParticles: refused but output changed");
    else {
        checkGatherOutput(vectorOut, writtenByGathers, "apicToParticles velocities");
        checkGatherOutput(affineOut, writtenByGathers, "apicToParticles affine");
    }

    // FLIP: factors and rates per particle, before and after channels.
    Fit const factorFit = pickFit(in);
    auto const factorLayout = fitted(layout, factorFit);
    std::vector<Real> factorValues(n), rateValues(n);
    for (std::size_t g = 0; g < n; ++g) {
        factorValues[g] = Real(in.interestingFloat(2.0f));
        rateValues[g] = Real(in.interestingFloat(2.0f));
    }
    Blocked<Real> factorData(spread(factorValues, factorLayout), factorLayout);
    // Rates always use the full layout, and half the time an empty rates view is passed instead,
    // so only the factors and outputs decide the expected result.
    Blocked<Real> rateData(spread(rateValues, layout), layout);
    bool const emptyRates = in.boolean();
    auto const rateView = emptyRates ? emptyView<Tarnis::PossiblyUniformIterator<Real const>>() : rateData.uniformCapableView();
    Blocked<Vec> picOut(spread(zeroVecs, layout), layout);
    mark(vectorOut);
    mark(picOut);
    std::vector<uint8_t> const fBefore = bytesOf(vectorOut), pBefore = bytesOf(picOut);
    Real const rateLimit = Real(in.interestingFloat(4.0f)), deviationRatio = Real(in.interestingFloat(2.0f)),
               picShare = Real(in.interestingFloat(1.0f)), rateScale = Real(in.interestingFloat(2.0f));
    // The same momentum channel serves as both the before and the after channel.
    bool const flip = transfer.flipToParticles(rateLimit, deviationRatio, picShare, rateScale, factorData.view(), rateView,
                                               momentum, momentum, setup.grid, vectorOut.mutableView(),
                                               picOut.mutableView());
    bool const flipExpected = outCovers && covers(factorLayout, binnedLayout);
    check(flip == flipExpected, "flipToParticles: result " + std::to_string(flip));
    if (!flip) check(bytesOf(vectorOut) == fBefore && bytesOf(picOut) == pBefore, "flipToParticles: refused but output changed");
    else {
        checkGatherOutput(vectorOut, writtenByGathers, "flipToParticles velocities");
        checkGatherOutput(picOut, writtenByGathers, "flipToParticles PIC velocities");
    }
}

} // namespace

int fuzzBinAndSplat(uint8_t const* data, std::size_t size) {
    FuzzInput in(data, size);
    // The first byte picks single or double precision; failures are reported through check, so the
    // return value is always 0.
    if (in.boolean()) run<float>(in);
    else run<double>(in);
    return 0;
}

} // namespace FuzzSupport
