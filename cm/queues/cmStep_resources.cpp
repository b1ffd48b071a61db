// The central manager's job step: what it charges to its machines and records while it runs, and the
// small machine tests of a step.
#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/queues/MachineWriteLock.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/cmTorusline.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/CpuUsage.h"
#include "machine/OxCluster.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

constexpr const char* kSrc = "cm/cmStep";
constexpr char kUsesMachineTag[] = "bool cmStep::usesMachine(Vector<string>&)";
constexpr uint64_t kReasonsFlag = 0x100000;
constexpr uint64_t kConsFlag = 0x400100000ULL;
constexpr uint64_t kRecoveryFlag = 0x20000;
constexpr uint64_t kRealResourcesFlag = 0x8000;
constexpr int kDstgFlags = 0x1800;

bool backfillPolicy() {
    return QueueHost::the() && QueueHost::the()->policy() == 1;
}

// "classpath" for writing around a machine's run-class lookup; none without a daemon.
class ClasspathHold {
  public:
    // The semaphore is chosen once and remembered, so the destructor releases exactly what was
    // taken here, or nothing.
    ClasspathHold() : lock_(cmQueues::the() ? &cmQueues::the()->classpath.lock() : nullptr) {
        if (lock_) lock_->p();
    }
    ~ClasspathHold() {
        if (lock_) lock_->v();
    }
    ClasspathHold(const ClasspathHold&) = delete;
    ClasspathHold& operator=(const ClasspathHold&) = delete;

  private:
    Semaphore* lock_;
};

// Consumes, for the step, the requirement each resource of the list was given.
void consumeRequirements(OxResourceList& list, const string& stepId) {
    // The requirement has to be set for this step beforehand, which increment_count does through
    // the PreemptResourcesTracker calls. A resource whose requirement is zero is left alone.
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) {
        const int64_t req = static_cast<int64_t>(r->usedBook().getAmountRequirement());
        if (req > 0) r->consume(req, stepId);
    }
}

// The step's state charges the task books (pending, starting, running, vacating or resuming: it holds
// its starters). A step rebuilt while vacating still runs at the startd, so it is charged too.
bool chargesCounts(int state) {
    return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
           state == Step::VACATE_PENDING || state == Step::RESUME_PENDING;
}

// For these two node usages chargeMachine sets the machine's exclusive-use mark, and
// releaseMachine and preempt_used_resources clear it.
bool notShared(cmStep* step) {
    StepVars* v = step->stepVars();
    return v->node_usage_ == 3 || v->node_usage_ == 4;
}

bool dstgTasks(cmStep* step) {
    // The mask holds two bits, and either one is enough.
    return (step->stepVars()->flags_ & kDstgFlags) != 0;
}

// The end of a limit started at dispatch: a 64-bit sum capped at the largest 32-bit time.
int limitEnd(int64_t start, int64_t limit) {
    // A start of 2000000000 with a limit of 500000000 would pass the 32-bit range, so the result
    // is kNever. A negative sum becomes 0.
    const int64_t end = start + limit;
    return end > cmStep::kNever ? static_cast<int>(cmStep::kNever)
                                : static_cast<int>(std::max<int64_t>(end, 0));
}

// Steps are compared by address and not by id.
cmMachine::RecoverySteps::iterator findOnList(cmMachine::RecoverySteps& list, cmStep* step) {
    return std::find_if(list.begin(), list.end(), [step](const auto& s) { return s.get() == step; });
}

void takeOffList(cmMachine::RecoverySteps& list, cmStep* step) {
    // A step that is not on the list is no error, and at most one entry is taken off.
    auto at = findOnList(list, step);
    if (at != list.end()) list.erase(at);
}

bool onList(cmMachine::RecoverySteps& list, cmStep* step) {
    return findOnList(list, step) != list.end();
}

// Takes the step out of the machine's tree of placed steps (which holds no reference) and rebuilds the
// step-id list the machine reports from the steps left. REQUIRES: the machine's lock held.
void leaveStepTree(cmMachine* m, cmStep* step) {
    // The search also positions the tree for delete_element, so nothing that moves that position
    // may come in between. A step that is not in the tree leaves the reported list as it is.
    if (!m->assignedPath.locate_value(step)) return;
    m->assignedPath.delete_element();
    // The old list has to be emptied first, or the ids appended below would be added to the ones
    // already there.
    m->set_step_list(nullptr);
    for (cmStep* s = m->assignedPath.locate_first(); s; s = m->assignedPath.locate_next())
        m->append_step(s->id());
}

}  // namespace

