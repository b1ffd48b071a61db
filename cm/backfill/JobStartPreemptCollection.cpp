// The start-after-preemption collection: its entries, the dependency tests, entering and leaving, and the
// start dispatch of a step that may start.
#include "cm/backfill/JobStartPreemptCollection.h"

#include <algorithm>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/Scheduler.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptionHost.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/TlStartRoad.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/orders/StepOrders.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kTraceFlag = 0x100000;
constexpr uint64_t kDetailFlag = 0x20000;
constexpr uint64_t kEntryFlag = 0x40000000000ULL;
// The trace and detail bits together: 0x100000 + 0x20000 = 0x120000.
constexpr uint64_t kPrintFlags = 0x120000;

using Method = PreemptResourcesTracker::_backfill_preempt_method;

// PREEMPTED counts as an end here because the question is whether a victim has let go of its
// resources. A victim that completes or is canceled by itself thus frees its preemptor just as a
// preempted one does.
bool isEnded(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::VACATED ||
           state == Step::CANCELED || state == Step::TERMINATED || state == Step::PREEMPTED;
}

// A null step is logged and passed over. unlockStep does the same, so a pair of calls stays
// balanced for a null step too.
void lockStep(cmStep* step) {
    if (!step) {
        dprintfx(D_LOCKS, "%s: Attempt to lock null Step exclusive at line %d\n", __PRETTY_FUNCTION__,
                 __LINE__);
        return;
    }
    step->lock().p();
}

void unlockStep(cmStep* step) {
    if (!step) {
        dprintfx(D_LOCKS, "%s: Attempt to release lock on null Step at line %d\n", __PRETTY_FUNCTION__,
                 __LINE__);
        return;
    }
    step->lock().v();
}

// The step stops waiting: its mark and its wait list.
void leaveCollection(cmStep* step) {
    // The collection start mark tells whether the wait list is up to date: it is set when the list
    // is built or, as here, emptied, and cleared when the dependencies change.
    step->setStartingMark(0);
    step->victimWaitList().clear();
    step->setCollectionStartMark(true);
}

// The backfill scheduler of the daemon that runs now (null under another policy). The member the start-up
// sets names the same object; a daemon object that a later one replaced (tests) leaves it stale.
Hard* currentHard() {
    // Looked up at each call and not cached, so a replaced scheduler is picked up. The cast gives
    // null when the current scheduler is not a Hard.
    return dynamic_cast<Hard*>(Scheduler::current());
}

// What the dispatch asks of the backfill scheduler (null in a daemon of another policy).
bool verifyAssigned(Hard* hard, cmStep* step) {
    // Without a Hard there is nothing to verify against, so the resources count as present; in the
    // same way completeUsage below answers 0, its value for success. A dispatch can then go on
    // under another policy.
    return !hard || hard->verify_assigned_resources(step);
}
void unassign(Hard* hard, cmStep* step) {
    if (hard) hard->virtual_unassign_step(step);
}
int completeUsage(Hard* hard, cmStep* step) {
    return hard ? hard->completeUsageDataForJobStart(step) : 0;
}
// One step of the dispatch: a member of a coscheduled set is started with its own record of the set's
// solution and gives back only its own assignment.
void unassignOne(Hard* hard, cmStep* step) {
    if (hard) hard->virtual_unassign_single_step(step);
}
void assignOne(Hard* hard, cmStep* step, Accumulator* acc) {
    if (hard) hard->virtual_assign_single_step(step, acc);
}
bool coscheduled(cmStep* step) {
    // The flag alone is not enough: the members are reached through the job, so a flagged step
    // without one is started as a single step.
    return step->stepVars() && (step->stepVars()->flags_ & StepVars::kCoschedule) && step->cmjob();
}
int lastInterfering(Hard*, cmStep* step) {
    return HardTimeline::computeLastInterferingVirtualSpace(step);
}

// A step that ends is no persistent top dog any more. REQUIRES: the step's write lock.
void dropPersistentTopDog(Hard* hard, cmStep* step) {
    // Searches the plan's list for the step and removes the first match. Without a plan, or when
    // the step is not listed, nothing changes.
    cmPlan* plan = cmPlan::the();
    if (!plan) return;
    SimpleVector<TopDog*>& list = plan->persistent_top_dogs;
    for (int i = 0; i < list.size(); ++i) {
        TopDog* td = list[i];
        if (td->step() != step) continue;
        dprintfx(kTraceFlag, "BF PR:   located step %s on the list of persistent top-dogs\n",
                 step->id().c_str());
        // An IDLE step is still just planned, so its virtual assignment is given back here. In
        // other states the resources are left to the end handling that called this.
        if (step->state() == Step::IDLE && hard) hard->virtual_unassign_single_step(step);
        // The last element fills the gap, so order is not kept: removing A from A, B, C leaves C,
        // B. That is harmless to the loop because the method returns straight after.
        list[i] = list[list.size() - 1];
        list.remove(list.size() - 1);
        td->persistent = false;
        step->clearTopDogData();
        return;
    }
}

}  // namespace

bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
    // Entries are ordered by the address of their step and nothing else. Hence a step has at most
    // one entry in the set, and a temporary entry with the same step finds the real one. std::less
    // gives a total order even for unrelated pointers.
    return std::less<const cmStep*>()(a->step, b->step);
}

// ---- PreemptPendingSet ----

std::pair<PreemptPendingSet::iterator, bool> PreemptPendingSet::insert(PreemptPendingCMStepContainer* entry) {
    // The step's preempt-pending flag mirrors membership in this set, and findPreemptPendingStep
    // relies on it to skip the search. Change the set through these methods only. A duplicate is
    // refused and the flag, already set, is left alone.
    auto r = entries_.insert(entry);
    if (r.second) entry->step->setPreemptPending(true);
    return r;
}

// Takes the entry out without deleting it. The entry must still be alive, since its step is read
// for the flag; callers delete it afterwards.
void PreemptPendingSet::erase(iterator it) {
    (*it)->step->setPreemptPending(false);
    entries_.erase(it);
}

// The flags are cleared while the entries can still be reached. The entries themselves are not
// deleted.
void PreemptPendingSet::clear() {
    for (PreemptPendingCMStepContainer* e : entries_) e->step->setPreemptPending(false);
    entries_.clear();
}

// ---- StartingCMStepContainer ----

