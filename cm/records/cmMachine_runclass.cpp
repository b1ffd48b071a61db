// The machine record's run classes: the starters each class may use there, and whether the starters in
// use at the startd are all accounted for by the central manager's steps.
#include <new>
#include <vector>

#include "cm/records/RecordHost.h"
#include "cm/records/cmMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr const char* kSource = "cm/cmMachine";

// Holds "classpath" for writing.
class ClassTreeHold {
public:
    // Keeps a reference to the tree's semaphore, so the tree must outlive this object. The
    // destructor releases it, which ties the hold to the enclosing braces.
    explicit ClassTreeHold(ClassTree& classes) : lock_(classes.lock()) { lock_.p(); }
    ~ClassTreeHold() { lock_.v(); }
    ClassTreeHold(const ClassTreeHold&) = delete;
    ClassTreeHold& operator=(const ClassTreeHold&) = delete;

private:
    Semaphore& lock_;
};

// The run classes of a policy in order; none without a policy.
template <class Fn>
void for_each_runclass(OxRunpolicy* policy, Fn fn) {
    // Lets callers pass on whatever runpolicy() gives. The callback must not change the policy's
    // class list, because the cursor is live between calls.
    if (!policy) return;
    UiLink<OxRunclass>* cur = nullptr;
    while (OxRunclass* rc = policy->runclasses().list().next(cur)) fn(*rc);
}

// The daemon's class records. A record lives in the central manager only: without the daemon object its
// machines have no classes to account for, which is a broken invariant.
ClassTree& daemon_classes() {
    if (!RecordHost::the()) OXEXCEPT(kSource, "cm::thecm!=__null");
    return RecordHost::the()->classTree();
}

}  // namespace

// Finds the machine's record for the class by name, or creates and inserts one. cls must not be
// null. As it may add to runClasses, do not call it while walking that list; the callers here walk
// the policy's list instead.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
    lock().assert_held(HeldFor::kWrite);
    if (RunClassRec* rec = runClasses.find(cls->name().c_str())) {
        // An existing record is pointed at the class passed in, so it does not keep referring to
        // an earlier class record of the same name.
        rec->setClassRec(cls);
        return rec;
    }
    auto* rec = new (std::nothrow) RunClassRec(cls);
    if (!rec) {
        OXEXCEPT(kSource, "No storage for a runclass.");
        return nullptr;
    }
    runClasses.insert(rec);
    return rec;
}

void cmMachine::set_initiators() { set_initiators(daemon_classes()); }

