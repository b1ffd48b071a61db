// The partition manager: the table of the control system's partitions, the terminating-and-available list,
// the booking of the partitions in use, and the stale-partition cleanup.
#include "cm/torusline/PartitionManager.h"

#include <strings.h>

#include "cm/torusline/BridgeItems.h"
#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/TlFlags.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/LockRanks.h"
#include "thread/Thread.h"
#include "torusline/TlBridgeCodes.h"

using namespace tlcode;
using namespace tlbridge;

namespace {

using tlflags::kLockTrace;
using tlflags::kTlSched;
using tlflags::kTlTrace;

// The scheduling table's partitions: every state but FREE and BUSY (bit 1 << state).
constexpr int kLoadMask = 118;

// Releases a bridge list on every way out.
struct PartitionListHold {
    // Stays null until a read succeeds, and the destructor leaves a null list alone.
    rm_partition_list_t* list = nullptr;
    ~PartitionListHold() {
        if (list) rm_free_partition_list_p(list);
    }
};

// Reads the bridge's partition list of the states in mask into hold: true, or false (logged, in the caller's
// words when it names itself).
bool readPartitionList(int mask, PartitionListHold& hold, const char* where) {
    int rc = rm_get_partitions_p(mask, &hold.list);
    if (rc == 0) return true;
    // Whatever a failed call left in the pointer is dropped, so that the hold's destructor does
    // not pass it to the bridge to free.
    hold.list = nullptr;
    if (where)
        dprintfx(D_ALWAYS,
                 "TL: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
                 where, rc);
    else
        dprintfx(D_ALWAYS,
                 "TL: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    return false;
}

}  // namespace

cmTlPartitionManager::cmTlPartitionManager(TlMachine* machine)
    : machine_(machine), lock_("tl_part_manager.lock", kRankTlPartManager) {
    // The machine-wide book operations walk this table.
    if (auto* m = dynamic_cast<cmTlMachine*>(machine)) m->setPartitionManager(this);
}

// Takes itself off the machine only while the machine still points to this manager, so that one
// registered later keeps its place.
cmTlPartitionManager::~cmTlPartitionManager() {
    if (auto* m = dynamic_cast<cmTlMachine*>(machine_); m && m->partitionManager() == this)
        m->setPartitionManager(nullptr);
    clearTable();
}

// Releases the one reference each entry owns; a partition referenced elsewhere outlives its entry.
// Pointers from findPartition carry no reference of their own, so they must not be relied on past
// this call.
void cmTlPartitionManager::clearTable() {
    for (auto& [id, p] : table_) p->rel_ref(nullptr);
    table_.clear();
}

cmTlPartition* cmTlPartitionManager::findPartition(const string& id) const {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second;
}

// A partition made here gets just the machine and its id: nothing is read from the bridge.
cmTlPartition* cmTlPartitionManager::getPartition(const string& id) {
    if (cmTlPartition* p = findPartition(id)) return p;
    auto* p = new cmTlPartition(machine_);
    p->id_ = id;
    // This reference belongs to the table; removePartition, clearTable and a replacement in
    // enterPartition give it back.
    p->get_ref(nullptr);
    table_[id] = p;
    return p;
}

int cmTlPartitionManager::removePartition(const string& id) {
    auto it = table_.find(id);
    if (it == table_.end()) return 0;
    cmTlPartition* p = it->second;
    // The entry goes before the reference, so the table does not point to a partition that the
    // release may have destroyed.
    table_.erase(it);
    p->rel_ref(nullptr);
    return 1;
}

// The new reference is taken before the old one is released. Entering a partition again under the
// same id thus takes one and gives one back, and its count cannot reach zero in between.
void cmTlPartitionManager::enterPartition(cmTlPartition* p) {
    p->get_ref(nullptr);
    auto [it, fresh] = table_.emplace(p->id_, p);
    if (!fresh) {
        cmTlPartition* old = it->second;
        it->second = p;
        old->rel_ref(nullptr);
    }
}

TlManager::return_codes cmTlPartitionManager::definePartition(cmTlPartition* p,
                                                              const TlStepRequest& request) {
    // A search's partition may sit in the table under the id it was made with; the bridge may rename it.
    string before = p->id_;
    TlManager::return_codes rc = p->addPartition(request);
    // A failed definition returns before the table is touched.
    if (rc != TlManager::kSuccess) return rc;
    // If p sits under A and comes back as B, the entry A is dropped and p is entered under B. Had
    // A come to name another partition, that entry would stay.
    if (!(before == p->id_) && findPartition(before) == p) removePartition(before);
    enterPartition(p);
    return rc;
}

TlManager::return_codes cmTlPartitionManager::loadPartitions() {
    static const char* kWhere = "TlManager::return_codes cmTlPartitionManager::loadPartitions()";
    dprintfx(kTlSched, "TL: %s begin\n", kWhere);
    PartitionListHold hold;
    if (!readPartitionList(kLoadMask, hold, nullptr)) return TlManager::kError;
    // A list whose count cannot be read says nothing: the table stays as it was.
    int count = 0;
    int rc = getInt(hold.list, kPartListCount, count);
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "TL: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
        return TlManager::kError;
    }
    // From here on the old table is gone. Partitions the bridge does not list under the mask,
    // including those getPartition made in memory, disappear with it, and initResources sets
    // neither step nor external_job on the new objects.
    clearTable();
    for (int i = 0; i < count; ++i) {
        rm_partition_t* h = nullptr;
        // A handle that cannot be read ends the walk. What was entered so far stays and the answer
        // is still kSuccess.
        if (getHandle(hold.list, listCode(kPartListFirst, i), h) != 0 || !h) break;
        auto* p = new cmTlPartition(machine_);
        p->get_ref(nullptr);
        if (p->initResources(h) != 0) {
            dprintfx(D_ALWAYS,
                     "TL: ERROR in %s: Failed to initialize partition. Skipping current partition.\n",
                     kWhere);
            p->rel_ref(nullptr);
            continue;
        }
        // The reference taken above is the table's.
        auto [it, fresh] = table_.emplace(p->id_, p);
        // Should the bridge list an id twice, the later record wins. p already carries the table's
        // reference, so unlike in enterPartition none is taken here.
        if (!fresh) {
            it->second->rel_ref(nullptr);
            it->second = p;
        }
    }
    dprintfx(kTlSched, "TL: %s end successfully\n", kWhere);
    return TlManager::kSuccess;
}

