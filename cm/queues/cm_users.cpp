// User counts and queue limits: whether a filed step is queued, held back as Not Queued or Not Run, the
// queued counts of its user, group and user-in-class records, and the promotion of Not Queued steps when
// a queued place frees or a limit rises.
#include <ctime>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/RecordHost.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "thread/Clock.h"

namespace {
constexpr const char* kSrc = "cm/Queues";
constexpr int kNotQueued = cmStep::kNotQueuedMask;

const char* sid(const cmStep* step) { return step->id().c_str(); }
bool isDependent(const cmStep* step) { return (step->stepFlags() & Step::kFlagHasDependency) != 0; }

// The counts that a limit test reads, the same for the three kinds of record.
struct Counts {
    int queued, dependent, running, userPreempted, sysPreempted, maxQueued, maxIdle;

    // Dependent steps hold no place of a step that is not itself dependent.
    int counted(int dep) const { return dep ? queued : queued - dependent; }
    int idle(int dep) const { return counted(dep) - running - userPreempted - sysPreempted; }
    bool allows(int dep) const {
        return (maxQueued < 0 || counted(dep) < maxQueued) && (maxIdle < 0 || maxIdle > idle(dep));
    }
};

template <class R>
Counts countsOf(const R& r) {
    return {r.steps_queued, r.dependent_steps_queued, r.running, r.user_preempted_steps_queued,
            r.sys_preempted_steps_queued, r.max_steps_queued, r.max_steps_idle};
}
Counts countsOf(const AuxClassRec& r) {
    return {r.stepsQueued(), r.dependentStepsQueued(), r.running, r.user_preempted_steps_queued,
            r.sys_preempted_steps_queued, r.max_steps_queued, r.max_steps_idle};
}

void logUserLines(const UserRec* u) {
    dprintfx(D_PRIO, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", u->name().c_str(),
             u->steps_queued, u->running, u->max_steps_queued, u->max_steps_idle);
    dprintfx(D_PRIO, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             u->sys_preempted_steps_queued, u->user_preempted_steps_queued);
}

void logGroupLines(const GroupRec* g) {
    dprintfx(D_PRIO, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", g->name().c_str(),
             g->steps_queued, g->running, g->max_steps_queued, g->max_steps_idle);
    dprintfx(D_PRIO, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             g->sys_preempted_steps_queued, g->user_preempted_steps_queued);
}

// Counts a step as queued (and as dependent when dependent is set) on its user, group and user-in-class
// records.
void countQueued(cmStep* step, bool dependent, bool logRecords) {
    UserRec* u = step->userRec();
    GroupRec* g = step->groupRec();
    u->steps_queued++;
    if (logRecords) dprintfx(D_QUEUES, "user %s steps_queued incremented to %d.\n", u->name().c_str(), u->steps_queued);
    g->steps_queued++;
    if (logRecords)
        dprintfx(D_QUEUES, "group %s steps_queued incremented to %d.\n", g->name().c_str(), g->steps_queued);
    step->userClassRec()->incrementStepsQueued();
    if (!dependent) return;
    u->dependent_steps_queued++;
    if (logRecords)
        dprintfx(D_QUEUES, "user %s dependent_steps_queued incremented to %d.\n", u->name().c_str(),
                 u->dependent_steps_queued);
    g->dependent_steps_queued++;
    if (logRecords)
        dprintfx(D_QUEUES, "group %s dependent_steps_queued incremented to %d.\n", g->name().c_str(),
                 g->dependent_steps_queued);
    step->userClassRec()->incrementDependentStepsQueued();
}

void insertNotQueued(cmStep* step) {
    if (!step->userClassRec()->notqueued_queue.insert(step))
        OXEXCEPT(kSrc, "Step %s already in user class not queued queue.", sid(step));
    if (!step->groupClassRec()->notqueued_queue.insert(step))
        OXEXCEPT(kSrc, "Step %s already in group class not queued queue.", sid(step));
}

// A promotion candidate whose dependency cannot be evaluated yet: counted as queued and dependent, it
// stays on the not-queued queues without a reason bit, so the walk does not pick it again.
void countUndetermined(cmStep* step, bool logRecords) {
    dprintfx(D_QUEUES, "Step %s dependency cannot be evaluated yet.\n", sid(step));
    step->setQueuedStamp(static_cast<int>(Clock::get().now()));
    step->setStepFlag(kNotQueued, false);
    countQueued(step, true, logRecords);
}

bool dependencyKnown(cmStep* step) {
    if (!isDependent(step) || step->dependency_count_ < 1) return true;
    int truth = 0;
    return step->dependencyCanBeEvaluated(&truth);
}

// A steps's place in a user's or group's promotion walk: the first step of one class's not-queued queue
// that every limit allows, or null. own is the walking record's test, other the other record's.
template <class Own, class Other>
cmStep* firstPromotable(StepIndex& queue, Own own, Other other) {
    BT_Path::Stack stack;
    for (cmStep* s = queue.first(stack); s; s = queue.next(stack)) {
        if (!(s->stepFlags() & kNotQueued)) continue;
        const int dep = isDependent(s) ? 1 : 0;
        if (!own(s, dep) || !other(s, dep)) continue;
        if (!s->userClassRec()->test_maxqueued(dep)) continue;
        dprintfx(D_QUEUES, "\tFound max queued step %s\n", sid(s));
        return s;
    }
    return nullptr;
}

// SYSPRIO computed again (the step's evaluation logs its value or its failure, which gives 0); a new value
// takes effect and the old one becomes the previous.
void recomputeSysprio(cmStep* step) {
    const int value = step->calculate_sysprio();
    step->last_sysprio_ = value;
    if (value != step->sysprio_) {
        step->previous_sysprio_ = step->sysprio_;
        step->sysprio_ = value;
    }
}

// The step moved to a new queue time: the time and QDate follow it, and SYSPRIO is computed again.
void requeueAt(cmStep* step, int when) {
    step->setJobQueueDate(when);
    step->setQueueTime(when);
    step->setSysprioVar(cmStep::kQDate, when - static_cast<int>(RecordHost::the()->baseTime()));
    recomputeSysprio(step);
}
}  // namespace

