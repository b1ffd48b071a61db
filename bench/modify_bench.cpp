// ModifyJob of one idle step among many idle steps: the handler's whole run (decode, lookup, checks, change,
// answer, order queued) and, apart, how long "Update Queues" and the step's lock are held for the change
// (both are held over the same span: the checks and the change). Neither may grow with the queue.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "IdleQueueBench.h"
#include "cm/queues/ScanSteps.h"
#include "cm/records/cmStep.h"
#include "cm/transactions/ModifyCmd.h"
#include "net/ModifyParms.h"

namespace {

// The daemon with n idle one-step jobs of class small (bench/IdleQueueBench.h), large a class to move to.
class Queue : public IdleQueue {
  public:
    explicit Queue(int n)
        : IdleQueue(n, "modify-bench", "small(2) large(1)\nsmall: type = class\nlarge: type = class\n") {}

    int run(OxModifyParms& p) { return IdleQueue::run<ModifyJobInboundTransaction>(p); }
    // The span under "Update Queues" and the step's lock of one change (seconds).
    double locked(OxModifyParms& p, const std::string& id) {
        return withRootRequest<ModifyJobInboundTransaction>([&](ModifyJobInboundTransaction& h) {
            cmStep* step = find_step_by_id(daemon().queues().global_steppath, id.c_str());
            Ref<cmJob, kModifyJobTag> job;
            const auto t0 = std::chrono::steady_clock::now();
            h.modify_locked(step, p, &job);
            const auto t1 = std::chrono::steady_clock::now();
            step->rel_ref(nullptr);
            return std::chrono::duration<double>(t1 - t0).count();
        });
    }
};

Queue& the_queue() { return the_idle_queue<Queue>(); }

// A class change (the step leaves and re-enters its queues), small and large alternately.
void class_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 2);
    bool large = true;
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_JOB_CLASS, nullptr, 0, large ? "large" : "small", id.c_str());
        benchmark::DoNotOptimize(q.run(p));
        large = !large;
    }
    state.counters["queued"] = q.filed();
}

void class_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 3);
    bool large = true;
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_JOB_CLASS, nullptr, 0, large ? "large" : "small", id.c_str());
        state.SetIterationTime(q.locked(p, id));
        large = !large;
    }
    state.counters["queued"] = q.filed();
}

// An account change: no queue work, the frame's checks alone.
void account_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 4);
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_ACCOUNT_NO, nullptr, 0, "acct-1", id.c_str());
        benchmark::DoNotOptimize(q.run(p));
    }
    state.counters["queued"] = q.filed();
}

void account_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 5);
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_ACCOUNT_NO, nullptr, 0, "acct-2", id.c_str());
        state.SetIterationTime(q.locked(p, id));
    }
}

}  // namespace

BENCHMARK(class_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(class_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(account_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(account_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
