// The preempted queues: how a Preempted or Preempt Pending step enters and leaves them, with its
// initiators on its machines and its counts in its user, group and class records.
#include "cm/queues/MachineWriteLock.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Node.h"
#include "log/Log.h"
#include "log/OxExcept.h"

namespace {

// Moves preempted steps into and out of two queues, one for steps preempted by another step and
// one for those preempted by a user. enqueue_step_preempted adds the step's initiators to its
// machines' counts and then chooses the queue by whether a preempting step id is set;
// dequeue_preempted takes the initiators off and tries both queues in turn. Entering and leaving
// must stay mirror images, since the machine, user, group and class counts are adjusted by
// increments and are not recomputed here.
constexpr const char* kSrc = "cm/Queues";
constexpr uint64_t kTraceFlag = 0x20000;

const char* sid(const cmStep* step) {
    return step->id().c_str();
}

bool backfillPolicy() {
    return QueueHost::the() && QueueHost::the()->policy() == 1;
}

bool firstNodeHasMachines(cmStep* step) {
    ContextList<Node>::cursor_t cur = nullptr;
    Node* n = step->nodes().list().next(cur);
    return n && n->machines().count() > 0;
}

// A run array whose first entry is null counts as empty too, so callers need not look at the
// entries themselves.
bool runArrayEmpty(cmStep* step) {
    const std::vector<cmMachine*>& run = step->runMachines();
    return run.empty() || !run[0];
}

// The step's initiators on each of its machines: added to the preempted-initiator counts (up) or taken
// off them; a data-staging step counts on its machines' data-staging count only.
void countInitiators(cmStep* step, bool up, const char* who, const char* fn) {
    // Going up and coming down must see the same nodes and usages to cancel out: 4 initiators
    // added on entry are taken off only if the count is still 4 on leaving. A machine without a
    // usage contributes 0.
    const bool dstg = step->isDstgStep() != 0;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        MachineWriteLock hold(m, who);
        const int n = usage ? node->initiatorCount(*usage) : 0;
        int& count = dstg ? m->preemptedDstgInitiators : m->preemptedInitiators;
        count += up ? n : -n;
        dprintfx(kTraceFlag, "%s: %s %s to %d on machine %s\n", fn,
                 dstg ? "dstg_preempted_initiators" : "preempted_initiators",
                 up ? "incremented" : "decremented", count, m->name().c_str());
    });
}

}  // namespace

void cmQueues::enqueue_step_preempted(cmStep* step) {
    static constexpr const char* kWho = "static void cm::enqueue_step_preempted(cmStep*)";
    // Only the first node is examined. If it has no machines while the run array does, the records
    // contradict each other and OXEXCEPT reports it; if both are empty, the step goes back to idle
    // before anything is counted.
    if (!firstNodeHasMachines(step)) {
        if (!runArrayEmpty(step))
            OXEXCEPT(kSrc, "No machines assigned to pending or running step %s.", sid(step));
        // Nothing of it is left to suspend or resume here: it waits again as an idle step, and its schedd,
        // which may still hold it, is told to vacate it.
        dprintfx(1, ">>>>\n");
        dprintfx(1, ">>>>\n");
        dprintfx(1, ">>>> No machines assigned to pending or running step %s; step requeued idle\n",
                 sid(step));
        dprintfx(1, ">>>>\n");
        dprintfx(1, ">>>>\n");
        // Cleared so that a later preemption starts afresh: an id left here would make this method
        // file the step as system preempted.
        step->preemptingStepId() = string();
        step->state(Step::IDLE);
        enqueue_step(step);
        if (QueueHost* host = QueueHost::the()) host->queueVacate(step, string("Oxbarrow"));
        return;
    }
    if (runArrayEmpty(step)) {
        step->increment_count();
        step->setExitCodeForDstgSteps();
    }
    countInitiators(step, true, kWho, "enqueue_step_preempted");
    // Counted as dequeue_step uncounts it: a step rebuilt here is counted as well, or its dequeue would
    // take a count it never added.
    if (backfillPolicy() && !step->resourcesReleasedByPreemption()) addRunning(step, 1);
    if (step->preemptingStepId().empty())
        enqueue_step_user_preempted(step);
    else
        enqueue_step_system_preempted(step);
}

void cmQueues::enqueue_step_system_preempted(cmStep* step) {
    dprintfx(kTraceFlag, "Step %s enqueued system preempted\n", sid(step));
    enqueue_systempreempted(step);
}

void cmQueues::enqueue_step_user_preempted(cmStep* step) {
    dprintfx(kTraceFlag, "Step %s enqueued user preempted\n", sid(step));
    enqueue_userpreempted(step);
}

void cmQueues::enqueue_systempreempted(cmStep* step) {
    // The user, group and class counts rise only after the step has entered the queue, and a step
    // already there is reported through OXEXCEPT. Records the step does not have are skipped.
    BTreeManager<cmStep, cmStep>& q = the()->systempreemptedpath;
    dprintfx(kTraceFlag, "enqueue_systempreempted:  systempreemptedpath count is %d.\n", q.count());
    if (!q.enqueue(step, nullptr)) OXEXCEPT(kSrc, "Step %s already in system preempted queue.", sid(step));
    // Makes the next update_queue_info renumber this queue, because an insertion can shift the
    // positions of the steps behind it.
    the()->markQueueDirty(kDirtySystemPreempted);
    dprintfx(kTraceFlag, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             q.count());
    UserRec* u = step->userRec();
    GroupRec* g = step->groupRec();
    if (u) ++u->sys_preempted_steps_queued;
    if (g) ++g->sys_preempted_steps_queued;
    if (AuxClassRec* a = step->userClassRec()) ++a->sys_preempted_steps_queued;
    dprintfx(kTraceFlag,
             "enqueue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
             "sys_preempted_steps_queued=%d \n",
             u ? u->sys_preempted_steps_queued : 0, g ? g->sys_preempted_steps_queued : 0);
}

