// Torusline resources of a reservation.
#include "cm/transactions/TlReservationSelect.h"

#include <strings.h>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/BackfillHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/Solution.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservation.h"
#include "cm/torusline/Partition.h"
#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/cmTlMachine.h"
#include "config/OxConfig.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kRes = D_RESERVATION;
constexpr uint64_t kReasons = 0x100000;
constexpr char kSelect[] = "RES: selectToruslineResourcesForReservation: ";
constexpr char kSelectWho[] =
    "cmTlPartition* selectToruslineResourcesForReservation(cmStep*, int, int, cmReservation*, RESPrio)";
constexpr char kTempTag[] = "allocateToruslineReservationStep";

// Null when there is no backfill host; callers must test it.
cmTlPartitionManager* partitionManager() {
    BackfillHost* host = BackfillHost::the();
    return host ? host->tlPartitionManager() : nullptr;
}

// The model's lock, then the manager's, both for write (the search's order).
class TlLocks {
  public:
    // Either pointer may be null and is then skipped. Release runs in the reverse order, manager
    // first.
    TlLocks(cmTlMachine* m, cmTlPartitionManager* pm) : m_(m), pm_(pm) {
        if (m_) m_->lock().p_traced(kSelectWho);
        if (pm_) pm_->lock().p_traced(kSelectWho);
    }
    ~TlLocks() {
        if (pm_) pm_->lock().v_traced(kSelectWho);
        if (m_) m_->lock().v_traced(kSelectWho);
    }
    TlLocks(const TlLocks&) = delete;
    TlLocks& operator=(const TlLocks&) = delete;

  private:
    cmTlMachine* m_;
    cmTlPartitionManager* pm_;
};

// The casts match the int that %d reads; passing an int64_t there would misread the arguments.
// Only the logged value is narrowed.
void logWho(const TlReserver& who, int64_t begin, int64_t end) {
    dprintfx(kRes, "%swho_can_reserve = %d, begin_time = %d, end_time = %d\n", kSelect,
             static_cast<int>(who.who_can_reserve), static_cast<int>(begin), static_cast<int>(end));
}

// The count is passed apart from the list, since for I/O nodes it comes from the partition's own
// counter. The loop stops at the smaller of the two: a count of 4 with one name logs 4 and then
// that name.
void logNames(const char* label, const Vector<string>& names, int count) {
    dprintfx(kRes, "RES: %s = %d\n", label, count);
    for (int i = 0; i < names.size() && i < count; ++i) dprintfx(kRes, "RES: %s\n", names[i].c_str());
}

void logPartition(const cmTlPartition* p) {
    dprintfx(kRes, "%ssize = %d  shape = %dx%dx%d\n", kSelect, p->size_, p->shape_.x_, p->shape_.y_,
             p->shape_.z_);
    dprintfx(kRes, "%s%d TL c-nodes have been selected - partition ID:%s.\n", kSelect, p->size_, p->id_.c_str());
    logNames("BPCount", p->bp_names_, p->bp_names_.size());
    logNames("wireCount", p->wire_names_, p->wire_names_.size());
    logNames("nodeCardCount", p->node_card_names_, p->node_card_names_.size());
    logNames("ionodeCount", p->ionodes_per_bp_, p->ionode_count_);
    dprintfx(kRes, "RES: switchCount = %d\n", p->switches_.count());
}

}  // namespace

