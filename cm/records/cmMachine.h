// The central manager's machine record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/books/MachineSummaries.h"
#include "cm/records/ClassRec.h"
#include "job/RSetReq.h"
#include "machine/CpuUsage.h"
#include "machine/OxMachine.h"
#include "thread/BTreeManager.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"
#include "util/Ref.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class OutboundTransAction;
class OxStream;
class cmMachineGroup;
class SchedWindowAllocation;
class TopDog;
class cmStep;
struct EXPR;
class ExprContext;

// Step tree order: by step id (cm/records/cmStep.h).
int step_id_compare(const void* key, const void* element);

// The lock a machine record adds below its own lock (the machine's lock, then "schedd_steppath", then a
// step's lock); a machine group's lock ranks after a step's (thread/LockRanks.h).
constexpr int kRankScheddSteppath = kRankMachine + 20;

// The books of a machine that a step's demand moves through: the machine's own (task books and run
// classes), or those of the machine as the step's schedd.
enum _cm_machine_type : int { CM_MACHINE_BOOKS = 0, CM_SCHEDD_BOOKS = 1 };

// What the central manager knows of one machine: the platform record plus the trees of the steps placed
// on it, its status word, counters of what its steps use and the cached values that order it.
//
// A record of the registry (built with its name) takes the next machine number; a detached record (built
// with "" by a decoder for a machine that is not in the registry) takes none and stays off the machine
// number list, which must only hold records that live as long as the process.
//
// The fields below are guarded by the machine's lock (lock()): writers hold it for writing, readers for
// reading, unless a field says otherwise.
class cmMachine : public OxMachine {
public:
    // Bits of the status word.
    enum StatusBit : unsigned {
        kScheddConnected = 0x1,
        kScheddUp = 0x2,
        kStartdAvailable = 0x4,
        // A server-list change waits for the update thread.
        kServerpathPending = 0x8,
        // The machine's steps were reported to their schedds as possibly down: verify the startd's jobs at
        // its next report.
        kStepsReportedDown = 0x10,
        // A send-all of the schedd's jobs is active.
        kSendAllActive = 0x20,
        kOnServerpath = 0x40,
        kStepAssigned = 0x80,
        // The initiators in use at the startd are not yet found accounted for: off the server list.
        kNotVerified = 0x100,
        // Reported since start-up or the last reconfiguration.
        kReported = 0x200,
        kMasterNodeExclusive = 0x400,
        // The first startd report was processed (recovery done).
        kRecovered = 0x1000,
        // A VerifyJobs order was sent; waiting for the initiator counts.
        kVerifySent = 0x2000,
        kInitiatorsUnaccounted = 0x4000,
        // Send VerifyJobs at the next monitoring pass.
        kVerifyAtMonitor = 0x8000,
    };

    explicit cmMachine(const char* name = "");
    ~cmMachine() override;

    // Reservation list: the reservations' ids as an array of strings, a new element each time; other codes
    // are the platform record's.
    Element* fetch(OX_Specification code) override;
    Element* fetch(const char* name) override { return OxMachine::fetch(name); }
    Vector<string> build_reservation_list() const override;

    // First-time set-up from the configuration: logs the machine and its adapters, takes the configured
    // ConsumableCpus and hands the machine to the scheduler (cm::incMachineIndex). Later calls do nothing.
    // REQUIRES: the machine's lock held.
    void cmInit(const char* name);

    // ---- the status word. REQUIRES: the machine's lock held. ----
    bool hasStatus(unsigned bits) const { return (status & bits) != 0; }
    void setStatus(unsigned bits, bool on) { status = on ? (status | bits) : (status & ~bits); }
    void set_connected(int on) { setStatus(kScheddConnected, on != 0); }

    // ---- steps placed on the machine (the trees hold no references: a step takes itself out of the trees
    // of its machines before it goes) ----
    // 1 when the step was added to the pending or running tree, 0 when it was there. Then files the step in
    // assignedSteps of every machine of its list that lacks it (appending its id to that machine's step-id
    // list), one machine lock at a time. REQUIRES: no machine lock held.
    int enqueue_pending(cmStep* step);
    int enqueue_running(cmStep* step);
    // 1 when the step was in the tree and is removed, else 0. REQUIRES: the machine's lock not held.
    int dequeue_pending(cmStep* step);
    int dequeue_running(cmStep* step);
    // REQUIRES: the machine's lock held.
    bool isPendingStep(cmStep* step) { return pendingPath.locate_value(step) != nullptr; }
    bool isRunningStep(cmStep* step) { return runningPath.locate_value(step) != nullptr; }
    bool isAssignedStep(cmStep* step) { return assignedPath.locate_value(step) != nullptr; }

