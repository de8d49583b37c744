#pragma once
// The yardstick the transfer benchmarks are measured against: a plain scalar quadratic APIC
// transfer on a dense float grid, written the way a first MPM solver writes it. P2G fuses
// the mass, the APIC momentum m w (v + A (node - x)) and the stress force -S grad w in one
// loop over the particles; G2P gathers the velocity and the APIC matrix
// B = 4 sum w v (node - x)^T. Voxel size 1 (tile space is world space), one thread,
// built with the project's flags. It has no bins, no tiles and no determinism across
// threads to keep: the core's transfers should beat it, not match its structure.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "korvex/Math.h"

namespace ReferenceApic {

using Korvex::Math::float3;
using Mat = Korvex::Math::Mat3<float>;

/// One grid node: mass, momentum and force side by side, as a plain solver stores them.
struct Node {
    float m;
    float p[3];
    float f[3];
    float pad;
};
static_assert(sizeof(Node) == 32, "a node is half a cache line");

/// Quadratic B-spline weights and derivatives of one axis, and the base node.
struct Axis {
    int base;
    float d; // x - base, in [0.5, 1.5)
    float w[3];
    float g[3];

    explicit Axis(float x) {
        base = int(std::floor(x - 0.5f));
        d = x - float(base);
        w[0] = 0.5f * (1.5f - d) * (1.5f - d);
        w[1] = 0.75f - (d - 1.0f) * (d - 1.0f);
        w[2] = 0.5f * (d - 0.5f) * (d - 0.5f);
        g[0] = d - 1.5f;
        g[1] = -2.0f * (d - 1.0f);
        g[2] = d - 0.5f;
    }
};

/// A dense box of nodes around a set of positions, with one node of margin beyond every
/// stencil.
class DenseGrid {
public:
    explicit DenseGrid(float3 const* x, std::size_t n) {
        float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        for (std::size_t p = 0; p < n; ++p)
            for (int a = 0; a < 3; ++a) {
                lo[a] = p ? std::min(lo[a], x[p][a]) : x[p][a];
                hi[a] = p ? std::max(hi[a], x[p][a]) : x[p][a];
            }
        for (int a = 0; a < 3; ++a) {
            m_origin[a] = int(std::floor(lo[a])) - 2;
            m_size[a] = int(std::floor(hi[a])) + 3 - m_origin[a];
        }
        m_nodes.resize(std::size_t(m_size[0]) * m_size[1] * m_size[2]);
        m_velocity.resize(m_nodes.size());
    }

    /// Zeroes the grid and splats mass, APIC momentum and stress force.
    void p2g(float3 const* x, float const* mass, float3 const* v, Mat const* affine, Mat const* stress,
             std::size_t n) {
        std::fill(m_nodes.begin(), m_nodes.end(), Node{});
        for (std::size_t p = 0; p < n; ++p) {
            Axis const ax(x[p].x), ay(x[p].y), az(x[p].z);
            float const m = mass[p];
            float const vel[3] = {v[p].x, v[p].y, v[p].z};
            float A[3][3], S[3][3];
            load(affine[p], A);
            load(stress[p], S);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    float const wij = ax.w[i] * ay.w[j], gx = ax.g[i] * ay.w[j], gy = ax.w[i] * ay.g[j];
                    float const dx = float(i) - ax.d, dy = float(j) - ay.d;
                    float vij[3];
                    for (int c = 0; c < 3; ++c) vij[c] = vel[c] + A[0][c] * dx + A[1][c] * dy;
                    Node* row = &m_nodes[index(ax.base + i, ay.base + j, az.base)];
                    for (int k = 0; k < 3; ++k) {
                        float const w = wij * az.w[k], mw = w * m;
                        float const grad[3] = {gx * az.w[k], gy * az.w[k], wij * az.g[k]};
                        float const dz = float(k) - az.d;
                        Node& node = row[k];
                        node.m += mw;
                        for (int c = 0; c < 3; ++c) {
                            node.p[c] += mw * (vij[c] + A[2][c] * dz);
                            node.f[c] -= S[0][c] * grad[0] + S[1][c] * grad[1] + S[2][c] * grad[2];
                        }
                    }
                }
        }
    }

    /// Velocities for the gather: momentum over mass, as a grid update leaves them.
    void velocitiesFromMomentum() {
        for (std::size_t i = 0; i < m_nodes.size(); ++i) {
            Node const& node = m_nodes[i];
            float const s = node.m > 0 ? 1.0f / node.m : 0.0f;
            m_velocity[i] = {node.p[0] * s, node.p[1] * s, node.p[2] * s};
        }
    }

    /// Gathers each particle's velocity and APIC matrix.
    void g2p(float3 const* x, float3* v, Mat* affine, std::size_t n) const {
        for (std::size_t p = 0; p < n; ++p) {
            Axis const ax(x[p].x), ay(x[p].y), az(x[p].z);
            float vel[3] = {0, 0, 0};
            float B[3][3] = {};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    float const wij = ax.w[i] * ay.w[j];
                    float const dx = float(i) - ax.d, dy = float(j) - ay.d;
                    float3 const* row = &m_velocity[index(ax.base + i, ay.base + j, az.base)];
                    for (int k = 0; k < 3; ++k) {
                        float const w = wij * az.w[k];
                        float const d[3] = {dx, dy, float(k) - az.d};
                        float const wv[3] = {w * row[k].x, w * row[k].y, w * row[k].z};
                        for (int c = 0; c < 3; ++c) {
                            vel[c] += wv[c];
                            for (int a = 0; a < 3; ++a) B[a][c] += wv[c] * d[a];
                        }
                    }
                }
            v[p] = {vel[0], vel[1], vel[2]};
            for (int a = 0; a < 3; ++a) affine[p].row[a] = {4.0f * B[a][0], 4.0f * B[a][1], 4.0f * B[a][2]};
        }
    }

private:
    static void load(Mat const& m, float (&out)[3][3]) {
        for (int r = 0; r < 3; ++r) {
            out[r][0] = m.row[r].x;
            out[r][1] = m.row[r].y;
            out[r][2] = m.row[r].z;
        }
    }
    std::size_t index(int x, int y, int z) const {
        return (std::size_t(x - m_origin[0]) * std::size_t(m_size[1]) + std::size_t(y - m_origin[1])) *
                   std::size_t(m_size[2]) +
               std::size_t(z - m_origin[2]);
    }

    int m_origin[3] = {0, 0, 0};
    int m_size[3] = {0, 0, 0};
    std::vector<Node> m_nodes;
    std::vector<float3> m_velocity;
};

} // namespace ReferenceApic
