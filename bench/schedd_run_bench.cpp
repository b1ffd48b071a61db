// The schedd's run table under a burst of step reports: senders at once (the argument), each taking steps
// of one machine and reporting their StepStarted and StepEnded, every report answered once the run file
// holds it. The file is in a folder beside the build (the disk the schedd's spool is on); the table is written
// once per report when every write waits for the one before, less often when a write takes every report that
// came while the one before was on its way.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ScheddJobs.h"
#include "peers/ScheddRun.h"

namespace {

constexpr int kSteps = 256;

void BM_ScheddRunReports(benchmark::State& state) {
    const int senders = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = std::string(OX_BINARY_DIR) + "/bench-schedd-run.XXXXXX";
        if (!::mkdtemp(dir.data())) {
            state.SkipWithError("no folder");
            return;
        }
        {
            std::ofstream out(dir + "/schedd_running");
            out << "#oxbar-schedd-running 1\nseq\t1\n";
            for (int k = 1; k <= kSteps; ++k) {
                const std::string id = "h." + std::to_string(k) + ".0";
                out << "step\t" << id << "\t1700000000\t0\t-1\t0\t\t0\n"
                    << "machine\t" << id << "\tnode3\t1\t1\t0\t0\t0\t0\t0\t0\n";
            }
        }
        {
            ScheddJobs jobs;
            ScheddRun run;
            if (!jobs.open(dir.c_str(), (dir + "/history").c_str()) ||
                !run.open(nullptr, &jobs, dir.c_str(), "h", "oxbar", "/bin/true")) {
                state.SkipWithError("cannot open the spool");
                return;
            }
            std::atomic<int> next{1};
            state.ResumeTiming();
            std::vector<std::thread> threads;
            for (int t = 0; t < senders; ++t) {
                threads.emplace_back([&] {
                    const int64_t usage[4] = {1, 0, 0, 0};
                    for (int k = next++; k <= kSteps; k = next++) {
                        const string id = ("h." + std::to_string(k) + ".0").c_str();
                        run.stepStarted(id, "node3", 1);
                        run.stepEnded(id, "node3", 0, usage, 0);
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            state.PauseTiming();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kSteps);
}
BENCHMARK(BM_ScheddRunReports)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
