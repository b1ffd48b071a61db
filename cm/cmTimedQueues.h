// The timed step and job queues: elements held for a delay, then released.
#pragma once

#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "thread/TimeDelayQueue.h"

// A timed queue with its delay in seconds, written under the queue's own lock.
template <class E>
class cmTimedQueue : public TimeDelayQueueOf<E> {
public:
    explicit cmTimedQueue(const char* name) : name_(name) {}
    ~cmTimedQueue() override { this->stop(); }

    void setDelay(int seconds) {
        this->timer_lock().p();
        delay_ = seconds;
        this->timer_lock().v();
    }
    int delay() {
        this->timer_lock().pr();
        int d = delay_;
        this->timer_lock().v();
        return d;
    }
    const char* name() const { return name_; }

    // Stand-in: the time stamps and the release actions do not do their work yet.
    void set_timestamp(E*) override {}
    long get_timestamp(E*) override { return 0; }
    int process(E*) override { return 0; }

private:
    const char* name_;
    int delay_ = 0;
};

using InactiveJobQueue = cmTimedQueue<cmJob>;
using TimedStepQueue = cmTimedQueue<cmStep>;
