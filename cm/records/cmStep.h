// The central manager's job step.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "job/RSetReq.h"
#include "job/Step.h"
#include "machine/OxAdapter.h"
#include "thread/BTreeManager.h"
#include "thread/Semaphore.h"
#include "util/BitVector.h"
#include "util/Ref.h"
#include "util/String.h"
#include "util/UiList.h"
#include "util/Vector.h"

class Accumulator;
class AuxClassRec;
class Node;
class NodeMachineUsage;
struct OxNetworkUsage;
class ClassRec;
class GroupRec;
class OutboundTransAction;
class OxStream;
class RejectedStepMach;
class SchedWindow;
class TopDog;
class UserRec;
class cmJob;
class cmMachine;
class cmTlPartition;

// The tags under which a step holds its schedd's machine, its job and its job-start solution.
inline constexpr char kStepScheddMachineTag[] = "cmStep schedd machine";
inline constexpr char kStepJobTag[] = "cmStep job";
inline constexpr char kStepAccForJobStartTag[] = "adjust accForJobStart";

// A step as the daemon keeps it while it is queued, scheduled, started and ended: the platform's step
// plus the records it is counted against, its machine assignment, its queue marks and keys, its times,
// its outbound orders and its preemption, scale-across and Torusline data.
//
// Locking: the fields are guarded by the step's lock (lock()) unless their comment says otherwise; the
// queue fields (marks, enqueue state, stamps) change only under "Update Queues" as well.
class cmStep : public Step {
  public:
    // Bits of the scheduling-flag word (marks()).
    enum : unsigned {
        kMarkVerify = 0x1,            // not reported again by its schedd since the schedd came back
        kMarkOffNotQueued = 0x2,      // taken off its class's not-queued queue
        kMarkNewBackfill = 0x4,       // arrived under the backfill policy, not yet seen by a backfill cycle
        kMarkQueued = 0x8,            // QUEUED_STEP: counted as queued for its user, group and class
        kMarkActive = 0x10,           // initialised: counted as active in its job
        kMarkRealReleased = 0x20,     // its real resources were released by preemption
        kMarkWaitListCurrent = 0x40,  // its preemption wait list is up to date
    };

    // A never-ending time (seconds): end-time sums that overflow 32 bits give it.
    static constexpr int64_t kNever = 2147483647;
    static constexpr unsigned kNoJobKey = 0xffffffffu;

    // The preemption history's current scheduling event.
    struct SchedulingEvent {
        string preemptor;
        int64_t eventTime = -1;
        int64_t estimatedStart = -1;
        int mode = 1;
        int code = 0;
    };

    // The scheduling scratch of the backfill scheduler.
    struct BackfillScratch {
        Vector<int> nodes{0, 5};
        int mark = 0;
        std::map<int, int> counts;
        int count1 = 0;
        int count2 = 0;
        int count3 = 0;
        bool byte1 = false;
        bool byte2 = false;
    };

    // The SYSPRIO variables a step answers by name (fetch(const char*)), in their order.
    enum SysprioVar : int {
        kGroupQueuedJobs,
        kGroupRunningJobs,
        kGroupTotalJobs,
        kGroupTotalShares,
        kGroupUsedShares,
        kGroupUsedTlShares,
        kUserQueuedJobs,
        kUserRunningJobs,
        kUserTotalJobs,
        kUserTotalShares,
        kUserUsedShares,
        kUserUsedTlShares,
        kJobIsTorusline,
        kQDate,
        kSysprioVarCount
    };
    // The variable's name as the SYSPRIO expression writes it.
    static const char* sysprioVarName(int var);

    explicit cmStep(const char* id = "");
    ~cmStep() override;

    // Arrival sequence numbers of steps.
    static int GlobalStepCnt;

    // The step's lock (the platform step's): what routes the step and what the daemon changes on it
    // exclude each other.
    Semaphore& lock() { return stepLock(); }

    // ---- set-up and the platform's operations (cmStep.cpp) ----
    // Binds a newly arrived step to its records, job and context and normalises its state; called once
    // per new step when it is filed. REQUIRES: "Update Queues" held, the step's lock not held.
    void initialize();
    // Finds or makes the user, group and class records the step is counted against (and the user's and
    // group's records in the class) and binds the step to them. REQUIRES: "Update Queues" held.
    void bindRecords(const char* user, const char* group, const char* cls);
    // The platform step, then for a scale-across step sent by the main cluster the clusters that
    // received it.
    int encode(OxStream& stream) override;
    // In the answer of a query, the query decides which steps of a job are sent (TransAction::enableRoute
    // of the transaction the routing thread serves); elsewhere every step is.
    int enableRoute() override;
    Element* fetch(OX_Specification spec) override;
    // The SYSPRIO variables by name (any case), else the platform's variables.
    Element* fetch(const char* name) override;
    int insert(OX_Specification spec, Element* value) override;
    int verify_content() override;
    // A one-line summary (the step dump's line).
    string& to_string(string& out) const override;
    // Expressions read the SYSPRIO variables straight from the step.
    const ExprClass* expr_class() const override;
    // Creates the scale-across data of a scale-across step that has none.
    void initializeScaleAcrossStepData();
    // The scale-across data; fatal when the step has none.
    ScaleAcrossStepData* getScaleAcross();
    // Appends the clusters that answered both the current dispatch cycle and the step's arrival, in the
    // cycle's order. REQUIRES: the step has scale-across data; neither scale-across lock held.
    void getScaleAcrossActiveSynchronizedClusters(ScaleAcrossClusterList& out);

