// Reading the machine and its components from the bridge: the first load builds the records, every later
// one refreshes them in place, and a machine that no longer matches the bridge is reported (5) so that the
// caller wipes it and builds it again.
#include <cstdlib>

#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "torusline/TlBridgeCodes.h"
#include "torusline/TlManager.h"
#include "torusline/TlRecords.h"

using namespace tlcode;

namespace {

constexpr uint64_t kTlTrace = 0x20000;
constexpr uint64_t kTlDetail = 0x10000000000ULL;
constexpr uint64_t kTlWires = 0x2000000000000000ULL;

// The bridge writes straight into v, so callers start it at a known value and look at the returned
// status before they use it.
int get_int(rm_element_t* h, int code, int& v) {
    return rm_get_data_p(h, code, &v);
}

// The bridge writes a single unsigned char for these items. Handing it the int's address would set
// one byte of four, so the value goes through a local byte and is then widened; v keeps its value
// when the read fails.
int get_byte(rm_element_t* h, int code, int& v) {
    unsigned char b = 0;
    int rc = rm_get_data_p(h, code, &b);
    if (rc == 0) v = b;
    return rc;
}

// A missing text is an empty one; the bridge's copy is freed here.
int get_text(rm_element_t* h, int code, string& v) {
    // Starting from null lets the free below run on every path, since free does nothing with a
    // null pointer. Unlike get_byte and get_size, this helper overwrites v even when the read
    // fails.
    char* p = nullptr;
    int rc = rm_get_data_p(h, code, &p);
    v = rc == 0 && p ? string(p) : string();
    std::free(p);
    return rc;
}

int get_size(rm_element_t* h, int code, Size3D& v) {
    rm_size3D t{};
    int rc = rm_get_data_p(h, code, &t);
    if (rc == 0) v = Size3D(t.x, t.y, t.z);
    return rc;
}

// v is nulled before the call, so a caller can test the handle alone, as the node-card loops do,
// without looking at the status.
int get_handle(rm_element_t* h, int code, rm_element_t*& v) {
    v = nullptr;
    return rm_get_data_p(h, code, &v);
}

// The smallest partition of a BP from the I/O nodes over its node cards.
int min_partition_size(int ionodes) {
    // The limits are tested from the top down, so the first one reached wins: 20 I/O nodes miss
    // 32, reach 16 and give 32 c-nodes. Fewer than 4, zero included, give 512.
    if (ionodes >= 32) return 16;
    if (ionodes >= 16) return 32;
    if (ionodes >= 8) return 64;
    if (ionodes >= 4) return 128;
    return 512;
}

// Gets a record from the factory by its sub-type number. Callers test the result for null before
// they use it.
template <class T>
T* make(int subType) {
    return ContextFactory::allocate_as<T>(subType);
}

// insert_last needs a cursor to report the position; nothing here uses it afterwards.
template <class T>
void append(ContextList<T>& list, T* e) {
    typename ContextList<T>::cursor_t cur = nullptr;
    list.insert_last(e, cur);
}

}  // namespace

// ---- I/O nodes ----

int TlIONode::initResources(TlNodeCard* card, rm_ionode_t* h) {
    // The card's name_ and full_name_ must be set before this runs, because the full name is built
    // from them: a card A-B with an I/O node C gives A-B-C. Both reads are made before anything is
    // stored, so a failure leaves the record as it was.
    string id, ip;
    int rc = get_text(h, kIONodeId, id) | get_text(h, kIONodeIP, ip);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s when initializing resources.\n",
                 "TlManager::return_codes TlIONode::initResources(TlNodeCard*, rm_ionode_t*)");
        return 1;
    }
    name_ = id;
    full_name_ = card->full_name_ + "-" + id;
    node_card_id_ = card->name_;
    ip_address_ = ip;
    dprintfx(kTlDetail, "TL: ION=%s IP=%s\n", full_name_.c_str(), ip_address_.c_str());
    return 0;
}

// Refreshes only the partition marks; name and address stay as initResources set them. Both values
// are read before either is stored, so the id and the state always belong to the same successful
// read.
int TlIONode::updateResources(rm_ionode_t* h) {
    string part;
    int state = 0;
    if (get_text(h, kIONodePartitionId, part) != 0 || get_int(h, kIONodePartitionState, state) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to get ionode info from the Bridge API.\n");
        return 1;
    }
    partition_id_ = part;
    currentPartitionState(rm_to_TlPartitionState_t(state));
    // State 0 is FREE, so a line is logged only for I/O nodes that a partition holds.
    if (state != 0)
        dprintfx(D_ALWAYS, "OX: TL: ION=%s PT=%s(%s)\n", full_name_.c_str(), partition_id_.c_str(),
                 enum_to_string(partition_state_));
    return 0;
}