// A machine used by several nodes is merged into one entry: 3 and 2 initiators on the same machine
// give one entry of 5. The callers count one running step per entry, so unmerged entries would
// count the step twice. A machine without a usage still gets an entry, with 0 tasks.
std::vector<std::pair<cmMachine*, int>> machineTasks(cmStep* step) {
    std::vector<std::pair<cmMachine*, int>> out;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        const int instances = usage ? node->initiatorCount(*usage) : 0;
        for (auto& entry : out)
            if (entry.first == m) {
                entry.second += instances;
                return;
            }
        out.emplace_back(m, instances);
    });
    return out;
}

// ---- charging ----

void cmStep::rebuildRunMachines() {
    const int n = machines().count();
    // The array grows when needed and is not shrunk. The loop below writes one slot per machine,
    // so machines().count() has to agree with what the cursor delivers.
    if (static_cast<int>(run_machines_.size()) < n) run_machines_.resize(n, nullptr);
    int filled = 0;
    machine_cursor_t cur = nullptr;
    for (cmMachine* m = getFirstMachine<cmMachine>(cur); m; m = getNextMachine<cmMachine>(cur))
        run_machines_[filled++] = m;
    // Slots left over from an earlier, larger set of machines are cleared so that no stale pointer
    // stays behind.
    for (size_t i = filled; i < run_machines_.size(); ++i) run_machines_[i] = nullptr;
    run_machine_count_ = n;
    first_machine_ = run_machines_.empty() ? nullptr : run_machines_[0];
}

void cmStep::chargeMachine(cmMachine* m, int instances, bool counts) {
    // The caller holds the machine's write lock, and the step's requirements are already set. Task
    // counts and resources are charged at once; processors and adapters wait until the machine has
    // recovered.
    ClassRec* cls = classRec();
    RunClassRec* rc = nullptr;
    if (cls) {
        // The hold covers only the run-class lookup and ends before any count is changed.
        ClasspathHold hold;
        rc = m->get_runclass(cls);
    }
    // This test comes before the first change, so a missing run class leaves no half-charged
    // machine behind.
    if (!rc)
        OXEXCEPT(kSrc, "Server run class record not found for class %s on machine %s, for step %s",
                 cls ? cls->name().c_str() : "", m->name().c_str(), id().c_str());
    // A step whose state holds no starters skips the task books but still consumes its resources
    // below.
    if (counts) {
        if (notShared(this)) m->exclusiveUse.setReal(1);
        dprintfx(kReasonsFlag,
                 "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                 id().c_str(), instances, m->name().c_str(), m->exclusiveUse.getReal());
        // Group, class and user records may each be missing, and a missing one is passed over.
        if (group_) group_->cur_total_tasks.increaseReal(instances);
        if (class_) class_->cur_total_tasks.increaseReal(instances);
        if (user_) user_->cur_total_tasks.increaseReal(instances);
        dprintfx(kReasonsFlag, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n",
                 id().c_str(), class_ ? class_->cur_total_tasks.getReal() : 0,
                 user_ ? user_->cur_total_tasks.getReal() : 0,
                 group_ ? group_->cur_total_tasks.getReal() : 0);
        rc->count.increaseReal(instances);
        (dstgTasks(this) ? m->dstg_tasks_running : m->tasks_running).increaseReal(instances);
        // One step is counted per call, whatever its number of tasks.
        m->steps_running.increaseReal(1);
        // releaseMachine reads this under the other policies to know that the task totals were
        // raised and have to come down again.
        charged_counts_ = true;
    }
    consumeRequirements(m->resources(), id());

    // Processors and adapters cannot be charged before the machine's startd has reported. The list
    // entry also tells releaseMachine and preempt_used_resources that they were not charged here.
    if (!m->hasStatus(cmMachine::kRecovered)) {
        dprintfx(kRecoveryFlag, "Adding step %s to unaccounted_recovery_steps_list.\n", id().c_str());
        m->unaccounted_recovery_steps_list.emplace_back(this);
        return;
    }
    dprintfx(D_ALWAYS, "startd already updated, decreasing resources.\n");
    moveCpus(m, true);
    OxCluster* cluster = OxConfig::this_cluster();
    // A preempted step holds no adapter windows, except with the support value under which
    // preemption leaves them in place.
    if (state_ != PREEMPTED || (cluster && cluster->preemption_support() == 3)) chargeNetwork(m, instances);
}

void cmStep::moveCpus(cmMachine* m, bool take) {
    // Charging and giving back share this walk, so both move the same processor sets under the
    // same core requirement; only the direction differs.
    const PCoreReq& pcore = rset_req_.pcoreReq;
    for_each_node_machine(this, [&](Node*, cmMachine* on, NodeMachineUsage* usage) {
        // The walk covers all machines of the step, so the others are filtered out here. A usage
        // without processor sets has nothing to move.
        if (on != m || !usage || usage->cpus().empty()) return;
        cmMachineBooks books(*m);
        for (const BitArray& cpus : usage->cpus()) {
            static constexpr char kTag[] = "void cmStep::moveCpus(cmMachine*, bool)";
            Ref<CpuUsage, kTag> u(new CpuUsage(cpus));
            take ? books.decreaseRealResources(u.get(), pcore) : books.increaseRealResources(u.get(), pcore);
        }
    });
}

void cmStep::releaseNetworkUsages(cmMachine* m, int tasks) {
    // This undoes chargeNetwork and has to choose adapters by the same rules, or usage would be
    // given back where it was not charged. Unlike releaseNetwork, it leaves the free preempted
    // window counts alone.
    for (const auto& u : network_usages_) {
        UiLink<OxAdapter>* cur = nullptr;
        for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) {
            if (u->network_id == OxNetworkUsage::kByKind) {
                if (!u->kindMatches(a->networkType())) continue;
                a->releaseUsage(*u, tasks);
                // A usage matched by kind was charged to its first matching adapter only, so the
                // walk stops there.
                break;
            }
            if (!a->isType(kAdapterTypeWindows)) continue;
            auto* sw = static_cast<OxSwitchAdapter*>(a);
            if (u->network_id == 0) {
                // There is no break here: with id 0 the usage was charged on all switch adapters
                // and is given back on all of them.
                sw->releaseUsage(*u, tasks);
            } else if (static_cast<uint64_t>(sw->networkId()) == u->network_id) {
                sw->releaseUsage(*u, tasks);
                break;
            }
        }
    }
}

