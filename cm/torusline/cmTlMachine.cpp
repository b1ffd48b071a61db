// The model's components, the load's hooks and the links between switches, wires and BPs.
#include "cm/torusline/cmTlMachine.h"

#include <mutex>

#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "torusline/TlManager.h"

namespace {

// Builds the scheduler's linked view on top of the parts that the base Tl classes load. The
// constructor registers the cm classes with ContextFactory; allocDataStructures then sizes the
// tables, and setupDataStructures files the BPs into slots and, in mode 1, wires them to switches
// before ordering them and computing shapes and wirings. Later updateResources calls refresh
// states and availability, and use wires in error to find a bad midplane. The links are plain
// pointers between parts, and wipeResources must run before the tables can be allocated again.
constexpr uint64_t kTlDetail = 0x10000000000ULL;

// Yields null at the end of the list, which ends the for loops below. The cursor must be null at
// the start of each walk.
template <class T>
T* each(UiList<T>& list, typename UiList<T>::cursor_t& cur) {
    return list.next(cur);
}

const char* kind_of(bool isBP) {
    return isBP ? "BP" : "switch";
}

}  // namespace

void cmTlInstallClasses() {
    static std::once_flag once;
    // Each cmTlMachine constructor comes through here; call_once keeps the registration to a
    // single run per process, even when threads race. The dynamic_casts to cm types further down
    // depend on parts being created as these classes.
    std::call_once(once, [] {
        ContextFactory::setAllocator(kTypeTlBP, [](int) -> Element* { return new cmTlBP(); });
        ContextFactory::setAllocator(kTypeTlSwitch, [](int) -> Element* { return new cmTlSwitch(); });
        ContextFactory::setAllocator(kTypeTlWire, [](int) -> Element* { return new cmTlWire(); });
        ContextFactory::setAllocator(kTypeTlNodeCard, [](int) -> Element* { return new cmTlNodeCard(); });
        ContextFactory::setAllocator(kTypeTlIONode, [](int) -> Element* { return new cmTlIONode(); });
    });
}

// ---- node cards ----

void cmTlNodeCard::traceBooks(const char* where) const {
    // The texts of the books are made only when the trace is on: the book moves run for every part.
    if (!dprintf_flag_is_set(kTlDetail)) return;
    dprintfx(kTlDetail, "TL: NC=%s: ex: %s in %s\n", full_name_.c_str(), string(exclusive).c_str(), where);
    dprintfx(kTlDetail, "TL: NC=%s: ru: %s in %s\n", full_name_.c_str(), string(steps_running).c_str(),
             where);
}

int cmTlNodeCard::initResources(TlBP* bp, rm_nodecard_t* h) {
    int rc = TlNodeCard::initResources(bp, h);
    // Emptied before refilling, so that a repeated init does not list an I/O node twice. This
    // happens even when the base call returned an error, and that code is still handed back at the
    // end.
    ionode_ptrs.clear();
    UiList<TlIONode>::cursor_t cur = nullptr;
    for (TlIONode* n = each(ionodes_.list(), cur); n; n = each(ionodes_.list(), cur))
        if (auto* c = dynamic_cast<cmTlIONode*>(n)) ionode_ptrs.push_back(c);
    traceBooks("TlManager::return_codes cmTlNodeCard::initResources(cmTlBP*, rm_nodecard_t*)");
    return rc;
}

int cmTlNodeCard::updateResources(rm_nodecard_t* h) {
    int rc = TlNodeCard::updateResources(h);
    if (rc == 0) traceBooks("TlManager::return_codes cmTlNodeCard::updateResources(rm_nodecard_t*)");
    return rc;
}

// ---- BPs ----

const char* cmTlBP::availability_to_string(int code) {
    // Indexed directly by code, so the order of the texts must match the availability constants. A
    // code below 0 or above MARKED, such as -1, gives "(unknown)".
    static const char* const kText[] = {"FREE", "ALLOC", "SDB", "DOWN", "DRAINED", "MARKED"};
    return code >= 0 && code <= MARKED ? kText[code] : "(unknown)";
}