int StartingCMStepContainer::isIndependent() {
    // Only an IDLE step, which is to start, or a PREEMPTED one, which is to resume, can be
    // independent. In another state the answer is 0 even with no dependencies left.
    const int state = step->state();
    if (state != Step::IDLE && state != Step::PREEMPTED) return 0;
    // Stand-in: scale-across steps are not scheduled here, so no independence mark is read.
    return isIndependentDirectly() && isIndependentIndirectly();
}

// Direct dependencies are the victims preempted for this very step. With none in the list, and no
// interfering partition in use, the answer is true.
bool StartingCMStepContainer::isIndependentDirectly() {
    // A Torusline step waits while a partition that shares its parts is in use.
    if (step->job_type_ == Step::kJobTorusline && !step->interferingPartitions().empty() &&
        !step->interferingPartitionsAreFree())
        return false;
    for (auto& it : directDependencies)
        if (!(*it)->isPreempted()) return false;
    return true;
}

// Indirect dependencies are steps that this one waits for without being their preemptor. They are
// tested in the same way, but are not removed by the clean-up of direct victims.
bool StartingCMStepContainer::isIndependentIndirectly() {
    for (auto& it : indirectDependencies)
        if (!(*it)->isPreempted()) return false;
    return true;
}

// Unlinks and deletes the victims that have ended and keeps the rest. The extra demand booked for
// the entry has to be given back before this and, if the entry goes on waiting, booked again after
// it, as removePreemptSuccessCMSteps does.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    for (auto d = directDependencies.begin(); d != directDependencies.end();) {
        // The list holds iterators into the pending set, so the first star gives the set position
        // and the second the entry.
        PreemptPendingCMStepContainer* victim = **d;
        if (!victim->isPreempted()) {
            ++d;
            continue;
        }
        dprintfx(kTraceFlag, "BF PR:   removing direct preempt dependency %s\n", victim->step->id().c_str());
        // Every other holder is cut off before the delete: the steps that wait for the victim
        // indirectly, the to-be-preempted list, and then the set, whose erase still reads the
        // victim's step. Deleting earlier would leave those holders with a dangling entry.
        victim->removeIndirectPreemptorDependencies(*d);
        c.removeToBePreemptedStep(victim);
        c.preemptPendingSet().erase(*d);
        delete victim;
        d = directDependencies.erase(d);
    }
}

// The entry's own position is passed in because the victims' indirect lists store that iterator.
// It must still be valid, so call this before the entry is erased from the starting set.
void StartingCMStepContainer::removeAllDependencies(StartingSet::iterator own) {
    // Ended victims are deleted first. Those that remain stay in the pending set without a direct
    // preemptor, and their preemption goes on although nobody waits for them through this entry.
    removePreemptSuccessDirectDependencies();
    for (auto& d : directDependencies) (*d)->removeDirectDependency();
    for (auto& d : indirectDependencies) {
        PreemptPendingCMStepContainer* victim = *d;
        // The removal reports nothing, so the size before and after shows whether this entry was
        // on the victim's list: going from 3 to 2 is logged as a success, 3 and 3 as not found.
        const size_t before = victim->indirectPreemptors.size();
        victim->removeIndirectDependency(own);
        dprintfx(1,
                 before != victim->indirectPreemptors.size()
                     ? "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n"
                     : "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n",
                 victim->step->id().c_str(), step->id().c_str());
    }
    directDependencies.clear();
    indirectDependencies.clear();
}

// One side of a two-way link. The caller removes the matching iterator from the victim's own list,
// and the position given must still be valid because the message reads the victim's step.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingSet::iterator victim) {
    auto it = std::find(indirectDependencies.begin(), indirectDependencies.end(), victim);
    dprintfx(1,
             it != indirectDependencies.end()
                 ? "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n"
                 : "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n",
             step->id().c_str(), (*victim)->step->id().c_str());
    if (it != indirectDependencies.end()) indirectDependencies.erase(it);
}

// The step named by except is one whose lock the caller already holds; taking it again could block
// the thread on itself. Pass the same step to unlock_step, or the caller's hold would be released.
void StartingCMStepContainer::lock_step(cmStep* except) {
    if (step != except) lockStep(step);
}

void StartingCMStepContainer::unlock_step(cmStep* except) {
    if (step != except) unlockStep(step);
}

// Locks the direct victims in list order; indirect ones are not touched. The list must not change
// before unlock_p_steps, or the locks released would not be the ones taken.
void StartingCMStepContainer::lock_p_steps(cmStep* except) {
    for (auto& d : directDependencies)
        if ((*d)->step != except) lockStep((*d)->step);
}

void StartingCMStepContainer::unlock_p_steps(cmStep* except) {
    for (auto& d : directDependencies)
        if ((*d)->step != except) unlockStep((*d)->step);
}

// The step's visible wait list names direct victims only. An entry with nothing but indirect
// dependencies, or one that waits for partitions, yields an empty list although it still waits.
void StartingCMStepContainer::buildPreemptWaitList(Vector<string>* out) {
    out->clear();
    for (auto& d : directDependencies) out->insert((*d)->step->id());
}

void StartingCMStepContainer::print() {
    if (!dprintf_flag_is_set(kPrintFlags)) return;
    dprintfx(kPrintFlags, "BF PR: starting step %s in %s\n", step->id().c_str(),
             Step::stateName(step->state()));
    dprintfx(kPrintFlags, "BF PR:   direct dep list:\n");
    for (auto& d : directDependencies) (*d)->print();
    dprintfx(kPrintFlags, "BF PR:   indirect dep list:\n");
    for (auto& d : indirectDependencies) (*d)->print();
}

// ---- PreemptPendingCMStepContainer ----

