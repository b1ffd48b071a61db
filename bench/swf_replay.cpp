// A test tool: replays a Standard Workload Format trace (.swf, or .gz through gzip) through a scheduling
// policy of the central manager in process, on the fake clock: MaxProcs one-cpu machines (--cpus k:
// MaxProcs/k machines of k), each job submitted at its submit time as a step of its processors with its
// requested time as wall-clock limit, first come first served, started and ended by a fake schedd (its run
// cut at the limit). Arrivals and ends are events in time order; an instant with an event gets one cycle
// when a step waits (under backfill, one that the free cpus could hold).
//   swf_replay TRACE [--jobs n] [--max-top-dogs n] [--policy backfill|holddefer] [--cpus k] [--log FILE]
// Prints the jobs, mean wait, mean bounded slowdown (bound 10 s), utilisation and its own wall time; the
// central manager's log is written only to the FILE of --log.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CmBench.h"
#include "SwfTrace.h"
#include "cm/CmTestConfig.h"
#include "cm/Scheduler.h"
#include "cm/cm.h"
#include "cm/orders/StepOrders.h"
#include "cm/records/ClassRec.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/Printer.h"
#include "machine/MachineQueue.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

namespace {

// The fake schedd's queue: notes the steps whose start it is ordered, then drops the order.
class StartQueue : public DropQueue {
  public:
    StartQueue(Machine* m, std::vector<cmStep*>& started)
        : DropQueue(m, "replay start queue"), started_(started) {}
    int enqueue(OutboundTransAction* t) override {
        if (auto* start = dynamic_cast<JobStartCommand*>(t)) started_.push_back(start->step());
        return DropQueue::enqueue(t);
    }