void cmStep::chargeNetwork(cmMachine* m, int tasks) {
    dprintfx(kReasonsFlag, "Increment_count:step %s uses adapters, adapterReqCount is %d  \n", id().c_str(),
             static_cast<int>(adapter_reqs_.size()));
    // A usage matched by kind or by network id goes to the first matching adapter, and one with id
    // 0 goes to all switch adapters. releaseNetworkUsages and releaseNetwork repeat this choice,
    // so a change here has to be made there too.
    for (const auto& u : network_usages_) {
        UiLink<OxAdapter>* cur = nullptr;
        for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) {
            if (u->network_id == OxNetworkUsage::kByKind) {
                if (!u->kindMatches(a->networkType())) continue;
                a->chargeUsage(*u, tasks);
                break;
            }
            if (!a->isType(kAdapterTypeWindows)) continue;
            auto* sw = static_cast<OxSwitchAdapter*>(a);
            if (u->network_id == 0) {
                sw->chargeUsage(*u, tasks);
            } else if (static_cast<uint64_t>(sw->networkId()) == u->network_id) {
                sw->chargeUsage(*u, tasks);
                break;
            }
        }
    }
    // The flag belongs to the step and not to one machine. It is what allows releaseNetwork to
    // give usages back to the adapters.
    windows_held_ = true;
}

void cmStep::rebuildEndTimes() {
    // The end times are worked out again from stored values, so a step that was already running
    // gets the same limits back. A dispatch at 1000 with 200 suspended and an adjustment of 50
    // counts from 1250, and a hard limit of 600 then ends at 1850.
    const int64_t dispatch = dispatch_time_;
    dprintfx(kReasonsFlag, "step %s reconstructed dispatch time is %d\n", id().c_str(),
             static_cast<int>(dispatch));
    // The step's clock ran for its dispatch time plus the time it spent suspended and its wall-clock
    // adjustment.
    const int64_t start = dispatch + suspend_time_ + wall_clock_adjustment_;
    OxLimit& wc = stepVars()->wall_clock_limit_;
    // A limit outside the int range is taken as the largest int, so limitEnd caps the sum and the
    // traces print a sensible number.
    const int64_t hard = wc.hard_ > INT_MAX || wc.hard_ < INT_MIN ? int64_t{INT_MAX} : wc.hard_;
    dprintfx(kReasonsFlag, "Step %s hard limit is %d\n", id().c_str(), static_cast<int>(hard));
    // The value -1 stands for no limit, and the end times then keep what they held.
    if (hard != -1) {
        expected_end_time_ = hard_limit_end_time_ = limitEnd(start, hard);
        dprintfx(kReasonsFlag, "step %s reconstructed end time is %d\n", id().c_str(), expected_end_time_);
    }
    const int64_t soft = wc.soft_ > INT_MAX || wc.soft_ < INT_MIN ? int64_t{INT_MAX} : wc.soft_;
    dprintfx(kReasonsFlag, "Step %s soft limit is %d\n", id().c_str(), static_cast<int>(soft));
    if (soft != -1) {
        soft_limit_end_time_ = limitEnd(start, soft);
        dprintfx(kReasonsFlag, "step %s reconstructed soft limit is %d\n", id().c_str(),
                 soft_limit_end_time_);
        // A soft limit that ran out earlier is marked as passed right away.
        if (soft_limit_end_time_ <= Clock::get().now()) soft_limit_passed_ = 1;
    }
}

