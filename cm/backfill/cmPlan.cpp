// The backfill plan kept by the daemon from cycle to cycle: the count of top dogs, the availability space
// and the fast-path interrupt.
#include "cm/backfill/cmPlan.h"

#include "cm/backfill/BackfillHost.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"

cmPlan::~cmPlan() {
    remove(this);
}

bool cmPlan::fastPathInterruptDue() const {
    const BackfillHost* host = BackfillHost::the();
    return fastpath_interruptible && host && host->fastPathArrived();
}

bool cmPlan::topDogCounts(cmStep* step) {
    // A coscheduled set has a top dog for each member; it counts once, through its first member.
    StepVars* vars = step->stepVars();
    if (!vars || !(vars->flags_ & StepVars::kCoschedule) || !step->cmjob()) return true;
    JobStep::step_cursor_t cur = nullptr;
    return step->cmjob()->getFirstCoscheduleStep(cur) == step;
}

int cmPlan::countOfTopDogs() const {
    int n = 0;
    for (ResourceAllocation* a : resource_allocation_list)
        if (auto* td = dynamic_cast<TopDog*>(a); td && topDogCounts(td->step())) ++n;
    return n;
}

ClusterAvailabilityVSpace* cmPlan::getClusterAvailabilityVSpace(cmStep* holder) {
    if (!availability_space) {
        availability_space = new ClusterAvailabilityVSpace(dynamic_cast<Hard*>(Scheduler::current()));
        availability_space->setStep(holder);
        availability_space->initialize();
        availability_space->setStep(nullptr);
    }
    return availability_space;
}

void cmPlan::deleteClusterAvailabilityVSpace() {
    delete availability_space;
    availability_space = nullptr;
}

void cmPlan::setClusterAvailabilityVSpace(ClusterAvailabilityVSpace* space) {
    delete availability_space;
    availability_space = space;
}