int cmTlBP::initResources(rm_BP_t* h) {
    int rc = TlBP::initResources(h);
    if (rc != 0) return rc;
    UiList<TlNodeCard>::cursor_t cur = nullptr;
    for (TlNodeCard* n = each(node_cards_.list(), cur); n; n = each(node_cards_.list(), cur)) {
        auto* card = dynamic_cast<cmTlNodeCard*>(n);
        // A card whose quarter is outside TL_Q1 to TL_Q4 would index past the array, so it is
        // passed over and joins no quarter.
        if (!card || card->quarter_ < TL_Q1 || card->quarter_ > TL_Q4) continue;
        // The link runs both ways. The card points into this BP's own quarters array, so the
        // pointer is good only as long as the BP lives.
        card->quarter = &quarters[card->quarter_];
        quarters[card->quarter_].addNodeCard(card);
    }
    return 0;
}

int cmTlBP::updateResources(rm_BP_t* h, int mode) {
    int rc = TlBP::updateResources(h, mode);
    // A failed read changed nothing; 5 means the model is rebuilt.
    if (rc != 0) return rc;
    // DRAINED is sticky: a refresh does not replace it. Otherwise a BP that is not up is DOWN,
    // whatever its partition or sdb_ says.
    if (availability != DRAINED) {
        if (state_ != TL_COMPONENT_UP)
            availability = DOWN;
        else {
            // A partition id alone does not make the BP ALLOC: with its state at TL_PARTITION_FREE
            // the result is FREE. The sdb_ test comes last and wins over both, so an allocated BP
            // with sdb_ set ends as SDB.
            availability = !partition_id_.empty() && partition_state_ != TL_PARTITION_FREE ? ALLOC : FREE;
            if (sdb_) availability = SDB;
        }
    }
    return 0;
}

// Depends on the list that wireBPsAndSwitches fills. Before that, or when no switch has the
// dimension, the result is null, so callers must check it.
cmTlSwitch* cmTlBP::getSwitch(tl_switch_dimension_t d) const {
    for (cmTlSwitch* s : switches)
        if (s->dimension_ == d) return s;
    return nullptr;
}

// The list holds the wires whose from end is this BP; the dimension is taken from the switch at
// the far end. Null when none matches.
cmTlWire* cmTlBP::toSwitchWire(tl_switch_dimension_t d) const {
    for (cmTlWire* w : wires_to_switch)
        if (w->toSwitch() && w->toSwitch()->dimension_ == d) return w;
    return nullptr;
}

cmTlWire* cmTlBP::fromSwitchWire(tl_switch_dimension_t d) const {
    for (cmTlWire* w : wires_from_switch)
        if (w->fromSwitch() && w->fromSwitch()->dimension_ == d) return w;
    return nullptr;
}

// ---- wires ----

tl_switch_dimension_t cmTlWire::tlDimension() const {
    // One switch is enough: wireBPsAndSwitches refuses a wire whose two switches differ in
    // dimension, so either end would give the same answer.
    if (from_sw) return from_sw->dimension_;
    if (to_sw) return to_sw->dimension_;
    dprintfx(D_ALWAYS, "TL: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
             "TlSwitchDimension_t cmTlWire::tlDimension() const", name_.c_str());
    return TL_DIM_NAV;
}

// Sorts by dimension, then by the from BP's position along that dimension, then by from port. A
// wire for which fromBP() is null counts as position -1 and so comes ahead of one at position 0.
bool cmTlWire::operator<(const cmTlWire& o) const {
    const int da = tlDimension(), db = o.tlDimension();
    if (da != db) return da < db;
    const cmTlBP* a = fromBP();
    const cmTlBP* b = o.fromBP();
    const int pa = a ? a->position(da) : -1, pb = b ? b->position(db) : -1;
    if (pa != pb) return pa < pb;
    return static_cast<int>(from_port_) < static_cast<int>(o.from_port_);
}

// ---- the machine ----

cmTlMachine::cmTlMachine(const char* lockName, int lockRank) : lock_(lockName, lockRank) {
    cmTlInstallClasses();
}