void cmStep::increment_count() {
    static constexpr const char* kWho = "void cmStep::increment_count()";
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", id().c_str());
    // The machine array is filled again under both policies, before anything is charged.
    rebuildRunMachines();

    if (backfillPolicy()) {
        if (job_type_ == kJobTorusline) tl_assigned_ = true;
        // Under backfill the tracker does the charging itself. The order matters: requirements are
        // reset, then raised to what this step needs, then taken from the real resources, all
        // under one hold of the machines' locks.
        PreemptResourcesTracker::lockMachinesOf(this, nullptr, false);
        PreemptResourcesTracker::initializeRequirementsOnResources(this, PreemptResourcesTracker::TERMINATE);
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(this, PreemptResourcesTracker::TERMINATE);
        PreemptResourcesTracker::decreaseRealResourcesBy(this, PreemptResourcesTracker::TERMINATE);
        PreemptResourcesTracker::unlockMachinesOf(this);
        // Stand-in: preemption is not built, so no step is charged as preempted here (preempt_used_resources)
        // and the tracker moves no running-steps amounts that would need lowering again.
        mpl_id_ = 0;
    } else {
        PreemptResourcesTracker::lockMachinesOf(this, nullptr, false);
        PreemptResourcesTracker::initializeRequirementsOnResources(this, PreemptResourcesTracker::TERMINATE);
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(this, PreemptResourcesTracker::TERMINATE);
        // The tracker only sets the requirements here. The machines are unlocked again because the
        // loop below takes each machine's write lock itself.
        PreemptResourcesTracker::unlockMachinesOf(this);
        // The cluster's own resources are consumed once for the step and not once per machine.
        if (OxCluster* cluster = OxConfig::this_cluster()) consumeRequirements(cluster->resources(), id());
        dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodes().list().count());
        // The state is tested once, so all machines of the step are charged alike.
        const bool counts = chargesCounts(state_);
        for (const auto& [m, instances] : machineTasks(this)) {
            MachineWriteLock hold(m, kWho);
            dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", id().c_str(), m->name().c_str());
            chargeMachine(m, instances, counts);
            dprintfx(kConsFlag, "CONS %s: Resources decreased on machine %s for step %s\n", kWho,
                     m->name().c_str(), id().c_str());
        }
    }
    // The end times have to be ready before the step is handed to the wall-clock queue.
    rebuildEndTimes();
    if (QueueHost* host = QueueHost::the()) host->manageWallClockQueue(this);
}

// ---- giving back ----

