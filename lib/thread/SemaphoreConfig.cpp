// The configuration lock and its traced forms.
#include "thread/SemaphoreConfig.h"

#include <atomic>

#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {
constexpr uint64_t kLockFlag = D_LOCKS;
// Holds a borrowed pointer: install never deletes the lock it replaces.
std::atomic<SemaphoreConfig*> g_config_lock{nullptr};
// Read and write holds share this per-thread count. Thread::run takes one (count 1); if the
// thread's function adds another pr and leaves both, the count is 2 and run's closing loop calls v
// twice.
thread_local int t_config_holds = 0;
}  // namespace

SemaphoreConfig::SemaphoreConfig() : Semaphore("Configuration", kRankConfig) {}

SemaphoreConfig::~SemaphoreConfig() {
    SemaphoreConfig* self = this;
    // Clears the pointer only while it still names this lock, so destroying a replaced lock leaves
    // its successor installed. A failed exchange overwrites its first argument, hence the local
    // copy.
    g_config_lock.compare_exchange_strong(self, nullptr);
}

int SemaphoreConfig::p() {
    int rc = Semaphore::p();
    if (rc == 0) ++t_config_holds;
    return rc;
}

int SemaphoreConfig::pr() {
    int rc = Semaphore::pr();
    if (rc == 0) ++t_config_holds;
    return rc;
}

int SemaphoreConfig::v() {
    int rc = Semaphore::v();
    // A thread may release a hold it never counted, such as one the lock was created with; the
    // test keeps the count from going below 0.
    if (rc == 0 && t_config_holds > 0) --t_config_holds;
    return rc;
}

int SemaphoreConfig::held_here() const { return t_config_holds; }

int SemaphoreConfig::v_config(const char* who) {
    // Released first, so the trace shows the state without this hold.
    int rc = v();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 who, state(), reader_count());
    return rc;
}

int SemaphoreConfig::pr_config(const char* who) {
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", who,
                 state());
    int rc = pr();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", who,
                 state(), reader_count());
    return rc;
}

int SemaphoreConfig::p_config(const char* who) {
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", who,
                 state());
    int rc = p();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s: Got Configuration write lock, (Current state is %s)\n", who, state());
    return rc;
}

// The acquire pairs with the release in install, so a thread that sees the pointer also sees the
// constructed lock.
SemaphoreConfig* SemaphoreConfig::process_lock() { return g_config_lock.load(std::memory_order_acquire); }

SemaphoreConfig* SemaphoreConfig::install(SemaphoreConfig* lock) {
    return g_config_lock.exchange(lock, std::memory_order_acq_rel);
}
