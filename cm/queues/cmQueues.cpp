// The queues layer's object: its trees and locks, and the "Update Queues" lock with its traces.
#include "cm/queues/cmQueues.h"

#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {
constexpr uint64_t kLockFlag = D_LOCKS;
}  // namespace

// Queues not listed here take their order, name and rank from the initialisers in the header.
cmQueues::cmQueues()
    : update_queues_lock_("Update Queues", kRankUpdateQueues),
      new_jobs_list_lock_("new_jobs_list", kRankNewJobsList),
      queue_dirty_flags_lock_("queue_dirty_flags", kRankLeaf),
      global_steppath(step_id_compare, "global_steppath", kRankGlobalSteppath),
      jobpath(job_id_compare, "jobpath", kRankJobpath) {}

cmQueues::~cmQueues() {
    // Runs before any member is destroyed, so the object is uninstalled while its trees and locks
    // still exist.
    remove(this);
}

void cmQueues::lockQueues(const char* who) {
    // Traced before p() may block: a request without its "acquired" line shows who is still
    // waiting.
    dprintfx(kLockFlag, " LOCK: Update Queues lock requested for %s\n", who);
    update_queues_lock_.p();
    dprintfx(kLockFlag, " LOCK: Update Queues lock was acquired for %s\n", who);
}

void cmQueues::unlockQueues(const char* who) {
    update_queues_lock_.v();
    // Traced after v(), so another thread's "acquired" line can precede this one in the log.
    dprintfx(kLockFlag, " LOCK: Queues lock was released for %s\n", who);
}
