// The configuration lock: held for read around one unit of work, for write by reconfiguration.
#pragma once

#include "thread/Semaphore.h"

// The process's configuration lock, named "Configuration" at rank kRankConfig. The process object
// installs one; without it (commands, tests) nothing holds it. Threads started through Thread::start hold
// it for read while they run, from before their function starts until it returns, unless they give it
// up; timer actions whose lock_needed() is true run holding it for read.
class SemaphoreConfig : public Semaphore {
public:
    SemaphoreConfig();
    ~SemaphoreConfig() override;

    int p() override;
    int pr() override;
    int v() override;
    using Semaphore::p;
    using Semaphore::pr;
    using Semaphore::v;

    // Holds of this lock by the calling thread.
    int held_here() const;

    // The traced forms (debug flag 0x20) with who, the caller's signature.
    // "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n" after the release.
    int v_config(const char* who);
    // "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", then
    // "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n".
    int pr_config(const char* who);
    // "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", then
    // "%s: Got Configuration write lock, (Current state is %s)\n".
    int p_config(const char* who);

    // The installed lock, or null.
    static SemaphoreConfig* process_lock();
    // Installs lock (null removes it); answers the previous one. The caller keeps ownership.
    static SemaphoreConfig* install(SemaphoreConfig* lock);
};
