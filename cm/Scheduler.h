// The scheduling policies: the abstract Scheduler and the backfill, hold-and-defer and external policies.
#pragma once

#include <ctime>
#include <vector>

#include "cm/HardTimeline.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class Accumulator;
class cm;
class cmJob;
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

    // ---- cluster-wide limits and consumable inventories (Scheduler_quotas.cpp) ----
    // REQUIRES (all): serverpath and "Update Queues" held.
    // The most tasks the cluster-wide limits could ever allow the step; explanations go to its static
    // reasons.
    int getMaxTasksPossibleOnCluster(cmStep* step);
    // 1 when the step cannot run now (reasons recorded), else 0; the most nodes and tasks the
    // cluster-wide limits allow now.
    int globalResource_check(cmStep* step, int& maxNodes, int& maxTasks);
    // The job-count limits: 0, or -1 with a reason.
    int check_global_quotas(cmStep* step);
    // Log only, each under its debug flag.
    void consumableResourceInventoryForMachine(cmMachine* machine);
    void consumableResourceInventoryForCluster();
    void printResourceInventoryForMachine(cmMachine* machine);
    void printResourceInventoryForCluster();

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
// The time side (time points, top dogs, machine grouping) is HardTimeline's.
class Hard : public Scheduler, public HardTimeline {
public:
    Hard() : Scheduler(1, 32) {}
    // One backfill cycle. With the queues empty it runs the cycle's frame: locks, deadline, the queue
    // passes and the timing lines.
    void do_dispatching() override;

    // The step's placement at the current time point: a solution with one reference for the caller, or
    // null with the reasons recorded.
    Accumulator* schedule_step(cmStep* step, int whatfor);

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