    // ---- job keys, SYSPRIO and step times (cmStep_times.cpp) ----
    // Gives back any key, stores the dispatch time and, when it is not 0, takes a new key.
    void dispatched(int64_t t);
    // Takes a key for the step; the pool key, or -1 for a distributed step (which takes none).
    int createJobKey();
    // Clears the key; the pool gets it back only from a step that took or recorded it, so that a copy
    // read from a report (a duplicate being dropped) frees no key the filed step still holds.
    void returnJobKey();
    // Records the key an arriving step already carries as in use.
    void recordJobKey();
    // The SYSPRIO expression's value for the step (0 when it cannot be evaluated); a fixed SYSPRIO is
    // answered as it is.
    int calculate_sysprio();
    // The six fair-share variables of the step's user and group.
    void get_fair_share_values();
    int expectedWallClockRemaining();
    // start plus the remaining wall clock; kNever when the 32-bit sum falls below start.
    int64_t expectedEndTime(int64_t start);
    // Saturating adjustments: a sum that wraps gives kNever.
    void adj_expected_end_time(int seconds);
    void adj_soft_limit_end_time(int seconds);
    void adj_hard_limit_end_time(int seconds);
    void updateWallClockUsed() override;
    // The time of the scheduler's current time point (V).
    static int64_t currentTimePoint();
    bool willEndBy(int64_t t);
    bool overlapsTimeRegion(int64_t start, int64_t end);
    int64_t eligible() const { return eligibility_time_; }
    // Stores the eligibility time and tells the schedd (JobEligibleCommand).
    void eligible(int64_t t);
    // Set while the step is a top dog (cleared by clearTopDogData).
    int topDogFlag() const { return top_dog_; }
    void setTopDogData(TopDog* topdog);
    void clearTopDogData();
    void printTopDogData(TopDog* topdog);

    // ---- a step's use of machine resources (cmStep_resources.cpp) and adapter windows (cmStep_network.cpp)
    // ---- One adapter requirement of the step.
    struct AdapterReq {
        string network;  // "sn_all", "sn_single", "multilink", "ml0", "ib...", anything else: by type
        string protocol;
        int sharing = 1;  // 0: not shared (exclusive)
        int instances = 1;
        int mode = 0;  // 2: the usage carries the mode flag
    };
    // Charges the step to its machines and records (run-machine array, task books, run classes,
    // consumables, windows, end times); the machine locks are taken one at a time, the step's recorded
    // locks given up meanwhile. REQUIRES: "Update Queues" and the step's lock held for writing (recorded
    // with step_lock_order::Held), no machine lock held.
    void increment_count();
    // Gives back what increment_count (or the start's assignment) charged. REQUIRES: as increment_count.
    void decrement_count();
    // Takes the machines off every node of the step (Node's machine list emptied) and empties the
    // run-machine array.
    void removeMachines();
    // 1 when a node of the step lists the machine, else 0.
    int usesMachine(cmMachine* machine);
    // 1 when a machine of one of the names is used; unknown names are logged and skipped.
    int usesMachine(Vector<string>& names);
    // REQUIRES: the tree's lock held.
    int usesMachine(BTreeManager<cmMachine, cmMachine>& machines);
    // 1 when the two steps have a machine in common (through the machines' preemption marks).
    int sharesMachinesWithStep(cmStep* other);
    // 0 when a machine of the first n run lists of the solution has start-expression steps, else 1.
    static int AnyStartExprSteps(Accumulator* acc, int n);
    // Holds a reference on the new solution (null allowed) and gives back the one on the old.
    void setAccForJobStart(Accumulator* acc);
    void removeAdapters() {}
    // Appends the network usages the step's adapter requirements make (the caller owns them); answers out.
    static Vector<OxNetworkUsage*>& buildNetworkUsage(cmStep* step, Vector<OxNetworkUsage*>& out,
                                                      unsigned long singleNetworkId);
    // Gives back the step's windows on the machine (not when exclusiveRelease) and settles the
    // preempted-window books of its switch adapters. REQUIRES: the machine's lock held.
    void releaseNetwork(cmMachine* machine, int tasks, bool exclusiveRelease);
    // Rebuilds the preempted-window books of a preempted step or a preemptor after a restart, over all
    // its machines (locked together here) or the one machine given (REQUIRES: its lock held).
    void recoveryStepWindowResources();
    void recoveryStepWindowResourcesOnMachine(cmMachine* machine);
    // Adds the primary-adapter information of a checkpointable parallel step: 0 done or nothing to do,
    // -1 information missing.
    int vantrelAddPexPxdAdapterInfo();
    // Charges the step's windows on the machine's adapters, as increment_count does for a reported
    // machine. REQUIRES: the machine's lock held.
    void chargeNetwork(cmMachine* machine, int tasks);
    // The machine's startd reported after a restart: the step's cpus and windows there are charged and the
    // preempted-window books rebuilt for it, under the step's lock (taken here unless the thread holds
    // it through the queues). REQUIRES: the machine's lock held.
    void chargeRecoveredMachine(cmMachine* machine);

