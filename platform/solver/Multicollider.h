#pragma once
// Contact solve among the bodies that meet at one mesh-grid node: the duplicates of the
// node (one per unconnected piece of mesh) and, when a granular grid takes part, the
// grid voxel at the node.
//
// Model. Body i has mass m_i and velocity v_i. For every contact direction d (a unit
// vector, possibly one-sided) and ordered pair (i, j) of distinct bodies the caller
// gives the side s_ij in {-1, 0, +1} on which j lies from i along d and a pair weight
// (the reduced mass 1 / (1/m_i + 1/m_j), or 0 when the pair does not interact along d).
// A pair with positive weight, s_ij != 0 and two massive bodies is a constraint:
//     approach a = -s_ij (v_j - v_i) . d  must not be positive,
// i.e. j must not move towards i along the direction they are separated in. A one-sided
// direction only acts in its own sense: pairs with s_ij < 0 along it are left alone.
//
// Solve. Constraints are visited in a fixed order (direction, then i, then j) and each
// violated one is projected away with the inelastic impulse P = a / (1/m_i + 1/m_j)
// along n = s_ij d: v_j += P n / m_j, v_i -= P n / m_i. That removes the approach of the
// pair exactly, moves no momentum out of the pair (the impulses are opposite), and is
// the projection onto the constraint's half-space in the kinetic-energy metric, so it
// removes (1/2) P a of kinetic energy and never adds any. Sweeps repeat until no
// approach exceeds a tolerance (relative to the bodies' speeds and to the spread of
// their velocities about the centre-of-mass velocity) or the iteration cap is reached; alternating projections onto
// half-spaces that all contain the common motion converge to a velocity set satisfying
// every constraint. Convergence is fast where the constraints of a pair make a wide
// wedge (directions close to each other, as the faces of one sheet give) and slow where
// they make a narrow one (nearly opposed directions); there the cap stops the sweeps
// with the properties above still holding and a small approach left. The work is done in double and written back to the float
// velocities of the bodies that received an impulse only: the others keep their value
// bit for bit. Massless bodies (mass or inverse mass 0) take part in no constraint.
//
// One instance per worker thread; reset() per node keeps the storage.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvex/Math.h"

namespace Tarnis {

class Multicollider {
public:
    using Float3 = Korvex::Math::float3;

    /// A contact direction: unit vector, and whether it acts in its own sense only.
    struct ContactDirection { // 16 bytes
        Float3 direction;
        bool oneSided = false;
    };

    static constexpr int kDefaultMaxIterations = 256;
    static constexpr double kDefaultTolerance = 1e-6;

    /// Starts a node with `bodies` bodies (all massless and at rest) and no directions.
    void reset(std::size_t bodies) {
        m_mass.assign(bodies, 0.0f);
        m_inverseMass.assign(bodies, 0.0f);
        m_velocity.assign(bodies, Float3{0, 0, 0});
        m_directions.clear();
        m_directionOffsets.assign(bodies + 1, 0);
        m_sign.clear();
        m_reducedMass.clear();
        m_centreOfMassVelocity = Float3{0, 0, 0};
        m_iterations = 0;
        m_residual = 0.0;
    }
    std::size_t bodyCount() const { return m_mass.size(); }

    // Per body, in body order: what the caller fills and reads back.
    std::vector<float>& mass() { return m_mass; }
    std::vector<float>& inverseMass() { return m_inverseMass; }
    std::vector<Float3>& velocity() { return m_velocity; }
    std::vector<Float3> const& velocity() const { return m_velocity; }
    void setBody(std::size_t i, float mass, float inverseMass, Float3 const& velocity) {
        m_mass[i] = mass;
        m_inverseMass[i] = inverseMass;
        m_velocity[i] = velocity;
    }
    /// Momentum of all bodies over their mass (kept for the caller; the solve preserves it).
    Float3& centreOfMassVelocity() { return m_centreOfMassVelocity; }
    /// Where the node is (informative; the solve works on velocities only).
    Float3& position() { return m_position; }

    /// Adds a direction to the list of `body`. Bodies must be given in ascending order;
    /// the per-body offsets (an exclusive prefix of the counts) follow.
    void addDirection(std::size_t body, Float3 const& direction, bool oneSided) {
        // Filled in place: a record built aside and copied in would be reloaded across
        // its own separate stores, a stall per call on this hot path.
        ContactDirection& added = m_directions.emplace_back();
        added.direction = direction;
        added.oneSided = oneSided;
        for (std::size_t b = body + 1; b < m_directionOffsets.size(); ++b) m_directionOffsets[b] = uint32_t(m_directions.size());
    }
    std::vector<ContactDirection> const& directions() const { return m_directions; }
    /// Directions of body b: [offsets[b], offsets[b + 1]).
    std::vector<uint32_t> const& directionOffsets() const { return m_directionOffsets; }

    /// Sizes the pair tables to directions x bodies x bodies, every pair inactive.
    void preparePairs() {
        std::size_t const n = bodyCount();
        m_sign.assign(m_directions.size() * n * n, 0);
        m_reducedMass.assign(m_directions.size() * n * n, 0.0f);
    }
    std::size_t pairIndex(std::size_t d, std::size_t i, std::size_t j) const {
        std::size_t const n = bodyCount();
        return (d * n + i) * n + j;
    }
    /// Side of j from i along direction d (sign of (c_j - c_i) . d) and the pair weight.
    void setPair(std::size_t d, std::size_t i, std::size_t j, int sign, float reducedMass) {
        std::size_t const p = pairIndex(d, i, j);
        m_sign[p] = int8_t(sign > 0 ? 1 : (sign < 0 ? -1 : 0));
        m_reducedMass[p] = reducedMass;
    }
    int sign(std::size_t d, std::size_t i, std::size_t j) const { return m_sign[pairIndex(d, i, j)]; }
    float reducedMass(std::size_t d, std::size_t i, std::size_t j) const { return m_reducedMass[pairIndex(d, i, j)]; }

