// The scheduling policies.
#include "cm/Hard.h"

#include "cm/cm.h"
#include "config/OxConfig.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/TextHelpers.h"

namespace {

// Runs the negotiator's dispatching cycle and the upkeep around it: counting domains at start-up,
// noting machine changes, keeping steps on the wall-clock queues and filing new jobs. The methods
// reach the shared queues, locks and machine tree through cm::thecm. Filing expects its caller to
// hold the "Update Queues" lock for writing, while a dispatching cycle takes its own locks,
// serverpath first and the queues second. A cycle can be bounded by a deadline, which is tested
// between queue passes.
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kSettingsFlag = D_PRIO;
constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
constexpr uint64_t kEntryFlag = D_HANDLERS;
constexpr int kNoClassDomain = 99999999;

// The microsecond part may be negative and then borrows from the seconds: from 10.9 s to 12.1 s
// gives 2 + (100000 - 900000) / 1e6 = 1.2.
double seconds_between(const timeval& start, const timeval& end) {
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_usec - start.tv_usec) / 1e6;
}

}  // namespace

Scheduler::Scheduler(int policy, int bitmapWidth)
    : policy_(policy), bitmap_width_(bitmapWidth), idle_machines_(AMOUNT_AVAILABLE) {}

Scheduler::~Scheduler() = default;

void Scheduler::scheduler_init() {
    cm* daemon = cm::thecm;
    // Without a daemon there is no machine list to walk, and domain_count_ keeps its initial 0.
    if (!daemon) return;
    // Stand-in: without class records every machine serves no class, so each forms a domain of its own
    // number; the domains of shared classes follow with the class records.
    std::vector<int> domains;
    for (cmMachine* m = daemon->serverpath.first(); m; m = daemon->serverpath.next()) {
        dprintfx(kLockFlag, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
                 m->name().c_str());
        // One machine lock is held at a time: it is released at the bottom of the loop body,
        // before the walk moves on. An early exit added in between would have to release it too.
        m->lock().p();
        dprintfx(kLockFlag, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
                 m->name().c_str());
        const int domain = kNoClassDomain;
        domains.push_back(domain);
        dprintfx(kNegotiateFlag, "For machine %s, existing domain is %d, its domain is %d\n", m->name().c_str(), 0,
                 domain);
        m->lock().v();
        dprintfx(kLockFlag, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n",
                 m->name().c_str());
    }
    // The count is the number of entries, not of distinct values: three machines push
    // kNoClassDomain three times and give 3.
    domain_count_ = static_cast<int>(domains.size());
    dprintfx(kNegotiateFlag, "Number of domains is %d\n", domain_count_);
}

void Scheduler::inform_changes(cmMachine* machine) {
    domain_change_time_ = static_cast<int>(Clock::get().now());
    // A null machine is accepted and logged with an empty name; the time is recorded either way.
    dprintfx(kSettingsFlag, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             machine ? machine->name().c_str() : "", domain_change_time_);
}

void Scheduler::manage_wallclockqueue(cmStep* step) {
    cm* daemon = cm::thecm;
    if (!daemon) return;
    OxLimit& limit = step->stepVars()->wallClockLimit();
    const int state = step->state();
    // States outside these two groups leave both queues untouched.
    const bool holds = state == Step::PENDING || state == Step::RUNNING;
    const bool leaves = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
    const char* id = step->id().c_str();
    // -1 is no limit: that queue is left as it is.
    if (i64toi32(limit.hard_) != -1) {
        if (holds) {
            // PENDING and RUNNING both lead here, so a step that passes through the two is
            // enqueued on each call; this method keeps no record of membership.
            daemon->WallClockHardQueue.enqueue(step);
            dprintfx(kNegotiateFlag,
                     "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n", id,
                     step->expectedEndTime());
        } else if (leaves) {
            daemon->WallClockHardQueue.dequeue(step);
            dprintfx(kNegotiateFlag,
                     "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n", id);
        }
    }
    // The soft limit is judged apart from the hard one: a step with a hard limit of 3600 and a
    // soft limit of -1 goes on the hard queue only.
    if (i64toi32(limit.soft_) != -1) {
        if (holds) {
            daemon->WallClockSoftQueue.enqueue(step);
            dprintfx(kNegotiateFlag,
                     "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n", id,
                     step->softLimitEndTime());
        } else if (leaves) {
            daemon->WallClockSoftQueue.dequeue(step);
            dprintfx(kNegotiateFlag, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n",
                     id);
        }
    }
}

int Scheduler::checkStartClass(cmStep*, bool) { return 0; }

int Scheduler::checkStartClass(cmStep*, cmMachine*, bool) { return 0; }

void Scheduler::addMachine(int, cmMachine&) {}

