// A partition read from the bridge (its texts, BPs, switches, wires, node cards, I/O nodes and users) and
// the definition record written for a new one.
#include <cstdio>
#include <cstring>

#include "cm/torusline/BridgeItems.h"
#include "cm/torusline/Partition.h"
#include "cm/torusline/TlFlags.h"
#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "torusline/TlBridgeCodes.h"

using namespace tlcode;
using namespace tlbridge;

namespace {

using tlflags::kTlTrace;

// Log masks for the I/O node lines and the wire lines of the intake. Each is a single bit above
// bit 31, hence the 64-bit type.
constexpr uint64_t kTlDetail = 0x10000000000ULL;
constexpr uint64_t kTlWires = 0x2000000000000000ULL;

template <class T>
void append(ContextList<T>& list, T* e) {
    typename ContextList<T>::cursor_t cur = nullptr;
    list.insert_last(e, cur);
}

// The I/O nodes of every BP of a whole-BP partition, by its psets per BP.
void defaultIONodes(int psets, Vector<string>& out) {
    int step = 0;
    bool both = false;
    switch (psets) {
        case 32:
            step = 1, both = true;
            break;
        case 16:
            step = 1;
            break;
        case 8:
            step = 2;
            break;
        case 4:
            step = 4;
            break;
        default:
            // Without this return step would stay 0 and the loop below would never end. Other pset
            // counts therefore add no names.
            return;
    }
    char name[32];
    // The number of names equals psets: 32 gives N00-J00, N00-J01 up to N15-J01, 16 gives J00 on
    // each card, 8 gives the even cards N00 to N14, and 4 gives N00, N04, N08 and N12.
    for (int card = 0; card < 16; card += step) {
        for (int j = 0; j < (both ? 2 : 1); ++j) {
            std::snprintf(name, sizeof name, "N%02d-J%02d", card, j);
            out.insert(string(name));
        }
    }
}

// Tells whether one of the switch's settings uses the port, on its outgoing side when toPort is
// true and on its incoming side otherwise.
bool hasConnection(const TlSwitch& sw, bool toPort, tl_port_t port) {
    UiList<TlPortConnection>::cursor_t cur = nullptr;
    for (TlPortConnection* c = sw.connections_.list().next(cur); c; c = sw.connections_.list().next(cur))
        if ((toPort ? c->to_port_ : c->from_port_) == port) return true;
    return false;
}

}  // namespace

// The vectors hold pointers into the machine model, so clearing them forgets the parts without
// destroying them. in_control_system is left as it is.
int cmTlPartition::wipeResources() {
    dprintfx(kTlTrace, "TL: PT: cmTlPartition::wipeResources() of partition %s\n", id_.c_str());
    bps.clear();
    wires.clear();
    node_cards.clear();
    io_nodes.clear();
    bp_names_.clear();
    wire_names_.clear();
    node_card_names_.clear();
    ionodes_per_bp_.clear();
    users_.clear();
    switches_.clearList();
    loaded = false;
    return 0;
}

int cmTlPartition::loadResources() {
    rm_partition_t* record = nullptr;
    int rc = rm_get_partition_p(id_.c_str(), &record);
    if (rc != 0) {
        dprintfx(
            D_ALWAYS,
            "TL: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
            "int cmTlPartition::loadResources()", id_.c_str(), rc);
        return 1;
    }
    // Wiping waits until the record has been read, so a failed read leaves the old contents in
    // place. It cannot be left out, because initResources appends to the lists and would double
    // them.
    wipeResources();
    int result = initResources(record);
    // The result is kept aside so that the record is freed whether the intake succeeded or not.
    // After a failed intake the partition is left partly filled, with loaded false.
    rm_free_partition_p(record);
    return result;
}