    std::vector<AdapterReq>& adapterReqs() { return adapter_reqs_; }
    // The step's network usages (owned), built when its adapters are assigned; cleared by decrement_count.
    std::vector<std::unique_ptr<OxNetworkUsage>>& networkUsages() { return network_usages_; }
    // The step that preempted this one, and the steps this one preempted.
    string& preemptingStepId() { return preempting_step_id_; }
    Vector<string>& preemptedStepIds() { return preempted_step_ids_; }
    // The preemptor hand-over flag (windowsReleased; set at creation and whenever the step is given back):
    // while set, a step that gives back its windows passes those it took from the steps it preempted on to
    // its own preemptor, and one given back passes its list of preempted steps on. The starting-preemptor
    // flag (windowsLent): the step takes over windows of the steps it preempts.
    bool holdsOwnWindows() const { return windows_released_; }
    void setHoldsOwnWindows(bool on) { windows_released_ = on; }
    bool usesPreemptedWindows() const { return windows_lent_; }
    void setUsesPreemptedWindows(bool on) { windows_lent_ = on; }
    // The step's windows are charged on its adapters.
    bool windowsHeld() const { return windows_held_; }
    void setWindowsHeld(bool on) { windows_held_ = on; }
    // Preemption gave the step's resources back (cmStep::preempt_used_resources).
    bool resourcesReleasedByPreemption() const { return resources_released_by_preemption_; }
    void setResourcesReleasedByPreemption(bool on) { resources_released_by_preemption_ = on; }
    // The step is a victim in the start-after-preemption collection (kept by its set, under its lock).
    bool preemptPending() const { return preempt_pending_; }
    void setPreemptPending(bool on) { preempt_pending_ = on; }
    // The checkpointable parallel step's partition-manager host, its primary-adapter texts and network.
    string& pexHost() { return pex_host_; }
    string& pexAdapter1() { return pex_adapter1_; }
    string& pexAdapter2() { return pex_adapter2_; }
    string& physnet() { return physnet_; }

    // ---- step operations (cmStep_ops.cpp) ----
    // Removes (how 0) or vacates (how not 0) the step at its schedd; how 2 also sets the user hold, how 3
    // the system hold. REQUIRES: "Update Queues" and the step's lock held for writing.
    void terminate(const string& message, int how);
    // A preemption's end of the step by its method (1 vacate, 2 remove, 3 system hold, 4 user hold; any
    // other: nothing). REQUIRES: as terminate.
    void terminateByPreemptMethod(int method, const string& who);
    // A step order queued for a machine joins the active transactions, which take a reference on it.
    void enqueued(OutboundTransAction* t);
    // A finished order leaves them and its reference is given back; one not listed is left alone.
    void dequeued(OutboundTransAction* t);
    // Purges every active order of the step.
    void purgeTransActions();
    void userSuspendStep();
    // Returns the step to IDLE and drops machine maps that no longer fit its nodes.
    void transformStep();
    // 1 when the dependency could be evaluated (its truth in *result), 0 when not.
    int dependencyCanBeEvaluated(int* result);
    bool isSchedulable() const { return (state_ == IDLE || state_ == PREEMPTED) && starting_ == 0; }
    void turnOnScheduleForNowOnCoscheduleStep();
    void turnOffScheduleForNowOnCoscheduleStep();
    int coscheduleStepStartable();
    // 1 when the step may be started again: it is not Preempted, or its preemptor (by preemptingStepId) is
    // gone, has ended or no longer lists it; 0 while it must wait (cmStep_preempted.cpp, cm/queues). The
    // step tree is searched with the step locks held given up around the look-up.
    int preemptedStepStartable();
    int interferingPartitionsAreFree();
    // On the MAIN, after the step was sent out: waits, within the step's timer, for the StepArrived answers
    // of the clusters still SENT; on the time-out gives up on them. REQUIRES: scale-across data, none of the
    // step's scale-across lock held.
    void waitForDistribute();
    void updateOldestOXVersion();
    // Appends a listing of the step's nodes to out; answers out.
    string& format(string& out, const string& indent);