// Rebuilds the limits from the run policy in three passes: every record's maximum is cleared and
// set again from the policy, records that have become useless are removed, and the machine's
// totals are summed from what remains. The passes depend on this order.
void cmMachine::set_initiators(ClassTree& classes) {
    lock().assert_held(HeldFor::kWrite);
    dprintfx(D_START_EXPR, "Updating initiators for %s\n", name().c_str());
    // A class that has left the policy is not visited below, so it keeps this zero. That is what
    // lets the removal pass recognise it.
    for (RunClassRec* r = runClasses.first(); r; r = runClasses.next()) r->max = 0;

    OxRunpolicy* policy = runpolicy();
    int draining = 0;
    {
        // Held just for the lookups in the class tree; the later passes touch only the machine's
        // own records.
        ClassTreeHold hold(classes);
        for_each_runclass(policy, [&](OxRunclass& rc) {
            RunClassRec* rec = get_runclass(classes.do_get(rc.name().c_str()));
            // A draining class may start nothing new, whatever its configured maximum, though its
            // running starters still count as in use.
            rec->max = (rc.flags() & OxRunclass::kDrainFlags) ? 0 : rc.maxStarters();
            int avail = rec->max - rc.startersInUse();
            int classDraining = 0;
            // Starters in use above the maximum count as draining only in a drain state. A drained
            // class with 3 in use has maximum 0 and avail -3, so 3 are draining and avail is
            // stored as 0. In other states the surplus is simply cut to 0.
            if (avail < 0 && (rc.flags() & OxRunclass::kDrainStateFlags)) {
                classDraining = -avail;
                draining += classDraining;
            }
            rec->avail = avail < 0 ? 0 : avail;
            rec->clearDeferStamps();
            dprintfx(D_ALWAYS, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name().c_str(),
                     rc.name().c_str(), rec->max, rc.startersInUse(), classDraining);
        });
    }

    // Records of classes that neither start nor hold anything here any more.
    for (RunClassRec* r = runClasses.first(); r;) {
        // Removal goes through the list's own cursor, and r is not used again before next()
        // replaces it. A record with running or data-staging steps is kept even at maximum 0,
        // because its counts are still needed when those steps end.
        if (r->max == 0 && r->running() == 0 && r->dstgCount == 0) runClasses.removeCurrent();
        r = runClasses.next();
    }

    maxStarters = 0;
    maxDstgStarters = 0;
    // Data-staging classes feed a total of their own, so they do not use up the ordinary starters.
    for (RunClassRec* r = runClasses.first(); r; r = runClasses.next()) {
        (r->isDstgClass() ? maxDstgStarters : maxStarters) += r->max;
        dprintfx(D_START_EXPR, "\t\tclass %s   max=%d   count=%d\n", r->name().c_str(), r->max, r->running());
    }

    // A negative limit of the run policy is no limit.
    maxStarters += draining;
    // The cap applies after the draining starters are added. Class maxima of 4 and 2 with 3
    // draining give 9; a policy limit of 8 lowers that to 8, while a limit of -1 leaves 9.
    if (policy && policy->maxStarters() >= 0 && maxStarters > policy->maxStarters())
        maxStarters = policy->maxStarters();
    if (policy && policy->dstgMaxStarters() >= 0 && maxDstgStarters > policy->dstgMaxStarters())
        maxDstgStarters = policy->dstgMaxStarters();
    if (maxDstgStarters != 0) {
        dprintfx(D_START_EXPR, "Max data staging starters is %d\n", maxDstgStarters);
        dprintfx(D_START_EXPR, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_START_EXPR, "Max starters is %d\n", maxStarters);
    dprintfx(D_START_EXPR, "Draining starters is %d\n", draining);
}

void cmMachine::check_initiators() { check_initiators(daemon_classes()); }

// Compares the starters the policy reports in use with the steps counted on the machine, first
// class by class and then in total, and records the outcome in the status flags. It also changes
// the class records: draining classes lose their maximum and each policy class ends with avail 0,
// until set_initiators works it out again.
void cmMachine::check_initiators(ClassTree& classes) {
    lock().assert_held(HeldFor::kWrite);
    OxRunpolicy* policy = runpolicy();
    bool accounted = true;
    bool hasClasses = false;
    int inUse = 0, counted = 0, dstgInUse = 0, dstgCounted = 0;
    {
        ClassTreeHold hold(classes);
        for_each_runclass(policy, [&](OxRunclass& rc) {
            // Stays false without a policy or with an empty one. Such a machine can never count as
            // accounted for, even though no difference was found.
            hasClasses = true;
            RunClassRec* rec = get_runclass(classes.do_get(rc.name().c_str()));
            const int used = rc.startersInUse();
            dprintfx(D_START_EXPR, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                     rc.name().c_str(), rec->max, used);
            // Chooses which pair of totals the class adds to; the two kinds are judged separately
            // further down.
            const bool dstg = rec->isDstgClass();
            (dstg ? dstgInUse : inUse) += used;
            (dstg ? dstgCounted : counted) += rec->running();
            if (rc.flags() & OxRunclass::kDrainFlags) rec->max = 0;
            dprintfx(D_START_EXPR, "\t\tclass %s   max=%d count=%d avail=%d\n", rc.name().c_str(), rec->max,
                     rec->running(), rec->max > used ? rec->max - used : 0);
            // Any difference counts, in either direction: more steps than starters is as much a
            // mismatch as fewer. The totals below are less strict and object only to starters
            // without a step.
            if (rec->running() != used) {
                // Starters held by preempted steps are not counted as running: with any of them on the
                // machine a class's counts may differ.
                if (dstg && preemptedDstgInitiators <= 0) {
                    dprintfx(D_ALWAYS, "Class %s dstg initiators not accounted for.\n", rc.name().c_str());
                    accounted = false;
                } else if (!dstg && preemptedInitiators <= 0) {
                    dprintfx(D_ALWAYS, "Class %s initiators not accounted for.\n", rc.name().c_str());
                    accounted = false;
                }
            }
            rec->avail = 0;
        });
    }

    if (accounted && hasClasses) {
        // Both kinds of starters must be accounted for before the machine counts as verified.
        dprintfx(D_PRIO,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine "
                 "dstg preempt count=%d\n",
                 dstgInUse, dstgCounted, preemptedDstgInitiators);
        // Preempted steps still hold starters, so they are added to the counted side: 3 in use
        // against 2 counted and 1 preempted is accounted for.
        const bool dstgAccounted = dstgInUse <= dstgCounted + preemptedDstgInitiators;
        if (dstgAccounted) {
            dprintfx(D_ALWAYS, "All data stage initiators accounted for; machine %s\n", name().c_str());
        } else {
            dprintfx(D_ALWAYS, "All data stage initiators NOT accounted for; machine %s\n", name().c_str());
            setStatus(kInitiatorsUnaccounted, true);
        }
        dprintfx(D_PRIO,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt "
                 "count=%d\n",
                 inUse, counted, preemptedInitiators);
        // Both kinds must pass. With 5 in use, 4 counted and 1 preempted the machine passes; with
        // none preempted it does not.
        if (dstgAccounted && counted + preemptedInitiators >= inUse) {
            dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name().c_str());
            // The three flags are cleared together, so a machine does not stay marked as
            // unverified for one reason after its starters have been accounted for.
            setStatus(kNotVerified | kInitiatorsUnaccounted | kVerifyAtMonitor, false);
        } else {
            accounted = false;
        }
    } else {
        accounted = false;
    }
    if (!accounted) {
        dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().c_str());
        // Reached from every failing path, by class or by total. Only this flag is set;
        // kNotVerified keeps its earlier value here.
        setStatus(kInitiatorsUnaccounted, true);
    }

    // Must stay last, because it can set kNotVerified again after the success branch has cleared
    // it. The flag goes away only when preempted steps cover every starter in use, of both kinds.
    // With 2 in use and none preempted the machine is unverified again and kVerifySent remains for
    // the next call.
    if (hasStatus(kVerifySent)) {
        if (preemptedInitiators >= inUse && dstgInUse <= preemptedDstgInitiators) {
            setStatus(kVerifySent, false);
        } else {
            setStatus(kNotVerified, true);
            dprintfx(D_ALWAYS,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name().c_str());
        }
    }
}