// ---- limit tests ----

int UserRec::test_maxqueued_user(int dependent) {
    const Counts c = countsOf(*this);
    dprintfx(D_QUEUES, "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
             dependent, name().c_str(), (flags & kAtMax) ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, c.idle(1), max_steps_idle);
    if (c.allows(dependent)) return 1;
    flags |= kAtMax;
    return 0;
}

int GroupRec::test_maxqueued_group(int dependent) {
    const Counts c = countsOf(*this);
    dprintfx(D_QUEUES, "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n",
             dependent, name().c_str(), (flags & kAtMax) ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, c.idle(1), max_steps_idle);
    if (c.allows(dependent)) return 1;
    flags |= kAtMax;
    return 0;
}

int AuxClassRec::test_maxqueued(int dependent) {
    const Counts c = countsOf(*this);
    dprintfx(D_QUEUES, "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n",
             dependent, classRec()->name().c_str(), owner() ? owner()->name().c_str() : "", at_max, stepsQueued(), max_steps_queued,
             dependentStepsQueued(), c.idle(1), max_steps_idle);
    if (c.allows(dependent)) return 1;
    at_max = 1;
    return 0;
}

// ---- filing a step against its records ----

bool cmQueues::leave_user_queues(cmStep* step) {
    AuxClassRec* uc = step->userClassRec();
    AuxClassRec* gc = step->groupClassRec();
    if (!uc || !gc) return false;
    if (uc->queue.contains(step) && gc->queue.contains(step)) {
        step->dequeue_usergroup();
        return true;
    }
    if (uc->notqueued_queue.contains(step) && gc->notqueued_queue.contains(step)) {
        step->dequeue_usergroup_notqueued();
        return true;
    }
    return false;
}