// ---- node cards ----

int TlNodeCard::initResources(TlBP* bp, rm_nodecard_t* h) {
    string id;
    int quarter = 0, count = 0, state = 0, sdb = 0;
    // The single | runs every read, even after one has failed, and the result is nonzero if any
    // status was. The card's fields are set only after all five have succeeded.
    if (get_text(h, kNodeCardId, id) | get_int(h, kNodeCardQuarter, quarter) |
        get_int(h, kNodeCardIONodeCount, count) | get_int(h, kNodeCardState, state) |
        get_byte(h, kNodeCardSDB, sdb)) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s when initializing resources.\n",
                 "TlManager::return_codes TlNodeCard::initResources(TlBP*, rm_nodecard_t*)");
        return 1;
    }
    // The names come before the loop below, because each I/O node builds its own full name from
    // this card's.
    name_ = id;
    full_name_ = bp->name_ + "-" + id;
    bp_name_ = bp->name_;
    tlNodeCardQuarter(quarter);
    ionode_count_ = count;
    tlNodeCardState(state);
    sdb_ = sdb;
    for (int i = 0; i < count; ++i) {
        rm_element_t* ion = nullptr;
        // The bridge keeps the position: the "first" code starts the walk and each "next" code
        // moves it on. The handle is fetched before the record is allocated, so a failed
        // allocation skips one I/O node without shifting those after it.
        get_handle(h, i == 0 ? kNodeCardFirstIONode : kNodeCardNextIONode, ion);
        TlIONode* node = make<TlIONode>(kTypeTlIONode);
        if (!node) continue;
        if (ion) node->initResources(this, ion);
        append(ionodes_, node);
    }
    dprintfx(D_ALWAYS, "OX: TL: NC=%s Quarter = %d ionodeCount = %d\n", full_name_.c_str(), quarter_,
             ionode_count_);
    return 0;
}

// Refreshes the card and, when needed, the marks of its I/O nodes. Returns 0, 1 when the card's
// own items cannot be read, or kMustReinit when the bridge names an I/O node that has no record
// here; records are created only by initResources.
int TlNodeCard::updateResources(rm_nodecard_t* h) {
    string part;
    int partState = 0, state = 0, count = 0, sdb = 0;
    if (get_text(h, kNodeCardPartitionId, part) | get_int(h, kNodeCardPartitionState, partState) |
        get_int(h, kNodeCardState, state) | get_int(h, kNodeCardIONodeCount, count) |
        get_byte(h, kNodeCardSDB, sdb)) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to get node card state from the Bridge API.\n");
        return 1;
    }
    // The old values are kept before the fields are overwritten, because the test below needs both
    // the earlier and the present ones.
    tl_component_state_t before = state_;
    int sdbBefore = sdb_, countBefore = ionode_count_;
    ionode_count_ = count;
    tlNodeCardState(state);
    partition_id_ = part;
    currentPartitionState(partState);
    sdb_ = sdb;
    // Partition marks live on the I/O nodes; they are read again only when something may have moved.
    bool quiet = state_ == TL_COMPONENT_UP && before == TL_COMPONENT_UP && sdb_ == 0 && sdbBefore == 0 &&
                 count == countBefore;
    // Looking at the earlier state as well gives one more read after a recovery. A card that goes
    // from up to down is read, and when it is up again "before" is still down, so it is read once
    // more; only the update after that is quiet.
    if (!quiet) {
        for (int i = 0; i < count; ++i) {
            rm_element_t* ion = nullptr;
            string id;
            // An I/O node whose handle or id cannot be read is passed over and keeps its former
            // marks; the card's update goes on.
            if (get_handle(h, i == 0 ? kNodeCardFirstIONode : kNodeCardNextIONode, ion) != 0 || !ion ||
                get_text(ion, kIONodeId, id) != 0)
                continue;
            TlIONode* node = nullptr;
            // A null cursor starts the walk at the head of the list, and the loop ends at the
            // first record with the same name.
            UiList<TlIONode>::cursor_t cur = nullptr;
            for (TlIONode* n = ionodes_.list().next(cur); n && !node; n = ionodes_.list().next(cur))
                if (n->name_ == id) node = n;
            // The set of I/O nodes has changed, which a refresh in place cannot follow. The code
            // passes unchanged through TlBP::updateResources and TlMachine::updateResources to the
            // caller.
            if (!node) {
                dprintfx(D_ALWAYS, "ERROR in %s: failed to locate ionode %s! Must re-init.\n",
                         "TlManager::return_codes TlNodeCard::updateResources(rm_nodecard_t*)", id.c_str());
                return TlManager::kMustReinit;
            }
            node->updateResources(ion);
        }
    }
    if (partState != 0)
        dprintfx(D_ALWAYS, "OX: TL: NC=%s SDB=%s PT=%s(%s)\n", full_name_.c_str(), sdb_ ? "Y" : "N",
                 partition_id_.c_str(), enum_to_string(partition_state_));
    return 0;
}