void cmMachine::rescan_machine() {
    lock().assert_held(HeldFor::kWrite);
    for (RunClassRec* r = runClasses.first(); r; r = runClasses.next()) r->clearDefer();
}

namespace {

// A machine's free task slots (max minus the book) in the real book when withReal, then at each time
// point from first to last.
std::vector<int> free_slots(int max, const ResourceAmount<int>& used, bool withReal, int first, int last) {
    // Entries may be negative, as nothing is cut off at zero. With a maximum of 4, 1 used in the
    // real book and 2 and 3 used at points 0 and 1, the result is 3, 2, 1; without the real book
    // it is 2, 1.
    std::vector<int> out;
    // One place more than the number of points leaves room for the real entry; an empty range
    // reserves just that one.
    out.reserve(static_cast<size_t>(last >= first ? last - first + 2 : 1));
    if (withReal) out.push_back(max - used.getReal());
    for (int p = first; p <= last; ++p) out.push_back(max - used.getVirtual(p));
    return out;
}

}  // namespace

// Shared frame of the three moves below: it notes the machine's free slots, moves the task books,
// notes the slots again, and then lets each class adjust itself from the two sets of figures.
template <class MoveBooks, class MoveClass>
void cmMachine::moveTaskBooks_(bool real, MoveBooks moveBooks, MoveClass moveClass) {
    lock().assert_held(HeldFor::kWrite);
    const VirtualSpaces* vs = virtual_spaces();
    // A move of the real book affects every time point, so it starts at 0; a virtual move starts
    // at the current one.
    const int first = real ? 0 : vs->currentSpace;
    const int last = vs->lastSpace;
    // The data-staging slots matter only to a data-staging class, which most machines do not run.
    bool dstgClass = false;
    for (RunClassRec* r = runClasses.first(); r && !dstgClass; r = runClasses.next()) dstgClass = r->isDstgClass();
    // Must be read before the books move; afterwards the old figures are gone. The range and the
    // leading real entry must match those of the second reading, since entries are compared by
    // position.
    std::vector<int> before = free_slots(maxStarters, tasks_running, real, first, last);
    std::vector<int> dstgBefore;
    if (dstgClass) dstgBefore = free_slots(maxDstgStarters, dstg_tasks_running, real, first, last);
    moveBooks(tasks_running);
    // Moved even when no data-staging class exists; only the readings of free slots are spared in
    // that case.
    moveBooks(dstg_tasks_running);
    std::vector<int> after = free_slots(maxStarters, tasks_running, real, first, last);
    std::vector<int> dstgAfter;
    if (dstgClass) dstgAfter = free_slots(maxDstgStarters, dstg_tasks_running, real, first, last);
    for (RunClassRec* r = runClasses.first(); r; r = runClasses.next()) {
        // The data-staging vectors are empty only if no class is of that kind, and then this
        // branch is never taken. All classes of a kind share the same vectors by reference, so a
        // class move must not alter them.
        if (r->isDstgClass())
            moveClass(*r, dstgBefore, dstgAfter);
        else
            moveClass(*r, before, after);
    }
}