// Reads the plain values first, then BPs, switches, node cards and users, and derives size, shape
// and I/O nodes last. status holds a bridge failure and failures counts parts that do not fit the
// model; either one stops the later loops. The lists are only appended to, so the partition must
// be new or wiped.
int cmTlPartition::initResources(rm_partition_t* record) {
    static const char* kWhere = "int cmTlPartition::initResources(rm_partition_t*)";
    string id, owner, mloader, mode, cnload, ioload, description;
    int state = 0, connection = 0, small = 0, psets = 0, bpCount = 0, switchCount = 0, cardCount = 0,
        userCount = 0;
    // Each value is read even if an earlier one failed, and a non-zero sum is the failure. The
    // values go into locals, so up to the check below the partition itself is unchanged.
    int rc = getText(record, kPartitionId, id) + getInt(record, kPartitionState, state) +
             getInt(record, kPartitionConnection, connection) + getText(record, kPartitionOwner, owner) +
             getByte(record, kPartitionSmall, small) + getText(record, kPartitionMloaderImg, mloader) +
             getText(record, kPartitionMode, mode) + getText(record, kPartitionCnloadImg, cnload) +
             getText(record, kPartitionIoloadImg, ioload) + getInt(record, kPartitionPsetsPerBP, psets) +
             getText(record, kPartitionDescription, description) +
             getInt(record, kPartitionBPCount, bpCount) + getInt(record, kPartitionSwitchCount, switchCount) +
             getInt(record, kPartitionNodeCardCount, cardCount) +
             getInt(record, kPartitionUserCount, userCount);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: failure reading partition data\n", kWhere);
        return rc;
    }
    id_ = id;
    state_ = rm_to_TlPartitionState_t(state);
    connection_ = rm_to_TlConnection_t(connection);
    owner_ = owner;
    small_ = small;
    mloader_image_ = mloader;
    // The record is asked for the mloader, cnload and ioload images only; the other three are
    // emptied so that no older text survives a re-read.
    tlrts_image_ = linux_image_ = ramdisk_image_ = string();
    cnload_image_ = cnload;
    ioload_image_ = ioload;
    description_ = description;
    // These are the letters htcModeLetter gives for the HTC types; any other mode text is taken as
    // HPC.
    partition_type_ = mode == "s"   ? TL_HTC_SMP
                      : mode == "d" ? TL_HTC_DUAL
                      : mode == "v" ? TL_HTC_VN
                      : mode == "l" ? TL_HTC_LINUX_SMP
                                    : TL_HPC;
    // Ownership rests on the exact description text, the same test the manager's cleanup uses
    // before it removes a partition.
    own_partition = description == kOwnPartitionDescription;

    string use;
    int status = 0;
    // lastBP is the last BP found in the model and serves to look up node cards; firstBP is the
    // record's first id and serves the log text. Node cards are accepted only with a single BP,
    // where both mean the same one.
    TlBP* lastBP = nullptr;
    string firstBP;
    for (int i = 0; i < bpCount && status == 0; ++i) {
        rm_element_t* h = nullptr;
        if ((status = getHandle(record, listCode(kPartitionFirstBP, i), h)) != 0) break;
        string bpId;
        int bpState = 0;
        if ((status = getText(h, kBPId, bpId) + getInt(h, kBPState, bpState)) != 0) break;
        if (machine) {
            if (TlBP* bp = machine->findBP(bpId)) {
                bps.push_back(bp);
                lastBP = bp;
            } else {
                // Not counted as a failure here: the name still goes into bp_names_, so bps can be
                // shorter than bp_names_. When it was the partition's single BP, the check after
                // the loops refuses the partition.
                dprintfx(D_ALWAYS, "TL: ERROR in %s: bp \"%s\" not found in internal structs\n", kWhere,
                         bpId.c_str());
            }
        }
        if (i == 0) firstBP = bpId;
        bp_names_.insert(bpId);
        use += bpId + " ";
    }

    for (int i = 0; i < switchCount && status == 0; ++i) {
        rm_element_t* h = nullptr;
        if ((status = getHandle(record, listCode(kPartitionFirstSwitch, i), h)) != 0) break;
        TlSwitch* sw = ContextFactory::allocate_as<TlSwitch>(kTypeTlSwitch);
        if (!sw) {
            status = 1;
            break;
        }
        int s = sw->initResources(h);
        s += sw->updateResources(h);
        if (s != 0) {
            // The switch is not in switches_ yet, so it has to be disposed of here.
            Element::discard(sw);
            status = s;
            break;
        }
        append(switches_, sw);
    }

    // The wires are not read from the record but derived: a machine wire belongs to the partition
    // when it starts or ends at a port that one of the partition's switch settings uses.
    if (machine && status == 0) {
        UiList<TlSwitch>::cursor_t cur = nullptr;
        for (TlSwitch* own = switches_.list().next(cur); own; own = switches_.list().next(cur)) {
            TlSwitch* msw = machine->findSwitch(own->name_);
            if (!msw) {
                dprintfx(
                    D_ALWAYS,
                    "TL: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                    kWhere, own->name_.c_str(), id_.c_str());
                // A switch the model lacks costs the partition that switch's wires but does not
                // fail the intake.
                continue;
            }
            // Wires leaving the machine switch first, then those entering it, each in the machine's order.
            for (int pass = 0; pass < 2; ++pass) {
                UiList<TlWire>::cursor_t wc = nullptr;
                for (TlWire* w = machine->wires_.list().next(wc); w; w = machine->wires_.list().next(wc)) {
                    // For a setting from port p to port q, the first pass takes the wire that
                    // starts at q of this switch and the second the wire that ends at p.
                    bool used =
                        pass == 0
                            ? w->from_component_ == msw->name_ && hasConnection(*own, true, w->from_port_)
                            : w->to_component_ == msw->name_ && hasConnection(*own, false, w->to_port_);
                    if (!used) continue;
                    bool known = false;
                    // A wire between two switches of the partition turns up twice, leaving one and
                    // entering the other; this scan keeps it once.
                    for (TlWire* have : wires) known = known || have == w;
                    if (known) continue;
                    wires.push_back(w);
                    wire_names_.insert(w->name_);
                    dprintfx(kTlWires, "TL: PT: wire_id=%s\n", w->name_.c_str());
                }
            }
        }
    }

    // Sums the I/O nodes that belong to the partition over its node cards; a small partition's
    // size is computed from it.
    int ionTotal = 0;
    int failures = 0;
    for (int i = 0; i < cardCount && status == 0 && failures == 0; ++i) {
        rm_element_t* h = nullptr;
        if ((status = getHandle(record, listCode(kPartitionFirstNodeCard, i), h)) != 0) break;
        string cardId;
        if ((status = getText(h, kNodeCardId, cardId)) != 0) break;
        node_card_names_.insert(cardId);
        use += firstBP + "-" + cardId + " ";
        TlNodeCard* card = nullptr;
        if (machine && lastBP) {
            // Node cards are looked up in the one BP found. With no machine or no BP, card stays
            // null and just the names are kept.
            card = lastBP->findNodeCard(cardId);
            if (!card) {
                dprintfx(D_ALWAYS, "TL: ERROR in %s: nodecard %s not found in BP %s\n", kWhere,
                         cardId.c_str(), lastBP->name_.c_str());
                ++failures;
            } else {
                node_cards.push_back(card);
            }
        }
        int ionodes = 0, inPartition = 0;
        if ((status = getInt(h, kNodeCardIONodeCount, ionodes) +
                      getInt(h, kNodeCardIONodesInPartition, inPartition)) != 0)
            break;
        ionTotal += inPartition;
        // After a missing card its I/O nodes are skipped too, and the loop condition then ends the
        // walk.
        if (failures != 0 || inPartition <= 0) continue;
        for (int k = 0; k < inPartition; ++k) {
            rm_element_t* ion = nullptr;
            if ((status = getHandle(h, listCode(kNodeCardFirstIONode, k), ion)) != 0) break;
            // A null handle read without an error is skipped rather than taken as a failure.
            if (!ion) continue;
            string ionId;
            if ((status = getText(ion, kIONodeId, ionId)) != 0) break;
            dprintfx(kTlDetail, "TL: PT: ionode_count=%d IONodes=%d IONodeNum=%d NC=%s ION=%s\n", ionTotal,
                     ionodes, inPartition, cardId.c_str(), ionId.c_str());
            // Card and node are joined as "N04-J00", the same form defaultIONodes makes and
            // addPartitionBPs takes apart again.
            string name = cardId + "-" + ionId;
            ionodes_per_bp_.insert(name);
            use += firstBP + "-" + name + " ";
            if (card) {
                TlIONode* found = nullptr;
                UiList<TlIONode>::cursor_t cur = nullptr;
                for (TlIONode* n = card->ionodes_.list().next(cur); n && !found;
                     n = card->ionodes_.list().next(cur))
                    if (n->name_ == ionId) found = n;
                if (found) {
                    io_nodes.push_back(found);
                    dprintfx(kTlDetail, "TL: PT: ION: %s added to partition %s\n", found->full_name_.c_str(),
                             id_.c_str());
                } else {
                    dprintfx(D_ALWAYS, "TL: ERROR in %s: ION %s not found in NC %s\n", kWhere, ionId.c_str(),
                             card->full_name_.c_str());
                    ++failures;
                }
            }
        }
    }

    for (int i = 0; i < userCount && status == 0 && failures == 0; ++i) {
        string user;
        if ((status = getText(record, listCode(kPartitionFirstUser, i), user)) != 0) break;
        users_.insert(user);
    }

    // Logged ahead of the checks, so that a partition refused below still leaves its figures in
    // the log.
    dprintfx(
        D_ALWAYS,
        "OX: TL: PT=%s small=%s OX's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d SwitchNum=%d "
        "NcNum=%d Use: %s\n",
        id_.c_str(), small_ ? "T" : "F", own_partition ? "T" : "F", enum_to_string(state_),
        enum_to_string(connection_), enum_to_string(node_mode_), owner_.c_str(), psets, bpCount, switchCount,
        cardCount, use.c_str());

    // Two shapes are refused: a single BP that the model does not know, and node cards together
    // with any BP count but one. Two BPs with one node card fail, for instance, because the card
    // could not be assigned to a BP.
    if ((bpCount == 1 && machine && bps.empty()) || (bpCount != 1 && cardCount > 0)) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", kWhere,
                 id_.c_str(), bpCount, cardCount);
        ++failures;
    }
    // The figures below divide by both: a bridge that reports neither cannot be sized.
    int bpCnodes = machine ? machine->bp_size_.product() : 0;
    if (status == 0 && failures == 0 && machine && (psets <= 0 || bpCnodes <= 0)) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: Partition %s has psets/bp=%d and %d c-nodes per BP\n", kWhere,
                 id_.c_str(), psets, bpCnodes);
        ++failures;
    }
    if (status != 0 || failures != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: failure reading partition data\n", kWhere);
        // Names and pointers gathered so far stay in the object and loaded is not set. The
        // manager's load functions give up such a partition.
        return status != 0 ? status : failures;
    }
    loaded = true;
    in_control_system = true;
    if (machine) {
        if (small_) {
            // With 512 c-nodes per BP and 32 psets, one I/O node gives 512 * 1 / 32 = 16 c-nodes.
            // Multiplying first keeps the integer division from cutting the quotient too early.
            size_ = bpCnodes * ionTotal / psets;
        } else {
            // Counts the BPs found in the model, not the number the record reports.
            size_ = bpCnodes * static_cast<int>(bps.size());
            if (bps.empty()) {
                shape_ = Size3D(0, 0, 0);
            } else {
                const Size3D& f = bps.front()->logical_;
                // Each extent counts the BPs that differ from the first one in that direction at
                // most, the first included. For BPs at (0,0,0), (1,0,0), (0,0,1) and (1,0,1) this
                // gives 2 x 1 x 2. The result is the true shape only when the BPs fill a box.
                int x = 0, y = 0, z = 0;
                for (const TlBP* bp : bps) {
                    const Size3D& l = bp->logical_;
                    if (l.y_ == f.y_ && l.z_ == f.z_) ++x;
                    if (l.x_ == f.x_ && l.z_ == f.z_) ++y;
                    if (l.x_ == f.x_ && l.y_ == f.y_) ++z;
                }
                shape_ = Size3D(x, y, z);
            }
        }
        if (ionTotal > 0) {
            ionode_count_ = ionTotal;
        } else {
            // No I/O nodes were listed, so their number follows from the size: 16 psets, 1024
            // c-nodes and 512 per BP give 16 * 1024 / 512 = 32. The names filled in next are those
            // of one BP, here 16.
            ionode_count_ = psets * size_ / bpCnodes;
            defaultIONodes(psets, ionodes_per_bp_);
        }
    }
    return 0;
}

