// Time-delay queues: the due-time index, its wake-ups and the processing of due elements.
#include "thread/TimeDelayQueue.h"

#include <algorithm>

#include "thread/Clock.h"

TimeDelayQueueBase::TimeDelayQueueBase(Compare cmp) : cmp_(cmp) {}

TimeDelayQueueBase::~TimeDelayQueueBase() {
    // Stopped first: a running action still walks the index.
    stop();
    delete queue_owned_;
    queue_owned_ = nullptr;
    timer_lock().p();
    where_.clear();
    index_.clear();
    timer_lock().v();
}

void TimeDelayQueueBase::adopt_queue_object(TimerOwned* obj) {
    if (queue_owned_ != obj) delete queue_owned_;
    queue_owned_ = obj;
}

void TimeDelayQueueBase::rearm_locked() {
    int every = interval();
    if (every <= 0 || index_.empty()) return;
    int64_t until_first = index_.begin()->due_ms - Clock::get().now_ms();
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
    stamp_element(e);
    const Entry entry{static_cast<int64_t>(timestamp_of(e)) * 1000, next_seq_++, e};
    if (cmp_) {
        for (auto it = index_.lower_bound(Entry{entry.due_ms, 0, nullptr});
             it != index_.end() && it->due_ms == entry.due_ms; ++it) {
            if (cmp_(e, it->element) == 0) {
                lock.v();
                return 0;
            }
        }
    }
    auto placed = index_.insert(entry).first;
    where_[e] = placed;
    // Taken under the lock: no dequeue can drop it before it exists.
    hold_element(e);
    if (placed == index_.begin()) rearm_locked();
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
    index_.erase(found->second);
    where_.erase(found);
    lock.v();
    release_element(e);
    return 1;
}

bool TimeDelayQueueBase::queued_element(void* e) {
    timer_lock().p();
    bool queued = where_.count(e) > 0;
    timer_lock().v();
    return queued;
}

void* TimeDelayQueueBase::first_element(long* due) {
    timer_lock().p();
    void* e = nullptr;
    if (!index_.empty()) {
        e = index_.begin()->element;
        if (due) *due = static_cast<long>(index_.begin()->due_ms / 1000);
    }
    timer_lock().v();
    return e;
}

std::vector<void*> TimeDelayQueueBase::snapshot() {
    std::vector<void*> all;
    timer_lock().p();
    all.reserve(index_.size());
    for (const Entry& entry : index_) {
        hold_element(entry.element);
        all.push_back(entry.element);
    }
    timer_lock().v();
    return all;
}

int TimeDelayQueueBase::count() {
    timer_lock().p();
    int n = static_cast<int>(index_.size());
    timer_lock().v();
    return n;
}

void TimeDelayQueueBase::IntervalAction() {
    const int64_t now = Clock::get().now_ms();
    Semaphore& lock = timer_lock();
    for (;;) {
        lock.p();
        if (index_.empty() || index_.begin()->due_ms > now) {
            lock.v();
            break;
        }
        const Entry due = *index_.begin();
        hold_element(due.element);  // alive through process, even when process dequeues it
        lock.v();
        process_element(due.element);
        lock.p();
        auto found = where_.find(due.element);
        const bool left_behind = found != where_.end() && found->second->seq == due.seq;
        if (left_behind) {
            index_.erase(found->second);
            where_.erase(found);
        }
        lock.v();
        if (left_behind) release_element(due.element);
        release_element(due.element);
    }
    lock.p();
    rearm_locked();
    lock.v();
}
