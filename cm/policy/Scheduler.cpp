// The scheduling policies.
#include "cm/Scheduler.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "config/OxConfig.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kSettingsFlag = D_PRIO;
constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
constexpr uint64_t kEntryFlag = D_HANDLERS;
// Start value of the search for a machine's smallest class number: it must stay above the numbers
// that scheduler_init hands out, or the minimum would pick it instead of a class.
constexpr int kNoClassDomain = 99999999;
constexpr char kNewJobsTag[] =
    "void Scheduler::processNewJobs(std::vector<cmJob*, std::allocator<cmJob*> >*)";

}  // namespace

Scheduler::Scheduler(int policy, int bitmapWidth)
    : policy_(policy), bitmap_width_(bitmapWidth), idle_machines_(AMOUNT_AVAILABLE) {}

Scheduler::~Scheduler() = default;

void Scheduler::scheduler_init() {
    cmQueues* queues = cmQueues::the();
    QueueHost* host = QueueHost::the();
    if (!queues || !host) return;
    // Classes that share a machine share a domain, named by a class number: each class starts with its
    // place in the class tree and takes the domain of the first machine that serves it.
    std::map<const ClassRec*, int> class_domain;
    // The tree's lock covers the numbering only. Numbers start at 1 in tree order, and until a
    // machine claims a class its number is also its domain.
    queues->classpath.lock().p();
    int number = 0;
    for (ClassRec* c = queues->classpath.first(); c; c = queues->classpath.next()) class_domain[c] = ++number;
    queues->classpath.lock().v();

    std::vector<int> domains;
    for (const CollectedMachine& held : host->currentMachines()) {
        cmMachine* m = held.get();
        dprintfx(kLockFlag,
                 " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
                 m->name().c_str());
        m->lock().p();
        dprintfx(kLockFlag,
                 " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
                 m->name().c_str());
        std::vector<const ClassRec*> classes;
        for (RunClassRec* rc = m->runClasses.first(); rc; rc = m->runClasses.next())
            if (rc->classRec()) classes.push_back(rc->classRec());
        // The first class whose domain is listed already decides; else the machine opens the domain of
        // its smallest class number.
        int domain = kNoClassDomain;
        bool existing = false;
        // Example: class numbers 1, 2 and 3. A first machine serving 2 and 3 finds no listed
        // domain and opens domain 2 for both. A second machine serving 1 and 3 finds class 1
        // unlisted, then class 3 in domain 2, so it joins domain 2 and takes class 1 along. The
        // result is one domain.
        for (const ClassRec* c : classes) {
            if (std::find(domains.begin(), domains.end(), class_domain[c]) != domains.end()) {
                domain = class_domain[c];
                existing = true;
                break;
            }
        }
        if (!existing)
            for (const ClassRec* c : classes) domain = std::min(domain, class_domain[c]);
        for (const ClassRec* c : classes) class_domain[c] = domain;
        if (!existing) domains.push_back(domain);
        dprintfx(kNegotiateFlag, "For machine %s, existing domain is %d, its domain is %d\n",
                 m->name().c_str(), existing ? 1 : 0, domain);
        m->lock().v();
        dprintfx(kLockFlag, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n",
                 m->name().c_str());
    }
    domain_count_ = static_cast<int>(domains.size());
    dprintfx(kNegotiateFlag, "Number of domains is %d\n", domain_count_);
}

void Scheduler::inform_changes(cmMachine* machine) {
    domain_change_time_ = static_cast<int>(Clock::get().now());
    // The count is what ends the shared qualifications: do_create_vector_map drops a kept result
    // whose count differs from the current one. A null machine still raises it, so a change that
    // belongs to no single machine also forces new walks for steps that would have shared.
    machine_changes_.fetch_add(1, std::memory_order_relaxed);
    // The machine's own stamp decides whether a step's cached verdict on it still holds.
    if (machine) machine->changeTime = domain_change_time_;
    dprintfx(kSettingsFlag,
             "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             machine ? machine->name().c_str() : "", domain_change_time_);
}

void Scheduler::manage_wallclockqueue(cmStep* step) {
    cmQueues* queues = cmQueues::the();
    if (!queues) return;
    OxLimit& limit = step->stepVars()->wallClockLimit();
    const int state = step->state();
    // Pending and Running file the step, Idle, Completed and Removed take it out; in another state
    // both queues are left alone. The hard and the soft limit are handled apart, so a step with a
    // soft limit only touches the soft queue.
    const bool holds = state == Step::PENDING || state == Step::RUNNING;
    const bool leaves = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
    const char* id = step->id().c_str();
    // -1 is no limit: that queue is left as it is.
    if (i64toi32(limit.hard_) != -1) {
        if (holds) {
            queues->WallClockHardQueue.enqueue(step);
            dprintfx(
                kNegotiateFlag,
                "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                id, step->expectedEndTime());
        } else if (leaves) {
            queues->WallClockHardQueue.dequeue(step);
            dprintfx(kNegotiateFlag,
                     "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n",
                     id);
        }
    }
    if (i64toi32(limit.soft_) != -1) {
        if (holds) {
            queues->WallClockSoftQueue.enqueue(step);
            dprintfx(kNegotiateFlag,
                     "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
                     id, step->softLimitEndTime());
        } else if (leaves) {
            queues->WallClockSoftQueue.dequeue(step);
            dprintfx(kNegotiateFlag,
                     "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n", id);
        }
    }
}

int Scheduler::checkStartClass(cmStep*, bool) {
    return 0;
}

int Scheduler::checkStartClass(cmStep*, cmMachine*, bool) {
    // Zero means no objection: check_machine turns any other answer into a refusal of the machine.
    return 0;
}

void Scheduler::addMachine(int, cmMachine&) {}

void Scheduler::processNewJobs(std::vector<cmJob*>* out) {
    cmQueues* queues = cmQueues::the();
    queues->updateQueuesLock().assert_held(HeldFor::kWrite);
    dprintfx(kEntryFlag, "processNewJobs: Entered\n");
    // The list's lock ranks below the machine locks that the filing takes: the jobs leave the list first.
    Vector<cmJob*> jobs(0, 5);
    // Takes the waiting jobs over into the local vector, so the steps are filed without the list's
    // lock being held.
    queues->takeNewJobs(jobs);
    if (jobs.size() > 0) queues->process_received_steps(jobs);
    for (int i = 0; i < jobs.size(); ++i) {
        // The reference that came with the job is adopted here. With an out vector it passes on to
        // the caller, who must drop it; without one it is dropped at the end of this pass, after
        // the steps were filed.
        auto job = Ref<cmJob, kNewJobsTag>::adopt(jobs[i]);
        if (out) out->push_back(job.release());
    }
    jobs.clear();
    dprintfx(kEntryFlag, "processNewJobs: Exiting(%d)\n", 4245);
}