void Scheduler::processNewJobs(std::vector<cmJob*>* out) {
    static constexpr const char* kTag = "void Scheduler::processNewJobs(std::vector<cmJob*, std::allocator<cmJob*> >*)";
    cm* daemon = cm::thecm;
    // The caller must already hold this lock for writing; it is asserted here, not taken.
    daemon->updateQueuesLock().assert_held(HeldFor::kWrite);
    dprintfx(kEntryFlag, "processNewJobs: Entered\n");
    // The list's lock ranks below the machine locks that the filing takes: the jobs leave the list first.
    Vector<cmJob*> jobs(0, 5);
    daemon->takeNewJobs(jobs);
    // Filing comes before the loop below because that loop may release the references that came
    // with the list, after which a job must not be touched here.
    if (jobs.size() > 0) daemon->process_received_steps(jobs);
    for (int i = 0; i < jobs.size(); ++i) {
        cmJob* job = jobs[i];
        // Each job's reference leaves by exactly one way: appended to out, whose receiver must
        // release it later, or released here under the tag. Entries already in out are kept.
        if (out)
            out->push_back(job);
        else
            job->rel_ref(kTag);
    }
    jobs.clear();
    dprintfx(kEntryFlag, "processNewJobs: Exiting(%d)\n", 4245);
}

bool Hard::do_dispatching_time_is_up(time_t deadline, const char* queue) {
    // A deadline of 0 means no limit. The deadline second itself still counts as in time: a cycle
    // begun at 1000 with a limit of 30 goes on at 1030 and is stopped at 1031.
    if (deadline == 0 || Clock::get().now() <= deadline) return false;
    // The cluster is looked up only for the message, so a null one prints 0 and does not change
    // the result.
    OxCluster* cluster = OxConfig::this_cluster();
    dprintfx(1,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in "
             "the %s queue.\n",
             cluster ? cluster->negotiator_cycle_time_limit() : 0, queue);
    return true;
}

void Hard::do_dispatching() {
    cm* daemon = cm::thecm;
    dprintfx(kEntryFlag, "do_dispatching: Entered\n");
    dprintfx(kLockFlag, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
    // The machine tree is locked before the queues. Code that needs both should keep this order,
    // or two threads could each wait for the lock the other holds.
    daemon->serverpath.lock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
    daemon->lockQueues("do_dispatching");

    const time_t now = Clock::get().now();
    // Taken once both locks are held, so the reported duration leaves out the wait for them. It
    // does include the wait to regain control further down.
    const timeval start = Clock::get().time_of_day();
    dprintfx(1, "OX: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now),
             cycle_counter_);
    // Stays 0, and so unlimited, when there is no cluster or its limit is not positive.
    time_t deadline = 0;
    OxCluster* cluster = OxConfig::this_cluster();
    if (cluster && cluster->negotiator_cycle_time_limit() > 0) {
        dprintfx(1, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", cluster->negotiator_cycle_time_limit());
        deadline = now + cluster->negotiator_cycle_time_limit();
    }

    // Stand-in: the queue passes, the reservations and the post-processing do not do their work yet; the
    // queues are empty until steps are filed.
    dprintfx(kNegotiateFlag, "BF PR: total fastpath job steps = %d\n", 0);
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
    }
    dprintfx(kNegotiateFlag, "BF PR: total preempted job steps = %d\n", 0);
    if (!do_dispatching_time_is_up(deadline, "preempted steps")) {
    }
    if (!do_dispatching_time_is_up(deadline, "global wait"))
        dprintfx(kNegotiateFlag, "Calling do_dispatching for globalwaitpath.\n");

    // The control lock is given up before the machine tree is released, and taken back only by a thread
    // that held it: the negotiator thread runs without it between cycles.
    const bool had_control = Thread::hasControl();
    dprintfx(kEntryFlag, "Losing control, then releasing serverpath lock.\n");
    Thread::loseControl();
    daemon->serverpath.lock().v();
    dprintfx(kLockFlag, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
    dprintfx(kEntryFlag, "Gaining control.\n");
    if (had_control) Thread::gainControl();
    dprintfx(kEntryFlag, "Gained control.\n");

    // The queues outlast the serverpath lock and stay held while the thread waits for control
    // above.
    daemon->unlockQueues("do_dispatching");
    const double duration = seconds_between(start, Clock::get().time_of_day());
    // Adds this cycle's seconds to the daemon's total and returns the new total for the log line.
    const double cumulative = daemon->addDispatchingTime(duration);
    dprintfx(1, "OX: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", duration, cumulative,
             cycle_counter_);
    // Advanced only after the End line, so Start and End carry the same number, while the exit
    // line shows the next one: cycle 7 ends with Exiting(8).
    ++cycle_counter_;
    if (cycle_counter_ < 0) cycle_counter_ = 0;
    dprintfx(kEntryFlag, "do_dispatching: Exiting(%d)\n", cycle_counter_);
}