cmTlMachine::~cmTlMachine() {
    remove(this);
    releaseRequiredPartitions();
    wipeResources();
}

// Null covers three cases: a negative slot, a slot past the table, and a slot allocated but not
// yet filled.
cmTlBP* cmTlMachine::bpAt(int slot) const {
    return slot >= 0 && static_cast<size_t>(slot) < BPs.size() ? BPs[static_cast<size_t>(slot)] : nullptr;
}

cmTlBP* cmTlMachine::bpOnLine(int dim, int p) const {
    const int X = machine_size_.x_, Y = machine_size_.y_;
    if (p < 0 || p >= size(dim)) return nullptr;
    // Slots count X fastest, then Y, then Z, and the line starts at slot 0. On a 4x3x3 machine p =
    // 2 is slot 2 along X, 8 along Y and 24 along Z. A dim other than X or Y is taken as Z, as in
    // size().
    return bpAt(dim == TL_DIM_X ? p : dim == TL_DIM_Y ? p * X : p * X * Y);
}

cmTlBP* cmTlMachine::findCmBP(const string& name) const {
    auto it = bp_by_name_.find(name);
    return it == bp_by_name_.end() ? nullptr : dynamic_cast<cmTlBP*>(it->second);
}

int cmTlMachine::size(int dim) const {
    return dim == TL_DIM_X ? machine_size_.x_ : dim == TL_DIM_Y ? machine_size_.y_ : machine_size_.z_;
}

int cmTlMachine::allocDataStructures(int mode) {
    dprintfx(D_ALWAYS, "OX: TL: cmTlMachine::allocDataStructures() of TL machine start\n");
    // The test of allocated_ comes first, so a second allocation without a wipe is refused before
    // the base class is touched.
    if (allocated_ || TlMachine::allocDataStructures(mode) != 0) {
        if (allocated_)
            dprintfx(D_ALWAYS,
                     "TL: ERROR - BPs or rmToOXloc or sizeToShapes not NULL. Perhaps wipeResources() not "
                     "invoked?\n");
        return 1;
    }
    const int X = machine_size_.x_, Y = machine_size_.y_, Z = machine_size_.z_, N = X * Y * Z;
    BPs.assign(static_cast<size_t>(N), nullptr);
    rmToOXloc.resize(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) rmToOXloc[static_cast<size_t>(i)] = i;
    if (mode == 1) {
        // One entry more than there are BPs, so that a size can be the index itself: a 4x3x2
        // machine has 24 BPs and indices 0 to 24.
        sizeToShapes.assign(static_cast<size_t>(N + 1), {});
        for (auto& conn : sizeToWirings) {
            conn[TL_DIM_X].assign(static_cast<size_t>(X), {});
            conn[TL_DIM_Y].assign(static_cast<size_t>(Y), {});
            conn[TL_DIM_Z].assign(static_cast<size_t>(Z), {});
        }
        // One entry per line of BPs along the dimension, so the count is the product of the other
        // two sizes: 4x3x2 gives 6 X lines, 8 Y lines and 12 Z lines.
        wireIndexToWire_X.assign(static_cast<size_t>(Y * Z), {});
        wireIndexToWire_Y.assign(static_cast<size_t>(X * Z), {});
        wireIndexToWire_Z.assign(static_cast<size_t>(X * Y), {});
    }
    // Set only after success, so a failure in the base call does not block another try.
    allocated_ = true;
    dprintfx(D_ALWAYS, "OX: TL: cmTlMachine::allocDataStructures() of TL machine end\n");
    return 0;
}

