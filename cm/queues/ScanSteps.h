// Step selections: the selector that the scans of the daemon's steps ask, and the SYSPRIO recalculation
// built on it.
#pragma once

#include <vector>

#include "thread/IntervalTimer.h"
#include "util/Vector.h"

class cmStep;
template <class T, class K>
class BTreeManager;

// The step of the id in a step tree ordered by step id, with a reference for the caller (null tag), under
// the tree's lock for reading; null when it is not there.
cmStep* find_step_by_id(BTreeManager<cmStep, cmStep>& tree, const char* id);
// The steps of a step tree in its order, each with a reference under tag, taken under the tree's lock for
// reading; a walk over them re-finds each before it works on it.
std::vector<cmStep*> snapshot_steps(BTreeManager<cmStep, cmStep>& tree, const char* tag);

// Decides for each step that a scan finds whether it is taken (check_step) and what is done to a taken one
// (process_step). A selector is always a base part of a larger object and is never deleted through it.
//
// A scan result is a Vector<cmStep*> supplied by the caller; each element carries one reference on its step
// (get_ref with a null tag), which whoever consumes the vector gives back.
class ScanSteps {
  public:
    virtual int check_step(cmStep*) { return 1; }
    virtual void process_step(cmStep*) {}

    // Appends the step, with a reference, when the selector takes it; answers the insertion's index, or 0
    // when it was not taken. A null argument is fatal.
    static int update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* selector);
    // The same as an index walk callback (list and selector as the two arguments).
    static void update_list(cmStep* step, void* list, void* selector);
    static void update_context_list(cmStep* step, void* list, void* selector);

    // process_step on every element that check_step still takes and that is not TERMINATED; every
    // element's reference is given back; the elements stay in the vector.
    void process_step_list(Vector<cmStep*>* list);
    // Widens the list to whole coscheduled sets: each accepted set once, whole, where its first member
    // stood; a set with a member the selector refuses is left out whole. A list without coscheduled steps
    // is left as it is.
    void check_for_coschedule_steps(Vector<cmStep*>* list);

  protected:
    ScanSteps() = default;
    ~ScanSteps() = default;
};

// The SYSPRIO recalculation: every interval it scans all steps, keeps those whose SYSPRIO has changed and
// files each again under its new SYSPRIO. Its action runs with the configuration lock held for read.
class Rebalance : public ScanSteps, public IntervalTimer {
  public:
    ~Rebalance() override { stop(); }

    // Refuses steps that hold or are leaving machines and ended steps; while its own scan runs, takes only
    // the steps whose SYSPRIO would change.
    int check_step(cmStep* step) override;
    // Re-files the step under its new SYSPRIO. REQUIRES: "Update Queues" held for writing.
    void process_step(cmStep* step) override;
    bool lock_needed() override { return true; }
    void IntervalAction() override;

    bool recalculating() const { return recalculating_ != 0; }

  private:
    int recalculating_ = 0;
};
