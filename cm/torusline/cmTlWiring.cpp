// The wiring search along the reference line of a dimension and the size-to-wirings table built from it.
#include <algorithm>
#include <cstdint>
#include <deque>

#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

constexpr uint64_t kTlLoad = 0x100000;
constexpr uint64_t kTlDetail = 0x10000000000ULL;
constexpr uint64_t kTlWires = 0x2000000000000000ULL;
constexpr uint64_t kResDetail = 0x100000000ULL;

int count_bits(const TlBits& bits) {
    return static_cast<int>(std::count(bits.begin(), bits.end(), true));
}

// Position 0 is the leftmost character, the reverse of ordinary binary notation: the value 1 over
// four positions prints as 1000.
string bits_text(const TlBits& bits) {
    string out;
    for (bool b : bits) out += b ? "1" : "0";
    return out;
}

// The set bits of a mask whose length may exceed an int's width.
TlBits bits_of(uint64_t value, int n) {
    // A negative n gives an empty mask. Positions from 64 up stay false, because shifting a 64-bit
    // value by 64 or more is undefined.
    TlBits out(static_cast<size_t>(std::max(n, 0)), false);
    for (int i = 0; i < n && i < 64; ++i) out[static_cast<size_t>(i)] = (value >> i) & 1u;
    return out;
}

// Positions outside the mask count as unset, so callers can pass the -1 that stands for "no BP" or
// an index past the end without checking first.
bool at(const TlBits& mask, int p) {
    return p >= 0 && static_cast<size_t>(p) < mask.size() && mask[static_cast<size_t>(p)];
}

}  // namespace

// ---- masks ----

TlBits int_to_bit_vector(int value, int n) {
    // The lowest bit becomes position 0: value 6 with n = 4 gives 0,1,1,0. Bits at n and above are
    // dropped.
    TlBits out;
    for (int i = 0; i < n; ++i, value >>= 1) out.push_back(value & 1);
    return out;
}

// True when the set bits form one run that does not cross the end of the line; empty and full
// masks count as runs. The c positions from the first set bit must all be set: 0110 has f = 1, c =
// 2 and passes, while 1001 has f = 0, c = 2 and fails at position 1.
bool is_contiguous(const TlBits& mask) {
    const int n = static_cast<int>(mask.size()), c = count_bits(mask);
    if (c == 0 || c == n) return true;
    const int f = static_cast<int>(std::find(mask.begin(), mask.end(), true) - mask.begin());
    for (int p = f; p < f + c; ++p)
        if (!at(mask, p)) return false;
    return true;
}

// True for a single run that crosses from the last position to position 0, and for the empty mask.
// A run that fits without crossing is false here, as is the full mask, so callers that accept
// either kind test is_contiguous as well.
bool is_contiguous_wrap(const TlBits& mask) {
    const int n = static_cast<int>(mask.size()), c = count_bits(mask);
    if (c == 0) return true;
    if (c == n) return false;
    int p = n - 1;
    while (p >= 0 && !mask[static_cast<size_t>(p)]) --p;
    while (p > 0 && mask[static_cast<size_t>(p - 1)]) --p;
    // s is where the last run of set bits begins. For 11001, s = 4 and c = 3, so s + c = 7 exceeds
    // n = 5 and positions 4, 0 and 1 are checked. For 01100, s = 1 and 1 + 2 fits within 5, so
    // nothing wraps.
    const int s = p;
    if (s + c <= n) return false;
    for (int i = s; i < s + c; ++i)
        if (!mask[static_cast<size_t>(i % n)]) return false;
    return true;
}

// Picks the BP where the search starts. A mesh over a wrapped run has to start at the run's own
// beginning, since its path need not return: 11001 starts at 4 for a mesh but at 0 for a torus,
// which closes on itself from wherever it starts.
int getFirstBPinMask(tl_connection_t conn, const TlBits& mask) {
    const int n = static_cast<int>(mask.size());
    if (conn == TL_MESH && is_contiguous_wrap(mask)) {
        if (n == 0) return 0;
        int s = n;
        while (s > 0 && mask[static_cast<size_t>(s - 1)]) --s;
        return s;
    }
    const auto it = std::find(mask.begin(), mask.end(), true);
    return it == mask.end() ? 0 : static_cast<int>(it - mask.begin());
}

// ---- the search ----

bool findWiring_ContainsWire(const std::vector<cmTlWire*>& path, const cmTlWire* w) {
    return std::find(path.begin(), path.end(), w) != path.end();
}

