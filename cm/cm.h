// The central-manager daemon object: its start-up hooks, shared state, locks, timers and the negotiation loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cm/NegotiationLoop.h"
#include "cm/ScanSteps.h"
#include "cm/cmReservation.h"
#include "cm/cmTimedQueues.h"
#include "cm/cmTimers.h"
#include "cm/records/ClassRec.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/RecordHost.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/cmTorusline.h"
#include "job/JobKeys.h"
#include "net/AllCommands.h"
#include "net/ListenInfo.h"
#include "net/OxNetProcess.h"
#include "thread/BTreeManager.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "util/Ref.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/UiList.h"
#include "util/Vector.h"

class OxConfigCM;
class Machine_Allocation;
class cmMachineGroup;
struct HoldDeferCycle;
class Stanza;
class Scheduler;
class ClusterAvailabilityVSpace;
class ResourceAllocation;
class TopDog;

// Locks: the daemon's locks and their ranks are in the lock table of thread/LockRanks.h.

// The daemon-wide step queues' own locks: taken inside a step's lock, nothing taken under them.
constexpr int kRankStepQueues = kRankStep + 20;

// The tag of the references that cm::collectMachines hands out.
inline constexpr char kCollectMachinesTag[] = "cm::collectMachines";

class cm : public OxNetProcess, private NegotiationLoop::Host, private RecordHost {
public:
    // The one daemon object.
    static cm* thecm;

    cm();
    ~cm() override;

    // ---- start-up hooks (NetProcess::main calls them in its order) ----
    int allocateConfig() override;
    // The platform's initialisation, then the command table.
    void initialize(int argc, char** argv) override;
    // The start-up configuration pass: init_params under the configuration write lock, the fair-share
    // figures, the machines, the cloud server list and the start banner.
    void config() override;
    // Applies the settings. REQUIRES: the configuration lock held for write, serverpath and "Update Queues".
    void init_params() override;
    // Adds to the platform's checks what the central manager needs: COMM (absolute; its local socket lives
    // there), a LOG folder it can write when LOG is set, and a CM_LOG it can create or append to.
    int checkConfiguration(string* err) override;
    // Binds the main port, the collector port and the local socket, in that order.
    int openListeners(string* err) override;
    void set_sigs() override;
    void startThreads() override;
    int init_cm() override;
    int init_resd() override { return 0; }
    void init_cm_recovery() override {}
    void init_admin_lists() {}
    // Opens the log once: config runs it first so that the banner and the settings reach the log file. A log
    // that cannot be opened ends the daemon with status 1.
    void init_printer(int flags) override;
    // Authenticates the peer, then keeps the connection's command code in the stream's route flag word,
    // where the handlers look it up.
    int validate(OxStream& stream, Socket* socket, const ConnectionHeader& header, bool local,
                 string* why) override;

    // ---- signals and shutdown ----
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    // Ends the daemon with status 0; never returns.
    [[noreturn]] void shutdown();
    // The same with another exit status (start-up failures).
    [[noreturn]] void shutdown(int status);

    // ---- small operations ----
    int transactionOrigin() override { return 3; }
    const char* myName() override { return "Oxbar_negotiator"; }
    const char* myDCEName() override { return "Oxbar_negotiator"; }
    const char* myDebugName() override { return "cm_debug"; }
    const char* netprocessService() override { return "Oxbar_negotiator"; }
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    const char* get_debugflags() override;
    int64_t get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void form_logfilename(string& name) override;
    int default_timer_interval() override { return 60; }
    // Microseconds since the object was built.
    double get_based_time() override;
    // 1 when name is on the cluster's administrator list (OXBAR_ADMIN), else 0.
    static int admin_uidcmp(const string& name);