PreemptResourcesTracker::_backfill_preempt_method PreemptPendingCMStepContainer::getPreemptMethod() {
    // Method 0 suspends and any other value terminates.
    return preemptMethod == 0 ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

bool PreemptPendingCMStepContainer::isPreempted() {
    // The flag is set by the success events, and the state covers a victim whose end is visible
    // before its event has been handled.
    return preempted || isEnded(step->state());
}

bool PreemptPendingCMStepContainer::isPreemptable() {
    return step->state() == Step::PENDING || step->state() == Step::RUNNING;
}

void PreemptPendingCMStepContainer::preempt(const char* text) {
    // Runs under the victim's write lock from the state test to the order, so the state cannot
    // change in between. Callers must not hold that lock already.
    lock_step();
    const int state = step->state();
    // A step on its way up cannot be preempted yet. It is put on the to-be-preempted list, and
    // startSuccessEventHandler calls this method again once the start has succeeded. Testing the
    // flag first avoids the duplicate error when the request is repeated.
    if (state == Step::STARTING || state == Step::RESUME_PENDING) {
        if (!onToBePreemptedList) JobStartPreemptCollection::theInstance().addToBePreemptedStep(this);
        unlock_step();
        return;
    }
    if (isPreemptable()) {
        // The empty text files a step as preempted by its user, which the cycle never resumes: a
        // preemption of the system's names its preemptor, or keeps the one it has, or the system's.
        if (text)
            step->preemptingStepId() = text;
        else if (hasDirectPreemptor)
            step->preemptingStepId() = (*directPreemptor)->step->id();
        else if (step->preemptingStepId().empty())
            step->preemptingStepId() = "Oxbarrow";
        if (PreemptionHost* host = PreemptionHost::the()) {
            // The write lock was taken above; this records it as held while the preemption layer
            // works on the step.
            step_lock_order::Held held(step);
            host->preemptVictim(step, preemptMethod);
        } else {
            // Without the preemption layer a victim is only vacated or removed through its schedd.
            step->terminateByPreemptMethod(preemptMethod, string("Oxbarrow"));
        }
        dprintfx(kTraceFlag, "BF PR: step preempted %s with state = %s\n", step->id().c_str(),
                 Step::stateName(step->state()));
    } else {
        // Reached in states other than STARTING, RESUME_PENDING, PENDING and RUNNING. Nothing is
        // ordered, and the entry stays in the pending set.
        dprintfx(kTraceFlag, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", step->id().c_str(),
                 Step::stateName(state));
    }
    unlock_step();
}

void PreemptPendingCMStepContainer::removeDirectDependency() {
    // The directPreemptor iterator keeps its old value, so test hasDirectPreemptor before reading
    // it.
    hasDirectPreemptor = false;
}

void PreemptPendingCMStepContainer::removeIndirectDependency(StartingSet::iterator preemptor) {
    auto it = std::find(indirectPreemptors.begin(), indirectPreemptors.end(), preemptor);
    if (it != indirectPreemptors.end()) indirectPreemptors.erase(it);
}

// Tells each indirect waiter to forget this victim, then forgets them. The victim does not know
// its own place in the set, so the caller passes it.
void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(PreemptPendingSet::iterator own) {
    for (auto& s : indirectPreemptors) (*s)->removeIndirectDependency(own);
    indirectPreemptors.clear();
}

void PreemptPendingCMStepContainer::lock_step() {
    lockStep(step);
}

void PreemptPendingCMStepContainer::unlock_step() {
    unlockStep(step);
}

void PreemptPendingCMStepContainer::print() {
    dprintfx(kPrintFlags, "BF PR:     %s in state %s\n", step->id().c_str(), Step::stateName(step->state()));
    dprintfx(kPrintFlags, "BF PR:        Direct preemptor step:   %s\n",
             hasDirectPreemptor ? (*directPreemptor)->step->id().c_str() : "(none)");
    dprintfx(kPrintFlags, "BF PR:        Indirect preemptor list:\n");
    for (auto& s : indirectPreemptors)
        dprintfx(kPrintFlags, "BF PR:         - indirect preemptor step = %s\n", (*s)->step->id().c_str());
}

// ---- the collection: lookups and the sets ----

JobStartPreemptCollection& JobStartPreemptCollection::theInstance() {
    // Created on first use and not destroyed at exit, so code that runs late in the shutdown can
    // still reach it.
    static JobStartPreemptCollection* collection = new JobStartPreemptCollection;
    return *collection;
}

// A linear search by step that returns the end of the set when the step is not waiting. The
// overload for an entry goes by the entry's step too, so the entry must still be alive.
StartingSet::iterator JobStartPreemptCollection::findStartingStep(cmStep* step) {
    return std::find_if(starting_set_.begin(), starting_set_.end(),
                        [step](StartingCMStepContainer* e) { return e->step == step; });
}

StartingSet::iterator JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* entry) {
    return findStartingStep(entry->step);
}

PreemptPendingSet::iterator JobStartPreemptCollection::findPreemptPendingStep(
    PreemptPendingCMStepContainer* entry) {
    return preempt_pending_set_.find(entry);
}

PreemptPendingSet::iterator JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
    // The flag on the step answers the usual case without a search, since the set's insert and
    // erase keep the two in agreement.
    if (!step->preemptPending()) return preempt_pending_set_.end();
    // A temporary entry on the stack is enough for the search because the set compares steps and
    // not entry addresses.
    PreemptPendingCMStepContainer probe(step);
    return preempt_pending_set_.find(&probe);
}

// Finds the victim's entry or creates it, so a step named by several preemptors shares one entry.
// A new entry points at the end of the starting set until addStartingCMStep links a preemptor; a
// caller that does not link one leaves it without.
PreemptPendingSet::iterator JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* step) {
    auto it = findPreemptPendingStep(step);
    if (it != preempt_pending_set_.end()) return it;
    auto* entry = new PreemptPendingCMStepContainer(step);
    entry->directPreemptor = starting_set_.end();
    return preempt_pending_set_.insert(entry).first;
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(
    cmStep* step) {
    return std::find_if(to_be_preempted_.begin(), to_be_preempted_.end(),
                        [step](PreemptPendingCMStepContainer* e) { return e->step == step; });
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(
    PreemptPendingCMStepContainer* entry) {
    return findToBePreemptedStep(entry->step);
}

void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* entry) {
    // A step may be listed once. A duplicate would survive the removal in
    // startSuccessEventHandler, which takes off a single entry, and would outlive the entry it
    // points to.
    if (findToBePreemptedStep(entry) != to_be_preempted_.end()) {
        dprintfx(1, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
                 entry->step->id().c_str());
        return;
    }
    to_be_preempted_.push_back(entry);
    entry->onToBePreemptedList = true;
    dprintfx(kDetailFlag, "BF PR: add step %s to the to-be-preempted list\n", entry->step->id().c_str());
}

// Used when a victim has gone and no direct preemptor claims it. Each step that waited for it is
// unlinked, then started if nothing else holds it back, or has its wait list marked as out of
// date. The entry is deleted at the end, so pp is invalid on return.
void JobStartPreemptCollection::releaseIndirectPreemptors(PreemptPendingSet::iterator pp, cmStep* locked) {
    PreemptPendingCMStepContainer* entry = *pp;
    for (auto s = entry->indirectPreemptors.begin(); s != entry->indirectPreemptors.end();) {
        // The successor is taken before s is erased. The starting position is copied out of the
        // list for the same reason.
        auto next = std::next(s);
        StartingSet::iterator starting = *s;
        (*starting)->removeIndirectDependency(pp);
        // Both sides of the link are gone before independence is tested, so this victim can no
        // longer count against the waiter.
        entry->indirectPreemptors.erase(s);
        if ((*starting)->isIndependent())
            startStartableCMStep(starting, locked);
        else
            (*starting)->step->setCollectionStartMark(false);
        s = next;
    }
    // Erased after the loop, because each removeIndirectDependency call above still reads the
    // entry through pp.
    preempt_pending_set_.erase(pp);
    delete entry;
}

void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* entry) {
    // Calling this for an entry that is not listed is allowed and changes nothing but the flag;
    // the log line shows whether it was found and both sizes.
    const int before = static_cast<int>(to_be_preempted_.size());
    auto it = findToBePreemptedStep(entry);
    const bool found = it != to_be_preempted_.end();
    if (found) to_be_preempted_.erase(it);
    // Off the list the entry may be put on it again (a victim that starts once more is preempted then).
    entry->onToBePreemptedList = false;
    dprintfx(kDetailFlag,
             "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             entry->step->id().c_str(), found ? "" : "not ", before,
             static_cast<int>(to_be_preempted_.size()));
}

