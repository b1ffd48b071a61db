// The start-after-preemption collection: the steps chosen to start, waiting until their victims are gone.
#pragma once

#include <ctime>
#include <list>
#include <set>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"

class Hard;
class PreemptPendingCMStepContainer;
class StartingCMStepContainer;
class cmStep;

// Victims by the identity of their step.
struct lt_pp_container_p {
    bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
};

using StartingSet = std::list<StartingCMStepContainer*>;

// The victims, one entry per step. Each step carries whether it has an entry, so the preemption search tells
// a victim without a look-up in the set (it asks for every candidate).
class PreemptPendingSet {
  public:
    using Entries = std::set<PreemptPendingCMStepContainer*, lt_pp_container_p>;
    using iterator = Entries::iterator;

    iterator begin() const { return entries_.begin(); }
    iterator end() const { return entries_.end(); }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    iterator find(PreemptPendingCMStepContainer* entry) const { return entries_.find(entry); }
    std::pair<iterator, bool> insert(PreemptPendingCMStepContainer* entry);
    // The entries stay the caller's to delete.
    void erase(iterator it);
    void clear();

  private:
    Entries entries_;
};

// One step chosen to start that waits: for its direct victims (it preempts them), for victims being
// preempted for others (indirect), for the end of the cycle (a preempt dependency). Owned by the
// collection's starting set.
class StartingCMStepContainer {
  public:
    StartingCMStepContainer(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method,
                            time_t created)
        : step(step), preemptMethod(method), creationTime(created) {}

    // Whether the step may start now: it is Idle or Preempted and every victim is gone.
    int isIndependent();
    bool isIndependentDirectly();
    bool isIndependentIndirectly();
    // Drops the direct victims that are gone (their entries leave the preempt-pending set).
    void removePreemptSuccessDirectDependencies();
    // Detaches the entry from every victim (own: its position in the starting set).
    void removeAllDependencies(StartingSet::iterator own);
    void removeIndirectDependency(PreemptPendingSet::iterator victim);
    // Write-lock / release the waiting step, and every direct victim, except the one given (held by the
    // caller).
    void lock_step(cmStep* except);
    void unlock_step(cmStep* except);
    void lock_p_steps(cmStep* except);
    void unlock_p_steps(cmStep* except);
    // The direct victims' ids.
    void buildPreemptWaitList(Vector<string>* out);
    void print();

    cmStep* step;
    std::list<PreemptPendingSet::iterator> directDependencies;
    std::list<PreemptPendingSet::iterator> indirectDependencies;
    // How the step's own demand is counted: TERMINATE for a new start, SUSPEND for a resumption.
    PreemptResourcesTracker::_backfill_preempt_method preemptMethod;
    time_t creationTime;
};

// One victim being preempted, with the starting steps that wait for it.
class PreemptPendingCMStepContainer {
  public:
    explicit PreemptPendingCMStepContainer(cmStep* victim) : step(victim) {}
    virtual ~PreemptPendingCMStepContainer() = default;

    // SUSPEND when the class rule's method is 0 (suspend), else TERMINATE.
    virtual PreemptResourcesTracker::_backfill_preempt_method getPreemptMethod();
    // Reported preempted, or the victim's state is an end or Preempted.
    virtual bool isPreempted();
    // The victim is Pending or Running.
    virtual bool isPreemptable();
    // Preempts the victim by its method; text, when given, becomes its preempted-by text.
    void preempt(const char* text);
    void removeDirectDependency();
    void removeIndirectDependency(StartingSet::iterator preemptor);
    void removeIndirectPreemptorDependencies(PreemptPendingSet::iterator own);
    void lock_step();
    void unlock_step();
    void print();

    cmStep* step;
    // The starting set's end() when none.
    StartingSet::iterator directPreemptor{};
    bool hasDirectPreemptor = false;
    std::list<StartingSet::iterator> indirectPreemptors;
    bool preempted = false;
    // The class rule's method: 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold.
    int preemptMethod = 0;
    bool onToBePreemptedList = false;
};

// The single collection. Its lock guards everything in it; the backfill cycle holds it for read while it
// schedules a step (it is then the only writer: every other writer takes it for write).
class JobStartPreemptCollection {
  public:
    // The one collection, made on first use.
    static JobStartPreemptCollection& theInstance();

    Semaphore& lock() { return lock_; }
    // The backfill scheduler (set once by the daemon's start-up under SCHEDULER_TYPE BACKFILL).
    Hard* hard = nullptr;

    // ---- entering and starting (REQUIRES: the lock held, for read in the cycle) ----
    // Registers a step with a solution at V0. With nothing to wait for (no victims, no waited-for steps,
    // no preempt dependency) the start is dispatched at once, after the windows of windowSteps (preempted
    // steps whose held adapter windows it takes) are recorded; otherwise an entry waits, its victims are
    // preempted and the windows it takes from them and from windowSteps are recorded.
    void addStartingCMStep(cmStep* step);
    void addStartingCMStep(cmStep* step, const std::vector<cmStep*>& victims,
                           const std::vector<cmStep*>& waitFor, const std::vector<cmStep*>& windowSteps);

