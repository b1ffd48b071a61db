// Why a waiting step does not start: the reasons gathered while one step is scheduled. (A machine's
// rejection of a step, RejectedStepMach, lives with the reject queue in cm/cmTimedQueues.h.)
#pragma once

#include <deque>
#include <string_view>
#include <unordered_set>

#include "util/String.h"

// The reasons of the step being scheduled, in the order of their first appearance, each once. Only the
// negotiator thread's scheduling uses the list (it holds serverpath and "Update Queues"), so it has no lock.
// A step on a large cluster collects a reason per machine, so the "each once" test is a hash look-up.
class SchedulingReasons {
  public:
    // Appends text unless an equal text is there already.
    static void addReason(const string& text);
    static void addReason(string&& text);
    // Appends every reason, in order and without separators (each carries its own line end), to out and
    // empties the list.
    static void getReport(string& out);
    static void clear();
    // The reasons in order of their first appearance.
    static const std::deque<string>& list() { return reasons_; }

  private:
    // A deque keeps each text where it is, so the set can look at it without a copy.
    static std::deque<string> reasons_;
    static std::unordered_set<std::string_view> seen_;
};
