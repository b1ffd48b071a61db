// The preemption layer's answers to the collection and the cycle.
#include "cm/preempt/Preemption.h"

#include "cm/orders/StepOrders.h"
#include "cm/preempt/CandidateIndex.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "thread/Clock.h"

Preemption::Preemption() {
    CandidateIndex::newDaemon();
    Step::state_observer = &CandidateIndex::observe;
}

Preemption::~Preemption() {
    // The steps the index names go with the daemon.
    CandidateIndex::newDaemon();
    CandidateIndex::mine().drop();
}

void Preemption::preemptVictim(cmStep* victim, int method) {
    // A victim that is vacated, removed or held is ended through its schedd; only a suspend goes through
    // the suspend order and Preempt Pending.
    if (method == 0)
        victim->preempt_nohold();
    else
        victim->terminateByPreemptMethod(method, string("Oxbarrow"));
}

void Preemption::resumeStep(cmStep* step) {
    step->preemptingStepId() = string();
    cmQueues::dequeue_step(step);
    step->state(Step::RESUME_PENDING);
    cmQueues::enqueue_step(step);
    cmStep::SchedulingEvent& e = step->schedulingEvent();
    e.mode = 1;
    e.code = 1;
    if (e.eventTime < 0) e.eventTime = Clock::get().now();
    step->generatePreemptionLog();
    if (cmMachine* schedd = step->scheddMachine())
        schedd->queueSchedd(new ResumeJobOutboundTransaction(step->id()));
}

int Preemption::preemptedStepStartable(cmStep* step) {
    return step->preemptedStepStartable();
}