void cmTlPartition::updateSwitches(TlWire* in, TlWire* out) {
    // Only switch-to-switch routes set a switch: a wire ending at a BP, or one leaving a BP, sets none.
    if (!machine || !in || !out) return;
    // A wire that ends at a BP, or starts from one, has no switch on that side to set.
    if (machine->findBP(in->to_component_) || machine->findBP(out->from_component_)) return;
    TlSwitch* own = nullptr;
    UiList<TlSwitch>::cursor_t cur = nullptr;
    for (TlSwitch* s = switches_.list().next(cur); s && !own; s = switches_.list().next(cur))
        if (s->name_ == in->to_component_) own = s;
    // On the first route through a switch, the partition gets its own entry with the machine
    // switch's name, BP and dimension. The machine switch's connections are not copied, so the
    // entry describes just this partition's settings.
    if (!own) {
        TlSwitch* msw = machine->findSwitch(in->to_component_);
        if (!msw) return;
        own = ContextFactory::allocate_as<TlSwitch>(kTypeTlSwitch);
        if (!own) return;
        own->name_ = msw->name_;
        own->bp_id_ = msw->bp_id_;
        own->dimension_ = msw->dimension_;
        append(switches_, own);
    }
    TlPortConnection* c = ContextFactory::allocate_as<TlPortConnection>(kTypeTlPortConnection);
    if (!c) return;
    // The route enters where the in wire ends and leaves where the out wire starts, so both wires
    // must meet at the same switch. initResources reads the settings in this same direction when
    // it derives the wires.
    c->fromSwitchPort(in->to_port_);
    c->toSwitchPort(out->from_port_);
    append(own->connections_, c);
}

