// The preemption decision: whether preempting candidates lets a blocked step start, which prefix of the
// heuristic's order it needs, which running victims it can do without, and the hand-over of the step and
// its victims to the start-after-preemption collection. Reached from the backfill cycle through
// PreemptionHost.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/preempt/JobSortHeuristic.h"
#include "cm/preempt/PreemptDecisionTrace.h"
#include "cm/preempt/PreemptSearch.h"
#include "cm/preempt/PreemptSpace.h"
#include "cm/preempt/Preemption.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kExitFlag = 0x20000000000ULL;
constexpr uint64_t kTraceFlag = 0x100000;
// This is the same bit as kSkipFlag in CandidateIndex.cpp, so switching on the victim messages
// also makes CandidateIndex::stepsFor answer false, and the search then walks the whole step tree.
constexpr uint64_t kDetailFlag = 0x20000;

bool coscheduled(cmStep* s) {
    StepVars* v = s->stepVars();
    return v && (v->flags_ & StepVars::kCoschedule);
}

// One record for the whole file: scheduleStepUsingPreemption resets it before each decision, and
// the decision then fills in its candidates, moves and exit code.
PreemptDecisionTrace g_trace;

// Passes the result through, so that each way out of Decision::run records its own code and
// returns in one statement.
bool exiting(int code, bool result) {
    g_trace.exit = code;
    dprintfx(kExitFlag, "schedule_step_using_preemption: Exiting(%d)\n", code);
    return result;
}

// The history fields of the next preemption history line, then the line.
void history(cmStep* s, const string& by, int64_t end, int kind, int code) {
    // The log line is generated from these fields, so they are all set before the call at the end.
    // Each caller holds the write lock of s.
    cmStep::SchedulingEvent& e = s->schedulingEvent();
    e.preemptor = by;
    e.eventTime = Clock::get().now();
    e.estimatedStart = end;
    e.mode = kind;
    e.code = code;
    s->generatePreemptionLog();
}

// The steps a running or list event stands for (null for a list member of another type).
std::vector<ResourceUpdatingCMStepContainer*> running_members(ResourceUpdatingContainer* c) {
    std::vector<ResourceUpdatingCMStepContainer*> out;
    if (c->type() == ResourceUpdatingContainer::kStep) {
        out.push_back(static_cast<ResourceUpdatingCMStepContainer*>(c));
    } else if (c->type() == ResourceUpdatingContainer::kList) {
        for (auto& m : static_cast<ResourceUpdatingContainerList*>(c)->members())
            out.push_back(m->type() == ResourceUpdatingContainer::kStep
                              ? static_cast<ResourceUpdatingCMStepContainer*>(m.get())
                              : nullptr);
    }
    // A list gives one entry per member, nulls included, so callers must test each pointer. An
    // event of any other type, such as a starting step or a top dog, gives an empty vector.
    return out;
}

// One step lock at a time: the decision's own is given up while another step's is held.
template <class Fn>
void under_write_lock(cmStep* self, cmStep* other, Fn fn) {
    // The order matters: self is released before other is taken, so two threads deciding for each
    // other's steps cannot each hold one lock and wait for the other. While fn runs, self is not
    // locked, and what was read from it before may have changed afterwards. Self must be locked on
    // entry and is locked again on return.
    self->lock().v();
    other->lock().p();
    fn();
    other->lock().v();
    self->lock().pr_promote();
}

// Holds one decision from start to end. The lists fill while the chosen prefix is gone through and
// are consumed at the end of run, so an object serves for a single run. resume_ is taken once, at
// construction, so that the entry, the undo and the final clean-up all take the same branch even
// if the step's state moves on meanwhile.
class Decision {
  public:
    Decision(Hard* hard, cmStep* step)
        : hard_(hard), step_(step), resume_(step->state() == Step::PREEMPTED) {}

    bool run();

  private:
    void enterResume();
    void undoResume();
    // Whether the step still fits with c's demand kept running (the requirements books test).
    bool fitsWithout(ResourceUpdatingContainer* c,
                     const std::vector<ResourceUpdatingCMStepContainer*>& members);
    void preemptStarting(ResourceUpdatingStartingCMStepContainer* c);
    void preemptTopDogs(ClusterAvailabilityPreemptSpace& space, int index);