    // ---- preemption rules between classes (cmStep_rules.cpp) ----
    // A coscheduled step stands for its set: the job's coscheduled steps (cmJob::getFirstCoscheduleStep
    // order); another step for itself. An empty set has no rights: it preempts nothing.
    // The step may preempt anything at all: every step of its set has a class with rules.
    bool canPreempt();
    // 1 with the type and method of the first entry of this step's class that matches the victim's class;
    // 0 (type and method untouched) when none does or the classes are the same.
    int getPreemptRuleForSingleStep(cmStep* victim, int& type, int& method);
    // 1 when every pair of the two sets has a rule, with the combined type (ALL when any pair's is) and the
    // strongest method; 0 otherwise (type and method then mean nothing).
    int getPreemptRuleForStep(cmStep* victim, int& type, int& method);
    int getPreemptRuleForStep(cmStep* victim, int& type);
    bool canPreemptStep(cmStep* victim);
    // The preemptable flag of the step, or of every step of its set (true for an empty set).
    bool isStepPreemptable();
    // The coscheduled set the rules see (the step alone when it is not coscheduled).
    std::vector<cmStep*> preemptionSet();

    // ---- the records the step is counted against ----
    // The machine whose schedd owns the step; the step holds a reference on it. Null until filed.
    cmMachine* scheddMachine() const { return schedd_machine_.get(); }
    void setScheddMachine(cmMachine* m);
    UserRec* userRec() const { return user_; }
    void setUserRec(UserRec* u) { user_ = u; }
    GroupRec* groupRec() const { return group_; }
    void setGroupRec(GroupRec* g) { group_ = g; }
    ClassRec* classRec() const { return class_; }
    void setClassRec(ClassRec* c) { class_ = c; }
    AuxClassRec* userClassRec() const { return user_class_; }
    void setUserClassRec(AuxClassRec* r) { user_class_ = r; }
    AuxClassRec* groupClassRec() const { return group_class_; }
    void setGroupClassRec(AuxClassRec* r) { group_class_ = r; }
    // The step's job; the step holds a reference on it. Null until filed.
    cmJob* cmjob() const { return cm_job_.get(); }
    void setCmjob(cmJob* job);

    // ---- machine assignment ----
    // Slot 0 of the run-machine array.
    cmMachine* firstMachine() const { return first_machine_; }
    void setFirstMachine(cmMachine* m) { first_machine_ = m; }
    // One slot per machine instance the step may use, filled in assignment order; runMachineCount()
    // slots are filled.
    std::vector<cmMachine*>& runMachines() { return run_machines_; }
    // The run-machine array could not be allocated when the step was set up.
    bool runMachinesMissing() const { return run_machines_missing_; }
    int runMachineCount() const { return run_machine_count_; }
    void setRunMachineCount(int n) { run_machine_count_ = n; }
    // Per-node machine maps of the backfill scheduler (owned; null entries where none is built).
    std::vector<std::unique_ptr<BitVector>>& machineMaps() { return machine_maps_; }
    int machineMapTime() const { return machine_map_time_; }
    void setMachineMapTime(int t) { machine_map_time_ = t; }
    int machineMapValue() const { return machine_map_value_; }
    void setMachineMapValue(int v) { machine_map_value_ = v; }
    Vector<int>& taskGeometryOrder() { return tg_order_; }
    BackfillScratch& backfillScratch() { return bf_scratch_; }
    int hostListTaskTotal() const { return host_list_task_total_; }
    void setHostListTaskTotal(int n) { host_list_task_total_ = n; }
    SchedWindow* schedWindow() const { return sched_window_; }
    void setSchedWindow(SchedWindow* w) { sched_window_ = w; }

    // ---- the backfill scheduler's qualification vector (built by Scheduler::do_create_vector_map) ----
    // machineMaps() holds the per-node bit sets (one for a task-geometry step) and machineMapTime() the
    // time of the last build (0: every machine is evaluated anew).
    // By machine number: above 0 the tasks the machine can take, 0 none or no verdict, below 0 a reason
    // code. Grows to the highest number judged.
    std::vector<int> max_machine_tasks;
    // Task geometry: the sequence number each machine qualified for, -1 for none.
    std::vector<int> node_qualified;
    int machine_usable = 0;
    // Tasks the cluster-wide limits allow, and the working copy that placement lowers.
    int max_cluster_tasks = 0;
    int max_cluster_tasks_virtual = 0;
    // What stops the step wherever it is placed (limits, resources, the machines that cannot serve it):
    // its query text when no machine qualifies.
    string static_reasons;
    // The daemon's machine count at the last build.
    int vector_machine_count = 0;
    // Forces a build from scratch; cleared by every build.
    int recreate_step_vector = 0;
    // Named hosts: the host list, and per node (by position) the index of its host in it.
    std::vector<string> host_list;
    std::vector<int> node_host_index;
    // The resource-set (affinity) request; RSET_NONE asks for nothing.
    RSetReq& rsetReq() { return rset_req_; }