// ---- BPs ----

namespace {

// The bridge's state, except that a BP reported up without all its node cards is not usable.
int effective_bp_state(int state, int figure) {
    // With 16 as the figure of a complete BP, one that is up with 15 becomes kBridgeError, while
    // one that is down with 15 stays down: only the up state is replaced.
    return state == kBridgeUp && figure != 16 ? kBridgeError : state;
}

}  // namespace

// Builds one BP with its node cards and their I/O nodes. The caller still owns the BP: on a
// nonzero return it has to discard it, since nothing here puts it into the machine.
int TlBP::initResources(rm_BP_t* h) {
    string id;
    Size3D loc;
    int sdb = 0, state = 0, figure = 0;
    get_text(h, kBPId, id);
    get_size(h, kBPLocation, loc);
    get_byte(h, kBPSDB, sdb);
    int rc = get_int(h, kBPState, state);
    rc += get_int(h, kBPNodeCardFigure, figure);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to get BP info from DB\n");
        return rc;
    }
    sdb_ = sdb;
    basePartitionState(effective_bp_state(state, figure));
    // The name has to be in place before the node cards are built, because each card copies it and
    // puts it in front of its own full name.
    name_ = id;
    location_ = loc;
    logical_ = loc;
    rm_nodecard_list_t* list = nullptr;
    int count = 0;
    // If the list cannot be had, count stays 0 and the BP is built without node cards: no I/O
    // nodes and a smallest partition of 512.
    if (rm_get_nodecards_p(id.c_str(), &list) == 0 && list) get_int(list, kNodeCardCount, count);
    int total = 0;
    for (int i = 0; i < count; ++i) {
        rm_element_t* nc = nullptr;
        get_handle(list, i == 0 ? kFirstNodeCard : kNextNodeCard, nc);
        TlNodeCard* card = make<TlNodeCard>(kTypeTlNodeCard);
        if (!card) continue;
        if (nc) {
            card->initResources(this, nc);
            // initResources does not read the card's partition, so an update follows at once. On a
            // card that is up, without the SDB mark and with an unchanged count, it leaves the I/O
            // nodes alone; their marks are then first read when the card stops being quiet.
            card->updateResources(nc);
        }
        append(node_cards_, card);
        total += card->ionode_count_;
    }
    ionode_count_ = count < 1 ? 0 : total;
    // For example, 16 node cards with 2 I/O nodes each give a total of 32, and so a smallest
    // partition of 16.
    min_partition_size_ = count < 1 ? 512 : min_partition_size(total);
    // The card handles came out of this list, so it is freed only after the last of them has been
    // used. The records hold copies of what they need and no handles.
    if (list) rm_free_nodecard_list_p(list);
    dprintfx(
        D_ALWAYS,
        "OX: TL: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d min_partition_size = %d\n",
        name_.c_str(), location_.x_, location_.y_, location_.z_, count, ionode_count_, min_partition_size_);
    return 0;
}