void cmStep::releaseMachine(cmMachine* m, int instances, bool skip, bool backfill) {
    static constexpr const char* kWho = "void cmStep::decrement_count()";
    // The caller holds the machine's lock, as leaveStepTree requires. This runs also when skip is
    // set; a step that preemption already took out of the tree is simply not found.
    leaveStepTree(m, this);
    // When skip is set, preempt_used_resources has lowered these counts already, and a second
    // decrease would make them too small.
    if (!skip) {
        RunClassRec* rc = class_ ? m->runClasses.find(class_->name().c_str()) : nullptr;
        if (!rc)
            OXEXCEPT(kSrc, "Server run class record not found for class %s on machine %s, for step %s",
                     class_ ? class_->name().c_str() : "", m->name().c_str(), id().c_str());
        rc->count.decreaseReal(instances);
        // class_ cannot be null at this point, because without it rc would be null and the test
        // above would have raised the exception.
        const bool dstg = class_->isDstgClass();
        (dstg ? m->dstg_tasks_running : m->tasks_running).decreaseReal(instances);
        m->steps_running.decreaseReal(1);
        dprintfx(
            kReasonsFlag,
            "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n",
            id().c_str(), m->name().c_str(), rc->count.getReal(),
            (dstg ? m->dstg_tasks_running : m->tasks_running).getReal(), m->steps_running.getReal());
        if (notShared(this)) m->exclusiveUse.setReal(0);
        dprintfx(kReasonsFlag, "%s: machine %s: exclusive use is %d\n", id().c_str(), m->name().c_str(),
                 m->exclusiveUse.getReal());
    }

    // chargeMachine put the step on this list when the machine had not recovered. The step has to
    // leave both recovery lists now, or it could still be charged after it has ended.
    if (onList(m->unaccounted_recovery_steps_list, this)) {
        // Its processors and windows were never charged: nothing of them is given back.
        if (onList(m->preemption_recovery_steps_list, this)) {
            dprintfx(kRecoveryFlag, "Removing step %s from preemption_recovery_steps_list.\n", id().c_str());
            takeOffList(m->preemption_recovery_steps_list, this);
        }
        dprintfx(kRecoveryFlag, "Removing step %s from unaccounted_recovery_steps_list.\n", id().c_str());
        takeOffList(m->unaccounted_recovery_steps_list, this);
    } else {
        moveCpus(m, false);
        releaseNetwork(m, instances, false);
    }

    // The task totals follow the machine's instances back down (also under the other policies, which
    // raised them in increment_count).
    if ((backfill && !skip) || (!backfill && charged_counts_)) {
        if (group_) group_->cur_total_tasks.decreaseReal(instances);
        if (class_) class_->cur_total_tasks.decreaseReal(instances);
        if (user_) user_->cur_total_tasks.decreaseReal(instances);
        // chargeMachine does not raise the total for the user's class, so it comes down only under
        // backfill.
        if (backfill && user_class_) user_class_->cur_total_tasks.decreaseReal(instances);
        dprintfx(kReasonsFlag,
                 "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                 id().c_str(), class_ ? class_->cur_total_tasks.getReal() : 0,
                 user_ ? user_->cur_total_tasks.getReal() : 0,
                 user_class_ ? user_class_->cur_total_tasks.getReal() : 0,
                 group_ ? group_->cur_total_tasks.getReal() : 0);
    }

    OxCluster::releaseResources(id(), m->resources(), 0);
    dprintfx(kConsFlag, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", kWho,
             id().c_str(), stateName(state_), mpl_id_);
    m->resources().scrubResourceList();
}

void cmStep::preempt_used_resources() {
    static constexpr const char* kWho = "void cmStep::preempt_used_resources()";
    // This gives back what a preempted step uses while the step itself stays on its machines. It
    // sets resources_released_by_preemption_ so that decrement_count does not lower the same
    // counts again when the step ends.
    if (OxCluster* cluster = OxConfig::this_cluster()) {
        OxCluster::releaseResources(id(), cluster->resources(), 2);
        dprintfx(kReasonsFlag, "CONS %s: Release preemptable resources on %s\n", kWho, id().c_str());
    }
    OxCluster* cluster = OxConfig::this_cluster();
    // With this support value the windows stay with the preempted step: the adapters are not
    // touched and windows_held_ stays set.
    const bool keepWindows = cluster && cluster->preemption_support() == 3;
    const bool exclusive = notShared(this);
    int total = 0;
    for_each_node_machine(this, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        MachineWriteLock hold(m, kWho);
        const int tasks = usage ? node->initiatorCount(*usage) : 0;
        // The tasks of all machines are summed here for the user, group and class totals, which
        // are lowered once after the walk.
        total += tasks;
        RunClassRec* rc = class_ ? m->runClasses.find(class_->name().c_str()) : nullptr;
        if (!rc)
            OXEXCEPT(kSrc, "Server run class record not found for class %s on machine %s, for step %s",
                     class_ ? class_->name().c_str() : "", m->name().c_str(), id().c_str());
        rc->count.decreaseReal(tasks);
        // The tasks given up also become available to the run class again.
        rc->avail += tasks;
        m->tasks_running.decreaseReal(tasks);
        if (exclusive) m->exclusiveUse.setReal(0);
        m->steps_running.decreaseReal(1);
        dprintfx(
            kReasonsFlag,
            "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
            kWho, m->name().c_str(), m->tasks_running.getReal(), m->steps_running.getReal(),
            rc->count.getReal());
        // On a machine that had not recovered, the processors and windows were not charged, so
        // leaving the lists is all that is needed.
        if (onList(m->unaccounted_recovery_steps_list, this)) {
            if (onList(m->preemption_recovery_steps_list, this)) {
                dprintfx(kRecoveryFlag, "Removing step %s to preemption_recovery_steps_list.\n",
                         id().c_str());
                takeOffList(m->preemption_recovery_steps_list, this);
            }
            dprintfx(kRecoveryFlag, "Removing step %s to unaccounted_recovery_steps_list.\n", id().c_str());
            takeOffList(m->unaccounted_recovery_steps_list, this);
        } else {
            // A usage without processor sets charged none, so there is nothing to give back.
            if (usage && !usage->cpus().empty()) {
                cmMachineBooks books(*m);
                for (const BitArray& cpus : usage->cpus()) {
                    static constexpr char kTag[] = "void cmStep::preempt_used_resources()";
                    Ref<CpuUsage, kTag> u(new CpuUsage(cpus));
                    books.increaseRealResources(u.get(), rset_req_.pcoreReq);
                }
            }
            if (!keepWindows) releaseNetworkUsages(m, tasks);
        }
        leaveStepTree(m, this);
    });
    if (backfillPolicy()) {
        if (cmMachine* schedd = schedd_machine_.get()) schedd->scheddStepsRunning.decreaseReal(1);
        // Each record loses one step and the sum of the tasks. With 3 tasks on one machine and 5
        // on another, steps_running falls by 1 and cur_total_tasks by 8.
        auto lower = [total](ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
            steps.decreaseReal(1);
            tasks.decreaseReal(total);
        };
        if (user_) lower(user_->steps_running, user_->cur_total_tasks);
        if (group_) lower(group_->steps_running, group_->cur_total_tasks);
        if (user_class_) lower(user_class_->steps_running, user_class_->cur_total_tasks);
        if (class_) lower(class_->steps_running, class_->cur_total_tasks);
    }
    resources_released_by_preemption_ = true;
    // From here on releaseNetwork leaves the adapters' usages alone, because they were given back
    // above.
    if (!keepWindows) windows_held_ = false;
}