// Runs in three stages: enter the existing partition in the manager if the step names it, lend the
// step the window's length and the reservation's id for the search, then put everything back. The
// caller's step must leave as it came, so a new exit after the second stage has to go through the
// restoring code at the end.
cmTlPartition* selectToruslineResourcesForReservation(cmStep* step, int64_t begin, int64_t end,
                                                      cmReservation* existing, const TlReserver& who) {
    if (!step) {
        dprintfx(kRes, "%sInvalid input: cm_step == NULL\n", kSelect);
        return nullptr;
    }
    if (step->job_type_ != Step::kJobTorusline) {
        dprintfx(kRes, "%sInvalid input: %s is not a torusline step.\n", kSelect, step->id().c_str());
        return nullptr;
    }
    // The search is a method of Hard, so under another scheduler, or none, the answer is null.
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    if (!hard) return nullptr;
    dprintfx(kRes, "%sLook for resources to run %s\n", kSelect, step->id().c_str());
    logWho(who, begin, end);
    if (existing) dprintfx(kRes, "%sexisting_res->reservation_id = %s\n", kSelect, existing->reservation_id_.c_str());

    cmTlMachine* machine = cmTlMachine::the();
    cmTlPartitionManager* pm = partitionManager();
    // The reservation's own partition, when the step names it, is entered in the manager under the
    // reservation's id so that the search finds it by name.
    bool registered = false;
    // The name is copied under a short read lock, so that the step's lock is free again before the
    // machine's and manager's locks are taken.
    step->lock().pr();
    const string named = step->stepVars() ? step->stepVars()->tl_partition_ : string();
    step->lock().v();
    if (existing && pm && machine && existing->reservation_id_ == named) {
        TlPartition* record = existing->getReservationTlPartition();
        TlLocks locks(machine, pm);
        cmTlPartition* p = pm->getPartition(named);
        if (!record || p->initializeFromTlPartition(record) != 1) {
            dprintfx(kRes, "%sunable to initialize partition from existing reservation\n", kSelect);
            // Takes back the entry for this name. The step hasn't been changed yet, so nothing
            // else needs undoing.
            pm->removePartition(named);
            return nullptr;
        }
        registered = true;
    }

    // Held for write until the end, because the step carries borrowed values during the search and
    // no other thread may read them.
    step->lock().p();
    dprintfx(kReasons, "Computing resources for reservation.\n");
    StepVars* vars = step->stepVars();
    const int64_t savedLimit = vars ? vars->wall_clock_limit_.hard_ : 0;
    // The step is made to last exactly the window: begin 1000 and end 4600 give a limit of 3600
    // seconds. Only the hard limit is lent, and only it is restored.
    if (vars) vars->wall_clock_limit_.hard_ = end - begin;
    const string savedReservation = step->reservation_id_;
    if (existing) step->reservation_id_ = existing->reservation_id_;

    auto* acc = new Accumulator(1);
    acc->get_ref(kSelectWho);
    const int rc = hard->schedule_torusline(step, acc, 1, who.owner, who.who_can_reserve == RESPRIO_ADMIN_ONLY);
    cmTlPartition* found = nullptr;
    if (rc == -1) {
        dprintfx(kRes, "%sstep %s can not be scheduled - not enough torusline resources.\n", kSelect,
                 step->id().c_str());
    } else if ((found = acc->tlPartition())) {
        // The caller's reference is taken before the accumulator lets go of the partition; in the
        // other order the partition could be freed in between.
        found->get_ref(kSelectWho);
        // A partition below a node card names its first I/O node.
        if (!found->id_.empty() && found->size_ < 32 && !found->io_nodes.empty() && found->io_nodes[0]) {
            // Slot 0 is overwritten if it exists and created if not, so indexing never runs past
            // an empty list.
            if (found->ionodes_per_bp_.size() > 0)
                found->ionodes_per_bp_[0] = found->io_nodes[0]->name_;
            else
                found->ionodes_per_bp_.insert(found->io_nodes[0]->name_);
        }
        acc->tlPartition(nullptr);
    }
    // The entry was needed only for the search by name. If it is left in place, later searches
    // would still find the reservation's partition in the manager.
    if (registered) {
        TlLocks locks(machine, pm);
        pm->removePartition(named);
    }
    // Restored on success and failure alike, under the same write lock that covered the change.
    if (vars) vars->wall_clock_limit_.hard_ = savedLimit;
    if (existing) step->reservation_id_ = savedReservation;
    acc->rel_ref(kSelectWho);
    if (found) logPartition(found);
    step->lock().v();
    return found;
}

// Turns a request without a step into one with a step: a temporary step is built, given either a
// size or a partition name, passed to the search above and destroyed. The partition returned has
// its own reference, so it outlasts the step.
cmTlPartition* selectToruslineResourcesForReservation(int number_of_cnodes, int64_t begin, int64_t end,
                                                      cmReservation* existing, const TlReserver& who) {
    if (number_of_cnodes < 1 && !existing) {
        dprintfx(kRes, "%sInvalid input: number_of_cnodes = %d and existing_res == NULL\n", kSelect,
                 number_of_cnodes);
        return nullptr;
    }
    if (existing && !existing->getReservationTlPartition()) {
        dprintfx(kRes, "%sInvalid input: existing_res->getReservationTlPartition() == NULL\n", kSelect);
        return nullptr;
    }
    if (number_of_cnodes >= 1) dprintfx(kRes, "%sLook to reserve at least %d c-nodes.\n", kSelect, number_of_cnodes);
    logWho(who, begin, end);
    cmStep* step = allocateToruslineReservationStep(string("fake_res_step"), static_cast<int>(end - begin));
    StepVars* vars = step->stepVars();
    if (existing) {
        // Replaces the placeholder name the temporary step was bound to when it was built.
        step->reservation_id_ = existing->reservation_id_;
        dprintfx(kRes, "%sexisting_res->reservation_id = %s\n", kSelect, existing->reservation_id_.c_str());
    }
    // A size of 1 or more wins even when a reservation exists. Below 1, existing can't be null, as
    // the first check has refused that case; its id used as the partition name is what makes the
    // search above enter the reservation's own partition.
    if (number_of_cnodes >= 1)
        vars->tl_size_ = number_of_cnodes;
    else
        vars->tl_partition_ = existing->reservation_id_;
    cmTlPartition* p = selectToruslineResourcesForReservation(step, begin, end, existing, who);
    destroyToruslineReservationStep(step);
    return p;
}

