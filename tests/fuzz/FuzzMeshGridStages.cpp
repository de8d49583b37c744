// Fuzz target: the mesh-grid stages that follow the topology. On the geometry of the
// topology target (FuzzMeshGrid.h) every point array (mass, velocity, velocity gradient,
// constraint weights, face normals, dual arrays) may be missing, short, long or empty, and
// so may the node arrays handed from stage to stage; the colliders come from
// ColliderDecoder. Each stage must keep its promise: the stated message and untouched
// outputs for mismatched sizes, outputs sized to the duplicate count and fully written
// otherwise, points and entries it may not touch left alone, finite results from tame
// inputs, and the same bits on one thread.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "helio/RuntimeServices.h"
#include "korvex/Geometry.h"
#include "mpm/collision/CollideMeshGridDuplicates.h"
#include "mpm/collision/CollideMeshGridVelocity.h"
#include "mpm/meshgrid/MeshGridGather.h"
#include "mpm/meshgrid/MeshGridMassMomentum.h"
#include "mpm/meshgrid/MeshGridTopology.h"
#include "tests/fuzz/FuzzColliders.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzMeshGrid.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tests/support/ThreadCounts.h"

namespace FuzzSupport {
namespace {

namespace G = Korvex::Geometry;
using Korvex::Math::float3;
using Korvex::Math::float3x3;
using Korvex::Math::int3;
using TestSupport::MeshGridPiece;
using Objects = Helio::Array<Helio::Ptr<Korvex::Object>>;
using L55 = KVX::TileTree3D::Traits<5, 5, 0, 1>;
template <class T>
using GridChannel = KVX::TileTree3D::Channel<L55, T, 5, 0>;

// A vector or matrix counts as finite only when every component is; NaN and both infinities fail.
bool finite(float3 const& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(float3x3 const& m) { return finite(m.row[0]) && finite(m.row[1]) && finite(m.row[2]); }

// Compares bytes, not floats, so NaN entries with the same payload count as equal and 0.0 differs
// from -0.0; two empty arrays match without reading data().
template <class T>
bool sameBits(Helio::Array<T> const& a, Helio::Array<T> const& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

/// A length near `n`: mostly n, else one short, one long, or none (a missing array).
enum class Length { Exact, Short, Long, Missing };
// Reads one byte: 13 of the 16 residues keep the exact length, and each mismatched case gets one
// residue.
Length pickLength(FuzzInput& in) {
    switch (in.byte() % 16) {
    case 15: return Length::Short;
    case 14: return Length::Long;
    case 13: return Length::Missing;
    default: return Length::Exact;
    }
}
// Short never goes below zero, so for n = 0 Short and Missing both give 0; for n = 4 the four
// cases give 4, 3, 5 and 0.
std::size_t lengthOf(Length l, std::size_t n) {
    switch (l) {
    case Length::Short: return n > 0 ? n - 1 : 0;
    case Length::Long: return n + 1;
    case Length::Missing: return 0;
    default: return n;
    }
}

/// The point arrays of one object as the call reads them (missing counts as 0).
struct PointCounts {
    // positions is the object's point count; the other three are the lengths actually stored,
    // which the expected messages compare against it.
    std::size_t positions = 0, mass = 0, velocity = 0, gradient = 0;
};

/// Adds mass, velocity and gradient arrays for `n` points to `o`.
PointCounts pointArrays(FuzzInput& in, Korvex::Object& o, std::size_t n, bool tame) {
    PointCounts c;
    c.positions = n;
    // The lengths are drawn independently, so any mix of exact and mismatched arrays can occur on
    // one object.
    Length const lm = pickLength(in), lv = pickLength(in), lg = pickLength(in);
    c.mass = lengthOf(lm, n);
    c.velocity = lengthOf(lv, n);
    c.gradient = lengthOf(lg, n);
    Helio::Array<float> mass(c.mass);
    // Tame masses are 0.25 plus 0 to 7 steps of 0.25, so they range from 0.25 to 2.0 and are never
    // zero or negative.
    for (float& m : mass) m = tame ? 0.25f + float(in.range(0, 7)) * 0.25f : in.interestingFloat(2.0f);
    Helio::Array<float3> velocity(c.velocity);
    for (float3& v : velocity)
        for (int a = 0; a < 3; ++a) v[a] = tame ? in.plainFloat(4.0f) : in.interestingFloat(4.0f);
    // Gradients start at zero and only one byte residue in four overwrites one, so most points
    // carry no velocity gradient.
    Helio::Array<float3x3> gradient(c.gradient, float3x3::zero());
    for (float3x3& g : gradient)
        if (in.byte() % 4 == 3)
            for (int r = 0; r < 3; ++r)
                for (int a = 0; a < 3; ++a) g.row[r][a] = tame ? in.plainFloat(2.0f) : in.interestingFloat(2.0f);
    // A missing array and an empty one read the same (size 0).
    if (lm != Length::Missing || in.boolean()) G::setArrayProperty(o, "point_mass", mass);
    // The velocity goes under G::sPointVelocity, the same key the gather check reads back to see
    // what the stage wrote.
    if (lv != Length::Missing || in.boolean()) G::setArrayProperty(o, G::sPointVelocity, velocity);
    if (lg != Length::Missing || in.boolean()) G::setArrayProperty(o, "point_velocity_gradient", gradient);
    // Constraint weights: none, one for all points, or an array of any length.
    switch (in.byte() % 8) {
    // One float stands for every point; the values 0, 0.5, 1, 1.5 and 2 make weights of 1 or more,
    // which the gather check treats as pinned, common.
    case 7: o.set("point_constraint_weight", Helio::Any(float(in.range(0, 4)) * 0.5f)); break;
    case 6: {
        // The weight array draws its own length, so it may disagree with the positions;
        // readConstraintWeights in the gather check decides how such an array is read.
        Helio::Array<float> w(lengthOf(pickLength(in), n));
        for (float& x : w) x = float(in.range(0, 4)) * 0.5f;
        G::setArrayProperty(o, "point_constraint_weight", w);
        break;
    }
    default: break;
    }
    return c;
}

/// The dual arrays of a triangle list: the corners around each vertex.
void dualArrays(MeshGridPiece const& p, Korvex::Object& g) {
    // around[v] lists, in ascending order, the corners c (indices into triVertices) that name
    // vertex v; corners naming a missing point are skipped, so the dual stays well formed.
    std::vector<std::vector<uint32_t>> around(p.points.size());
    for (uint32_t c = 0; c < p.triVertices.size(); ++c)
        if (p.triVertices[c] < p.points.size()) around[p.triVertices[c]].push_back(c);
    Helio::Array<uint32_t> dual, offsets;
    // offsets is a prefix sum with one more entry than points: triVertices {0,1,0} over two points
    // gives around {{0,2},{1}}, dual {0,2,1} and offsets {0,2,3}.
    offsets.push_back(0);
    for (auto const& a : around) {
        for (uint32_t c : a) dual.push_back(c);
        offsets.push_back(uint32_t(dual.size()));
    }
    G::setArrayProperty(g, "dual_tri_vertex", dual);
    G::setArrayProperty(g, "dual_tri_offset", offsets);
}

// Moves the object into a shared pointer, so geometry and samples hold the objects the stages read
// and write.
Helio::Ptr<Korvex::Object> shared(Korvex::Object o) {
    return Helio::Ptr<Korvex::Object>(std::make_shared<Korvex::Object>(std::move(o)));
}

/// The messages of one call: none, or exactly `expected` + " in " + function.
void checkMessage(Helio::RecordingRuntimeServices const& services, std::string const& expected, char const* function) {
    auto const messages = services.messages();
    // An empty expectation means the call must stay silent; otherwise the single message must be
    // Error category and its text must end in a newline, e.g. "node_velocity is incorrect size in
    // gatherMeshGridVelocity\n".
    if (expected.empty()) {
        // The first message's text is added only when one exists, so building the failure text
        // never indexes an empty list.
        check(messages.empty(), std::string(function) + ": unexpected message " +
                                    (messages.empty() ? std::string() : std::string(messages[0].text.c_str())));
        return;
    }
    check(messages.size() == 1, std::string(function) + ": expected one message: " + expected);
    check(std::string(messages[0].text.c_str()) == expected + " in " + function + "\n",
          std::string(function) + ": message '" + messages[0].text.c_str() + "' instead of '" + expected + "'");
    check(messages[0].category == Helio::RuntimeMessageCategory::Error, std::string(function) + ": not an error");
}

/// The first kind of array whose count differs from the positions in some object.
std::string sizeMessage(std::vector<PointCounts> const& c, char const* who, char const* const names[3]) {
    // The kind loop is outer, so a mass mismatch in a later object wins over a velocity mismatch
    // in an earlier one: with {positions 3, velocity 2} then {positions 2, mass 1}, the result
    // names mass.
    for (int kind = 0; kind < 3; ++kind)
        for (PointCounts const& p : c) {
            std::size_t const n = kind == 0 ? p.mass : kind == 1 ? p.velocity : p.gradient;
            // The double space after "and" is part of the exact text checkMessage compares
            // against.
            if (n != p.positions) return std::string(who) + "_position and  " + who + "_" + names[kind] + " have different sizes";
        }
    return {};
}

template <class T>
Helio::Array<T> arrayOf(Korvex::Object const& o, char const* name) {
    // A missing property reads as an empty array, the same size 0 PointCounts records for a
    // missing array.
    Helio::Array<T> const* a = G::viewArrayProperty<T>(o, name);
    return a ? *a : Helio::Array<T>();
}

template <class T>
Helio::Array<T> filled(FuzzInput& in, std::size_t duplicates, T const& value) {
    // Outputs start at a length near the duplicate count, filled with a recognisable value, so a
    // refusing stage must leave them as they are and a running one must size them itself.
    return Helio::Array<T>(lengthOf(pickLength(in), duplicates), value);
}

void run(FuzzInput& in) {
    // One flag for the whole input: tame runs use plainFloat and small grid values instead of
    // interestingFloat, and only they check that results are finite.
    bool const tame = in.boolean();
    std::vector<MeshGridPiece> const pieces = meshGridPieces(in);
    Objects geometry, samples;
    std::vector<PointCounts> vertexCounts, sampleCounts;
    for (MeshGridPiece const& p : pieces) {
        Korvex::Object g = p.geometryObject(), s = p.sampleObject();
        // Dual arrays and normals are built only for triangle pieces; strands and point sets get
        // neither.
        if (!p.triVertices.empty()) {
            // One byte residue in eight replaces the true dual with arbitrary arrays (indices
            // below 14, offsets up to 12) that need not match the triangles.
            if (in.byte() % 8 != 7) dualArrays(p, g);
            else {
                G::setArrayProperty(g, "dual_tri_vertex", MeshGridPiece::array(indexList(in, 12, 14)));
                G::setArrayProperty(g, "dual_tri_offset", MeshGridPiece::array(offsetList(in, 10, 12)));
            }
            if (in.byte() % 4 != 3) {
                // Integer division drops a trailing partial triple: 13 indices give 4 normals,
                // each defaulting to +z, before the length is perturbed.
                Helio::Array<float3> normals(lengthOf(pickLength(in), p.triVertices.size() / 3), float3{0, 0, 1});
                for (float3& n : normals)
                    if (in.byte() % 4 == 3) n = float3{in.plainFloat(1), in.plainFloat(1), in.plainFloat(1)};
                G::setArrayProperty(g, "tri_normal", normals);
            }
        }
        // Counts are pushed in object order, so vertexCounts[k] and sampleCounts[k] describe
        // geometry[k] and samples[k].
        vertexCounts.push_back(pointArrays(in, g, p.points.size(), tame));
        sampleCounts.push_back(pointArrays(in, s, p.samples.size(), tame));
        geometry.push_back(shared(std::move(g)));
        samples.push_back(shared(std::move(s)));
    }
    // Dropping the last sample object leaves fewer sample objects than geometry objects;
    // sampleCounts is trimmed with it to stay aligned.
    if (in.byte() % 8 == 7 && !samples.empty()) {
        samples.resize(samples.size() - 1);
        sampleCounts.pop_back();
    }
    // 0, -1 and NaN fail dx > 0, and the topology target requires an empty record for them, so
    // here every later stage then sees zero nodes.
    static float const spacings[] = {0.5f, 1.0f, 0.25f, 2.0f, 0.0f, -1.0f, std::nanf(""), 0.7f};
    float const dx = spacings[in.byte() % 8];

    Tarnis::MeshGridTopology topology;
    topology.m_permute_tiles = in.boolean();
    // No services are passed, so this target does not check topology messages; it checks only what
    // the later stages do with the record.
    Tarnis::computeMeshGridTopology(geometry, samples, dx, topology, nullptr);
    // duplicates sizes every per-duplicate array below; nodes decides whether a stage has anything
    // to do.
    uint32_t const duplicates = topology.getNumberOfDuplicates();
    uint32_t const nodes = topology.m_node_count;

    // Mass and momentum.
    Helio::Array<float> mass = filled(in, duplicates, 7.0f);
    Helio::Array<float3> momentum = filled(in, duplicates, float3{7, 7, 7});
    Helio::Array<float3> massPosition = filled(in, duplicates, float3{7, 7, 7});
    {
        // Copies taken before the call let a refusal be checked bit for bit.
        Helio::Array<float> const m0 = mass;
        Helio::Array<float3> const p0 = momentum, x0 = massPosition;
        Helio::RecordingRuntimeServices services;
        Tarnis::computeMeshGridMassMomentum(geometry, samples, topology, mass, momentum, massPosition, &services);
        static char const* const names[3] = {"mass", "velocity", "velocity_gradient"};
        std::string expected;
        // Size messages are expected only when there are nodes, and sample arrays are judged
        // before vertex arrays.
        if (nodes > 0) {
            expected = sizeMessage(sampleCounts, "sample", names);
            if (expected.empty()) expected = sizeMessage(vertexCounts, "vertex", names);
        }
        checkMessage(services, expected, "computeMeshGridMassMomentum");
        // With no nodes the outputs must be emptied, whatever length they started at.
        if (nodes == 0) {
            check(mass.empty() && momentum.empty() && massPosition.empty(),
                  "computeMeshGridMassMomentum: an empty topology left outputs");
        } else if (!expected.empty()) {
            check(sameBits(mass, m0) && sameBits(momentum, p0) && sameBits(massPosition, x0),
                  "computeMeshGridMassMomentum: refused but outputs changed");
        } else {
            check(mass.size() == duplicates && momentum.size() == duplicates && massPosition.size() == duplicates,
                  "computeMeshGridMassMomentum: outputs not sized to the duplicates");
            // Untame masses and velocities may be NaN or infinite, so finiteness is required only
            // in tame runs.
            if (tame)
                for (uint32_t d = 0; d < duplicates; ++d)
                    check(mass[d] >= 0.0f && std::isfinite(mass[d]) && finite(momentum[d]) && finite(massPosition[d]),
                          "computeMeshGridMassMomentum: tame points gave a negative or non-finite node value");
        }
    }

    // Duplicate positions.
    {
        Helio::Array<float3> positions = filled(in, duplicates, float3{7, 7, 7});
        // This stage takes no services and has no refusal; its output must always have one entry
        // per duplicate.
        Tarnis::computeMeshGridPosition(topology, positions);
        check(positions.size() == duplicates, "computeMeshGridPosition: not sized to the duplicates");
        // Every duplicate of node n, from m_duplicate_offset[n] up to m_duplicate_offset[n+1],
        // must equal the node's integer coordinate times dx exactly: node (2, 0, -1) with dx 0.5
        // gives (1, 0, -0.5).
        for (uint32_t n = 0; n < nodes; ++n) {
            int3 const c = topology.m_node_indices[n];
            float3 const p{float(c.x) * dx, float(c.y) * dx, float(c.z) * dx};
            for (uint32_t d = topology.m_duplicate_offset[n]; d < topology.m_duplicate_offset[n + 1]; ++d)
                check(std::memcmp(&positions[d], &p, sizeof(float3)) == 0,
                      "computeMeshGridPosition: a duplicate away from its node");
        }
    }

    // Velocity gather, into the objects themselves.
    {
        Helio::Array<float3> nodeVelocity = filled(in, duplicates, float3{0, 0, 0});
        // Node velocities default to zero; one byte residue in four sets a nonzero x and y and
        // leaves z at zero.
        for (float3& v : nodeVelocity)
            if (in.byte() % 4 == 3) v = float3{tame ? in.plainFloat(4) : in.interestingFloat(4), in.plainFloat(4), 0};
        // Snapshots each object's velocity and gradient arrays (empty when absent), so per-point
        // writes can be found after the call.
        auto save = [](Objects const& objects) {
            std::vector<std::pair<Helio::Array<float3>, Helio::Array<float3x3>>> out;
            for (auto const& o : objects)
                out.push_back({arrayOf<float3>(*o, G::sPointVelocity), arrayOf<float3x3>(*o, "point_velocity_gradient")});
            return out;
        };
        auto const vertexBefore = save(geometry), sampleBefore = save(samples);
        // The guards are built over the same shared objects that save reads afterwards, so the
        // later snapshots show what the stage wrote.
        Helio::Array<Helio::PtrGuard<Korvex::Object>> geometryGuards, sampleGuards;
        for (auto& o : geometry) geometryGuards.push_back(Helio::PtrGuard<Korvex::Object>(o));
        for (auto& o : samples) sampleGuards.push_back(Helio::PtrGuard<Korvex::Object>(o));
        Helio::RecordingRuntimeServices services;
        Tarnis::gatherMeshGridVelocity(topology, nodeVelocity, geometryGuards, sampleGuards, &services);

        std::string expected;
        auto mismatch = [](std::vector<PointCounts> const& c, bool gradient) {
            for (PointCounts const& p : c)
                if ((gradient ? p.gradient : p.velocity) != p.positions) return true;
            return false;
        };
        // A fixed precedence: node array size first, then silence for zero duplicates, then sample
        // velocity and gradient, then silence without geometry, then vertex velocity and gradient;
        // gradient mismatches use the name affine_velocity.
        if (nodeVelocity.size() != duplicates) expected = "node_velocity is incorrect size";
        else if (duplicates == 0) expected = "";
        else if (mismatch(sampleCounts, false)) expected = "sample_position and  sample_velocity have different sizes";
        else if (mismatch(sampleCounts, true)) expected = "sample_position and  sample_affine_velocity have different sizes";
        else if (geometry.size() == 0) expected = "";
        else if (mismatch(vertexCounts, false)) expected = "vertex_position and  vertex_velocity have different sizes";
        else if (mismatch(vertexCounts, true)) expected = "vertex_position and  vertex_affine_velocity have different sizes";
        checkMessage(services, expected, "gatherMeshGridVelocity");
        // Points may change only when no message is expected and there are both duplicates and
        // geometry objects.
        bool const gathered = expected.empty() && duplicates > 0 && geometry.size() > 0;
        auto const vertexAfter = save(geometry), sampleAfter = save(samples);
        for (int kind = 0; kind < 2; ++kind) {
            auto const& before = kind == 0 ? vertexBefore : sampleBefore;
            auto const& after = kind == 0 ? vertexAfter : sampleAfter;
            Objects const& objects = kind == 0 ? geometry : samples;
            for (std::size_t k = 0; k < before.size(); ++k) {
                // The stage may write entries but must never resize a point array.
                check(before[k].first.size() == after[k].first.size() && before[k].second.size() == after[k].second.size(),
                      "gatherMeshGridVelocity: a point array changed length");
                // Weights are read back from the object, so a single float, an array of any length
                // or no property all go through the one accessor w(i).
                Tarnis::ConstraintWeights const w = Tarnis::readConstraintWeights(*objects[k]);
                // Walks to the longer of the two arrays and tests each only where it has an entry,
                // so neither array is left partly unchecked.
                std::size_t const points = std::max(after[k].first.size(), after[k].second.size());
                for (std::size_t i = 0; i < points; ++i) {
                    bool const hasV = i < after[k].first.size(), hasG = i < after[k].second.size();
                    bool const same =
                        (!hasV || std::memcmp(&before[k].first[i], &after[k].first[i], sizeof(float3)) == 0) &&
                        (!hasG || std::memcmp(&before[k].second[i], &after[k].second[i], sizeof(float3x3)) == 0);
                    // A weight of 1 or more, or NaN (which fails w(i) < 1), pins the point; weight
                    // 0.5 lets it be written.
                    if (!gathered) check(same, "gatherMeshGridVelocity: refused but a point was written");
                    else if (!(w(i) < 1.0f)) check(same, "gatherMeshGridVelocity: a point of constraint weight 1 was written");
                    else if (tame && !same)
                        check((!hasV || finite(after[k].first[i])) && (!hasG || finite(after[k].second[i])),
                              "gatherMeshGridVelocity: tame node velocities gave a non-finite point");
                }
            }
        }
    }

    // Node collision against colliders.
    {
        ColliderDecoder decoder(in, tame);
        std::vector<ColliderFacts> facts;
        // Colliders are decoded at a positive spacing even when dx is 0, negative or NaN, falling
        // back to 0.5.
        float const near = std::isfinite(dx) && dx > 0 ? dx : 0.5f;
        ColliderArray const colliders = decoder.colliders(near, facts);
        bool const friction = in.boolean();
        float const time = tame ? in.plainFloat(2) : in.interestingFloat(2);
        bool anyUsable = false;
        // The collider sets exist only to learn whether add accepts any collider; each set ends
        // with its branch, and the stage gets the collider array itself.
        if (friction) {
            Tarnis::Colliders<1, float, L55> set(Tarnis::GridToWorld{dx}, 0.0f);
            for (auto const& c : colliders) anyUsable = set.add(c) || anyUsable;
        } else {
            Tarnis::Colliders<0, float, L55> set(Tarnis::GridToWorld{dx}, 0.0f);
            for (auto const& c : colliders) anyUsable = set.add(c) || anyUsable;
        }
        // The velocity length may differ from the duplicate count; any entries past it must stay
        // untouched.
        Helio::Array<float3> velocities = filled(in, duplicates, float3{0, 0, 0});
        for (std::size_t d = 0; d < velocities.size(); ++d)
            velocities[d] = float3{tame ? in.plainFloat(4) : in.interestingFloat(4), in.plainFloat(4), in.plainFloat(4)};
        Helio::Array<float3> const before = velocities;
        Tarnis::collideMeshGridVelocity<float>(friction, dx, in.interestingFloat(), time, topology, velocities, colliders);
        // The stage may act only with nodes, at least one accepted collider and at least one
        // velocity per duplicate; a short array must come back unchanged.
        bool const acts = nodes > 0 && anyUsable && before.size() >= duplicates;
        check(velocities.size() == before.size(), "collideMeshGridVelocity: velocity array resized");
        for (std::size_t d = 0; d < velocities.size(); ++d) {
            bool const same = std::memcmp(&velocities[d], &before[d], sizeof(float3)) == 0;
            // Wherever the stage may not act, each entry must keep its exact bits, NaN payloads
            // included.
            if (!acts || d >= duplicates) check(same, "collideMeshGridVelocity: changed a velocity it may not");
            else if (tame && finite(before[d]))
                check(finite(velocities[d]), "collideMeshGridVelocity: a finite velocity against tame colliders became " +
                                                 std::to_string(velocities[d].x));
        }
        // Reruns from the same starting velocities on one thread; the results must match bit for
        // bit, so the threaded result may not depend on scheduling.
        if (acts) {
            Helio::Array<float3> single = before;
            TestSupport::withThreads(1, [&] {
                Tarnis::collideMeshGridVelocity<float>(friction, dx, 0.0f, time, topology, single, colliders);
            });
            check(sameBits(single, velocities), "collideMeshGridVelocity: another result on one thread");
        }
    }

    // Duplicate collision, on the splat's arrays or on arrays of other lengths.
    {
        // Residues 5, 6 and 7 replace one splat output with a fresh array near the duplicate
        // count; 0 to 4 keep the splat's own arrays, which may be refused or of the wrong length.
        uint8_t const which = in.byte() % 8;
        if (which == 7) mass = filled(in, duplicates, 1.0f);
        if (which == 6) momentum = filled(in, duplicates, float3{0, 0, 1});
        if (which == 5) massPosition = filled(in, duplicates, float3{0, 0, 0});
        // A NaN with a set payload is never produced by arithmetic on the inputs here, so an entry
        // still holding exactly these bytes was not written.
        float3 const marker{std::nanf("1"), -7, 7};
        Helio::Array<float3> nodeVelocity = filled(in, duplicates, marker);
        Helio::Array<float3> const before = nodeVelocity;
        Helio::MutablePtr<KVX::Object> grid;
        // One call in four passes a freshly made grid object; otherwise the pointer is left
        // default.
        if (in.byte() % 4 == 3) grid = Helio::makeMutable<KVX::Object>();
        bool const fromSplat = which < 5;
        Objects const none;
        // One call in sixteen passes an empty object list, which must empty the output just as
        // having no geometry objects does.
        bool const noGeometry = in.byte() % 16 == 15;
        Tarnis::collideMeshGridDuplicates(noGeometry ? none : geometry, topology, mass, momentum, massPosition,
                                          nodeVelocity, grid, nullptr);
        // Any input shorter than the duplicate count makes the stage refuse; longer inputs take
        // the running branch.
        bool const shortInput = mass.size() < duplicates || momentum.size() < duplicates || massPosition.size() < duplicates;
        if (noGeometry || geometry.size() == 0) {
            check(nodeVelocity.empty(), "collideMeshGridDuplicates: no geometry but the output was not emptied");
        } else if (shortInput) {
            check(sameBits(nodeVelocity, before), "collideMeshGridDuplicates: short inputs but the output changed");
        } else {
            check(nodeVelocity.size() == duplicates, "collideMeshGridDuplicates: output not sized to the duplicates");
            for (uint32_t d = 0; d < duplicates; ++d) {
                check(std::memcmp(&nodeVelocity[d], &marker, sizeof(float3)) != 0,
                      "collideMeshGridDuplicates: a duplicate velocity not written");
                // Finiteness is demanded only where the splat made the inputs and they are
                // themselves finite; replaced arrays (residues 5 to 7) skip it.
                if (tame && fromSplat && std::isfinite(mass[d]) && finite(momentum[d]) && finite(massPosition[d]))
                    check(finite(nodeVelocity[d]), "collideMeshGridDuplicates: tame inputs gave a non-finite velocity");
            }
        }
    }
}

} // namespace

// Failures come from the checks inside run, not from the return value, which is always 0.
int fuzzMeshGridStages(uint8_t const* data, std::size_t size) {
    FuzzInput in(data, size);
    run(in);
    return 0;
}

} // namespace FuzzSupport