    // ---- queue marks and keys ----
    // The scheduling-flag word (kMark...). REQUIRES: the step's lock held.
    unsigned marks() const { return marks_; }
    void setMark(unsigned bits, bool on) { marks_ = on ? (marks_ | bits) : (marks_ & ~bits); }
    // The flags word of the platform step (Step::kFlag...). REQUIRES: the step's lock held.
    int stepFlags() const { return flags_; }
    void setStepFlag(int bits, bool on) { flags_ = on ? (flags_ | bits) : (flags_ & ~bits); }
    int jobQueueDate() const { return job_queue_date_; }
    void setJobQueueDate(int t) { job_queue_date_ = t; }
    // The key that follows SYSPRIO in the priority order.
    int queueTime() const { return queue_time_; }
    void setQueueTime(int t) { queue_time_ = t; }
    // When the step passed its max-queued tests.
    int queuedStamp() const { return queued_stamp_; }
    void setQueuedStamp(int t) { queued_stamp_ = t; }
    int arrivalSeq() const { return arrival_seq_; }
    void setArrivalSeq(int n) { arrival_seq_ = n; }
    // The state under which the step was last enqueued; -1 before its first enqueue.
    int enqueueState() const { return enqueue_state_; }
    void setEnqueueState(int s) { enqueue_state_ = s; }
    // When the enqueue state last changed.
    timeval& queueChangeStamp() { return queue_change_stamp_; }
    // When the step is due to leave the assigned queue.
    timeval& assignedStamp() { return assigned_stamp_; }
    // Microseconds between the daemon's start and the step's arrival (renewed by some queues).
    double arrivalTime() const { return arrival_time_; }
    void setArrivalTime(double t) { arrival_time_ = t; }
    // Numbered by the backfill cycle's preparation.
    int64_t cyclePosition() const { return cycle_position_; }
    void setCyclePosition(int64_t p) { cycle_position_ = p; }
    bool isFastPath() const { return fast_path_; }
    void setFastPath(bool on) { fast_path_ = on; }
    bool isProvisioning() const { return provisioning_; }
    void setProvisioning(bool on) { provisioning_ = on; }
    int vacated() const { return vacated_; }
    void setVacated(int v) { vacated_ = v; }
    // The executable size the step context took from the platform step.
    int64_t executableSize() const { return executable_size_; }
    void setExecutableSize(int64_t n) { executable_size_ = n; }

    // ---- texts ----
    string& rejectMessage() { return reject_message_; }
    string& sentToClusters() { return sent_to_clusters_; }
    UiList<RejectedStepMach>& rejectedMachines() { return rejected_machines_; }

    // ---- times (seconds; kNever stands for never) ----
    int expectedEndTime() const { return expected_end_time_; }
    void setExpectedEndTime(int t) { expected_end_time_ = t; }
    int hardLimitEndTime() const { return hard_limit_end_time_; }
    void setHardLimitEndTime(int t) { hard_limit_end_time_ = t; }
    int softLimitEndTime() const { return soft_limit_end_time_; }
    void setSoftLimitEndTime(int t) { soft_limit_end_time_ = t; }
    int softLimitPassed() const { return soft_limit_passed_; }
    void setSoftLimitPassed(int v) { soft_limit_passed_ = v; }
    int wallClockAdjustment() const { return wall_clock_adjustment_; }
    void setWallClockAdjustment(int s) { wall_clock_adjustment_ = s; }
    // The dispatch time as routed (field code 40003).
    int64_t routedDispatchTime() const { return routed_dispatch_time_; }
    void setRoutedDispatchTime(int64_t t) { routed_dispatch_time_ = t; }
    TopDog* persistentTopDog() const { return persistent_top_dog_; }
    void setPersistentTopDog(TopDog* t) { persistent_top_dog_ = t; }

    // ---- SYSPRIO variables ----
    int sysprioVar(int var) const { return sysprio_vars_[var]; }
    void setSysprioVar(int var, int value) { sysprio_vars_[var] = value; }

    // ---- outbound orders ----
    // The step transactions queued for machines, each with a reference; guarded by the activeTransactions
    // lock (a leaf).
    UiList<OutboundTransAction>& activeTransactions() { return active_transactions_; }
    Semaphore& activeTransactionsLock() { return active_transactions_lock_; }