    // The machine's group: drops the reference on the group it had and takes one on the new one (null
    // leaves it without one). REQUIRES: the machine's lock held.
    void setMachineGroup(cmMachineGroup* group);

    // True when the run policy's machine mode is "exclusive"; a machine without a run policy is a broken
    // invariant.
    bool isExclusive();
    // True when an adapter of the machine matches the given one.
    bool hasAdapter(OxAdapter* adapter);

    // ---- schedd state and step verification (cmMachine_schedd.cpp) ----
    // A schedd transaction arrived: marks the machine reported and, the first time, connected (and, with
    // the schedd available, reset). REQUIRES: neither "Update Queues" nor the machine's lock held.
    void schedd_up();
    // The schedd is up and sends its jobs again: code 22 (a reset, or a schedd seen up again) or 180 (a
    // reset from the scale-across main cluster) picks the orders queued on the schedd queue.
    // REQUIRES: "Update Queues" and the machine's lock held for writing.
    void schedd_reset(int code);
    // The schedd went down: every queued step it owns is moved through the queues. Gives the machine's
    // lock up while it works on the steps and takes it again before it returns.
    // REQUIRES: "Update Queues" and the machine's lock held for writing.
    void schedd_down();
    // Applies a schedd report decoded from stream (dropped for a fenced schedd); the decode result, 0 on
    // failure. REQUIRES: neither "Update Queues" nor the machine's lock held.
    int scheddInfo(OxStream& stream);
    // The machine is down: its startd leaves the server list, its schedd goes down.
    // REQUIRES: "Update Queues" and the machine's lock held for writing.
    void machine_down();
    // 1 when the schedd is up; otherwise ends the send-all and turns verification off for its steps.
    // REQUIRES: the machine's lock not held.
    int check_schedd();
    // Ends (TERMINATED) the steps the schedd did not send again in its job list, then ends the send-all.
    // REQUIRES: "Update Queues" held, the machine's lock not held.
    void verify_steps();
    // Scan callbacks of scheddSteps: the verify mark on or off (both extra arguments null), and the
    // steps still marked appended, with a reference, to the Vector<cmStep*> given (third argument null).
    static void set_verify_on(cmStep* step, void* a, void* b);
    static void set_verify_off(cmStep* step, void* a, void* b);
    static void add_verify_steps(cmStep* step, void* vector, void* b);

    // ---- machine monitoring and the server list (cmMachine_monitor.cpp, cmMachine_serverpath.cpp) ----
    // Re-evaluates availability and MACHPRIO after a report and, when the server list must change, starts
    // the update thread; a pending change starts no second one. When no thread can be started the change
    // waits for run_deferred_serverpath_updates, which the caller runs once it has let its locks go.
    // REQUIRES: the machine's lock held for writing.
    void update_serverpath();
    // Thread entry of the update: do_update_serverpath on the machine, then drops the reference that
    // update_serverpath took for the thread.
    static void start_update_serverpath(void* machine);
    // Applies the pending change to the server list (and to the cloud server list for a provisioning
    // node); releases the assigned steps of a machine that is off the list.
    // REQUIRES: none of serverpath, "Update Queues", "Cloudserverpath" or a machine lock held.
    void do_update_serverpath();
    // Applies on the calling thread the changes whose update thread could not be started; answers how
    // many. REQUIRES: as do_update_serverpath.
    static int run_deferred_serverpath_updates();
    // 1 when the machine may serve: it has starters, is verified and START is true; else 0.
    // REQUIRES: the machine's lock held for writing (the parsed START is cached here).
    int check_server_avail();
    // 1 when the startd state is "Idle", "Running" or "Busy", else 0. REQUIRES: the machine's lock held.
    int check_state_avail();
    // Raises the load-average estimate for tasks started and evaluates MACHPRIO into machprio and
    // newMachprio. The machine must be off the server lists while its key changes.
    // REQUIRES: the machine's lock held for writing.
    void adjust_loadavg(int tasks);
    // MACHPRIO with the load-average estimate in place of the reported load; false (value -1.0e9) when
    // the cluster's expression cannot be evaluated or gives no finite number.
    // REQUIRES: the machine's lock held for writing.
    bool evaluate_machprio(float& value);
    // Whether the machine waits on the daemon's machine-down list. REQUIRES: "Update Queues" held.
    bool onMachineDownList = false;

    // The machine's lock (the platform record's, "machine <name>"): what routes the record and what the
    // daemon changes on it exclude each other.
    Semaphore& lock() { return machineLock(); }
    // The machine number; -1 for a detached record.
    int number() const { return machineIndex; }
    bool initialised() const { return initialised_; }

    // ---- startd and heartbeat intake ----
    // What a heartbeat or adapter report changed.
    enum StateChangeType_t : int { kNoChange = 0, kAdapterReset = 1, kStartdStateChanged = 2 };
    // Applies one startd report read from stream (the caller owns it): the machine group instance, then the
    // machine. 0 when either fails to decode, else the decode result. REQUIRES: no lock held.
    int startdInfo(OxStream& stream);
    // Reads the report's group instance and moves the machine to the instance it belongs to; the decode
    // result (0 on failure). REQUIRES: the machine's lock not held.
    int receive_machine_group_instance(OxStream& stream);
    // Applies the heartbeat status and the adapter-state flag. REQUIRES: the machine's lock held for writing.
    StateChangeType_t evalMachineStatus();
    // The load-average and resource rule; 1 when the machine must be rescanned. REQUIRES: the machine's lock
    // held for writing.
    int update_from_context(int changed);


    // ---- fields ----
    unsigned status = kNotVerified;
    // The configured initial amount of ConsumableCpus (taken by cmInit); with ALL the startd's cpus.
    int consumableCpus = 0;
    // Startd configuration time and microseconds of the last report that rebuilt the initiators; -1 and -1
    // when the startd reports none.
    int lastConfigTime = 0;
    int lastConfigMicrosec = 0;
    float loadAvgEstimate = 0.0f;
    // Load-average adjustments not yet seen in a startd report.
    int loadAvgAdjustments = 0;
    // Current MACHPRIO (the server-list key) and the one last evaluated, not yet applied.
    float machprio = 0.0f;
    float newMachprio = 0.0f;
    // Monitoring passes that found the machine down with its startd not available.
    int downCount = 0;
    // Steps whose schedd is this machine and that hold resources.
    ResourceAmount<int> scheddStepsRunning{AMOUNT_USED};
    ResourceAmount<int> tasks_running{AMOUNT_USED};
    ResourceAmount<int> dstg_tasks_running{AMOUNT_USED};
    // The backfill plan's top dogs and data-staging window allocations placed on the machine, an entry
    // per node machine entry of their steps (not owned). REQUIRES: "Update Queues" held for write.
    std::vector<TopDog*> topDogList;
    std::vector<SchedWindowAllocation*> schedWindowAllocationList;
    // 1 while a step uses the machine exclusively.
    ResourceAmount<int> exclusiveUse{AMOUNT_USED};
    int preemptMark = 0;
    int virtuallyPreemptedStepCount = 0;
    // 1 while a reservation holds the machine.
    ResourceAmount<int> reservedUse{AMOUNT_USED};
    // The configured limit of steps its schedd may run, copied at configuration time; -1 (no limit, the
    // stanza's default) for a record made after it.
    int max_jobs_scheduled = -1;
    int preemptedInitiators = 0;
    int preemptedDstgInitiators = 0;
    // Starters for classes that are not data-staging classes, and for data-staging classes.
    int maxStarters = 0;
    int maxDstgStarters = 0;
    // Swap space and disk as of the last report that counted as a change.
    int64_t lastSwapSpace = 0;
    int64_t lastDisk = 0;
    // When the scheduler was last told that the machine changed.
    int changeTime = 0;
    // Written once by the constructor; -1 for a detached record.
    int machineIndex = -1;
    // Steps pending, running and placed (pending or running, until the step gives the machine up) here,
    // by step id, each with its search path.
    BTree pendingSteps{kStepTreeOrder, step_id_compare};
    BTreePath<cmStep, cmStep> pendingPath{&pendingSteps, "pendingSteps"};
    BTree runningSteps{kStepTreeOrder, step_id_compare};
    BTreePath<cmStep, cmStep> runningPath{&runningSteps, "runningSteps"};
    BTree assignedSteps{kStepTreeOrder, step_id_compare};
    BTreePath<cmStep, cmStep> assignedPath{&assignedSteps, "assignedSteps"};
    // Steps whose schedd is this machine; guarded by its own lock "schedd_steppath".
    BTreeManager<cmStep, cmStep> scheddSteps{step_id_compare, "schedd_steppath", kRankScheddSteppath};
    // Steps found running when the central manager started, charged at the first startd report, and the
    // preempted steps of the same recovery; each list holds a reference on its steps.
    static constexpr char kRecoveryListTag[] = "cmStep recovery list";
    using RecoverySteps = std::vector<Ref<cmStep, kRecoveryListTag>>;
    RecoverySteps unaccounted_recovery_steps_list;
    RecoverySteps preemption_recovery_steps_list;
    // Scratch values of reservation machine selection.
    int RESprio = 0;
    int64_t latest_end_time = 0;
    int already_reserved = 0;
    // The machine's group (a reference of the record's own), or null.
    cmMachineGroup* machineGroup = nullptr;
    // Cached text of the run policy's START expression and the cpus of one processor core.
    string startExprText;
    int pcoreSiblingCount = -1;

    // ---- the summaries machine groups compare (cmMachine_summary.cpp). Built on first use and kept until
    // cleanAllSummary (the grouping step after each startd report) or until a group founded by the machine
    // takes them. REQUIRES: the machine's lock held for writing. ----
    const ResourceListSummary_t& getResourceListSummary();
    const AdapterSummary& getAdapterSummary();
    const McmMgrSummary_t& getMcmMgrSummary();
    const FeatureListSummary_t& getFeatureListSummary();
    const PoolListSummary_t& getPoolListSummary();
    const RunclassSummary_t& getRunclassSummary();
    // The cpus of the first processor core, recomputed at each call; -1 without a core book.
    int& getPCoreMgrSiblingCnt();
    // The START expression's text, computed when empty.
    const string& getSTARTExpr();
    // Builds every summary not held yet, the sibling count and the START text.
    void doAllSummary();
    // Frees the summaries; the sibling count becomes -1 and the START text "".
    void cleanAllSummary();
    MachineSummaries summaries;
    // The reservations that hold the machine taken, by id, each once: it stays taken (reservedStatus 1)
    // until the last of them frees it. Written under the machine's lock.
    unsigned char reservedStatus = 0;
    std::vector<string> reservedBy;
    // The reservations and occurrences due within the window a backfill cycle plans that do not hold the
    // machine yet: each keeps it from its setup start to its end, for the cycle (given back while a step
    // bound to it is placed). Written under the machine's lock.
    struct ReservedWindow {
        int64_t from = 0, to = 0;
        string id;
        bool givenBack = false;
    };
    std::vector<ReservedWindow> reservedWindows;

    // ---- run classes and initiator accounting (cmMachine_runclass.cpp) ----
    // The machine's records of the classes of its run policy, by class name.
    RunClassTree runClasses;
    // The machine's record of the class, created (all counts 0) when it has none; never null.
    // REQUIRES: the machine's lock and "classpath" held for writing.
    RunClassRec* get_runclass(ClassRec* cls);
    // Rebuilds the run-class records and maxStarters/maxDstgStarters from the run policy, taking the class
    // records from classes (the daemon's by default). REQUIRES: the machine's lock held for writing; not
    // "classpath".
    void set_initiators();
    void set_initiators(ClassTree& classes);
    // Compares the starters in use at the startd with the steps the central manager counts there and sets
    // or clears kNotVerified, kVerifySent, kInitiatorsUnaccounted and kVerifyAtMonitor. REQUIRES: as above.
    void check_initiators();
    void check_initiators(ClassTree& classes);
    // Ends the deferral of every class on the machine. REQUIRES: the machine's lock held for writing.
    void rescan_machine();

    // ---- a step's demand moved through the machine's books (cmMachine_runclass.cpp) ----
    // Type 0 moves the requirements of the task books (tasks_running, or the data-staging tasks book) and
    // then of every run class, each class bounded by the machine's free task slots of its kind (maxStarters
    // or maxDstgStarters minus the book) before and after; type 1 moves the schedd's scheduled-steps book.
    // The real operation takes the demand into the real book and every time point, the virtual ones give it
    // back or take it from the current time point on. REQUIRES: the machine's lock held for writing, the
    // requirements books filled.
    void decreaseRealResourcesByRequirements(_cm_machine_type type);
    void increaseVirtualResourcesByRequirements(_cm_machine_type type);
    void decreaseVirtualResourcesByRequirements(_cm_machine_type type);
    // Steps of this schedd that are scheduled (limit max_jobs_scheduled).
    ResourceAmount<int> scheduledSteps{AMOUNT_USED};

    // ---- fit checks (cmMachine_fit.cpp) ----
    // Whether the machine's swap space, free real memory and free large pages hold the step's image as
    // the cluster's image algorithm counts them (plusReal: "free_paging_space_plus_free_real_memory"): the
    // refusal's text, empty when they do. REQUIRES: the machine's lock held.
    string imageSizeRefusal(cmStep* step, bool plusReal);
    // The step's REQUIREMENTS (its first node's), evaluated against the machine, the step and its job:
    // 0 true (or none), -9 false, -8 not evaluable.
    int checkStepRequirements(cmStep* step);
    // The same for REQUIREMENTS = ((Feature == "feature")); 0 for an empty feature. The feature fills one
    // string literal, whatever characters it holds.
    int checkMachineTypeRequirements(const string& feature);
    // Whether the machine's processors can hold tasksNeeded tasks (up to tasksWanted) of the resource-set
    // request, now (when 0) or ever (when 1): 0 fits, -1 not now, -2 never (the module book may answer 1).
    // tasksMet receives the tasks the machine can hold (2147483647 when nothing limits them); the tasks'
    // placements are appended to usages, which the caller then owns. A refusal's reason is stored for the
    // machine in this thread's StepScheduleResult.
    int checkRSetUsage(const RSetReq& req, int tasksNeeded, int tasksWanted, std::vector<RSetUsage*>& usages,
                       int when, int& tasksMet, int& prefLevel);
    // 1 when a step placed on the machine is bound to the reservation (any occurrence of it), else 0.
    // REQUIRES: the machine's lock not held (taken for writing).
    int runningBoundSteps(const string& reservationId);

    // ---- the hold-and-defer pass (cm_holddefer.cpp) ----
    // Steps that hold a starter here: running steps, and steps gathering machines in a pass (the running
    // step's charge and give-back, cmStep_resources.cpp, move it too).
    ResourceAmount<int> steps_running{AMOUNT_USED};
    // The run policy's START for a step: 1 true (also when the machine has none), 0 false, -1 when it
    // cannot be evaluated. With probe, it is evaluated with the machine and then probe only (no step).
    // REQUIRES: the machine's lock held for writing (the parsed START is cached here).
    int startExpressionFor(cmStep* step, ExprContext* probe = nullptr);
    // Whether START gives every step the same value here (the machine answers all it reads of it).
    // REQUIRES: the machine's lock held for writing.
    bool startIsTheMachines();

    // ---- what running steps charge here (cmStep_resources.cpp) ----
    // Ids of the steps whose start expression the machine is evaluating for; created empty.
    std::vector<string> startExprSteps;

private:
    static constexpr int kStepTreeOrder = 64;

    int enqueue_step(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn);
    // Moves the two task books (moveBooks) and every run class (moveClass, with the free task slots of
    // its kind before and after) over the real book and all time points, or the current range.
    template <class MoveBooks, class MoveClass>
    void moveTaskBooks_(bool real, MoveBooks moveBooks, MoveClass moveClass);
    int dequeue_step(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn);

    bool initialised_ = false;

    // The run policy's START parsed, with the text it was parsed from (machine monitoring and the server
    // list). REQUIRES: the machine's lock held for writing.
    struct ExprFree {
        void operator()(EXPR* e) const;
    };
    std::unique_ptr<EXPR, ExprFree> start_expr_;
    string start_expr_text_;
    bool start_expr_parsed_ = false;
};

// Machine tree order: descending MACHPRIO, ties by name.
int machine_prio_compare(const void* key, const void* element);
// The reservations' machine trees: 1 when a's number is smaller, -1 when it is larger, else 0.
int machine_index_compare(const void* a, const void* b);
// Sorts arrays of cmMachine pointers (qsort) by machine name.
int mach_compare_qsort(const void* a, const void* b);

// A scan of a machine tree without a callback lists each machine with its key and load average.
template <>
struct BTreeTraits<cmMachine> {
    static void print(cmMachine* m);
};
