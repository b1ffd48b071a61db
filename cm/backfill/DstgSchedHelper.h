// Data staging under the backfill scheduler: the application step's window (its planned run while the
// inbound staging step still runs), the window's timed allocation, and the one holder of all windows.
#pragma once

#include <vector>

#include <cstdint>

#include "cm/backfill/ResourceAllocation.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class Accumulator;
class cmStep;

// One window. Reference counted; holds a reference on its step (whose window field points back) and on
// its solution.
class SchedWindow : public RefCounted {
  public:
    // Empty: no step, name "No Name", every time now.
    SchedWindow();
    explicit SchedWindow(cmStep* s);
    // start given; end = start + the step's expected remaining wall clock.
    SchedWindow(cmStep* s, int64_t start);
    ~SchedWindow() override;

    // 1, or 0 (logged) when the window already has a step.
    int assignStep(cmStep* s);
    // 1, or 0 without a step.
    int unassignStep();
    // Keeps a reference on the new solution, drops the one on the former.
    void accumulator(Accumulator* a);
    Accumulator* accumulator() const { return accumulator_; }
    int display_ref() const { return ref_count(); }

    cmStep* step() const { return step_; }
    const string& name() const { return name_; }
    int64_t start = 0;
    int64_t end = 0;
    int64_t madeAt = 0;
    int64_t consideredAt = 0;

  protected:
    const char* ref_name() const override { return "SchedWindow"; }

  private:
    cmStep* step_ = nullptr;
    string name_;
    Accumulator* accumulator_ = nullptr;
};

// A window's entry in cm::resource_allocation_list (the window is not owned). Its event is a data-staging
// window event.
class SchedWindowAllocation : public ResourceAllocation {
  public:
    explicit SchedWindowAllocation(SchedWindow* w) : window_(w) {}
    // removeUsage.
    ~SchedWindowAllocation() override;

    SchedWindow* window() const { return window_; }
    // The window's end; 0 without a window.
    int64_t expectedEndTime() override;
    // The window's start; the current time without a window.
    int64_t windowStartTime() const;
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // Into the window-allocation lists of the step's machines, the allocation list and the availability
    // space.
    void recordUsage();
    // Out of all of those; its time point is removed when it has one.
    void removeUsage();
    // 1 when the window's step fits at the window's start (the allocation then has its time point).
    int computeNewStartTime();

  private:
    SchedWindow* window_;
};

// The holder of every window (one per process). The window list has its own lock, a leaf: callers copy
// what they need under it and insert time points after releasing it.
class DstgSchedHelper {
  public:
    // Answers of checkScheduleDstgStep.
    enum _ret_codes : int {
        kScheduleNormally = 0,  // place the step now, or as a top dog
        kStarted = 1,           // the step was started
        kWindowPlanned = 2,     // the application step's window is planned; nothing more this cycle
        kNothingMore = 3,       // nothing more for this step in this cycle
    };

    static DstgSchedHelper& theInstance();

    // Step kinds.
    static cmStep* getDstgInStep(cmStep* step);
    static cmStep* getDstgOutStep(cmStep* step);
    static cmStep* getDstgAppStep(cmStep* step);

    int countOfSchedWindows();
    int findSchedWindowInList(cmStep* step);
    // 1 when added (the list keeps a reference), 0 when the step already has one.
    int insertSchedWindowInList(SchedWindow* w, cmStep* step);
    // 1 when removed, 0 when the step has none.
    int removeSchedWindowInList(cmStep* step);
    // The step's window allocation in the allocation list (at a point above V0), or null.
    static SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* step);
    void removeSchedWindowForStep(cmStep* step);
    // Drops every window (reconfiguration); 0.
    int removeAllSchedWindows();
    // For every window starting strictly between from and to whose step has no allocation yet: an
    // allocation at a new time point at the window's start.
    void insertSchedWindowVirtualSpaces(cmStep* step, int64_t from, int64_t to);
    int64_t getEarliestStartTime(cmStep* step);

    // ---- scheduling (DstgSchedHelper_schedule.cpp) ----
    // REQUIRES: the step's lock held for promotable read.
    _ret_codes checkScheduleDstgStep(cmStep* step);
    SchedWindowAllocation* scheduleDstgStep(cmStep* step);
    void startDstgStep(cmStep* step, Accumulator* solution);
    void setHostListForStagingSteps(cmStep* step, SchedWindow* window);
    // 1 = queue normally, 0 = held in the not-queued queues.
    int evaluateDstgDependency(cmStep* step);
    void verifyDstgDependencies(cmStep* step);
    // After the step ended: an inbound step's end frees or takes along the other steps of its job, an
    // application step's frees its outbound step; its window goes.
    // REQUIRES: "Update Queues", the write locks of the step and of dependentsOf(step).
    int checkDstgDependentSteps(cmStep* step);
    // The steps checkDstgDependentSteps may change beside the step itself.
    static std::vector<cmStep*> dependentsOf(cmStep* step);
    int removeDstgDependency(cmStep* dependent, cmStep* done);
    void setQueryReport(cmStep* step);

  private:
    DstgSchedHelper();
    SimpleVector<SchedWindow*> windows_{0, 5};
    Semaphore list_lock_;
};

// Order by start: -1, 0 or 1.
int schedWindowCompare(void* a, void* b);
int schedWindowAllocationCompare(void* a, void* b);
