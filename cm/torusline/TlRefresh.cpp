/*
 * Rebuilds the scheduling view of the Torusline machine in one pass. tlRefresh reloads the machine
 * model, the partitions and the jobs, ties steps to partitions through bindStep, books what is in
 * use, and then corrects virtual and real resources for partitions to give back, starting steps
 * and reservations. Each stage builds on what the previous one left in the shared machine and
 * partition manager, so their order matters. Locks are held per stage through Traced; where
 * several are held, the machine comes first, then the bridge manager, then the partition manager.
 */
#include "cm/torusline/TlRefresh.h"

#include <algorithm>

#include "cm/torusline/TlFlags.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "torusline/TlTypes.h"

using namespace tlflags;

namespace {

constexpr const char* kWho = "void Hard::initializeToruslineResources(String*)";
constexpr uint64_t kEntryFlag = 0x40000000000ULL;

// A lock taken and traced under its name for the extent of a scope.
class Traced {
  public:
    // Waits until the lock is granted: p() takes it for writing, pr() for reading. The two trace
    // lines around the wait show which lock a stalled pass is waiting for.
    Traced(Semaphore& s, bool write, const char* name) : s_(s), name_(name) {
        dprintfx(kLockTrace, "LOCK: %s: Attempting to lock %s for %s\n", kWho, name_, write ? "write" : "read");
        if (write)
            s_.p();
        else
            s_.pr();
        dprintfx(kLockTrace, "%s: Got %s %s lock\n", kWho, name_, write ? "write" : "read");
    }
    ~Traced() {
        // The same v() releases either kind of lock, and it runs before the trace line, so the
        // lock is not held while logging. Several Traced objects in one scope release in reverse
        // order of declaration.
        s_.v();
        dprintfx(kLockTrace, "LOCK: %s: Releasing lock on %s\n", kWho, name_);
    }
    // A copy would call v() a second time for a lock taken once.
    Traced(const Traced&) = delete;
    Traced& operator=(const Traced&) = delete;