void cmQueues::add_to_user(cmStep* step) {
    step_lock_order::Held held(step);
    const bool queuedFlag = (step->marks() & cmStep::kMarkQueued) != 0;
    dprintfx(D_QUEUES, "add_to_user: %s (%s) queued: %d.\n", sid(step), Step::stateName(step->state()),
             queuedFlag ? 1 : 0);
    UserRec* user = step->userRec();
    GroupRec* group = step->groupRec();
    AuxClassRec* uclass = step->userClassRec();
    AuxClassRec* gclass = step->groupClassRec();
    if (uclass->queue.contains(step)) OXEXCEPT(kSrc, "Step %s already in user class queue.", sid(step));
    if (uclass->notqueued_queue.contains(step))
        OXEXCEPT(kSrc, "Step %s already in user class not queued queue.", sid(step));
    if (gclass->queue.contains(step)) OXEXCEPT(kSrc, "Step %s already in group class queue.", sid(step));
    if (gclass->notqueued_queue.contains(step))
        OXEXCEPT(kSrc, "Step %s already in group class not queued queue.", sid(step));
    if (user->total_steps == 0)
        OXEXCEPT(kSrc, "User %s step count zero and step %s is queued.", user->name().c_str(), sid(step));
    if (group->total_steps == 0)
        OXEXCEPT(kSrc, "Group %s step count zero and step %s is queued.", group->name().c_str(), sid(step));

    const int st = step->state();
    const bool idle = st == Step::IDLE;
    switch (st) {
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
            insertNotQueued(step);
            if (queuedFlag) unqueue_step(step);
            return;
        default:
            if (idle && (step->stepFlags() & Step::kFlagScheddDown)) {
                insertNotQueued(step);
                if (queuedFlag) unqueue_step(step);
                return;
            }
            break;
    }

    if (!dstgEvaluate(step)) return;

    bool undetermined = false;
    if (isDependent(step)) {
        if (queuedFlag) OXEXCEPT(kSrc, "Unresolved dependent step %s was queued.", sid(step));
        int truth = 1;
        if (step->dependency_count_ >= 1) {
            if (!step->dependencyCanBeEvaluated(&truth)) {
                dprintfx(D_QUEUES, "Step %s not queued; dependency cannot yet be determined\n", sid(step));
                undetermined = true;
            }
        }
        if (!undetermined && !truth) {
            markNotRunByDependency(step);
            return;
        }
        if (!undetermined) {
            step->setStepFlag(Step::kFlagHasDependency, false);
            dprintfx(D_QUEUES, "Step %s to be queued; dependency TRUE\n", sid(step));
        }
    }

    if (!queuedFlag) {
        if (idle) {
            const int dep = isDependent(step) ? 1 : 0;
            const bool ok = user->test_maxqueued_user(dep) && group->test_maxqueued_group(dep) &&
                            uclass->test_maxqueued(dep);
            if (!ok) {
                if (!user->test_maxqueued_user(dep)) {
                    dprintfx(D_QUEUES, "Step %s not queued; user %s at max queued.\n", sid(step),
                             user->name().c_str());
                    step->setStepFlag(Step::kFlagNotQueuedUser, true);
                    logUserLines(user);
                }
                if (!group->test_maxqueued_group(dep)) {
                    dprintfx(D_QUEUES, "Step %s not queued; group %s at max queued.\n", sid(step),
                             group->name().c_str());
                    step->setStepFlag(Step::kFlagNotQueuedGroup, true);
                    logGroupLines(group);
                }
                if (!uclass->test_maxqueued(dep)) {
                    dprintfx(D_QUEUES, "Step %s not queued; user %s at max queued for class %s.\n", sid(step),
                             user->name().c_str(), step->classRec()->name().c_str());
                    step->setStepFlag(Step::kFlagNotQueuedUserClass, true);
                    uclass->at_max = 1;
                }
                insertNotQueued(step);
                return;
            }
        }
        step->setStepFlag(kNotQueued, false);
        countQueued(step, undetermined, true);
        if (undetermined) {
            insertNotQueued(step);
            return;
        }
        step->setMark(cmStep::kMarkQueued, true);
        if (step->queuedStamp() > step->jobQueueDate()) {
            requeueAt(step, step->queuedStamp());
            if (dprintf_flag_is_set(D_QUEUES)) {
                dprintfx(D_QUEUES, "\n\n");
                dprintfx(D_QUEUES, "Queues when setting sysprio in add_to_user:\n");
                show_queues(step);
                dprintfx(D_QUEUES, "\n\n");
            }
        }
    }

    if (!uclass->queue.insert(step)) OXEXCEPT(kSrc, "Step %s already in user class queue.", sid(step));
    follow_user_order(step);
    step->enqueue_group();
}

