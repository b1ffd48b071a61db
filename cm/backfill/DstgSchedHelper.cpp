// Data-staging windows: the window, its timed allocation and the list of all windows.
#include "cm/backfill/ClusterAvailabilitySpace.h"

#include <algorithm>
#include <vector>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {
// Keeps the planned windows of data-staging steps and places them on the backfill plan. A window
// and its step point at each other, the window holding a reference on the step, and the list holds
// a reference on each window. When a range of time is planned, listed windows that start inside it
// get a time point and an allocation, which is then entered with the machines, the allocation list
// and the availability space. Deleting the allocation takes all of that back. The list lock covers
// only the list itself, so references are released after it is given up.
constexpr const char* kWindowStepTag = "SchedWindow";
constexpr const char* kAccumulatorTag = "void SchedWindow::accumulator(Accumulator*)";
constexpr const char* kListTag = "DstgSchedHelper";

int stepFlags(cmStep* s) {
    // A null step or one without variables yields 0, so a test for a flag simply fails and callers
    // need no null check.
    StepVars* v = s ? s->stepVars() : nullptr;
    return v ? v->flags_ : 0;
}

// The list lock is a leaf: nothing is taken under it.
class ListHold {
  public:
    // The same v() in the destructor ends either kind of hold, so an early return cannot leave the
    // lock held.
    ListHold(Semaphore& s, bool write) : s_(s) { write ? s_.p() : s_.pr(); }
    ~ListHold() { s_.v(); }
    ListHold(const ListHold&) = delete;
    ListHold& operator=(const ListHold&) = delete;

  private:
    Semaphore& s_;
};
}  // namespace

// ---- SchedWindow ----

SchedWindow::SchedWindow() : name_("No Name") {
    const int64_t now = Clock::get().now();
    // One clock reading serves all four times, so a new window is empty and starts at the present.
    start = end = madeAt = consideredAt = now;
}

SchedWindow::SchedWindow(cmStep* s) : SchedWindow() {
    assignStep(s);
}

SchedWindow::SchedWindow(cmStep* s, int64_t st) : SchedWindow(s) {
    start = st;
    // The window spans the step's remaining wall clock time: a start of 1000 with 600 remaining
    // ends at 1600. Without a step it has no length.
    end = st + (s ? s->expectedWallClockRemaining() : 0);
}

SchedWindow::~SchedWindow() {
    unassignStep();
    accumulator(nullptr);
}

int SchedWindow::assignStep(cmStep* s) {
    if (!s) return 0;
    // A window that has a step refuses another, even the same one again; unassignStep must come
    // first. Replacing it silently would lose the reference held on the old step.
    if (step_) {
        dprintfx(0x100000,
                 "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this "
                 "window.\n",
                 s->id().c_str(), name_.c_str(), step_->id().c_str());
        return 0;
    }
    s->get_ref(kWindowStepTag);
    step_ = s;
    name_ = s->id();
    s->setSchedWindow(this);
    return 1;
}

int SchedWindow::unassignStep() {
    if (!step_) return 0;
    name_ = "No Name";
    // Assigning the step to another window overwrites the step's pointer but not this window's.
    // The pointer is cleared only if it still names this window, so the newer link survives.
    if (step_->schedWindow() == this) step_->setSchedWindow(nullptr);
    // Released after the last use of the step, because this may be the reference that keeps it
    // alive.
    step_->rel_ref(kWindowStepTag);
    step_ = nullptr;
    return 1;
}

void SchedWindow::accumulator(Accumulator* a) {
    if (a == accumulator_) return;
    // The new reference is taken before the old one is released, and null simply drops the current
    // one.
    if (a) a->get_ref(kAccumulatorTag);
    if (accumulator_) accumulator_->rel_ref(kAccumulatorTag);
    accumulator_ = a;
}

// ---- SchedWindowAllocation ----

SchedWindowAllocation::~SchedWindowAllocation() {
    // Runs too for an allocation that was never recorded, so removeUsage has to cope with finding
    // no event and no time point.
    removeUsage();
    startTime = 0;
}

int64_t SchedWindowAllocation::expectedEndTime() {
    return window_ ? window_->end : 0;
}

int64_t SchedWindowAllocation::windowStartTime() const {
    return window_ ? window_->start : Clock::get().now();
}

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
    // The event is newly allocated and belongs to the caller; recordUsage passes it on to the
    // space, which owns it from then on.
    return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(),
                                                              PreemptResourcesTracker::TERMINATE);
}

void SchedWindowAllocation::recordUsage() {
    if (window_ && window_->step())
        for_each_node_machine(window_->step(), [this](Node*, cmMachine* m, NodeMachineUsage*) {
            // A machine named by two nodes gets two entries here. removeUsage erases all entries
            // equal to this allocation, so the count need not be remembered.
            m->schedWindowAllocationList.push_back(this);
        });
    addToAllocationList(this);
    cmPlan::the()->getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
}