int cmTlMachine::setupDataStructures(int mode) {
    // The load filed the BPs by the bridge's location; the grid starts in that order.
    for (size_t i = 0; i < rm_grid_.size() && i < BPs.size(); ++i) {
        auto* bp = dynamic_cast<cmTlBP*>(rm_grid_[i]);
        if (!bp) {
            dprintfx(D_ALWAYS, "TL: ERROR - BP at %d is not a central manager BP\n", static_cast<int>(i));
            return 1;
        }
        BPs[static_cast<size_t>(rmToOXloc[i])] = bp;
    }
    // Must be given the same mode as allocDataStructures, which sizes the shape and wiring tables
    // only for mode 1.
    if (mode != 1) return 0;
    dprintfx(D_ALWAYS, "OX: TL: cmTlMachine::setupDataStructures() of TL machine start\n");
    // Linking comes first and its code, 1 or 4, is passed on unchanged; a failed ordering is
    // reported as 1. The tables are computed only once both have succeeded.
    if (int rc = wireBPsAndSwitches(); rc != 0) return rc;
    if (orderBPsRelativeToTopology() != 0) return 1;
    computeSizeToShapes();
    computeWireIndices();
    computeSizeToWirings();
    dprintfx(D_ALWAYS, "OX: TL: cmTlMachine::setupDataStructures() of TL machine end\n");
    return 0;
}

int cmTlMachine::updateResources(rm_TL_t* tl, int mode) {
    int rc = TlMachine::updateResources(tl, mode);
    if (rc != 0) return rc;
    std::vector<string> from, to;
    UiList<TlWire>::cursor_t cur = nullptr;
    // Runs after the base refresh, so the wire states are the new ones. Both ends are pushed
    // together, which keeps from[i] and to[i] on the same wire.
    for (TlWire* w = each(wires_.list(), cur); w; w = each(wires_.list(), cur))
        if (w->state_ == TL_COMPONENT_ERROR) {
            from.push_back(w->from_component_);
            to.push_back(w->to_component_);
        }
    if (!from.empty() && from.size() == to.size()) find_bad_midplane_by_wires(from, to);
    return 0;
}

int cmTlMachine::wipeResources() {
    // The tables hold plain pointers to parts, so they are emptied before the base class wipes its
    // own data.
    BPs.clear();
    rmToOXloc.clear();
    sizeToShapes.clear();
    // Only the innermost lists are cleared: allocDataStructures indexes the outer levels directly
    // and needs them in place.
    for (auto& conn : sizeToWirings)
        for (auto& dim : conn) dim.clear();
    wireIndexToWire_X.clear();
    wireIndexToWire_Y.clear();
    wireIndexToWire_Z.clear();
    allocated_ = false;
    return TlMachine::wipeResources();
}