void cmStep::handOverPreemptedWindows() {
    // This takes the step out of a preemption chain. If A preempted this step and this step
    // preempted C, then afterwards C names A as its preemptor and A's list holds C. That link is
    // made only if A really lists this step; otherwise C is left without a preemptor.
    Ref<cmStep, nullptr> preemptor;
    if (!preempting_step_id_.empty() && cmQueues::the()) {
        // The gap lasts only for the lookup, so the step locks given up are back before the
        // preemptor's list is read.
        step_lock_order::Gap gap;
        preemptor = Ref<cmStep, nullptr>::adopt(
            find_step_by_id(cmQueues::the()->global_steppath, preempting_step_id_.c_str()));
    }
    bool listed = false;
    if (preemptor) {
        Vector<string>& theirs = preemptor->preempted_step_ids_;
        for (int i = 0; i < theirs.size(); ++i) {
            if (theirs[i] != id()) continue;
            // The last entry is copied over the found one and then removed, so the list does not
            // keep its order. This also works when the found entry is the last one.
            theirs[i] = theirs[theirs.size() - 1];
            theirs.remove(theirs.size() - 1);
            listed = true;
            break;
        }
    }
    const string handedTo = listed ? preempting_step_id_ : string();
    for (int i = 0; i < preempted_step_ids_.size(); ++i) {
        Ref<cmStep, nullptr> victim;
        if (cmQueues::the()) {
            step_lock_order::Gap gap;
            victim = Ref<cmStep, nullptr>::adopt(
                find_step_by_id(cmQueues::the()->global_steppath, preempted_step_ids_[i].c_str()));
        }
        // A victim that can no longer be found is passed over, but its id still moves to the
        // preemptor's list below.
        if (victim) victim->preempting_step_id_ = handedTo;
    }
    if (listed && preempted_step_ids_.size() > 0) {
        for (int i = 0; i < preempted_step_ids_.size(); ++i)
            preemptor->preempted_step_ids_.insert(preempted_step_ids_[i]);
        // The ids now belong to the preemptor's list, so they may not stay here as well.
        preempted_step_ids_.clear();
    }
    if (preemptor) {
        // With its last victim gone, the preemptor no longer has windows lent to it.
        if (preemptor->preempted_step_ids_.size() == 0) preemptor->windows_lent_ = false;
    }
}