  private:
    std::vector<cmStep*>& started_;
};

struct ReplayOptions {
    int cpus = 1;
    int topDogs = 1;
    bool backfill = true;  // SCHEDULER_TYPE BACKFILL, else none (hold and defer)
    std::string log;       // CM_LOG; none when empty
};

class Replay {
  public:
    Replay(int maxProcs, const ReplayOptions& options) : clock_(0), config_(dir_), cpus_(options.cpus) {
        machines_ = maxProcs / cpus_;
        std::string admin = "swf-schedd: type = machine\n";
        for (int i = 0; i < machines_; ++i) admin += "swf-" + std::to_string(i) + ": type = machine\n";
        config_.admin(admin);
        if (options.backfill) config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", std::to_string(options.topDogs));
        // The priorities are fixed at submission (the trace's order): a recalculation would find nothing to
        // change but still walk every step ever submitted. No machine reports, so the monitor has nothing to
        // watch either.
        config_.set("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", "0");
        config_.set("MACHINE_UPDATE_INTERVAL", std::to_string(kMsSecMax));
        if (!options.log.empty()) config_.set("CM_LOG", options.log);
        config_.write();
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, dir_.path());
        string err;
        daemon_->readConfiguration(&err);
        daemon_->config();
        ConfigReadLock config;
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("swf-schedd"));
        schedd_->lock().p();
        schedd_->setQueue(kScheddQueue, new StartQueue(schedd_, started_));
        schedd_->lock().v();
        daemon_->queues().classpath.lock().p();
        ClassRec* cls = daemon_->queues().classpath.do_get("batch");
        daemon_->queues().classpath.lock().v();
        daemon_->machines().serverpath.lock().p();
        for (int i = 0; i < machines_; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine(("swf-" + std::to_string(i)).c_str()));
            m->lock().p();
            m->set_cpus(cpus_);
            m->maxStarters = cpus_;
            daemon_->queues().classpath.lock().p();
            m->get_runclass(cls)->max = cpus_;
            daemon_->queues().classpath.lock().v();
            // The wall-clock limits' orders go nowhere.
            m->setQueue(kStartdQueue, new DropQueue(m, "replay drop queue"));
            m->setStatus(cmMachine::kNotVerified, false);
            daemon_->machines().serverpath.do_enqueue(m, m);
            m->setStatus(cmMachine::kOnServerpath, true);
            m->lock().v();
            machineList_.push_back(m);
        }
        daemon_->machines().serverpath.lock().v();
    }
    ~Replay() {
        {
            std::vector<cmStep*> left;
            for (cmStep* s : steps_)
                if (s) left.push_back(s);
            terminate(left);
            ConfigReadLock config;
            unserve_bench_machines(*daemon_, machineList_);
        }
        daemon_.reset();
        for (size_t i = 0; i < steps_.size(); ++i) release(i);
        for (cmMachine* m : machineList_) m->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }

    // Moves the fake clock to t (seconds).
    void at(int64_t t) {
        const int64_t now = Clock::get().now_ms();
        if (t * 1000 > now) clock_.advance(t * 1000 - now);
    }

    // Files job number index as an idle step; answers the step (the replay keeps a reference).
    cmStep* submit(const SwfJob& j, int index) {
        auto* job = new cmJob;
        job->get_ref("replay");
        job->queue_date_ = j.submit;
        auto* s = new cmStep(("swf." + std::to_string(index) + ".0").c_str());
        s->get_ref("replay");
        s->JobStep::setJob(job);
        s->setScheddMachine(schedd_);
        s->bindRecords("user", "group", "batch");
        s->userRec()->total_steps++;
        s->groupRec()->total_steps++;
        s->setArrivalSeq(++cmStep::GlobalStepCnt);
        s->setMark(cmStep::kMarkActive, true);  // active in its job, as set-up on arrival makes it
        // First come, first served, as an administrator fixes a step's priority: nothing computes it again.
        s->sysprio_ = s->last_sysprio_ = -index;
        s->setStepFlag(Step::kFlagSysprioFixed, true);
        s->setQueueTime(static_cast<int>(j.submit));
        s->setJobQueueDate(static_cast<int>(j.submit));
        s->stepVars()->wallClockLimit().hard_ = j.limit;
        s->stepVars()->wallClockLimit().soft_ = j.limit;
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = (j.procs + cpus_ - 1) / cpus_;
        auto* task = new Task;
        task->instances_ = std::min(j.procs, cpus_);
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        daemon_->queues().global_steppath.enqueue(s, s);
        ConfigReadLock config;
        daemon_->lockQueues("replay");
        cm::add_step_queue(s);  // as arrival files it
        daemon_->unlockQueues("replay");
        steps_.push_back(s);
        jobs_.push_back(job);
        return s;
    }
    // The fake schedd's reports, applied together as the negotiator applies recorded updates.
    void report(const std::vector<cmStep*>& steps, AllCommands code) {
        if (steps.empty()) return;
        for (cmStep* s : steps) {
            s->get_ref("replay report");
            daemon_->pendingStatusUpdate(s, code);
        }
        ConfigReadLock config;
        daemon_->lockQueues("replay");
        daemon_->processPendingStatusUpdates();
        daemon_->unlockQueues("replay");
    }
    // The fake schedd's reports of the ended steps of these jobs. Each step then leaves the daemon as the
    // steps of a job that went inactive do (the remove-completed interval is 0), so that the daemon holds
    // the steps a cluster's would, not every step of the trace.
    void end(const std::vector<size_t>& jobs) {
        std::vector<cmStep*> steps;
        for (size_t i : jobs) steps.push_back(steps_[i]);
        report(steps, JOB_COMPLETED);
        terminate(steps);
        for (size_t i : jobs) release(i);
    }
    // One cycle; answers the steps it ordered started, in their order.
    std::vector<cmStep*> cycle() {
        started_.clear();
        {
            ConfigReadLock config;
            daemon_->scheduler()->do_dispatching();
        }
        return started_;
    }

  private:
    // Takes the steps out of every queue and tree of the daemon, as the end of an inactive job does.
    void terminate(const std::vector<cmStep*>& steps) {
        ConfigReadLock config;
        daemon_->lockQueues("replay");
        for (cmStep* s : steps) {
            s->lock().p();
            cm::dequeue_step(s);
            s->state(Step::TERMINATED);
            cm::enqueue_step(s);
            s->lock().v();
        }
        daemon_->unlockQueues("replay");
    }
    void release(size_t i) {
        if (!steps_[i]) return;
        steps_[i]->rel_ref("replay");
        jobs_[i]->rel_ref("replay");
        steps_[i] = nullptr;
        jobs_[i] = nullptr;
    }

    FakeClock clock_;
    CmTestDir dir_;
    CmTestConfig config_;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    int machines_ = 0;
    int cpus_ = 1;
    std::vector<cmMachine*> machineList_;
    std::vector<cmStep*> steps_;  // by submission; null once ended
    std::vector<cmJob*> jobs_;
    std::vector<cmStep*> started_;
};