void SchedWindowAllocation::removeUsage() {
    if (window_ && window_->step())
        for_each_node_machine(window_->step(), [this](Node*, cmMachine* m, NodeMachineUsage*) {
            auto& l = m->schedWindowAllocationList;
            l.erase(std::remove(l.begin(), l.end(), this), l.end());
        });
    takeOutOfAllocationList(this);
    // Without a space there is no event to take out. If there is one, its event must go now, since
    // it refers to this allocation.
    if (ClusterAvailabilityVSpace* space = cmPlan::the()->availability_space) {
        const int i = space->findSchedWindowAllocationContainer(this);
        if (i >= 0) space->removeResourceContainer(i);
    }
    // Point 0 is never removed this way. The -1 written afterwards marks that no point is held, so
    // a repeated call does not remove another's.
    if (virtualSpace >= 1) {
        Hard::removeVirtualSpace(virtualSpace);
        virtualSpace = -1;
    }
}

// ---- DstgSchedHelper: the list ----

DstgSchedHelper::DstgSchedHelper() : list_lock_("_schedWindowListLock", kRankLeaf) {}

DstgSchedHelper& DstgSchedHelper::theInstance() {
    static DstgSchedHelper helper;
    return helper;
}

cmStep* DstgSchedHelper::getDstgInStep(cmStep* step) {
    cmJob* job = step ? step->cmjob() : nullptr;
    if (!job) return nullptr;
    JobStep::step_cursor_t cur = nullptr;
    auto* first = static_cast<cmStep*>(job->getFirstJobStep(cur));
    // Only the job's first step can be the inbound one; a later step with the flag is not looked
    // at.
    return first && (stepFlags(first) & StepVars::kDstgInbound) ? first : nullptr;
}

cmStep* DstgSchedHelper::getDstgOutStep(cmStep* step) {
    cmJob* job = step ? step->cmjob() : nullptr;
    if (!job) return nullptr;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        if (stepFlags(static_cast<cmStep*>(s)) & StepVars::kDstgOutbound) return static_cast<cmStep*>(s);
    return nullptr;
}

cmStep* DstgSchedHelper::getDstgAppStep(cmStep* step) {
    cmJob* job = step ? step->cmjob() : nullptr;
    if (!job) return nullptr;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        auto* c = static_cast<cmStep*>(s);
        StepVars* v = c->stepVars();
        // All conditions must hold together: the dependent flag, a dependency text that is not
        // empty, and number_ equal to 1. The first such step in job order is the answer.
        if (v && (v->flags_ & StepVars::kDstgDependent) && v->dstg_dependency_.length() > 0 &&
            c->number_ == 1)
            return c;
    }
    return nullptr;
}

int DstgSchedHelper::countOfSchedWindows() {
    ListHold h(list_lock_, false);
    return windows_.size();
}

// The index is good only while the list stays unchanged, and the lock is given up on return, so
// callers use it to learn whether a window is there.
int DstgSchedHelper::findSchedWindowInList(cmStep* step) {
    ListHold h(list_lock_, false);
    for (int i = 0; i < windows_.size(); ++i)
        if (windows_[i]->step() == step) return i;
    return -1;
}

int DstgSchedHelper::insertSchedWindowInList(SchedWindow* w, cmStep* step) {
    if (findSchedWindowInList(step) >= 0) return 0;
    ListHold h(list_lock_, true);
    windows_.insert(w);
    // The list takes a reference of its own; the caller's reference is not used up.
    w->get_ref(kListTag);
    return 1;
}

int DstgSchedHelper::removeSchedWindowInList(cmStep* step) {
    SchedWindow* w = nullptr;
    {
        ListHold h(list_lock_, true);
        for (int i = 0; i < windows_.size(); ++i)
            if (windows_[i]->step() == step) {
                dprintfx(0x20000, "DSTG: Removing schedwindow for %s\n", step->id().c_str());
                w = windows_[i];
                // The last window fills the gap, so removal does not preserve the order of the
                // list.
                windows_[i] = windows_[windows_.size() - 1];
                windows_.resize(windows_.size() - 1);
                break;
            }
    }
    // The last reference may destroy the window, which touches its step: outside the leaf lock.
    if (!w) return 0;
    w->rel_ref(kListTag);
    return 1;
}

SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* step) {
    for (ResourceAllocation* a : cmPlan::the()->resource_allocation_list) {
        // The plan's list mixes kinds of allocation, so the cast picks out the windows. One
        // without a time point above 0 does not count as found.
        auto* swa = dynamic_cast<SchedWindowAllocation*>(a);
        if (swa && swa->virtualSpace > 0 && swa->window() && swa->window()->step() == step) return swa;
    }
    return nullptr;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep* step) {
    // Read before anything is released, because destroying the window clears the step's pointer.
    // Afterwards only the pointer's value is printed.
    SchedWindow* w = step->schedWindow();
    // The allocation goes before the list's reference on the window: its cleanup still walks the
    // machines through the window's step. The search has returned by then, so the plan's list is
    // not being walked while it changes.
    if (SchedWindowAllocation* a = findSchedWindowAllocationInResourceList(step)) delete a;
    if (!removeSchedWindowInList(step) && w)
        dprintfx(0x20000, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n",
                 static_cast<void*>(w));
}

int DstgSchedHelper::removeAllSchedWindows() {
    std::vector<SchedWindow*> dropped;
    {
        ListHold h(list_lock_, true);
        for (int i = 0; i < windows_.size(); ++i) {
            SchedWindow* w = windows_[i];
            if (w->step())
                dprintfx(0x20000, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", i, static_cast<void*>(w),
                         w->name().c_str(), static_cast<int>(w->start), static_cast<int>(w->end));
            // Every window's list reference is dropped, with a step or without one.
            dropped.push_back(w);
        }
        windows_.clear();
    }
    // Done after the lock is given up, since the last release can destroy a window and touch its
    // step.
    for (SchedWindow* w : dropped) w->rel_ref(kListTag);
    return 0;
}

void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, int64_t from, int64_t to) {
    // The windows are copied under the leaf lock; the time points are inserted after it.
    std::vector<SchedWindow*> candidates;
    {
        ListHold h(list_lock_, false);
        for (int i = 0; i < windows_.size(); ++i) {
            SchedWindow* w = windows_[i];
            // Both bounds are exclusive: for 100 to 500, a window starting at 100 or 500 is left
            // out and one at 101 is taken.
            if (w->start > from && w->start < to && w->step()) {
                // This extra reference keeps the window alive after the lock is given up, even if
                // it is removed from the list meanwhile.
                w->get_ref(kListTag);
                candidates.push_back(w);
            }
        }
    }
    for (SchedWindow* w : candidates) {
        // A step that already has an allocation with a time point is skipped, so repeated calls do
        // not charge its machines twice.
        if (!findSchedWindowAllocationInResourceList(w->step())) {
            auto* a = new SchedWindowAllocation(w);
            a->virtualSpace = Hard::addVirtualSpace(w->start);
            if (a->virtualSpace > 0) {
                a->recordUsage();
            } else {
                // No point above V0: nothing to record, and nothing keeps the allocation.
                a->virtualSpace = -1;
                delete a;
            }
        }
        w->rel_ref(kListTag);
    }
}

int64_t DstgSchedHelper::getEarliestStartTime(cmStep* step) {
    cmStep* in = getDstgInStep(step);
    const int64_t now = Clock::get().now();
    // A started inbound step ends by its dispatch end, as the availability space sees it; counting its
    // whole limit from now would push the window later every cycle.
    auto endFromNow = [&]() -> int64_t {
        // A started step is measured by its expected end plus margin: 1000 with a fudge of 60
        // gives 1065, raised to now if that has passed. Other states are projected from now. The
        // lambda uses the inbound step unchecked, so it is called only where one exists.
        switch (in->state()) {
            case Step::PENDING:
            case Step::STARTING:
            case Step::RUNNING:
            case Step::RESUME_PENDING:
                return std::max<int64_t>(now, int64_t(in->expectedEndTime()) + in->topDogFudge() + 5);
            default:
                return in->expectedEndTime(now);
        }
    };
    int64_t answer;
    // Without an inbound step, or for that step itself, there is nothing to wait for.
    if (!in || step == in) {
        answer = now;
    } else if (!in->schedWindow()) {
        return endFromNow();
    } else if (findSchedWindowInList(in) >= 0 && in->schedWindow()->start > now) {
        answer = in->expectedEndTime(in->schedWindow()->start);
    } else {
        answer = in->state() == Step::COMPLETED ? now : endFromNow();
    }
    dprintfx(0x20000, "DSTG: (%s)Earliest Start Time=%d\n", step->id().c_str(), static_cast<int>(answer));
    return answer;
}

int schedWindowCompare(void* a, void* b) {
    // The result is a sign and not the difference, which could overflow or be cut when turned into
    // an int. Equal starts give 0.
    const int64_t sa = static_cast<SchedWindow*>(a)->start;
    const int64_t sb = static_cast<SchedWindow*>(b)->start;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

int schedWindowAllocationCompare(void* a, void* b) {
    // The argument must have been a SchedWindowAllocation pointer when it became void, since the
    // cast is unchecked. An allocation without a window is ordered by the present time.
    const int64_t sa = static_cast<SchedWindowAllocation*>(a)->windowStartTime();
    const int64_t sb = static_cast<SchedWindowAllocation*>(b)->windowStartTime();
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}
