// The central manager's job step: job keys, SYSPRIO and step times.
#include "cm/cm.h"
#include "cm/cmStep.h"
#include "job/StepVars.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

unsigned cm::createJobKey() { return job_keys_.createJobKey(); }

void cm::returnJobKey(cmStep* step, unsigned key) { job_keys_.returnJobKey(step, key); }

void cm::recordJobKey(cmStep* step, unsigned key) { job_keys_.recordJobKey(step, key); }

namespace {

// The step's hard wall-clock limit narrowed to 32 bits (seconds).
int hard_wall_clock_limit(cmStep* step) {
    StepVars* vars = step->stepVars();
    return vars ? i64toi32(vars->wall_clock_limit_.hard_) : 0;
}

}  // namespace

void cmStep::updateWallClockUsed() {
    if (!isRunningLike()) {
        wall_clock_used_ = 0;
        return;
    }
    int64_t left;
    if (state_ == PREEMPTED || state_ == RESUME_PENDING)
        left = int64_t(expected_end_time_) - suspend_time_;
    else if (clock_mode_ != 1)
        left = int64_t(expected_end_time_) - Clock::get().now();
    else
        left = int64_t(expected_end_time_) - clock_stamp_;
    wall_clock_used_ = i64toi32(int64_t(hard_wall_clock_limit(this)) - left);
}