void cmStep::decrement_count() {
    static constexpr const char* kWho = "void cmStep::decrement_count()";
    const bool backfill = backfillPolicy();
    // releaseNetwork tests the same condition for itself, so the two have to be changed together.
    const bool skip = backfill && (previous_state_ == PREEMPTED || resources_released_by_preemption_);
    if (backfill) {
        // Under backfill nothing is given back unless this mark is set. It is cleared just below,
        // so a second call returns here and changes nothing, which keeps the counts from being
        // lowered twice.
        if (!(marks() & kMarkRealReleased)) {
            dprintfx(kRealResourcesFlag, "%s: Step %s does not consume real resources. No action taken.\n",
                     kWho, id().c_str());
            return;
        }
        dprintfx(kRealResourcesFlag, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n",
                 kWho, id().c_str());
    }
    setMark(kMarkRealReleased, false);

    // Stand-in: scale-across clusters come later, so this cluster is never the scale-across MAIN whose steps
    // give back only their first machine and the class's initiators.
    for (const auto& [m, instances] : machineTasks(this)) {
        // Each machine is locked only while it is being handled, and the merged list makes sure
        // that it is handled once.
        MachineWriteLock hold(m, kWho);
        releaseMachine(m, instances, skip, backfill);
    }
    // The flag may be cleared only after the loop, because releaseMachine reads it for each
    // machine.
    charged_counts_ = false;

    // This has to come after the loop: releaseNetwork still needs the old preemptor id and the
    // list of preempted steps, and the call here moves them on. The test also reads the flag as it
    // was before this call, since it is set just below.
    if (windows_released_) handOverPreemptedWindows();

    windows_lent_ = false;
    windows_released_ = true;
    if (backfill && !skip && user_class_) user_class_->steps_running.decreaseReal(1);
    if (OxCluster* cluster = OxConfig::this_cluster()) {
        OxResourceList& floating = cluster->resources();
        OxResourceList::cursor_t cur = nullptr;
        // The step's usage is deleted from the cluster's own resources first, and the list is
        // scrubbed after that.
        for (OxResource* r = floating.getFirstResource(cur); r; r = floating.getNextResource(cur))
            r->deleteUsage(id());
        floating.scrubResourceList();
    }
    std::fill(run_machines_.begin(), run_machines_.end(), nullptr);
    // Both flags are read by releaseNetwork during the loop above, so they are reset only now.
    resources_released_by_preemption_ = false;
    windows_held_ = false;

    if (job_type_ == kJobTorusline) {
        if (cmTlPartition* p = tl_partition_.get()) {
            // Its end frees it or keeps it booted for reuse, unless the end was handled already.
            if (p->step == this) setEndedTlPartition(p);
            // The partition's link back to the step is cut before the step drops the partition, so
            // a partition that lives on does not point to a step that has ended.
            p->step = nullptr;
        }
        tlPartition(nullptr);
        dprintfx(kReasonsFlag, "cmStep::decrement_count: step %s in %s: tlStepSize=%d is to be reset to 0\n",
                 id().c_str(), stateName(state_), stepVars()->tl_size_);
        stepVars()->tl_size_ = 0;
        tl_assigned_ = false;
    }
    // The usages go last, because releaseNetwork walks them to find what to give back.
    network_usages_.clear();
    dprintfx(kRecoveryFlag, "cmStep::decrement_count: step %s clear network usage.\n", id().c_str());
}

void cmStep::removeMachines() {
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes().list().next(nc); node; node = nodes().list().next(nc)) {
        while (node->machines().count() > 0) {
            // The cursor starts afresh on each turn, as the list has just lost its first element.
            // If nothing can be fetched or removed the loop breaks off, since the count would then
            // stay above zero for good.
            AttributedListBase::cursor_t mc = nullptr;
            AttributedAssociation* a = node->machines().list().next(mc);
            if (!a || !node->machines().remove(a->object())) break;
        }
    }
    std::fill(run_machines_.begin(), run_machines_.end(), nullptr);
    first_machine_ = nullptr;
}

// ---- machine tests ----

int cmStep::usesMachine(cmMachine* machine) {
    // The result is 1 when one of the step's nodes holds this very machine object, and 0 for a
    // null machine.
    if (!machine) return 0;
    int found = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes().list().next(nc); node && !found; node = nodes().list().next(nc)) {
        AttributedListBase::cursor_t mc = nullptr;
        for (AttributedAssociation* a = node->machines().list().next(mc); a;
             a = node->machines().list().next(mc)) {
            // An association without an object ends the search in this node only; the next node is
            // still looked at.
            if (!a->object()) break;
            if (a->object() == machine) {
                found = 1;
                break;
            }
        }
    }
    return found;
}

int cmStep::usesMachine(Vector<string>& names) {
    for (int i = 0; i < names.size(); ++i) {
        // The Ref takes over the reference from the lookup and drops it at the end of each turn.
        auto m = Ref<cmMachine, kUsesMachineTag>::adopt(
            static_cast<cmMachine*>(Machine::find_machine(names[i].c_str())));
        if (!m) {
            dprintfx(D_ALWAYS, "%s: Machine %s was not found.\n", kUsesMachineTag, names[i].c_str());
            // An unknown name does not decide the answer; the remaining names are still tried.
            continue;
        }
        if (usesMachine(m.get())) return 1;
    }
    return 0;
}