StartingSet::iterator JobStartPreemptCollection::insertStartingCMStepContainer(
    StartingCMStepContainer* entry) {
    // The wait's demand ends in the plan where the step would end: the cycle's space books it as an event.
    ClusterAvailabilityVSpace* space = cmPlan::the() ? cmPlan::the()->availability_space : nullptr;
    // The space exists just while a cycle has one, and without it the entry only joins the set. A
    // step in REMOVE_PENDING is about to go and is not booked for a future run.
    if (space && entry->step->state() != Step::REMOVE_PENDING) {
        // The booking begins at the time of virtual space 0, and the expected end is counted from
        // there.
        const int64_t start = virtual_spaces()->getTimeAtVirtualSpace(0);
        space->addResourceContainer(new ResourceUpdatingStartingCMStepContainer(
            entry, start, entry->step->expectedEndTime(start), PreemptResourcesTracker::TERMINATE));
    }
    // Appended at the end, so walks over the set meet the steps in the order they arrived. Victims
    // keep the returned position to find their preemptor, so it must stay valid until they are
    // unlinked.
    return starting_set_.insert(starting_set_.end(), entry);
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* entry,
                                                     StartingSet::iterator position) {
    // Takes the entry out of everything that refers to it and deletes it. It does not give back
    // the extra demand, which is the caller's task beforehand, nor does it start the step or
    // release its assignment.
    leaveCollection(entry->step);
    if (ClusterAvailabilityVSpace* space = cmPlan::the() ? cmPlan::the()->availability_space : nullptr) {
        const int i = space->findStartingCMStepContainer(entry->step);
        // A negative index means the entry was not booked, for instance because the cycle's space
        // was made after the step began to wait; this is logged and the removal continues.
        if (i >= 0) {
            space->removeResourceContainer(i);
            dprintfx(kDetailFlag, "BF PR: %s (s) removed from CAS\n", entry->step->id().c_str());
        } else {
            dprintfx(1, "ERROR: removeStartingCMStep() did not find %s in CAS\n", entry->step->id().c_str());
        }
    }
    // The end position is accepted for an entry that is not in the set. Otherwise the links are
    // cut before the erase, since the victims' lists are searched for this very iterator.
    if (position != starting_set_.end()) {
        entry->removeAllDependencies(position);
        starting_set_.erase(position);
    }
    delete entry;
}

void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* entry, cmStep* locked) {
    // First half of a start: the extra demand is given back while the ended victims are still
    // listed, and then they are deleted. The entry itself stays in the starting set until
    // dispatchStartableCMStep. The locked step is the one whose lock the caller holds.
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(entry, locked);
    entry->removePreemptSuccessDirectDependencies();
    entry->step->victimWaitList().clear();
    entry->step->setCollectionStartMark(true);
}

// Gives up the wait without starting the step. Its demand is returned and its mark cleared, so
// that a later cycle can consider it again; victims still running are unlinked, not spared.
void JobStartPreemptCollection::removeStuckStartingCMStep(StartingSet::iterator position) {
    StartingCMStepContainer* entry = *position;
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(entry, nullptr);
    entry->removePreemptSuccessDirectDependencies();
    removeStartingCMStep(entry, position);
}

// Rebuilds the step's visible wait list from its entry and returns the number of direct victims.
// For a step that does not wait the list is emptied and 0 returned. In both cases the mark then
// says the list is current.
int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
    auto it = findStartingStep(step);
    if (it == starting_set_.end()) {
        step->victimWaitList().clear();
        step->setCollectionStartMark(true);
        return 0;
    }
    (*it)->buildPreemptWaitList(&step->victimWaitList());
    step->setCollectionStartMark(true);
    return step->victimWaitList().size();
}

void JobStartPreemptCollection::print() {
    dprintfx(kTraceFlag, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer* e : starting_set_) e->print();
    dprintfx(kTraceFlag, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer* e : preempt_pending_set_) e->print();
}

// ---- entering, starting, leaving ----

void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
    // Without victims or steps to wait for, the step is dispatched at once unless it has a preempt
    // dependency or interfering partitions of its own.
    addStartingCMStep(step, {}, {}, {});
}

