// The backfill plan kept by the daemon for one cycle: the timed allocations and the availability space.
#include "cm/ClusterAvailabilitySpace.h"
#include "cm/ResourceAllocation.h"
#include "cm/Hard.h"
#include "cm/cm.h"
#include "cm/cmJob.h"
#include "job/StepVars.h"

namespace {
// A coscheduled set has a top dog for each member; it counts once, through its first member.
bool countsAsTopDog(cmStep* step) {
    StepVars* vars = step->stepVars();
    if (!vars || !(vars->flags_ & StepVars::kCoschedule) || !step->cmjob()) return true;
    JobStep::step_cursor_t cur = nullptr;
    return step->cmjob()->getFirstCoscheduleStep(cur) == step;
}
}  // namespace

bool cm::topDogCounts(cmStep* step) { return countsAsTopDog(step); }

int cm::countOfTopDogs() const {
    int n = 0;
    for (ResourceAllocation* a : resource_allocation_list)
        if (auto* td = dynamic_cast<TopDog*>(a); td && countsAsTopDog(td->step())) ++n;
    return n;
}

ClusterAvailabilityVSpace* cm::getClusterAvailabilityVSpace(cmStep* holder) {
    if (!availability_space_) {
        availability_space_ = std::make_unique<ClusterAvailabilityVSpace>(dynamic_cast<Hard*>(scheduler_));
        availability_space_->setStep(holder);
        availability_space_->initialize();
        availability_space_->setStep(nullptr);
    }
    return availability_space_.get();
}

void cm::deleteClusterAvailabilityVSpace() { availability_space_.reset(); }

void cm::setClusterAvailabilityVSpace(ClusterAvailabilityVSpace* space) { availability_space_.reset(space); }
