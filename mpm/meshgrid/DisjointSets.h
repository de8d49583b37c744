#pragma once
// Union-find over the incidences of one mesh-grid node. Labels are as wide as Label
// (one byte: at most 256 members), which keeps the per-node work inside a cache line or
// two. One instance per worker thread, cleared per node.
#include <cstdint>

#include "helio/Array.h"

namespace Tarnis {

template <class Label>
class DisjointSets {
public:
    /// Empties both arrays (capacity is kept).
    void clear() {
        m_parent.clear();
        m_rank.clear();
    }
    std::size_t size() const { return m_parent.size(); }

    /// A new singleton set; its label is the current size.
    Label add() {
        Label const l = Label(m_parent.size());
        m_parent.push_back(l);
        m_rank.push_back(0);
        return l;
    }

    /// Root of x, pointing every member on the way straight at it.
    Label find(Label x) {
        Label const p = m_parent[x];
        if (p == x) return x;
        Label const root = find(p);
        m_parent[x] = root;
        return root;
    }

    /// Joins the sets of i and j. The root of greater rank becomes the parent; on a tie
    /// j's root does and its rank grows. `minMember[root]` holds the smallest member of
    /// each set: the surviving root takes the smaller of the two (j's on a tie).
    template <class MinMember>
    void unite(Label i, Label j, MinMember* minMember) {
        Label const ri = find(i), rj = find(j);
        if (ri == rj) return;
        Label parent, child;
        if (m_rank[ri] > m_rank[rj]) {
            parent = ri;
            child = rj;
        } else {
            parent = rj;
            child = ri;
            if (m_rank[ri] == m_rank[rj]) ++m_rank[rj];
        }
        m_parent[child] = parent;
        MinMember const a = minMember[ri], b = minMember[rj];
        minMember[parent] = a < b ? a : b;
    }

    Helio::Array<Label> const& parents() const { return m_parent; }
    Helio::Array<Label> const& ranks() const { return m_rank; }

private:
    Helio::Array<Label> m_parent;
    Helio::Array<Label> m_rank;
};

} // namespace Tarnis
