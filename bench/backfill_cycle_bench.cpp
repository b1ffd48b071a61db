// One backfill cycle on the fake clock: machines of 64 cpus, half of them busy until times spread over a
// day, and a queue of idle steps of mixed sizes and limits (seeded). Arguments: idle steps, machines,
// MAX_TOP_DOGS (0: as many as there are idle steps).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "CmBench.h"
#include "cm/CmTestConfig.h"
#include "cm/Scheduler.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/MachineQueue.h"
#include "machine/OxRunpolicy.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

namespace {

constexpr int kCpus = 64;

class Cluster {
  public:
    // Machine records outlive a daemon (the process keeps them by name, charged by the steps started on
    // them): each cluster names its own, so a repetition never meets the full machines of the last one.
    Cluster(int machines, int topDogs) : prefix_("bfb" + std::to_string(++clusters_) + "-"), config_(dir_) {
        std::string admin = prefix_ + "schedd: type = machine\n";
        for (int i = 0; i < machines; ++i) admin += prefix_ + std::to_string(i) + ": type = machine\n";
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
        schedd_ = static_cast<cmMachine*>(Machine::get_machine((prefix_ + "schedd").c_str()));
        schedd_->lock().p();
        schedd_->setQueue(kScheddQueue, new DropQueue(schedd_));
        schedd_->lock().v();
        daemon_->queues().classpath.lock().p();
        cls_ = daemon_->queues().classpath.do_get("batch");
        daemon_->queues().classpath.lock().v();
        daemon_->machines().serverpath.lock().p();
        for (int i = 0; i < machines; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine((prefix_ + std::to_string(i)).c_str()));
            m->lock().p();
            m->set_cpus(kCpus);
            m->maxStarters = kCpus;
            daemon_->queues().classpath.lock().p();
            m->get_runclass(cls_)->max = kCpus;
            daemon_->queues().classpath.lock().v();
            m->setStatus(cmMachine::kNotVerified, false);
            daemon_->machines().serverpath.do_enqueue(m, m);
            m->setStatus(cmMachine::kOnServerpath, true);
            m->lock().v();
            machines_.push_back(m);
        }
        daemon_->machines().serverpath.lock().v();
        // Each startd's report brings its run policy and puts the machine into its group.
        for (cmMachine* m : machines_) {
            m->lock().p();
            m->setRunpolicy(new OxRunpolicy);
            m->lock().v();
            Hard::groupMachine(m);
        }
    }
    ~Cluster() {
        {
            ConfigReadLock config;
            dequeue_bench_steps(*daemon_, steps_);
            unserve_bench_machines(*daemon_, machines_);
        }
        daemon_.reset();
        for (cmStep* s : steps_) s->rel_ref("bench");
        for (cmJob* j : jobs_) j->rel_ref("bench");
        for (cmMachine* m : machines_) m->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }

    // An idle step of one node: machines machines of tasks tasks each, limit seconds.
    void submit(int machines, int tasks, int limit) {
        const int i = static_cast<int>(steps_.size());
        auto* job = new cmJob;
        job->get_ref("bench");
        job->queue_date_ = 1700000000 + i;
        jobs_.push_back(job);
        auto* s = new cmStep(("bfb." + std::to_string(i) + ".0").c_str());
        s->get_ref("bench");
        s->JobStep::setJob(job);
        s->setScheddMachine(schedd_);
        s->bindRecords(("user" + std::to_string(i % 20)).c_str(), ("group" + std::to_string(i % 5)).c_str(),
                       "batch");
        s->userRec()->total_steps++;
        s->groupRec()->total_steps++;
        s->setArrivalSeq(++cmStep::GlobalStepCnt);
        s->sysprio_ = s->last_sysprio_ = -i;  // first come, first served
        s->setQueueTime(1700000000 + i);
        s->setJobQueueDate(1700000000 + i);
        s->stepVars()->wallClockLimit().hard_ = limit;
        s->stepVars()->wallClockLimit().soft_ = limit;
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = machines;
        auto* task = new Task;
        task->instances_ = tasks;
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        daemon_->queues().global_steppath.enqueue(s, s);
        ConfigReadLock config;
        daemon_->lockQueues("bench");
        s->lock().p();
        cm::add_to_user(s);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("bench");
        steps_.push_back(s);
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    int count(int state) const {
        int n = 0;
        for (cmStep* s : steps_) n += s->state() == state;
        return n;
    }
    size_t stepCount() const { return steps_.size(); }

  private:
    static inline int clusters_ = 0;
    std::string prefix_;
    FakeClock clock_;
    CmTestDir dir_;
    CmTestConfig config_;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    ClassRec* cls_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// Half the machines busy with whole-machine steps that end at times spread over a day, then the idle
// queue: 1-64 tasks per machine on 1-32 machines (one step in a hundred on 128), limits 10 min to 2 days.
std::unique_ptr<Cluster> build(int steps, int machines, int topDogs) {
    auto c = std::make_unique<Cluster>(machines, topDogs);
    std::mt19937 rng(7);
    for (int i = 0; i < machines / 2; ++i) c->submit(1, kCpus, 600 + static_cast<int>(rng() % 86400));
    c->cycle();
    std::uniform_real_distribution<double> logLimit(std::log(600.0), std::log(172800.0));
    for (int i = 0; i < steps; ++i) {
        const int width = rng() % 100 == 0 ? 128 : 1 << (rng() % 6);
        const int tasks = 1 + static_cast<int>(rng() % kCpus);
        c->submit(width, tasks, static_cast<int>(std::exp(logLimit(rng))));
    }
    return c;
}

void BM_BackfillCycle(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int topDogs = state.range(2) == 0 ? steps + machines : static_cast<int>(state.range(2));
    int started = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto c = build(steps, machines, topDogs);
        const int before = c->count(Step::PENDING);
        // The cycle's own peak: what the build freed is given back and the high-water mark reset.
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long rss = status_kb("VmRSS:");
        state.ResumeTiming();
        c->cycle();
        state.PauseTiming();
        peak = static_cast<double>(status_kb("VmHWM:") - rss) / 1024.0;
        started = c->count(Step::PENDING) - before;
        c.reset();
        state.ResumeTiming();
    }
    state.counters["started"] = started;
    state.counters["cycle_peak_mb"] = peak;
}
// Full depth, and MAX_TOP_DOGS 1, 10, 100, at 20k steps on 512 machines.
BENCHMARK(BM_BackfillCycle)
    ->Args({20000, 512, 0})
    ->Args({20000, 512, 1})
    ->Args({20000, 512, 10})
    ->Args({20000, 512, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// The curve over steps and machines, at full depth.
BENCHMARK(BM_BackfillCycle)
    ->Args({1000, 512, 0})
    ->Args({5000, 512, 0})
    ->Args({50000, 512, 0})
    ->Args({20000, 64, 0})
    ->Args({20000, 4096, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Smaller queues, for the curve where the large ones take minutes (200 x 64 at full depth is quick enough
// to compare two builds under an instruction counter).
BENCHMARK(BM_BackfillCycle)
    ->Args({200, 64, 0})
    ->Args({500, 64, 0})
    ->Args({20000, 64, 1})
    ->Args({20000, 4096, 1})
    ->Args({1000, 512, 1})
    ->Args({1000, 512, 10})
    ->Args({1000, 512, 100})
    ->Args({1000, 64, 0})
    ->Args({5000, 512, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// The whole curve, over queue lengths, cluster sizes and depths; its largest cases take long, so it is run
// case by case (--benchmark_filter='BM_BackfillCurve/20000/512/1/').
BENCHMARK(BM_BackfillCycle)
    ->Name("BM_BackfillCurve")
    ->ArgsProduct({{1000, 5000, 20000, 50000}, {64, 512, 4096}, {1, 50, 500, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
