// Read/write locks: the lock state, the per-thread hold records, the order checker and the traced forms.
#include "thread/Semaphore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/SemInternal.h"
#include "thread/Thread.h"

namespace {

// Implements read/write and counting locks with a mutex and a condition variable for each. A
// read/write hold is noted twice: the lock's writer and reader entries decide who waits, while the
// thread's ThreadLocks lists it for the order checker and held_by_me. Taking a lock runs
// check_acquire, waits, and then updates both under the lock's mutex; v undoes both and wakes the
// waiters. Where the two mutexes nest, the lock's comes first and the ThreadLocks one second. With
// OX_LOCK_CHECK, a graph shared by all threads also remembers the order of equal-rank locks.
constexpr uint64_t kLockFlag = D_LOCKS;

#ifdef OX_LOCK_CHECK
const char* mode_text(LockMode m) {
    switch (m) {
        case LockMode::kRead: return "read";
        case LockMode::kPromotable: return "read_to_promote";
        case LockMode::kWrite: return "write";
    }
    return "?";
}

const char* held_text(HeldFor m) {
    switch (m) {
        case HeldFor::kRead: return "read";
        case HeldFor::kWrite: return "write";
        case HeldFor::kEither: return "read or write";
    }
    return "?";
}

[[noreturn]] void lock_abort(const std::string& text) {
    // Straight to standard error: the log printer may itself be behind a lock.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // The log comes last: should it block, the text is already on standard error.
    dprintfx(1, "%s\n", text.c_str());
    std::abort();
}

// The order in which two locks of equal rank were first held together, by any thread, keyed by lock
// identity. A lock's entries go with it, so that a new lock at the same address starts with none.
class OrderGraph {
public:
    struct Seen {
        bool before;       // the keyed lock was held when the partner was taken
        bool index_order;  // recorded by the index-order helper
    };

    // Notes that held was held while taken was taken; answers the earlier record of the reverse, if any.
    std::optional<Seen> note(SemInternal* held, SemInternal* taken, bool index_order) {
        std::lock_guard<std::mutex> l(mutex_);
        // Holding A while taking B stores B under A with before true, and A under B with before
        // false. Holding B while taking A later finds the true entry and answers it as the
        // reverse; taking B under A again finds the false one and passes. The first order seen
        // stands.
        auto& of_taken = partners_[taken];
        auto it = of_taken.find(held);
        if (it != of_taken.end()) {
            if (it->second.before) return it->second;
            return std::nullopt;
        }
        of_taken.emplace(held, Seen{false, index_order});
        partners_[held].emplace(taken, Seen{true, index_order});
        // The marks tell each lock's destructor to call forget; a lock that was never paired is
        // spared the shared mutex.
        held->set_ordered();
        taken->set_ordered();
        return std::nullopt;
    }

    void forget(const SemInternal* sem) {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = partners_.find(sem);
        if (it == partners_.end()) return;
        // A pair is stored under both locks, so it is also removed from each partner, and a
        // partner left with no pairs goes as well. A lock is never its own partner, so these
        // erasures do not touch the map being walked.
        for (const auto& [partner, seen] : it->second) {
            auto p = partners_.find(partner);
            if (p == partners_.end()) continue;
            p->second.erase(sem);
            if (p->second.empty()) partners_.erase(p);
        }
        partners_.erase(sem);
    }

