// The oxq end-to-end benches' cluster: a real Oxbar_negotiator, schedd and startd (tests/integration's cluster
// files) with OX_BENCH_STEPS one-step jobs held by their user (so that they stay queued), submitted by
// OX_BENCH_SUBMITTERS callers of ox_submit_xtnd and all filed by the central manager; made once for every
// benchmark of the run. The target defines OX_BINARY_DIR and OX_SOURCE_DIR.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchMunge.h"
#include "BenchSubmit.h"
#include "client/ApiProcess.h"
#include "integration/PeerCluster.h"

// VmHWM of a process in megabytes.
inline double peak_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// Resets a process's VmHWM to its current resident size.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct OxqCluster {
    // defaultSteps: the job count when OX_BENCH_STEPS is unset.
    explicit OxqCluster(int defaultSteps)
        : steps(std::getenv("OX_BENCH_STEPS") ? std::atoi(std::getenv("OX_BENCH_STEPS")) : defaultSteps) {
        const int submitters = std::getenv("OX_BENCH_SUBMITTERS") ? std::atoi(std::getenv("OX_BENCH_SUBMITTERS")) : 16;
        const char* const text =
            "#!/bin/sh\n#OX job_name = queued\n#OX class = small\n#OX hold = user\n#OX output = /dev/null\necho run\n";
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
        const int failed = submit_jobs("queued.cmd", text, steps, submitters);
        std::streamoff offset = 0;
        int filed = 0;
        ready = !failed && DaemonProcess::wait_until(
                               [&] {
                                   return (filed += count_new(cluster.file("NegotiatorLog"), " added to jobpath.",
                                                              offset)) >= steps;
                               },
                               900000);
    }
    ~OxqCluster() {
        for (auto* d : {schedd.get(), startd.get(), cm.get()})
            if (d) d->signal(SIGTERM);
    }

    // The one cluster of the run (with its munged), made at the first call.
    static OxqCluster& queued(int defaultSteps) {
        static Munge munge;
        static OxqCluster q(defaultSteps);
        return q;
    }

    // Runs the real oxq with words, its listing to outPath; its wall time into the state, its peak resident
    // memory into peak and how much the answering daemon's peak grew into growth. False (with the error set
    // to failure) when oxq failed.
    bool runOxq(benchmark::State& state, DaemonProcess& daemon, std::vector<std::string> words, double& peak,
                double& growth, const std::string& outPath = "/dev/null", const char* failure = "oxq failed") {
        // OX_BENCH_OXQ: another oxq program to run (an earlier build, for measuring in pairs).
        const char* other = std::getenv("OX_BENCH_OXQ");
        const std::string oxq = other ? std::string(other) : std::string(OX_BINARY_DIR) + "/commands/oxq";
        const std::string cfg = "OXBAR_CFG=" + cluster.localFolder() + "/Oxbar.cfg";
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
            state.SkipWithError(failure);
            return false;
        }
        peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
        growth = peak_mb(daemon.pid()) - before;
        return true;
    }

    const int steps;
    PeerCluster cluster;
    std::unique_ptr<DaemonProcess> cm, schedd, startd;
    std::string host = host_name();
    bool ready = false;
};