// Writes from the stored names, not from the pointers into the model, so bp_names_ and, for a
// small partition, node_card_names_ must be filled beforehand.
TlManager::return_codes cmTlPartition::addPartitionBPs(rm_partition_t* record) {
    static const char* kWhere = "TlManager::return_codes cmTlPartition::addPartitionBPs(rm_partition_t*)";
    int rc = setInt(record, kPartitionBPCount, bp_names_.size());
    for (int i = 0; i < bp_names_.size(); ++i) {
        rm_BP_t* bp = nullptr;
        int made = rm_new_BP_p(&bp);
        if (made != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to allocate new rm_bp, rc=%d\n", made);
            return TlManager::kError;
        }
        rc += setText(bp, kBPId, bp_names_[i]);
        dprintfx(kTlTrace, "TL: PT: BP: Adding BP=%s to partition\n", bp_names_[i].c_str());
        rc += setHandle(record, listCode(kPartitionFirstBP, i), bp);
        // Released before rc is tested, so that the error return below needs no release of its
        // own.
        rm_free_BP_p(bp);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR in %s: failure setting BP data\n", kWhere);
            return TlManager::kError;
        }
    }
    // A partition of whole BPs is complete here; only a small one also names its node cards.
    if (!small_) return TlManager::kSuccess;
    rc = setByte(record, kPartitionSmall, 1) +
         setInt(record, kPartitionNodeCardCount, node_card_names_.size());
    for (int i = 0; i < node_card_names_.size(); ++i) {
        rm_nodecard_t* nc = nullptr;
        int made = rm_new_nodecard_p(&nc);
        if (made != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", made);
            return TlManager::kError;
        }
        // A 16-node partition takes just part of its single card, so the card must also say which
        // I/O node is meant. For other small partitions the card ids are enough.
        if (size_ == 16 && node_card_names_.size() == 1) {
            rm_ionode_t* ion = nullptr;
            made = rm_new_ionode_p(&ion);
            if (made != 0) {
                dprintfx(D_ALWAYS, "TL: ERROR - Failed to allocate new rm_ionode, rc=%d\n", made);
                // From its allocation on, nc has to be freed on each early return of this block,
                // since the shared release comes only further down.
                rm_free_nodecard_p(nc);
                return TlManager::kError;
            }
            // The I/O node names are "N04-J00": the bridge knows the node by its own part.
            string full = ionodes_per_bp_.size() > 0 ? ionodes_per_bp_[0] : string();
            const char* dash = std::strrchr(full.c_str(), '-');
            // Cutting at the last dash turns "N04-J00" into "J00"; a name without a dash is passed
            // whole.
            string ionId = dash ? string(dash + 1) : full;
            rc += setText(ion, kIONodeId, ionId);
            dprintfx(kTlTrace, "TL: PT: ION: Adding ION=%s to partition\n", ionId.c_str());
            rc += setInt(nc, kNodeCardIONodesInPartition, 1);
            rc += setHandle(nc, kNodeCardFirstIONode, ion);
            rm_free_ionode_p(ion);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "TL: ERROR in %s: failure setting I/O node data for 16way partition\n",
                         kWhere);
                rm_free_nodecard_p(nc);
                return TlManager::kError;
            }
        }
        rc += setText(nc, kNodeCardId, node_card_names_[i]);
        rc += setHandle(record, listCode(kPartitionFirstNodeCard, i), nc);
        rm_free_nodecard_p(nc);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR in %s: failure setting nodecard data\n", kWhere);
            return TlManager::kError;
        }
    }
    return TlManager::kSuccess;
}

