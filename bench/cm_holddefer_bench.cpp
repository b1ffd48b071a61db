// The hold-and-defer pass at scale: 20,000 idle one-machine steps of one class in SYSPRIO order, 512
// machines of 64 cpus with 4 starters each, START and REQUIREMENTS evaluated. The passes in which nothing
// fits (every starter busy; every step's REQUIREMENTS false, first and then deferred; deferred with a few
// new arrivals), and the cost of each step started when machines free up.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CmBench.h"
#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "log/Log.h"
#include "machine/MachineQueue.h"
#include "machine/OxRunpolicy.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

namespace {

constexpr int kSteps = 20000;
constexpr int kMachines = 512;
constexpr int kStarters = 4;

// The daemon with its machines on the server list and its steps filed idle. memory is each machine's
// Memory: the steps ask for Memory >= 1024, or with texts above 1 for one of that many thresholds that
// all hold or all fail as 1024 does.
class Cluster {
  public:
    explicit Cluster(int memory, int texts = 1) {
        daemon_ = std::make_unique<cm>();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("hd-bench-schedd"));
        schedd_->lock().p();
        schedd_->setQueue(kScheddQueue, new DropQueue(schedd_));
        schedd_->lock().v();
        daemon_->queues().classpath.lock().p();
        cls_ = daemon_->queues().classpath.do_get("batch");
        daemon_->queues().classpath.lock().v();

        daemon_->machines().serverpath.lock().p();
        for (int i = 0; i < kMachines; ++i) {
            auto* m =
                static_cast<cmMachine*>(Machine::get_machine(("hd-bench-" + std::to_string(i)).c_str()));
            m->lock().p();
            auto* policy = new OxRunpolicy;
            policy->setStartExpr("START = (LoadAvg < 64)");
            m->setRunpolicy(policy);
            m->set_cpus(64);
            m->set_real_memory(memory);
            m->set_load_average(1.0);
            m->maxStarters = kStarters;
            m->setStatus(cmMachine::kNotVerified, false);
            m->machprio = float(i);
            daemon_->queues().classpath.lock().p();
            // The machines outlive a benchmark's daemon: none starts deferred by the one before.
            RunClassRec* r = m->get_runclass(cls_);
            r->max = kStarters;
            r->clearDefer();
            daemon_->queues().classpath.lock().v();
            daemon_->machines().serverpath.do_enqueue(m, m);
            m->setStatus(cmMachine::kOnServerpath, true);
            m->lock().v();
            machines_.push_back(m);
        }
        daemon_->machines().serverpath.lock().v();

        daemon_->lockQueues("bench");
        std::mt19937 rng(5);
        for (int i = 0; i < kSteps; ++i) {
            auto* job = new cmJob;
            job->get_ref("bench");
            job->queue_date_ = 1700000000 + i;
            jobs_.push_back(job);
            auto* s = new cmStep(("hd-bench." + std::to_string(i) + ".0").c_str());
            s->get_ref("bench");
            s->JobStep::setJob(job);
            s->setScheddMachine(schedd_);
            s->bindRecords(("user" + std::to_string(i % 20)).c_str(),
                           ("group" + std::to_string(i % 5)).c_str(), "batch");
            s->userRec()->total_steps++;
            s->groupRec()->total_steps++;
            s->setArrivalSeq(++cmStep::GlobalStepCnt);
            s->sysprio_ = s->last_sysprio_ = static_cast<int>(rng() % 1000);
            s->setQueueTime(1700000000 + i);
            s->setJobQueueDate(1700000000 + i);
            auto* node = new Node;
            const int threshold = 1024 + (memory < 1024 ? 1 : -1) * (i % texts);
            node->requirements_ = ("(Memory >= " + std::to_string(threshold) + ")").c_str();
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
            s->lock().p();
            cm::add_to_user(s);
            cm::enqueue_step(s);
            s->lock().v();
            steps_.push_back(s);
        }
        daemon_->unlockQueues("bench");
    }
    ~Cluster() {
        dequeue_bench_steps(*daemon_, steps_);
        unserve_bench_machines(*daemon_, machines_);
        daemon_.reset();
        for (cmStep* s : steps_) s->rel_ref("bench");
        for (cmJob* j : jobs_) j->rel_ref("bench");
        for (cmMachine* m : machines_) m->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }

    // Every starter of every machine taken (by: starters per machine, 0 gives them back).
    void occupy(int by) {
        for (cmMachine* m : machines_) {
            m->lock().p();
            RunClassRec* r = m->runClasses.find("batch");
            if (by > 0) {
                m->steps_running.increaseReal(by);
                r->count.increaseReal(by);
            } else {
                m->steps_running.decreaseReal(-by);
                r->count.decreaseReal(-by);
            }
            m->lock().v();
        }
    }
    // The steps started by the last pass go back to idle, and their machines are busy again.
    int requeueStarted() {
        int n = 0;
        daemon_->lockQueues("bench");
        for (cmStep* s : steps_) {
            if (s->state() != Step::PENDING) continue;
            s->lock().p();
            cm::dequeue_step(s);
            s->state(Step::IDLE);
            cm::enqueue_step(s);
            s->lock().v();
            // The next pass gives the step whatever machine it finds; the machines forget it (the machines
            // outlive the steps of one run).
            Step::machine_cursor_t mc = nullptr;
            for (cmMachine* m = s->getFirstMachine<cmMachine>(mc); m; m = s->getNextMachine<cmMachine>(mc)) {
                m->lock().p();
                if (m->assignedPath.locate_value(s)) m->assignedPath.delete_element();
                m->lock().v();
            }
            UiLink<Node>* cur = nullptr;
            if (Node* node = s->nodes().list().next(cur)) node->machines().clearList();
            s->machines().clearList();
            ++n;
        }
        daemon_->unlockQueues("bench");
        return n;
    }
    // A few steps count as new arrivals and the class is marked for a rescan.
    void arrive(int n, std::mt19937& rng) {
        daemon_->lockQueues("bench");
        for (int i = 0; i < n; ++i) steps_[rng() % steps_.size()]->setArrivalTime(daemon_->get_based_time());
        cls_->flags |= ClassRec::kRescan;
        daemon_->unlockQueues("bench");
    }
    int pendingSteps() {
        int n = 0;
        for (cmStep* s : steps_) n += s->state() == Step::PENDING;
        return n;
    }
    cm& daemon() { return *daemon_; }
    // One pass, as the negotiator thread runs it: with the configuration lock held for reading.
    void pass() {
        ConfigReadLock config;
        daemon_->do_negotiations();
    }

  private:
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    ClassRec* cls_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// Every starter is busy: each machine is looked at and passed over.
void BM_PassNothingFitsBusy(benchmark::State& state) {
    Cluster cluster(2048);
    cluster.occupy(kStarters);
    for (auto _ : state) cluster.pass();
    if (cluster.pendingSteps() != 0) state.SkipWithError("a step started");
    cluster.occupy(-kStarters);
}
BENCHMARK(BM_PassNothingFitsBusy)->Unit(benchmark::kMillisecond);

// No step's REQUIREMENTS hold on any machine. The first pass tests every step on every machine twice
// (with and without PREFERENCES) and defers the class on each machine.
void BM_PassNothingFitsFirst(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto cluster = std::make_unique<Cluster>(512);
        state.ResumeTiming();
        cluster->pass();
        state.PauseTiming();
        cluster.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PassNothingFitsFirst)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same with the steps asking in 1024 different texts: a machine answers each text once.
void BM_PassNothingFitsFirstVaried(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto cluster = std::make_unique<Cluster>(512, 1024);
        state.ResumeTiming();
        cluster->pass();
        state.PauseTiming();
        cluster.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PassNothingFitsFirstVaried)->Unit(benchmark::kMillisecond)->Iterations(1);

// The passes after it: the class is deferred on every machine and nothing new arrived.
void BM_PassNothingFitsDeferred(benchmark::State& state) {
    Cluster cluster(512);
    cluster.pass();
    for (auto _ : state) cluster.pass();
    if (cluster.pendingSteps() != 0) state.SkipWithError("a step started");
}
BENCHMARK(BM_PassNothingFitsDeferred)->Unit(benchmark::kMillisecond);

// Deferred, with range(0) steps arrived since (the class marked for a rescan): only they are tested.
void BM_PassNothingFitsNewArrivals(benchmark::State& state) {
    Cluster cluster(512);
    cluster.pass();
    std::mt19937 rng(3);
    for (auto _ : state) {
        state.PauseTiming();
        cluster.arrive(static_cast<int>(state.range(0)), rng);
        state.ResumeTiming();
        cluster.pass();
    }
    if (cluster.pendingSteps() != 0) state.SkipWithError("a step started");
}
BENCHMARK(BM_PassNothingFitsNewArrivals)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// Machines free up: one starter on each machine; the pass starts one step on each. The time per item is
// the pass's cost per started step.
void BM_PassStartsFreedMachines(benchmark::State& state) {
    Cluster cluster(2048, static_cast<int>(state.range(0)));
    cluster.occupy(kStarters);
    int64_t started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cluster.occupy(-1);
        state.ResumeTiming();
        cluster.pass();
        state.PauseTiming();
        const int n = cluster.requeueStarted();
        started += n;
        cluster.occupy(1);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(started);
    state.counters["started_per_pass"] =
        benchmark::Counter(static_cast<double>(started), benchmark::Counter::kAvgIterations);
    cluster.occupy(-kStarters);
}
// range(0): the number of different requirements texts of the steps.
BENCHMARK(BM_PassStartsFreedMachines)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