    // ---- preemption ----
    // The history fields of the next preemption history line (by, event time, end time, kind 0
    // preemption / 1 resumption, state code 0 running, 1 preempted, 2 starting, 3 top dog).
    SchedulingEvent& schedulingEvent() { return sched_event_; }
    // One line per preemption or resumption: "kind#event-time#by#end-time#state#".
    string& preemptionHistory() { return preemption_history_; }
    // The integer the suspend order carries; the time (seconds) of the latest suspend order or report.
    int preemptOrderValue() const { return preempt_order_value_; }
    void setPreemptOrderValue(int v) { preempt_order_value_ = v; }
    int64_t preemptionStartTime() const { return preemption_start_time_; }
    void setPreemptionStartTime(int64_t t) { preemption_start_time_ = t; }

    // ---- preempting and resuming (cm/preempt) ----
    // Queues the suspend order (PreemptJob) at the step's schedd, asks for a cycle, counts the
    // preemption; outside the backfill policy gives the step's resources back at once.
    void preempt();
    // preempt(), then Preempt Pending (21) filed on the preempted queues. REQUIRES: "Update Queues" and
    // the step's write lock held.
    void preempt_nohold();
    void preempt_hold() { preempt_nohold(); }
    // Gives back the counts, processors and adapter windows of a preempted step.
    void preempt_used_resources();
    // Lends the step's adapter windows to preemptors (the free preempted-window counts) / takes them back.
    void emptyPreemptedStep();
    void preemptedStepStarted();
    void emptyPreemptedStepOnCoscheduleStep();
    void preemptedStepStartOnCoscheduleStep();
    void turnOnTryPreemptionOnCoscheduleStep();
    void turnOffTryPreemptionOnCoscheduleStep();
    // Drops this starting preemptor from its victims; they pass to newPreemptor (may be null).
    void removeStartingPreemptingStep(cmStep* newPreemptor);
    // Moves a user-preempted step to the system-preempted queue. REQUIRES: as preempt_nohold.
    void preempt_unhold();
    // Appends the history line built from schedulingEvent(); 0.
    int generatePreemptionLog();
    // Logs what a preempted step gives back ("PMPT LOG: " lines); changes nothing.
    void log_preempted_resources();
    int startingMark() const { return starting_; }
    void setStartingMark(int v) { starting_ = v; }
    bool preemptCounted() const { return preempt_counted_; }
    void setPreemptCounted(bool on) { preempt_counted_ = on; }
    bool preemptable() const { return preemptable_; }
    void setPreemptable(bool on) { preemptable_ = on; }
    bool windowsTakenBack() const { return windows_taken_back_; }
    void setWindowsTakenBack(bool on) { windows_taken_back_ = on; }
    int preemptCount() const { return preempt_count_; }
    void setPreemptCount(int n) { preempt_count_ = n; }
    // Names of the victims a starting step waits for (field code 40078).
    Vector<string>& victimWaitList() { return victim_wait_list_; }  // Step's member, routed with the step
    bool collectionStartMark() const { return collection_start_; }
    void setCollectionStartMark(bool on) { collection_start_ = on; }
    bool requirementsReleased() const { return requirements_released_; }
    void setRequirementsReleased(bool on) { requirements_released_ = on; }
    bool windowsReleased() const { return windows_released_; }
    void setWindowsReleased(bool on) { windows_released_ = on; }
    bool windowsLent() const { return windows_lent_; }
    void setWindowsLent(bool on) { windows_lent_ = on; }
    bool scheduleNow() const { return schedule_now_; }
    void setScheduleNow(bool on) { schedule_now_ = on; }
    bool topDogStartFound() const { return top_dog_start_found_; }
    // Set while the top-dog search runs for the step (the fit test with requirements reads it).
    bool topDogSearch() const { return top_dog_search_; }
    void setTopDogSearch(bool on) { top_dog_search_ = on; }
    // Seconds added to the step's expected remaining run time (the wall-clock adjustment).
    int topDogFudge() const { return wall_clock_adjustment_; }
    void setTopDogFudge(int s) { wall_clock_adjustment_ = s; }
    void setTopDogStartFound(bool on) { top_dog_start_found_ = on; }
    bool tryPreemption() const { return try_preemption_; }
    void setTryPreemption(bool on) { try_preemption_ = on; }
    bool scheduledThisCycle() const { return scheduled_this_cycle_; }
    void setScheduledThisCycle(bool on) { scheduled_this_cycle_ = on; }
    // The solution found for the job start; the step holds a reference on it.
    Accumulator* accForJobStart() const { return acc_for_job_start_.get(); }
    // Set at a backfill cycle's start when a step considered later in the cycle may preempt this one: a
    // start chosen for it waits for the end of the cycle.
    bool hasPreemptDependency() const { return has_preempt_dependency_; }
    void setHasPreemptDependency(bool on) { has_preempt_dependency_ = on; }
    // The multiprogramming level the step runs at (0 at its start).
    void setMplId(int id) { mpl_id_ = id; }
    // Set on the other members of a coscheduled set while its primary step is dispatched (one queue walk).
    bool coschedulePartner() const { return coschedule_partner_; }
    void setCoschedulePartner(bool on) { coschedule_partner_ = on; }