    Hard* hard_;
    cmStep* step_;
    bool resume_;
    // Running steps that will be preempted. victimMethods_ runs parallel to it: entry i there is
    // the method for victim i, so the two must grow together.
    std::vector<cmStep*> victims_;
    std::vector<int> victimMethods_;
    // Steps found in state Preempted while a starting step was being preempted; they are handed to
    // the collection along with the victims.
    std::vector<cmStep*> windowSteps_;
    // Top dogs that lost their place and need a new start time. Each entry carries a reference
    // taken in preemptTopDogs, which run releases after the recomputation.
    std::vector<cmStep*> recompute_;
};

// Marks the step as trying to start by preemption, for its whole co-scheduled group if it has one.
// The caller must hold the step's write lock. A step that is neither co-scheduled nor being
// resumed is left untouched.
void Decision::enterResume() {
    if (coscheduled(step_)) {
        step_->preemptedStepStartOnCoscheduleStep();
        step_->turnOnTryPreemptionOnCoscheduleStep();
    } else if (resume_) {
        if (!step_->windowsHeld()) step_->preemptedStepStarted();
        step_->setTryPreemption(true);
    }
}

// The mirror of enterResume, for decisions that fail. Both test windowsHeld in the same way, so
// its answer must not change between the two calls, or the started mark would be left set or be
// cleared without having been set.
void Decision::undoResume() {
    if (coscheduled(step_)) {
        step_->emptyPreemptedStepOnCoscheduleStep();
        step_->turnOffTryPreemptionOnCoscheduleStep();
    } else if (resume_) {
        if (!step_->windowsHeld()) step_->emptyPreemptedStep();
        step_->setTryPreemption(false);
    }
}