    // ---- the negotiation loop ----
    static void negotiateThread(void* self);
    [[noreturn]] void startNegotiations();
    // Asks for a cycle at once (the caller logs its own request line).
    static void requestNegotiation();
    // Asks for a cycle when one is wanted; without timed cycles it runs the pending work itself.
    void tapNegotiatorThread();
    // Applies the recorded status updates and files the newly arrived jobs.
    void processPendingWork();
    // Records a status update; the step's reference passes to the list.
    void pendingStatusUpdate(cmStep* step, AllCommands code);
    int pendingStatusUpdates();
    // Moves every recorded update (fast-path ones first) into the two vectors; answers how many.
    int pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& codes);
    int processPendingStatusUpdates();
    // Runs the update's work and releases the step's reference.
    void processPendingStatusUpdate(cmStep* step, AllCommands code);
    // Sets the negotiation-wanted flag (arrivals, recorded updates, many transactions).
    void wantNegotiation() { negotiation_wanted_.store(1); }
    int negotiationWanted() const { return negotiation_wanted_.load(); }
    void setFastPathArrived() { fastpath_arrived_.store(true); }

    // ---- reconfiguration ----
    bool needsReconfig();
    void setReconfigFlag(bool on);
    // Runs a pending reconfiguration; true when one ran. REQUIRES: the configuration lock held for read by
    // the caller (it is given up around the reconfiguration).
    bool performPendingReconfig() override;
    // Rereads the configuration and applies it. REQUIRES: none of the configuration lock, serverpath and
    // "Update Queues" held.
    virtual void reconfig();

    // ---- the step queues and machines ----
    void lockQueues(const char* who);
    void unlockQueues(const char* who);
    // The machine allocator the daemon installs (Machine::_allocFcn): every record it makes is a cmMachine.
    static Machine* alloccmMachine(const char* name);
    // Gives a new registry record its number. Called by the cmMachine constructor; detached records
    // take none.
    int numberMachine(cmMachine* machine) override;
    // Hands a numbered machine to the scheduler.
    void incMachineIndex(cmMachine* machine) override;
    // ---- arrival of jobs and steps (cm_arrival.cpp) ----
    // Reads the jobs a schedd sends (JobNew 7, RecurringJobArrived 171, a send-all reply 25 or 181) into
    // jobs, each with a reference for the vector, up to the element that ends the list: 1 when the whole
    // list was read, 0 on a failure (the jobs read before it stay in the vector, for the caller to drop).
    // A job whose schedd host is no registered machine is dropped and ends the reading with 0.
    // REQUIRES: no lock held but the configuration lock (it takes jobpath and classpath briefly).
    int receive_steps(OxStream& stream, Vector<cmJob*>& jobs, int code);
    // Files the jobs and their steps: the job and step trees, each new step set up and queued by its state,
    // the policy's refusals. Jobs of a schedd that is not up, duplicates and copies of filed steps are not
    // filed; the jobs keep the caller's references. REQUIRES: "Update Queues" held for writing, no lock of
    // rank above it.
    void process_received_steps(Vector<cmJob*>& jobs);
    // Refuses the steps (by id) that the policy cannot run: Not Run, and JOB_NOTRUN with the reasons to
    // their schedds; lists the immediate steps. REQUIRES: "Update Queues" held for writing.
    void check_new_steps(const std::vector<string>& ids);
    // Sends a scale-across job to the clusters that are to run it.
    void distribute_job(cmJob* job);
    // The new-jobs list: appendNewJob hands the job and its reference to the list; takeNewJobs moves every
    // listed job with its reference to out; fileNewJobs files the listed jobs and drops their references
    // (tag names the dropper). fileNewJobs REQUIRES: "Update Queues" held for writing; the list's lock is
    // held only to move the jobs, never while they are filed.
    void appendNewJob(cmJob* job);
    void takeNewJobs(Vector<cmJob*>& out);
    void fileNewJobs(const char* tag);
    // Whether the administration file's stanza of host says schedd_host = true.
    static bool scheddConfigured(const string& host);
    // Whether the administration file gives the class: a class stanza of that name, or a machine stanza
    // that offers it.
    static bool classConfigured(const string& name);
    // ---- the step queues by state, their orders, information and limits (cm_queues.cpp, QueueOrder.cpp,
    // cm_queueinfo.cpp, cm_users.cpp) ----
    // Every change of a step's queues is dequeue_step, a state change, enqueue_step. dequeue_step takes the
    // step out of the queues of its state (held, deferred and not-queued steps come back as idle);
    // enqueue_step files it by its state, deciding again whether an idle step is held, deferred, queued or
    // not queued. The daemon must exist (thecm). REQUIRES: "Update Queues" and the step's lock held for
    // writing.
    static void dequeue_step(cmStep* step);
    static void enqueue_step(cmStep* step);
    // Files a newly arrived step: its schedd's tree (which takes a reference), its records' counts and the
    // queues of its state. Takes the step's lock itself. REQUIRES: "Update Queues" held.
    static void add_step_queue(cmStep* step);
    // Brings a known step in line with the copy its schedd reported (reported is changed: its state is
    // translated). Takes the step's lock itself. REQUIRES: "Update Queues" held.
    static void update_step_queue(cmStep* step, cmStep* reported);
    // Uncounts a queued step from its user, group and user-in-class records, then lets the records at
    // their limit promote Not Queued steps. REQUIRES: as dequeue_step.
    static void unqueue_step(cmStep* step);
    // The hold, minimum and completed queues: 1 done, 0 when the step is there already (resp. absent).
    static int enqueue_hold(cmStep* step);
    static int dequeue_hold(cmStep* step);
    static int enqueue_minimum(cmStep* step);
    static int dequeue_minimum(cmStep* step);
    static int enqueue_completed(cmStep* step);
    static int dequeue_completed(cmStep* step);
    // The fast-path and global-wait queues; a step present on enqueue (absent on dequeue) is fatal. Each
    // change marks the queue dirty, so its positions are numbered again at the next query.
    static void enqueue_fastpath(cmStep* step);
    static void dequeue_fastpath(cmStep* step);
    static void enqueue_globalwait(cmStep* step);
    static void dequeue_globalwait(cmStep* step);
    // A queued idle step's own dispatch queue: the fast-path queue for a fast-path step, else the global
    // wait queue; a step on a reservation's queues joins or leaves neither.
    static void enqueue_waiting(cmStep* step);
    static void dequeue_waiting(cmStep* step);
    // Exchanges two steps' scheduling keys (Queue orders). REQUIRES: both out of the queues ordered by
    // them, both locked for writing.
    static void swap_key(cmStep* a, cmStep* b);
    // Tree-walk callback: appends context, with a reference, to the SimpleVector<Context*> given.
    static void insert_context(Context* context, void* vector, void* extra);
    // Numbers the dispatch queues that changed since the last call (job query). REQUIRES: no queue lock.
    void update_queue_info();
    // Walk callback of update_queue_info: sets the step's queue id (*id) and position (*counter, counted
    // up).
    static void set_queue_info(cmStep* step, void* id, void* counter);
    // Debug dumps (queues flag): the queues of one step, and every user's and group's class queues.
    static void show_queues(cmStep* step);
    static void show_queues_usergroup();
    // The queue trace framed by a title line, when the queues flag is on.
    static void dump_queues(const char* title);
    // Counts a filed step against its records and files it into its user-in-class and group-in-class
    // queues: queued, Not Queued at a limit, waiting for its dependency, or Not Run by it.
    // REQUIRES: as dequeue_step; the step in none of those four queues.
    static void add_to_user(cmStep* step);
    // Promotes one Not Queued step (locks it itself). REQUIRES: "Update Queues" held.
    static void addmax_step(cmStep* step);
    // A step filed idle or completed after running: when it frees a running place of a record that was
    // at its maximum, the record's waiting steps are marked for a rescan. REQUIRES: as dequeue_step.
    static void check_maxrunning(cmStep* step);
    // Walk callback: an idle step other than except is marked for a rescan (locks it itself).
    static void set_rescan_on(cmStep* step, void* except, void* extra);
    // Dirty bits of the dispatch queues.
    enum : unsigned { kDirtySystemPreempted = 0x1, kDirtyGlobalWait = 0x2, kDirtyFastPath = 0x4 };
    // Daemon-wide queues: hold, minimum and completed by step id; global-wait and fast-path in scheduling
    // order. Each holds a reference on its steps. Changed under "Update Queues".
    BTreeManager<cmStep, cmStep> holdpath{step_compare, "holdpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> minimumpath{step_compare, "minimumpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> completedpath{step_compare, "completedpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare, "globalwaitpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> fastpath{step_prio_compare, "fastpath", kRankStepQueues};
    // Machine callback of the status walk when a scale-across cluster comes up: asks a schedd that is
    // available to send the cluster's jobs again. Always 1, so the walk goes on.
    static int sendRefetchTx(cmMachine* machine, void* cluster);
    // ---- machine monitoring (cmMachine_monitor.cpp) ----
    // One monitoring pass: machines whose daemons are marked up and that stayed silent longer than seconds
    // go down; the steps of machines that stay down are reported to their schedds; startds with
    // initiators not accounted for are asked to verify their jobs. Linear in machines and their steps.
    // REQUIRES: no lock held (it takes the configuration lock for read while it collects the machines).
    void monitor_machines(int seconds);
    // ---- the server list (cmMachine_serverpath.cpp) ----
    // After a step started: raises the load-average estimates of its machines by their tasks and
    // re-orders them. REQUIRES: serverpath held for writing, no machine lock held.
    void adjust_loadavg(cmStep* step);
    // Re-orders the machines after raising their estimates by tasks (null: one task each).
    // REQUIRES: serverpath held for writing, no machine lock held.
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* tasks);
    // Puts the assigned steps that wait for machine back through the queues, to be placed elsewhere.
    // REQUIRES: serverpath held for writing; "Update Queues" and machine locks not held.
    void release_assigned(cmMachine* machine);
    // Assigned-queue scan callback: appends step, with a reference, to the Vector<cmStep*> when the step's
    // machine list holds the machine. Null arguments are fatal.
    static void check_machine_assigned(cmStep* step, void* vector, void* machine);
    // Calls callback for every current machine that has reported, in name order, under the machine's
    // read lock, until it answers 0; answers the last result (1 when it was never called).
    // REQUIRES: no machine lock held.
    int send_status(int (*callback)(cmMachine*, void*), void* arg);
    // Calls callback once with no machine; answers its result.
    int send_cluster_status(int (*callback)(cmMachine*, void*), void* arg);
    // Adds one scheduling pass's duration (seconds) to the cumulative dispatching time; answers the sum.
    double addDispatchingTime(double seconds) {
        cumulative_dispatch_time_ += seconds;
        return cumulative_dispatch_time_;
    }
    // The hold-and-defer pass. With no machines and no steps it runs the pass's frame.
    void do_negotiations();
    // ---- the hold-and-defer pass (cm_holddefer.cpp) ----
    // One scan over the machines of the server list: each machine with a free starter gives itself to the
    // best step it can serve, class by class. pass 1 also weighs PREFERENCES and clears the machines'
    // given-a-step marks; pass 0 skips the machines marked in pass 1 and defers the classes that found
    // nothing. Machines whose load estimate must be raised are appended to machines. 1 when some machine
    // chose a step. REQUIRES: serverpath and "Update Queues" held for writing, no machine or step lock.
    int negotiate_machs(Vector<cmMachine*>* machines, int pass);
    // The best step of the class's idle index (record: the class on the allocation's machine) for the
    // machine, compared with best (in and out): 1 a step passed, -1 a refusal and none passed, 0 none.
    // REQUIRES: as negotiate_machs, with the machine's lock held for writing.
    int negotiate_steps(Machine_Allocation* allocation, RunClassRec* record, BTreePath<cmStep, cmStep>* index,
                        cmStep*& best, int pass);
    // Gives the allocation's machine to the step and moves the step between the assigned and minimum
    // queues: 1 when the step is to start now. REQUIRES: as negotiate_steps, with the step's lock held for
    // writing.
    int assign_step(Machine_Allocation* allocation, cmStep* step, Vector<cmMachine*>* machines);
    // The starters a gathering step holds are given back, one machine lock at a time. With keep_machines
    // the machines stay on the step's node and machine list (the start charges them); otherwise the step
    // lets them go as well. REQUIRES: "Update Queues" and the step's lock held for writing, no machine lock.
    static void release_held_starters(cmStep* step, bool keep_machines);
    // ---- the start of a step (cm_start.cpp) ----
    // Starts a step whose machines are chosen and assigned: Pending, dispatch time, job key, end times,
    // wall-clock queues, and the start order to its schedd. REQUIRES: "Update Queues" held, the step's
    // write lock not held.
    void start_step(cmStep* step);

    // ---- step and job objects, job keys (cmStep.cpp, cmJob.cpp, cmStep_times.cpp, cmStep_end.cpp) ----
    // The step and job factories installed in the platform: every step and job made or decoded inside
    // the daemon is a cmStep or a cmJob.
    static Step* allocStep();
    static Job* allocJob();
    // The daemon's job-key pool.
    unsigned createJobKey() override;
    void returnJobKey(cmStep* step, unsigned key) override;
    void recordJobKey(cmStep* step, unsigned key) override;
    JobKeys& jobKeys() { return job_keys_; }
    // Seconds since the epoch when the daemon object was built.
    int64_t baseTime() const override { return base_time_; }
    // The last two branches of enqueue_step. enqueue_step_completed answers 1 only when the step was
    // filed as Completed already; flag is 1 for a dependent step re-decided by a completion.
    // REQUIRES: "Update Queues" and the step's lock held for writing.
    static int enqueue_step_completed(cmStep* step, int flag);
    static void enqueue_step_terminated(cmStep* step);
    // Steps whose requested reservation does not exist or may not be used.
    BTreeManager<cmStep, cmStep> orphanpath;
    // The Torusline partition manager; null unless the machine family is enabled.
    cmTlPartitionManager* tlPartitionManager() const { return tl_partition_manager_.get(); }

    // ---- accessors ----
    OxConfigCM* cmConfig() const;
    Scheduler* scheduler() const { return scheduler_; }
    // The cycle delays in force (seconds).
    int maxCycleDelay() override { return max_cycle_delay_; }
    int minCycleDelay() override { return min_cycle_delay_; }
    int topDogLimit() const { return top_dog_limit_; }
    int rescanInterval() const { return rescan_interval_; }
    double loadavgIncrement() const { return loadavg_increment_; }
    // VM_IMAGE_ALGORITHM is "free_paging_space_plus_free_real_memory": the image fits swap, free real memory
    // and free large pages together.
    bool imagePlusReal() const { return image_plus_real_; }
    int externalScheduler() const { return external_scheduler_; }
    int maxStepsRunningPerMachine() const { return max_steps_running_per_machine_; }
    int machineCount() const { return machine_count_; }
    NegotiationLoop& negotiationLoop() { return loop_; }
    Event& negotiationEvent() { return negotiation_event_; }
    SemaphoreConfig& configLock() { return config_lock_; }
    Semaphore& updateQueuesLock() { return update_queues_lock_; }
    Semaphore& serverpathLock() { return serverpath.lock(); }
    InetListenInfo& collectorListener() { return collector_listener_; }
    int reconfigCount() const { return reconfig_count_.load(); }

    // Trees and queues.
    BTreeManager<cmMachine, cmMachine> serverpath;
    BTreeManager<cmStep, cmStep> global_steppath;
    BTreeManager<cmJob, cmJob> jobpath;
    // The class records by name, under "classpath".
    ClassTree classpath;
    cmInactiveQueue InactiveQueue;
    cmRejectQueue RejectQueue;
    cmWallClockQueue WallClockHardQueue{"WallClockHardQueue", true};
    cmWallClockQueue WallClockSoftQueue{"WallClockSoftQueue", false};
    SimpleVector<cmStep*> immediate_steps_list{0, 5};
    BTreeManager<cmMachine, cmMachine> Cloudserverpath;
    cmAssignedQueue AssignedQueue;
    cmDeferredQueue DeferredQueue;
    ReservationTimeQueue ReservationSetupQueue;
    ReservationTimeQueue ReservationStartQueue;
    ReservationTimeQueue ReservationEndQueue;
    ReservationTimeQueue ReservationRemoveQueue;

    // ---- machine groups (HardTimeline_groups.cpp): group number to group, a reference each, under
    // globalMachineGroup_lock. Filled only under the backfill policy. ----
    std::map<int, cmMachineGroup*> machineGroups;
    Semaphore globalMachineGroupLock{"globalMachineGroup_lock", kRankGlobalMachineGroup};

    // ---- the backfill cycle (cmBackfillCycle.cpp). Touched only by the negotiator thread's cycle and the
    // reservation requests, which "Update Queues" keeps apart. ----
    // The cycle's timed allocations in insertion order: top dogs, data-staging windows, reservation
    // allocations (not owned here: each kind's owner frees it).
    SimpleVector<ResourceAllocation*> resource_allocation_list{0, 5};
    // The previous cycle's top dogs, and those to restore at the next cycle's start.
    SimpleVector<TopDog*> former_top_dogs{0, 5};
    SimpleVector<TopDog*> persistent_top_dogs{0, 5};
    // The cycle's availability space; null between cycles (the cycle deletes it).
    ClusterAvailabilityVSpace* availability_space = nullptr;
    // While on, a fast-path arrival interrupts the dispatch of the current step.
    bool fastpath_interruptible = false;
    // A dispatch was interrupted by a fast-path arrival; no further step is scheduled until it is redone.
    bool dispatch_interrupted = false;
    // The longest expected remaining wall clock of a waiting step (seconds), set by the cycle's preparation.
    int64_t longest_wall_clock_limit = 0;
    // A fast-path step arrived (set by transaction threads, read by the cycle).
    bool fastPathArrived() const { return fastpath_arrived_.load(); }
    void clearFastPathArrived() { fastpath_arrived_.store(false); }
    // The top dogs of resource_allocation_list, a coscheduled set counted once (through its first
    // member: topDogCounts).
    int countOfTopDogs() const;
    static bool topDogCounts(cmStep* step);
    // The cycle's availability space, made (and initialised) on first use (cm_plan.cpp). Building it
    // reads global_steppath, which ranks below a step's lock: holder names the step whose lock the caller
    // holds for promotable read (given up and taken back around the read); step locks recorded with
    // step_lock_order::Held are given up and taken back too. REQUIRES: no other step lock held.
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace(cmStep* holder = nullptr);
    // Destroys the space (the cycle's preparation and post-processing).
    void deleteClusterAvailabilityVSpace();
    // Makes space (owned from now on) the cycle's space, in place of one built on first use: tests give
    // the search a fit test of their own.
    void setClusterAvailabilityVSpace(ClusterAvailabilityVSpace* space);
    // True when the dispatch may be interrupted and a fast-path step has arrived.
    bool fastPathInterruptDue() const { return fastpath_interruptible && fastpath_arrived_.load(); }

    // Machines found down whose steps wait to be reported to their schedds; each entry holds a reference.
    // Guarded by "Update Queues".
    UiList<cmMachine> machine_down_list;

    // Interval timers.
    ShowThreadCount showThreadCount;
    MonitorMachines monitorMachines;
    Rebalance rebalance;
    CleanTlPartitions cleanTlPartitions;
    MonitorLocalCMs monitorLocalCMs;

    // ---- class, user and group records ----
    // The user and group records by name, created on first use. REQUIRES: the caller serialises the
    // lookups ("Update Queues" held, or the only thread).
    UserTree userpath;
    GroupTree grouppath;
    UserRec* do_get_user(const char* name) { return userpath.do_get(name); }
    GroupRec* do_get_group(const char* name) { return grouppath.do_get(name); }
    // Re-reads the limits of every user, group and class record and the classes' rules. REQUIRES: the
    // configuration lock and "Update Queues" held for writing; not "classpath".
    void reconfig_records();
    // ---- step scans (ScanSteps.cpp) ----
    // Gathers into list, each with a reference, the steps that the selector takes: every step of the
    // daemon (the machines' running and pending steps, the class queues, the deferred, hold and completed
    // queues; a step in two of them is added twice), the steps of one user, those whose schedd is one
    // machine, or those of one job (a job that is not there adds nothing).
    // REQUIRES for the first: the configuration lock held for read, "Update Queues" not held. For the user's:
    // "Update Queues" held.
    void scan_steps(Vector<cmStep*>* list, ScanSteps* selector);
    void scan_steps(Vector<cmStep*>* list, UserRec* user, ScanSteps* selector);
    void scan_steps(Vector<cmStep*>* list, cmMachine* machine, ScanSteps* selector);
    void scan_steps(Vector<cmStep*>* list, const string& job_id, ScanSteps* selector);

    // ---- timed queues ----
    // Runs the six timed queues (each acts on its elements at their due times).
    void startTimedQueues();

    // Who starts the negotiator thread (Thread::start; replaced by tests).
    using ThreadStarter = int (*)(ThreadAttrs&, void (*)(void*), void*, int, const char*);
    void setThreadStarter(ThreadStarter starter) { thread_starter_ = starter; }

protected:
    // The new-jobs list, guarded by "new_jobs_list".
    friend class Scheduler;
    Vector<cmJob*> new_jobs_{0, 5};
    Semaphore new_jobs_list_lock_;

private:
    // NegotiationLoop::Host
    void checkOrphan() override { check_orphan(); }
    void dispatch() override;
    bool immediateStepsWaiting() override;
    bool takeFastPathArrived() override { return fastpath_arrived_.exchange(false); }
    // The negotiator thread holds the configuration lock for read around its work only: a reconfiguration
    // on the signal thread (no timed cycles) must not wait for a thread that waits for a request.
    void beforeWait() override;
    void afterWait() override;

    // RecordHost
    ClassTree& classTree() override { return classpath; }
    BTreeManager<cmJob, cmJob>& jobTree() override { return jobpath; }
    UserRec* userRecord(const char* name) override { return do_get_user(name); }
    GroupRec* groupRecord(const char* name) override { return do_get_group(name); }
    bool enqueueInactive(cmJob* job) override;
    void dequeueInactive(cmJob* job) override;
    bool backfillPolicy() const override;

    // The configuration's cycle delay as the signal handler reads it (under the configuration lock).
    int configuredMaxCycleDelay();
    // Posts the negotiation event with 1 unless it is posted already.
    static void postNegotiationEvent(Event& event);
    // The collector port and its service name, from the configuration, unless it is bound already.
    void prepareCollectorListener();
    int startCollectorConnectionThread();
    void applyFairShareFigures(const char* who);
    // The machine records of the registry, each in a handle that holds a reference on it.
    using CollectedMachine = Ref<cmMachine, kCollectMachinesTag>;
    std::vector<CollectedMachine> collectMachines();
    void putCloudMachines();
    // The machine records that are current in the configuration, in name order, each with a reference.
    // Takes the configuration lock for read unless the calling thread holds it.
    std::vector<CollectedMachine> collectCurrentMachines();
    // The machine stanza of a record when it is in the current configuration; a reference for the caller.
    Stanza* currentMachineStanza(cmMachine* m, const char* tag);
    // A machine's lock with the " LOCK:" traces of the configuration passes.
    static void lockMachine(cmMachine* m, const char* where);
    static void unlockMachine(cmMachine* m, const char* where, const char* end = "\n");

    // ---- the step queues (cm_queues.cpp, cm_users.cpp) ----
    static int enqueue_step_idle(cmStep* step);
    static int enqueue_step_running(cmStep* step);
    void markQueueDirty(unsigned bit);
    void enqueueDispatch(BTreeManager<cmStep, cmStep>& queue, unsigned bit, cmStep* step, const char* fn,
                         const char* label, const char* fatal);
    void dequeueDispatch(BTreeManager<cmStep, cmStep>& queue, unsigned bit, cmStep* step, const char* fn,
                         const char* label, const char* fatal);
    static void markNotRunByDependency(cmStep* step);
    static int dstgEvaluate(cmStep* step);
    static void follow_user_order(cmStep* step);
    static void rescanQueue(StepIndex& queue, cmStep* except);
    static std::vector<cmStep*> snapshotOf(BTreeManager<cmStep, cmStep>& tree);

    SemaphoreConfig config_lock_;
    int64_t base_time_ = 0;  // seconds
    int rescan_interval_ = 0;
    double loadavg_increment_ = 0.0;
    std::atomic<int> negotiation_wanted_{0};
    int machine_count_ = 0;
    Scheduler* scheduler_ = nullptr;
    int min_cycle_delay_ = 0;
    int max_cycle_delay_ = 0;
    double cumulative_dispatch_time_ = 0.0;
    SimpleVector<cmMachine*> machine_numbers_{0, 5};
    std::atomic<bool> fastpath_arrived_{false};
    int top_dog_limit_ = 1;
    // Pending status updates, guarded by "pending_status_update_lock".
    SimpleVector<cmStep*> pending_steps_{0, 5};
    SimpleVector<AllCommands> pending_codes_{0, 5};
    SimpleVector<cmStep*> pending_fastpath_steps_{0, 5};
    SimpleVector<AllCommands> pending_fastpath_codes_{0, 5};
    Semaphore pending_status_update_lock_;
    int max_steps_running_per_machine_ = 2147483647;
    string unix_stream_path_;
    InetListenInfo collector_listener_;
    Semaphore update_queues_lock_;
    Semaphore machine_number_lock_;
    int external_scheduler_ = 0;
    Event negotiation_event_{"negotiation event"};
    unsigned queue_dirty_flags_ = 0;
    Semaphore queue_dirty_flags_lock_;
    bool reconfig_flag_ = false;
    Semaphore reconfig_flag_lock_;
    int bridge_log_fd_ = -1;
    bool printer_ready_ = false;
    bool config_given_up_for_wait_ = false;  // negotiator thread only
    std::atomic<int> reconfig_count_{0};
    ThreadStarter thread_starter_;
    NegotiationLoop loop_;
    SemaphoreConfig* previous_config_lock_ = nullptr;
    // The Torusline objects, made on the first configuration that enables the machine family.
    std::unique_ptr<cmTlManager> tl_manager_;
    std::unique_ptr<cmTlMachine> tl_machine_;
    std::unique_ptr<cmTlMachine> tl_query_machine_;
    std::unique_ptr<cmTlPartitionManager> tl_partition_manager_;
    // ---- step and job objects ----
    JobKeys job_keys_;
    // ---- the hold-and-defer pass ----
    // What one pass learns once and its scans share (null outside a pass). Guarded by "Update Queues".
    HoldDeferCycle* hd_cycle_ = nullptr;
    // VM_IMAGE_ALGORITHM is FREE_PAGING_SPACE_PLUS_FREE_REAL_MEMORY (set with the other settings).
    bool image_plus_real_ = false;
};
