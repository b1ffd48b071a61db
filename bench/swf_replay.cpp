// Replays a Standard Workload Format trace (.swf, or .gz through gzip) through the backfill policy in
// process, on the fake clock: MaxProcs one-cpu machines (--cpus k: MaxProcs/k machines of k), each job
// submitted at its submit time as a step of its processors with its requested time as wall-clock limit,
// started and ended by a fake schedd (its run cut at the limit), one cycle per instant with events.
//   swf_replay TRACE [--cpus k] [--jobs n] [--max-top-dogs n]
// Prints the jobs, mean wait, mean bounded slowdown (bound 10 s), utilisation and its own wall time.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CmBench.h"
#include "cm/CmTestConfig.h"
#include "cm/Scheduler.h"
#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/MachineQueue.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

namespace {

struct TraceJob {
    int64_t submit = 0;
    int64_t run = 0;
    int procs = 0;
    int64_t limit = 0;
    int64_t start = -1;
    int64_t end = -1;
    cmStep* step = nullptr;
};

// Reads the trace: MaxProcs from the header, the jobs that are kept (run >= 0, 0 < processors <= size).
bool readTrace(const std::string& path, int cpus, size_t maxJobs, int& maxProcs,
               std::vector<TraceJob>& jobs) {
    const bool gz = path.size() > 3 && path.substr(path.size() - 3) == ".gz";
    FILE* f = gz ? popen(("gzip -dc '" + path + "'").c_str(), "r") : fopen(path.c_str(), "r");
    if (!f) return false;
    maxProcs = 0;
    char line[4096];
    while (fgets(line, sizeof line, f) && jobs.size() < maxJobs) {
        std::string l(line);
        if (l.empty()) continue;
        if (l[0] == ';') {
            auto p = l.find("MaxProcs:");
            if (p != std::string::npos) maxProcs = std::atoi(l.c_str() + p + 9);
            continue;
        }
        std::istringstream in(l);
        std::vector<double> v;
        double x;
        while (in >> x) v.push_back(x);
        if (v.size() < 9) continue;
        TraceJob j;
        j.submit = static_cast<int64_t>(v[1]);
        j.run = static_cast<int64_t>(v[3]);
        j.procs = v[4] != -1 ? static_cast<int>(v[4]) : static_cast<int>(v[7]);
        j.limit = v[8] != -1 ? static_cast<int64_t>(v[8]) : j.run;
        if (j.run < 0 || j.procs <= 0 || j.procs > maxProcs) continue;
        j.run = std::min(j.run, j.limit);
        jobs.push_back(j);
    }
    gz ? pclose(f) : fclose(f);
    (void)cpus;
    return maxProcs > 0;
}

class Replay {
  public:
    Replay(int maxProcs, int cpus, int topDogs) : clock_(0), config_(dir_), cpus_(cpus) {
        machines_ = maxProcs / cpus;
        std::string admin = "swf-schedd: type = machine\n";
        for (int i = 0; i < machines_; ++i) admin += "swf-" + std::to_string(i) + ": type = machine\n";
        config_.admin(admin);
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", std::to_string(topDogs));
        config_.write();
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, dir_.path());
        string err;
        daemon_->readConfiguration(&err);
        daemon_->config();
        ConfigReadLock config;
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("swf-schedd"));
        schedd_->lock().p();
        schedd_->setQueue(kScheddQueue, new DropQueue(schedd_, "replay drop queue"));
        schedd_->lock().v();
        daemon_->queues().classpath.lock().p();
        ClassRec* cls = daemon_->queues().classpath.do_get("batch");
        daemon_->queues().classpath.lock().v();
        daemon_->serverpath.lock().p();
        for (int i = 0; i < machines_; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine(("swf-" + std::to_string(i)).c_str()));
            m->lock().p();
            m->set_cpus(cpus);
            m->maxStarters = cpus;
            daemon_->queues().classpath.lock().p();
            m->get_runclass(cls)->max = cpus;
            daemon_->queues().classpath.lock().v();
            // The wall-clock limits' orders go nowhere.
            m->setQueue(kStartdQueue, new DropQueue(m, "replay drop queue"));
            m->setStatus(cmMachine::kNotVerified, false);
            daemon_->serverpath.do_enqueue(m, m);
            m->setStatus(cmMachine::kOnServerpath, true);
            m->lock().v();
            machineList_.push_back(m);
        }
        daemon_->serverpath.lock().v();
    }
    ~Replay() {
        {
            ConfigReadLock config;
            daemon_->lockQueues("replay");
            for (cmStep* s : steps_) {
                s->lock().p();
                cm::dequeue_step(s);
                if (s->state() != Step::COMPLETED) s->dequeue_usergroup();
                s->lock().v();
            }
            daemon_->unlockQueues("replay");
            unserve_bench_machines(*daemon_, machineList_);
        }
        daemon_.reset();
        for (cmStep* s : steps_) s->rel_ref("replay");
        for (cmJob* j : jobs_) j->rel_ref("replay");
        for (cmMachine* m : machineList_) m->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }

    // Moves the fake clock to t (seconds).
    void at(int64_t t) {
        const int64_t now = Clock::get().now_ms();
        if (t * 1000 > now) clock_.advance(t * 1000 - now);
    }

    void submit(TraceJob& j, int index) {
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
        s->setMark(cmStep::kMarkActive, true);    // active in its job, as set-up on arrival makes it
        s->sysprio_ = s->last_sysprio_ = -index;  // first come, first served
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
        s->lock().p();
        cm::add_to_user(s);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("replay");
        j.step = s;
        steps_.push_back(s);
        jobs_.push_back(job);
    }
    // The fake schedd's report, applied as the negotiator applies recorded updates.
    void report(cmStep* s, AllCommands code) {
        s->get_ref("replay report");
        daemon_->pendingStatusUpdate(s, code);
        ConfigReadLock config;
        daemon_->lockQueues("replay");
        daemon_->processPendingStatusUpdates();
        daemon_->unlockQueues("replay");
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }

  private:
    FakeClock clock_;
    CmTestDir dir_;
    CmTestConfig config_;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    int machines_ = 0;
    int cpus_ = 1;
    std::vector<cmMachine*> machineList_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: swf_replay TRACE [--cpus k] [--jobs n] [--max-top-dogs n]\n");
        return 2;
    }
    std::string trace = argv[1];
    int cpus = 1;
    size_t maxJobs = static_cast<size_t>(-1);
    int topDogs = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--cpus")
            cpus = std::max(1, std::atoi(argv[i + 1]));
        else if (o == "--jobs")
            maxJobs = static_cast<size_t>(std::atoll(argv[i + 1]));
        else if (o == "--max-top-dogs")
            topDogs = std::atoi(argv[i + 1]);
    }
    std::vector<TraceJob> jobs;
    int maxProcs = 0;
    if (!readTrace(trace, cpus, maxJobs, maxProcs, jobs)) {
        std::fprintf(stderr, "swf_replay: cannot read %s\n", trace.c_str());
        return 1;
    }
    const auto wall0 = std::chrono::steady_clock::now();
    auto replay = std::make_unique<Replay>(maxProcs, cpus, topDogs);
    Replay& r = *replay;
    std::multimap<int64_t, size_t> ends;
    size_t next = 0;
    size_t done = 0;
    while (done < jobs.size()) {
        int64_t t = next < jobs.size() ? jobs[next].submit : INT64_MAX;
        if (!ends.empty()) t = std::min(t, ends.begin()->first);
        r.at(t);
        while (!ends.empty() && ends.begin()->first == t) {
            TraceJob& j = jobs[ends.begin()->second];
            r.report(j.step, JOB_COMPLETED);
            ends.erase(ends.begin());
            ++done;
        }
        while (next < jobs.size() && jobs[next].submit == t) {
            r.submit(jobs[next], static_cast<int>(next));
            ++next;
        }
        r.cycle();
        for (size_t i = 0; i < next; ++i) {
            TraceJob& j = jobs[i];
            if (j.start >= 0 || j.step->state() != Step::PENDING) continue;
            j.start = t;
            j.end = t + j.run;
            r.report(j.step, JOB_STARTED);
            ends.emplace(j.end, i);
        }
    }
    double wait = 0, slowdown = 0, work = 0;
    int64_t first = jobs.empty() ? 0 : jobs.front().submit, last = first;
    for (const TraceJob& j : jobs) {
        const double w = double(j.start - j.submit);
        wait += w;
        slowdown += std::max(1.0, (w + double(j.run)) / std::max(double(j.run), 10.0));
        work += double(j.run) * j.procs;
        last = std::max(last, j.end);
    }
    const double n = std::max<double>(1, double(jobs.size()));
    const double span = std::max<double>(1, double(last - first));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    replay.reset();
    std::printf(
        "jobs %zu\nmean wait %.1f s\nmean bounded slowdown %.2f\nutilisation %.3f\nwall time %.1f s\n",
        jobs.size(), wait / n, slowdown / n, work / (double(maxProcs) * span), secs);
    std::fflush(stdout);
    return 0;
}
