// The backfill bench's cycle (its cluster and queue, BackfillCluster.h) with live reservations: per 100,
// 60 one-time ones of 1 to 32 machines whose setups start over two days (a third of them, up to 20,
// active since half an hour and for four hours), 30 daily ones of 4 machines and 10 hourly ones of 2; the
// active one-time ones hold 50 firmly bound steps each (1,000 on 20 at most). Arguments: idle steps,
// machines, MAX_TOP_DOGS (0: as many as there are idle steps), reservations. Counters: the steps started,
// the bound ones among them, and the reservation windows inside the plan's two days (the time points the
// reservations add).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BackfillCluster.h"
#include "BenchMemory.h"
#include "machine/RecurringSchedule.h"

namespace {

constexpr int kStepsPerActive = 50;
constexpr int kMaxActive = 20;
constexpr int64_t kHorizon = 172800;  // the longest limit of the queue: how far the plan looks

struct Mix {
    std::vector<std::string> active;  // the ids of the active one-time reservations
    std::vector<int> activeSizes;
    int windows = 0;
};

// The occurrences of the schedule whose windows reach into [now, now + kHorizon).
int windows_of(const RecurringSchedule& s, int64_t now, int setup, int duration) {
    int n = 0;
    for (int64_t t = s.nextOccurrence(now - duration);
         t != RecurringSchedule::kNone && t - setup < now + kHorizon; t = s.nextOccurrence(t + 1))
        ++n;
    return n;
}

Mix reserve(Cluster& c, int reservations) {
    Mix mix;
    const int64_t now = Clock::get().now();
    const int machines = static_cast<int>(c.machines().size());
    std::mt19937 rng(11);
    const int oneTime = reservations * 60 / 100, daily = reservations * 30 / 100,
              hourly = reservations - oneTime - daily;
    const int active = std::min(kMaxActive, oneTime / 3);
    for (int i = 0; i < oneTime; ++i) {
        const int size = 1 + static_cast<int>(rng() % 32);
        const int first = static_cast<int>(rng() % static_cast<unsigned>(machines));
        const std::string id = "rcb.r" + std::to_string(i);
        if (i < active) {
            c.reserve(id, first, size, now - 1800, 4 * 3600, nullptr, true);
            mix.active.push_back(id);
            mix.activeSizes.push_back(size);
        } else {
            const int64_t start = now + 600 + static_cast<int64_t>(rng() % (kHorizon - 600));
            c.reserve(id, first, size, start, 1800 + static_cast<int>(rng() % 14400), nullptr, false);
        }
        ++mix.windows;
    }
    for (int i = 0; i < daily + hourly; ++i) {
        const bool isDaily = i < daily;
        const std::string cron = isDaily ? std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * *"
                                         : std::to_string((i * 6) % 60) + " * * * *";
        RecurringSchedule s;
        if (RecurringSchedule::make(cron.c_str(), "UTC", now + 600, -1, &s) != ScheduleError::None) continue;
        const int duration = isDaily ? 1200 : 300;
        c.reserve("rcb.c" + std::to_string(i), static_cast<int>(rng() % static_cast<unsigned>(machines)),
                  isDaily ? 4 : 2, s.start(), duration, &s, false);
        mix.windows += windows_of(s, now, 300, duration);
    }
    return mix;
}

void BM_ReservationCycle(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int topDogs = state.range(2) == 0 ? steps + machines : static_cast<int>(state.range(2));
    const int reservations = static_cast<int>(state.range(3));
    int started = 0, boundStarted = 0, windows = 0, bound = 0;
    double peak = 0, reused = 0, rejudged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Mix mix;
        auto c = build_backfill_cluster(steps, machines, topDogs,
                                        [&](Cluster& cl) { mix = reserve(cl, reservations); });
        // The bound steps: 1 to 4 of the reservation's machines, limits as the queue's.
        const size_t firstBound = c->stepCount();
        std::mt19937 rng(13);
        std::uniform_real_distribution<double> logLimit(std::log(600.0), std::log(172800.0));
        for (size_t k = 0; k < mix.active.size(); ++k)
            for (int i = 0; i < kStepsPerActive; ++i)
                c->submit(
                    1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(4, mix.activeSizes[k]))),
                    1 + static_cast<int>(rng() % kCpus), static_cast<int>(std::exp(logLimit(rng))), "batch",
                    mix.active[k].c_str());
        bound = static_cast<int>(c->stepCount() - firstBound);
        const int before = c->count(Step::PENDING);
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long rss = status_kb("VmRSS:");
        auto* hard = static_cast<Hard*>(c->daemon().scheduler());
        const uint64_t reusedBefore = hard->v0RefusalsReused();
        const uint64_t rejudgedBefore = hard->v0RefusalsRejudged();
        state.ResumeTiming();
        c->cycle();
        state.PauseTiming();
        reused = static_cast<double>(hard->v0RefusalsReused() - reusedBefore);
        rejudged = static_cast<double>(hard->v0RefusalsRejudged() - rejudgedBefore);
        peak = static_cast<double>(status_kb("VmHWM:") - rss) / 1024.0;
        started = c->count(Step::PENDING) - before;
        boundStarted = 0;
        for (size_t i = firstBound; i < c->stepCount(); ++i)
            boundStarted += c->steps()[i]->state() == Step::PENDING;
        windows = mix.windows;
        c.reset();
        state.ResumeTiming();
    }
    state.counters["started"] = started;
    state.counters["bound"] = bound;
    state.counters["bound_started"] = boundStarted;
    state.counters["windows"] = windows;
    state.counters["cycle_peak_mb"] = peak;
    state.counters["v0_reused"] = reused;
    state.counters["v0_rejudged"] = rejudged;
}
// Full depth and MAX_TOP_DOGS 10 at 20k steps on 512 machines, over 0 (the plain cycle), 10, 100 and 1,000
// reservations.
BENCHMARK(BM_ReservationCycle)
    ->ArgsProduct({{20000}, {512}, {0, 10}, {0, 10, 100, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Small enough to compare two builds under an instruction counter.
BENCHMARK(BM_ReservationCycle)
    ->ArgsProduct({{1000}, {512}, {0, 10}, {0, 100}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Full depth over 300 steps: every idle step a top dog, in a time that can be measured under load.
BENCHMARK(BM_ReservationCycle)
    ->ArgsProduct({{300}, {512}, {0}, {0, 100}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