// Decides whether a path of switch-to-switch wires joins the masked BPs. It must leave from the
// switch of first, a torus must also come back to it, and the masked BPs reached must equal the
// mask. Switches of BPs outside the mask may be passed through. bps is rebuilt on each call in the
// order of first visit, so its contents count only when the result is true.
bool findWiring_CheckSolution(const std::vector<cmTlWire*>& path, const TlBits& mask, cmTlBP* first,
                              tl_connection_t conn, std::vector<cmTlBP*>& bps) {
    bps.clear();
    if (path.empty()) return false;
    const cmTlSwitch* start = path.front()->fromSwitch();
    if (!start || start->bp != first) return false;
    if (conn == TL_TORUS) {
        const cmTlSwitch* end = path.back()->toSwitch();
        if (!end || end->bp != first) return false;
    }
    const int d = start->dimension_;
    TlBits covered(mask.size(), false);
    auto cover = [&](cmTlBP* b) {
        const int p = b ? b->position(d) : -1;
        if (at(mask, p) && !covered[static_cast<size_t>(p)]) {
            covered[static_cast<size_t>(p)] = true;
            bps.push_back(b);
        }
    };
    // The loop below looks only at where each wire arrives, so the starting BP has to be covered
    // separately; a mesh path may never come back to it.
    cover(first);
    for (const cmTlWire* w : path) cover(w->toSwitch() ? w->toSwitch()->bp : nullptr);
    return covered == mask;
}

// Turns the bare switch path into the full wire list by adding the wires between the masked BPs
// and their switches, in travel order. A mesh A to B gives A into its switch, the link, then the
// switch into B: 3 wires. A torus A to B to A gives 6, which is three per BP. Returns false if
// such a wire is absent, though wires then already holds the others.
bool cmTlMachine::findWiring_PostProcess(const std::vector<cmTlWire*>& path, std::vector<cmTlWire*>& wires,
                                         tl_switch_dimension_t dim, tl_connection_t conn, const TlBits& mask,
                                         cmTlBP* first) {
    bool complete = true;
    auto add = [&](cmTlWire* w) {
        if (w)
            wires.push_back(w);
        else
            complete = false;
    };
    // An empty path means a single BP: a mesh needs no wire at all, a torus goes out to its own
    // switch and straight back.
    if (path.empty()) {
        if (conn == TL_TORUS) {
            add(first->toSwitchWire(dim));
            add(first->fromSwitchWire(dim));
        }
        return complete;
    }
    std::vector<const cmTlBP*> out, in;
    // Answers whether b was seen before and records it if not. A path may cross the same switch
    // more than once, and each BP's own wire must be added only once per direction.
    auto marked = [](std::vector<const cmTlBP*>& v, const cmTlBP* b) {
        if (std::find(v.begin(), v.end(), b) != v.end()) return true;
        v.push_back(b);
        return false;
    };
    for (cmTlWire* w : path) {
        cmTlBP* f = w->fromSwitch() ? w->fromSwitch()->bp : nullptr;
        cmTlBP* t = w->toSwitch() ? w->toSwitch()->bp : nullptr;
        // The mask test comes before marked, so a BP outside the mask gets neither a wire nor a
        // record; the path crosses its switch without entering it.
        if (f && at(mask, f->position(dim)) && !marked(out, f)) add(f->toSwitchWire(dim));
        wires.push_back(w);
        if (t && at(mask, t->position(dim)) && !marked(in, t)) add(t->fromSwitchWire(dim));
    }
    return complete;
}

