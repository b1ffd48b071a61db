// A Torusline machine model written by the test: BPs "R<x><y><z>" at their locations, one switch per BP and
// dimension ("X_R000"), each BP's wire into its switch ("X_R000_in") and back ("X_R000_out"), and switch
// wires along each line as the test cables them ("X_R000_R100"). The model is set up as a load sets it up.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cm/torusline/cmTlMachine.h"

class TestTlMachine : public cmTlMachine {
  public:
    using cmTlMachine::allocDataStructures;
    using cmTlMachine::setupDataStructures;
};

class TlModelBuilder {
  public:
    static std::string bpName(int x, int y, int z) {
        char name[48];
        std::snprintf(name, sizeof name, "R%d%d%d", x, y, z);
        return name;
    }
    static std::string switchName(int d, const std::string& bp) {
        return std::string(1, "XYZ"[d]) + "_" + bp;
    }

    TlModelBuilder(int X, int Y, int Z) : X_(X), Y_(Y), Z_(Z) {
        m.machine_size_ = Size3D(X, Y, Z);
        m.bp_size_ = Size3D(8, 8, 8);
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < Y; ++y)
                for (int x = 0; x < X; ++x) {
                    auto* bp = new cmTlBP();
                    bp->name_ = bpName(x, y, z).c_str();
                    bp->location_ = bp->logical_ = Size3D(x, y, z);
                    add(m.bps_, bp);
                    m.bp_by_name_[bp->name_] = bp;
                    for (int d = 0; d < 3; ++d) {
                        auto* sw = new cmTlSwitch();
                        sw->name_ = switchName(d, bpName(x, y, z)).c_str();
                        sw->bp_id_ = bp->name_;
                        sw->dimension_ = static_cast<tl_switch_dimension_t>(d);
                        add(m.switches_, sw);
                        m.switch_by_name_[sw->name_] = sw;
                    }
                }
    }

    // A wire between two components by name.
    cmTlWire* wire(const std::string& name, const std::string& from, const std::string& to,
                   tl_port_t port = TL_PORT_S2) {
        auto* w = new cmTlWire();
        w->name_ = name.c_str();
        w->from_component_ = from.c_str();
        w->to_component_ = to.c_str();
        w->from_port_ = port;
        w->to_port_ = port;
        add(m.wires_, w);
        m.wire_by_name_[w->name_] = w;
        return w;
    }
    // Every BP's wires into and out of its switches, less those named in skip.
    void bpWires(const std::set<std::string>& skip = {}) {
        for (int z = 0; z < Z_; ++z)
            for (int y = 0; y < Y_; ++y)
                for (int x = 0; x < X_; ++x)
                    for (int d = 0; d < 3; ++d) {
                        const std::string bp = bpName(x, y, z), sw = switchName(d, bp);
                        if (!skip.count(sw + "_in")) wire(sw + "_in", bp, sw, TL_PORT_S0);
                        if (!skip.count(sw + "_out")) wire(sw + "_out", sw, bp, TL_PORT_S1);
                    }
    }
    // On every line of d, a switch wire from the BP at each cycle[i] to the one at cycle[i+1] (round), and
    // both ways between the pairs of positions given; wires named in skip are left out.
    void cable(int d, const std::vector<int>& cycle, const std::vector<std::pair<int, int>>& bothWays = {},
               const std::set<std::string>& skip = {}) {
        const int n = static_cast<int>(cycle.size());
        auto link = [&](int a, int b, int other1, int other2) {
            int from[3], to[3];
            from[d] = a, to[d] = b;
            const int o1 = d == 0 ? 1 : 0, o2 = d == 2 ? 1 : 2;
            from[o1] = to[o1] = other1;
            from[o2] = to[o2] = other2;
            const std::string fb = bpName(from[0], from[1], from[2]), tb = bpName(to[0], to[1], to[2]);
            const std::string name = switchName(d, fb) + "_" + tb;
            if (!skip.count(name) && !m.findWire(name.c_str()))
                wire(name, switchName(d, fb), switchName(d, tb));
        };
        const int n1 = d == 0 ? Y_ : X_, n2 = d == 2 ? Y_ : Z_;
        for (int a = 0; a < n1; ++a)
            for (int b = 0; b < n2; ++b) {
                if (n > 1)
                    for (int i = 0; i < n; ++i) link(cycle[i], cycle[(i + 1) % n], a, b);
                for (auto [p, q] : bothWays) {
                    link(p, q, a, b);
                    link(q, p, a, b);
                }
            }
    }
    // A ring in location order along every dimension of more than one BP, with every BP's wires.
    void torus() {
        bpWires();
        for (int d = 0; d < 3; ++d) {
            std::vector<int> ring;
            for (int i = 0; i < size(d); ++i) ring.push_back(i);
            if (size(d) > 1) cable(d, ring);
        }
    }
    int size(int d) const { return d == 0 ? X_ : d == 1 ? Y_ : Z_; }

    // The load's set-up: the grid by location, then (mode 1) links, order and tables.
    int setup(int mode = 1) {
        if (m.allocDataStructures(mode) != 0) return -1;
        UiList<TlBP>::cursor_t cur = nullptr;
        for (TlBP* bp = m.bps_.list().next(cur); bp; bp = m.bps_.list().next(cur)) {
            const Size3D& l = bp->location_;
            bp->get_ref("TlModelBuilder");  // the grid's, which the wipe gives back
            m.rm_grid_[static_cast<size_t>(l.x_ + X_ * l.y_ + X_ * Y_ * l.z_)] = bp;
        }
        m.loaded_ = 1;
        return m.setupDataStructures(mode);
    }

    cmTlBP* bp(int x, int y, int z) const { return m.findCmBP(bpName(x, y, z).c_str()); }
    cmTlWire* findWire(const std::string& name) { return dynamic_cast<cmTlWire*>(m.findWire(name.c_str())); }
    // The names of the BPs in the grid along X of the line (y, z), by logical coordinate.
    std::string xLine(int y = 0, int z = 0) const {
        std::string out;
        for (int x = 0; x < X_; ++x)
            out += std::string(m.bpAt(x + X_ * y + X_ * Y_ * z)->name_.c_str()) + " ";
        return out;
    }

    TestTlMachine m;

  private:
    template <class T>
    static void add(ContextList<T>& list, std::type_identity_t<T>* e) {
        typename ContextList<T>::cursor_t cur = nullptr;
        list.insert_last(e, cur);
    }
    int X_, Y_, Z_;
};

// The names of wires, each followed by a blank.
inline std::string wire_names(const std::vector<cmTlWire*>& wires) {
    std::string out;
    for (const cmTlWire* w : wires) out += std::string(w->name_.c_str()) + " ";
    return out;
}

inline TlBits bits(const std::string& text) {
    TlBits out;
    for (char c : text) out.push_back(c == '1');
    return out;
}
