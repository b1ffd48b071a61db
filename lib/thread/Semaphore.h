// Read/write locks and counting semaphores, the base of every lock, event and timer, and the traced forms.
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

// What Semaphore::assert_held expects of the calling thread's hold.
enum class HeldFor : char {
    kRead,    // for read (a read_to_promote hold counts)
    kWrite,   // for write
    kEither,  // either
};

enum sem_type {
    SEM_READ_WRITE = 0,  // many readers or one writer
    SEM_COUNTING = 1,    // a count of units: p takes one (waiting at 0), v gives one back
};

// A named, ranked read/write lock (many readers or one writer). Every operation forwards to SemInternal.
// Results: 0 done, -1 refused (a release of a lock that is not held, a promote without a promotable read
// lock, or a Semaphore without implementation). Writers are preferred over new readers, except that a
// thread that already holds the lock for read may take it for read again.
class Semaphore : public SynchronizationEvent {
public:
    // A free read/write lock.
    Semaphore(const char* name, int rank);
    // Read/write: value 1 is free, value 0 starts held for write, count > 0 starts held for read by that
    // many holders; such starting holds belong to no thread and any thread's v releases them.
    // Counting: starts with value units; never rank-checked.
    Semaphore(const char* name, int rank, int value, int count, sem_type type = SEM_READ_WRITE);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post_ready() override { v(); }
    virtual int p();           // take for writing
    virtual int pr();          // take for reading
    virtual int v();           // release either
    virtual int p(Thread* t);  // the same on behalf of thread t (recorded as t's hold)
    virtual int pr(Thread* t);
    virtual int v(Thread* t);
    virtual int pr_promote();  // read lock that only its holder may promote (one such holder at a time)
    virtual int promote();     // held promotable read lock -> write lock
    virtual int demote();      // held write lock -> promotable read lock

    const char* name() const;
    int rank() const;
    // State text for the "LOCK:" traces and the count of shared holders; a derived lock that keeps its
    // own state reports it here.
    virtual const char* state() const;
    virtual int reader_count() const;
    SemInternal* internal() const { return impl_; }

    // With OX_LOCK_CHECK, aborts naming the lock and the thread unless the calling thread holds it in
    // mode. A hold that belongs to no thread (a lock created held) satisfies it, as do an exempt lock, a
    // counting semaphore and a lock without implementation. Without OX_LOCK_CHECK it does nothing.
    void assert_held(HeldFor mode = HeldFor::kEither) const;

    // Whether the calling thread holds the lock in mode (recorded holds only: a lock created held, an
    // exempt lock and a counting semaphore answer false).
    bool held_by_me(HeldFor mode = HeldFor::kEither) const;

    // While on, the lock belongs to an object that no other thread can reach yet: it is neither
    // checked against the lock order nor recorded as held.
    void set_rank_exempt(bool on);

    // The operations with the standard "LOCK:" trace lines (debug flag 0x20) around them; who is the
    // caller's signature, such as "virtual void QueryClassesInboundTransaction::do_command()".
    int p_traced(const char* who);
    int pr_traced(const char* who);
    int v_traced(const char* who);

protected:
    // No implementation: every operation answers -1 (for derived locks that keep their own state).
    Semaphore() : impl_(nullptr) {}

private:
    SemInternal* impl_;
};
