// A step held with its registered machines, for the threads that send the step's record.
#pragma once

#include <vector>

#include "thread/MultiLock.h"
#include "util/Ref.h"

class cmMachine;
class cmStep;

// A step's record carries its machines' records, which their machine locks guard (a startd's report
// empties and refills a machine's parts under its lock). Machine locks rank before a step's, and the cycle
// takes a step's machines under the step's lock while it holds "Update Queues" for write; a thread that held
// a step's machines and then waited for the step outside "Update Queues" could wait for that cycle while it
// waits for those machines. So for its extent: "Update Queues" is taken for read, the registered machines of
// the step's and its nodes' lists are collected under the step's read lock, taken for read (MultiLock,
// number order) and then the step's lock in the mode asked, and "Update Queues" is let go before the caller
// writes anything (a slow peer never holds it). A step's machine lists change only under "Update Queues" for
// write and the step's lock, so the machines held are all the step's until the hold ends.
// REQUIRES: the thread holds neither "Update Queues" nor a machine's or a step's lock.
inline constexpr char kStepMachineHoldTag[] = "StepMachineHold";

class StepMachineHold {
  public:
    enum class Mode : char { kRead, kWrite };  // of the step's lock

    StepMachineHold(cmStep* step, Mode mode);
    ~StepMachineHold();
    StepMachineHold(const StepMachineHold&) = delete;
    StepMachineHold& operator=(const StepMachineHold&) = delete;

    // Whether the registered machine is one of those held.
    bool holds(const cmMachine* m) const;

    // Whether the step's or a node's list names a registered machine. REQUIRES: the step's lock held.
    static bool anyRegistered(cmStep* step);

  private:
    cmStep* step_;
    std::vector<Ref<cmMachine, kStepMachineHoldTag>> machines_;  // sorted by address
    MultiLock locks_;
};
