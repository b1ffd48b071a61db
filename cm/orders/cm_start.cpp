// The start of a step whose machines are chosen: Pending, dispatch time and job key, end times, the
// wall-clock queues, and the start order to its schedd.
#include <cstdint>

#include "cm/orders/StepOrders.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "config/OxConfig.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/TextFormat.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "thread/Clock.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kTimesFlag = D_NEGOTIATE;
constexpr uint64_t kScaleAcrossFlag = D_PRIO;
constexpr char kStartStepTag[] = "void cm::start_step(cmStep*)";

// base + limit as an end time: the sum in 64 bits, never past the end of time.
int end_time(int base, int limit) {
    const int64_t sum = static_cast<int64_t>(base) + limit;
    return sum > cmStep::kNever ? static_cast<int>(cmStep::kNever) : static_cast<int>(sum);
}

bool multicluster_configured() {
    OxCluster* cluster = OxConfig::this_cluster();
    return cluster && cluster->multicluster();
}

// Sets the dispatch time (and so the job key) the way the step's kind calls for.
void dispatch_at(cmStep* step, int now) {
    if (!step->scaleAcross()) {
        step->dispatched(now);
        return;
    }
    // A copy on a LOCAL cluster that takes part in scale-across starts when the main cluster asked; on any
    // other cluster a scale-across step's dispatch time is not set here.
    auto local = Ref<OxMCluster, kStartStepTag>::adopt(
        multicluster_configured() ? local_mcluster(kStartStepTag) : nullptr);
    if (!local) return;
    const bool takesPart = !local->flagIsSet(OxMCluster::kMain) && local->flagIsSet(OxMCluster::kLocal);
    local.reset();
    if (!takesPart) return;
    char buffer[kNlsTimeSize];
    dprintfx(kScaleAcrossFlag, "SA: start_and_end_time is \"%s\".\n", NLS_Time_r(buffer, now));
    ScaleAcrossStepData* data = step->scaleAcrossData();
    const int64_t requested = data ? data->_local_dispatch_time : 0;
    dprintfx(kScaleAcrossFlag, "SA: requested time is \"%s\".\n",
             requested ? NLS_Time_r(buffer, static_cast<time_t>(requested)) : "UNKNOWN");
    step->dispatched(requested);
}

}  // namespace

void start_step(cmStep* step) {
    cmQueues::the()->updateQueuesLock().assert_held(HeldFor::kWrite);
    QueueHost* host = QueueHost::the();
    const char* id = step->id().c_str();
    const bool dump = dprintf_flag_is_set(D_QUEUES);
    if (dump) {
        dprintfx(D_QUEUES, "Starting step %s\n", id);
        dprintfx(D_QUEUES, "\n");
        dprintfx(D_QUEUES, "Queues before starting step\n");
        cmQueues::show_queues(step);
        dprintfx(D_QUEUES, "\n");
    }

    const bool locked = step_lock_order::lock(step);
    cmQueues::dequeue_step(step);
    // A step already Pending keeps its state-change time: only a change is logged and stamped.
    if (step->state() != Step::PENDING) step->state(Step::PENDING);

    const int now = static_cast<int>(Clock::get().now());
    dispatch_at(step, now);
    dprintfx(kTimesFlag, "step %s dispatch time is %d\n", id, now);
    step->setSoftLimitPassed(0);

    OxLimit& limit = step->stepVars()->wallClockLimit();
    const int hard = i64toi32(limit.hard_);
    dprintfx(kTimesFlag, "Step %s hard limit is %d\n", id, hard);
    if (hard != -1) {
        const int end = end_time(now, hard);
        step->setExpectedEndTime(end);
        step->setHardLimitEndTime(end);
        dprintfx(kTimesFlag, "step %s end time is %d\n", id, end);
    }
    const int now2 = static_cast<int>(Clock::get().now());
    const int soft = i64toi32(limit.soft_);
    dprintfx(kTimesFlag, "Step %s soft limit is %d\n", id, soft);
    if (soft != -1) {
        const int end = end_time(now2, soft);
        step->setSoftLimitEndTime(end);
        dprintfx(kTimesFlag, "step %s soft limit end time is %d\n", id, end);
    }

    if (!host || host->policy() != 1) step->non_backfill_start_ = 1;
    step->start_count_++;
    if (host) host->manageWallClockQueue(step);
    // The machine list becomes the machines the nodes were given before the filing, which files the step
    // on each machine of the list (machine monitoring finds a machine's steps there), and before the start
    // order, which carries the list.
    step->refreshMachineList();
    cmQueues::enqueue_step(step);

    if (dump) {
        dprintfx(D_QUEUES, "\n");
        dprintfx(D_QUEUES, "Queues after starting step\n");
        cmQueues::show_queues(step);
        dprintfx(D_QUEUES, "\n");
    }
    step->updateOldestOXVersion();
    if (locked) step_lock_order::unlock(step);

    JobStartCommand::queueFor(step);
}