// The objects are made with machine_, so their BPs, switches and wires are looked up in the
// manager's own machine, while target just receives them in its list.
TlManager::return_codes cmTlPartitionManager::loadPartitions(TlMachine* target, Vector<string>& ids) const {
    static const char* kWhere =
        "TlManager::return_codes cmTlPartitionManager::loadPartitions(TlMachine*, Vector<string>&) const";
    auto keep = [&](cmTlPartition* p) {
        ContextList<TlPartition>::cursor_t cur = nullptr;
        target->partitions_.insert_last(p, cur);
    };
    // Only the first name is tested, ignoring case: "ALL" loads everything, while "all" in second
    // place is looked up as a partition id.
    if (ids.size() > 0 && ::strcasecmp(ids[0].c_str(), "all") == 0) {
        PartitionListHold hold;
        if (!readPartitionList(kPartitionMaskAll, hold, kWhere)) return TlManager::kError;
        int count = 0;
        if (getInt(hold.list, kPartListCount, count) != 0) count = 0;
        for (int i = 0; i < count; ++i) {
            rm_partition_t* h = nullptr;
            if (getHandle(hold.list, listCode(kPartListFirst, i), h) != 0 || !h) break;
            auto* p = new cmTlPartition(machine_);
            if (p->initResources(h) != 0) {
                dprintfx(D_ALWAYS, "TL: ERROR - Failed to initialize partition\n");
                // No reference was taken and target does not have it yet, so the failed partition
                // is disposed of here.
                Element::discard(p);
                continue;
            }
            keep(p);
        }
        return TlManager::kSuccess;
    }
    for (int i = 0; i < ids.size(); ++i) {
        auto* p = new cmTlPartition(machine_);
        p->id_ = ids[i];
        // A name that fails is left out and the answer remains kSuccess, so target can receive
        // fewer partitions than there are names.
        if (p->loadResources() != 0) {
            Element::discard(p);
            continue;
        }
        keep(p);
    }
    return TlManager::kSuccess;
}