// The start time of each job, replayed event by event: the ends due first, then the arrivals of the instant,
// then a cycle when a step waits and, under backfill, enough cpus are free for one of the waiting steps. A
// backfill cycle keeps nothing but its starts (its top dogs go with it), so a cycle that cannot start a step
// changes nothing; one of hold and defer defers classes and so always runs.
std::vector<int64_t> replay(const SwfTrace& trace, const ReplayOptions& options) {
    const std::vector<SwfJob>& jobs = trace.jobs;
    std::vector<int64_t> starts(jobs.size(), -1);
    Replay r(trace.maxProcs, options);
    // The cpus a job's step takes: whole machines' worth of its tasks.
    const auto cpusOf = [&](const SwfJob& j) {
        return int64_t((j.procs + options.cpus - 1) / options.cpus) * std::min(j.procs, options.cpus);
    };
    int64_t freeCpus = int64_t(trace.maxProcs / options.cpus) * options.cpus;
    std::multiset<int64_t> needs;                       // the cpus of each waiting step
    std::unordered_map<const cmStep*, size_t> waiting;  // the job of each step not started yet
    using Event = std::pair<int64_t, size_t>;           // (end, job)
    std::priority_queue<Event, std::vector<Event>, std::greater<>> ends;
    size_t next = 0;
    std::vector<size_t> ended;
    while (next < jobs.size() || !ends.empty()) {
        int64_t t = next < jobs.size() ? jobs[next].submit : INT64_MAX;
        if (!ends.empty()) t = std::min(t, ends.top().first);
        r.at(t);
        ended.clear();
        for (; !ends.empty() && ends.top().first == t; ends.pop()) ended.push_back(ends.top().second);
        for (size_t i : ended) freeCpus += cpusOf(jobs[i]);
        if (!ended.empty()) r.end(ended);
        for (; next < jobs.size() && jobs[next].submit == t; ++next) {
            waiting.emplace(r.submit(jobs[next], static_cast<int>(next)), next);
            needs.insert(cpusOf(jobs[next]));
        }
        if (waiting.empty() || (options.backfill && freeCpus < *needs.begin())) continue;
        const std::vector<cmStep*> started = r.cycle();
        for (cmStep* s : started) {
            const auto it = waiting.find(s);
            if (it == waiting.end()) {
                std::fprintf(stderr, "swf_replay: step %s is ordered started again\n", s->id().c_str());
                std::abort();
            }
            const size_t i = it->second;
            waiting.erase(it);
            needs.erase(needs.find(cpusOf(jobs[i])));
            freeCpus -= cpusOf(jobs[i]);
            starts[i] = t;
            ends.emplace(t + jobs[i].run, i);
        }
        r.report(started, JOB_STARTED);
    }
    return starts;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    size_t maxJobs = 0;
    ReplayOptions options;
    const auto other = [&](const std::string& o, const char* v) {
        char* end = nullptr;
        if (o == "--cpus" || o == "--max-top-dogs") {
            const long n = std::strtol(v, &end, 10);
            if (*end || n < (o == "--cpus" ? 1 : 0) || n > INT_MAX) return false;
            (o == "--cpus" ? options.cpus : options.topDogs) = static_cast<int>(n);
        } else if (o == "--policy") {
            const std::string p = v;
            if (p != "backfill" && p != "holddefer") return false;
            options.backfill = p == "backfill";
        } else if (o == "--log") {
            options.log = v;
        } else {
            return false;
        }
        return true;
    };
    if (!parseSwfArgs(argc, argv, path, maxJobs, other)) {
        std::fprintf(stderr,
                     "usage: swf_replay TRACE [--jobs n] [--max-top-dogs n] [--policy backfill|holddefer] "
                     "[--cpus k] [--log FILE]\n%s"
                     "  --max-top-dogs: MAX_TOP_DOGS of the backfill policy (1 by default)\n"
                     "  --policy: SCHEDULER_TYPE BACKFILL, or hold and defer (backfill by default)\n"
                     "  --cpus: cpus per machine (1 by default)\n"
                     "  --log: the central manager's log, written only when given\n%s",
                     kSwfArgsHelp, kSwfFiguresHelp);
        return 2;
    }
    SwfTrace trace;
    std::string error;
    if (!readSwf(path, maxJobs, trace, error)) {
        std::fprintf(stderr, "swf_replay: %s\n", error.c_str());
        return 1;
    }
    // The daemon's log lines cost as much as the cycles: none is formatted unless a log is asked for, which
    // the daemon opens in place of this printer.
    auto* quiet = new Printer(new PrinterObj, 1);
    quiet->disablePrint();
    Printer::setDefPrinter(quiet);
    const auto wall0 = std::chrono::steady_clock::now();
    const std::vector<int64_t> starts = replay(trace, options);
    printSwfFigures(trace, starts,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    return 0;
}