// Takes one of two roads. With nothing to wait for, the step is dispatched immediately and no
// entry is made. Otherwise an entry is made, the victims are told to go, and the extra demand is
// booked until their end events start the step. The caller holds the step's lock for reading with
// the right to promote, which the dispatch needs.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step, const std::vector<cmStep*>& victims,
                                                  const std::vector<cmStep*>& waitFor,
                                                  const std::vector<cmStep*>& windowSteps) {
    dprintfx(kEntryFlag, "addStartingCMStep: Entered\n");
    dprintfx(kTraceFlag, "BF PR: addStartingCMStep(%s)\n", step->id().c_str());
    step->setTopDogFudge(0);
    // The window records change the books of the adapters of the step's, its victims' and the window
    // steps' machines: all of them are held while they are written (waiting: the step's entry, whose extra
    // demand is booked under the same hold; null for a start now).
    auto bookAndRecord = [&](StartingCMStepContainer* waiting) {
        // In this branch waiting is not null: the immediate start calls the helper just when there
        // are window steps. The books of the step's own machines are then the only ones to hold.
        if (victims.empty() && windowSteps.empty()) {
            PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
            PreemptResourcesTracker::decreaseVirtualResourcesByExtra(waiting);
            PreemptResourcesTracker::unlockMachinesOf(step);
            return;
        }
        std::vector<cmMachine*> machines;
        // A machine used by several steps is listed once: a step on m1 and m2 with a victim on m2
        // and m3 gives m1, m2, m3. Locking m2 twice could block the thread on itself.
        MachineOnce seen;
        auto add = [&](cmStep* s) {
            for (cmMachine* m : PreemptResourcesTracker::machinesOf(s))
                if (seen.first(m)) machines.push_back(m);
        };
        add(step);
        for (cmStep* v : victims) add(v);
        for (cmStep* w : windowSteps) add(w);
        PreemptResourcesTracker::lockMachinesOf(machines);
        if (waiting) PreemptResourcesTracker::decreaseVirtualResourcesByExtra(waiting);
        // An IDLE step is recorded as a start and a PREEMPTED one as a resume; in other states no
        // window record is written.
        if (step->state() == Step::IDLE)
            recordPreemptionWindowInfo(step, windowSteps, waiting != nullptr);
        else if (step->state() == Step::PREEMPTED)
            recordPreemptedResumeByPreemption(step, windowSteps, waiting != nullptr);
        PreemptResourcesTracker::unlockMachinesOf(machines);
    };
    // A window step is a preempted step of a starting victim: never the step itself nor a running victim.
    auto lockWindowSteps = [&] {
        // Several step locks are held together only under the collection's write hold.
        if (!windowSteps.empty()) lock_.assert_held(HeldFor::kWrite);
        for (cmStep* w : windowSteps) w->lock().p();
    };
    auto unlockWindowSteps = [&] {
        for (cmStep* w : windowSteps) w->lock().v();
    };
    // All four sources of waiting are tested. The interfering partitions count even without
    // victims, since the partitions may be in use by steps that nobody preempts here.
    if (!step->hasPreemptDependency() && victims.empty() && waitFor.empty() &&
        step->interferingPartitions().empty()) {
        if (!windowSteps.empty()) {
            lockWindowSteps();
            bookAndRecord(nullptr);
            unlockWindowSteps();
        }
        dispatchStartCMStepTransaction(step);
        dprintfx(kEntryFlag, "addStartingCMStep: Exiting(%d)\n", 1);
        return;
    }
    // Set before the entry exists, so that Torusline prescheduling, which passes over marked
    // steps, leaves this one alone.
    step->setStartingMark(1);
    if (step->job_type_ == Step::kJobTorusline) tlFreeInterfering(step);
    auto* entry =
        new StartingCMStepContainer(step,
                                    step->state() == Step::PREEMPTED ? PreemptResourcesTracker::SUSPEND
                                                                     : PreemptResourcesTracker::TERMINATE,
                                    Clock::get().now());
    StartingSet::iterator position = insertStartingCMStepContainer(entry);
    for (cmStep* v : victims) {
        // A victim has one direct preemptor but may have several indirect ones. The link is made
        // before preempt() is called, because that method takes the preemptor's id from it.
        auto pp = getPreemptPendingCMStepContainer(v);
        entry->directDependencies.push_back(pp);
        (*pp)->directPreemptor = position;
        (*pp)->hasDirectPreemptor = true;
        // The preemptor's class rule for the victim chooses how it goes (the strongest of a set's).
        int type = 0;
        int method = 0;
        // The method changes when the class rule gives one; without a rule the entry keeps what it
        // had.
        if (step->getPreemptRuleForStep(v, type, method)) (*pp)->preemptMethod = method;
        // A victim that has lent its windows may not merely be suspended: method 0 is raised to 1,
        // while 1 or higher stays as it is.
        if (v->windowsLent() && (*pp)->preemptMethod == 0) (*pp)->preemptMethod = 1;
        (*pp)->preempt(nullptr);
    }
    // These steps are waited for but not told to go, and their direct preemptor is left as it was.
    // The link is stored on both sides, so either end can be taken apart first.
    for (cmStep* w : waitFor) {
        auto pp = getPreemptPendingCMStepContainer(w);
        entry->indirectDependencies.push_back(pp);
        (*pp)->indirectPreemptors.push_back(position);
    }
    VirtualSpaces* vs = virtual_spaces();
    // The bookings below apply to a range of virtual spaces kept in shared state. The range runs
    // from 0 to the last space the step interferes with, and the caller's range is put back
    // afterwards so that its own work is not shifted.
    const int savedCurrent = vs->currentSpace;
    const int savedLast = vs->lastSpace;
    vs->currentSpace = 0;
    vs->lastSpace = lastInterfering(currentHard(), step);
    // Victims are locked first, then window steps, then the machines inside bookAndRecord, and
    // they are released in the opposite order. preempt() above takes each victim's lock itself, so
    // these locks must come after that loop.
    entry->lock_p_steps(nullptr);
    lockWindowSteps();
    bookAndRecord(entry);
    unlockWindowSteps();
    entry->unlock_p_steps(nullptr);
    vs->currentSpace = savedCurrent;
    vs->lastSpace = savedLast;
    // The dependencies are new, so the wait list has yet to be built; buildPreemptWaitList does
    // that and sets the mark again.
    step->setCollectionStartMark(false);
    dprintfx(kEntryFlag, "addStartingCMStep: Exiting(%d)\n", 2);
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    dprintfx(kTraceFlag, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // This comes first and outside the hold below, because it takes the collection's lock itself.
    // Steps that can start are thus gone, and the loop deals with those that still wait.
    startStartableCMSteps();
    lock_.p();
    for (StartingCMStepContainer* e : starting_set_) {
        const bool gone = std::any_of(e->directDependencies.begin(), e->directDependencies.end(),
                                      [](auto& d) { return (*d)->isPreempted(); });
        if (!gone) continue;
        // The demand depends on the entry's victims, so it is returned with the old list, the
        // ended victims are dropped, and it is booked again with the new one. Dropping them first
        // would return a different amount from the one booked.
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(e, nullptr);
        e->removePreemptSuccessDirectDependencies();
        e->step->setCollectionStartMark(false);
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(e, nullptr);
    }
    lock_.v();
}

void JobStartPreemptCollection::startStartableCMSteps() {
    dprintfx(kTraceFlag, "BF PR: startStartableCMSteps()\n");
    lock_.p();
    for (auto it = starting_set_.begin(); it != starting_set_.end();) {
        // Taken before the start, which erases and deletes the current entry.
        auto next = std::next(it);
        if ((*it)->isIndependent()) {
            // An application step that waits for its data staging is started by the staging's dispatch.
            StepVars* v = (*it)->step->stepVars();
            // Even an independent step stays in the set while its data staging dependency is
            // named; starting it here would run it before its data is in place.
            if (v && (v->flags_ & StepVars::kDstgDependent) && !v->dstg_dependency_.empty()) {
                it = next;
                continue;
            }
            dprintfx(kTraceFlag, "BF PR:   starting startable step %s\n", (*it)->step->id().c_str());
            startStartableCMStep(it, nullptr);
        }
        it = next;
    }
    lock_.v();
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    // Read once, so the whole set is judged by the same moment.
    const time_t now = Clock::get().now();
    dprintfx(kTraceFlag, "BF PR: removeStuckStartingCMSteps()\n");
    lock_.p();
    for (auto it = starting_set_.begin(); it != starting_set_.end();) {
        auto next = std::next(it);
        StartingCMStepContainer* e = *it;
        // The limit itself is still allowed. If kMaxStartingWait were 600, a step created at 1000
        // would stay at 1600 and be removed at 1601.
        if (now > e->creationTime + kMaxStartingWait) {
            dprintfx(kTraceFlag,
                     "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
                     e->step->id().c_str(), static_cast<int>(e->creationTime), static_cast<int>(now),
                     static_cast<int>(now - e->creationTime), kMaxStartingWait);
            removeStuckStartingCMStep(it);
        }
        it = next;
    }
    lock_.v();
}

// Both halves of a start in one go. The termination events run them apart: the first in
// terminateSuccessEventHandler and the second in postTerminateSuccessEventHandler.
void JobStartPreemptCollection::startStartableCMStep(StartingSet::iterator position, cmStep* locked) {
    pullOutStartableCMStep(*position, locked);
    dispatchStartableCMStep(position);
}

void JobStartPreemptCollection::dispatchStartableCMStep(StartingSet::iterator position) {
    // The entry is read out first because the position is invalid after the erase. The dispatch
    // takes the step's lock itself, so the caller must not hold it.
    StartingCMStepContainer* entry = *position;
    dispatchStartCMStepTransactionWithLocking(entry->step);
    starting_set_.erase(position);
    delete entry;
}

// ---- events ----

void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
    if (to_be_preempted_.empty()) return;
    dprintfx(kTraceFlag, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n",
             step->id().c_str(), static_cast<int>(to_be_preempted_.size()));
    auto it = findToBePreemptedStep(step);
    if (it == to_be_preempted_.end()) return;
    PreemptPendingCMStepContainer* entry = *it;
    // Off the list before preempt() runs. Should the step be starting or resuming again by then,
    // preempt() can list it afresh without meeting its own old entry.
    to_be_preempted_.erase(it);
    entry->onToBePreemptedList = false;
    dprintfx(kTraceFlag, "BF PR: startSuccessEventHandler() will preempt %s\n", step->id().c_str());
    entry->preempt(nullptr);
}

