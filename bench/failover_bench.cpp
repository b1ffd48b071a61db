// Manager fail-over end to end, with the two masters of the fail-over test (cm1 primary, cm2 alternate with
// the schedd and the startd; heartbeat 2 s, time-out 1):
// - BM_FailoverTakeOver: ten kills of cm1's master and central manager: the time from the SIGKILL to cm2's
//   master starting its central manager ("will become an active central manager" in its log), and to that
//   central manager answering oxstatus; median and worst. cm1 is restarted (and cm2 back in stand-by)
//   between kills.
// - BM_FailoverRefiling: 20,000 idle jobs queued at the schedd (OX_BENCH_JOBS), filed by cm1's central
//   manager; after the kill, the time from cm2's take-over until its central manager has filed them all
//   (with T = 3H: the submissions keep munged busy long enough to hold heartbeats up past T = H).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "BenchMunge.h"
#include "client/ApiProcess.h"
#include "client/OxSubmit.h"
#include "integration/FailoverCluster.h"
#include "log/OxError.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int oxstatus(FailoverCluster& cluster, FailoverCluster::Machine& m) {
    CommandRun run(cluster.work(), std::string(OX_BINARY_DIR) + "/commands/oxstatus", {});
    run.env("OXBAR_CFG", m.file("Oxbar.cfg")).env("TMPDIR", cluster.work());
    return run.run(20000);
}

// Lines holding text in a file, counted from offset on (which moves past what was read).
int count_new(const std::string& path, const std::string& text, std::streamoff& offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (in.eof()) break;
        offset += static_cast<std::streamoff>(line.size() + 1);
        n += line.find(text) != std::string::npos;
    }
    return n;
}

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
        // Filing logged (" added to jobpath."), nothing else. The 20,000 submissions keep munged busy for
        // seconds at a time: T = 3H, so that the live primary is not taken over while they are filed.
        cluster.set("CM_DEBUG", "0x8000");
        cluster.set("CENTRAL_MANAGER_TIMEOUT", "3");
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
        std::atomic<int> next{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                while (next.fetch_add(1) < jobs) {
                    JobManagement* jm = nullptr;
                    Job* job = nullptr;
                    OxError* error = nullptr;
                    if (ox_submit_xtnd("idle.cmd", &jm, &job, nullptr, nullptr, kSubmitJobVersion, text, &error, 0) != 0)
                        ++failed;
                    delete error;
                    if (job) job->rel_ref("JobManagement");
                    delete jm;
                }
            });
        for (auto& t : threads) t.join();
        std::streamoff off1 = 0;
        int filed1 = 0;
        if (failed || !DaemonProcess::wait_until(
                          [&] {
                              return (filed1 += count_new(cluster.cm1().file("NegotiatorLog"), " added to jobpath.",
                                                          off1)) >= jobs;
                          },
                          600000)) {
            state.SkipWithError("cm1 did not file every job");
            break;
        }
        if (!cluster.killPrimary() ||
            !cluster.cm2().waitLog("Alternate central manager cm2 will become an active central manager\n", 1, 60000)) {
            state.SkipWithError("no take-over");
            break;
        }
        const auto t = Clock::now();
        std::streamoff off2 = 0;
        int filed2 = 0;
        if (!DaemonProcess::wait_until(
                [&] {
                    return (filed2 += count_new(cluster.cm2().file("NegotiatorLog"), " added to jobpath.", off2)) >= jobs;
                },
                600000)) {
            state.SkipWithError("cm2 did not file every job");
            break;
        }
        const double seconds = ms_since(t) / 1000.0;
        if (std::getenv("OX_BENCH_DUMP"))
            std::fprintf(stderr, "==== cm2 master\n%s\n==== cm2 schedd\n%s\n==== cm2 central manager\n%s\n",
                         cluster.cm2().log().c_str(), cluster.cm2().scheddLog().c_str(), cluster.cm2().cmLog().c_str());
        state.SetIterationTime(seconds);
        state.counters["refiled_s"] = seconds;
    }
}

BENCHMARK(BM_FailoverTakeOver)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FailoverRefiling)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