// Refreshes the BP itself on every call and its node cards only when something may have changed.
// Mode 2 forces the node cards to be read even on a quiet BP. kMustReinit means that a node card
// or an I/O node has no record here.
int TlBP::updateResources(rm_BP_t* h, int mode) {
    int state = 0, memory = 0, partState = 0, sdb = 0, divided = 0, figure = 0;
    string part;
    int rc = get_int(h, kBPState, state) + get_int(h, kBPCnodeMemory, memory) +
             get_text(h, kBPPartitionId, part) + get_int(h, kBPPartitionState, partState) +
             get_byte(h, kBPSDB, sdb) + get_byte(h, kBPDivided, divided) +
             get_int(h, kBPNodeCardFigure, figure);
    if (rc == 0) {
        // Taken before the new state is stored, for the comparison below.
        tl_component_state_t before = state_;
        int sdbBefore = sdb_;
        partition_id_ = part;
        basePartitionState(effective_bp_state(state, figure));
        basePartitionCnodeMemory(memory);
        currentPartitionState(partState);
        sdb_ = sdb;
        // Reading the node cards costs another bridge call and a walk, so a BP that was and is up,
        // with no SDB mark before or now, skips it. A BP reported up with too few node cards has
        // become an error through effective_bp_state and is therefore read each time.
        if (state_ != TL_COMPONENT_UP || before != TL_COMPONENT_UP || sdb_ || sdbBefore || mode == 2) {
            rm_nodecard_list_t* list = nullptr;
            int count = 0;
            rc += rm_get_nodecards_p(name_.c_str(), &list);
            if (list) rc += get_int(list, kNodeCardCount, count);
            int total = 0;
            for (int i = 0; i < count && list; ++i) {
                rm_element_t* nc = nullptr;
                string id;
                rc += get_handle(list, i == 0 ? kFirstNodeCard : kNextNodeCard, nc);
                if (!nc) continue;
                rc += get_text(nc, kNodeCardId, id);
                // Cards are matched by id and not by position, so the bridge may list them in
                // another order than at the first load.
                TlNodeCard* card = findNodeCard(id);
                if (!card) {
                    dprintfx(D_ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n",
                             "TlManager::return_codes TlBP::updateResources(rm_BP_t*, int)", id.c_str());
                    // The list belongs to this method, so each early return has to free it first.
                    rm_free_nodecard_list_p(list);
                    return TlManager::kMustReinit;
                }
                int r = card->updateResources(nc);
                if (r == TlManager::kMustReinit) {
                    rm_free_nodecard_list_p(list);
                    return r;
                }
                rc += r;
                total += card->ionode_count_;
            }
            // Both figures are worked out again only when the cards were read; a quiet BP keeps
            // those of its last read.
            ionode_count_ = count < 1 ? 0 : total;
            min_partition_size_ = count < 1 ? 512 : min_partition_size(total);
            if (list) rm_free_nodecard_list_p(list);
        }
    }
    dprintfx(D_ALWAYS, "OX: TL: BP=%s SDB=%s PT=%s(%s)\n", name_.c_str(), sdb_ ? "Y" : "N",
             partition_id_.c_str(), enum_to_string(rm_to_TlPartitionState_t(partState)));
    return rc;
}

// ---- switches and wires ----

int TlSwitch::initResources(rm_switch_t* h) {
    string id, bp;
    int dim = 0;
    // The failure codes in BridgeStatus are all negative, so they cannot cancel out: the sum is 0
    // only when every read succeeded.
    int rc = get_text(h, kSwitchId, id) + get_text(h, kSwitchBPId, bp) + get_int(h, kSwitchDimension, dim);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to get Switch info from DB\n");
        return rc;
    }
    name_ = id;
    bp_id_ = bp;
    tlSwitchDimension(dim);
    dprintfx(kTlWires, "TL: switch_id=%s bp_id=%s dim=%s (in init)\n", name_.c_str(), bp_id_.c_str(),
             enum_to_string(dimension_));
    return 0;
}

// Switch settings are not matched with old records as the other components are: the list is
// emptied and built again on every update. State and count are read first, so a failure there
// leaves the old settings standing.
int TlSwitch::updateResources(rm_switch_t* h) {
    int state = 0, count = 0;
    int rc = get_int(h, kSwitchState, state) + get_int(h, kSwitchConnCount, count);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - could not get switch state from the Bridge API.\n");
        return rc;
    }
    tlSwitchState(state);
    connections_.clearList();
    for (int i = 0; i < count; ++i) {
        // Zeroed for each setting, so part_id is null unless the bridge fills it in.
        rm_connection c{};
        rc = rm_get_data_p(h, i == 0 ? kSwitchFirstConn : kSwitchNextConn, &c);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to get the next Switch Connection from DB\n");
            return rc;
        }
        TlPortConnection* pc = make<TlPortConnection>(kTypeTlPortConnection);
        if (pc) {
            pc->fromSwitchPort(rm_to_TlPort_t(c.from_port));
            pc->toSwitchPort(rm_to_TlPort_t(c.to_port));
            // The text is copied into the record here, before the bridge's copy is freed below.
            pc->partition_id_ = c.part_id ? c.part_id : "";
            pc->currentPartitionState(rm_to_TlPartitionState_t(c.part_state));
            append(connections_, pc);
        }
        // Outside the test for pc, so the bridge's text is released even when no record could be
        // allocated.
        std::free(c.part_id);
    }
    return 0;
}