// Handles a step that has been preempted, whose lock the caller holds. It is looked up first as a
// victim and then as a waiting step; when it is a victim, the second lookup is not made.
void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* victim) {
    dprintfx(kTraceFlag, "BF PR: preemptSuccessEventHandler(%s)\n", victim->id().c_str());
    VirtualSpaces* vs = virtual_spaces();
    // The bookings made for this event concern virtual space 0 alone.
    vs->currentSpace = 0;
    vs->lastSpace = 0;
    auto pp = findPreemptPendingStep(victim);
    if (pp != preempt_pending_set_.end()) {
        PreemptPendingCMStepContainer* entry = *pp;
        dprintfx(kTraceFlag, "BF PR:   located step %s state %s in preempt pending list\n",
                 victim->id().c_str(), Step::stateName(victim->state()));
        // Set before the independence tests below, so that the victim counts as gone whatever
        // state the step shows.
        entry->preempted = true;
        removeToBePreemptedStep(entry);
        if (!entry->hasDirectPreemptor) {
            releaseIndirectPreemptors(pp, victim);
        } else {
            // With a direct preemptor the entry is not deleted here. That happens when the
            // preemptor is pulled out or cleaned up, and the indirect waiters are unlinked at that
            // point.
            StartingSet::iterator s = entry->directPreemptor;
            if ((*s)->isIndependent())
                startStartableCMStep(s, victim);
            else
                (*s)->step->setCollectionStartMark(false);
        }
        return;
    }
    auto own = findStartingStep(victim);
    if (own != starting_set_.end()) {
        dprintfx(kTraceFlag, "BF PR:   located step %s state %s in starting list\n", victim->id().c_str(),
                 Step::stateName(victim->state()));
        // The step was itself waiting to start. Its extra demand is given back while the entry and
        // its victims still exist, since the next call deletes the entry.
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*own, victim);
        removeStartingCMStep(*own, own);
        // The preemption may already have released the assignment; releasing it again would count
        // the same resources as free twice.
        if (!victim->resourcesReleasedByPreemption()) unassign(currentHard(), victim);
        return;
    }
    dprintfx(kTraceFlag, "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
             victim->id().c_str(), Step::stateName(victim->state()));
}

