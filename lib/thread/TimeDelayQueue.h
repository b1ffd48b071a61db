// Time-delay queues: reference-counted elements held until their due time, then handed to process.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "thread/IntervalTimer.h"
#include "util/BTree.h"

// The untyped part of a time-delay queue. Elements wait in a BTree ordered by due time (the timestamp of
// get_timestamp, in seconds of the wall clock), ties in the order they were queued, walked through the
// queue's one search path.
// The queue's "interval timer" lock (a leaf) guards the index and its path only: set_timestamp and
// get_timestamp run under it, process and the scan callbacks run without it.
class TimeDelayQueueBase : public IntervalTimer {
public:
    // cmp (the index comparator of two elements, as the BTree takes it) only decides which elements count
    // as already queued: one that compares equal to a queued element of the same due time is refused.
    using Compare = int (*)(const void*, const void*);
    explicit TimeDelayQueueBase(Compare cmp = nullptr);
    // Stops the timer and waits for a running action before the index goes; the elements still queued
    // keep the queue's references (they are not released or deleted).
    ~TimeDelayQueueBase() override;

    // 0 stops the queue; above 0 runs it: each element is processed at its due time, and the queue looks
    // at least every ms milliseconds.
    void update_interval(int ms) override;
    bool lock_needed() override { return true; }
    // Hands every due element, earliest first, to process while it is still queued; an element that
    // process left in the queue is taken out afterwards. Then sleeps until the next due time.
    void IntervalAction() override;

    int count();

protected:
    int enqueue_element(void* e);
    int dequeue_element(void* e);
    bool queued_element(void* e);
    // The earliest element (null when empty) and its due time in seconds.
    void* first_element(long* due);
    // The queued elements in due order, each with a reference taken (hold_element) that the caller drops.
    std::vector<void*> snapshot();
    // The queue's own object, deleted first when the queue goes.
    void adopt_queue_object(TimerOwned* obj);

    virtual void hold_element(void* e) = 0;
    virtual void release_element(void* e) = 0;
    virtual void stamp_element(void* e) = 0;
    virtual long timestamp_of(void* e) = 0;
    virtual int process_element(void* e) = 0;

private:
    // An element's place in the index: its due time and its turn among elements of the same due time.
    struct Entry {
        int64_t due_ms;
        uint64_t seq;  // from 1; a key with 0 sorts before every entry of its due time
        void* element;
    };
    static int entry_compare(const void* key, const void* entry);

    // REQUIRES: timer_lock() held.
    void rearm_locked();
    const Entry* first_locked();
    // Takes the entry out of the index and forgets it.
    void remove_locked(std::unordered_map<void*, Entry>::iterator where);

    Compare cmp_;
    // The entries live in where_ (its nodes never move); the index holds pointers to them.
    std::unordered_map<void*, Entry> where_;
    BTree index_;
    BT_Path path_;
    BT_Path::Stack stack_;
    uint64_t next_seq_ = 0;
    TimerOwned* queue_owned_ = nullptr;
};

// A time-delay queue of E (a reference-counted type with get_ref(tag) and rel_ref(tag)): enqueue takes a
// reference and dequeue drops it.
template <class E>
class TimeDelayQueueOf : public TimeDelayQueueBase {
public:
    using TimeDelayQueueBase::TimeDelayQueueBase;

    // Calls set_timestamp, files e by get_timestamp and takes a reference: 1, or 0 when e (or an element
    // that compares equal) is already queued.
    int enqueue(E* e) { return enqueue_element(e); }
    // Takes e out and drops the queue's reference: 1, or 0 when e was not queued.
    int dequeue(E* e) { return dequeue_element(e); }
    bool is_queued(E* e) { return queued_element(e); }
    E* first(long* due = nullptr) { return static_cast<E*>(first_element(due)); }
    // Calls fn(element, a, b) for every queued element in due order. The elements are gathered under the
    // queue's lock and visited without it, each held by a reference, so fn may take step locks.
    void scan(const std::function<void(E*, void*, void*)>& fn, void* a, void* b) {
        for (void* e : snapshot()) {
            fn(static_cast<E*>(e), a, b);
            release_element(e);
        }
    }

    virtual void set_timestamp(E* e) = 0;
    virtual long get_timestamp(E* e) = 0;
    virtual int process(E* e) = 0;

private:
    void hold_element(void* e) override { static_cast<E*>(e)->get_ref("TimeDelayQueue"); }
    void release_element(void* e) override { static_cast<E*>(e)->rel_ref("TimeDelayQueue"); }
    void stamp_element(void* e) override { set_timestamp(static_cast<E*>(e)); }
    long timestamp_of(void* e) override { return get_timestamp(static_cast<E*>(e)); }
    int process_element(void* e) override { return process(static_cast<E*>(e)); }
};

class Context;
using TimeDelayQueue = TimeDelayQueueOf<Context>;
