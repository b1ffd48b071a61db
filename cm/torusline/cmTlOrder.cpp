// The BP order along each dimension, from the cabling of the line through slot 0, and the wire indices of
// every line.
#include <algorithm>

#include "cm/torusline/TlFlags.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

using tlflags::kTlTrace;

constexpr uint64_t kTlDetail = 0x10000000000ULL;

// Looks in one direction only: a wire from one switch to the other says nothing about the way
// back, so a caller that needs a two-way link asks twice with the ends swapped.
bool has_wire(const cmTlSwitch* from, const cmTlSwitch* to) {
    for (const cmTlWire* w : from->wires_out)
        if (w->toSwitch() == to) return true;
    return false;
}

}  // namespace

// The range is half open: the entry at last is not compared.
bool cmTlMachine::SWinSWs(cmTlSwitch* sw, cmTlSwitch** first, cmTlSwitch** last) {
    return std::find(first, last, sw) != last;
}

// Depth-first search with backtracking for a closed loop through n different switches. index is
// the last filled entry of order, and -1 starts the search at the switch of the BP in slot 0.
// Returns 0 with the n entries in loop order, or 1 when there is no loop; order may then hold
// leftovers of abandoned branches.
int cmTlMachine::computeBPOrderCycle(tl_switch_dimension_t dim, int n, cmTlSwitch** order, int index) {
    if (n < 1) return 1;
    if (index == -1) {
        cmTlBP* bp0 = bpAt(0);
        order[0] = bp0 ? bp0->getSwitch(dim) : nullptr;
        if (!order[0]) return 1;
        index = 0;
    }
    cmTlSwitch* cur = order[index];
    // With all n entries placed, the chain counts only if its last switch has a wire back to the
    // first. A line of one switch needs no wire.
    if (index == n - 1) return n == 1 || has_wire(cur, order[0]) ? 0 : 1;
    for (cmTlWire* w : cur->wires_out) {
        cmTlSwitch* s = w->toSwitch();
        // A wire that ends at a BP has no to-switch. Only entries 0 to index belong to the current
        // chain; later ones may be left from a failed branch, so they must not count as visited.
        if (!s || SWinSWs(s, order, order + index + 1)) continue;
        order[index + 1] = s;
        if (computeBPOrderCycle(dim, n, order, index + 1) == 0) return 0;
    }
    return 1;
}

// Turns the loop found by computeBPOrderCycle into an order along the line, using the two-way
// wires between the loop's two halves. After a nonzero return order may already be rotated and is
// not a usable result.
int cmTlMachine::computeBPOrderXOrder(tl_switch_dimension_t dim, int n, cmTlSwitch** order) {
    if (int rc = computeBPOrderCycle(dim, n, order, -1); rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", dim,
                 rc);
        return rc;
    }
    static const char* const kSplit =
        "TL: ERROR - computeBPOrderXOrder() TL split wires incorrectly configured.\n";
    // Rotates the loop so that the first neighbours wired both ways become entries 0 and 1. The
    // modulo lets the pair of last and first entry qualify too. Entry 0 is then not necessarily
    // the switch the search started from.
    if (n >= 2) {
        int i = 0;
        while (i < n && !(has_wire(order[i], order[(i + 1) % n]) && has_wire(order[(i + 1) % n], order[i])))
            ++i;
        if (i == n) {
            dprintfx(D_ALWAYS, kSplit);
            return 1;
        }
        std::rotate(order, order + i, order + n);
    }
    // Entries k and n+1-k face each other across the two halves and must be wired both ways. For n
    // = 8 the pairs are 2-7, 3-6 and 4-5; for n = 5 only 2-4, which leaves entry 3 without a
    // partner.
    for (int k = 2; k <= n / 2; ++k)
        if (!has_wire(order[k], order[n + 1 - k]) || !has_wire(order[n + 1 - k], order[k])) {
            dprintfx(D_ALWAYS, kSplit);
            return 1;
        }
    if (n >= 3) {
        // The cable runs out along one half and back along the other: interleave the two halves.
        std::vector<cmTlSwitch*> unfolded(static_cast<size_t>(n));
        // For n = 8 the result is entries 0, 1, 7, 2, 6, 3, 5, 4. The modulo matters for j = 0,
        // where n - j would lie past the end.
        for (int j = 0; j < n / 2; ++j) {
            unfolded[static_cast<size_t>(2 * j)] = order[(n - j) % n];
            unfolded[static_cast<size_t>(2 * j + 1)] = order[j + 1];
        }
        // An odd n leaves the entry without a partner for the far end: n = 5 gives 0, 1, 4, 2, 3.
        if (n % 2) unfolded[static_cast<size_t>(n - 1)] = order[(n + 1) / 2];
        std::copy(unfolded.begin(), unfolded.end(), order);
    }
    return 0;
}