int cmStep::usesMachine(BTreeManager<cmMachine, cmMachine>& machines) {
    // The position of the walk is kept in this local stack, so the manager's tree path is not used
    // to hold it.
    BT_Path::Stack stack;
    for (auto* m = static_cast<cmMachine*>(machines.path().BT_Path::locate_first(stack)); m;
         m = static_cast<cmMachine*>(machines.path().BT_Path::locate_next(stack)))
        if (usesMachine(m)) return 1;
    return 0;
}

int cmStep::sharesMachinesWithStep(cmStep* other) {
    // Marks on the other step's machines are cleared first, then this step's machines are marked,
    // so a mark found on the other step's machine means that both use it. In the reverse order the
    // clearing would wipe out the marks on shared machines. The marks sit on the machines
    // themselves, so they are removed again before returning.
    PreemptResourcesTracker::unmarkMachinesOf(other);
    PreemptResourcesTracker::markMachinesOf(this);
    int shared = 0;
    for_each_node_machine(other, [&](Node*, cmMachine* m, NodeMachineUsage*) {
        if (m->preemptMark) shared = 1;
    });
    PreemptResourcesTracker::unmarkMachinesOf(this);
    return shared;
}

int cmStep::AnyStartExprSteps(Accumulator* acc, int n) {
    // The answer is 1 when no machine in the first n run lists has steps waiting on a start
    // expression, and also when there is no accumulator. The first machine that has one makes it
    // 0.
    if (!acc) return 1;
    for (int i = 0; i < n && i < acc->count(); ++i) {
        UiList<Machine_Allocation>& list = acc->runList(i);
        // The list carries its own cursor, which is put back to the start so that next does not go
        // on from where an earlier walk stopped.
        list.get_cur() = nullptr;
        for (Machine_Allocation* a = list.next(); a; a = list.next())
            if (a->machine() && !a->machine()->startExprSteps.empty()) return 0;
    }
    return 1;
}

void cmStep::setAccForJobStart(Accumulator* acc) {
    // The step takes over the accumulator. Resetting the holder to the object it already owns
    // would free that object, so a repeated call with the same pointer does nothing.
    if (acc != acc_for_job_start_.get()) acc_for_job_start_.reset(acc);
}

// A slot holds the stamp of the last MachineOnce that saw the machine with that number. A new
// object takes a new stamp, so the table need not be cleared between uses.
struct MachineOnce::Stamps {
    std::vector<uint32_t> byNumber;
    uint32_t last = 0;
};

namespace {
// This thread's stamp tables, one per depth of MachineOnce objects alive at once.
thread_local std::vector<std::unique_ptr<MachineOnce::Stamps>> t_stamps;
// This counts the MachineOnce objects alive on the thread and is the index of the next table to
// use.
thread_local size_t t_depth = 0;
}  // namespace

MachineOnce::MachineOnce() {
    // Tables are kept and used again. They are held by pointer, so growing the vector does not
    // move a table that an outer object is still using.
    if (t_stamps.size() <= t_depth) t_stamps.push_back(std::make_unique<Stamps>());
    stamps_ = t_stamps[t_depth++].get();
    if (++stamps_->last == 0) {  // wrapped: old stamps could pass for new ones
        std::fill(stamps_->byNumber.begin(), stamps_->byNumber.end(), 0);
        // The value 0 marks a slot that was not seen, so it may not serve as a stamp.
        stamps_->last = 1;
    }
    stamp_ = stamps_->last;
}

// Only the depth goes back, while the table stays for the next object. This requires objects to
// end in the reverse order of their creation and on the thread that made them, as local variables
// do.
MachineOnce::~MachineOnce() { --t_depth; }

bool MachineOnce::first(cmMachine* m) {
    const int n = m->number();
    // A machine with a negative number has no slot in the table, so it is remembered by address in
    // a list that is searched from the start.
    if (n < 0) {
        if (std::find(detached_.begin(), detached_.end(), m) != detached_.end()) return false;
        detached_.push_back(m);
        return true;
    }
    std::vector<uint32_t>& seen = stamps_->byNumber;
    // The table grows to fit the highest number met, and new slots start as not seen.
    if (static_cast<size_t>(n) >= seen.size()) seen.resize(static_cast<size_t>(n) + 1, 0);
    // With stamp 7, a slot that holds 6 counts as not seen: it is set to 7 and the answer is true.
    // The next call for the same machine finds 7 and answers false.
    if (seen[static_cast<size_t>(n)] == stamp_) return false;
    seen[static_cast<size_t>(n)] = stamp_;
    return true;
}
