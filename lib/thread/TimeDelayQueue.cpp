// Time-delay queues: the due-time index, its wake-ups and the processing of due elements.
#include "thread/TimeDelayQueue.h"

#include <algorithm>

#include "thread/Clock.h"

namespace {
// Keeps elements in a BTree ordered by due time and works off the due ones from an interval timer.
// where_ owns the entries and the index only points at them, so the two change together under the
// timer lock. Enqueueing stamps an element, files it, takes a reference and brings the wake-up
// forward when the element is the new first. IntervalAction processes due elements without the
// lock, removes those still queued and arms the timer for the next one.
constexpr int kIndexOrder = 64;
}  // namespace

// Compared step by step, not by subtraction, because a 64-bit difference need not fit the int
// result. Entries (5000, 3) and (5000, 7) share a due time, so the one queued first sorts first.
int TimeDelayQueueBase::entry_compare(const void* key, const void* entry) {
    const Entry& k = *static_cast<const Entry*>(key);
    const Entry& e = *static_cast<const Entry*>(entry);
    if (k.due_ms != e.due_ms) return k.due_ms < e.due_ms ? -1 : 1;
    if (k.seq != e.seq) return k.seq < e.seq ? -1 : 1;
    return 0;
}

TimeDelayQueueBase::TimeDelayQueueBase(Compare cmp)
    : cmp_(cmp), index_(kIndexOrder, &entry_compare), path_(&index_) {}

TimeDelayQueueBase::~TimeDelayQueueBase() {
    // Stopped first: a running action still walks the index.
    stop();
    delete queue_owned_;
    queue_owned_ = nullptr;
    timer_lock().p();
    stack_.clear();
    timer_lock().v();
    // The index goes with the members, its entries after it; the elements keep the queue's references.
}

// The queue owns obj from here on and deletes the one it held before; passing the same object
// again changes nothing.
void TimeDelayQueueBase::adopt_queue_object(TimerOwned* obj) {
    if (queue_owned_ != obj) delete queue_owned_;
    queue_owned_ = obj;
}

const TimeDelayQueueBase::Entry* TimeDelayQueueBase::first_locked() {
    timer_lock().assert_held(HeldFor::kWrite);
    return static_cast<const Entry*>(path_.locate_first(stack_));
}

void TimeDelayQueueBase::remove_locked(std::unordered_map<void*, Entry>::iterator where) {
    // Index first: it points into the where_ node, which the erase below frees.
    if (path_.locate_value(stack_, &where->second)) path_.delete_element(stack_);
    where_.erase(where);
}

void TimeDelayQueueBase::rearm_locked() {
    timer_lock().assert_held(HeldFor::kWrite);
    int every = interval();
    const Entry* first = first_locked();
    if (every <= 0 || !first) return;
    int64_t until_first = first->due_ms - Clock::get().now_ms();
    // With an interval of 60000, a first element due in 5 s gives 5000, one due in 2 minutes gives
    // 60000, and an overdue one gives 0.
    arm(std::clamp<int64_t>(until_first, 0, every));
}

void TimeDelayQueueBase::update_interval(int ms) {
    IntervalTimer::update_interval(ms);
    if (ms <= 0) return;
    timer_lock().p();
    rearm_locked();
    timer_lock().v();
}

int TimeDelayQueueBase::enqueue_element(void* e) {
    Semaphore& lock = timer_lock();
    lock.p();
    if (where_.count(e)) {
        lock.v();
        return 0;
    }
    // Stamped only after the duplicate check, since a queued element must keep the due time it is
    // filed under.
    stamp_element(e);
    const int64_t due_ms = static_cast<int64_t>(timestamp_of(e)) * 1000;
    if (cmp_) {
        // From the gap before the first entry of this due time through the entries that share it.
        const Entry before_all{due_ms, 0, nullptr};
        // Sequence 0 is never given to an entry, so with entries (12000, 4) and (12000, 9) the
        // walk starts at 4 and ends at the first other due time.
        path_.locate_value(stack_, &before_all);
        for (auto* it = static_cast<const Entry*>(path_.locate_next(stack_)); it && it->due_ms == due_ms;
             it = static_cast<const Entry*>(path_.locate_next(stack_))) {
            if (cmp_(e, it->element) == 0) {
                lock.v();
                return 0;
            }
        }
    }
    Entry& entry = where_[e] = Entry{due_ms, ++next_seq_, e};
    path_.locate_value(stack_, &entry);  // the gap after every entry of its due time
    path_.insert_element(stack_, &entry);
    // Taken under the lock: no dequeue can drop it before it exists.
    hold_element(e);
    // An entry further back changes nothing about the next wake-up.
    if (first_locked() == &entry) rearm_locked();
    lock.v();
    return 1;
}

int TimeDelayQueueBase::dequeue_element(void* e) {
    Semaphore& lock = timer_lock();
    lock.p();
    auto found = where_.find(e);
    if (found == where_.end()) {
        lock.v();
        return 0;
    }
    remove_locked(found);
    lock.v();
    // Dropped after the lock is given up, so that whatever the release sets off does not run under
    // it.
    release_element(e);
    return 1;
}

bool TimeDelayQueueBase::queued_element(void* e) {
    timer_lock().p();
    bool queued = where_.count(e) > 0;
    timer_lock().v();
    return queued;
}

// The element comes back without a reference added, and *due is left untouched when the queue is
// empty.
void* TimeDelayQueueBase::first_element(long* due) {
    timer_lock().p();
    void* e = nullptr;
    if (const Entry* first = first_locked()) {
        e = first->element;
        if (due) *due = static_cast<long>(first->due_ms / 1000);
    }
    timer_lock().v();
    return e;
}

std::vector<void*> TimeDelayQueueBase::snapshot() {
    std::vector<void*> all;
    timer_lock().p();
    all.reserve(where_.size());
    for (auto* it = static_cast<const Entry*>(path_.locate_first(stack_)); it;
         it = static_cast<const Entry*>(path_.locate_next(stack_))) {
        // Taken under the lock, while the queue's own reference still keeps the element alive.
        hold_element(it->element);
        all.push_back(it->element);
    }
    timer_lock().v();
    return all;
}

int TimeDelayQueueBase::count() {
    timer_lock().p();
    int n = index_.count();
    timer_lock().v();
    return n;
}

void TimeDelayQueueBase::IntervalAction() {
    const int64_t now = Clock::get().now_ms();
    Semaphore& lock = timer_lock();
    for (;;) {
        lock.p();
        const Entry* first = first_locked();
        if (!first || first->due_ms > now) {
            lock.v();
            break;
        }
        // A copy, because process may dequeue the element and so free the entry.
        const Entry due = *first;
        hold_element(due.element);  // alive through process, even when process dequeues it
        lock.v();
        process_element(due.element);
        lock.p();
        auto found = where_.find(due.element);
        // process may dequeue the element and queue it again; the new entry has another seq (8
        // instead of 5, say) and must stay.
        const bool left_behind = found != where_.end() && found->second.seq == due.seq;
        if (left_behind) remove_locked(found);
        lock.v();
        // Two references may go here: the queue's own, if the entry was still there, and the one
        // taken before process.
        if (left_behind) release_element(due.element);
        release_element(due.element);
    }
    lock.p();
    rearm_locked();
    lock.v();
}
