// Manager fail-over end to end, with the two masters of the fail-over test (cm1 primary, cm2 alternate with
// the schedd and the startd; heartbeat 2 s, time-out 1):
// - BM_FailoverTakeOver: ten kills of cm1's master and central manager: the time from the SIGKILL to cm2's
//   master starting its central manager ("will become an active central manager" in its log), and to that
//   central manager answering oxstatus; median and worst. cm1 is restarted (and cm2 back in stand-by)
//   between kills.
// - BM_FailoverRefiling: 20,000 idle jobs queued at the schedd (OX_BENCH_JOBS), filed by cm1's central
//   manager; after the kill, the time from cm2's take-over until its central manager has filed them all
//   (each job counted once). A take-over of the live primary before the kill spoils the run: it is reported,
//   not measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "BenchMunge.h"
#include "BenchSubmit.h"
#include "client/ApiProcess.h"
#include "integration/FailoverCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int oxstatus(FailoverCluster& cluster, FailoverCluster::Machine& m) {
    CommandRun run(cluster.work(), std::string(OX_BINARY_DIR) + "/commands/oxstatus", {});
    run.env("OXBAR_CFG", m.file("Oxbar.cfg")).env("TMPDIR", cluster.work());
    return run.run(20000);
}

// The jobs a central manager's log says it filed ("Job <id> added to jobpath."), each counted once (a job
// filed again after a hand-back is the same job), read on from where the last call stopped.
class Filed {
public:
    explicit Filed(std::string log) : log_(std::move(log)) {}
    int count() {
        std::ifstream in(log_, std::ios::binary);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;
            offset_ += static_cast<std::streamoff>(line.size() + 1);
            const size_t at = line.find("Job ");
            const size_t end = line.find(" added to jobpath.");
            if (at != std::string::npos && end != std::string::npos && end > at)
                ids_.insert(line.substr(at + 4, end - at - 4));
        }
        return static_cast<int>(ids_.size());
    }

private:
    std::string log_;
    std::streamoff offset_ = 0;
    std::set<std::string> ids_;
};