    size_t pair_count() {
        std::lock_guard<std::mutex> l(mutex_);
        size_t n = 0;
        for (const auto& [sem, partners] : partners_) n += partners.size();
        // Each pair was counted from both sides: A and B held together give n = 2 and the answer
        // 1.
        return n / 2;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const SemInternal*, std::unordered_map<const SemInternal*, Seen>> partners_;
};

OrderGraph& order_graph() {
    static auto* graph = new OrderGraph;  // outlives the locks that static destructors still free
    return *graph;
}

// A depth, not a flag, so that leaving an inner IndexOrder scope does not end the outer one.
thread_local int t_index_order = 0;
#endif

}  // namespace

// ---- ThreadLocks ----

namespace {

// The calling thread's record. Once the thread's own thread_locals are gone (static destructors at exit
// still take locks), every lock operation uses one shared record instead.
struct LocksHolder {
    std::shared_ptr<ThreadLocks> locks;
    ~LocksHolder();
};
// Has no destructor, so it can still be read after t_locks has been destroyed.
thread_local bool t_locks_gone = false;
thread_local LocksHolder t_locks;
LocksHolder::~LocksHolder() { t_locks_gone = true; }

const std::shared_ptr<ThreadLocks>& teardown_locks() {
    // Never freed, so a static destructor that takes a lock late in the exit still finds a record.
    static auto* locks = new std::shared_ptr<ThreadLocks>(std::make_shared<ThreadLocks>());
    return *locks;
}

}  // namespace

const std::shared_ptr<ThreadLocks>& ThreadLocks::current_shared() {
    // Tested before t_locks is touched, since its pointer is gone once the holder has been
    // destroyed.
    if (t_locks_gone) return teardown_locks();
    if (!t_locks.locks) t_locks.locks = std::make_shared<ThreadLocks>();
    return t_locks.locks;
}

void ThreadLocks::adopt(std::shared_ptr<ThreadLocks> locks) {
    // Holds listed in the replaced record are not carried over. A null pointer makes
    // current_shared create a fresh record at its next call.
    if (!t_locks_gone) t_locks.locks = std::move(locks);
}

ThreadLocks* ThreadLocks::current() { return current_shared().get(); }

void ThreadLocks::set_name(const char* name) {
    std::lock_guard<std::mutex> l(mutex_);
    name_ = name ? name : "";
}

std::string ThreadLocks::name() const {
    std::lock_guard<std::mutex> l(mutex_);
    if (!name_.empty()) return name_;
    return "tid " + std::to_string(static_cast<long>(::gettid()));
}

void ThreadLocks::check_acquire(SemInternal* sem, LockMode mode) const {
#ifdef OX_LOCK_CHECK
    // A problem is only worded inside the block and reported after it, because name() takes mutex_
    // again and a std::mutex cannot be locked twice by one thread.
    std::string problem;
    std::vector<SemInternal*> peers;  // held locks of the same rank
    bool again = false;                // reading again: never waits, so it orders nothing
    {
        std::lock_guard<std::mutex> l(mutex_);
        // The one exception to rising rank (LockRanks.h): a machine's lock under locks ranked up to a
        // step's, while this thread holds "Update Queues" for write; several machines only in index order.
        bool queues_written = false;
        bool machine_held = false;
        // A first pass over all holds, because the exception depends on locks that may stand later
        // in held_ than the one being compared.
        for (const Held& h : held_) {
            if (h.sem->rank() == kRankUpdateQueues && h.mode == LockMode::kWrite) queues_written = true;
            if (h.sem->rank() == kRankMachine) machine_held = true;
        }
        for (const Held& h : held_) {
            if (h.sem == sem) {
                // Reading again is fine; reading under one's own read_to_promote hold would leave its
                // promote waiting for that second hold forever.
                if (mode == LockMode::kRead && h.mode == LockMode::kRead) {
                    again = true;
                    continue;
                }
                // A write request under this thread's own read hold, for example, would wait for
                // readers_ to empty while the thread itself keeps an entry there.
                problem = "Lock misuse: taking \"" + sem->name() + "\" for " + mode_text(mode) +
                          " while holding \"" + h.sem->name() + "\" for " + mode_text(h.mode);
                break;
            }
            // An unordered lock on either side ends the order checks for this pair, but the
            // same-lock test above has still been made.
            if (sem->rank() == kRankUnordered || h.sem->rank() == kRankUnordered) continue;
            // Asked before the ranks are compared, so that a pair needing "Update Queues" is
            // refused even when its ranks rise.
            if (!queues_written && lock_needs_update_queues(sem->rank(), h.sem->rank())) {
                problem = "Lock order violation: taking \"" + sem->name() + "\" while holding \"" +
                          h.sem->name() + "\" without \"Update Queues\" held for write";
                break;
            }
            if (sem->rank() < h.sem->rank() && lock_order_excepted(sem->rank(), h.sem->rank())) {
                if (!queues_written) {
                    problem = "Lock order violation: taking \"" + sem->name() + "\" (rank " +
                              std::to_string(sem->rank()) + ") while holding \"" + h.sem->name() + "\" (rank " +
                              std::to_string(h.sem->rank()) + ") without \"Update Queues\" held for write";
                    break;
                }
                if (machine_held && t_index_order == 0) {
                    problem = "Lock order violation: taking \"" + sem->name() + "\" while holding \"" +
                              h.sem->name() + "\" and another machine's lock outside MultiLock";
                    break;
                }
                // Skips the plain rank test below, which would refuse this falling pair.
                continue;
            }
            // Ranks may rise or stay equal. With a lock of rank 5 held, rank 4 is refused here,
            // rank 9 passes, and rank 5 makes the held lock a peer whose order the graph decides.
            if (sem->rank() < h.sem->rank()) {
                problem = "Lock order violation: taking \"" + sem->name() + "\" (rank " +
                          std::to_string(sem->rank()) + ") while holding \"" + h.sem->name() + "\" (rank " +
                          std::to_string(h.sem->rank()) + ")";
                break;
            }
            // A lock read several times is in held_ once for each hold, but needs only one entry
            // among the peers.
            if (sem->rank() == h.sem->rank() && std::find(peers.begin(), peers.end(), h.sem) == peers.end())
                peers.push_back(h.sem);
        }
    }
    if (again) peers.clear();
    if (problem.empty()) {
        // After mutex_ is released: the graph lock, shared by every thread, is never taken under it.
        const bool index_order = t_index_order > 0;
        for (SemInternal* held : peers) {
            std::optional<OrderGraph::Seen> earlier = order_graph().note(held, sem, index_order);
            if (!earlier) continue;
            problem = "Lock order inversion: taking \"" + sem->name() + "\" while holding \"" + held->name() +
                      "\" (both rank " + std::to_string(sem->rank()) + "), but \"" + sem->name() +
                      "\" was held when \"" + held->name() + "\" was taken before";
            if (earlier->index_order) problem += " (their index order)";
            if (index_order) problem += "; taken now in index order";
            break;
        }
    }
    if (!problem.empty()) lock_abort(problem + " in thread " + name());
#else
    (void)sem;
    (void)mode;
#endif
}

size_t ThreadLocks::ordered_pair_count() {
#ifdef OX_LOCK_CHECK
    return order_graph().pair_count();
#else
    return 0;
#endif
}

ThreadLocks::IndexOrder::IndexOrder() {
#ifdef OX_LOCK_CHECK
    ++t_index_order;
#endif
}

ThreadLocks::IndexOrder::~IndexOrder() {
#ifdef OX_LOCK_CHECK
    --t_index_order;
#endif
}

bool ThreadLocks::holds(const SemInternal* sem, HeldFor mode) const {
    std::lock_guard<std::mutex> l(mutex_);
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
        if (h.sem != sem) return false;
        if (mode == HeldFor::kEither) return true;
        // Compares only whether each side is a write, so a promotable hold satisfies kRead and
        // fails kWrite.
        return (h.mode == LockMode::kWrite) == (mode == HeldFor::kWrite);
    });
}

