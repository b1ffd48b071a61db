// oxq end to end over 100,000 queued steps (OX_BENCH_STEPS): a real Oxbar_negotiator, schedd and startd;
// OX_BENCH_SUBMITTERS callers of ox_submit_xtnd submit one-step jobs held by their user (so that they stay
// queued), and once the central manager has filed them all:
//   - BM_OxqEndToEnd runs the real oxq program (its listing to /dev/null): wall time, its peak resident
//     memory, and how much the central manager's own peak grew while it answered;
//   - BM_OxqQueryShare times OxQueryJobs::getObjs in this process: the central manager's share, the
//     transfer and the decoding, without the formatting (bench/oxq_bench.cpp times the client's share).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "client/OxSubmit.h"
#include "integration/PeerCluster.h"
#include "job/Job.h"
#include "log/OxError.h"

namespace {

const int kSubmitters = std::getenv("OX_BENCH_SUBMITTERS") ? std::atoi(std::getenv("OX_BENCH_SUBMITTERS")) : 16;
const int kSteps = std::getenv("OX_BENCH_STEPS") ? std::atoi(std::getenv("OX_BENCH_STEPS")) : 100000;

const char* const kJobText =
    "#!/bin/sh\n#OX job_name = queued\n#OX class = small\n#OX hold = user\n#OX output = /dev/null\necho run\n";

struct Munge {
    Munge() {
        if (const char* s = std::getenv("OX_TEST_MUNGE_SOCKET"); s && *s) return;
        dir = std::string(OX_BINARY_DIR) + "/bench-munge";
        const std::string cmd = std::string(OX_SOURCE_DIR) + "/scripts/test-munged start " + dir;
        if (std::system(cmd.c_str()) != 0) return;
        ::setenv("OX_TEST_MUNGE_SOCKET", (dir + "/munge.socket").c_str(), 1);
    }
    ~Munge() {
        if (!dir.empty()) std::system((std::string(OX_SOURCE_DIR) + "/scripts/test-munged stop " + dir).c_str());
    }
    std::string dir;
};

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

// VmHWM of a process in megabytes.
double peak_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// Resets a process's VmHWM to its current resident size.
void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The cluster with its steps filed, made once for every benchmark of the run.
struct Queued {
    Queued() {
        cluster.set("SCHEDD_DEBUG", "").set("STARTD_DEBUG", "").set("CM_DEBUG", "0x8000");
        cluster.writeCentralManager();
        cm = cluster.negotiator();
        cm->start();
        cluster.setCentralManagerPorts(cm->boundPort("Oxbar_negotiator_collector"), cm->boundPort("Oxbar_negotiator"));
        cluster.writePeers();
        schedd = cluster.schedd();
        schedd->start();
        startd = cluster.startd();
        startd->start();
        if (!schedd->waitFor("Got EnableNegotiatorQueue order")) return;
        ::setenv("OXBAR_CFG", (cluster.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        ApiProcess::create(1);
        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kSubmitters; ++t) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < kSteps) {
                    JobManagement* jm = nullptr;
                    Job* job = nullptr;
                    OxError* error = nullptr;
                    if (ox_submit_xtnd("queued.cmd", &jm, &job, nullptr, nullptr, kSubmitJobVersion, kJobText, &error,
                                       0) != 0)
                        ++failed;
                    delete error;
                    if (job) job->rel_ref("JobManagement");
                    delete jm;
                }
            });
        }
        for (auto& t : threads) t.join();
        std::streamoff offset = 0;
        int filed = 0;
        ready = !failed && DaemonProcess::wait_until(
                               [&] {
                                   return (filed += count_new(cluster.file("NegotiatorLog"), " added to jobpath.",
                                                              offset)) >= kSteps;
                               },
                               900000);
    }
    ~Queued() {
        for (auto* d : {schedd.get(), startd.get(), cm.get()})
            if (d) d->signal(SIGTERM);
    }
    PeerCluster cluster;
    std::unique_ptr<DaemonProcess> cm, schedd, startd;
    bool ready = false;
};

Queued& queued() {
    static Munge munge;
    static Queued q;
    return q;
}

void BM_OxqEndToEnd(benchmark::State& state) {
    Queued& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    // OX_BENCH_OXQ: another oxq program to run (an earlier build, for measuring in pairs).
    const std::string oxq = std::getenv("OX_BENCH_OXQ") ? std::string(std::getenv("OX_BENCH_OXQ"))
                                                        : std::string(OX_BINARY_DIR) + "/commands/oxq";
    const std::string cfg = "OXBAR_CFG=" + q.cluster.localFolder() + "/Oxbar.cfg";
    double oxq_peak = 0, cm_growth = 0;
    for (auto _ : state) {
        const double cm_before = (reset_peak(q.cm->pid()), peak_mb(q.cm->pid()));
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = ::open("/dev/null", O_WRONLY);
            ::dup2(out, 1);
            char* argv[] = {const_cast<char*>("oxq"), nullptr};
            char* envp[] = {const_cast<char*>(cfg.c_str()), nullptr};
            ::execve(oxq.c_str(), argv, envp);
            ::_exit(127);
        }
        int st = 0;
        rusage ru{};
        wait4(pid, &st, 0, &ru);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("oxq failed");
            return;
        }
        oxq_peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
        cm_growth = peak_mb(q.cm->pid()) - cm_before;
    }
    state.counters["steps"] = kSteps;
    state.counters["oxq_peak_mb"] = oxq_peak;
    state.counters["cm_peak_growth_mb"] = cm_growth;
}
BENCHMARK(BM_OxqEndToEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_OxqQueryShare(benchmark::State& state) {
    Queued& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    int count = 0;
    for (auto _ : state) {
        OxQueryJobs query;
        query.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
        int status = 0;
        Job* first = query.getObjs(OX_CM, nullptr, &count, &status);
        if (!first || count < kSteps) {
            state.SkipWithError("the answer was not whole");
            return;
        }
        query.freeObjs();
    }
    state.counters["jobs"] = count;
}
BENCHMARK(BM_OxqQueryShare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
