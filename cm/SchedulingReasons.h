// Why a waiting step does not start: the reasons gathered while one step is scheduled. (A machine's
// rejection of a step, RejectedStepMach, lives with the reject queue in cm/cmTimedQueues.h.)
#pragma once

#include <vector>

#include "util/String.h"

// The reasons of the step being scheduled, in the order of their first appearance, each once. Only the
// negotiator thread's scheduling uses the list (it holds serverpath and "Update Queues"), so it has no lock.
class SchedulingReasons {
  public:
    static std::vector<string> reasons;

    // Appends text unless an equal text is there already.
    static void addReason(const string& text);
    // Appends every reason, in order and without separators (each carries its own line end), to out and
    // empties the list.
    static void getReport(string& out);
};