// Finds the wires that join the BPs of mask along the reference line of dim. Returns 0 on success
// and 1 otherwise. Wires are appended to the caller's vector, and only on success; bps is cleared
// at the start and has meaning only when 0 is returned.
int cmTlMachine::findWiring(tl_switch_dimension_t dim, tl_connection_t conn, const TlBits& mask,
                            std::vector<cmTlWire*>& wires, std::vector<cmTlBP*>& bps) {
    bps.clear();
    const int start = getFirstBPinMask(conn, mask);
    cmTlBP* first = bpOnLine(dim, start);
    const string text = bits_text(mask);
    dprintfx(kTlDetail, "TL: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
             enum_to_string(dim), enum_to_string(conn), text.c_str(), first ? first->name_.c_str() : "",
             start);
    auto no_solution = [&]() {
        dprintfx(D_ALWAYS, "TL: findWiring() - no solution for \"%s\"\n", text.c_str());
        return 1;
    };
    if (!first) return no_solution();
    std::vector<cmTlWire*> path;
    // One BP needs no switch-to-switch path, so path stays empty and the post-processing handles
    // that case.
    if (count_bits(mask) < 2) {
        bps.push_back(first);
    } else {
        cmTlSwitch* sw = first->getSwitch(dim);
        if (!sw) return no_solution();
        // Breadth first: the first path found is a shortest one, ties going to link order.
        std::deque<std::vector<cmTlWire*>> queue;
        // The first check sees the empty path and fails, which starts the expansion from the
        // switch of first. When the loop ends, bps holds the visiting order of the accepted path,
        // because the last check filled it.
        while (!findWiring_CheckSolution(path, mask, first, conn, bps)) {
            for (cmTlWire* w : sw->wires_out) {
                // A path may return to a switch but not reuse a wire. This bounds path length by
                // the number of wires, so the search ends even when the switches form rings.
                if (!w->toSwitch() || findWiring_ContainsWire(path, w)) continue;
                queue.push_back(path);
                queue.back().push_back(w);
            }
            // Every path has been extended as far as it goes and none satisfied the check.
            if (queue.empty()) return no_solution();
            path = std::move(queue.front());
            queue.pop_front();
            sw = path.back()->toSwitch();
        }
    }
    // Collected apart from the caller's vector, so a failure leaves wires untouched.
    std::vector<cmTlWire*> found;
    if (!findWiring_PostProcess(path, found, dim, conn, mask, first)) {
        dprintfx(D_ALWAYS, "TL: findWiring() - a BP of \"%s\" lacks a wire to or from its switch\n",
                 text.c_str());
        return 1;
    }
    wires.insert(wires.end(), found.begin(), found.end());
    if (dprintf_flag_is_set(kTlWires))
        for (size_t i = 0; i < wires.size(); ++i) {
            const cmTlWire* w = wires[i];
            dprintfx(kTlWires, "TL:     wire[%d]: %s from=%s:%s to=%s:%s\n", static_cast<int>(i),
                     w->name_.c_str(), w->from_component_.c_str(), enum_to_string(w->from_port_),
                     w->to_component_.c_str(), enum_to_string(w->to_port_));
        }
    return 0;
}

// ---- wirings ----

void cmTlWiring::setWires(const std::vector<cmTlWire*>& wires, std::vector<cmTlBP*> bps) {
    // The caller must size wire_mask beforehand: bits are set here but never cleared or resized,
    // and an index beyond its length is left out of the mask. wire_order still receives every
    // index, in travel order.
    wire_names = "";
    bp_names = "";
    wire_order.clear();
    for (const cmTlBP* b : bps) bp_names += b->name_ + " ";
    for (const cmTlWire* w : wires) {
        if (w->line_index >= 0 && static_cast<size_t>(w->line_index) < wire_mask.size())
            wire_mask[static_cast<size_t>(w->line_index)] = true;
        wire_order.push_back(w->line_index);
        wire_names += w->name_ + " ";
    }
}

string cmTlWiring::toString(bool verbose) const {
    string out = "bp_mask: " + bits_text(bp_mask) + " wire_mask: " + bits_text(wire_mask);
    for (int i : wire_order) out += " " + string(std::to_string(i).c_str());
    if (verbose)
        out += " : " + string(std::to_string(count_bits(bp_mask)).c_str()) + " BPs " + bp_names + ": " +
               string(std::to_string(count_bits(wire_mask)).c_str()) + " wires " + wire_names;
    return out;
}

// n is a count of BPs, kept at index n - 1. The checks on conn and dim come first because both
// index the table directly. Null means a request outside the table; a valid size with no wirings
// gives a pointer to an empty list.
const std::vector<cmTlWiring>* cmTlMachine::wirings(tl_connection_t conn, int dim, int n) const {
    if ((conn != TL_MESH && conn != TL_TORUS) || dim < 0 || dim > 2) return nullptr;
    const auto& lists = sizeToWirings[conn][dim];
    return n >= 1 && static_cast<size_t>(n) <= lists.size() ? &lists[static_cast<size_t>(n - 1)] : nullptr;
}

// Keeps one wiring per BP mask in the list for its BP count. A wiring with the same mask replaces
// the stored one only if it uses strictly fewer wires, so on a tie the earlier one stays. Empty
// masks and counts beyond the table are ignored.
void cmTlMachine::addNewWiring(tl_switch_dimension_t dim, tl_connection_t conn, const cmTlWiring& w) {
    const int n = count_bits(w.bp_mask);
    auto& lists = sizeToWirings[conn][dim];
    if (n < 1 || static_cast<size_t>(n) > lists.size()) return;
    auto& list = lists[static_cast<size_t>(n - 1)];
    for (cmTlWiring& e : list)
        if (e.bp_mask == w.bp_mask) {
            if (count_bits(w.wire_mask) < count_bits(e.wire_mask)) e = w;
            return;
        }
    list.push_back(w);
}

