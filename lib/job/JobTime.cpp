// The data model's reading of the time.
#include "job/JobTime.h"

#include <atomic>

namespace {

time_t system_now() { return ::time(nullptr); }

std::atomic<JobTimeHook> g_hook{nullptr};

}  // namespace

time_t job_now() {
    JobTimeHook hook = g_hook.load(std::memory_order_acquire);
    return hook ? hook() : system_now();
}

JobTimeHook set_job_time_hook(JobTimeHook hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }
