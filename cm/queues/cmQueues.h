// The queues layer's state: the daemon's trees of records, the step queues by state with their orders,
// limits and information, the timed queues, the new-jobs list and the "Update Queues" lock.
#pragma once

#include <vector>

#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmTimedQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/EndedJobs.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "thread/BTreeManager.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "util/Installed.h"
#include "util/Ref.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/Vector.h"

class Context;
class OxStream;
class QueueHost;

// The daemon-wide step queues' own locks: taken inside a step's lock, nothing taken under them.
constexpr int kRankStepQueues = kRankStep + 20;

// The handles of the steps a running-limit check walks.
inline constexpr char kMaxRunningTag[] = "cm::check_maxrunning";

// One object per daemon, a member of the daemon object, which installs it (the()) while it exists; the
// operations of the layer reach it through the(). What the queues need of the layers above (a cycle, an
// order to a step's schedd, the policy in force) they ask through QueueHost.
class cmQueues : public Installed<cmQueues> {
  public:
    cmQueues();
    ~cmQueues();
    cmQueues(const cmQueues&) = delete;
    cmQueues& operator=(const cmQueues&) = delete;

    // ---- "Update Queues" ----
    // Takes and gives up the lock with the " LOCK:" traces that name who.
    void lockQueues(const char* who);
    void unlockQueues(const char* who);
    Semaphore& updateQueuesLock() { return update_queues_lock_; }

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
    // rank above it. `sendAll` is the mark of the send-all whose answer the jobs are: a job ended since that
    // request went out is not filed again from it.
    void process_received_steps(Vector<cmJob*>& jobs, const EndedJobs::Mark* sendAll = nullptr);
    // Refuses the steps (by id) that the policy cannot run: Not Run, and JOB_NOTRUN with the reasons to
    // their schedds; lists the immediate steps. REQUIRES: "Update Queues" held for writing.
    void check_new_steps(const std::vector<string>& ids);
    // Sends a scale-across job to the clusters that are to run it: each usable cluster not yet sent it is
    // marked SENT in the first step's arrival table, one DistributeJob goes to the job's schedd with their
    // names and the step's timer runs for the scale-across time-out (cm_distribute.cpp). REQUIRES: the
    // configuration lock held; none of the step's scale-across lock.
    void distribute_job(cmJob* job);
    // A scale-across step filed new: on the MAIN its job is distributed (again); on another cluster a
    // distributed copy reports its arrival to the MAIN. Nothing for other steps.
    void processNewScaleAcrossStep(cmStep* step);
    // A scale-across step received again in a send-all answer (received, the copy): as a new one.
    void processDuplicateScaleAcrossStep(cmStep* existing, cmStep* received);
    // The new-jobs list: appendNewJob hands the job and its reference to the list; takeNewJobs moves every
    // listed job with its reference to out; fileNewJobs files the listed jobs and drops their references
    // (tag names the dropper). fileNewJobs REQUIRES: "Update Queues" held for writing; the list's lock is
    // held only to move the jobs, never while they are filed.
    void appendNewJob(cmJob* job);
    void takeNewJobs(Vector<cmJob*>& out);
    void fileNewJobs(const char* tag);
    // The list's lock, and how many jobs are listed. newJobCount REQUIRES: the list's lock held.
    Semaphore& newJobsListLock() { return new_jobs_list_lock_; }
    int newJobCount() const { return new_jobs_.size(); }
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
    // not queued. The object must be installed (the()). REQUIRES: "Update Queues" and the step's lock held
    // for writing.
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
    // The last two branches of enqueue_step. enqueue_step_completed answers 1 only when the step was
    // filed as Completed already; flag is 1 for a dependent step re-decided by a completion.
    // REQUIRES: "Update Queues" and the step's lock held for writing.
    static int enqueue_step_completed(cmStep* step, int flag);
    static void enqueue_step_terminated(cmStep* step);
    // One step more (delta > 0) or less in the running counts of its schedd machine, user, group and class.
    static void addRunning(cmStep* step, int delta);
    // ---- the preempted queues (cm_preempted.cpp): steps Preempted (20) or Preempt Pending (21). An empty
    // preempted-by text files a step as user-preempted (by id, never dispatched), any other as
    // system-preempted (scheduling order, dispatched by the cycle). REQUIRES: as dequeue_step. ----
    // From enqueue_step: counts the step's initiators on its machines and files it by its text. A step
    // without machines is filed Idle again and its schedd told to vacate it.
    static void enqueue_step_preempted(cmStep* step);
    static void enqueue_step_system_preempted(cmStep* step);
    static void enqueue_step_user_preempted(cmStep* step);
    // One queue with its counts; a step already there is fatal.
    static void enqueue_systempreempted(cmStep* step);
    static void enqueue_userpreempted(cmStep* step);
    // From dequeue_step: uncounts the initiators and takes the step off the queue that holds it (fatal
    // when neither does).
    static void dequeue_preempted(cmStep* step);
    // 1 when the step was on the queue (and is taken off), else 0.
    static int dequeue_systempreempted(cmStep* step);
    static int dequeue_userpreempted(cmStep* step);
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
    // Takes a waiting step out of its user's and group's class queues (or their not-queued queues); answers
    // whether it was in either, so that add_to_user files it again. Running steps may be in neither.
    static bool leave_user_queues(cmStep* step);
    // Promotes one Not Queued step (locks it itself). REQUIRES: "Update Queues" held.
    static void addmax_step(cmStep* step);
    // A step filed idle or completed after running: when it frees a running place of a record that was
    // at its maximum, the record's waiting steps are marked for a rescan. REQUIRES: as dequeue_step.
    static void check_maxrunning(cmStep* step);
    // Walk callback: an idle step other than except is marked for a rescan (locks it itself).
    static void set_rescan_on(cmStep* step, void* except, void* extra);
    // Every step of the schedd but except is marked for a rescan. REQUIRES: "Update Queues" held, no step
    // lock held.
    static void rescanSchedd(cmMachine* schedd, cmStep* except);
    // The steps an assigned-queue walk gathered, each with a reference of its own.
    static constexpr char kAssignedTag[] = "cm::check_machine_assigned";
    using AssignedSteps = std::vector<Ref<cmStep, kAssignedTag>>;
    // Files each step again without the machines it gathered, and marks its class for rescan; the steps'
    // references go with them. REQUIRES: "Update Queues" held, no step lock held.
    static void requeue_assigned(AssignedSteps& steps);
    // Dirty bits of the dispatch queues.
    enum : unsigned { kDirtySystemPreempted = 0x1, kDirtyGlobalWait = 0x2, kDirtyFastPath = 0x4 };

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

    // ---- the user and group records ----
    // The user and group records by name, created on first use. REQUIRES: the caller serialises the
    // lookups ("Update Queues" held, or the only thread).
    UserRec* do_get_user(const char* name) { return userpath.do_get(name); }
    GroupRec* do_get_group(const char* name) { return grouppath.do_get(name); }

    // ---- timed queues ----
    // Runs the six timed queues (each acts on its elements at their due times).
    void startTimedQueues();
    // Whether an immediate step waits to be scheduled.
    bool immediateStepsWaiting() const { return immediate_steps_list.size() > 0; }

  private:
    // The locks first: the timed queues below stop (in their destructors) before the locks they take go.
    Semaphore update_queues_lock_;
    Semaphore new_jobs_list_lock_;
    unsigned queue_dirty_flags_ = 0;
    Semaphore queue_dirty_flags_lock_;

  public:
    // ---- the trees of records ----
    // Every known step by id, the jobs by id, the class records by name (under "classpath").
    BTreeManager<cmStep, cmStep> global_steppath;
    BTreeManager<cmJob, cmJob> jobpath;
    EndedJobs ended_jobs;
    ClassTree classpath;
    // ---- the daemon-wide queues: hold, minimum and completed by step id; global-wait and fast-path in
    // scheduling order. Each holds a reference on its steps. Changed under "Update Queues". ----
    BTreeManager<cmStep, cmStep> holdpath{step_compare, "holdpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> minimumpath{step_compare, "minimumpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> completedpath{step_compare, "completedpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare, "globalwaitpath", kRankStepQueues};
    BTreeManager<cmStep, cmStep> fastpath{step_prio_compare, "fastpath", kRankStepQueues};
    // The preempted queues: system-preempted in scheduling order, user-preempted by step id.
    BTreeManager<cmStep, cmStep> systempreemptedpath{step_prio_compare, "Sys preempted path lock",
                                                     kRankStepQueues};
    BTreeManager<cmStep, cmStep> userpreemptedpath{step_compare, "userpreemptedpath", kRankStepQueues};
    // The reservations' part of every enqueue and dequeue of a step (null without reservations): binds or
    // parks a step that names one. Called under "Update Queues" for write and the step's write lock.
    static inline void (*enqueue_step_reservation_hook)(cmStep*) = nullptr;
    static inline void (*dequeue_step_reservation_hook)(cmStep*) = nullptr;
    // Steps whose requested reservation does not exist or may not be used.
    BTreeManager<cmStep, cmStep> orphanpath{step_compare, "orphanpath", kRankStepQueues};
    // ---- the timed queues ----
    cmInactiveQueue InactiveQueue;
    cmRejectQueue RejectQueue;
    cmWallClockQueue WallClockHardQueue{"WallClockHardQueue", true};
    cmWallClockQueue WallClockSoftQueue{"WallClockSoftQueue", false};
    cmAssignedQueue AssignedQueue;
    cmDeferredQueue DeferredQueue;
    // Steps to be scheduled at once; each holds a reference.
    SimpleVector<cmStep*> immediate_steps_list{0, 5};
    // The user and group records by name.
    UserTree userpath;
    GroupTree grouppath;
    // The periodic SYSPRIO recalculation, last: its timer stops before the trees it walks go.
    Rebalance rebalance;

  private:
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
    static std::vector<Ref<cmStep, kMaxRunningTag>> snapshotOf(BTreeManager<cmStep, cmStep>& tree);

    // The new-jobs list, guarded by "new_jobs_list".
    Vector<cmJob*> new_jobs_{0, 5};
};
