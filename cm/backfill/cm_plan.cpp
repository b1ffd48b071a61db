// The backfill plan kept by the daemon for one cycle: the count of top dogs and the availability space.
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/cm.h"
#include "cm/records/cmJob.h"
#include "job/StepVars.h"

bool cm::topDogCounts(cmStep* step) {
    // A coscheduled set has a top dog for each member; it counts once, through its first member.
    StepVars* vars = step->stepVars();
    if (!vars || !(vars->flags_ & StepVars::kCoschedule) || !step->cmjob()) return true;
    JobStep::step_cursor_t cur = nullptr;
    return step->cmjob()->getFirstCoscheduleStep(cur) == step;
}

int cm::countOfTopDogs() const {
    int n = 0;
    for (ResourceAllocation* a : resource_allocation_list)
        if (auto* td = dynamic_cast<TopDog*>(a); td && topDogCounts(td->step())) ++n;
    return n;
}

ClusterAvailabilityVSpace* cm::getClusterAvailabilityVSpace(cmStep* holder) {
    if (!availability_space) {
        availability_space = new ClusterAvailabilityVSpace(dynamic_cast<Hard*>(scheduler_));
        availability_space->setStep(holder);
        availability_space->initialize();
        availability_space->setStep(nullptr);
    }
    return availability_space;
}

void cm::deleteClusterAvailabilityVSpace() {
    delete availability_space;
    availability_space = nullptr;
}

void cm::setClusterAvailabilityVSpace(ClusterAvailabilityVSpace* space) {
    delete availability_space;
    availability_space = space;
}
