// A step's preemption: the suspend order and Preempt Pending, the release of a preempted step's resources,
// the lending of its adapter windows, a starting preemptor dropped, a user's un-preemption.
#include "cm/records/cmStep.h"

void cmStep::preempt_nohold() {}