  private:
    Semaphore& s_;
    const char* name_;
};

// Drops null and repeated pointers, so callers can pass a findPartition result directly and a
// partition reached by two routes is counted once.
void addOnce(std::vector<cmTlPartition*>& list, cmTlPartition* p) {
    if (p && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// Ties the step back to the partition object of the manager's current table.
void bindStep(TlRefreshStep& step, cmTlPartitionManager& parts, int jobNumber, int jobState) {
    if (cmTlPartition* held = step.partition()) {
        // One the search built and the bridge has not defined yet stays with the step.
        if (!held->in_control_system) return;
        // A partition the control system already knows is let go and looked up again by id below.
        // If that lookup fails, the step is left without a partition instead of with an outdated
        // one.
        step.setPartition(nullptr);
    }
    const string id = step.assignedPartitionId();
    if (id.empty() || !step.partitionAssigned()) return;
    cmTlPartition* p = parts.findPartition(id);
    dprintfx(kTlTrace, "TL: step's assigned partition id = %s; it is %sin the cmTlPartitionManager\n", id.c_str(),
             p ? "" : "not ");
    if (!p) {
        // For an id missing from the table, getPartition supplies the object and loadResources
        // decides whether the bridge knows it. On failure the method returns before the step and
        // the partition are linked.
        p = parts.getPartition(id);
        if (p->loadResources() != 0) {
            dprintfx(kTlTrace, "TL: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n",
                     kWho, step.id().c_str(), id.c_str());
            dprintfx(kTlTrace, "TL: partition %s was not found in database.\n", id.c_str());
            return;
        }
    }
    step.recordPartitionState(p->state_);
    step.setPartition(p);
    // The link runs both ways: the step points to the partition and the partition to the step.
    p->step = step.step();
    // The -1 is the value tlRefresh put in before loadJobs. If it is still there, no job was found
    // for the step and its recorded job is left alone.
    if (jobNumber != -1) step.recordJob(jobNumber, jobState);
    dprintfx(kTlTrace, "TL: step %s assigned to partition %s\n", step.id().c_str(), id.c_str());
}

}  // namespace

// Takes the locks it needs itself and reports failure only through the log. If the machine model
// cannot be loaded, it returns before steps, partitions or resources are touched. The excluded
// reservation is passed both to the list of reserved partitions and to the bookings.
void tlRefresh(cmTlManager* bridge, cmTlMachine* machine, cmTlPartitionManager* parts, TlRefreshHost& host,
               const string* excludedReservation) {
    if (!host.toruslineEnabled()) return;
    int exitLine = 0;
    // Runs only where it is called, so each return after this point needs its own call. The count
    // multiplies two products: with 512 for bp_size_ and 2 for machine_size_ it gives 1024.
    auto end = [&] {
        // The count comes from the model as last loaded; without a model there is nothing to count.
        if (machine) host.setNumberOfTlCnodes(machine->bp_size_.product() * machine->machine_size_.product());
        dprintfx(kEntryFlag, "initializeToruslineResources: Exiting(%d)\n", exitLine);
    };
    if (!bridge || !machine || !parts) {
        dprintfx(D_ALWAYS, "TL: ERROR - Torusline is enabled but not configured properly.\n");
        exitLine = __LINE__;
        end();
        return;
    }
    dprintfx(kEntryFlag, "initializeToruslineResources: Entered\n");
    {
        Traced m(machine->lock(), true, "tl_machine.lock");
        const TlManager::return_codes rc = bridge->loadResources(machine, 1);
        if (rc != TlManager::kSuccess) {
            dprintfx(D_ALWAYS, "TL: ERROR on loading Torusline resources (code=%d)\n", static_cast<int>(rc));
            exitLine = __LINE__;
        } else {
            // The old drain list is cleared before refilling, so a base partition no longer in the
            // file drops out. The reader delivers base-class pointers; entries that are not cmTlBP
            // fail the cast and are skipped.
            std::unordered_map<string, TlBP*, StringHash> drained;
            bridge->readBPDrainFile(machine, &drained);
            machine->drained_bps.clear();
            for (auto& [name, bp] : drained)
                if (auto* b = dynamic_cast<cmTlBP*>(bp)) machine->drained_bps[name] = b;
            machine->cleanPartitionData();
        }
    }
    // Tested outside the block so that the machine lock is already released on this way out. Zero
    // means the load succeeded.
    if (exitLine) {
        end();
        return;
    }

    std::vector<std::unique_ptr<TlRefreshStep>> steps = host.toruslineSteps();
    // The three vectors run parallel to steps: index k is the same step in each, which is how
    // bindStep is later given the right job number and state.
    Vector<string> ids;
    Vector<int> numbers, states;
    for (size_t i = 0; i < steps.size(); ++i) {
        const int k = static_cast<int>(i);
        ids[k] = steps[i]->id();
        numbers[k] = -1;
        states[k] = -1;
    }
    {
        Traced m(machine->lock(), false, "tl_machine.lock");
        Traced pm(parts->lock(), true, "tl_part_manager.lock");
        parts->loadPartitions();
    }
    {
        Traced b(bridge->lock(), true, "tl_manager.lock");
        bridge->loadJobs(ids, numbers, states);
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        TlRefreshStep& s = *steps[i];
        // The step lock is taken before the partition manager's and released after it, one step at
        // a time. The inner block ends first, so the manager lock is gone before unlock().
        s.lock();
        {
            Traced pm(parts->lock(), true, "tl_part_manager.lock");
            bindStep(s, *parts, numbers[static_cast<int>(i)], states[static_cast<int>(i)]);
        }
        s.unlock();
    }
    steps.clear();

    // Each entry carries a reference that is dropped at the end of the pass, after the real
    // resources have been reduced.
    std::vector<TlPartition*> reserved = host.reservedPartitions(excludedReservation);

    {
        Traced m(machine->lock(), true, "tl_machine.lock");
        Traced b(bridge->lock(), false, "cmTlManager.lock");
        Traced pm(parts->lock(), false, "tl_part_manager.lock");
        cmTlMachineBooks books(machine);
        parts->setupPartitionData(bridge, excludedReservation, &books, &host);
        parts->reinitTerminatingAndAvailablePartitions();
    }

    if (!host.partitionReuse()) {
        std::vector<cmTlPartition*> idle;
        {
            Traced pm(parts->lock(), false, "tl_part_manager.lock");
            parts->getReusablePartitions(idle);
            // The references are taken while the list is still locked, because the partitions are
            // used after the lock is gone. That way the bridge calls in the next loop run without
            // holding up the manager.
            for (cmTlPartition* p : idle) p->get_ref(kWho);
        }
        for (cmTlPartition* p : idle) {
            // A partition that did not free stays booked: its bookings above stand.
            if (p->destroyPartition() == 0) {
                Traced pm(parts->lock(), true, "tl_part_manager.lock");
                parts->addTerminatingAndAvailablePartition(p->id_);
            }
            p->rel_ref(kWho);
        }
    }

    // The partitions to give back at V0 (one reference each while listed).
    std::vector<cmTlPartition*> giveBack;
    std::vector<TlStartingEntry> starting;
    // Held until the resource corrections are finished, since the starting entries and the
    // partitions they point to are used until then.
    host.lockCollection();
    {
        Traced m(machine->lock(), true, "tl_machine.lock");
        starting = host.startingEntries();
        for (const TlStartingEntry& e : starting) {
            for (const string& name : e.interfering) {
                cmTlPartition* p = nullptr;
                {
                    Traced pm(parts->lock(), false, "tl_part_manager.lock");
                    p = parts->findPartition(name);
                    if (p) p->get_ref(kWho);
                }
                if (!p) continue;
                // Three cases: a free partition has nothing to give, a ready one is given only if
                // destroying it returns 0, and one in another state is given without a destroy
                // call.
                bool give = p->state_ != TL_PARTITION_FREE;
                if (p->state_ == TL_PARTITION_READY) {
                    // A booted partition that did not free stays booked: it is not given back.
                    give = p->destroyPartition() == 0;
                    if (give) {
                        Traced pm(parts->lock(), true, "tl_part_manager.lock");
                        parts->addTerminatingAndAvailablePartition(p->id_);
                    }
                }
                if (give) addOnce(giveBack, p);
                p->rel_ref(kWho);
            }
        }
    }
    {
        Traced pm(parts->lock(), false, "tl_part_manager.lock");
        // This list also holds the partitions added above, both idle and interfering ones, so
        // addOnce is needed to keep them single.
        for (const string& id : parts->terminatingAndAvailablePartitions()) addOnce(giveBack, parts->findPartition(id));
        for (cmTlPartition* p : giveBack) p->get_ref(kWho);
    }
    for (cmTlPartition* p : giveBack) {
        p->reuse_weight = 1;
        p->update_reuse_weights();
    }
    std::vector<cmTlPartition*> toGive;
    for (cmTlPartition* p : giveBack) {
        bool startingOn = false;
        // A partition that a starting step is about to use is not offered as free at V0. It stays
        // in giveBack, though, so its reference is still released.
        for (const TlStartingEntry& e : starting) startingOn |= e.partition == p;
        if (!startingOn) toGive.push_back(p);
    }
    {
        Traced m(machine->lock(), true, "tl_machine.lock");
        // The requirements serve as a running sum: cleared, filled with the partitions to give
        // back, added to the virtual resources, then cleared and filled again for the starting
        // steps. Without the second clearing, what was just given back would be taken off again.
        // Giving 3 units and starting on 1 leaves a net gain of 2.
        machine->initializeRequirementsOnResources(nullptr);
        for (cmTlPartition* p : toGive) {
            machine->increaseRequirementsOnResourcesBy(p);
            dprintfx(kTlSched, "TL: +V0..0(tl_part=%s)\n", p->id_.c_str());
        }
        machine->increaseVirtualResourcesByRequirements(nullptr);
        machine->initializeRequirementsOnResources(nullptr);
        for (const TlStartingEntry& e : starting) {
            if (!e.partition) continue;
            machine->increaseRequirementsOnResourcesBy(e.partition);
            dprintfx(kTlSched, "TL: -V0..0(step=%s,tl_part=%s)\n", e.step_id.c_str(), e.partition->id_.c_str());
            // The callback is optional, so an entry without one is simply skipped.
            if (e.takeOffVictimsDemand) e.takeOffVictimsDemand();
        }
        machine->decreaseVirtualResourcesByRequirements(nullptr);
        // Reservations reduce the real resources, separately from the virtual sums above.
        for (TlPartition* rp : reserved) machine->decreaseRealResourcesByReservedPartition(rp);
    }
    host.unlockCollection();
    // Runs over giveBack and not toGive, because the references were taken for the full list.
    for (cmTlPartition* p : giveBack) p->rel_ref(kWho);
    for (TlPartition* rp : reserved) rp->rel_ref(kWho);

    host.prescheduleReusablePartitions();
    {
        // Comes after the host has prescheduled the reusable partitions, and in its own scope, so
        // the host call runs without these locks.
        Traced m(machine->lock(), true, "tl_machine.lock");
        Traced pm(parts->lock(), false, "tl_part_manager.lock");
        parts->increaseVirtualByReusablePartitions();
    }
    if (dprintf_flag_is_set(kTlSched)) host.printInventory();
    exitLine = __LINE__;
    end();
}