    // ---- scale-across and Torusline ----
    Semaphore& scaleAcrossLock() { return scale_across_lock_; }
    ScaleAcrossStepData* scaleAcrossData() const { return scale_across_data_.get(); }
    // Why clusters named for the step cannot take it (the distribution's texts), shown with its query.
    string& scaleAcrossReasons() { return scale_across_reasons_; }
    std::vector<string>& interferingPartitions() { return interfering_partitions_; }
    bool tlAssigned() const { return tl_assigned_; }
    void setTlAssigned(bool on) { tl_assigned_ = on; }
    cmTlPartition* tlPartition() const { return tl_partition_.get(); }
    // Gives back the reference on the former partition and takes one on p (may be null).
    void tlPartition(cmTlPartition* p);
    // The partition the step held when it gave its machines back, until its end is handled: the caller
    // takes the reference (null when none).
    cmTlPartition* takeEndedTlPartition() { return tl_ended_partition_.exchange(nullptr); }
    void setEndedTlPartition(cmTlPartition* p);

    // ---- schedd verification ----
    // Names of the step's machines reported down and not yet told to its schedd. REQUIRES: "Update Queues".
    Vector<string>& downMachines() { return down_machines_; }

    // ---- the step queues (cm_queues.cpp) ----
    // The not-queued reason bits of the flags word (user, group, user-in-class at its limit).
    static constexpr int kNotQueuedMask = kFlagNotQueuedUser | kFlagNotQueuedGroup | kFlagNotQueuedUserClass;
    // The start date while the step waits in DeferredQueue (seconds); 0 otherwise.
    int64_t deferredDueTime() const { return deferred_due_time_; }
    void setDeferredDueTime(int64_t t) { deferred_due_time_ = t; }
    // Into the group-in-class queue; out of the user-in-class and group-in-class queues; out of their
    // not-queued queues (clearing the reason bits). A step already there (resp. absent) is fatal.
    // REQUIRES: "Update Queues" and the step's lock held.
    void enqueue_group();
    void dequeue_usergroup();
    void dequeue_usergroup_notqueued();

    // ---- job-state reports (JobStateReports.cpp) ----
    // The IMMEDIATE bit of the flags word: an interactive step, listed in immediate_steps_list.
    static constexpr int kFlagImmediate = 0x10000;
    // What a schedd's report leaves on the step for the negotiator thread to apply. REQUIRES: the step's
    // lock held for writing to change it, for reading to read it.
    struct ReportData {
        int completionCode = 0;      // from JobCompleted: the step's wait status
        string rejectingMachine;     // from JobRejected
        bool holdAndVacate = false;  // from every JobVacated: put the step on user hold when it is vacated
        int64_t preemptionTime = 0;  // when the step was preempted (seconds); 0 when it was not
    };
    ReportData& reportData() { return report_data_; }

    // ---- the hold-and-defer pass (cm_holddefer.cpp) ----
    // The machines whose starter the step holds while it gathers machines, in assignment order; empty
    // once it starts or lets them go. REQUIRES: "Update Queues" and the step's lock held.
    std::vector<cmMachine*>& heldStarters() { return held_starters_; }
    // The pass's parsed node statements of the step: valid for the pass whose number they carry.
    struct PassStatements {
        uint64_t pass = 0;
        const void* requirements = nullptr;
        const void* preferences = nullptr;
    };
    PassStatements& passStatements() { return pass_statements_; }

  private:
    // The backfill charge moves the step machine by machine through chargeMachine.
    friend class PreemptResourcesTracker;

    ReportData report_data_;
    std::vector<cmMachine*> held_starters_;
    PassStatements pass_statements_;

    // ---- the step queues ----
    int64_t deferred_due_time_ = 0;

