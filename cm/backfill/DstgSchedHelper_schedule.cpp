// Data-staging scheduling: the dispatch of a data-staging job's steps, the planning and testing of the
// application step's window, the start of a staging step and the dependencies between the steps.
#include <ctime>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/Solution.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {
constexpr const char* kStartTag = "adjust accForJobStart";

// Answers 0 for a null step or one without step vars, so the three kind tests below are simply
// false for them and take the result of a failed step lookup without a check.
int stepFlags(cmStep* s) {
    StepVars* v = s ? s->stepVars() : nullptr;
    return v ? v->flags_ : 0;
}
bool isInbound(cmStep* s) {
    return stepFlags(s) & StepVars::kDstgInbound;
}
bool isOutbound(cmStep* s) {
    return stepFlags(s) & StepVars::kDstgOutbound;
}
bool isApplication(cmStep* s) {
    return stepFlags(s) & StepVars::kDstgDependent;
}

// Hands out a reference into the step's own vars, so edits change the stored expression. It does
// not check for missing vars: callers need hasDependency, a staging flag or their own stepVars
// test first.
string& dependencyOf(cmStep* s) {
    return s->stepVars()->dstg_dependency_;
}
bool hasDependency(cmStep* s) {
    return s->stepVars() && dependencyOf(s).length() > 0;
}

// Blanks are what deleteId leaves around a removed id, so an expression counts as empty only after
// this. "h.1.0 " without "h.1.0" is " ", length 1, and becomes "" here. The argument itself is
// unchanged.
string stripped(const string& s) {
    std::string out;
    for (const char* p = s.c_str(); *p; ++p)
        if (*p != ' ' && *p != '\t') out += *p;
    return string(out.c_str());
}

// A dot counts as part of an id, so "h.1.1" is one piece; blanks, commas, parentheses, '&' and '|'
// end it, as does the terminating null.
bool isIdChar(char c) {
    return c && c != ' ' && c != '\t' && c != ',' && c != '(' && c != ')' && c != '&' && c != '|';
}

// Deletes every whole occurrence of id from the expression (an id that is only a prefix of a longer one,
// "h.1.1" in "h.1.10", is left alone); true when one was deleted.
bool deleteId(string& expr, const string& id) {
    std::string e = expr.c_str();
    const std::string needle = id.c_str();
    // An empty needle would be found at every position with nothing to erase, and the loop below
    // would never move on.
    if (needle.empty()) return false;
    bool deleted = false;
    size_t pos = 0;
    while ((pos = e.find(needle, pos)) != std::string::npos) {
        // Both neighbours must be outside an id. For "h.1.1" in "h.1.1||h.1.10", the first hit is
        // erased; the second is followed by '0', so it stays and the search resumes behind it.
        const bool startOk = pos == 0 || !isIdChar(e[pos - 1]);
        const size_t end = pos + needle.size();
        const bool endOk = end >= e.size() || !isIdChar(e[end]);
        if (startOk && endOk) {
            // pos stays put, because the text behind the deleted id has moved up to it and must be
            // searched too.
            e.erase(pos, needle.size());
            deleted = true;
        } else {
            pos = end;
        }
    }
    if (deleted) expr = string(e.c_str());
    return deleted;
}

// Without a cluster this is false, so steps are then treated as under the staging-at-submit
// setting: no windows are planned and dependent steps wait for their expression to empty.
bool justInTime() {
    OxCluster* c = OxConfig::this_cluster();
    return c && c->settings().dstg_time != kDstgAtSubmit;
}

// 0 without a cluster. With 0, neither range test in scheduleDstgStep can match, so windows are
// not moved towards or away from each other.
int minInterval() {
    OxCluster* c = OxConfig::this_cluster();
    return c ? c->settings().dstg_min_scheduling_interval : 0;
}

// Null when the current scheduler is of another kind. Callers then take it as no solution found,
// so nothing is placed.
Hard* theHard() {
    return dynamic_cast<Hard*>(Scheduler::current());
}

// The steps of the step's job, in order.
std::vector<cmStep*> jobSteps(cmStep* step) {
    // A null step or one without a job gives an empty list, so callers can loop over the result
    // without a test. The pointers are plain; no reference is taken on the steps here.
    std::vector<cmStep*> out;
    cmJob* job = step ? step->cmjob() : nullptr;
    if (!job) return out;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        out.push_back(static_cast<cmStep*>(s));
    return out;
}

// The master task's data-staging node setting: 1 or 2 ask for staging on the application's machines.
// Stand-in: tasks carry no such setting yet, so staging steps keep their own machines.
int dstgNode(cmStep*) {
    return 0;
}

bool interruptDue() {
    return cmPlan::the()->fastPathInterruptDue();
}
}  // namespace

// Dispatches by step kind. An inbound step first gets a window planned for its application step,
// and is started or planned itself only if that worked. An application step with an inbound step
// is given a window until the inbound step has completed, and only then goes the normal way. An
// outbound step is started now or left for a later cycle. Any other step is scheduled normally, as
// is every step when staging is done at submit.
DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep* step) {
    if (!justInTime()) {
        dprintfx(0x20000, "DSTG: (%s) dstg_time is AT_SUBMIT\n", step->id().c_str());
        return kScheduleNormally;
    }
    dprintfx(0x20000, "DSTG: checkScheduleDstgStep() is looking at %s\n", step->id().c_str());
    Hard* hard = theHard();
    if (isInbound(step)) {
        dprintfx(0x20000, "DSTG: %s is a inbound dstg step\n", step->id().c_str());
        cmStep* app = getDstgAppStep(step);
        if (!app) {
            dprintfx(1, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
            setQueryReport(step);
            return kNothingMore;
        }
        // scheduleDstgStep works on the application step here, so the promotable hold passes from
        // the inbound step to the application for the call and back afterwards. The two step locks
        // are not meant to be held together.
        step->lock().v();
        app->lock().pr_promote();
        SchedWindowAllocation* w = scheduleDstgStep(app);
        app->lock().v();
        step->lock().pr_promote();
        // Staging data in is pointless while the application has no place to run, so the inbound
        // step is not tried either.
        if (!w) return kNothingMore;
        dprintfx(0x100000, "DSTG: %s dstgNode is %d\n", step->id().c_str(), dstgNode(step));
        if ((dstgNode(step) == 1 || dstgNode(step) == 2) && step->host_list.empty())
            setHostListForStagingSteps(step, w->window());
        Accumulator* solution = hard ? hard->schedule_step(step, 0) : nullptr;
        // An interrupted cycle gives up the solution it just found. The reference from
        // schedule_step must be dropped on this path as well, and dispatch_interrupted tells the
        // plan that the cycle was cut short.
        if (interruptDue()) {
            if (solution) solution->rel_ref("fastPath interrupt");
            cmPlan::the()->dispatch_interrupted = true;
            dprintfx(
                0x100000,
                "FASTPATH: do_dispatching() interrupted in location 4 part I (after schedule_step, before "
                "scheduleDstgStep/startDstgStep, for Dstg job.)\n");
            return kNothingMore;
        }
        if (solution) {
            startDstgStep(step, solution);
            solution->rel_ref("dstg started");
            return kStarted;
        }
        // No room now, so the inbound step gets a window of its own at a later time.
        SchedWindowAllocation* w2 = scheduleDstgStep(step);
        if (!w2) {
            dprintfx(0x100000, "DSTG: Data staging step %s could not be scheduled in the future\n",
                     step->id().c_str());
            // The application's planned run depends on the staging step. When that cannot be
            // placed even later, the allocation goes and its destructor takes the usage back out
            // of the machines, the allocation list and the availability space. The window itself
            // stays with the step.
            delete w;
        } else {
            dprintfx(0x100000, "DSTG: Data staging step %s was scheduled in the future at %d\n",
                     step->id().c_str(), static_cast<int>(w2->windowStartTime()));
        }
        return kNothingMore;
    }
    // Only application steps numbered 0 or 1 are planned by window. Later ones fall through to
    // normal scheduling below; evaluateDstgDependency keeps them off the queues until their
    // dependencies are gone.
    if (!isOutbound(step) && isApplication(step) && step->number_ <= 1) {
        dprintfx(0x100000, "DSTG: %s is an application step\n", step->id().c_str());
        cmStep* in = getDstgInStep(step);
        if (!in) {
            dprintfx(0x20000,
                     "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n",
                     step->id().c_str());
            return kScheduleNormally;
        }
        // Starting a staging step removes its window, so an inbound step without one has either
        // started, ended or not been planned yet. Its state tells which.
        if (!in->schedWindow()) {
            dprintfx(0x20000, "DSTG: Current state of dstgIn Step %s is %s.\n", in->id().c_str(),
                     Step::stateName(in->state()));
            if (in->state() == Step::COMPLETED) {
                // The data has arrived, so the planned window has served its purpose and must go
                // before the step is scheduled as an ordinary one.
                removeSchedWindowForStep(step);
                return kScheduleNormally;
            }
            if (in->state() == Step::RUNNING) {
                if (findSchedWindowInList(step) >= 0) {
                    // While staging runs, a window whose allocation is still in the list needs no
                    // work. One that has lost its allocation is tested and recorded again.
                    if (findSchedWindowAllocationInResourceList(step)) return kNothingMore;
                    scheduleDstgStep(step);
                    return kWindowPlanned;
                }
            } else {
                dprintfx(0x20000, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n",
                         in->id().c_str(), Step::stateName(in->state()));
                // The inbound step is neither planned, running nor completed, so there is no
                // staging end to plan against and an earlier window no longer holds.
                removeSchedWindowForStep(step);
                return kNothingMore;
            }
        }
        SchedWindow* own = step->schedWindow();
        // A window stands while it has a solution and does not start before the staging allows.
        // With a window at 5000, an earliest start of 4800 keeps it, while 5200 means planning
        // again.
        if (own && own->accumulator() && getEarliestStartTime(step) <= own->start) {
            dprintfx(0x20000, "DSTG: (%s) appstep has already been scheduled at %d.\n", step->id().c_str(),
                     static_cast<int>(own->start));
            return kWindowPlanned;
        }
        dprintfx(0x20000, "DSTG: (%s) appstep will be scheduled in the future.\n", step->id().c_str());
        scheduleDstgStep(step);
        return kWindowPlanned;
    }
    if (!isOutbound(step)) {
        dprintfx(0x20000, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", step->id().c_str(),
                 step->stepVars() ? step->stepVars()->class_name_.c_str() : "");
        return kScheduleNormally;
    }
    dprintfx(0x100000, "DSTG: %s is an outbound data staging step\n", step->id().c_str());
    // An outbound step is tried only for the present. Without a solution it gets no window and is
    // looked at again in a later cycle.
    Accumulator* solution = hard ? hard->schedule_step(step, 0) : nullptr;
    if (interruptDue()) {
        if (solution) solution->rel_ref("fastPath interrupt");
        cmPlan::the()->dispatch_interrupted = true;
        dprintfx(0x100000,
                 "FASTPATH: do_dispatching() interrupted in location 4 part III (after schedule_step, before "
                 "startDstgStep, for Dstg job.)\n");
        return kNothingMore;
    }
    if (!solution) return kNothingMore;
    startDstgStep(step, solution);
    solution->rel_ref("start dstg step");
    return kStarted;
}

// Makes sure the step has a window, settles its start, and lets computeNewStartTime test whether
// the step fits there. Only a fitting allocation is recorded and returned; the list then holds it,
// and the caller does not own it. On null the window still exists, so the next attempt takes the
// replanning branch.
SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep* step) {
    dprintfx(0x100000, "DSTG: Attempting to schedule %s\n", step->id().c_str());
    const int64_t E = getEarliestStartTime(step);
    SchedWindowAllocation* a = nullptr;
    SchedWindow* w = step->schedWindow();
    if (!w) {
        dprintfx(0x20000, "DSTG: Creating SchedWindow for %s with start time=%d.\n", step->id().c_str(),
                 static_cast<int>(E));
        w = new SchedWindow(step, E);
        if (!insertSchedWindowInList(w, step))
            dprintfx(0x20000, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n",
                     static_cast<void*>(w));
        // A first window takes the earliest start as it is; the constructor has already set its
        // end. The spacing by the minimum interval below applies only to a window that is planned
        // again.
        a = new SchedWindowAllocation(w);
    } else {
        if (SchedWindowAllocation* old = findSchedWindowAllocationInResourceList(step)) {
            dprintfx(0x20000,
                     "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New time=%d\n",
                     step->id().c_str(), static_cast<int>(w->start), static_cast<int>(E));
            // The former allocation must leave the allocation list before the scan below, or the
            // step would find its own old window there and be spaced against it.
            delete old;
        } else {
            dprintfx(0x20000,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start "
                     "time %d; "
                     "New Start time %d\n",
                     step->id().c_str(), static_cast<int>(w->start), static_cast<int>(E));
        }
        // Not in the allocation list until recordUsage, so the scan cannot meet this new entry.
        a = new SchedWindowAllocation(w);
        const int I = minInterval();
        dprintfx(0x20000, "DSTG: dstg_min_scheduling_interval = %d\n", I);
        bool moved = false;
        for (ResourceAllocation* r : cmPlan::the()->resource_allocation_list) {
            auto* other = dynamic_cast<SchedWindowAllocation*>(r);
            if (!other) continue;
            const int64_t S = other->windowStartTime();
            dprintfx(0x20000, "DSTG: Found existing SchedWindowAllocation at = %d\n", static_cast<int>(S));
            if (E - I < S && S < E) {
                w->start = S + I;
                dprintfx(0x100000, "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                         w->name().c_str(), static_cast<int>(E), static_cast<int>(S + I));
                moved = true;
                break;
            }
            if (E < S && S < E + I) {
                w->start = S;
                dprintfx(0x100000, "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                         w->name().c_str(), static_cast<int>(E), static_cast<int>(S));
                moved = true;
                break;
            }
        }
        if (!moved) {
            w->start = E;
            dprintfx(0x100000, "DSTG: Start time for new SchedWindowAllocation: %d\n", static_cast<int>(E));
        }
        // The end is derived again from the final start, because the start may just have moved.
        w->end = w->start + step->expectedWallClockRemaining();
    }
    // Usage is recorded only after the fit is known, since recording needs the time point that the
    // test sets. A failed allocation is deleted, which also removes a time point it may have
    // gained.
    if (a->computeNewStartTime()) {
        a->recordUsage();
    } else {
        delete a;
        a = nullptr;
    }
    setQueryReport(step);
    return a;
}

// Gives the allocation a time point at the window's start, aims the scheduler's current space at
// it, and asks for a solution as in a normal dispatch. On success the window keeps the solution.
// It answers 0 without a step, a time point or a solution, and also when the cycle is interrupted.
int SchedWindowAllocation::computeNewStartTime() {
    SchedWindow* w = window();
    cmStep* step = w ? w->step() : nullptr;
    if (!step) return 0;
    Hard* hard = dynamic_cast<Hard*>(Scheduler::current());
    // The window is planned on what the machines are now, as the step's own dispatch would.
    if (hard && step->state() == Step::IDLE && !hard->qualificationCurrent(step))
        hard->create_vector_map(step);
    dprintfx(0x100000, "DSTG: (%s) searchStartTime=%d\n", step->id().c_str(), static_cast<int>(w->start));
    VirtualSpaces* vs = virtual_spaces();
    const int savedCurrent = vs->currentSpace;
    const int savedLast = vs->lastSpace;
    // Every exit from here on must go through done. The current and last space are shared by the
    // whole scheduler, and the caller's dispatch would otherwise go on at the window's time point.
    auto done = [&](int answer) {
        vs->currentSpace = savedCurrent;
        vs->lastSpace = savedLast;
        return answer;
    };
    // The plan's own present, the time of V0, is what window times are compared with; the clock is
    // used just for the log.
    const int64_t now = vs->getTimeAtVirtualSpace(0);
    // A plan not built yet in this cycle is built with the step's lock given back: the build reads the step
    // index, which ranks before a step's lock.
    if (cmPlan* plan = cmPlan::the()) plan->getClusterAvailabilityVSpace(step);
    // A negative number means the allocation has no time point yet; an existing one is kept.
    if (virtualSpace < 0) {
        dprintfx(0x100000, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n",
                 static_cast<int>(w->start), step->id().c_str(), static_cast<int>(Clock::get().now()));
        virtualSpace = Hard::addVirtualSpace(w->start);
    }
    // V0 is the present, so a planned window needs a point above it. The number goes back to -1 so
    // that deleting the allocation does not try to remove a point it never got.
    if (virtualSpace < 1) {
        dprintfx(1, "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. Now=%d\n",
                 static_cast<int>(w->start), step->id().c_str(), static_cast<int>(now));
        virtualSpace = -1;
        return done(0);
    }
    // A point that is not after the present cannot stand for a future window, so it is moved to
    // the window's start. The move may give it another number; a negative answer leaves the old
    // one.
    if (vs->getTimeAtVirtualSpace(virtualSpace) <= now) {
        dprintfx(0x20000, "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n",
                 step->id().c_str(), static_cast<int>(vs->getTimeAtVirtualSpace(virtualSpace)),
                 static_cast<int>(now));
        const int moved = Hard::moveVirtualSpace(virtualSpace, w->start);
        if (moved >= 0) virtualSpace = moved;
    }
    // Taken from the time point rather than from the window, so that it agrees with the space the
    // step is tested in.
    startTime = vs->getTimeAtVirtualSpace(virtualSpace);
    dprintfx(0x100000, "DSTG: %s will be scheduled in V%d at %d\n", step->id().c_str(), virtualSpace,
             static_cast<int>(w->start));
    // With both ends set to the same space, the step is tried at the window's time and not in the
    // range the caller was searching.
    vs->currentSpace = vs->lastSpace = virtualSpace;
    Accumulator* solution = hard ? hard->schedule_step(step, 0) : nullptr;
    if (cmPlan::the()->fastPathInterruptDue()) {
        if (solution) solution->rel_ref("fastPath interrupt");
        // An interrupted test counts as no fit: clearing the solution leads to the answer 0 below,
        // and the caller deletes the allocation.
        solution = nullptr;
        cmPlan::the()->dispatch_interrupted = true;
        dprintfx(0x100000,
                 "FASTPATH: do_dispatching() interrupted in location 4 part II (after schedule_step, for "
                 "Dstg job.)\n");
    }
    if (!solution) {
        dprintfx(1, "DSTG: Unable to schedule step %s at %d; Now=%d\n", step->id().c_str(),
                 static_cast<int>(w->start), static_cast<int>(now));
        return done(0);
    }
    // The window takes its own reference first. Dropping the one from schedule_step before that
    // could free the solution.
    w->accumulator(solution);
    solution->rel_ref("SchedWindowAllocation::computeNewStartTime");
    dprintfx(0x100000, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", step->id().c_str(),
             static_cast<int>(w->start), virtualSpace, static_cast<int>(now));
    return done(1);
}

// Assigns the solution's machines to the step, notes the solution for the job start and hands the
// step to the collection of starting steps. The window goes last, and its absence later tells
// checkScheduleDstgStep that this step is no longer just planned. The caller still has to drop its
// own reference on the solution.
void DstgSchedHelper::startDstgStep(cmStep* step, Accumulator* solution) {
    dprintfx(0x100000, "DSTG: Attempting to start %s\n", step->id().c_str());
    if (Hard* hard = theHard()) {
        // The caller holds the lock for promotable read; the step is changed only between promote
        // and demote, and the caller gets the lock back as it was.
        step->lock().promote();
        hard->virtual_assign_step(step, solution);
        step->setAccForJobStart(solution);
        step->lock().demote();
    }
    (void)kStartTag;
    JobStartPreemptCollection::theInstance().addStartingCMStep(step);
    removeSchedWindowForStep(step);
}

void DstgSchedHelper::setHostListForStagingSteps(cmStep* step, SchedWindow* window) {
    cmStep* in = getDstgInStep(step);
    cmStep* out = getDstgOutStep(step);
    cmStep* app = getDstgAppStep(step);
    if (!app) {
        dprintfx(1, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
        return;
    }
    if (!in && !out) {
        dprintfx(0x100000, "DSTG: ERROR Inbound and outbound staging steps for %s not found",
                 app->id().c_str());
        return;
    }
    Accumulator* acc = window ? window->accumulator() : nullptr;
    if (!acc) {
        dprintfx(0x100000, "DSTG: ERROR Accumulator for %s not found", app->id().c_str());
        return;
    }
    // Stand-in: the staging steps' host lists follow the application's machines only through the
    // master task's data-staging node setting, which tasks do not carry yet (dstgNode is always 0).
}

// Steps outside data staging, and inbound steps without a dependency, are queued at once. The
// others first lose the ids of steps that have already ended. An outbound step is then held until
// its expression is empty.
int DstgSchedHelper::evaluateDstgDependency(cmStep* step) {
    const bool staging = isInbound(step) || isOutbound(step);
    const bool appWithDep = isApplication(step) && hasDependency(step);
    if (!staging && !appWithDep) return 1;
    verifyDstgDependencies(step);
    if (isOutbound(step)) return stripped(dependencyOf(step)).length() == 0 ? 1 : 0;
    if (!appWithDep) return 1;
    if (!justInTime()) {
        if ((step->marks() & cmStep::kMarkQueued))
            dprintfx(1, "Unresolved dependent step %s was queued.\n", step->id().c_str());
        return stripped(dependencyOf(step)).length() == 0 ? 1 : 0;
    }
    // The first application steps, numbered 0 and 1, are queued with their dependency still open,
    // because their window is planned while the staging is pending. Step 2 and later wait until
    // the expression is empty.
    return stripped(dependencyOf(step)).length() == 0 || step->number_ < 2 ? 1 : 0;
}

// Deletes the ids of the job's ended steps from this step's expression. An unsuccessful end counts
// here too. Blanks are left behind, so callers strip the expression before testing its length.
void DstgSchedHelper::verifyDstgDependencies(cmStep* step) {
    if (isInbound(step) || !step->stepVars()) return;
    for (cmStep* s : jobSteps(step)) {
        if (s == step) continue;
        switch (s->state()) {
            case Step::COMPLETED:
            case Step::REMOVED:
            case Step::NOTRUN:
            case Step::TERMINATED:
            case Step::CANCELED:
                break;
            default:
                // A preempted step comes back: it has not ended.
                continue;
        }
        dprintfx(0x20000, "DSTG: removing %s from dstg dependencies of %s\n", s->id().c_str(),
                 step->id().c_str());
        deleteId(dependencyOf(step), s->id());
    }
}

// Must name at least the steps that checkDstgDependentSteps changes, since the caller write-locks
// exactly these. A change to the one has to be followed in the other. An outbound step has none.
std::vector<cmStep*> DstgSchedHelper::dependentsOf(cmStep* step) {
    std::vector<cmStep*> out;
    if (!step || isOutbound(step)) return out;
    if (isInbound(step)) {
        for (cmStep* s : jobSteps(step))
            if (s != step) out.push_back(s);
    } else if (cmStep* o = getDstgOutStep(step)) {
        if (o != step) out.push_back(o);
    }
    return out;
}

int DstgSchedHelper::checkDstgDependentSteps(cmStep* step) {
    if (isOutbound(step)) return 1;
    if (isInbound(step)) {
        const int st = step->state();
        if (st == Step::COMPLETED) {
            for (cmStep* s : jobSteps(step))
                if (s != step) removeDstgDependency(s, step);
        } else if (st == Step::REJECTED || st == Step::REMOVED || st == Step::NOTRUN ||
                   st == Step::TERMINATED || st == Step::CANCELED) {
            // A preempted inbound step resumes later; only one that has ended takes its dependents along.
            for (cmStep* s : jobSteps(step)) {
                if (s == step || !hasDependency(s)) continue;
                // The test runs on a copy, so the dependent's own expression stays whole. Only
                // steps that name the ended inbound step are terminated; the rest of the job is
                // left alone.
                string probe = dependencyOf(s);
                if (deleteId(probe, step->id())) s->terminate(string(""), 0);
            }
        }
    } else {
        switch (step->state()) {
            case Step::IDLE:
            case Step::REJECT_PENDING:
            case Step::VACATE_PENDING:
            case Step::REJECTED:
            case Step::VACATED:
            case Step::HOLD:
                // In these states the step may still run or has not ended for good, so the
                // outbound step stays dependent and the window is kept.
                return 1;
            default:
                break;
        }
        dprintfx(0x20000, "DSTG: %s state is %s. Removing dependency of outbound step\n", step->id().c_str(),
                 Step::stateName(step->state()));
        // An unsuccessful end such as CANCELED frees the outbound step as well, unlike a failed
        // inbound step, which takes its dependents down.
        if (cmStep* out = getDstgOutStep(step)) removeDstgDependency(out, step);
    }
    if (step->schedWindow()) removeSchedWindowForStep(step);
    return 1;
}

// Takes one id out and queues the dependent once nothing is left to wait for. The answer is 0 on
// every path, so it does not tell whether the step was moved.
int DstgSchedHelper::removeDstgDependency(cmStep* dependent, cmStep* done) {
    if (!dependent->stepVars() || !deleteId(dependencyOf(dependent), done->id())) return 0;
    string& expr = dependencyOf(dependent);
    expr = stripped(expr);
    // Other steps are still named; the last of them to go will queue the dependent.
    if (expr.length() > 0) return 0;
    switch (dependent->state()) {
        case Step::REMOVED:
        case Step::NOTRUN:
        case Step::TERMINATED:
        case Step::CANCELED:
        case Step::PREEMPTED:
            return 0;
        default:
            break;
    }
    // Only a step its dependency kept off the queues moves; it leaves its user's and group's not-queued
    // queues too, where filing put it (filing it again would find it there and stop the daemon). A step
    // on hold or deferred keeps its state: its release files it by its dependency, now gone.
    if (dependent->state() != Step::NOTQUEUED) return 0;
    cmQueues::dequeue_step(dependent);
    dependent->dequeue_usergroup_notqueued();
    cmQueues::add_to_user(dependent);
    cmQueues::enqueue_step(dependent);
    return 0;
}

void DstgSchedHelper::setQueryReport(cmStep* step) {
    cmStep* app = getDstgAppStep(step);
    string first;
    string second;
    if (!app) {
        first = "No data-staging dependent application step was found in this job.\n";
        second =
            "This step cannot be scheduled. Cancel and check for error in job command file before "
            "re-submission.\n";
    } else {
        // The application's window is preferred, so an inbound step reports the start planned for
        // its application. Its own window is used only when the application has none.
        SchedWindow* w = app->schedWindow() ? app->schedWindow() : step->schedWindow();
        if (isInbound(step)) {
            first = "This step is an inbound data staging step. It can only be scheduled after (";
            first += app->id();
            first += ") can be scheduled.\n";
        } else if (isApplication(step) && step->number_ <= 1) {
            cmStep* in = getDstgInStep(step);
            first = "This application step is dependent on completion of the inbound data staging step ";
            first += in ? in->id() : string("");
            first += ".\n";
        }
        if (w) {
            time_t when = static_cast<time_t>(w->start);
            time_t considered = static_cast<time_t>(w->consideredAt);
            Hard::setConsideredAt(step, considered);
            char buf[64];
            // ctime_r needs room for 26 characters and answers null for a time it cannot convert;
            // the report then carries an empty time instead of unset memory.
            if (!ctime_r(&when, buf)) buf[0] = '\0';
            second = "This step has been scheduled to start at ";
            second += buf;
            second += ".\n";
        }
    }
    Hard::setQueryMessage(step, first, true);
    Hard::setQueryMessage(step, second, false);
}
