// Why a waiting step does not start: the reasons gathered while one step is scheduled, and the record of
// one machine's rejection of a step.
#pragma once

#include <sys/time.h>

#include <vector>

#include "util/String.h"

class cmMachine;
class cmStep;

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

// One machine's rejection of one step, kept by the step and by the reject queue until its time stamp
// passes. The record holds a reference on the step (none on the machine).
class RejectedStepMach {
  public:
    RejectedStepMach(cmStep* step, cmMachine* machine);
    virtual ~RejectedStepMach();
    RejectedStepMach(const RejectedStepMach&) = delete;
    RejectedStepMach& operator=(const RejectedStepMach&) = delete;

    cmStep* step() const { return step_; }
    cmMachine* machine() const { return machine_; }
    // Zero until the reject queue stamps the record with the time at which it leaves the queue.
    const timeval& timestamp() const { return timestamp_; }
    void set_timestamp(const timeval& t) { timestamp_ = t; }

  private:
    cmStep* step_;
    cmMachine* machine_;
    timeval timestamp_{0, 0};
};
