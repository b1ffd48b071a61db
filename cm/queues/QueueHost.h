// What the queues layer asks of the layers above it, so that it need not know them: the daemon object
// implements it and installs it while it exists. The layers between the queues and the daemon ask the same
// through it.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/records/cmMachine.h"
#include "util/Installed.h"
#include "util/Ref.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class cmStep;
class cmTlManager;

// The tag of the references that the machine collections hand out.
inline constexpr char kCollectMachinesTag[] = "cm::collectMachines";
using CollectedMachine = Ref<cmMachine, kCollectMachinesTag>;

// the()'s null means queues used outside a daemon; each caller then does what its comment says.
class QueueHost : public Installed<QueueHost> {
  public:
    // The policy in force: 0 hold-and-defer, 1 backfill, 2 the external scheduler; -1 before one is made.
    virtual int policy() const = 0;
    // The policy's wall-clock rule for the step (Scheduler::manage_wallclockqueue); nothing before a policy
    // is made.
    virtual void manageWallClockQueue(cmStep* step) = 0;
    // The cycle delay in force (seconds; 0 or less: no timed cycles).
    virtual int maxCycleDelay() = 0;
    // Asks for a negotiation cycle at once (cm::requestNegotiation); marks one wanted.
    virtual void requestCycle() = 0;
    virtual void wantCycle() = 0;
    // A step of a fast-path class has arrived: the backfill dispatch may be interrupted for it.
    virtual void setFastPathArrived() = 0;
    // Asks for a cycle when one is wanted; without timed cycles it runs the pending work itself
    // (cm::tapNegotiatorThread).
    virtual void tapNegotiatorThread() = 0;
    // The hold-and-defer pass's: the starters a gathering step holds are given back
    // (cm::release_held_starters). REQUIRES: as that.
    virtual void releaseHeldStarters(cmStep* step, bool keepMachines) = 0;
    // The step's orders to its schedd: it is eligible since t (cmStep::eligible); it will not run
    // (JOB_NOTRUN, on the schedd machine's queue; false when the order could not be made).
    virtual void stepEligible(cmStep* step, int64_t t) = 0;
    virtual bool queueNotRun(cmMachine* schedd, cmStep* step) = 0;
    // The schedd is to vacate the step, which stays queued there (JOB_VACATE, mode 1, by who).
    virtual void queueVacate(cmStep* step, const string& who) = 0;
    // The wall-clock order to the startd of the step's first machine (STEP_LIMIT, hard or soft limit);
    // false when the order could not be made.
    virtual bool queueStepLimit(cmMachine* startd, const string& stepId, bool hard) = 0;
    // The backfill scheduler's data-staging dependency: 1 when the step is to be counted now.
    virtual int evaluateDstgDependency(cmStep* step) = 0;
    // The machine records that are current in the configuration, in name order, each with a reference.
    // Takes the configuration lock for read unless the calling thread holds it.
    virtual std::vector<CollectedMachine> currentMachines() = 0;
    // The backfill books' idle-machine count (the policy's), which a real charge or give-back moves; null
    // before a policy is made.
    virtual ResourceAmount<int>* idleMachines() = 0;
    // A distributed copy of a scale-across step was filed here: its arrival goes to the MAIN's central
    // manager (StepArrived).
    virtual void stepArrived(const string& stepId) { (void)stepId; }
    // The Torusline bridge manager, which counts the Torusline steps queued; null unless Torusline is on.
    virtual cmTlManager* tlManager() { return nullptr; }

  protected:
    ~QueueHost() = default;
};
