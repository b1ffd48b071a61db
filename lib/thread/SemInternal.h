// Lock state behind every Semaphore, and the per-thread record of the locks a thread holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "thread/Semaphore.h"

class SemInternal;

enum class LockMode : char { kRead, kPromotable, kWrite };

// The locks one thread holds, in the order it took them. Only its own thread and the holders of a
// SemInternal mutex (releasing on its behalf) touch it, always under mutex_.
class ThreadLocks {
public:
    struct Held {
        SemInternal* sem;
        LockMode mode;
    };

    // The calling thread's record (made on first use).
    static ThreadLocks* current();
    static const std::shared_ptr<ThreadLocks>& current_shared();
    // Makes locks the calling thread's record (a new thread adopts the one its Thread object carries).
    static void adopt(std::shared_ptr<ThreadLocks> locks);

    // Name used in the checker's messages.
    void set_name(const char* name);
    std::string name() const;

    // Aborts when taking sem in mode would break the lock order or deadlock on this thread's own hold.
    // Locks of equal rank held together are checked against the order in which they were first held
    // together (by any thread): the reverse aborts. A no-op unless built with OX_LOCK_CHECK.
    void check_acquire(SemInternal* sem, LockMode mode) const;
    bool holds_for_read(const SemInternal* sem) const;
    // Whether this record holds sem in mode.
    bool holds(const SemInternal* sem, HeldFor mode) const;
    void add(SemInternal* sem, LockMode mode);
    void change(SemInternal* sem, LockMode from, LockMode to);
    // Removes the last hold of sem; false when there is none.
    bool remove(SemInternal* sem);
    size_t held_count() const;

    // Pairs of equal-rank locks whose order the checker has recorded (0 without OX_LOCK_CHECK).
    static size_t ordered_pair_count();

    // While one lives, the calling thread takes locks through the index-order helper (MultiLock): the
    // order it records between equal-rank locks is their index order, and a reverse is reported as a
    // break of that order.
    class IndexOrder {
    public:
        IndexOrder();
        ~IndexOrder();
        IndexOrder(const IndexOrder&) = delete;
        IndexOrder& operator=(const IndexOrder&) = delete;
    };

private:
    mutable std::mutex mutex_;
    std::string name_;
    std::vector<Held> held_;
};

class SemInternal {
public:
    SemInternal(const char* name, int rank, int value, int count, sem_type type);
    ~SemInternal();
    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;

    // who: the thread the hold is recorded for (Semaphore passes the calling thread's record).
    using Who = std::shared_ptr<ThreadLocks>;
    int p(const Who& who);
    int pr(const Who& who);
    int v(const Who& who);
    int pr_promote(const Who& who);
    int promote(const Who& who);
    int demote(const Who& who);

    const char* state() const;
    int reader_count() const;
    // Threads waiting to write or to promote.
    int waiting_writers() const;

    const std::string& name() const { return name_; }
    int rank() const { return rank_; }
    bool counting() const { return type_ == SEM_COUNTING; }
    void set_exempt(bool on);
    bool exempt() const;
    // See Semaphore::assert_held; who is the thread record to look in.
    void assert_held(const ThreadLocks* who, HeldFor mode) const;
    // Set once the lock has an entry in the equal-rank order graph, which its destructor then clears.
    void set_ordered() { ordered_.store(true, std::memory_order_relaxed); }

private:
    struct Reader {
        std::shared_ptr<ThreadLocks> who;  // null: a starting hold that belongs to no thread
        bool promotable;
    };

    // REQUIRES: mutex_ held.
    bool is_reader_locked(const ThreadLocks* who) const;
    int take_unit();
    // A refused operation: aborts with OX_LOCK_CHECK, else answers -1.
    int misuse(const char* what) const;

    const std::string name_;
    const int rank_;
    const sem_type type_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> exempt_{false};
    std::atomic<bool> ordered_{false};
    // Read/write state.
    bool writer_held_ = false;
    std::shared_ptr<ThreadLocks> writer_;  // null while anonymous or free
    std::vector<Reader> readers_;
    const ThreadLocks* promoter_ = nullptr;  // holder of the promotable read (or of its promoted write)
    int waiting_writers_ = 0;
    // Counting state.
    int value_ = 0;
};
