// The central manager's share of oxq over 100,000 queued steps (OX_BENCH_STEPS): the QueryJobs handler of a
// configured daemon, whose steps were filed as arrival files them, answering a QUERY_ALL request with the
// standard listing's field codes into memory; with the daemon's peak resident memory growth while it answers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/ArrivalTestUtil.h"
#include "cm/CmTestConfig.h"
#include "cm/ScheddTestUtil.h"
#include "cm/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/transactions/QueryCmd.h"
#include "config/OxConfig.h"
#include "net/CommandDriver.h"
#include "stream/OxStream.h"

namespace {

// Runs a central manager inside the benchmark process and sends it one encoded query per pass,
// with no socket between. FiledDaemon configures the daemon from a temporary directory and takes
// generated jobs through the daemon's own decoding and filing calls. request_bytes encodes the
// query once, and the benchmark hands those bytes to CommandDriver through a memory stream that
// also collects the answer. Time, answer size and memory growth all come from that one call.
const int kSteps = std::getenv("OX_BENCH_STEPS") ? std::atoi(std::getenv("OX_BENCH_STEPS")) : 100000;

std::string this_host() {
    // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// A configured daemon whose schedd (this host) has filed kSteps one-step jobs.
struct FiledDaemon {
    FiledDaemon() : config(dir) {
        config.set("CM_DEBUG", "").set("CENTRAL_MANAGER_LIST", this_host());
        config.admin("          schedd_host = true\n          class = small(2) large(1)\n");
        config.write();
        daemon = std::make_unique<cm>();
        std::string d = dir.path();
        // argv needs writable char pointers, hence the arrays and the local copy of the path; the
        // closing null isn't counted in the 3.
        char prog[] = "Oxbar_negotiator";
        char opt[] = "-C";
        char* argv[] = {prog, opt, d.data(), nullptr};
        daemon->allocateConfig();
        daemon->initialize(3, argv);
        string err;
        if (daemon->readConfiguration(&err) != 0) return;
        daemon->config();
        schedd = static_cast<cmMachine*>(Machine::get_machine(this_host().c_str()));
        schedd->setQueue(kScheddQueue, new RecordingQueue(schedd));
        schedd->lock().p();
        schedd->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected | cmMachine::kReported, true);
        schedd->lock().v();
        // Job lists of 1,000 jobs, as a schedd sends them.
        constexpr int kList = 1000;
        // With 2,500 steps the lists are 1 to 1000, 1001 to 2000 and 2001 to 2500; the second test
        // in the inner loop cuts the last one short.
        for (int first = 1; first <= kSteps; first += kList) {
            std::vector<Job*> list;
            for (int n = first; n < first + kList && n <= kSteps; ++n)
                list.push_back(make_test_job(this_host(), n, {TestStep{}}, "user" + std::to_string(n % 50)));
            std::vector<char> bytes = job_list_bytes(std::move(list));
            OxMemoryStream r(bytes.data(), bytes.size());
            Vector<cmJob*> jobs(0, 5);
            // Any result but 1 ends the filing with ok still false, and the benchmark then reports
            // an error instead of timing a partial queue.
            if (daemon->receive_steps(r, jobs, 7) != 1) return;
            SemaphoreConfig& lock = OxConfig::config_lock();
            lock.pr();
            daemon->lockQueues("bench");
            daemon->process_received_steps(jobs);
            daemon->unlockQueues("bench");
            lock.v();
            // Drops the references handed over with the jobs; the tag is the signature of
            // receive_steps, not "bench".
            for (int i = 0; i < jobs.size(); ++i)
                jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
        }
        ok = true;
    }
    // Members are built in this order: config takes dir, so dir comes first, and the daemon is
    // destroyed before both.
    CmTestDir dir;
    CmTestConfig config;
    std::unique_ptr<cm> daemon;
    cmMachine* schedd = nullptr;
    bool ok = false;
};

// oxq's request: every step, with the standard listing's field codes.
std::vector<char> request_bytes() {
    // Written out by hand, while oxq_bench.cpp gets its codes from
    // oxq::add_standard_specifications; a change there doesn't reach this list.
    static const int kSpecs[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004, 42003,
                                 40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086, 40087, 40088,
                                 40097, 40089, 40090, 42061, 42062, 42063, 42064, 42065, 42066, 42073};
    auto* parms = new QueryParms(0);
    parms->get_ref("bench");
    parms->query_flags_ = QUERY_ALL;
    for (int s : kSpecs) parms->specifications_.insert(s);
    OxMemoryStream w;
    w.route(*static_cast<Element*>(parms));
    w.endofrecord(TRUE);
    parms->rel_ref("bench");
    return w.bytes();
}

void BM_OxqCentralManagerShare(benchmark::State& state) {
    // Static, so the steps are filed on the first call, before timing starts, and later calls
    // reuse the daemon.
    static FiledDaemon filed;
    if (!filed.ok) return state.SkipWithError("the steps were not filed");
    const std::vector<char> request = request_bytes();
    PeerIdentity peer;
    // A memory stream has no connection to take an identity from, so the request is given the
    // running user's.
    peer.authenticated = true;
    peer.userName = CmTestConfig::user().c_str();
    peer.uid = ::getuid();
    size_t bytes = 0;
    double growth = 0;
    for (auto _ : state) {
        // On Linux, writing 5 here resets the peak resident size to the current one. The temporary
        // stream closes at the end of the statement, so the reset is done before VmRSS is read.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kb("VmRSS:");
        OxMemoryStream r(request.data(), request.size());
        r.setPeerIdentity(peer);
        r.setRouteFlag(31);
        CommandDriver<QueryJobs>::run(r, nullptr, nullptr);
        bytes = r.bytes().size();
        // In kB before the division: 204,800 before and a peak of 256,000 give 50 MB. Each pass
        // overwrites the value, so the counter shows the last one.
        growth = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
    }
    state.counters["steps"] = kSteps;
    state.counters["answer_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["peak_growth_mb"] = growth;
}
BENCHMARK(BM_OxqCentralManagerShare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