// Handles the end of a step and returns the preemptor's entry when one was waiting for it,
// otherwise null. The extra demand of a returned entry is no longer booked, so the caller must
// pass it to postTerminateSuccessEventHandler, which starts the step or books the demand again.
StartingCMStepContainer* JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
    lock_.assert_held(HeldFor::kWrite);
    dprintfx(kTraceFlag, "BF PR: terminateSuccessEventHandler(%s)\n", step->id().c_str());
    VirtualSpaces* vs = virtual_spaces();
    vs->currentSpace = 0;
    vs->lastSpace = 0;
    {
        // The ended step's dependents move with it: their locks beside its own, all in id order (the
        // caller may hold the step's lock, or have given it up in a gap).
        std::vector<cmStep*> steps = DstgSchedHelper::dependentsOf(step);
        steps.push_back(step);
        step_lock_order::Ordered locks(steps);
        DstgSchedHelper::theInstance().checkDstgDependentSteps(step);
    }
    dropPersistentTopDog(currentHard(), step);
    // Looked up before the Torusline clean-up, which is told whether the ended step was a victim
    // that others wait for.
    auto pp = findPreemptPendingStep(step);
    tlEndRoad(step, pp != preempt_pending_set_.end());
    if (pp != preempt_pending_set_.end()) {
        PreemptPendingCMStepContainer* entry = *pp;
        dprintfx(kTraceFlag, "BF PR:   located step %s state %s in preempt pending list\n",
                 step->id().c_str(), Step::stateName(step->state()));
        entry->preempted = true;
        removeToBePreemptedStep(entry);
        if (!entry->hasDirectPreemptor) {
            releaseIndirectPreemptors(pp, step);
            return nullptr;
        }
        // Read while the victim's entry still exists: both branches below delete it through the
        // clean-up of ended victims.
        StartingCMStepContainer* preemptor = *entry->directPreemptor;
        if (!preemptor->isIndependent()) {
            // The ended step is left out because it is dealt with by the caller's own locking. The
            // victims' locks are released before the clean-up, which deletes the ended entries and
            // would otherwise shorten the list that the unlock walks.
            preemptor->lock_p_steps(step);
            PreemptResourcesTracker::lockMachinesOf(preemptor->step, nullptr, false);
            PreemptResourcesTracker::increaseVirtualResourcesByExtra(preemptor);
            preemptor->unlock_p_steps(step);
            preemptor->removePreemptSuccessDirectDependencies();
            PreemptResourcesTracker::unlockMachinesOf(preemptor->step);
            preemptor->step->setCollectionStartMark(false);
        } else {
            // The entry is made ready but not dispatched. It stays in the starting set, so the
            // second handler can still find it.
            pullOutStartableCMStep(preemptor, step);
        }
        return preemptor;
    }
    auto own = findStartingStep(step);
    if (own != starting_set_.end()) {
        dprintfx(kTraceFlag, "BF PR:   located step %s state %s in starting list\n", step->id().c_str(),
                 Step::stateName(step->state()));
        // As for a preempted step: the demand is returned first, then the entry is deleted, then
        // the assignment is released unless the preemption has done so.
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*own, step);
        removeStartingCMStep(*own, own);
        if (!step->resourcesReleasedByPreemption()) unassign(currentHard(), step);
        return nullptr;
    }
    dprintfx(kTraceFlag, "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
             step->id().c_str(), Step::stateName(step->state()));
    return nullptr;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step,
                                                                 StartingCMStepContainer* entry) {
    if (!entry) return;
    // The position is looked up anew because the first handler returned just the entry. The search
    // reads the entry's step, so the entry must not have been deleted in between.
    auto position = findStartingStep(entry);
    if (position == starting_set_.end()) return;
    // Tested again and not remembered. Either answer fits the books, as the first handler returned
    // the extra demand in both cases: a start needs none, and a further wait books it again for
    // the victims that are left.
    if (entry->isIndependent()) {
        dispatchStartableCMStep(position);
        return;
    }
    entry->lock_p_steps(step);
    PreemptResourcesTracker::lockMachinesOf(entry->step, nullptr, false);
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(entry);
    PreemptResourcesTracker::unlockMachinesOf(entry->step);
    entry->unlock_p_steps(step);
}

// Takes a waiting step out of the collection. If it is already pending, starting, running or
// resuming, it becomes a victim itself; if it is IDLE or PREEMPTED there is nothing to stop, and
// leaving the set is enough.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* entry) {
    cmStep* step = entry->step;
    dprintfx(kTraceFlag, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", step->id().c_str());
    const int state = step->state();
    if (state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
        state == Step::RESUME_PENDING) {
        auto pp = getPreemptPendingCMStepContainer(step);
        // The same rule as for other victims: a step that has lent its windows is not suspended.
        if (step->windowsLent() && (*pp)->preemptMethod == 0) (*pp)->preemptMethod = 1;
        (*pp)->preempt(nullptr);
    } else if (state != Step::IDLE && state != Step::PREEMPTED) {
        dprintfx(kTraceFlag, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n",
                 step->id().c_str(), Step::stateName(state));
    }
    removeStartingCMStep(entry, findStartingStep(entry));
}

// ---- the start dispatch ----

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* step) {
    // A read hold with the right to promote: the dispatch raises it to a write lock for short
    // stretches and lowers it again between them.
    step->lock().pr_promote();
    dispatchStartCMStepTransaction(step);
    step->lock().v();
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
    static constexpr const char* kWho =
        "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
    // An ordinary step goes straight to the single dispatch under the caller's hold. A set needs
    // the two passes below, because no member may be started before every member has been
    // verified.
    if (!coscheduled(step)) {
        dispatchStartSingleCMStepTransaction(step);
        return;
    }
    // A coscheduled set starts together: the step holds the set's solution, one record a member in the
    // job's coschedule order. No two step locks are held at once: the caller's is given up while each
    // member is handled under its own, and taken back at the end.
    std::vector<cmStep*> members;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = step->cmjob()->getFirstCoscheduleStep(cur); s;
         s = step->cmjob()->getNextCoscheduleStep(cur))
        members.push_back(static_cast<cmStep*>(s));
    // The reference keeps the whole chain alive while the step's lock is given up and the members
    // drop their records one by one.
    Accumulator* chain = step->accForJobStart();
    if (chain) chain->get_ref(kWho);
    step->lock().v();
    bool available = true;
    Accumulator* record = chain;
    // First pass: hand out the records and verify, without starting anything.
    for (cmStep* m : members) {
        m->lock().pr_promote();
        m->lock().promote();
        m->setAccForJobStart(record);
        m->lock().demote();
        // After the first failure the remaining members are not verified, but they still receive
        // their records.
        available = available && verifyAssigned(currentHard(), m);
        m->lock().v();
        // Records and members advance together. If the chain is shorter, the rest get null: with
        // three members and two records the third has none.
        record = record ? record->next() : nullptr;
    }
    // Second pass: either all members are dispatched or all give back their assignment and record.
    // The step that brought the set here is one of the members and is handled in its turn.
    for (cmStep* m : members) {
        m->lock().pr_promote();
        if (available) {
            dispatchStartSingleCMStepTransaction(m);
        } else {
            // One member's machines are gone: none starts, each is scheduled afresh by the next cycle.
            leaveCollection(m);
            m->lock().promote();
            unassignOne(currentHard(), m);
            m->setAccForJobStart(nullptr);
            m->lock().demote();
        }
        m->lock().v();
    }
    if (!available)
        dprintfx(
            1, "BF PR: WARNING in %s - some resources of the coscheduled set of step %s are not available\n",
            kWho, step->id().c_str());
    if (chain) chain->rel_ref(kWho);
    // Taken back because the caller still counts on its hold and will release it.
    step->lock().pr_promote();
}