void cmQueues::enqueue_userpreempted(cmStep* step) {
    BTreeManager<cmStep, cmStep>& q = the()->userpreemptedpath;
    dprintfx(kTraceFlag, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", q.count());
    // No dirty bit is set here, since update_queue_info does not walk this queue and gives its
    // steps no positions.
    if (!q.enqueue(step, nullptr)) OXEXCEPT(kSrc, "Step %s already in user preempted queue.", sid(step));
    dprintfx(kTraceFlag, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n", q.count());
    UserRec* u = step->userRec();
    GroupRec* g = step->groupRec();
    if (u) ++u->user_preempted_steps_queued;
    if (g) ++g->user_preempted_steps_queued;
    if (AuxClassRec* a = step->userClassRec()) ++a->user_preempted_steps_queued;
    dprintfx(kTraceFlag,
             "enqueue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
             "user_preempted_steps_queued=%d \n",
             u ? u->user_preempted_steps_queued : 0, g ? g->user_preempted_steps_queued : 0);
}

void cmQueues::dequeue_preempted(cmStep* step) {
    static constexpr const char* kWho = "static void cm::dequeue_preempted(cmStep*)";
    // Taken off before the queue is known, as enqueue_step_preempted counts the initiators the
    // same way for both queues. The step must therefore be in one of them; if neither has it,
    // OXEXCEPT reports it below.
    countInitiators(step, false, kWho, "dequeue_preempted");
    if (dequeue_systempreempted(step)) return;
    dprintfx(kTraceFlag, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(step)) return;
    dprintfx(kTraceFlag, "dequeue_userpreempted returned 0, step not found\n");
    OXEXCEPT(kSrc, "Step %s not found in systempreempted or userpreempted queues.", sid(step));
}

int cmQueues::dequeue_systempreempted(cmStep* step) {
    BTreeManager<cmStep, cmStep>& q = the()->systempreemptedpath;
    dprintfx(kTraceFlag, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", q.count());
    const int found = q.dequeue(step);
    dprintfx(kTraceFlag, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", found);
    dprintfx(kTraceFlag, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", q.count());
    // Nothing has been changed at this point, so dequeue_preempted can go on to the user preempted
    // queue.
    if (!found) return 0;
    the()->markQueueDirty(kDirtySystemPreempted);
    UserRec* u = step->userRec();
    GroupRec* g = step->groupRec();
    if (u) --u->sys_preempted_steps_queued;
    if (g) --g->sys_preempted_steps_queued;
    if (AuxClassRec* a = step->userClassRec()) --a->sys_preempted_steps_queued;
    dprintfx(kTraceFlag,
             "dequeue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
             "sys_preempted_steps_queued=%d \n",
             u ? u->sys_preempted_steps_queued : 0, g ? g->sys_preempted_steps_queued : 0);
    step->classQueuePosition(0);
    step->queuePosition(0);
    return 1;
}

void cmQueues::requeue_preempted_at(cmStep* step, int when) {
    // Changes the queue time while the step is out of both the group class queue and the system
    // preempted queue, since a step whose sort key changed in place might not be found again. It
    // is put back only where it was found. The step must have a group class record, which is not
    // tested.
    StepIndex& group = step->groupClassRec()->queue;
    BTreeManager<cmStep, cmStep>& path = the()->systempreemptedpath;
    const bool grouped = group.remove(step) != 0;
    const bool onPath = path.dequeue(step) != 0;
    step->setQueueTime(when);
    if (onPath) {
        // Enqueued directly and not through enqueue_systempreempted, which would raise the user,
        // group and class counts a second time.
        if (!path.enqueue(step, nullptr)) OXEXCEPT(kSrc, "Step %s already in system preempted queue.", sid(step));
        the()->markQueueDirty(kDirtySystemPreempted);
    }
    if (grouped && !group.insert(step)) OXEXCEPT(kSrc, "Step %s already in group class queue.", sid(step));
}

int cmQueues::dequeue_userpreempted(cmStep* step) {
    BTreeManager<cmStep, cmStep>& q = the()->userpreemptedpath;
    dprintfx(kTraceFlag, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", q.count());
    const int found = q.dequeue(step);
    dprintfx(kTraceFlag, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", found);
    if (!found) return 0;
    UserRec* u = step->userRec();
    GroupRec* g = step->groupRec();
    if (u) --u->user_preempted_steps_queued;
    if (g) --g->user_preempted_steps_queued;
    if (AuxClassRec* a = step->userClassRec()) --a->user_preempted_steps_queued;
    dprintfx(kTraceFlag,
             "dequeue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
             "user_preempted_steps_queued=%d \n",
             u ? u->user_preempted_steps_queued : 0, g ? g->user_preempted_steps_queued : 0);
    return 1;
}