    // ---- machine resources and adapter windows ----
    // Slots for every machine of the machine list, from the first machine.
    void rebuildRunMachines();
    // Charges or gives back one machine (REQUIRES: its lock held, "classpath" not held).
    // One machine of the step, once per step, with the tasks of every node that names it.
    void chargeMachine(cmMachine* m, int instances, bool counts);
    void releaseMachine(cmMachine* m, int instances, bool skip, bool backfill);
    // Takes (charge) or gives back the cpus the affinity placement recorded in the step's usages of the
    // machine, in the machine's processor, core and module books. REQUIRES: the machine's lock held.
    void moveCpus(cmMachine* m, bool take);
    // Gives back the step's network usages for tasks tasks on the machine's adapters (chargeNetwork's
    // reverse). REQUIRES: the machine's lock held.
    void releaseNetworkUsages(cmMachine* m, int tasks);
    void rebuildEndTimes();
    void handOverPreemptedWindows();
    // The window recovery over the step's nodes, every machine or only one.
    void recoverWindows(cmMachine* only);

    std::vector<AdapterReq> adapter_reqs_;
    std::vector<std::unique_ptr<OxNetworkUsage>> network_usages_;
    int preempt_order_value_ = 0;
    int64_t preemption_start_time_ = 0;
    Vector<string> preempted_step_ids_{0, 5};
    bool windows_held_ = false;
    bool job_key_held_ = false;  // job_key_ is counted in the daemon's pool
    bool resources_released_by_preemption_ = false;
    bool preempt_pending_ = false;
    // increment_count raised the task books (cleared when they are given back).
    bool charged_counts_ = false;
    string pex_host_;
    string pex_adapter1_;
    string pex_adapter2_;
    string physnet_;

    Ref<cmMachine, kStepScheddMachineTag> schedd_machine_;
    cmMachine* first_machine_ = nullptr;
    UserRec* user_ = nullptr;
    GroupRec* group_ = nullptr;
    ClassRec* class_ = nullptr;
    AuxClassRec* user_class_ = nullptr;
    AuxClassRec* group_class_ = nullptr;
    Ref<cmJob, kStepJobTag> cm_job_;
    std::vector<cmMachine*> run_machines_;
    bool run_machines_missing_ = false;
    SchedulingEvent sched_event_;
    UiList<RejectedStepMach> rejected_machines_;
    int machine_map_time_ = 0;
    int job_queue_date_ = 0;
    int queue_time_ = 0;
    int queued_stamp_ = 0;
    int64_t executable_size_ = 0;
    int arrival_seq_ = 0;
    int enqueue_state_ = -1;
    timeval queue_change_stamp_{};
    timeval assigned_stamp_{};
    double arrival_time_ = 0.0;
    std::vector<std::unique_ptr<BitVector>> machine_maps_;
    RSetReq rset_req_;
    int machine_map_value_ = -1;
    int run_machine_count_ = 0;
    unsigned marks_ = 0;
    int starting_ = 0;
    Vector<int> tg_order_{0, 5};
    BackfillScratch bf_scratch_;
    Semaphore scale_across_lock_;
    UiList<OutboundTransAction> active_transactions_;
    int expected_end_time_ = 0;
    int hard_limit_end_time_ = 0;
    int soft_limit_end_time_ = 0;
    int sysprio_vars_[kSysprioVarCount] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
    int host_list_task_total_ = 0;
    Semaphore active_transactions_lock_;
    TopDog* persistent_top_dog_ = nullptr;
    int soft_limit_passed_ = 0;
    int64_t routed_dispatch_time_ = 0;
    int64_t cycle_position_ = 0;
    bool preempt_counted_ = false;
    bool preemptable_ = true;
    bool windows_taken_back_ = false;
    int preempt_count_ = 0;
    bool collection_start_ = true;
    std::vector<string> interfering_partitions_;
    int vacated_ = 0;
    bool requirements_released_ = false;
    bool tl_assigned_ = false;
    Ref<cmTlPartition, nullptr> tl_partition_;
    std::atomic<cmTlPartition*> tl_ended_partition_{nullptr};
    bool fast_path_ = false;
    bool provisioning_ = false;
    SchedWindow* sched_window_ = nullptr;
    int wall_clock_adjustment_ = 0;
    string reject_message_;
    std::unique_ptr<ScaleAcrossStepData> scale_across_data_;
    string scale_across_reasons_;
    string sent_to_clusters_;
    bool windows_released_ = true;
    bool windows_lent_ = false;
    bool schedule_now_ = false;
    bool top_dog_start_found_ = false;
    bool top_dog_search_ = false;
    bool try_preemption_ = false;
    bool scheduled_this_cycle_ = false;
    Ref<Accumulator, kStepAccForJobStartTag> acc_for_job_start_;
    bool has_preempt_dependency_ = false;
    bool coschedule_partner_ = false;
    Vector<string> down_machines_{0, 5};
};

// Step tree order: by step id.
int step_id_compare(const void* key, const void* element);

// The step's nodes in list order, each told its step.
std::vector<Node*> step_nodes(cmStep* step);

// Writes the debug dump of the orphaned and the known steps to the file (debug flag 0x400000 only).
void print_cmStep(const char* file);
