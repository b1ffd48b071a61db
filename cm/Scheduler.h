// The scheduling policies: the abstract Scheduler and the backfill, hold-and-defer and external policies.
#pragma once

#include <ctime>
#include <vector>

#include "util/ResourceAmount.h"
#include "util/String.h"

class cm;
class cmJob;
class cmReservation;
template <class T, class K>
class BTreeManager;
class cmMachine;
class cmStep;
class Machine_Allocation;
class Node;

// One policy object per daemon, created once by cm::init_params and kept across reconfigurations.
class Scheduler {
public:
    Scheduler(int policy, int bitmapWidth);
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Puts classes that share a machine into one scheduling domain. Runs once at start-up, before any
    // other thread exists, so it walks the machine tree without its lock.
    virtual void scheduler_init();
    // One scheduling cycle, run by the negotiator thread.
    virtual void do_dispatching() = 0;
    // A machine changed: bit maps built before now are rebuilt.
    virtual void inform_changes(cmMachine* machine);
    // Keeps the step on or off the wall-clock queues by its state and limits.
    virtual void manage_wallclockqueue(cmStep* step);
    // Stand-ins: the processor and adapter tests do not do their work yet (they let every machine serve).
    virtual int check_rset_usage(Node* node, Machine_Allocation* allocation, int when, int& result);
    virtual int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation, int when,
                                    int flag);
    // 0 when the step may start (the base has no start-class rule).
    virtual int checkStartClass(cmStep* step, bool flag);
    virtual int checkStartClass(cmStep* step, cmMachine* machine, bool flag);
    virtual void addMachine(int index, cmMachine& machine);

    // Files the newly arrived jobs (taken off the new-jobs list first); with out given, the jobs and their
    // list references pass to it, otherwise the references are released. REQUIRES: "Update Queues" held.
    void processNewJobs(std::vector<cmJob*>* out = nullptr);

    // The idle-machine count of the backfill books: per time point, the machines that run no task.
    ResourceAmount<int>& idleMachines() { return idle_machines_; }
    int freeInitiatorMachines() const { return free_initiator_machines_; }
    int freeDstgInitiatorMachines() const { return free_dstg_initiator_machines_; }

    int policy() const { return policy_; }
    int domainChangeTime() const { return domain_change_time_; }
    int domainCount() const { return domain_count_; }
    int bitmapWidth() const { return bitmap_width_; }

protected:
    int policy_;
    int free_initiator_machines_ = 0;
    int free_dstg_initiator_machines_ = 0;
    int domain_change_time_ = 1;
    int domain_count_ = 0;
    int bitmap_width_;
    ResourceAmount<int> idle_machines_;
};

// The backfill policy (SCHEDULER_TYPE BACKFILL).
class Hard : public Scheduler {
public:
    Hard() : Scheduler(1, 32) {}
    // One backfill cycle. With the queues empty it runs the cycle's frame: locks, deadline, the queue
    // passes and the timing lines.
    void do_dispatching() override;

    // True when the deadline (0: none) has passed; logs which queue is left unexamined.
    static bool do_dispatching_time_is_up(time_t deadline, const char* queue);

    // ---- the query data of a step being scheduled (SchedulingReasons.cpp) ----
    // Each changes the step, or every member of its job's coscheduled set alike (addStaticReasons gives
    // each member its own static reasons). REQUIRES: the step's lock held by the caller, as a promotable
    // read lock for a coscheduled step (given up while the members change, then taken back).
    // Clears the query bits of the flags word (keeps 0xE3FFD0FF).
    static void clearQueryData(cmStep* step);
    // The messages become the step's static reasons.
    static void addStaticReasons(cmStep* step);
    // Appends text to the messages, emptied first when clear is true.
    static void setQueryMessage(cmStep* step, string& text, bool clear);
    static void setConsideredAt(cmStep* step, time_t& when);

    int cycleCounter() const { return cycle_counter_; }

    // ---- the backfill cycle (cmBackfillCycle.cpp): the dispatch of the queues and of one step, the
    // cycle's preparation and post-processing. All run on the negotiator thread under serverpath and
    // "Update Queues" (both for write) unless noted. ----
    // Dispatches the queue's steps in order; reservation: the reservation whose queue it is, or null.
    void do_dispatching(BTreeManager<cmStep, cmStep>& queue, time_t& deadline, cmReservation* reservation);
    // True when the step is dispatched now (not coscheduled, or its set's primary step with every member
    // schedulable).
    bool isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue);
    // After a step: files new jobs and, on a fast-path arrival, schedules the new fast-path steps and
    // redoes an interrupted step.
    void do_dispatching_process_interrupt(cmStep* step, int& index, time_t& deadline, cmReservation* reservation);
    // Schedules one step now, else tries a top dog, and leaves the step's query text.
    // REQUIRES: the collection's lock held for read and the step's as read_to_promote.
    void do_dispatching_schedule_step(cmStep* step, int& index, time_t& deadline, cmReservation* reservation);
    void do_dispatching_post_schedule_step(cmStep* step);
    // The end of a cycle: starts what may start, settles the top dogs, drops the cycle's allocations,
    // time points and availability space.
    void do_dispatching_post_process();
    // Refuses (JOB_NOTRUN) the immediate steps the cycle did not start. Runs with serverpath released.
    void interactive_steps_post_process();
    // The start of a cycle (and of the reservation requests, with skipPersistentTopDogs): time points,
    // machine and class inventories, newly arrived steps, the collection, the longest wall clock, the
    // persistent top dogs and the preemption dependencies.
    void initializeResources(time_t& now, int& freeInitiators, int& freeDstgInitiators, int& domains,
                             bool skipPersistentTopDogs, string* reservationId);
    void initializeStepJustArrived();
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first);
    void initializeStepQueuePositions();
    long computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);
    void computeLongestWallClockLimit();
    // Marks the preempted and globally waiting steps that a later step of the cycle may preempt.
    // Stand-in: there is no preempted queue yet; only the global-wait steps are walked.
    void initializeStepPreemptDependencies();
    // Stand-in: preemption is not built; no step starts through it.
    bool schedule_step_using_preemption(cmStep*) { return false; }

private:
    int cycle_counter_ = 0;
};

// The machine-driven policy (every other SCHEDULER_TYPE).
class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(0, 32) {}
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}
};

// The external-scheduler policy (SCHEDULER_TYPE API): an outside program starts steps itself.
class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(2, 32) {}
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
};