namespace {

// A wiring of the loop's BPs members along X with the wires given, kept unless one with the same BPs and
// fewer wires is there.
void derive(cmTlMachine& m, tl_connection_t conn, const std::vector<cmTlWire*>& wires,
            const std::vector<cmTlBP*>& members) {
    cmTlWiring w;
    const int X = m.machine_size_.x_;
    // Both masks must have their full length before setWires, which marks only bits that already
    // exist.
    w.bp_mask.assign(static_cast<size_t>(X), false);
    w.wire_mask.assign(m.wireIndexToWire_X.empty() ? 0 : m.wireIndexToWire_X[0].size(), false);
    for (const cmTlBP* b : members)
        if (b->position(TL_DIM_X) >= 0 && b->position(TL_DIM_X) < X)
            w.bp_mask[static_cast<size_t>(b->position(TL_DIM_X))] = true;
    w.setWires(wires, members);
    dprintfx(
        kTlWires,
        conn == TL_MESH ? "TL: sizeToWirings MESH X bps=%d %s\n" : "TL: sizeToWirings TORUS X bps=%d %s\n",
        static_cast<int>(members.size()), w.toString(true).c_str());
    m.addNewWiring(TL_DIM_X, conn, w);
}

// wires[from .. to] appended to out (nothing when from > to); indices taken modulo the loop's length.
void take(std::vector<cmTlWire*>& out, const std::vector<cmTlWire*>& wires, int from, int to) {
    // The double modulo also maps negative indices into the range. Callers rely on the empty case:
    // with k = 1 the range 0 .. 3k - 4 ends at -1 and adds nothing.
    const int n = static_cast<int>(wires.size());
    for (int i = from; i <= to; ++i) out.push_back(wires[static_cast<size_t>(((i % n) + n) % n)]);
}

}  // namespace

// The loop's wires come in links: link j is b(j)'s wire into its switch, the wire on to the switch of
// b(j+1), and the wire into b(j+1).
void cmTlMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmTlWire*> wires,
                                                                  std::vector<cmTlBP*> bps) {
    // Link j occupies wires 3j to 3j + 2. With n = 4 and k = 2 the members are b(3), b(0), b(1)
    // and the mesh takes wires 9-11 and 0-2. The torus adds 3, 4, 7 and 8, running from b(1)
    // through the switch of b(2) to b(3); wires 5 and 6, which enter and leave b(2) itself, stay
    // unused.
    const int n = static_cast<int>(bps.size());
    if (n < 3 || static_cast<int>(wires.size()) != 3 * n) return;
    for (int k = 1; k <= n - 1; ++k) {
        // Every BP but b(k), from the one after it round to the one before it.
        std::vector<cmTlBP*> members;
        for (int j = k + 1; j < n; ++j) members.push_back(bps[static_cast<size_t>(j)]);
        for (int j = 0; j < k; ++j) members.push_back(bps[static_cast<size_t>(j)]);
        std::vector<cmTlWire*> mesh;
        take(mesh, wires, 3 * k + 3, 3 * n - 1);
        take(mesh, wires, 0, 3 * k - 4);
        std::vector<cmTlWire*> torus = mesh;
        // Closed through the left-out BP's switch.
        for (int i : {3 * k - 3, 3 * k - 2, 3 * k + 1, 3 * k + 2}) take(torus, wires, i, i);
        derive(*this, TL_MESH, mesh, members);
        derive(*this, TL_TORUS, torus, members);
    }
}

void cmTlMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmTlWire*> wires,
                                                                   std::vector<cmTlBP*> bps) {
    const int n = static_cast<int>(bps.size());
    if (n < 5 || static_cast<int>(wires.size()) != 3 * n) return;
    // The bound keeps at least one BP between the two left out: n = 7 gives the pairs b(2), b(6)
    // and b(3), b(5).
    for (int t = 0; t <= (n - 5) / 2; ++t) {
        // b(t+2) and b(n-1-t) left out.
        const int q = n - 1 - t;
        std::vector<cmTlBP*> members;
        for (int j = t + 3; j <= q - 1; ++j) members.push_back(bps[static_cast<size_t>(j)]);
        for (int j = q + 1; j <= n - 1; ++j) members.push_back(bps[static_cast<size_t>(j)]);
        for (int j = 0; j <= t + 1; ++j) members.push_back(bps[static_cast<size_t>(j)]);
        // Even the mesh passes through the switch of b(q), skipping the two wires that enter and
        // leave b(q). With n = 5, t = 0 and q = 4 it takes 9-10, 13-14 and 0-2, joining b(3), b(0)
        // and b(1). The torus closes through the switch of b(2) with 3, 4, 7 and 8.
        std::vector<cmTlWire*> mesh;
        take(mesh, wires, 3 * t + 9, 3 * q - 2);
        take(mesh, wires, 3 * q + 1, 3 * n - 1);
        take(mesh, wires, 0, 3 * t + 2);
        std::vector<cmTlWire*> torus = mesh;
        for (int i : {3 * t + 3, 3 * t + 4, 3 * t + 7, 3 * t + 8}) take(torus, wires, i, i);
        derive(*this, TL_MESH, mesh, members);
        derive(*this, TL_TORUS, torus, members);
    }
}

// Puts the wiring's own order in front of whatever out already holds, then appends at the end the
// wires between the switches of the given BPs that the wiring does not use.
void cmTlMachine::wireOrderWithExtraSplitWires(const cmTlWiring& w, const std::vector<int>& bpIndices,
                                               std::vector<int>* out) {
    if (!out) return;
    out->insert(out->begin(), w.wire_order.begin(), w.wire_order.end());
    auto wire_between = [](const cmTlSwitch* a, const cmTlSwitch* b) -> cmTlWire* {
        for (cmTlWire* x : a->wires_out)
            if (x->toSwitch() == b) return x;
        return nullptr;
    };
    for (size_t i = 0; i < bpIndices.size(); ++i)
        for (size_t j = i + 1; j < bpIndices.size(); ++j) {
            const cmTlBP* a = bpAt(bpIndices[i]);
            const cmTlBP* b = bpAt(bpIndices[j]);
            const cmTlSwitch* sa = a ? a->getSwitch(TL_DIM_X) : nullptr;
            const cmTlSwitch* sb = b ? b->getSwitch(TL_DIM_X) : nullptr;
            if (!sa || !sb) continue;
            cmTlWire* ab = wire_between(sa, sb);
            cmTlWire* ba = wire_between(sb, sa);
            // A pair counts only when its switches are linked directly in both directions; a
            // one-way link adds nothing.
            if (!ab || !ba) continue;
            for (const cmTlWire* x : {ab, ba})
                if (!at(w.wire_mask, x->line_index)) {
                    out->push_back(x->line_index);
                    dprintfx(kResDetail, "RES: Add extra split wires (lineIndex=%d).\n", x->line_index);
                }
        }
}

