// One hold, one cancel and one priority change of a single step named by its id, in a central manager
// holding many idle steps: the handler's whole run (decode, selection, answer, change, order queued) and,
// apart, the time the step queues ("Update Queues") are held for the change. Neither may grow with the
// queue.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "IdleQueueBench.h"
#include "cm/records/cmStep.h"
#include "cm/transactions/JobCmd.h"
#include "net/UserParms.h"

namespace {

// The daemon with n idle one-step jobs, kStepsPerUser per owner (bench/IdleQueueBench.h).
class Queue : public IdleQueue {
  public:
    explicit Queue(int n) : IdleQueue(n, "user-cmds-bench", "small(2)\n") {}

    // The step changes of a handler alone, under "Update Queues", for the steps its selection takes.
    template <typename H, typename Prepare>
    double locked_seconds(Prepare prepare) {
        return withRootRequest<H>([&](H& h) {
            prepare(h);
            Vector<cmStep*> result(0, 5);
            h.scan_cmdsteplist(&result);
            const auto t0 = std::chrono::steady_clock::now();
            daemon().lockQueues("bench");
            h.process_step_list(&result);
            daemon().unlockQueues("bench");
            const auto t1 = std::chrono::steady_clock::now();
            return std::chrono::duration<double>(t1 - t0).count();
        });
    }
};

Queue& the_queue() { return the_idle_queue<Queue>(); }

// A user hold and its release, one step, alternately.
void hold_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 2);
    int type = 0;
    for (auto _ : state) {
        OxHoldParms p;
        char* steps[] = {const_cast<char*>(id.c_str()), nullptr};
        setOxHoldParms(p, type, nullptr, nullptr, steps, nullptr);
        benchmark::DoNotOptimize(q.run<HoldCommand>(p));
        type = type == 0 ? 2 : 0;
    }
    state.counters["queued"] = q.filed();
}

void prio_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 3);
    int value = 10;
    for (auto _ : state) {
        OxPrioParms p;
        char* steps[] = {const_cast<char*>(id.c_str()), nullptr};
        setOxPrioParms(p, 0, value, steps, nullptr);
        benchmark::DoNotOptimize(q.run<PrioCommand>(p));
        value = value == 10 ? 90 : 10;
    }
    state.counters["queued"] = q.filed();
}

// A cancel of one step, a different step each time (a cancelled step cannot be cancelled again): the first
// 400 steps, then the 400 after the middle for the locked part.
void cancel_answer(benchmark::State& state) {
    Queue& q = the_queue();
    int next = 0;
    for (auto _ : state) {
        const std::string id = q.step(next++ % q.filed());
        OxCancelParms p;
        char* steps[] = {const_cast<char*>(id.c_str()), nullptr};
        setOxCancelParms(p, nullptr, nullptr, steps, nullptr);
        benchmark::DoNotOptimize(q.run<RemoveCommand>(p));
    }
    state.counters["queued"] = q.filed();
}

// The time "Update Queues" is held for a hold (or release) of one step.
void hold_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 4);
    int type = 0;
    for (auto _ : state) {
        const double s = q.locked_seconds<HoldCommand>([&](HoldCommand& h) {
            h.stepList().insert(string(id.c_str()));
            h.commandType_ = type;
        });
        state.SetIterationTime(s);
        type = type == 0 ? 2 : 0;
    }
}

void prio_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 5);
    int value = 10;
    for (auto _ : state) {
        const double s = q.locked_seconds<PrioCommand>([&](PrioCommand& h) {
            h.stepList().insert(string(id.c_str()));
            h.commandType_ = 0;
            h.commandValue_ = value;
        });
        state.SetIterationTime(s);
        value = value == 10 ? 90 : 10;
    }
}

void cancel_locked(benchmark::State& state) {
    Queue& q = the_queue();
    int next = q.filed() / 2;
    for (auto _ : state) {
        const std::string id = q.step(next++ % q.filed());
        const double s =
            q.locked_seconds<RemoveCommand>([&](RemoveCommand& h) { h.stepList().insert(string(id.c_str())); });
        state.SetIterationTime(s);
    }
}

}  // namespace

BENCHMARK(hold_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(hold_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(prio_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(prio_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(cancel_answer)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(cancel_locked)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
