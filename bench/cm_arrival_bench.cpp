// The central manager's filing alone: one JobNew list of one-step jobs decoded (receive_steps) and filed
// (process_received_steps) into the trees and queues, on one thread. The rate is steps per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CmBench.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/SemaphoreConfig.h"

namespace {

std::string this_host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// A private folder with the daemon's three files: this host a schedd machine offering class "small".
class BenchFolder {
  public:
    BenchFolder() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/cm-arrival-bench-XXXXXX";
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
        write("Oxbar.cfg",
              "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        write("Oxbar_config", "COMM = " + path_ + "/comm\nLOG = " + path_ + "\nADMIN_FILE = " + path_ +
                                  "/Oxbar_admin\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                  "MASTER_STREAM_PORT = 0\nCM_DEBUG = \nCM_LOG = " +
                                  path_ + "/NegotiatorLog\n");
        write("Oxbar_admin", this_host() +
                                 ": type = machine\n          schedd_host = true\n"
                                 "          class = small(2)\n");
    }
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(path_ + "/" + name) << text;
    }
    std::string path_;
};

// One JobNew list of n one-step jobs numbered from first.
std::vector<char> job_list(const std::string& host, int first, int n) {
    OxMemoryStream w;
    for (int i = 0; i < n; ++i) {
        Job* job = Job::allocate();
        job->get_ref("bench");
        job->queue_date_ = 1700000000 + i;
        job->credential()->owner_ = "alice";
        Step* s = Step::allocate();
        s->stepVars()->class_name_ = "small";
        job->stepList().addStep(s);
        job->setId(host.c_str(), first + i);
        Element* e = job;
        w.route(e);
        job->rel_ref("bench");
    }
    Element* end = Element::allocate_int(1);
    w.route(end);
    Element::discard(end);
    w.endofrecord(TRUE);
    return w.bytes();
}

void jobnew_filing(benchmark::State& state) {
    const int steps = int(state.range(0));
    const std::string host = this_host();
    int first = 1;
    for (auto _ : state) {
        state.PauseTiming();
        BenchFolder folder;
        auto daemon = std::make_unique<cm>();
        init_bench_cm(*daemon, folder.path());
        string err;
        if (daemon->readConfiguration(&err) != 0) {
            state.SkipWithError(err.c_str());
            return;
        }
        daemon->config();
        auto* schedd = static_cast<cmMachine*>(Machine::get_machine(host.c_str()));
        schedd->lock().p();
        schedd->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected, true);
        schedd->lock().v();
        const std::vector<char> bytes = job_list(host, first, steps);
        first += steps;
        SemaphoreConfig* config = SemaphoreConfig::process_lock();
        if (config) config->pr();
        state.ResumeTiming();

        OxMemoryStream r(bytes.data(), bytes.size());
        Vector<cmJob*> jobs(0, 5);
        const int whole = daemon->receive_steps(r, jobs, 7);
        daemon->lockQueues("bench");
        daemon->process_received_steps(jobs);
        daemon->unlockQueues("bench");

        state.PauseTiming();
        if (whole != 1 || daemon->global_steppath.count() != steps)
            state.SkipWithError("not every step was filed");
        for (int i = 0; i < jobs.size(); ++i)
            jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
        jobs.clear();
        if (config) config->v();
        schedd->rel_ref("bench");
        daemon.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * steps);
}

}  // namespace

BENCHMARK(jobnew_filing)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
