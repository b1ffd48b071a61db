// Events: a code posted once and waited for.
#pragma once

#include <condition_variable>
#include <mutex>

#include "thread/Semaphore.h"

// A waitable event. The first post wins: post_ready and the destructor post only while the event is not
// posted, and a post made before anyone waits is kept until clear(). Destroying an event that nobody
// posted wakes every waiter with -1 (the destructor returns once they have left).
class Event : public SynchronizationEvent {
public:
    explicit Event(const char* name = "Event");
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Takes the event's lock for writing; when the event is not posted yet, do_post(0); releases it.
    void post_ready() override;
    // Blocks until the event is posted; answers its code. The event stays posted.
    int wait();
    int simple_wait() { return wait(); }
    // Stores code, marks the event posted and wakes the waiters. REQUIRES: lock() held by the caller.
    void do_post(int code);
    // Clears the posted mark, so that the next wait blocks until a new post. REQUIRES: lock() held.
    void clear();
    bool posted() const;
    int code() const;
    // The event's own lock (a leaf): guards the posted mark and the code.
    Semaphore& lock() { return lock_; }
    // Threads blocked in wait.
    int waiter_count() const;

private:
    Semaphore lock_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int code_ = 0;
    bool posted_ = false;
    int waiters_ = 0;
};
