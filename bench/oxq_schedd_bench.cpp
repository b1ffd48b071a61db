// oxq -x and oxq -s end to end over 100,000 queued steps (OX_BENCH_STEPS): a real Oxbar_negotiator, schedd
// and startd; OX_BENCH_SUBMITTERS callers of ox_submit_xtnd submit one-step jobs held by their user, and once
// the central manager has filed them all:
//   - BM_OxqSchedd runs the real `oxq -x` (its listing to /dev/null) against the one schedd that holds them:
//     wall time, its peak resident memory, and how much the schedd's own peak grew while it answered;
//   - BM_OxqDiagnosis runs the real `oxq -s` with 1,000 named steps (OX_BENCH_NAMED): wall time, its peak, and
//     the central manager's peak growth.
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
#include "commands/Oxq.h"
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
    std::string host = host_name();
    bool ready = false;
};

Queued& queued() {
    static Munge munge;
    static Queued q;
    return q;
}

// Runs the real oxq with words (output to /dev/null); its wall time into the state, its peak and the peak growth
// of the daemon that answered into the counters. False (with the error set) when oxq failed.
bool run_oxq(benchmark::State& state, Queued& q, DaemonProcess& daemon, std::vector<std::string> words,
             double& peak, double& growth, const std::string& outPath = "/dev/null") {
    const std::string oxq = std::string(OX_BINARY_DIR) + "/commands/oxq";
    const std::string cfg = "OXBAR_CFG=" + q.cluster.localFolder() + "/Oxbar.cfg";
    const double before = (reset_peak(daemon.pid()), peak_mb(daemon.pid()));
    std::vector<char*> argv{const_cast<char*>("oxq")};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        char* envp[] = {const_cast<char*>(cfg.c_str()), nullptr};
        ::execve(oxq.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        state.SkipWithError("oxq failed");
        return false;
    }
    peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
    growth = peak_mb(daemon.pid()) - before;
    return true;
}

void BM_OxqSchedd(benchmark::State& state) {
    Queued& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    double peak = 0, growth = 0;
    for (auto _ : state)
        if (!run_oxq(state, q, *q.schedd, {"-x"}, peak, growth)) return;
    state.counters["jobs"] = kSteps;
    state.counters["oxq_peak_mb"] = peak;
    state.counters["schedd_peak_growth_mb"] = growth;
}
BENCHMARK(BM_OxqSchedd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The schedd's share with the transfer and the decoding of every job, as oxq -x asks (the standard form's
// field codes), without the listing.
void BM_OxqScheddQueryShare(benchmark::State& state) {
    Queued& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    int decoded = 0;
    for (auto _ : state) {
        OxQueryJobs query;
        query.setHandOver(true);
        query.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
        oxq::add_standard_specifications(query.specifications(), false);
        int count = 0, status = 0;
        decoded = 0;
        for (Job* job = query.getObjs(OX_SCHEDD, q.host.c_str(), &count, &status); job; job = query.nextObj())
            ++decoded;
        if (decoded < kSteps) {
            state.SkipWithError("the answer was not whole");
            return;
        }
    }
    state.counters["jobs"] = decoded;
}
BENCHMARK(BM_OxqScheddQueryShare)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OxqDiagnosis(benchmark::State& state) {
    Queued& q = queued();
    if (!q.ready) {
        state.SkipWithError("the steps were not filed");
        return;
    }
    const int named = std::getenv("OX_BENCH_NAMED") ? std::atoi(std::getenv("OX_BENCH_NAMED")) : 1000;
    std::vector<std::string> words{"-s"};
    for (int i = 1; i <= named && i <= kSteps; ++i) words.push_back(q.host + "." + std::to_string(i) + ".0");
    double peak = 0, growth = 0;
    const std::string out = q.cluster.file("diagnosis.out");
    for (auto _ : state)
        if (!run_oxq(state, q, *q.cm, words, peak, growth, out)) return;
    // Every named step was diagnosed.
    if (DaemonProcess::count_in(DaemonProcess::read_file(out), "===== EVALUATIONS FOR JOB STEP ") != named)
        state.SkipWithError("not every named step was diagnosed");
    state.counters["steps"] = named;
    state.counters["oxq_peak_mb"] = peak;
    state.counters["cm_peak_growth_mb"] = growth;
}
BENCHMARK(BM_OxqDiagnosis)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