void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
    static constexpr const char* kWho =
        "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
    // The step stops waiting before anything can fail, so none of the early returns below leaves
    // it marked as starting.
    step->setStartingMark(0);
    step->victimWaitList().clear();
    step->setCollectionStartMark(true);
    // Fixed here once, because the state may change during the dispatch and the later branches
    // must agree on whether this is a start or a resume.
    const bool resume = step->state() == Step::PREEMPTED;
    dprintfx(kDetailFlag, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start",
             step->id().c_str());

    // Holds the step's write lock (promoted from the caller's read_to_promote) for its extent.
    struct Promoted {
        explicit Promoted(cmStep* s) : s_(s) { s_->lock().promote(); }
        ~Promoted() { s_->lock().demote(); }
        cmStep* s_;
    };
    if (resume && !PreemptionHost::the()) {
        // Without the preemption layer nothing resumes a preempted step: it waits.
        return;
    }
    if (!verifyAssigned(currentHard(), step)) {
        dprintfx(1, "BF PR: WARNING in %s - some resources of step %s are not available\n", kWho,
                 step->id().c_str());
        // The write lock covers just the clean-up. A preempted step is emptied by the preemption
        // layer, while one that was to start is removed from that layer, if present, and loses its
        // own assignment.
        Promoted p(step);
        if (resume) {
            PreemptionHost::the()->emptyPreemptedStep(step);
        } else {
            if (PreemptionHost* host = PreemptionHost::the())
                host->removeStartingPreemptingStep(step, nullptr);
            unassignOne(currentHard(), step);
        }
        return;
    }
    VirtualSpaces* vs = virtual_spaces();
    const int savedCurrent = vs->currentSpace;
    const int savedLast = vs->lastSpace;
    vs->currentSpace = 0;
    vs->lastSpace = lastInterfering(currentHard(), step);
    // Every return from here on must call this first, or the caller would go on booking in this
    // step's range of virtual spaces.
    auto restore = [&] {
        vs->currentSpace = savedCurrent;
        vs->lastSpace = savedLast;
    };
    // A resumed step keeps the usage it had, so the recalculation is for starts that carry a
    // stored solution.
    Accumulator* stored = resume ? nullptr : step->accForJobStart();
    if (Accumulator* acc = stored) {
        dprintfx(kDetailFlag,
                 "BF PR: adjust usage info for step %s, unassign partial virtual resources....\n",
                 step->id().c_str());
        {
            Promoted p(step);
            // The partial assignment is taken off before the usage is completed, and the full one
            // is put on after. Adding the full one on top would book the partial share twice.
            unassignOne(currentHard(), step);
        }
        dprintfx(kDetailFlag, "BF PR: adjust usage info for step %s, re-calculate usage data....\n",
                 step->id().c_str());
        const int rc = completeUsage(currentHard(), step);
        if (rc != 0) {
            dprintfx(1, "BF PR: WARNING in %s - some resources of step %s are not available, rc = %d.\n",
                     kWho, step->id().c_str(), rc);
            // The usage could not be completed, so the step drops its assignment and its stored
            // solution, and returns without a start order.
            Promoted p(step);
            unassignOne(currentHard(), step);
            step->setAccForJobStart(nullptr);
            restore();
            return;
        }
        dprintfx(kDetailFlag, "BF PR: adjust usage info for step %s, assign full virtual resources....\n",
                 step->id().c_str());
        // Held across the next two calls, because clearing the step's record may drop the last
        // other reference.
        acc->get_ref(kWho);
        assignOne(currentHard(), step, acc);
        step->setAccForJobStart(nullptr);
        acc->rel_ref(kWho);
    }
    // A Torusline step's partition is defined and booted (or taken booted) before the start order goes out;
    // when it cannot be, the step goes back to idle without its assignment.
    if (!resume && step->job_type_ == Step::kJobTorusline) {
        const OxCluster* cluster = OxConfig::this_cluster();
        // tlStartRoad is reached only when the cluster has Torusline on; otherwise the test is
        // false and the start goes on without it.
        if (cluster && cluster->torusline() && !tlStartRoad(step)) {
            Promoted p(step);
            unassignOne(currentHard(), step);
            restore();
            return;
        }
    }
    // The real charge of the assigned machines (the queues count the step for its class, user, group and
    // schedd when cm::start_step files it as pending).
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    // A resumed step is charged as a suspended step coming back, a new one as a fresh assignment.
    // The machines are locked for this charge alone and let go before the step's lock is promoted.
    PreemptResourcesTracker::decreaseRealResourcesBy(
        step, resume ? PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP : PreemptResourcesTracker::ASSIGN_STEP);
    PreemptResourcesTracker::unlockMachinesOf(step);
    {
        Promoted p(step);
        step->setMplId(0);
        // Recorded as held for the queue code, which would otherwise take the write lock itself.
        step_lock_order::Held held(step);
        // A resume can rely on the preemption layer being there, since the method returned early
        // without one.
        if (resume)
            PreemptionHost::the()->resumeStep(step);
        else
            ::start_step(step);
    }
    // Told of starts, not of resumes.
    if (Hard* hard = currentHard(); hard && !resume) hard->noteStarted(step);
    // A step started while the cycle has its availability space holds its resources there until its end.
    if (ClusterAvailabilityVSpace* space = cmPlan::the()->availability_space) {
        // Booked from the time of virtual space 0 to the expected end, like a waiting entry, but
        // now for the step itself.
        const int64_t start = vs->getTimeAtVirtualSpace(0);
        space->addResourceContainer(new ResourceUpdatingCMStepContainer(
            step, start, step->expectedEndTime(start), PreemptResourcesTracker::TERMINATE));
    }
    // Put back last, because the time of virtual space 0 was still needed for the booking above.
    restore();
}