void cmTlPartitionManager::addTerminatingAndAvailablePartition(const string& id) {
    if (id.empty()) {
        dprintfx(kTlTrace,
                 "TL: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
        return;
    }
    if (isOnTerminatingAndAvailablePartitions(id)) {
        dprintfx(kTlTrace, "TL: partition \"%s\" is already on terminatingAndAvailablePartitions list\n",
                 id.c_str());
        return;
    }
    terminating_.push_back(id);
    dprintfx(kTlTrace, "TL: partition \"%s\" added to terminatingAndAvailablePartitions list\n", id.c_str());
}

bool cmTlPartitionManager::isOnTerminatingAndAvailablePartitions(const string& id) const {
    for (const string& t : terminating_)
        if (t == id) return true;
    return false;
}

void cmTlPartitionManager::reinitTerminatingAndAvailablePartitions() {
    std::vector<string> kept;
    for (const string& id : terminating_) {
        cmTlPartition* p = findPartition(id);
        // A partition that is CONFIGURING stays on the list, a FREE one goes, a READY one goes
        // once isReusable() holds, and so does an id the table no longer has. The states are the
        // ones the table holds; the bridge is not asked.
        bool stays = p && ((p->state_ != TL_PARTITION_FREE && p->state_ != TL_PARTITION_READY) ||
                           (p->state_ == TL_PARTITION_READY && !p->isReusable()));
        if (stays)
            kept.push_back(id);
        else
            dprintfx(kTlTrace, "TL: partition \"%s\" removed from terminatingAndAvailablePartitions list\n",
                     id.c_str());
    }
    terminating_.swap(kept);
}

// Collects the partitions in use as one requirement in the books and takes it from the real
// resources in a single step at the end. books, steps and bridgeManager may each be null; without
// steps, a partition that has a step counts as in use.
int cmTlPartitionManager::setupPartitionData(cmTlManager* bridgeManager, const string* reservationId,
                                             TlPartitionBooks* books, const TlStepView* steps) {
    if (books) books->initializeRequirementsOnResources();
    for (auto& [id, p] : table_) {
        bool mark = false;
        if (p->step) {
            if (steps && steps->isStarting(p->step)) {
                mark = false;
            } else if (reservationId && !reservationId->empty() && steps &&
                       steps->inReservation(p->step, *reservationId)) {
                // Leaves out the look-up of the outside job as well, whereas the partition of a
                // starting step is merely not booked and still gets it.
                continue;
            } else {
                mark = true;
            }
        } else {
            // Without a step the partition's state decides. The test is a range over the enum,
            // both ends included, so a state inserted between the two would count as in use.
            mark = p->state_ >= TL_PARTITION_CONFIGURING && p->state_ <= TL_PARTITION_NAV;
        }
        if (mark) {
            if (books) books->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_ALWAYS, "OX: TL: -R(tl_part=%s)\n", p->id_.c_str());
        }
        // external_job is only overwritten by a non-empty job; without one the partition keeps the
        // text it had.
        if (bridgeManager)
            if (const string* job = bridgeManager->partitionToJob(p->id_))
                if (!job->empty()) p->external_job = *job;
    }
    if (books) books->decreaseRealResourcesByRequirements();
    return 0;
}

int cmTlPartitionManager::garbageCollector() {
    dprintfx(kTlTrace, "TL: Starting torusline partition cleanup\n");
    PartitionListHold hold;
    // A list that cannot be read gives 0, the same answer as a cleanup that found nothing to
    // remove.
    if (!readPartitionList(kPartitionMaskAll, hold, nullptr)) return 0;
    int count = 0, removed = 0;
    if (getInt(hold.list, kPartListCount, count) != 0) count = 0;
    for (int i = 0; i < count; ++i) {
        rm_partition_t* h = nullptr;
        if (getHandle(hold.list, listCode(kPartListFirst, i), h) != 0 || !h) break;
        string id, description;
        int state = -1;
        // A partition whose id, state or description cannot be read is passed over, since the
        // tests below need them.
        if (getText(h, kPartitionId, id) + getInt(h, kPartitionState, state) +
                getText(h, kPartitionDescription, description) !=
            0)
            continue;
        if (!(description == kOwnPartitionDescription) ||
            (state != kBridgePartFree && state != kBridgePartError))
            continue;
        // Held from the look-up to the removal: the start road enters a partition it defines under the
        // write lock, so one it just defined is either in the table here or not defined yet.
        dprintfx(kLockTrace, "LOCK: %s: Attempting to lock %s for read\n",
                 "cmTlPartitionManager::garbageCollector", "tl_part_manager.lock");
        // Taken and released for each candidate, so that a writer can get in between two removals
        // instead of waiting for the whole list.
        lock_.pr();
        if (!findPartition(id)) {
            int r = rm_remove_partition_p(id.c_str());
            if (r == 0) {
                ++removed;
                dprintfx(kTlTrace, "TL: partition %s removed\n", id.c_str());
            } else {
                dprintfx(D_ALWAYS, "TL: ERROR - failed to remove partition %s (rc=%d)\n", id.c_str(), r);
            }
        }
        lock_.v();
        dprintfx(kLockTrace, "LOCK: %s: Releasing lock on %s\n", "cmTlPartitionManager::garbageCollector",
                 "tl_part_manager.lock");
    }
    dprintfx(kTlTrace, "TL: Partition cleanup completed, %d partitions removed.\n", removed);
    return removed;
}