int cmTlMachine::orderBPsRelativeToTopology(tl_switch_dimension_t dim) {
    const int n = size(dim);
    std::vector<cmTlSwitch*> order(static_cast<size_t>(std::max(n, 1)), nullptr);
    if (dim != TL_DIM_X) {
        if (int rc = computeBPOrderCycle(dim, n, order.data(), -1); rc != 0) return rc;
    } else if (computeBPOrderXOrder(dim, n, order.data()) != 0) {
        // X falls back to the plain loop order. Starting again from -1 refills order from slot 0,
        // so what the failed attempt left in it does no harm.
        if (int rc = computeBPOrderCycle(dim, n, order.data(), -1); rc != 0) return rc;
    }
    dprintfx(D_ALWAYS, "OX: TL: orderBPsRelativeToTopology dim=%d dim_size=%d\n", dim, n);
    for (int i = 0; i < n; ++i)
        dprintfx(D_ALWAYS, "OX: TL: switch=%s bp=%s\n", order[static_cast<size_t>(i)]->name_.c_str(),
                 order[static_cast<size_t>(i)]->bp ? order[static_cast<size_t>(i)]->bp->name_.c_str() : "");
    return applyBPOrder(order.data(), dim) == 0 ? 0 : kOrderNotApplied;
}

int cmTlMachine::orderBPsRelativeToTopology() {
    int rc = 0;
    // The dimensions go one after the other because each applied order moves BPs in the grid: the
    // next search starts from whichever BP then sits in slot 0.
    for (tl_switch_dimension_t d : {TL_DIM_X, TL_DIM_Y, TL_DIM_Z})
        if (orderBPsRelativeToTopology(d) == kOrderNotApplied) rc = 1;
    printBPOrders();
    return rc;
}

// Takes the order found on one line and applies it to every parallel line. With X = 4 and old X
// positions 0, 1, 3, 2 in order, slot 2 receives the BP of slot 3, and in the next row slot 6
// receives that of slot 7.
int cmTlMachine::applyBPOrder(cmTlSwitch** order, tl_switch_dimension_t dim) {
    const int X = machine_size_.x_, Y = machine_size_.y_, Z = machine_size_.z_;
    static const char* const kMissing =
        "TL: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n";
    // The old coordinate of each index along each dimension: the ordered switches' BPs in dim, the line
    // through slot 0 in the two others.
    std::vector<int> c[3];
    for (int d = 0; d < 3; ++d) {
        const int n = size(d);
        c[d].resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const cmTlBP* bp = d == dim ? (order[i] ? order[i]->bp : nullptr) : bpOnLine(d, i);
            if (!bp) {
                dprintfx(D_ALWAYS, kMissing);
                return 1;
            }
            c[d][static_cast<size_t>(i)] = bp->position(d);
        }
        // A cycle through another line's switch would put one BP in two slots and lose another.
        std::vector<int> sorted = c[d];
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < n; ++i)
            if (sorted[static_cast<size_t>(i)] != i) {
                dprintfx(D_ALWAYS, kMissing);
                return 1;
            }
    }
    // The new state is built in copies, since the walk still looks up BPs by their old slots and
    // can fail halfway.
    std::vector<cmTlBP*> grid(BPs.size(), nullptr);
    std::vector<int> map = rmToOXloc;
    std::vector<Size3D> logical(BPs.size());
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < Y; ++j)
            for (int i = 0; i < X; ++i) {
                const int old = c[0][static_cast<size_t>(i)] + X * c[1][static_cast<size_t>(j)] +
                                X * Y * c[2][static_cast<size_t>(k)];
                const int slot = i + X * j + X * Y * k;
                cmTlBP* bp = bpAt(old);
                if (!bp) {
                    dprintfx(D_ALWAYS, kMissing);
                    return 1;
                }
                grid[static_cast<size_t>(slot)] = bp;
                logical[static_cast<size_t>(slot)] = Size3D(i, j, k);
                // location_ stays as it is while logical_ changes, so the map is keyed by location
                // and its values are the new slots.
                const Size3D& l = bp->location_;
                map[static_cast<size_t>(l.x_ + X * l.y_ + X * Y * l.z_)] = slot;
            }
    // Only a complete order changes the model.
    for (size_t s = 0; s < grid.size(); ++s) grid[s]->logical_ = logical[s];
    BPs = std::move(grid);
    rmToOXloc = std::move(map);
    return 0;
}