void cmQueues::markNotRunByDependency(cmStep* step) {
    step->state(Step::NOTRUN);
    // The step runs nowhere: its machine attribute is empty for the dependencies that name it.
    if (auto* job = dynamic_cast<cmJob*>(step->job()))
        job->addAttribute(string("machine.") + step->name_, Element::allocate_string(""));
    step->setStepFlag(Step::kFlagHasDependency, false);
    const time_t now = Clock::get().now();
    char when[32] = "";
    ctime_r(&now, when);
    string text;
    dprintfToBuf(&text, 0x80 | D_ALWAYS, 30, 19,
                 "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                 dprintf_command(), sid(step), when);
    step->messages(text);
    if (cmMachine* schedd = step->scheddMachine())
        if (QueueHost* host = QueueHost::the()) host->queueNotRun(schedd, step);
    insertNotQueued(step);
    dprintfx(D_QUEUES, "Step %s not run; dependency FALSE\n", sid(step));
}

// Stand-in: data staging is not built; no step waits for a staging step, so every step is left to
// add_to_user (the staging helper's answer 1).
int cmQueues::dstgEvaluate(cmStep* step) {
    // A data-staging step whose dependencies are not yet met waits in the not-queued queues.
    if (!QueueHost::the() || QueueHost::the()->evaluateDstgDependency(step)) return 1;
    insertNotQueued(step);
    return 0;
}

// ---- the system order of one user's steps follows the user's own order ----

namespace {
bool movesWithKeys(const cmStep* s) {
    const int st = s->state();
    return st == Step::IDLE || st == Step::PREEMPTED || st == Step::PREEMPT_PENDING;
}

// Takes a step whose keys are about to change out of the queues ordered by them.
void takeOut(cmStep* s) {
    if (!s->groupClassRec()->queue.remove(s)) OXEXCEPT(kSrc, "Step %s not in group class queue.", sid(s));
    if (movesWithKeys(s)) cmQueues::dequeue_step(s);
}

// Puts a step back after its keys changed, and lets its lock go when the reposition took it.
void putBack(cmStep* s, bool taken) {
    if (!s->groupClassRec()->queue.insert(s))
        OXEXCEPT(kSrc, "Step %s already in group class queue.", sid(s));
    if (movesWithKeys(s)) cmQueues::enqueue_step(s);
    if (taken) step_lock_order::unlock(s);
}
}  // namespace

void cmQueues::follow_user_order(cmStep* n) {
    StepIndex& uq = n->userClassRec()->queue;
    dprintfx(D_PRIO, "New step id - %s, New StepCnt %d\n", sid(n), static_cast<int>(n->arrivalSeq()));

    // Backward: steps the user prefers to n must not come after it on the system queues.
    BT_Path::Stack stack;
    uq.path().locate_value(stack, n);
    auto* p = static_cast<cmStep*>(uq.path().locate_previous(stack));
    if (p) dprintfx(D_PRIO, "Previous step id - %s, Previous StepCnt %d\n", sid(p), static_cast<int>(p->arrivalSeq()));
    cmStep* c = n;
    bool cTaken = false;
    bool first = true;
    while (p && step_prio_compare(p, c) > 0) {
        if (first) dprintfx(D_PRIO, "Reposition previous steps on system queues\n");
        first = false;
        const bool pTaken = step_lock_order::lock(p);
        takeOut(p);
        swap_key(c, p);
        if (c != n) putBack(c, cTaken);
        c = p;
        cTaken = pTaken;
        // Putting c back may have moved other queues; the user class queue is found again from c.
        uq.path().locate_value(stack, c);
        p = static_cast<cmStep*>(uq.path().locate_previous(stack));
    }
    if (c != n) putBack(c, cTaken);

    // Forward: steps the user ranks after n must not come before it.
    uq.path().locate_value(stack, n);
    auto* f = static_cast<cmStep*>(uq.path().locate_next(stack));
    if (!f) return;
    dprintfx(D_PRIO, "Next step id - %s, Next StepCnt %d\n", sid(f), static_cast<int>(f->arrivalSeq()));
    if (step_prio_compare(f, n) >= 0) return;
    dprintfx(D_PRIO, "Reposition following steps on system queues\n");
    c = n;
    cTaken = false;
    while (f && step_prio_compare(f, c) < 0) {
        if (f->state() != Step::IDLE) {
            uq.path().locate_value(stack, f);
            f = static_cast<cmStep*>(uq.path().locate_next(stack));
            continue;
        }
        const bool fTaken = step_lock_order::lock(f);
        takeOut(f);
        swap_key(c, f);
        if (c != n) putBack(c, cTaken);
        c = f;
        cTaken = fTaken;
        uq.path().locate_value(stack, c);
        f = static_cast<cmStep*>(uq.path().locate_next(stack));
    }
    if (c != n) putBack(c, cTaken);
}

// ---- promotion of Not Queued steps ----

namespace {

// Promotes the record's Not Queued steps, best first over its classes, while its own limits (own) and
// those of the step's other record (other) allow; then sets or clears the at-max mark. The first log line
// is the record's test_maxqueued line.
template <class R, class Own, class Other>
void promote_not_queued(R& rec, const string& traceLine, void (*logLines)(const R*), Own own, Other other) {
    dprintfx(D_QUEUES, "%s", traceLine.c_str());
    if (!countsOf(rec).allows(0)) {
        rec.flags |= R::kAtMax;
        return;
    }
    logLines(&rec);
    for (;;) {
        if (!countsOf(rec).allows(0)) {
            rec.flags |= R::kAtMax;
            return;
        }
        cmStep* best = nullptr;
        BT_Path::Stack cs;
        for (AuxClassRec* aux = rec.classes.first(cs); aux; aux = rec.classes.next(cs)) {
            cmStep* s = firstPromotable(aux->notqueued_queue, own, other);
            if (s && (!best || step_prio_compare(s, best) < 0)) best = s;
        }
        if (!best) break;
        if (dependencyKnown(best))
            cmQueues::addmax_step(best);
        else
            countUndetermined(best, true);
    }
    if (countsOf(rec).allows(1))
        rec.flags &= ~unsigned(R::kAtMax);
    else
        rec.flags |= R::kAtMax;
}

}  // namespace

void UserRec::check_maxqueued_user() {
    const Counts c = countsOf(*this);
    promote_not_queued(
        *this,
        string::format("test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n", 0,
                       name().c_str(), (flags & kAtMax) ? 1 : 0, steps_queued, max_steps_queued,
                       dependent_steps_queued, c.idle(0), max_steps_idle),
        logUserLines, [this](cmStep*, int dep) { return test_maxqueued_user(dep) != 0; },
        [](cmStep* st, int dep) { return st->groupRec()->test_maxqueued_group(dep) != 0; });
}

void GroupRec::check_maxqueued_group() {
    const Counts c = countsOf(*this);
    promote_not_queued(
        *this,
        string::format("test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n", 0,
                       name().c_str(), (flags & kAtMax) ? 1 : 0, steps_queued, max_steps_queued,
                       dependent_steps_queued, c.idle(0), max_steps_idle),
        logGroupLines, [this](cmStep*, int dep) { return test_maxqueued_group(dep) != 0; },
        [](cmStep* st, int dep) { return st->userRec()->test_maxqueued_user(dep) != 0; });
}

void AuxClassRec::check_maxqueued() {
    while (test_maxqueued(0)) {
        cmStep* found = nullptr;
        BT_Path::Stack stack;
        for (cmStep* s = notqueued_queue.first(stack); s; s = notqueued_queue.next(stack)) {
            if (!(s->stepFlags() & kNotQueued)) continue;
            const int dep = isDependent(s) ? 1 : 0;
            if (!test_maxqueued(dep)) continue;
            if (!s->userRec()->test_maxqueued_user(dep)) continue;
            if (!s->groupRec()->test_maxqueued_group(dep)) continue;
            found = s;
            break;
        }
        if (!found) {
            if (test_maxqueued(1)) at_max = 0;
            return;
        }
        if (dependencyKnown(found))
            cmQueues::addmax_step(found);
        else
            countUndetermined(found, false);
    }
}

void cmQueues::addmax_step(cmStep* step) {
    const bool taken = step_lock_order::lock(step);
    step_lock_order::Held held(step);
    const bool dump = dprintf_flag_is_set(D_QUEUES);
    if (dump) {
        dprintfx(D_QUEUES, "Adding maxqueued step %s to system queues\n", sid(step));
        dprintfx(D_QUEUES, "\n\n");
        dprintfx(D_QUEUES, "Queues before adding maxqueued step\n");
        show_queues(step);
    }
    dequeue_step(step);
    if (step->state() != Step::IDLE) OXEXCEPT(kSrc, "Step %s at max queued and not idle.", sid(step));
    step->dequeue_usergroup_notqueued();
    requeueAt(step, static_cast<int>(Clock::get().now()));
    add_to_user(step);
    enqueue_step(step);
    if (dump) {
        dprintfx(D_QUEUES, "\n\n");
        dprintfx(D_QUEUES, "Queues after adding maxqueued step\n");
        show_queues(step);
        dprintfx(D_QUEUES, "\n\n");
    }
    if (taken) step_lock_order::unlock(step);
}

// ---- running limits ----

void cmQueues::set_rescan_on(cmStep* step, void* except, void* extra) {
    if (!step || extra)
        OXEXCEPT(kSrc, "Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(step), except, extra);
    if (step == except) return;
    const bool taken = step_lock_order::lock(step);
    if (step->state() == Step::IDLE) {
        dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", sid(step));
        step->classRec()->flags |= ClassRec::kRescan;
        step->setArrivalTime(RecordHost::the()->get_based_time());
    }
    if (taken) step_lock_order::unlock(step);
}

void cmQueues::requeue_assigned(AssignedSteps& steps) {
    for (auto& held : steps) {
        cmStep* step = held.get();
        step_lock_order::lock(step);
        dequeue_step(step);
        enqueue_step(step);
        // Filed again without its machines: its class is scanned again at the next cycle.
        step->classRec()->flags |= ClassRec::kRescan;
        step->setArrivalTime(RecordHost::the()->get_based_time());
        step_lock_order::unlock(step);
        held.reset();
    }
    steps.clear();
}

void cmQueues::rescanSchedd(cmMachine* schedd, cmStep* except) {
    // The tree's lock is not held across the walk: each visited step is locked on its own.
    for (const auto& s : snapshotOf(schedd->scheddSteps)) set_rescan_on(s.get(), except, nullptr);
}

void cmQueues::check_maxrunning(cmStep* step) {
    const int was = step->enqueueState();
    if (was != Step::PENDING && was != Step::STARTING && was != Step::RUNNING && was != Step::VACATE_PENDING) return;
    if (cmMachine* schedd = step->scheddMachine()) {
        if (schedd->scheddStepsRunning.getReal() + 1 == schedd->max_jobs_scheduled) rescanSchedd(schedd, step);
    }
    UserRec* user = step->userRec();
    if (user->steps_running.getReal() + 1 == user->max_steps_running) {
        BT_Path::Stack cs;
        for (AuxClassRec* aux = user->classes.first(cs); aux; aux = user->classes.next(cs))
            rescanQueue(aux->queue, step);
    }
    GroupRec* group = step->groupRec();
    if (group->steps_running.getReal() + 1 == group->max_steps_running) {
        BT_Path::Stack cs;
        for (AuxClassRec* aux = group->classes.first(cs); aux; aux = group->classes.next(cs))
            rescanQueue(aux->queue, step);
    }
}

void cmQueues::rescanQueue(StepIndex& queue, cmStep* except) {
    BT_Path::Stack stack;
    for (cmStep* s = queue.first(stack); s; s = queue.next(stack)) set_rescan_on(s, except, nullptr);
}

std::vector<Ref<cmStep, kMaxRunningTag>> cmQueues::snapshotOf(BTreeManager<cmStep, cmStep>& tree) {
    // The caller holds a step's lock, which ranks after the tree's; the tree changes only under
    // "Update Queues", which the caller holds too, so the walk reads it on a stack of its own unlocked.
    std::vector<Ref<cmStep, kMaxRunningTag>> out;
    BT_Path::Stack stack;
    for (void* p = tree.path().BT_Path::locate_first(stack); p; p = tree.path().BT_Path::locate_next(stack))
        out.emplace_back(static_cast<cmStep*>(p));
    return out;
}