    void setMaxIterations(int n) { m_maxIterations = n > 0 ? n : 1; }
    void setTolerance(double relative) { m_tolerance = relative > 0 ? relative : 0; }
    /// Sweeps of the last solve, and the largest approach left among its constraints.
    int iterations() const { return m_iterations; }
    double residual() const { return m_residual; }
    /// The tolerance the last solve stopped at (absolute speed).
    double stopSpeed() const { return m_stopSpeed; }

    /// Solves the contacts; the new velocities are left in velocity().
    void solveInternal() {
        std::size_t const n = bodyCount();
        m_iterations = 0;
        m_residual = 0.0;
        m_stopSpeed = 0.0;
        if (n < 2 || m_directions.empty() || m_sign.size() != m_directions.size() * n * n) return;
        collectConstraints();
        if (m_constraints.empty()) return;

        m_work.resize(3 * n);
        m_invMass.resize(n);
        m_touched.assign(n, 0);
        double com[3] = {0, 0, 0}, total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (int a = 0; a < 3; ++a) m_work[3 * i + a] = double(m_velocity[i][a]);
            bool const massive = m_mass[i] > 0.0f && m_inverseMass[i] > 0.0f;
            m_invMass[i] = massive ? 1.0 / double(m_mass[i]) : 0.0;
            if (massive) {
                total += double(m_mass[i]);
                for (int a = 0; a < 3; ++a) com[a] += double(m_mass[i]) * m_work[3 * i + a];
            }
        }
        // The tolerance scales with the speeds at hand: with the spread of the velocities
        // about their mean, and with the speeds themselves, so that bodies moving
        // together up to rounding (velocities from momentum / mass) are left alone.
        double scale = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (m_invMass[i] == 0.0) continue;
            double spread = 0.0, speed = 0.0;
            for (int a = 0; a < 3; ++a) {
                spread += std::fabs(m_work[3 * i + a] - com[a] / total);
                speed += std::fabs(m_work[3 * i + a]);
            }
            scale = std::max(scale, std::max(spread, speed));
        }
        m_stopSpeed = m_tolerance * scale;

        for (int it = 0; it < m_maxIterations; ++it) {
            double largest = 0.0;
            for (Constraint const& c : m_constraints) {
                double const a = approach(c);
                if (a <= m_stopSpeed) continue;
                largest = std::max(largest, a);
                double const P = a / (m_invMass[c.i] + m_invMass[c.j]);
                double const pi = P * m_invMass[c.i], pj = P * m_invMass[c.j];
                for (int k = 0; k < 3; ++k) {
                    m_work[3 * c.j + k] += pj * c.n[k];
                    m_work[3 * c.i + k] -= pi * c.n[k];
                }
                m_touched[c.i] = m_touched[c.j] = 1;
            }
            m_iterations = it + 1;
            if (largest <= m_stopSpeed) break;
        }
        for (Constraint const& c : m_constraints) m_residual = std::max(m_residual, approach(c));
        for (std::size_t i = 0; i < n; ++i)
            if (m_touched[i])
                m_velocity[i] = Float3{float(m_work[3 * i]), float(m_work[3 * i + 1]), float(m_work[3 * i + 2])};
    }

private:
    struct Constraint { // 40 bytes
        double n[3]; // s_ij d
        uint32_t i, j;
    };

    double approach(Constraint const& c) const {
        double a = 0.0;
        for (int k = 0; k < 3; ++k) a -= (m_work[3 * c.j + k] - m_work[3 * c.i + k]) * c.n[k];
        return a;
    }

    void collectConstraints() {
        std::size_t const n = bodyCount();
        m_constraints.clear();
        for (std::size_t d = 0; d < m_directions.size(); ++d) {
            ContactDirection const& cd = m_directions[d];
            for (std::size_t i = 0; i < n; ++i) {
                if (!(m_mass[i] > 0.0f && m_inverseMass[i] > 0.0f)) continue;
                for (std::size_t j = 0; j < n; ++j) {
                    if (j == i || !(m_mass[j] > 0.0f && m_inverseMass[j] > 0.0f)) continue;
                    std::size_t const p = pairIndex(d, i, j);
                    int const s = m_sign[p];
                    if (!(m_reducedMass[p] > 0.0f) || s == 0 || (cd.oneSided && s < 0)) continue;
                    Constraint& c = m_constraints.emplace_back(); // in place, as above
                    for (int k = 0; k < 3; ++k) c.n[k] = double(s) * double(cd.direction[k]);
                    c.i = uint32_t(i);
                    c.j = uint32_t(j);
                }
            }
        }
    }

    std::vector<float> m_mass, m_inverseMass;
    std::vector<Float3> m_velocity;
    Float3 m_centreOfMassVelocity{0, 0, 0};
    Float3 m_position{0, 0, 0};
    std::vector<ContactDirection> m_directions;
    std::vector<uint32_t> m_directionOffsets{0};
    std::vector<int8_t> m_sign;
    std::vector<float> m_reducedMass;
    int m_maxIterations = kDefaultMaxIterations;
    double m_tolerance = kDefaultTolerance;
    int m_iterations = 0;
    double m_residual = 0.0;
    double m_stopSpeed = 0.0;
    // Scratch of the solve, kept between nodes.
    std::vector<Constraint> m_constraints;
    std::vector<double> m_work, m_invMass;
    std::vector<uint8_t> m_touched;
};

} // namespace Tarnis