// A wire does not hold its ends directly: it gives two port handles, and each port then gives the
// component that owns it and its port code. All of this is read into locals, and the record is
// filled only when every part is there.
int TlWire::initResources(rm_wire_t* h) {
    string id, from, to;
    rm_element_t *fromPort = nullptr, *toPort = nullptr;
    int fp = 0, tp = 0;
    int rc = get_text(h, kWireId, id) + get_handle(h, kWireFromPort, fromPort) +
             get_handle(h, kWireToPort, toPort);
    // A read can succeed and still yield a null port handle. That case is turned into kRmNotFound,
    // so that it takes the same error path as a failed read.
    if (rc == 0 && fromPort && toPort)
        rc = get_text(fromPort, kPortComponentId, from) + get_int(fromPort, kPortId, fp) +
             get_text(toPort, kPortComponentId, to) + get_int(toPort, kPortId, tp);
    else if (rc == 0)
        rc = kRmNotFound;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to get Wire info from DB\n");
        return rc;
    }
    name_ = id;
    from_component_ = from;
    from_port_ = rm_to_TlPort_t(fp);
    to_component_ = to;
    to_port_ = rm_to_TlPort_t(tp);
    dprintfx(kTlDetail, "TL: initResources() Wire id = %s from %s:%d to %s:%d\n", name_.c_str(),
             from_component_.c_str(), from_port_, to_component_.c_str(), to_port_);
    return 0;
}

// All three items are read before any is stored, so after a failure the wire still shows its
// former state and partition.
int TlWire::updateResources(rm_wire_t* h) {
    int state = 0, partState = 0;
    string part;
    int rc = get_int(h, kWireState, state) + get_text(h, kWirePartitionId, part) +
             get_int(h, kWirePartitionState, partState);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to get wire state from the Bridge API.\n");
        return rc;
    }
    tlWireState(state);
    partition_id_ = part;
    currentPartitionState(partState);
    return 0;
}

// ---- the machine ----

TlBP* TlMachine::newBP() {
    return make<TlBP>(kTypeTlBP);
}
TlSwitch* TlMachine::newSwitch() {
    return make<TlSwitch>(kTypeTlSwitch);
}
TlWire* TlMachine::newWire() {
    return make<TlWire>(kTypeTlWire);
}