// With the schedd books only the scheduled steps change. Otherwise the task books and the class
// records move, with the real entry at the front of the free slot figures.
void cmMachine::decreaseRealResourcesByRequirements(_cm_machine_type type) {
    if (type == CM_SCHEDD_BOOKS) {
        scheduledSteps.decreaseRealResourcesByRequirements();
        return;
    }
    moveTaskBooks_(
        true, [](ResourceAmount<int>& b) { b.decreaseRealResourcesByRequirements(); },
        [](RunClassRec& r, std::vector<int>& B, std::vector<int>& A) { r.decreaseRealResourcesByRequirements(B, A); });
}

void cmMachine::increaseVirtualResourcesByRequirements(_cm_machine_type type) {
    if (type == CM_SCHEDD_BOOKS) {
        scheduledSteps.increaseVirtualResourcesByRequirements();
        return;
    }
    // The plan counts the steps and the exclusive use too: a step that needs the machine alone sees it free
    // where the steps planned on it end.
    steps_running.increaseVirtualResourcesByRequirements();
    exclusiveUse.increaseVirtualResourcesByRequirements();
    moveTaskBooks_(
        false, [](ResourceAmount<int>& b) { b.increaseVirtualResourcesByRequirements(); },
        [](RunClassRec& r, std::vector<int>& B, std::vector<int>& A) {
            r.increaseVirtualResourcesByRequirements(B, A);
        });
}

void cmMachine::decreaseVirtualResourcesByRequirements(_cm_machine_type type) {
    if (type == CM_SCHEDD_BOOKS) {
        scheduledSteps.decreaseVirtualResourcesByRequirements();
        return;
    }
    // Works through the same books as the increase above. The two must stay matched: a book
    // changed by one and not by the other would leave the plan off after a step is added and taken
    // out again.
    steps_running.decreaseVirtualResourcesByRequirements();
    exclusiveUse.decreaseVirtualResourcesByRequirements();
    moveTaskBooks_(
        false, [](ResourceAmount<int>& b) { b.decreaseVirtualResourcesByRequirements(); },
        [](RunClassRec& r, std::vector<int>& B, std::vector<int>& A) {
            r.decreaseVirtualResourcesByRequirements(B, A);
        });
}