TlManager::return_codes cmTlPartition::addPartitionSwitches(rm_partition_t* record) {
    static const char* kWhere =
        "TlManager::return_codes cmTlPartition::addPartitionSwitches(rm_partition_t*)";
    int rc = setInt(record, kPartitionSwitchCount, switches_.count());
    // A partition without switches is valid: just the zero count is written.
    if (switches_.count() == 0) return rc == 0 ? TlManager::kSuccess : TlManager::kError;
    UiList<TlSwitch>::cursor_t cur = nullptr;
    int i = 0;
    // i runs along with the cursor because listCode needs the position of the switch; k does the
    // same for the connections of one switch.
    for (TlSwitch* s = switches_.list().next(cur); s; s = switches_.list().next(cur), ++i) {
        rm_switch_t* sw = nullptr;
        int made = rm_new_switch_p(&sw);
        if (made != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to allocate new rm_switch, rc=%d\n", made);
            return TlManager::kError;
        }
        rc += setText(sw, kSwitchId, s->name_) + setInt(sw, kSwitchConnCount, s->connections_.count());
        UiList<TlPortConnection>::cursor_t cc = nullptr;
        int k = 0;
        for (TlPortConnection* c = s->connections_.list().next(cc); c;
             c = s->connections_.list().next(cc), ++k) {
            // The outgoing port comes first and the incoming one second, both translated to the
            // bridge's port values. Swapping them would reverse the route through the switch.
            rm_connection conn{TlPort_t_to_rm(c->to_port_), TlPort_t_to_rm(c->from_port_), nullptr, 0};
            rc += rm_set_data_p(sw, listCode(kSwitchFirstConn, k), &conn);
        }
        rc += setHandle(record, listCode(kPartitionFirstSwitch, i), sw);
        // Frees the handle on the good and the failing way alike, before the summed statuses
        // decide.
        rm_free_switch_p(sw);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR in %s: failure setting switch data\n", kWhere);
            return TlManager::kError;
        }
    }
    return TlManager::kSuccess;
}