bool Decision::fitsWithout(ResourceUpdatingContainer* c,
                           const std::vector<ResourceUpdatingCMStepContainer*>& members) {
    // The step's and the victim's machines, locked as one set.
    std::vector<cmMachine*> machines;
    // Machines shared by several steps are added once, so the lock and unlock calls get a list
    // without duplicates.
    auto add = [&machines](cmStep* s) {
        for (cmMachine* m : PreemptResourcesTracker::machinesOf(s))
            if (std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
    };
    const std::vector<cmStep*> mine =
        coscheduled(step_) ? step_->preemptionSet() : std::vector<cmStep*>{step_};
    for (cmStep* s : mine) add(s);
    for (ResourceUpdatingCMStepContainer* m : members)
        if (m) add(m->step());
    PreemptResourcesTracker::lockMachinesOf(machines);
    // The step's own books are initialised before any victim's demand is added to them. With a
    // victim kept running, the test then asks whether the step fits beside that demand. All of
    // this happens under the machine locks, which are released only after the test.
    for (cmStep* s : mine) PreemptResourcesTracker::initializeRequirementsOnResources(s, PREEMPT_SUSPEND);
    for (ResourceUpdatingCMStepContainer* m : members) {
        if (!m) {
            dprintfx(
                1, "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get here (1)!\n");
            continue;
        }
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(m->step(), m->method);
        dprintfx(kTraceFlag, "BF PR: req=%s, cur=%s\n", m->step()->id().c_str(), step_->id().c_str());
    }
    const bool fits = hard_->test_schedule_with_requirements(step_, resume_ ? PREEMPT_SUSPEND : TERMINATE);
    PreemptResourcesTracker::unlockMachinesOf(machines);
    (void)c;
    return fits;
}

void Decision::preemptStarting(ResourceUpdatingStartingCMStepContainer* c) {
    StartingCMStepContainer* entry = c->startingContainer();
    // The step is read out of the entry before the collection is given it, so nothing below has to
    // touch the entry again.
    cmStep* v = entry->step;
    JobStartPreemptCollection::theInstance().preemptStartingCMStep(entry);
    const int64_t now = Clock::get().now();
    under_write_lock(step_, v, [&] { history(v, step_->id(), step_->expectedEndTime(now), 0, 2); });
    dprintfx(kDetailFlag, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", v->id().c_str(),
             step_->id().c_str());
    c->active = false;
    // For a co-scheduled victim the whole preemption set is handled, not just the step of this
    // event. Members already in state Preempted go to windowSteps_; the others drop step_ from
    // their starting preemptors.
    const std::vector<cmStep*> set = coscheduled(v) ? v->preemptionSet() : std::vector<cmStep*>{v};
    for (cmStep* s : set) {
        if (s->state() == Step::PREEMPTED)
            windowSteps_.push_back(s);
        else
            under_write_lock(step_, s, [&] { s->removeStartingPreemptingStep(step_); });
    }
    if (v->state() == Step::IDLE) under_write_lock(step_, v, [&] { hard_->virtual_unassign_step(v); });
}

void Decision::preemptTopDogs(ClusterAvailabilityPreemptSpace& space, int index) {
    auto* c = static_cast<ResourceUpdatingTopDogContainer*>(space.event(index));
    // An earlier event of the same co-scheduled job may already have dealt with this one as part
    // of its group.
    if (!c->active) return;
    std::vector<ResourceUpdatingTopDogContainer*> group{c};
    cmStep* first = c->topDog()->step();
    if (coscheduled(first)) {
        // The group is rebuilt from the events of the same job that are still active; c passes the
        // same test, so clearing first keeps it from being listed twice.
        group.clear();
        for (int i = 0; i < space.eventCount(); ++i) {
            ResourceUpdatingContainer* e = space.event(i);
            if (e->type() != ResourceUpdatingContainer::kTopDog || !e->active) continue;
            auto* t = static_cast<ResourceUpdatingTopDogContainer*>(e);
            if (t->topDog()->step()->cmjob() == first->cmjob()) group.push_back(t);
        }
    }
    const int64_t now = Clock::get().now();
    for (ResourceUpdatingTopDogContainer* e : group) {
        TopDog* d = e->topDog();
        cmStep* s = d->step();
        // Keeps the step alive while its top dog is preempted and deleted. The reference is
        // released below, or in run once the start time has been recomputed.
        s->get_ref("schedule_step_using_preemption top dog");
        e->active = false;
        under_write_lock(step_, s, [&] { history(s, step_->id(), step_->expectedEndTime(now), 0, 3); });
        dprintfx(kTraceFlag, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", s->id().c_str(),
                 step_->id().c_str());
        d->preempt();
        // The event still points to the deleted top dog. Its active flag was cleared above, and
        // that flag is what keeps later passes from using the pointer.
        delete d;
        if (s->state() == Step::IDLE)
            under_write_lock(step_, s, [&] { hard_->virtual_unassign_single_step(s); });
        // A co-scheduled step that has a partner is not queued for recomputation, so its reference
        // ends here.
        if (!coscheduled(s) || !s->coschedulePartner()) {
            recompute_.push_back(s);
        } else {
            s->rel_ref("schedule_step_using_preemption top dog");
        }
    }
}

// The caller holds the step's lock, which is promoted only around changes to the step. The path
// is: apply every candidate and test, sort, find the shortest prefix that fits, spare the running
// victims that are not needed, then hand over to the collection. Each failure after enterResume
// must call undo before it returns.
bool Decision::run() {
    cmStep* step = step_;
    const char* id = step->id().c_str();
    dprintfx(kExitFlag, "schedule_step_using_preemption: Entered\n");
    dprintfx(kTraceFlag, "BF PR: schedule_step_using_preemption(%s)\n", id);
    // Stand-in: no reservation binds a step.
    if (!step->canPreempt()) {
        dprintfx(kTraceFlag, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
        return exiting(1826, false);
    }
    // Only a resumption or a co-scheduled step changes the step here: others skip the write lock.
    const bool changes = resume_ || coscheduled(step);
    if (changes) {
        step->lock().promote();
        enterResume();
        step->lock().demote();
    }
    dprintfx(kTraceFlag, "BF PR: PREEMPT. Will preemption help?\n");
    VirtualSpaces* vs = virtual_spaces();
    vs->lastSpace = Hard::computeLastInterferingVirtualSpace(step);

    ClusterAvailabilityPreemptSpace space(hard_, step);
    space.retrieveResourceContainers();
    // Starts before the first event, with none applied. With 8 events, the first move to index 7
    // therefore counts |7 - (-1)| = 8 in the trace.
    space.setCurrentIndexNoUpdate(space.iterAt(-1));
    g_trace.candidates = space.eventCount();
    // A move to index i and the fit test there; the trace counts the events it applies or undoes.
    auto fitsAt = [&space](int i) {
        g_trace.moved += std::abs(i - space.currentIndex());
        return *space.iterAt(i);
    };
    auto undo = [&] {
        if (!changes) return;
        step->lock().promote();
        undoResume();
        step->lock().demote();
    };
    const int n = space.eventCount();
    // Must come before the test at n - 1, which would otherwise be at index -1, where no event is
    // applied.
    if (n == 0) {
        dprintfx(kTraceFlag, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        undo();
        return exiting(1874, false);
    }
    std::vector<ResourceUpdatingContainer*> order = space.candidates();
    JobSortHeuristic heuristic(step, &order);
    // With every candidate applied the step has its best chance, so a failure here settles the
    // matter before any sorting is paid for.
    if (!fitsAt(n - 1)) {
        dprintfx(kTraceFlag, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        space.reset();
        undo();
        return exiting(1904, false);
    }
    dprintfx(kTraceFlag, "BF PR: PREEMPT. Preemption helps!!!!\n");
    heuristic.sort();
    // Every event is applied at n-1, so the new order holds the same books there.
    space.reorder(order);
    // The solution at n-1 belongs to the old order's prefix only by chance: the search starts afresh.
    space.resetSchedulingState();
    // k is an index, so the prefix holds k + 1 events. If 8 candidates first give a fit at index
    // 3, events 0 to 3 are the prefix and 4 to 7 are not needed. The last argument reports where
    // the best solution so far lies, or -1 when there is none.
    const int k =
        shortestFittingPrefix(n, fitsAt, [&space] { return space.bestSolution() ? space.bestIndex() : -1; });
    if (!space.bestSolution() || k >= n) {
        dprintfx(1, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", id);
        space.reset();
        undo();
        return exiting(1959, false);
    }
    // The search may have ended at another index than its answer, so the books are moved to k
    // before the solution is used.
    g_trace.moved += std::abs(k - space.currentIndex());
    space.setCurrentIndex(space.iterAt(k));
    Accumulator* best = space.bestSolution();
    step->lock().promote();
    // A resumed step only gets a history line here; any other step is virtually assigned the
    // solution, which it also keeps for its job start.
    if (resume_) {
        history(step, string("N/A"), Clock::get().now(), 1, 1);
    } else {
        hard_->virtual_assign_step(step, best);
        step->setAccForJobStart(best);
    }
    step->lock().demote();
    // Events past k are no longer applied after the move, and clearing the flag keeps the later
    // loops over all n events away from them.
    for (int i = k + 1; i < n; ++i) space.event(i)->active = false;

    // The running victims of the prefix that the step can do without stay running.
    struct Pass {
        Decision& d;
        ClusterAvailabilityPreemptSpace& space;
        std::vector<ResourceUpdatingCMStepContainer*> members;
        // Also loads members for event i, which the methods for running victims below rely on, so
        // it must be called for an event before they are. A list whose first member is null counts
        // as not running and ends in other, which only logs it.
        bool running(int i) {
            ResourceUpdatingContainer* c = space.event(i);
            if (c->type() != ResourceUpdatingContainer::kStep &&
                c->type() != ResourceUpdatingContainer::kList)
                return false;
            members = running_members(c);
            return !members.empty() && members.front();
        }
        // Starting steps and top dogs are preempted at once and are not tried for sparing.
        void other(int i) {
            ResourceUpdatingContainer* c = space.event(i);
            const int type = c->type();
            if (type == ResourceUpdatingContainer::kStep || type == ResourceUpdatingContainer::kList)
                dprintfx(1,
                         "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of "
                         "unsupported type=%d!\n",
                         type);
            else if (type == ResourceUpdatingContainer::kStartingStep)
                d.preemptStarting(static_cast<ResourceUpdatingStartingCMStepContainer*>(c));
            else if (type == ResourceUpdatingContainer::kTopDog)
                d.preemptTopDogs(space, i);
        }
        // A victim under a kEnough rule may be spared whenever the step fits without it. Under
        // another rule it may be spared only if no member shares a machine with the step: in a
        // list of two, one sharing member keeps both as victims. The rule is looked up for the
        // first member and stands for the list.
        bool mayLeaveOut(int) {
            cmStep* v = members.front()->step();
            int t = PreemptClassRec::kEnough, method = PreemptClassRec::kSuspend;
            d.step_->getPreemptRuleForStep(v, t, method);
            if (t == PreemptClassRec::kEnough) return true;
            bool apart = true;
            for (ResourceUpdatingCMStepContainer* m : members) {
                if (!m) {
                    dprintfx(1, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
                    return false;
                }
                if (d.step_->sharesMachinesWithStep(m->step())) apart = false;
            }
            return apart;
        }
        bool fitsWithout(int i) { return d.fitsWithout(space.event(i), members); }
        void leftOut(int i) {
            ResourceUpdatingContainer* c = space.event(i);
            // Takes the event's resources back out of the books, so that the next fit tests count
            // this victim as still running. Clearing active keeps the loop after the pass from
            // taking them out again.
            c->decreaseVirtualResources();
            c->active = false;
            dprintfx(kDetailFlag, "PMPT LOG: step %s will not be preempted\n",
                     members.back()->step()->id().c_str());
        }
        void kept(int) {
            for (ResourceUpdatingCMStepContainer* m : members) {
                if (!m) {
                    dprintfx(1,
                             "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get "
                             "here (2)!\n");
                    continue;
                }
                d.victims_.push_back(m->step());
                // The rule is looked up per member, since members of one list may be preempted by
                // different methods. One method is pushed for each victim to keep the two vectors
                // in step.
                int mt = PreemptClassRec::kEnough, mm = PreemptClassRec::kSuspend;
                d.step_->getPreemptRuleForStep(m->step(), mt, mm);
                d.victimMethods_.push_back(mm);
                dprintfx(kDetailFlag, "PMPT LOG: step %s will be preempted\n", m->step()->id().c_str());
            }
        }
    } pass{*this, space, {}};
    const int remaining = minimizePrefix(k, pass);

    // With n = 10, k = 5 and 4 remaining, the line reads preempt=4, binary search=6,
    // minimization=2, savings=6.
    dprintfx(kTraceFlag,
             "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
             remaining, k + 1, k + 1 - remaining, n - remaining);
    // The decision is made, so the trial's resources are taken back for the events still active.
    // Those spared or handled in other have their flag cleared and are passed over.
    for (int i = 0; i < n; ++i)
        if (space.event(i)->active) space.event(i)->decreaseVirtualResources();
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    // Each victim is preempted by its own rule's method.
    for (size_t i = 0; i < victims_.size(); ++i)
        (*collection.getPreemptPendingCMStepContainer(victims_[i]))->preemptMethod = victimMethods_[i];
    // Only running victims go in as victims; starting steps and top dogs were already preempted
    // during the pass.
    collection.addStartingCMStep(step, victims_, std::vector<cmStep*>{}, windowSteps_);
    const int64_t now = Clock::get().now();
    for (cmStep* v : victims_)
        under_write_lock(step, v, [&] {
            history(v, step->id(), step->expectedEndTime(now), 0, 0);
            v->log_preempted_resources();
        });
    // Runs after the step has its place, so the displaced top dogs are planned around it. As in
    // under_write_lock, the step's lock is given up before the other is taken. A top dog without a
    // new start time is only logged: the decision still succeeds.
    for (cmStep* s : recompute_) {
        step->lock().v();
        s->lock().pr_promote();
        TopDog* td = hard_->compute_top_dog_start_time(s);
        if (!td)
            dprintfx(1,
                     "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
                     s->id().c_str());
        else
            dprintfx(kTraceFlag, "BF PR: Future start time successfully recomputed for top-dog %s\n",
                     s->id().c_str());
        s->lock().v();
        step->lock().pr_promote();
        s->rel_ref("schedule_step_using_preemption top dog");
    }
    // Unlike undoResume, this clears only the try-preemption mark; what preemptedStepStarted did
    // stays in force, because the step is now going to start.
    step->lock().promote();
    if (coscheduled(step))
        step->turnOffTryPreemptionOnCoscheduleStep();
    else if (resume_)
        step->setTryPreemption(false);
    step->lock().demote();
    return exiting(2396, true);
}

}  // namespace

// The reference is to the shared record, which the next decision overwrites; copy it to compare
// two decisions.
const PreemptDecisionTrace& lastPreemptDecision() {
    return g_trace;
}

bool Preemption::scheduleStepUsingPreemption(cmStep* step) {
    g_trace = PreemptDecisionTrace{};
    // Without a Hard object in the collection nothing can be tested, so the answer is false and
    // the trace keeps its initial values.
    Hard* hard = JobStartPreemptCollection::theInstance().hard;
    if (!hard) return false;
    return Decision(hard, step).run();
}

void Preemption::preemptedStepStarted(cmStep* step) {
    step->preemptedStepStarted();
}