// Logs the request and returns null for any window; count is left unwritten.
cmTlPartition* selectToruslineResourcesForReservation(const Vector<string>& bps, int& /*count*/, int64_t begin,
                                                      int64_t end, cmReservation* existing,
                                                      const TlReserver& who) {
    if (bps.size() == 0) {
        dprintfx(kRes, "%sInvalid input: number of BPs = 0\n", kSelect);
        return nullptr;
    }
    dprintfx(kRes, "%sLook to reserve %d BPs.\n", kSelect, bps.size());
    logWho(who, begin, end);
    if (existing) dprintfx(kRes, "%sexisting_res->reservation_id = %s\n", kSelect, existing->reservation_id_.c_str());
    return nullptr;
}

// Both limits get the same duration. The caller owns the result and must hand it to
// destroyToruslineReservationStep, which releases under the same tag the two references taken
// here.
cmStep* allocateToruslineReservationStep(const string& name, int duration) {
    auto* job = new cmJob();
    job->get_ref(kTempTag);
    job->name_ = name;
    auto* step = new cmStep();
    step->get_ref(kTempTag);
    step->setStepVars(new StepVars());
    job->stepList().addStep(step);
    job->setId(name, 0);  // "name.0"; the step takes its id from it
    step->job_type_ = Step::kJobTorusline;
    step->stepVars()->wall_clock_limit_.hard_ = duration;
    step->stepVars()->wall_clock_limit_.soft_ = duration;
    step->reservation_id_ = name;
    return step;
}

void destroyToruslineReservationStep(cmStep* step) {
    if (!step) return;
    // The job goes first because it is reached through the step; the step's own reference keeps
    // the step valid until the next line.
    if (Job* job = step->job()) job->rel_ref(kTempTag);
    step->rel_ref(kTempTag);
}

// Rebuilds the time points from now, then adds to the books at begin the partitions that will be
// free by then. The preempt collection's lock must be held on entry: it is dropped around
// initializeResources and held again on return.
void prepareResourceSpaceForToruslineReservation(int64_t begin, RESPrio who_can_reserve) {
    static const char kWho[] = "void prepareResourceSpaceForToruslineReservation(int, RESPrio)";
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    cmTlMachine* m = cmTlMachine::the();
    if (!hard || !m) return;
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    collection.lock().v();
    time_t now = Clock::get().now();
    int freeInitiators = 0, freeDstg = 0, domains = 0;
    hard->initializeResources(now, freeInitiators, freeDstg, domains, true, nullptr);
    collection.lock().p();
    VirtualSpaces* vs = virtual_spaces();
    // Points left by an earlier plan are cut away first, so the one added for begin follows
    // directly on V0.
    vs->cutBackToV0();
    const int v1 = HardTimeline::addVirtualSpace(begin);
    // A negative index means no point was added; the plan then stays on point 0.
    vs->currentSpace = v1 < 0 ? 0 : v1;
    vs->lastSpace = vs->currentSpace;
    // Stays false without a cluster configuration, so no preemptable step is counted as free then.
    bool high = false;
    if (const OxCluster* c = OxConfig::this_cluster()) high = c->settings().reservation_priority == 1;
    BTreeManager<cmStep, cmStep>& steps = cmQueues::the()->global_steppath;
    steps.lock().pr_traced(kWho);
    m->lock().p_traced(kWho);
    const int point = vs->currentSpace;
    // The order matters: load the books of the chosen point, start the requirements afresh, sum up
    // the partitions that come free, and only then add that sum to the books in one go.
    m->initializeVirtualResourcesFromVirtualSpace(point);
    m->initializeRequirementsOnResources(nullptr);
    for (cmStep* s = steps.first(); s; s = steps.next()) {
        cmTlPartition* p = s->tlPartition();
        // Steps without a partition are passed over, and so are those whose partition is assigned
        // to a different step; counting these would free resources on behalf of the wrong step.
        if (!p || p->step != s) continue;
        // Strictly before: with begin at 1000, a step ending at 999 frees its partition and one
        // ending at 1000 doesn't. The hard limit is used because it is the latest end the step is
        // allowed.
        const bool endsBefore = s->hardLimitEndTime() < begin;
        // All three must hold: an administrator asks, the reservation priority setting is 1, and
        // the step can be preempted.
        const bool preemptable = who_can_reserve == RESPRIO_ADMIN_ONLY && high && s->preemptable();
        if (endsBefore || preemptable) m->increaseRequirementsOnResourcesBy(p);
    }
    m->increaseVirtualResourcesByRequirements(nullptr);
    // Released in the reverse order of taking, once the sum is in the books.
    m->lock().v_traced(kWho);
    steps.lock().v_traced(kWho);
}