// Fills sizeToWirings in two passes: first it lists candidate BP masks by count, then it searches
// wires for each and drops those without a solution. The lists must already be sized to the line
// lengths, because the first pass indexes them directly and does not grow them.
void cmTlMachine::computeSizeToWirings() {
    // Candidates: the masks below the limit, and for a line of more than 11 BPs the runs that reach
    // past position 10, so that every position of the line has its wirings.
    for (int d = TL_DIM_X; d <= TL_DIM_Z; ++d) {
        const auto dim = static_cast<tl_switch_dimension_t>(d);
        const int n = size(d);
        const std::vector<cmTlWire*>* refLine = wireLine(dim, 0, 0);
        const size_t lineWires = refLine ? refLine->size() : 0;
        auto candidate = [&](const TlBits& mask) {
            cmTlWiring w;
            w.bp_mask = mask;
            w.wire_mask.assign(lineWires, false);
            const int c = count_bits(mask);
            if (c < 1 || c > n) return;
            // X takes plain runs only; wrapped or gapped X sets come later from fully connected
            // loops. In Y and Z a mesh takes plain and wrapped runs, a torus any set: for n = 4,
            // 1001 is listed for both and 0101 for the torus alone.
            const bool run = is_contiguous(mask);
            if (d == TL_DIM_X) {
                if (!run) return;
                sizeToWirings[TL_MESH][d][static_cast<size_t>(c - 1)].push_back(w);
                sizeToWirings[TL_TORUS][d][static_cast<size_t>(c - 1)].push_back(w);
                return;
            }
            if (run || is_contiguous_wrap(mask))
                sizeToWirings[TL_MESH][d][static_cast<size_t>(c - 1)].push_back(w);
            sizeToWirings[TL_TORUS][d][static_cast<size_t>(c - 1)].push_back(w);
        };
        // 2048 is 2 to the 11th, so this loop covers all sets within positions 0 to 10. A line of
        // 4 has limit 16 and tries masks 1 to 15.
        const int limit = n >= 11 ? 2048 : 1 << n;
        for (int m = 1; m < limit; ++m) candidate(int_to_bit_vector(m, n));
        if (n > 11) {
            std::vector<uint64_t> runs;
            for (int s = 0; s < n; ++s)
                for (int len = 1; len < n; ++len) {
                    uint64_t v = 0;
                    for (int i = s; i < s + len; ++i) v |= uint64_t{1} << (i % n);
                    // Smaller values lie wholly within positions 0 to 10 and were tried above;
                    // adding them again would list them twice.
                    if (v >= 2048) runs.push_back(v);
                }
            // The full line is added once here, since a run of length n would give the same mask
            // from every start. At n = 64 the shift would be undefined, hence the separate case.
            runs.push_back((n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1));
            std::sort(runs.begin(), runs.end());
            runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
            for (uint64_t v : runs) candidate(bits_of(v, n));
        }
    }
    for (tl_connection_t conn : {TL_MESH, TL_TORUS})
        for (tl_switch_dimension_t dim : {TL_DIM_X, TL_DIM_Y, TL_DIM_Z}) {
            auto& lists = sizeToWirings[conn][dim];
            for (size_t l = 0; l < lists.size(); ++l) {
                // A derived X wiring may join a list already passed; the lists below l are never searched
                // again, so indexing stays valid.
                auto& list = lists[l];
                // No increment in the loop header: after an erase the next candidate has moved to
                // j.
                for (size_t j = 0; j < list.size();) {
                    std::vector<cmTlWire*> wires;
                    std::vector<cmTlBP*> bps;
                    const TlBits mask = list[j].bp_mask;
                    if (findWiring(dim, conn, mask, wires, bps) != 0) {
                        // Nothing can place a partition on a set of BPs that no wiring joins.
                        list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
                        continue;
                    }
                    list[j].setWires(wires, bps);
                    if (dim != TL_DIM_X)
                        dprintfx(kTlLoad, "TL: sizeToWirings[%s][%s][%d][%d] = %s\n", enum_to_string(conn),
                                 enum_to_string(dim), static_cast<int>(l), static_cast<int>(j),
                                 list[j].toString(true).c_str());
                    ++j;
                    // Three wires per BP means that each link goes directly from one member to the
                    // next, with no foreign switch between. That is the layout the two derivations
                    // index into. Wirings they derive have one or two BPs fewer and go to mesh
                    // lists, finished before any torus list, or to smaller torus lists.
                    if (conn == TL_TORUS && dim == TL_DIM_X && wires.size() == 3 * bps.size()) {
                        dprintfx(kTlWires, "TL: Fully connected TORUS loop in X: %d BPs\n",
                                 static_cast<int>(bps.size()));
                        if (bps.size() > 2) computeSizeToWiringsFromFullyConnectedTorusLoop(wires, bps);
                        if (bps.size() > 4) computeSizeToWiringsFromFullyConnectedTorusLoop2(wires, bps);
                    }
                }
            }
        }
    // X is printed only now, because derived wirings can still join or replace entries in its
    // lists during the scan.
    printWiring(TL_DIM_X, TL_MESH);
    printWiring(TL_DIM_X, TL_TORUS);
}

// index is the zero-based list position, while wirings expects a BP count, hence the + 1. An index
// outside the table prints nothing.
void cmTlMachine::printWiring(tl_switch_dimension_t dim, tl_connection_t conn, int index) {
    const std::vector<cmTlWiring>* list = wirings(conn, dim, index + 1);
    if (!list) return;
    for (size_t j = 0; j < list->size(); ++j)
        dprintfx(kTlLoad, "TL: sizeToWirings[%s][%s][%d][%d] = %s\n", enum_to_string(conn),
                 enum_to_string(dim), index, static_cast<int>(j), (*list)[j].toString(true).c_str());
}

void cmTlMachine::printWiring(tl_switch_dimension_t dim, tl_connection_t conn) {
    dprintfx(kTlLoad, "TL: printWiring: dim=%s conn=%s\n", enum_to_string(dim), enum_to_string(conn));
    for (int i = 0; i < size(dim); ++i) printWiring(dim, conn, i);
}
