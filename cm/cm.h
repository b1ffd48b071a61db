// The central-manager daemon object: its start-up hooks, shared state, locks, timers and the negotiation loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cm/NegotiationLoop.h"
#include "cm/Scheduler.h"
#include "cm/backfill/BackfillHost.h"
#include "cm/backfill/cmPlan.h"
#include "cm/cmTimers.h"
#include "cm/machines/MachineHost.h"
#include "cm/machines/cmMachines.h"
#include "cm/orders/StepOrders.h"
#include "cm/policy/PolicyHost.h"
#include "cm/preempt/Preemption.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/RecordHost.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/ReservationSync.h"
#include "cm/reservations/cmReservations.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/torusline/cmTorusline.h"
#include "thread/FileDesc.h"
#include "cm/transactions/MetaOrders.h"
#include "cm/transactions/TransactionHost.h"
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
class Stanza;
class Scheduler;
class ClusterAvailabilityVSpace;
class ResourceAllocation;
class TopDog;

// Locks: the daemon's locks and their ranks are in the lock table of thread/LockRanks.h.

class cm : public OxNetProcess,
           private NegotiationLoop::Host,
           private RecordHost,
           private QueueHost,
           private MachineHost,
           private PolicyHost,
           private BackfillHost,
           private TransactionHost {
    // The layers' objects, first of the members: the trees, queues and timers below them go before them.
    cmQueues queues_;
    cmMachines machines_;
    cmReservations reservations_;
    ReservationSyncExchange reservation_exchange_;
    cmPlan plan_;
    Preemption preemption_;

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
    // The bridge message log thread: copies the bridge's messages from its pipe into the log.
    static void tlBridgeLogThread(void* self);
    static void startTlBridgeLog(FileDesc* readEnd);
    // The stale-partition cleanup of the CleanTlPartitions timer.
    void cleanTlPartitions_action();
    [[noreturn]] void startNegotiations();
    // Asks for a cycle at once (the caller logs its own request line).
    static void requestNegotiation();
    // Asks for a cycle when one is wanted; without timed cycles it runs the pending work itself.
    void tapNegotiatorThread() override;
    // Applies the recorded status updates and files the newly arrived jobs.
    void processPendingWork();
    // Records a status update; the step's reference passes to the list.
    void pendingStatusUpdate(cmStep* step, AllCommands code) override;
    int pendingStatusUpdates();
    // Moves every recorded update (fast-path ones first) into the two vectors; answers how many.
    int pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& codes);
    int processPendingStatusUpdates();
    // Runs the update's work and releases the step's reference.
    void processPendingStatusUpdate(cmStep* step, AllCommands code);
    // Sets the negotiation-wanted flag (arrivals, recorded updates, many transactions).
    void wantNegotiation() { negotiation_wanted_.store(1); }
    int negotiationWanted() const override { return negotiation_wanted_.load(); }
    void requestDaemonInfoDumps() override;
    // Writes the dumps DaemonInfo asked for, if any, with serverpath, "Update Queues" and the collection
    // held for write (the negotiator thread, between cycles).
    void writeRequestedDumps();
    void setFastPathArrived() override { fastpath_arrived_.store(true); }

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
    void lockQueues(const char* who) { queues_.lockQueues(who); }
    void unlockQueues(const char* who) { queues_.unlockQueues(who); }
    // The machine allocator the daemon installs (Machine::_allocFcn): every record it makes is a cmMachine.
    static Machine* alloccmMachine(const char* name);
    // Gives a new registry record its number. Called by the cmMachine constructor; detached records
    // take none.
    int numberMachine(cmMachine* machine) override;
    // Hands a numbered machine to the scheduler.
    void incMachineIndex(cmMachine* machine) override;
    // ---- the queues layer (cm/queues/cmQueues.h): its operations as the daemon's ----
    int receive_steps(OxStream& stream, Vector<cmJob*>& jobs, int code) {
        return queues_.receive_steps(stream, jobs, code);
    }
    void process_received_steps(Vector<cmJob*>& jobs, const EndedJobs::Mark* sendAll = nullptr) {
        queues_.process_received_steps(jobs, sendAll);
    }
    void check_new_steps(const std::vector<string>& ids) { queues_.check_new_steps(ids); }
    void distribute_job(cmJob* job) { queues_.distribute_job(job); }
    void appendNewJob(cmJob* job) { queues_.appendNewJob(job); }
    void takeNewJobs(Vector<cmJob*>& out) { queues_.takeNewJobs(out); }
    void fileNewJobs(const char* tag) { queues_.fileNewJobs(tag); }
    static bool scheddConfigured(const string& host) { return cmQueues::scheddConfigured(host); }
    static bool classConfigured(const string& name) { return cmQueues::classConfigured(name); }
    static void dequeue_step(cmStep* step) { cmQueues::dequeue_step(step); }
    static void enqueue_step(cmStep* step) { cmQueues::enqueue_step(step); }
    static void add_step_queue(cmStep* step) { cmQueues::add_step_queue(step); }
    static void update_step_queue(cmStep* step, cmStep* reported) {
        cmQueues::update_step_queue(step, reported);
    }
    static void unqueue_step(cmStep* step) { cmQueues::unqueue_step(step); }
    static int enqueue_hold(cmStep* step) { return cmQueues::enqueue_hold(step); }
    static int dequeue_hold(cmStep* step) { return cmQueues::dequeue_hold(step); }
    static int enqueue_minimum(cmStep* step) { return cmQueues::enqueue_minimum(step); }
    static int dequeue_minimum(cmStep* step) { return cmQueues::dequeue_minimum(step); }
    static int enqueue_completed(cmStep* step) { return cmQueues::enqueue_completed(step); }
    static int dequeue_completed(cmStep* step) { return cmQueues::dequeue_completed(step); }
    static void enqueue_fastpath(cmStep* step) { cmQueues::enqueue_fastpath(step); }
    static void dequeue_fastpath(cmStep* step) { cmQueues::dequeue_fastpath(step); }
    static void enqueue_globalwait(cmStep* step) { cmQueues::enqueue_globalwait(step); }
    static void dequeue_globalwait(cmStep* step) { cmQueues::dequeue_globalwait(step); }
    static void enqueue_waiting(cmStep* step) { cmQueues::enqueue_waiting(step); }
    static void dequeue_waiting(cmStep* step) { cmQueues::dequeue_waiting(step); }
    static int enqueue_step_completed(cmStep* step, int flag) {
        return cmQueues::enqueue_step_completed(step, flag);
    }
    static void enqueue_step_terminated(cmStep* step) { cmQueues::enqueue_step_terminated(step); }
    static void swap_key(cmStep* a, cmStep* b) { cmQueues::swap_key(a, b); }
    static void insert_context(Context* context, void* vector, void* extra) {
        cmQueues::insert_context(context, vector, extra);
    }
    void update_queue_info() { queues_.update_queue_info(); }
    static void set_queue_info(cmStep* step, void* id, void* counter) {
        cmQueues::set_queue_info(step, id, counter);
    }
    static void show_queues(cmStep* step) { cmQueues::show_queues(step); }
    static void show_queues_usergroup() { cmQueues::show_queues_usergroup(); }
    static void dump_queues(const char* title) { cmQueues::dump_queues(title); }
    static void add_to_user(cmStep* step) { cmQueues::add_to_user(step); }
    static void addmax_step(cmStep* step) { cmQueues::addmax_step(step); }
    static void check_maxrunning(cmStep* step) { cmQueues::check_maxrunning(step); }
    static void set_rescan_on(cmStep* step, void* except, void* extra) {
        cmQueues::set_rescan_on(step, except, extra);
    }
    void scan_steps(Vector<cmStep*>* list, ScanSteps* selector) { queues_.scan_steps(list, selector); }
    void scan_steps(Vector<cmStep*>* list, UserRec* user, ScanSteps* selector) {
        queues_.scan_steps(list, user, selector);
    }
    void scan_steps(Vector<cmStep*>* list, cmMachine* machine, ScanSteps* selector) {
        queues_.scan_steps(list, machine, selector);
    }
    void scan_steps(Vector<cmStep*>* list, const string& job_id, ScanSteps* selector) {
        queues_.scan_steps(list, job_id, selector);
    }
    UserRec* do_get_user(const char* name) { return queues_.do_get_user(name); }
    GroupRec* do_get_group(const char* name) { return queues_.do_get_group(name); }
    void startTimedQueues() {
        queues_.startTimedQueues();
        reservations_.startTimedQueues();
    }
    // The owner of the trees of records and the step queues.
    cmQueues& queues() { return queues_; }
    // ---- the machines layer (cm/machines/cmMachines.h): its operations as the daemon's ----
    static int sendRefetchTx(cmMachine* machine, void* cluster) {
        return cmMachines::sendRefetchTx(machine, cluster);
    }
    void monitor_machines(int seconds) { machines_.monitor_machines(seconds); }
    void adjust_loadavg(cmStep* step) { machines_.adjust_loadavg(step); }
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* tasks) {
        machines_.adjust_loadavg_machs(machines, tasks);
    }
    void release_assigned(cmMachine* machine) { machines_.release_assigned(machine); }
    static void check_machine_assigned(cmStep* step, void* vector, void* machine) {
        cmMachines::check_machine_assigned(step, vector, machine);
    }
    int send_status(int (*callback)(cmMachine*, void*), void* arg) {
        return machines_.send_status(callback, arg);
    }
    int send_cluster_status(int (*callback)(cmMachine*, void*), void* arg) {
        return machines_.send_cluster_status(callback, arg);
    }
    // The owner of the server lists, the machine numbers and machine monitoring.
    cmMachines& machines() { return machines_; }
    cmReservations& reservations() { return reservations_; }
    // Adds one scheduling pass's duration (seconds) to the cumulative dispatching time; answers the sum.
    double addDispatchingTime(double seconds) override {
        cumulative_dispatch_time_ += seconds;
        return cumulative_dispatch_time_;
    }
    // ---- the hold-and-defer pass (cm/Scheduler.h, HoldandDefer): its operations as the daemon's ----
    void do_negotiations() { HoldandDefer::do_negotiations(); }
    int negotiate_machs(Vector<cmMachine*>* machines, int pass) {
        return HoldandDefer::negotiate_machs(machines, pass);
    }
    int negotiate_steps(Machine_Allocation* allocation, RunClassRec* record, BTreePath<cmStep, cmStep>* index,
                        cmStep*& best, int pass) {
        return HoldandDefer::negotiate_steps(allocation, record, index, best, pass);
    }
    int assign_step(Machine_Allocation* allocation, cmStep* step, Vector<cmMachine*>* machines) {
        return HoldandDefer::assign_step(allocation, step, machines);
    }
    static void release_held_starters(cmStep* step, bool keep_machines) {
        HoldandDefer::release_held_starters(step, keep_machines);
    }
    // ---- the start of a step (cm_start.cpp) ----
    // Starts a step whose machines are chosen and assigned (cm/orders/StepOrders.h).
    void start_step(cmStep* step) { ::start_step(step); }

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
    // The Torusline objects; null unless the machine family is enabled.
    cmTlPartitionManager* tlPartitionManager() const override { return tl_partition_manager_.get(); }
    cmTlManager* tlManager() const override { return tl_manager_.get(); }
    cmTlMachine* tlMachine() const override { return tl_machine_.get(); }
    cmTlManager* tlBridgeManager() const override { return tl_manager_.get(); }
    cmTlMachine* tlQueryMachine() const override { return tl_query_machine_.get(); }

    // ---- accessors ----
    OxConfigCM* cmConfig() const;
    Scheduler* scheduler() const { return scheduler_; }
    // The cycle delays in force (seconds).
    int maxCycleDelay() override { return max_cycle_delay_; }
    int minCycleDelay() override { return min_cycle_delay_; }
    int topDogLimit() const override { return top_dog_limit_; }
    int rescanInterval() const override { return rescan_interval_; }
    double loadavgIncrement() const override { return loadavg_increment_; }
    int externalScheduler() const override { return external_scheduler_; }
    int maxStepsRunningPerMachine() const override { return max_steps_running_per_machine_; }
    int machineCount() const { return machines_.machineCount(); }
    NegotiationLoop& negotiationLoop() { return loop_; }
    Event& negotiationEvent() { return negotiation_event_; }
    SemaphoreConfig& configLock() { return config_lock_; }
    Semaphore& updateQueuesLock() { return queues_.updateQueuesLock(); }
    Semaphore& serverpathLock() { return machines_.serverpath.lock(); }
    InetListenInfo& collectorListener() { return collector_listener_; }
    int reconfigCount() const { return reconfig_count_.load(); }

    // ---- the backfill plan (cm/backfill/cmPlan.h): its operations as the daemon's ----
    int countOfTopDogs() const { return plan_.countOfTopDogs(); }
    static bool topDogCounts(cmStep* step) { return cmPlan::topDogCounts(step); }
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace(cmStep* holder = nullptr) {
        return plan_.getClusterAvailabilityVSpace(holder);
    }
    void deleteClusterAvailabilityVSpace() { plan_.deleteClusterAvailabilityVSpace(); }
    void setClusterAvailabilityVSpace(ClusterAvailabilityVSpace* space) {
        plan_.setClusterAvailabilityVSpace(space);
    }
    bool fastPathInterruptDue() const { return plan_.fastPathInterruptDue(); }
    // The owner of the backfill plan and the machine groups.
    cmPlan& plan() { return plan_; }
    // A fast-path step arrived (set by transaction threads, read by the cycle).
    bool fastPathArrived() const override { return fastpath_arrived_.load(); }
    void clearFastPathArrived() override { fastpath_arrived_.store(false); }

    // Re-reads the limits of every user, group and class record and the classes' rules. REQUIRES: the
    // configuration lock and "Update Queues" held for writing; not "classpath".
    void reconfig_records();

    // Who starts the negotiator thread (Thread::start; replaced by tests).
    using ThreadStarter = int (*)(ThreadAttrs&, void (*)(void*), void*, int, const char*);
    void setThreadStarter(ThreadStarter starter) { thread_starter_ = starter; }

    // ---- the multicluster ----
    // Each change of a member's state runs on a short-lived thread of its own; a thread that cannot be
    // started runs the change on the calling thread.
    void startClusterDownThread(OxMCluster* cluster) override;
    void startClusterUpThread(OxMCluster* cluster) override;
    void startResetClusterThread(OxMCluster* cluster) override;
    // Starts body on cluster under a reference of its own (refTag), or runs it here when no thread starts.
    void startClusterThread(OxMCluster* cluster, void (*body)(void*), const char* refTag, const char* threadName,
                            const char* who, const char* failure);
    static void markClusterDownThread(void* cluster);
    static void markClusterUpThread(void* cluster);
    static void resetClusterThread(void* cluster);
    void markClusterDown(OxMCluster* cluster);
    void markClusterUp(OxMCluster* cluster);
    // Ends the queues to the other members' central managers and inbound schedds: the orders on them call
    // back into this object (a contact or Meta order given up marks its member down). Run as it goes.
    void stopMemberQueues();
    // The synchronisation state of the dispatch cycle.
    ScaleAcrossSync& scaleAcrossSync() { return scale_across_sync_; }
    MetaOrders& metaOrders() { return meta_orders_; }
    // Who starts the cluster-state threads (Thread::start; replaced by tests).
    void setClusterThreadStarter(ThreadStarter starter) { cluster_thread_starter_ = starter; }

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
    ClassTree& classTree() override { return queues_.classpath; }
    BTreeManager<cmJob, cmJob>& jobTree() override { return queues_.jobpath; }
    EndedJobs& endedJobs() override { return queues_.ended_jobs; }
    cmStep* findStep(const char* id) override { return find_step_by_id(queues_.global_steppath, id); }
    UserRec* userRecord(const char* name) override { return queues_.do_get_user(name); }
    GroupRec* groupRecord(const char* name) override { return queues_.do_get_group(name); }
    bool enqueueInactive(cmJob* job) override;
    void dequeueInactive(cmJob* job) override;
    bool backfillPolicy() const override;

    // QueueHost
    int policy() const override;
    void manageWallClockQueue(cmStep* step) override;
    void requestCycle() override { cm::requestNegotiation(); }
    void wantCycle() override { wantNegotiation(); }
    void releaseHeldStarters(cmStep* step, bool keepMachines) override {
        release_held_starters(step, keepMachines);
    }
    void stepEligible(cmStep* step, int64_t t) override;
    bool queueNotRun(cmMachine* schedd, cmStep* step) override;
    void queueVacate(cmStep* step, const string& who) override;
    bool queueStepLimit(cmMachine* startd, const string& stepId, bool hard) override;
    int evaluateDstgDependency(cmStep* step) override;
    std::vector<CollectedMachine> currentMachines() override { return collectCurrentMachines(); }
    ResourceAmount<int>* idleMachines() override;
    cmTlManager* tlManager() override { return tl_manager_.get(); }
    // cm::distributed_step_arrived: a StepArrived response to the MAIN's central manager.
    void stepArrived(const string& stepId) override;

    // MachineHost
    void informChanges(cmMachine* machine) override;
    void groupMachine(cmMachine* machine) override;
    Semaphore* startCollectionLock() override;
    StartingCMStepContainer* stepTerminated(cmStep* step) override;
    void afterStepTerminated(cmStep* step, StartingCMStepContainer* entry) override;

    // PolicyHost
    bool imagePlusReal() const override { return image_plus_real_; }
    void postNegotiation() override { postNegotiationEvent(negotiation_event_); }
    void negotiationDone() override { negotiation_wanted_.store(0); }

    // The configuration's cycle delay as the signal handler reads it (under the configuration lock).
    int configuredMaxCycleDelay();
    // Posts the negotiation event with 1 unless it is posted already.
    static void postNegotiationEvent(Event& event);
    // The collector port and its service name, from the configuration, unless it is bound already.
    void prepareCollectorListener();
    int startCollectorConnectionThread();
    void applyFairShareFigures(const char* who);
    // The machine records of the registry, each in a handle that holds a reference on it.
    std::vector<CollectedMachine> collectMachines();
    void putCloudMachines();
    // The machine records that are current in the configuration, in name order, each with a reference.
    // Takes the configuration lock for read unless the calling thread holds it.
    std::vector<CollectedMachine> collectCurrentMachines();
    // The machine stanza of a record when it is in the current configuration; a reference for the caller.
    Ref<Stanza, kRunTimeTag> currentMachineStanza(cmMachine* m, const char* tag);
    // A machine's lock with the " LOCK:" traces of the configuration passes.
    static void lockMachine(cmMachine* m, const char* where);
    static void unlockMachine(cmMachine* m, const char* where, const char* end = "\n");

    // Interval timers (the queues' SYSPRIO rebalance and the machine monitoring belong to their layers).
    ShowThreadCount showThreadCount;
    CleanTlPartitions cleanTlPartitions;
    MonitorLocalCMs monitorLocalCMs;
    SemaphoreConfig config_lock_;
    int64_t base_time_ = 0;  // seconds
    int rescan_interval_ = 0;
    double loadavg_increment_ = 0.0;
    std::atomic<int> negotiation_wanted_{0};
    std::atomic<bool> dumps_requested_{false};
    Scheduler* scheduler_ = nullptr;
    int min_cycle_delay_ = 0;
    int max_cycle_delay_ = 0;
    double cumulative_dispatch_time_ = 0.0;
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
    int external_scheduler_ = 0;
    Event negotiation_event_{"negotiation event"};
    bool reconfig_flag_ = false;
    Semaphore reconfig_flag_lock_;
    // The bridge message pipe, its stream and the log thread are the process's (tlbridgelog::state()).
    void setUpTlBridgeLog();
    bool printer_ready_ = false;
    bool config_given_up_for_wait_ = false;  // negotiator thread only
    std::atomic<int> reconfig_count_{0};
    ThreadStarter thread_starter_;
    ThreadStarter cluster_thread_starter_;
    ScaleAcrossSync scale_across_sync_;
    MetaOrders meta_orders_;  // the MAIN's orders served on a LOCAL
    NegotiationLoop loop_;
    SemaphoreConfig* previous_config_lock_ = nullptr;
    // The Torusline objects, made on the first configuration that enables the machine family.
    std::unique_ptr<cmTlManager> tl_manager_;
    std::unique_ptr<cmTlMachine> tl_machine_;
    std::unique_ptr<cmTlMachine> tl_query_machine_;
    std::unique_ptr<cmTlPartitionManager> tl_partition_manager_;
    // ---- step and job objects ----
    JobKeys job_keys_;
    // VM_IMAGE_ALGORITHM is FREE_PAGING_SPACE_PLUS_FREE_REAL_MEMORY (set with the other settings).
    bool image_plus_real_ = false;
};