void BM_FailoverTakeOver(benchmark::State& state) {
    static Munge munge;
    const char* socket = std::getenv("OX_TEST_MUNGE_SOCKET");
    for (auto _ : state) {
        FailoverCluster cluster;
        cluster.setMunge(socket ? socket : "");
        cluster.write();
        std::string why;
        if (!cluster.startBoth(&why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        std::vector<double> started, answered;
        const int kills = 10;
        std::string failure;
        for (int k = 0; k < kills && failure.empty(); ++k) {
            const std::string line = "Alternate central manager cm2 will become an active central manager\n";
            const std::string round = "kill " + std::to_string(k + 1) + ": ";
            const auto t = Clock::now();
            if (!cluster.killPrimary()) {
                failure = round + "no central manager pid on cm1";
                break;
            }
            if (!cluster.cm2().waitLog(line, k + 1, 60000)) {
                failure = round + "no take-over";
                break;
            }
            started.push_back(ms_since(t));
            if (!DaemonProcess::wait_until([&] { return oxstatus(cluster, cluster.cm2()) == 0; }, 60000)) {
                failure = round + "cm2's central manager does not answer";
                break;
            }
            answered.push_back(ms_since(t));
            // cm1 back; cm2 back in stand-by, its central manager gone; cm1's answers.
            const int before = DaemonProcess::count_in(cluster.cm1().log(), "Oxbar_negotiator started, pid = ");
            cluster.start(cluster.cm1());
            if (!cluster.cm2().waitLog("will return to stand-by state\n", k + 1, 60000)) {
                failure = round + "cm2 stays active";
                break;
            }
            const pid_t cm2_cm = cluster.cm2().daemonPid("Oxbar_negotiator");
            DaemonProcess::wait_until([&] { return cm2_cm > 0 && ::kill(cm2_cm, 0) != 0; }, 30000);
            if (!DaemonProcess::wait_until(
                    [&] {
                        return DaemonProcess::count_in(cluster.cm1().log(), "Oxbar_negotiator started, pid = ") >
                                   before &&
                               oxstatus(cluster, cluster.cm1()) == 0;
                    },
                    60000))
                failure = round + "cm1's central manager does not answer";
        }
        if (!failure.empty()) {
            failure += "\n" + cluster.cm2().log().substr(cluster.cm2().log().size() > 4000 ? cluster.cm2().log().size() - 4000 : 0);
            state.SkipWithError(failure.c_str());
            break;
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        state.counters["start_median_ms"] = median(started);
        state.counters["start_worst_ms"] = *std::max_element(started.begin(), started.end());
        state.counters["answer_median_ms"] = median(answered);
        state.counters["answer_worst_ms"] = *std::max_element(answered.begin(), answered.end());
        state.SetIterationTime(median(answered) / 1000.0);
    }
}

void BM_FailoverRefiling(benchmark::State& state) {
    static Munge munge;
    const char* socket = std::getenv("OX_TEST_MUNGE_SOCKET");
    const int jobs = std::getenv("OX_BENCH_JOBS") ? std::atoi(std::getenv("OX_BENCH_JOBS")) : 20000;
    const char* const text =
        "#!/bin/sh\n#OX class = small\n#OX requirements = (Memory > 99999999)\n#OX output = /dev/null\necho run\n";
    for (auto _ : state) {
        FailoverCluster cluster;
        cluster.setMunge(socket ? socket : "");
        // Filing logged (" added to jobpath."), nothing else.
        cluster.set("CM_DEBUG", "0x8000");
        cluster.set("SCHEDD_DEBUG", "");
        cluster.set("STARTD_DEBUG", "");
        cluster.write();
        std::string why;
        if (!cluster.startBoth(&why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        ::setenv("OXBAR_CFG", cluster.cm2().file("Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        ApiProcess::create(1);
        const auto submitted = Clock::now();
        const int failed = submit_jobs("idle.cmd", text, jobs, 16);
        Filed filed1(cluster.cm1().file("NegotiatorLog"));
        const bool all1 = !failed && DaemonProcess::wait_until([&] { return filed1.count() >= jobs; }, 300000);
        const double submit_s = ms_since(submitted) / 1000.0;
        const std::string up = "Alternate central manager cm2 will become an active central manager\n";
        std::string spoiled;
        if (failed)
            spoiled = std::to_string(failed) + " submissions failed";
        else if (!all1)
            spoiled = "cm1 filed " + std::to_string(filed1.count()) + " of " + std::to_string(jobs) + " jobs in 300 s";
        else if (DaemonProcess::count_in(cluster.cm2().log(), up) > 0)
            spoiled = "cm2 took over from the live primary while the jobs were submitted";
        if (!spoiled.empty()) {
            state.SkipWithError(spoiled.c_str());
            break;
        }
        if (!cluster.killPrimary() || !cluster.cm2().waitLog(up, 1, 60000)) {
            state.SkipWithError("no take-over");
            break;
        }
        const auto t = Clock::now();
        Filed filed2(cluster.cm2().file("NegotiatorLog"));
        if (!DaemonProcess::wait_until([&] { return filed2.count() >= jobs; }, 120000)) {
            const std::string text2 =
                "cm2 filed " + std::to_string(filed2.count()) + " of " + std::to_string(jobs) + " jobs in 120 s";
            state.SkipWithError(text2.c_str());
            break;
        }
        const double seconds = ms_since(t) / 1000.0;
        if (std::getenv("OX_BENCH_DUMP"))
            std::fprintf(stderr, "==== cm2 master\n%s\n==== cm2 schedd\n%s\n==== cm2 central manager\n%s\n",
                         cluster.cm2().log().c_str(), cluster.cm2().scheddLog().c_str(), cluster.cm2().cmLog().c_str());
        state.SetIterationTime(seconds);
        state.counters["refiled_s"] = seconds;
        state.counters["submitted_and_filed_s"] = submit_s;
    }
}

BENCHMARK(BM_FailoverTakeOver)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FailoverRefiling)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