bool ThreadLocks::holds_for_read(const SemInternal* sem) const {
    std::lock_guard<std::mutex> l(mutex_);
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Held& h) { return h.sem == sem && h.mode != LockMode::kWrite; });
}

void ThreadLocks::add(SemInternal* sem, LockMode mode) {
    std::lock_guard<std::mutex> l(mutex_);
    held_.push_back({sem, mode});
}

void ThreadLocks::change(SemInternal* sem, LockMode from, LockMode to) {
    std::lock_guard<std::mutex> l(mutex_);
    // Looks from the newest hold back. Finding none changes nothing, which is what happens for a
    // hold taken while the lock was exempt, as such holds are never added.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (it->sem == sem && it->mode == from) {
            it->mode = to;
            return;
        }
    }
}

bool ThreadLocks::remove(SemInternal* sem) {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (it->sem == sem) {
            // base() of a reverse iterator points one element past it, so the iterator is advanced
            // first to erase the very entry found.
            held_.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

size_t ThreadLocks::held_count() const {
    std::lock_guard<std::mutex> l(mutex_);
    return held_.size();
}

// ---- SemInternal ----

SemInternal::SemInternal(const char* name, int rank, int value, int count, sem_type type)
    : name_(name ? name : ""), rank_(rank), type_(type) {
    // For a counting lock value is the number of free units, with negatives taken as 0. Otherwise
    // count comes first: value 0 with count 2 starts with two read holds that belong to no thread,
    // value 0 with count 0 starts held for write by no thread, and value 1 with count 0 starts
    // free.
    if (type_ == SEM_COUNTING) {
        value_ = value > 0 ? value : 0;
        return;
    }
    if (count > 0) {
        readers_.assign(static_cast<size_t>(count), Reader{nullptr, false});
    } else if (value <= 0) {
        writer_held_ = true;
    }
}

SemInternal::~SemInternal() {
    // A lock destroyed while held leaves no record behind in its holders.
    if (writer_) writer_->remove(this);
    for (Reader& r : readers_)
        if (r.who) r.who->remove(this);
#ifdef OX_LOCK_CHECK
    if (ordered_.load(std::memory_order_relaxed)) order_graph().forget(this);
#endif
}

// Looked up at each acquisition, so a change affects later ones; holds already listed stay until
// they are released.
void SemInternal::set_exempt(bool on) { exempt_.store(on, std::memory_order_relaxed); }

bool SemInternal::exempt() const { return exempt_.load(std::memory_order_relaxed); }

int SemInternal::misuse(const char* what) const {
#ifdef OX_LOCK_CHECK
    lock_abort(std::string("Lock misuse: ") + what + " \"" + name_ + "\" in thread " + ThreadLocks::current()->name());
#else
    (void)what;
    return -1;
#endif
}

void SemInternal::assert_held(const ThreadLocks* who, HeldFor mode) const {
#ifdef OX_LOCK_CHECK
    // A counting lock keeps no owners and an exempt lock lists no new holds, so there is nothing
    // to check either against.
    if (type_ == SEM_COUNTING || exempt() || who->holds(this, mode)) return;
    {
        std::lock_guard<std::mutex> l(mutex_);
        const bool anonymous_write = writer_held_ && !writer_;
        const bool anonymous_read =
            std::any_of(readers_.begin(), readers_.end(), [](const Reader& r) { return !r.who; });
        // A starting hold belongs to nobody and therefore counts for whoever asks: a write one
        // satisfies kWrite and kEither, a read one kRead and kEither.
        if ((mode != HeldFor::kRead && anonymous_write) || (mode != HeldFor::kWrite && anonymous_read)) return;
    }
    // Built after the block above has released mutex_, because state() locks it again.
    lock_abort("Lock not held: \"" + name_ + "\" must be held for " + held_text(mode) + " in thread " +
               who->name() + " (it is " + state() + ")");
#else
    (void)who;
    (void)mode;
#endif
}

bool SemInternal::is_reader_locked(const ThreadLocks* who) const {
    // Compares addresses, so a null who would match the starting holds.
    return std::any_of(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.who.get() == who; });
}

int SemInternal::take_unit() {
    std::unique_lock<std::mutex> l(mutex_);
    // The condition is tested again after each wakeup, since v wakes all waiters and another may
    // already have taken the unit. For a counting lock p, pr and pr_promote all end here, and no
    // thread record is touched.
    cv_.wait(l, [&] { return value_ > 0; });
    --value_;
    return 0;
}

int SemInternal::p(const Who& who) {
    if (type_ == SEM_COUNTING) return take_unit();
    // Runs before the wait, so that with OX_LOCK_CHECK a deadlock on the thread's own hold is
    // reported instead of entered.
    if (!exempt()) who->check_acquire(this, LockMode::kWrite);
    std::unique_lock<std::mutex> l(mutex_);
    // From here on pr and pr_promote hold back threads that do not read this lock yet, so a steady
    // stream of readers cannot starve the writer.
    ++waiting_writers_;
    cv_.wait(l, [&] { return !writer_held_ && readers_.empty(); });
    --waiting_writers_;
    writer_held_ = true;
    // The shared pointer keeps the holder's record alive until the release, even if its thread
    // ends first.
    writer_ = who;
    if (!exempt()) who->add(this, LockMode::kWrite);
    return 0;
}

int SemInternal::pr(const Who& who) {
    if (type_ == SEM_COUNTING) return take_unit();
    if (!exempt()) who->check_acquire(this, LockMode::kRead);
    std::unique_lock<std::mutex> l(mutex_);
    // A thread that reads already passes the waiting writers. They wait for its first hold to go,
    // so making it queue behind them would leave both sides waiting forever.
    cv_.wait(l, [&] { return !writer_held_ && (waiting_writers_ == 0 || is_reader_locked(who.get())); });
    readers_.push_back({who, false});
    if (!exempt()) who->add(this, LockMode::kRead);
    return 0;
}

int SemInternal::pr_promote(const Who& who) {
    if (type_ == SEM_COUNTING) return take_unit();
    if (!exempt()) who->check_acquire(this, LockMode::kPromotable);
    std::unique_lock<std::mutex> l(mutex_);
    // Only one promotable hold exists at a time: two threads in promote would each wait for the
    // other's read entry to go. Plain readers may still share the lock with it.
    cv_.wait(l, [&] {
        return !writer_held_ && promoter_ == nullptr && (waiting_writers_ == 0 || is_reader_locked(who.get()));
    });
    readers_.push_back({who, true});
    promoter_ = who.get();
    if (!exempt()) who->add(this, LockMode::kPromotable);
    return 0;
}

int SemInternal::promote(const Who& who) {
    if (type_ == SEM_COUNTING) return 0;
    std::unique_lock<std::mutex> l(mutex_);
    auto mine = [&] {
        return std::find_if(readers_.begin(), readers_.end(),
                            [&](const Reader& r) { return r.promotable && r.who == who; });
    };
    if (promoter_ != who.get() || mine() == readers_.end()) {
        // Released first, because misuse may end in lock_abort, which calls the log.
        l.unlock();
        return misuse("promoting, without a read_to_promote hold,");
    }
    // Counts as a waiting writer so that no new reader slips in; the other holders drain.
    ++waiting_writers_;
    // The one entry left is the caller's own promotable hold. With two other readers the size is
    // 3, and the wait ends when both have released.
    cv_.wait(l, [&] { return readers_.size() == 1; });
    --waiting_writers_;
    // Searched for again, because releases during the wait erase from readers_ and would
    // invalidate an iterator found earlier.
    readers_.erase(mine());
    // promoter_ stays set through the promoted write; v clears it at the release.
    writer_held_ = true;
    writer_ = who;
    who->change(this, LockMode::kPromotable, LockMode::kWrite);
    return 0;
}

int SemInternal::demote(const Who& who) {
    if (type_ == SEM_COUNTING) return 0;
    std::unique_lock<std::mutex> l(mutex_);
    if (!writer_held_ || writer_ != who) {
        l.unlock();
        return misuse("demoting, without holding it for write,");
    }
    // The switch to a promotable read happens under one hold of mutex_, so no writer gets in
    // between and what this thread has written stays unchanged.
    writer_held_ = false;
    writer_.reset();
    readers_.push_back({who, true});
    promoter_ = who.get();
    who->change(this, LockMode::kWrite, LockMode::kPromotable);
    // Readers can join now if no writer is waiting; a waiting writer stays blocked by the entry
    // just added.
    cv_.notify_all();
    return 0;
}

int SemInternal::v(const Who& who) {
    std::unique_lock<std::mutex> l(mutex_);
    if (type_ == SEM_COUNTING) {
        // No owner is checked: any thread may add a unit, also beyond the starting value.
        ++value_;
        cv_.notify_all();
        return 0;
    }
    if (writer_held_) {
        // Usually the holder; a starting hold or another thread's hold is handed back the same way.
        Who owner = std::move(writer_);
        writer_.reset();
        writer_held_ = false;
        // Applies after a promote. Left set, it would keep every later pr_promote waiting.
        if (owner && promoter_ == owner.get()) promoter_ = nullptr;
        if (owner) owner->remove(this);
        // Readers, writers and promoters share cv_ with different conditions, so waking just one
        // could pick a thread that cannot go on while another could.
        cv_.notify_all();
        return 0;
    }
    if (!readers_.empty()) {
        // The caller's own last hold, else a starting hold; another thread's read hold is never taken away.
        auto it = std::find_if(readers_.rbegin(), readers_.rend(), [&](const Reader& r) { return r.who == who; });
        std::vector<Reader>::iterator pick;
        if (it != readers_.rend()) {
            // Turns the reverse iterator into a forward one on the same entry, as erase needs.
            pick = std::next(it).base();
        } else {
            pick = std::find_if(readers_.begin(), readers_.end(), [](const Reader& r) { return !r.who; });
            if (pick == readers_.end()) {
                l.unlock();
                return misuse("releasing, without a read hold of its own,");
            }
        }
        // Moved out before the erase, because the promoter test and the removal from the thread's
        // record still need its fields.
        Reader r = std::move(*pick);
        readers_.erase(pick);
        if (r.promotable && promoter_ == r.who.get()) promoter_ = nullptr;
        if (r.who) r.who->remove(this);
        cv_.notify_all();
        return 0;
    }
    l.unlock();
    return misuse("releasing, while nobody holds it,");
}

const char* SemInternal::state() const {
    std::lock_guard<std::mutex> l(mutex_);
    // A counting lock has no shared state: it is "Unlocked" while a unit is free, else "Locked
    // Exclusive".
    if (type_ == SEM_COUNTING) return value_ > 0 ? "Unlocked" : "Locked Exclusive";
    if (writer_held_) return "Locked Exclusive";
    if (!readers_.empty()) return "Shared Lock";
    return "Unlocked";
}

int SemInternal::reader_count() const {
    std::lock_guard<std::mutex> l(mutex_);
    return type_ == SEM_COUNTING ? 0 : static_cast<int>(readers_.size());
}

int SemInternal::waiting_writers() const {
    std::lock_guard<std::mutex> l(mutex_);
    return waiting_writers_;
}

// ---- Semaphore ----

namespace {
// With a thread given, the hold is checked against and recorded for that thread, though it is the
// calling thread that waits.
const std::shared_ptr<ThreadLocks>& locks_of(Thread* t) { return t ? t->locks() : ThreadLocks::current_shared(); }
}  // namespace

// Value 1 and count 0 make the lock start free.
Semaphore::Semaphore(const char* name, int rank) : impl_(new SemInternal(name, rank, 1, 0, SEM_READ_WRITE)) {}

Semaphore::Semaphore(const char* name, int rank, int value, int count, sem_type type)
    : impl_(new SemInternal(name, rank, value, count, type)) {}

Semaphore::~Semaphore() {
    delete impl_;
    impl_ = nullptr;
}

int Semaphore::p() { return impl_ ? impl_->p(locks_of(nullptr)) : -1; }
int Semaphore::pr() { return impl_ ? impl_->pr(locks_of(nullptr)) : -1; }
int Semaphore::v() { return impl_ ? impl_->v(locks_of(nullptr)) : -1; }
int Semaphore::p(Thread* t) { return impl_ ? impl_->p(locks_of(t)) : -1; }
int Semaphore::pr(Thread* t) { return impl_ ? impl_->pr(locks_of(t)) : -1; }
int Semaphore::v(Thread* t) { return impl_ ? impl_->v(locks_of(t)) : -1; }
int Semaphore::pr_promote() { return impl_ ? impl_->pr_promote(locks_of(nullptr)) : -1; }
int Semaphore::promote() { return impl_ ? impl_->promote(locks_of(nullptr)) : -1; }
int Semaphore::demote() { return impl_ ? impl_->demote(locks_of(nullptr)) : -1; }

const char* Semaphore::name() const { return impl_ ? impl_->name().c_str() : ""; }
int Semaphore::rank() const { return impl_ ? impl_->rank() : kRankUnordered; }
const char* Semaphore::state() const { return impl_ ? impl_->state() : "Unlocked"; }
int Semaphore::reader_count() const { return impl_ ? impl_->reader_count() : 0; }

void Semaphore::assert_held(HeldFor mode) const {
#ifdef OX_LOCK_CHECK
    if (impl_) impl_->assert_held(ThreadLocks::current(), mode);
#else
    (void)mode;
#endif
}

// Works without OX_LOCK_CHECK too, because holds are listed in either build. Starting holds, and
// holds taken while the lock was exempt, are not listed and answer false.
bool Semaphore::held_by_me(HeldFor mode) const { return impl_ && ThreadLocks::current()->holds(impl_, mode); }

void Semaphore::set_rank_exempt(bool on) {
    if (impl_) impl_->set_exempt(on);
}

namespace {
// The standard trace pair around taking a lock; mode is "write" or "read".
int traced_take(Semaphore& s, const char* who, const char* mode, int (Semaphore::*take)()) {
    // Tested before the call, so that with tracing off state() and reader_count() do not lock the
    // mutex just to build arguments. They lock it separately, so under contention the two values
    // may come from different moments.
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "LOCK: (%s) Attempting to lock %s for %s.  Current state is %s, %d shared locks\n", who,
                 s.name(), mode, s.state(), s.reader_count());
    int rc = (s.*take)();
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "%s : Got %s %s lock.  state = %s, %d shared locks\n", who, s.name(), mode, s.state(),
                 s.reader_count());
    return rc;
}
}  // namespace

int Semaphore::p_traced(const char* who) { return traced_take(*this, who, "write", &Semaphore::p); }

int Semaphore::pr_traced(const char* who) { return traced_take(*this, who, "read", &Semaphore::pr); }

int Semaphore::v_traced(const char* who) {
    // Logged before the release, so the line still counts the caller's own hold.
    if (dprintf_flag_is_set(kLockFlag))
        dprintfx(kLockFlag, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", who, name(), state(),
                 reader_count());
    return v();
}
