// The timed step and job queues: elements held until their due time, then acted on.
#pragma once

#include <sys/time.h>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "thread/TimeDelayQueue.h"
#include "util/Ref.h"
#include "util/RefCounted.h"

class cmMachine;

// A machine's rejection of a step: while the step lists it, the schedulers do not place the step on that
// machine. It holds a reference on both; the reject queue and the step's list each hold one on it.
inline constexpr char kRejectedStepMachTag[] = "RejectedStepMach";

class RejectedStepMach : public RefCounted {
  public:
    RejectedStepMach(cmStep* step, cmMachine* machine);
    ~RejectedStepMach() override;
    RejectedStepMach(const RejectedStepMach&) = delete;
    RejectedStepMach& operator=(const RejectedStepMach&) = delete;

    cmStep* step() const { return step_.get(); }
    cmMachine* machine() const { return machine_.get(); }
    // When the rejection ends (seconds).
    long timestamp = 0;

  protected:
    const char* ref_name() const override { return "RejectedStepMach"; }

  private:
    Ref<cmStep, kRejectedStepMachTag> step_;
    Ref<cmMachine, kRejectedStepMachTag> machine_;
};

// A timed queue with its delay in seconds. The queue's "interval timer" lock (a leaf) guards only its
// index and the delay; process runs without it and takes "Update Queues" first, then the element's step
// lock.
template <class E>
class cmTimedQueue : public TimeDelayQueueOf<E> {
  public:
    // A queue looks at its index at least once a day.
    static constexpr int kMaxIntervalMs = 86400000;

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
    // Runs the queue: each element is acted on at its due time.
    void start() { this->update_interval(kMaxIntervalMs); }

  protected:
    // REQUIRES: the interval timer lock held (set_timestamp runs under it).
    int delay_locked() const { return delay_; }

  private:
    const char* name_;
    int delay_ = 0;
};

// Steps that a machine rejected wait the reject-defer interval before they may be tried there again.
class cmRejectQueue : public cmTimedQueue<RejectedStepMach> {
  public:
    cmRejectQueue() : cmTimedQueue<RejectedStepMach>("RejectQueue") {}
    ~cmRejectQueue() override { stop(); }
    // Now plus the delay.
    void set_timestamp(RejectedStepMach* rec) override;
    long get_timestamp(RejectedStepMach* rec) override { return rec->timestamp; }
    // Ends the rejection; an idle step gets a new arrival time and a cycle is asked for.
    int process(RejectedStepMach* rec) override;
};

// Deferred steps (state Deferred) wait for their start date, then become idle.
class cmDeferredQueue : public cmTimedQueue<cmStep> {
  public:
    cmDeferredQueue() : cmTimedQueue<cmStep>("DeferredQueue") {}
    ~cmDeferredQueue() override { stop(); }
    // The start date is set before the step is queued.
    void set_timestamp(cmStep*) override {}
    long get_timestamp(cmStep* step) override { return static_cast<long>(step->deferredDueTime()); }
    int process(cmStep* step) override;
};

// Idle steps that hold assigned machines (hold-and-defer) give them back after the parallel hold interval.
class cmAssignedQueue : public cmTimedQueue<cmStep> {
  public:
    cmAssignedQueue() : cmTimedQueue<cmStep>("AssignedQueue") {}
    ~cmAssignedQueue() override { stop(); }
    // The assigned stamp: the time of day plus the delay.
    void set_timestamp(cmStep* step) override;
    long get_timestamp(cmStep* step) override { return static_cast<long>(step->assignedStamp().tv_sec); }
    int process(cmStep* step) override;
};

// Running steps with a wall-clock limit: the startd is told when the limit is reached.
class cmWallClockQueue : public cmTimedQueue<cmStep> {
  public:
    // hard: the hard limit (limit type 2), else the soft one (3).
    cmWallClockQueue(const char* name, bool hard) : cmTimedQueue<cmStep>(name), hard_(hard) {}
    ~cmWallClockQueue() override { stop(); }
    // The end times are set at start and by limit extensions.
    void set_timestamp(cmStep*) override {}
    long get_timestamp(cmStep* step) override {
        return hard_ ? step->hardLimitEndTime() : step->softLimitEndTime();
    }
    int process(cmStep* step) override;

  private:
    bool hard_;
};

// Jobs whose steps have all completed are removed, with their steps, after the remove-completed interval.
class cmInactiveQueue : public cmTimedQueue<cmJob> {
  public:
    cmInactiveQueue() : cmTimedQueue<cmJob>("InactiveQueue") {}
    ~cmInactiveQueue() override { stop(); }
    // Now plus the delay.
    void set_timestamp(cmJob* job) override;
    long get_timestamp(cmJob* job) override { return static_cast<long>(job->inactiveUntil()); }
    // Terminates the job's steps. REQUIRES: "Update Queues" held (IntervalAction holds it).
    int process(cmJob* job) override;
    // Holds "Update Queues" across every due job, then sleeps until the next one is due (at most a day).
    void IntervalAction() override;
};

// The queue names the platform's texts use.
using InactiveJobQueue = cmInactiveQueue;
