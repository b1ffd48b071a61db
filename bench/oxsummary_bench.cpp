// The accounting summary over a history file of 1,000,000 step lines: the default report (user, group,
// class and account sections) and the date sections, with the peak memory of each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "BenchMemory.h"
#include "client/OxSummary.h"
#include "log/Printer.h"

namespace {

// 1,000,000 lines of jobs of one to three steps, 500 users, 50 groups, three classes, in time order.
const std::string& history_file() {
    static const std::string path = [] {
        std::string p = "/tmp/oxsummary_bench." + std::to_string(::getpid());
        FILE* f = std::fopen(p.c_str(), "w");
        std::fputs("#oxbar-history 1\n", f);
        std::mt19937 rng(1);
        const char* classes[] = {"small", "medium", "large"};
        for (int n = 0, job = 1; n < 1000000; ++job) {
            const int steps = 1 + static_cast<int>(rng() % 3);
            const unsigned user = rng() % 500, group = rng() % 50;
            const char* cls = classes[rng() % 3];
            const long queued = 1688169600L + job * 30L;
            for (int s = 0; s < steps && n < 1000000; ++s, ++n)
                std::fprintf(f,
                             "node%d.%d\tjob%d\tnode%d.%d.%d\t%d\tuser%u\tstaff\tg%u\t%s\tacct%u\tnode1\t%ld\t%ld\t%ld\t"
                             "0\tnode%u\t%u\t90\t\n",
                             job % 7, job, job, job % 7, job, s, s, user, group, cls, static_cast<unsigned>(rng() % 100),
                             queued, queued + 10, queued + 100, static_cast<unsigned>(rng() % 64),
                             static_cast<unsigned>(rng() % 1000));
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

struct Cleanup {
    ~Cleanup() { std::remove(history_file().c_str()); }
} cleanup;

void summarise(unsigned sections) {
    const time_t times[4] = {0, 0, 0, 0};
    oxsummary(history_file().c_str(), ox_summary_format, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, kSummaryResource, sections, times, 210, 0);
    display_lists();
}

void BM_Summary(benchmark::State& state) {
    const unsigned sections = static_cast<unsigned>(state.range(0));
    history_file();
    // The report goes to /dev/null: the figures are the reading and gathering.
    static Printer* quiet = [] {
        auto* sink = new PrinterToFile();
        sink->open("/dev/null");
        return new Printer(sink, 1);
    }();
    Printer::setDefPrinter(quiet);
    for (auto _ : state) summarise(sections);
    state.SetItemsProcessed(state.iterations() * 1000000);
    state.counters["peak_MB"] = child_peak_mb([&] { summarise(sections); });
}
// 15: user, group, class, account (the default); 224: day, week, month.
BENCHMARK(BM_Summary)->Arg(15)->Arg(224)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