// Links are appended to the lists of switches and BPs without clearing them, so this must run once
// per freshly loaded model; a second run would list each wire and switch twice.
int cmTlMachine::wireBPsAndSwitches() {
    UiList<TlSwitch>::cursor_t sc = nullptr;
    for (TlSwitch* t = each(switches_.list(), sc); t; t = each(switches_.list(), sc)) {
        auto* sw = dynamic_cast<cmTlSwitch*>(t);
        cmTlBP* bp = findCmBP(t->bp_id_);
        if (!sw || !bp) {
            dprintfx(D_ALWAYS, "TL: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
                     t->bp_id_.c_str(), t->name_.c_str());
            return 1;
        }
        sw->bp = bp;
        bp->switches.push_back(sw);
        dprintfx(kTlDetail, "TL: wireBPsAndSwitches() switch %s assigned to BP %s\n", sw->name_.c_str(),
                 bp->name_.c_str());
    }
    // A component id names a switch, or else a BP: false when it names neither.
    auto resolve = [this](const string& id, cmTlSwitch*& sw, cmTlBP*& bp) {
        // On success exactly one of sw and bp is set. The linking below relies on this: where the
        // switch is null, it uses the BP without a check.
        auto it = switch_by_name_.find(id);
        sw = it == switch_by_name_.end() ? nullptr : dynamic_cast<cmTlSwitch*>(it->second);
        bp = sw ? nullptr : findCmBP(id);
        return sw || bp;
    };
    UiList<TlWire>::cursor_t wc = nullptr;
    for (TlWire* t = each(wires_.list(), wc); t; t = each(wires_.list(), wc)) {
        auto* w = dynamic_cast<cmTlWire*>(t);
        if (!w) return 1;
        cmTlSwitch *fs = nullptr, *ts = nullptr;
        cmTlBP *fb = nullptr, *tb = nullptr;
        if (!resolve(w->from_component_, fs, fb)) {
            dprintfx(D_ALWAYS, "TL: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
                     w->name_.c_str(), w->from_component_.c_str());
            return 1;
        }
        if (!resolve(w->to_component_, ts, tb)) {
            dprintfx(D_ALWAYS, "TL: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
                     w->name_.c_str(), w->to_component_.c_str());
            return 1;
        }
        // Both consistency checks come before any pointer of this wire is set, so a refused wire
        // is not left half linked. Wires handled earlier keep their links.
        if (fs && ts && fs->dimension_ != ts->dimension_) {
            dprintfx(
                D_ALWAYS,
                "TL: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of "
                "different dimensions.\n",
                w->name_.c_str(), fs->name_.c_str(), fs->dimension_, ts->name_.c_str(), ts->dimension_);
            return 4;
        }
        if (fb && tb) {
            dprintfx(D_ALWAYS,
                     "TL: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two "
                     "BPs.\n",
                     w->name_.c_str(), fb->name_.c_str(), tb->name_.c_str());
            return 4;
        }
        w->from_sw = fs;
        w->from_bp = fb;
        // The BP's lists are named from its own side: a wire that starts at a BP goes into
        // wires_to_switch, and one that ends there into wires_from_switch.
        if (fs)
            fs->wires_out.push_back(w);
        else
            fb->wires_to_switch.push_back(w);
        w->to_sw = ts;
        w->to_bp = tb;
        if (ts)
            ts->wires_in.push_back(w);
        else
            tb->wires_from_switch.push_back(w);
        // kind_of takes a bool, so a non-null BP pointer reads as "BP" and a null one as "switch".
        dprintfx(kTlDetail, "TL: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", w->name_.c_str(),
                 kind_of(fb), fs ? fs->name_.c_str() : fb->name_.c_str(), kind_of(tb),
                 ts ? ts->name_.c_str() : tb->name_.c_str());
    }
    return 0;
}

// The two ends of the first bad wire are the candidates A and B, and later wires are compared with
// them. With wires P-Q and Q-S, A is P and B is Q; the second wire touches only Q, so R becomes Q.
void cmTlMachine::find_bad_midplane_by_wires(std::vector<string> fromIds, std::vector<string> toIds) {
    if (fromIds.empty() || fromIds.size() != toIds.size()) return;
    // A component id names its midplane from its third character on.
    auto midplane = [](const string& id) { return id.length() > 2 ? id.substr(2, 8) : string(); };
    const string A = midplane(fromIds[0]), B = midplane(toIds[0]);
    string R;
    bool found = false;
    for (size_t i = 1; i < fromIds.size(); ++i) {
        const string F = midplane(fromIds[i]), T = midplane(toIds[i]);
        const bool f = F == A || F == B, t = T == A || T == B;
        // Another wire between the same candidates does not help to tell them apart.
        if (f && t) continue;
        if (f) {
            R = F;
            found = true;
        } else if (t) {
            R = T;
            found = true;
        } else {
            // A wire touching neither candidate means that one midplane cannot explain the errors,
            // so nothing is marked, even if R was already set.
            dprintfx(D_ALWAYS,
                     "TL: ERROR - Oxbarrow has detected multiple midplanes with link card errors.  Please "
                     "resolve this hardware problem as scheduling is affected.  \n");
            return;
        }
    }
    // With a single bad wire the loop never runs, and either end could be at fault, so no BP is
    // marked.
    if (!found) return;
    dprintfx(D_ALWAYS,
             "TL: ERROR - Detected errors in link card for midplane %s.  This midplane will not be used for "
             "scheduling\n",
             R.c_str());
    // Written after the base refresh, so it replaces the state just read. If findBP does not know
    // R, the message is logged but no state changes.
    if (TlBP* bp = findBP(R)) bp->state_ = TL_COMPONENT_ERROR;
}
