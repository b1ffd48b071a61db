// Stand-ins for the step operations the queues call whose own code has not landed yet (the completed and
// terminated branches of enqueue_step, the eligibility order).
// This file goes when the step's own code is merged: each definition here is replaced there.
#include "cm/ClassRec.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"

// Stand-in: the completed queue and the uncounting only; machines, return codes and the job are not told.
int cm::enqueue_step_completed(cmStep* step, int) {
    if (step->state() == Step::COMPLETED && step->enqueueState() == Step::COMPLETED) return 1;
    step->setRunMachineCount(0);
    if (step->marks() & cmStep::kMarkQueued) step->dequeue_usergroup();
    if (!enqueue_completed(step)) OXEXCEPT("cm/cmStep", "Step %s already in completed queue.", step->id().c_str());
    if (step->marks() & cmStep::kMarkQueued) {
        add_to_user(step);
    } else {
        step->setStepFlag(cmStep::kNotQueuedMask, false);
        check_maxrunning(step);
    }
    return 0;
}

// Stand-in: the step leaves its user and group queues and counts; the schedd tree, machines, transactions
// and the job are left to the step's own code.
void cm::enqueue_step_terminated(cmStep* step) {
    step->get_ref("cm::enqueue_step_terminated");
    if (step->marks() & cmStep::kMarkQueued) {
        step->dequeue_usergroup();
        unqueue_step(step);
    } else if (step->userClassRec()) {
        step->dequeue_usergroup_notqueued();
    }
    if (step->userRec()) step->userRec()->total_steps--;
    if (step->groupRec()) step->groupRec()->total_steps--;
    step->rel_ref("cm::enqueue_step_terminated");
}

// Stand-in: the time is stored; the schedd is not told.
void cmStep::eligible(int64_t t) { eligibility_time_ = t; }