// Makes the grid with one empty slot per BP place, 24 for a 2x3x4 machine, so machine_size_ must
// be set first. A grid that is not empty is refused: its slots hold counted references, and
// overwriting them would lose those without a rel_ref.
int TlMachine::allocDataStructures(int) {
    if (!rm_grid_.empty()) {
        dprintfx(
            D_ALWAYS,
            "TL: ERROR - BPs or rmToOXloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    rm_grid_.assign(static_cast<size_t>(machine_size_.product()), nullptr);
    return 0;
}

// Takes the flat index x + X*y + X*Y*z that initResources uses to fill the grid. An index outside
// the grid gives null, which updateResources answers with kMustReinit.
TlBP* TlMachine::bpAtRmLocation(int loc) const {
    return loc >= 0 && static_cast<size_t>(loc) < rm_grid_.size() ? rm_grid_[static_cast<size_t>(loc)]
                                                                  : nullptr;
}

// Builds the whole model in a fixed order: sizes and counts, grid, BPs, switches, wires, derived
// structures, then a first update for the states. Returns 0, 1 for a failed build, or the code of
// that first update.
int TlMachine::initResources(rm_TL_t* tl, int mode) {
    dprintfx(D_ALWAYS, "TL: starting initialization of TL Machine resources\n");
    // These two refusals return 1 directly and not through failed(), so a call on a machine that
    // is already loaded does not wipe the model in use.
    if (loaded_) {
        dprintfx(D_ALWAYS,
                 "TL: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    if (bps_.count() || switches_.count() || wires_.count()) {
        dprintfx(D_ALWAYS,
                 "TL: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    // A failed build leaves nothing behind: the next load starts from an empty model again.
    auto failed = [this]() {
        wipeResources();
        return 1;
    };
    Size3D msize, bsize;
    int bpCount = 0, swCount = 0, wireCount = 0, rc = 0;
    if ((rc = get_size(tl, kMachineSize, msize)) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return failed();
    }
    dprintfx(D_ALWAYS, "TL: Mach size from bridge  = %dx%dx%d BPs\n", msize.x_, msize.y_, msize.z_);
    if ((rc = get_size(tl, kBPSize, bsize)) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return failed();
    }
    dprintfx(D_ALWAYS, "TL: BP size from bridge    = %dx%dx%d c-nodes\n", bsize.x_, bsize.y_, bsize.z_);
    if ((rc = get_int(tl, kBPCount, bpCount)) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return failed();
    }
    dprintfx(D_ALWAYS, "TL: BP count from bridge   = %d BPs\n", bpCount);
    if ((rc = get_int(tl, kSwitchCount, swCount)) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return failed();
    }
    dprintfx(D_ALWAYS, "TL: SW count from bridge   = %d Switches\n", swCount);
    if ((rc = get_int(tl, kWireCount, wireCount)) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return failed();
    }
    dprintfx(D_ALWAYS, "TL: Wire count from bridge = %d Wires\n", wireCount);
    // The BP sizes are divisors just below, so a zero has to be stopped here; a machine size below
    // 1 would leave no grid to fill.
    if (msize.x_ < 1 || msize.y_ < 1 || msize.z_ < 1 || bsize.x_ < 1 || bsize.y_ < 1 || bsize.z_ < 1) {
        dprintfx(D_ALWAYS, "TL: ERROR - the bridge reports an empty machine or BP size\n");
        return failed();
    }
    bp_size_ = bsize;
    nodecard_grid_ = Size3D(8, 8, 8);
    // Whole-number division: a BP side of 8 gives 1 and a side of 4 gives 2, but a side of 16
    // gives 0. The next statement tests for that 0 before it divides by it.
    bp_in_nodecards_ = Size3D(8 / bsize.x_, 8 / bsize.y_, 8 / bsize.z_);
    machine_size_ = msize;
    machine_in_units_ = Size3D(bp_in_nodecards_.x_ ? msize.x_ / bp_in_nodecards_.x_ : 0,
                               bp_in_nodecards_.y_ ? msize.y_ / bp_in_nodecards_.y_ : 0,
                               bp_in_nodecards_.z_ ? msize.z_ / bp_in_nodecards_.z_ : 0);
    if (allocDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to allocate TL data structures in cmTlMachine\n");
        return failed();
    }
    const int X = msize.x_, Y = msize.y_, N = msize.product();
    // The grid must be full, so a 2x2x2 machine has to report exactly 8 BPs. With equal numbers, a
    // place left empty after the loop means that two BPs claimed another one.
    if (N != bpCount) {
        dprintfx(D_ALWAYS, "TL: ERROR - machine size mismatch (BPs_in_TL=%d rmbpnum=%d)\n", N, bpCount);
        return failed();
    }
    // Starts at a whole BP, 512 for 8x8x8 c-nodes, and is lowered by any BP that allows a smaller
    // partition.
    int smallest = bsize.product();
    for (int i = 0; i < bpCount; ++i) {
        rm_element_t* h = nullptr;
        if (get_handle(tl, i == 0 ? kFirstBP : kNextBP, h) != 0 || !h) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to get the next BP from DB\n");
            return failed();
        }
        TlBP* bp = newBP();
        if (!bp || bp->initResources(h) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to initialize BP\n");
            // The BP is in neither the grid nor a list yet, so wipeResources would not reach it;
            // it is discarded here.
            if (bp) Element::discard(bp);
            return failed();
        }
        if (bp->min_partition_size_ < smallest) smallest = bp->min_partition_size_;
        const Size3D& l = bp->location_;
        // x runs fastest, then y, then z: on a machine with X=4 and Y=2, the place (1,1,1) is 1 +
        // 4 + 8 = 13. The index is used only after the range test below.
        int loc = l.x_ + X * l.y_ + X * Y * l.z_;
        // Each axis is tested by itself, because a bad coordinate can still give a valid index:
        // with X=4, (4,0,0) would land on slot 4, which belongs to (0,1,0).
        if (l.x_ < 0 || l.y_ < 0 || l.z_ < 0 || l.x_ >= X || l.y_ >= Y || l.z_ >= msize.z_) {
            dprintfx(D_ALWAYS, "TL: ERROR - BP %s lies outside the machine at %dx%dx%d\n", bp->name_.c_str(),
                     l.x_, l.y_, l.z_);
            Element::discard(bp);
            return failed();
        }
        // A second BP on one place pushes the first out: it then shows as a missing BP below.
        TlBP*& slot = rm_grid_[static_cast<size_t>(loc)];
        if (slot) slot->rel_ref("TlMachine::initResources");
        slot = bp;
        // The grid holds a counted reference of its own for each filled slot; wipeResources gives
        // it back.
        bp->get_ref("TlMachine::initResources");
        bp_by_name_[bp->name_] = bp;
    }
    min_partition_size_ = smallest;
    // A second pass in grid order, so bps_ is sorted by place whatever order the bridge used. The
    // message turns the index back into a place: with X=4 and Y=2, 13 gives 13%4=1, (13/4)%2=1 and
    // (13/4)/2=1.
    for (int i = 0; i < N; ++i) {
        TlBP* bp = rm_grid_[static_cast<size_t>(i)];
        if (!bp) {
            dprintfx(D_ALWAYS, "TL: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", i % X,
                     (i / X) % Y, (i / X) / Y);
            return failed();
        }
        append(bps_, bp);
    }
    for (int i = 0; i < swCount; ++i) {
        rm_element_t* h = nullptr;
        if (get_handle(tl, i == 0 ? kFirstSwitch : kNextSwitch, h) != 0 || !h) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to get the next Switch from DB\n");
            return failed();
        }
        TlSwitch* sw = newSwitch();
        if (!sw || sw->initResources(h) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to initialize Switch\n");
            if (sw) Element::discard(sw);
            return failed();
        }
        append(switches_, sw);
        // The name map is what lets updateResources find the record again from the id the bridge
        // gives.
        switch_by_name_[sw->name_] = sw;
    }
    for (int i = 0; i < wireCount; ++i) {
        rm_element_t* h = nullptr;
        if (get_handle(tl, i == 0 ? kFirstWire : kNextWire, h) != 0 || !h) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to get the next Wire from DB\n");
            return failed();
        }
        TlWire* w = newWire();
        if (!w || w->initResources(h) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to initialize Wire\n");
            // As with BPs and switches, a record that is not yet in its list has to be discarded
            // by hand before the wipe.
            if (w) Element::discard(w);
            return failed();
        }
        append(wires_, w);
        wire_by_name_[w->name_] = w;
    }
    // Runs only when all BPs, switches and wires are in their lists.
    if (setupDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to setup TL data structures in cmTlMachine\n");
        return failed();
    }
    loaded_ = 1;
    // A fresh model gets every component's state on its first load.
    int up = updateResources(tl, mode);
    // The update's own code is returned here, not the plain 1 of failed(), so the caller can still
    // see kMustReinit. The wipe also sets loaded_ back to 0.
    if (up != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR updating TL Machine resources (rc=%d)\n", up);
        wipeResources();
        return up;
    }
    return 0;
}

// Refreshes the records in place and never creates or removes a BP, switch or wire. Returns 1 when
// the bridge cannot be read and kMustReinit when the model no longer fits; in both cases wiping is
// left to the caller. The sizes and counts are compared first, so a mismatch there is found before
// any record is touched.
int TlMachine::updateResources(rm_TL_t* tl, int mode) {
    dprintfx(kTlTrace, "TL: starting update of TL Machine resources\n");
    Size3D msize, bsize;
    int bpCount = 0, swCount = 0, wireCount = 0, rc = 0;
    if ((rc = get_size(tl, kMachineSize, msize)) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    if (!(msize == machine_size_)) {
        dprintfx(D_ALWAYS,
                 "TL: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
                 machine_size_.x_, machine_size_.y_, machine_size_.z_, msize.x_, msize.y_, msize.z_);
        return TlManager::kMustReinit;
    }
    if ((rc = get_size(tl, kBPSize, bsize)) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    if (!(bsize == bp_size_)) {
        dprintfx(D_ALWAYS,
                 "TL: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
                 bp_size_.x_, bp_size_.y_, bp_size_.z_, bsize.x_, bsize.y_, bsize.z_);
        return TlManager::kMustReinit;
    }
    if (get_int(tl, kBPCount, bpCount) != 0 || get_int(tl, kSwitchCount, swCount) != 0 ||
        get_int(tl, kWireCount, wireCount) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - failed to read the counts from bridge\n");
        return 1;
    }
    // The three counts must agree before the loops, which walk only what the bridge lists: a
    // record the bridge had dropped would otherwise keep its old state unnoticed.
    if (bpCount != bps_.count()) {
        dprintfx(D_ALWAYS, "TL: orig BP count %d doesn't match %d from bridge. Must re-init!\n", bps_.count(),
                 bpCount);
        return TlManager::kMustReinit;
    }
    if (swCount != switches_.count()) {
        dprintfx(D_ALWAYS, "TL: orig switch count %d doesn't match %d from bridge. Must re-init!\n",
                 switches_.count(), swCount);
        return TlManager::kMustReinit;
    }
    if (wireCount != wires_.count()) {
        dprintfx(D_ALWAYS, "TL: orig wire count %d doesn't match %d from bridge. Must re-init!\n",
                 wires_.count(), wireCount);
        return TlManager::kMustReinit;
    }
    // Two BPs with the same name share one entry in the map, which is then smaller than the list.
    // As initResources ends with this update, such a machine is turned down at its first load.
    if (bpCount != static_cast<int>(bp_by_name_.size())) return TlManager::kMustReinit;
    const int X = machine_size_.x_, Y = machine_size_.y_;
    int smallest = bp_size_.product();
    for (int i = 0; i < bpCount; ++i) {
        rm_element_t* h = nullptr;
        Size3D l;
        // BPs are found again by their place in the grid, while switches and wires are found by
        // id.
        if (get_handle(tl, i == 0 ? kFirstBP : kNextBP, h) != 0 || !h || get_size(h, kBPLocation, l) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        TlBP* bp = bpAtRmLocation(l.x_ + X * l.y_ + X * Y * l.z_);
        if (!bp) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", l.x_, l.y_,
                     l.z_);
            return TlManager::kMustReinit;
        }
        int r = bp->updateResources(h, mode);
        // kMustReinit has to reach the caller unchanged; any other failure becomes 1.
        if (r == TlManager::kMustReinit) return r;
        if (r != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to update BP\n");
            return 1;
        }
        // A BP whose node cards were not read this time takes part with the figure of its last
        // read.
        if (bp->min_partition_size_ < smallest) smallest = bp->min_partition_size_;
    }
    // Stored only after every BP has been updated, so an early return leaves the previous value.
    min_partition_size_ = smallest;
    dprintfx(kTlDetail, "TL: min_tl_partition == %d\n", min_partition_size_);
    for (int i = 0; i < swCount; ++i) {
        rm_element_t* h = nullptr;
        string id;
        if (get_handle(tl, i == 0 ? kFirstSwitch : kNextSwitch, h) != 0 || !h ||
            get_text(h, kSwitchId, id) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to get the next switch from DB\n");
            return 1;
        }
        TlSwitch* sw = findSwitch(id);
        // Equal counts do not prove equal parts: if one switch was exchanged for another, the
        // count still matches and only the unknown id shows the change.
        if (!sw) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to locate Switch %s. Must re-init!\n", id.c_str());
            return TlManager::kMustReinit;
        }
        if (sw->updateResources(h) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to update Switch\n");
            return 1;
        }
    }
    for (int i = 0; i < wireCount; ++i) {
        rm_element_t* h = nullptr;
        string id;
        if (get_handle(tl, i == 0 ? kFirstWire : kNextWire, h) != 0 || !h || get_text(h, kWireId, id) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        TlWire* w = findWire(id);
        if (!w) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to locate wire %s. Must re-init!\n", id.c_str());
            return TlManager::kMustReinit;
        }
        // The components handled before this one keep their new values; a failure does not put the
        // old ones back.
        if (w->updateResources(h) != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to update Wire\n");
            return 1;
        }
    }
    dprintfx(kTlTrace, "TL: update of TL Machine resources ended successfully\n");
    return 0;
}

// Empties the model so that initResources accepts the machine again. It also serves a build that
// stopped halfway and does no harm on an empty machine.
int TlMachine::wipeResources() {
    dprintfx(D_ALWAYS, "OX: TL: TlMachine::wipeResources() of TL machine start\n");
    // The grid's references are given back while the pointers are still there. Slots are null
    // where a failed build had not yet placed a BP.
    for (TlBP*& bp : rm_grid_)
        if (bp) bp->rel_ref("TlMachine::wipeResources");
    rm_grid_.clear();
    // No reference was taken for the name maps, so they are simply emptied, and before the lists
    // let go of the records they point to.
    bp_by_name_.clear();
    switch_by_name_.clear();
    wire_by_name_.clear();
    bps_.clearList();
    switches_.clearList();
    wires_.clearList();
    partitions_.clearList();
    // Together with the emptied lists and grid, this is what the checks at the start of
    // initResources and in allocDataStructures ask for.
    loaded_ = 0;
    dprintfx(D_ALWAYS, "OX: TL: TlMachine::wipeResources() of TL machine end\n");
    return 0;
}
