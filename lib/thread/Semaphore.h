// Read/write locks and the base of every lock, event and timer.
#pragma once

#include "thread/LockRanks.h"

class Thread;
class SemInternal;

// Base of every lock, event and timer.
class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() = default;
    virtual void post_ready() = 0;
};

// A named, ranked read/write lock (many readers or one writer). Every operation forwards to SemInternal.
class Semaphore : public SynchronizationEvent {
public:
    Semaphore(const char* name, int rank);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post_ready() override { v(); }
    virtual int p();           // take for writing
    virtual int pr();          // take for reading
    virtual int v();           // release either
    virtual int p(Thread* t);
    virtual int pr(Thread* t);
    virtual int v(Thread* t);
    virtual int pr_promote();  // read lock that only its holder may promote
    virtual int promote();     // held promotable read lock -> write lock
    virtual int demote();      // held write lock -> read lock

    const char* name() const;
    int rank() const;
    // State text for the "LOCK:" traces and the count of shared holders.
    const char* state() const;
    int reader_count() const;
    SemInternal* internal() const { return impl_; }

private:
    SemInternal* impl_;
};
