// End-to-end intake: 16 callers of ox_submit_xtnd submit 20,000 one-step jobs to a real Oxbar_schedd (its
// local socket), which stores each in its spool with the fsyncs kept and sends them in JobNew lists to the
// central manager: the test's fake (which takes every list) or the real one; timed until the last job is
// taken (filed, with the real one).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "BenchMunge.h"
#include "client/ApiProcess.h"
#include "client/OxSubmit.h"
#include "integration/FakeJobIntake.h"
#include "integration/PeerCluster.h"
#include "log/OxError.h"

namespace {

const int kSubmitters = std::getenv("OX_BENCH_SUBMITTERS") ? std::atoi(std::getenv("OX_BENCH_SUBMITTERS")) : 16;
int kJobs = std::getenv("OX_BENCH_JOBS") ? std::atoi(std::getenv("OX_BENCH_JOBS")) : 20000;

const char* const kJobText = "#!/bin/sh\n#OX job_name = intake\n#OX class = small\n#OX output = /dev/null\necho run\n";

// Lines of text in the file, read from offset on (which moves past what was read).
int count_new(const std::string& path, const std::string& text, std::streamoff& offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written
        offset += static_cast<std::streamoff>(line.size() + 1);
        n += line.find(text) != std::string::npos;
    }
    return n;
}

// OX_BENCH_CM=real runs the real Oxbar_negotiator (and this host's startd) and waits until it has filed
// every job ("Job ... added to jobpath."); otherwise the fake central manager takes the JobNew lists.
void BM_ScheddIntakeEndToEnd(benchmark::State& state) {
    static Munge munge;
    const char* mode = std::getenv("OX_BENCH_CM");
    const bool real = mode && std::string(mode) == "real";
    for (auto _ : state) {
        FakeCollector collector;
        FakeJobIntake intake;
        PeerCluster cluster;
        cluster.set("SCHEDD_DEBUG", "").set("STARTD_DEBUG", "").set("CM_DEBUG", "0x8000");
        std::unique_ptr<DaemonProcess> cm, startd;
        if (real) {
            cluster.writeCentralManager();
            cm = cluster.negotiator();
            cm->start();
            cluster.setCentralManagerPorts(cm->boundPort("Oxbar_negotiator_collector"),
                                           cm->boundPort("Oxbar_negotiator"));
        } else {
            cluster.setCentralManagerPorts(collector.port(), intake.port());
            cluster.writeCentralManager();
        }
        cluster.writePeers();
        std::unique_ptr<DaemonProcess> schedd = cluster.schedd();
        schedd->start();
        if (real) {
            startd = cluster.startd();
            startd->start();
        }
        const int port = schedd->boundPort("Oxbar_schedd");
        const bool up = port > 0 && (real ? schedd->waitFor("Got EnableNegotiatorQueue order")
                                          : collector.waitFor(SCHEDD_RESET) &&
                                                order_with_ack(port, ENABLE_NEGOTIATOR_QUEUE) == 1);
        if (!up) {
            state.SkipWithError("the schedd did not start");
            break;
        }
        ::setenv("OXBAR_CFG", (cluster.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
        ApiProcess::create(1);

        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kSubmitters; ++t) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < kJobs) {
                    JobManagement* jm = nullptr;
                    Job* job = nullptr;
                    OxError* error = nullptr;
                    if (ox_submit_xtnd("intake.cmd", &jm, &job, nullptr, nullptr, kSubmitJobVersion, kJobText,
                                       &error, 0) != 0)
                        ++failed;
                    delete error;
                    if (job) job->rel_ref("JobManagement");  // the caller's reference
                    delete jm;
                }
            });
        }
        for (auto& t : threads) t.join();
        bool all = false;
        if (real) {
            std::streamoff offset = 0;
            int filed = 0;
            all = DaemonProcess::wait_until(
                [&] { return (filed += count_new(cluster.file("NegotiatorLog"), " added to jobpath.", offset)) >= kJobs; },
                600000);
        } else {
            all = intake.waitForJobs(static_cast<size_t>(kJobs), 600000);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (failed || !all) {
            state.SkipWithError("jobs were refused or not received");
            break;
        }
        state.counters["jobs_per_s"] = kJobs / seconds;
        if (!real) state.counters["JobNew_lists"] = intake.lists();
        schedd->signal(SIGTERM);
        schedd->waitExit();
        if (startd) startd->signal(SIGTERM);
        if (cm) cm->signal(SIGTERM);
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

BENCHMARK(BM_ScheddIntakeEndToEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