int cmTlMachine::printBPOrders() {
    const int X = machine_size_.x_, Y = machine_size_.y_, Z = machine_size_.z_;
    auto line = [this](int slot) {
        const cmTlBP* bp = bpAt(slot);
        dprintfx(D_ALWAYS, "OX: TL: BPs[%d]=%s\n", slot, bp ? bp->name_.c_str() : "");
    };
    // The three listings cover the same slots and differ only in which coordinate runs fastest.
    dprintfx(D_ALWAYS, "OX: TL: %d BPs ordered along X-lines:\n", X * Y * Z);
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) line(x + X * y + X * Y * z);
    dprintfx(D_ALWAYS, "OX: TL: %d BPs ordered along Y-lines:\n", X * Y * Z);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y) line(x + X * y + X * Y * z);
    dprintfx(D_ALWAYS, "OX: TL: %d BPs ordered along Z-lines:\n", X * Y * Z);
    for (int y = 0; y < Y; ++y)
        for (int x = 0; x < X; ++x)
            for (int z = 0; z < Z; ++z) line(x + X * y + X * Y * z);
    return 0;
}

std::vector<cmTlWire*>* cmTlMachine::wireLine(int dim, int a, int b) {
    const int X = machine_size_.x_, Y = machine_size_.y_, Z = machine_size_.z_;
    std::vector<std::vector<cmTlWire*>>* table = nullptr;
    int index = -1;
    // Each coordinate is checked on its own, since a b that is too large would otherwise land in a
    // neighbouring line. With Z = 2, a = 3 and b = 1 give index 7.
    if (dim == TL_DIM_X && a >= 0 && a < Y && b >= 0 && b < Z) table = &wireIndexToWire_X, index = a * Z + b;
    if (dim == TL_DIM_Y && a >= 0 && a < X && b >= 0 && b < Z) table = &wireIndexToWire_Y, index = a * Z + b;
    if (dim == TL_DIM_Z && a >= 0 && a < X && b >= 0 && b < Y) table = &wireIndexToWire_Z, index = a * Y + b;
    if (!table || static_cast<size_t>(index) >= table->size()) return nullptr;
    return &(*table)[static_cast<size_t>(index)];
}

// One insertion step: the line must already be sorted on entry, and is sorted again afterwards.
void cmTlMachine::insertWireToWireIndex(cmTlWire* w, std::vector<cmTlWire*>& line) {
    line.push_back(w);
    // Past every wire that does not come before it: an equal one inserted earlier ends up behind it.
    for (size_t j = line.size() - 1; j > 0 && !(*line[j - 1] < *w); --j) std::swap(line[j - 1], line[j]);
}

// Files each wire under the line of the BP at its from-end, so wires from a switch into a BP come
// in through wires_out. Lines and sort order depend on the logical positions, so the BP order must
// be settled first. Wires are added to what the lines hold, so these must start empty.
void cmTlMachine::computeWireIndices() {
    const int X = machine_size_.x_, Y = machine_size_.y_, Z = machine_size_.z_;
    auto line_of = [this](const cmTlBP* bp, int dim) {
        const Size3D& l = bp->logical_;
        return dim == TL_DIM_X   ? wireLine(TL_DIM_X, l.y_, l.z_)
               : dim == TL_DIM_Y ? wireLine(TL_DIM_Y, l.x_, l.z_)
                                 : wireLine(TL_DIM_Z, l.x_, l.y_);
    };
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y)
            for (int z = 0; z < Z; ++z) {
                cmTlBP* bp = bpAt(x + X * y + X * Y * z);
                if (!bp) continue;
                for (cmTlSwitch* sw : bp->switches)
                    for (cmTlWire* w : sw->wires_out)
                        if (auto* line = line_of(bp, sw->dimension_)) insertWireToWireIndex(w, *line);
                for (cmTlWire* w : bp->wires_to_switch) {
                    const int d = w->tlDimension();
                    if (auto* line = line_of(bp, d == TL_DIM_X || d == TL_DIM_Y ? d : TL_DIM_Z))
                        insertWireToWireIndex(w, *line);
                }
            }
    // Numbered only after all insertions, because a later insertion can shift the wires behind it.
    for (auto* table : {&wireIndexToWire_X, &wireIndexToWire_Y, &wireIndexToWire_Z})
        for (auto& line : *table)
            for (size_t i = 0; i < line.size(); ++i) line[i]->line_index = static_cast<int>(i);
    if (dprintf_flag_is_set(kTlTrace) && dprintf_flag_is_set(kTlDetail)) {
        auto print = [](const std::vector<std::vector<cmTlWire*>>& table, int rows, int columns,
                        const char* name) {
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < columns; ++j) {
                    // The same row-by-row layout as in wireLine.
                    const auto& line = table[static_cast<size_t>(i * columns + j)];
                    for (size_t k = 0; k < line.size(); ++k)
                        dprintfx(kTlDetail, "TL: wireIndexToWire_%s[%d][%d][%d]=%s\n", name, i, j,
                                 static_cast<int>(k), line[k]->name_.c_str());
                }
        };
        print(wireIndexToWire_X, Y, Z, "X");
        print(wireIndexToWire_Y, X, Z, "Y");
        print(wireIndexToWire_Z, X, Y, "Z");
    }
}