    // ---- adapter windows a starting preemptor takes over ----
    // REQUIRES (both): the write locks of windowSteps, of the starter's direct victims and of every machine
    // of the starter, its direct victims and windowSteps. waiting: the starter has a starting entry, whose
    // direct victims are read from it. Nothing for a Torusline step.
    // An Idle starter: per switch adapter the windows it needs are covered by its suspended victims (with
    // adapter preemption on), by victims that were starting preemptors themselves and by windowSteps; what
    // they hold beyond the need becomes free preempted windows. Victims that were starting preemptors hand
    // the steps whose windows they took over to the starter.
    void recordPreemptionWindowInfo(cmStep* starter, const std::vector<cmStep*>& windowSteps, bool waiting);
    // A Preempted starter that resumes by preemption: windowSteps lend their windows; with its entry, its
    // suspended victims' windows become free preempted windows (adapter preemption on).
    void recordPreemptedResumeByPreemption(cmStep* starter, const std::vector<cmStep*>& windowSteps,
                                           bool waiting);
    // Cycle start: starts what may start, then drops the victims that are gone from every entry. Takes
    // the lock for write itself.
    void removePreemptSuccessCMSteps();
    // Cycle end: starts every independent entry; drops entries older than 1800 seconds. Take the lock
    // for write themselves.
    void startStartableCMSteps();
    void removeStuckStartingCMSteps();
    void startStartableCMStep(StartingSet::iterator position, cmStep* locked);
    void dispatchStartableCMStep(StartingSet::iterator position);

    // ---- the start dispatch (7.107) ----
    // Takes the step's read_to_promote lock around dispatchStartCMStepTransaction.
    void dispatchStartCMStepTransactionWithLocking(cmStep* step);
    // Every coscheduled step of the job for a coscheduled step, else the step alone.
    void dispatchStartCMStepTransaction(cmStep* step);
    // Verifies the step's assignment, re-assigns it in full and starts it through cm::start_step (or
    // sends the resume order for a preempted step). REQUIRES: the step's lock held as read_to_promote.
    void dispatchStartSingleCMStepTransaction(cmStep* step);

    // ---- events (REQUIRES: the lock held for write) ----
    // A step reported started or resumed: a victim that waited for that is preempted now.
    void startSuccessEventHandler(cmStep* step);
    // A victim reported preempted.
    void preemptSuccessEventHandler(cmStep* victim);
    // A step ended or left the running states: drops it from the persistent top dogs and the sets; answers
    // the entry whose direct victim it was, or null.
    StartingCMStepContainer* terminateSuccessEventHandler(cmStep* step);
    // After the step was enqueued again: starts or re-books the entry the first call answered (null:
    // nothing).
    void postTerminateSuccessEventHandler(cmStep* step, StartingCMStepContainer* entry);
    // A waiting step chosen as a victim: its entry goes (the step is preempted when it runs).
    void preemptStartingCMStep(StartingCMStepContainer* entry);

    // ---- the sets ----
    StartingSet::iterator findStartingStep(cmStep* step);
    StartingSet::iterator findStartingStep(StartingCMStepContainer* entry);
    PreemptPendingSet::iterator findPreemptPendingStep(PreemptPendingCMStepContainer* entry);
    PreemptPendingSet::iterator findPreemptPendingStep(cmStep* step);
    // The victim's entry, made when absent.
    PreemptPendingSet::iterator getPreemptPendingCMStepContainer(cmStep* step);
    std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(cmStep* step);
    std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(
        PreemptPendingCMStepContainer* e);
    void addToBePreemptedStep(PreemptPendingCMStepContainer* entry);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* entry);
    // A victim gone without a direct preemptor: each indirect preemptor loses its dependency on it and
    // starts once independent; the entry is erased and freed.
    void releaseIndirectPreemptors(PreemptPendingSet::iterator pp, cmStep* locked);
    // Appends the entry (and books its wait in the availability space when the cycle has one).
    StartingSet::iterator insertStartingCMStepContainer(StartingCMStepContainer* entry);
    // Removes the entry, its booking and its dependencies, and frees it (position: end() for an entry
    // not in the set).
    void removeStartingCMStep(StartingCMStepContainer* entry, StartingSet::iterator position);
    // Gives the entry's booking back and drops its gone victims; the entry stays.
    void pullOutStartableCMStep(StartingCMStepContainer* entry, cmStep* locked);
    void removeStuckStartingCMStep(StartingSet::iterator position);
    // Refreshes the step's victim wait list; the number of names.
    int buildPreemptWaitList(cmStep* step);
    // Logs both sets.
    void print();

    StartingSet& startingSet() { return starting_set_; }
    PreemptPendingSet& preemptPendingSet() { return preempt_pending_set_; }
    std::vector<PreemptPendingCMStepContainer*>& toBePreempted() { return to_be_preempted_; }

    // Seconds a starting entry may wait for its victims.
    static constexpr int kMaxStartingWait = 1800;

  private:
    JobStartPreemptCollection() : lock_("JobStartPreemptCollection", kRankCollection) {}
    Semaphore lock_;
    StartingSet starting_set_;
    PreemptPendingSet preempt_pending_set_;
    std::vector<PreemptPendingCMStepContainer*> to_be_preempted_;
};
