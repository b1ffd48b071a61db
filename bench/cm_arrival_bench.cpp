// The central manager's filing alone: one JobNew list decoded (receive_steps) and filed
// (process_received_steps) into the trees and queues, on one thread. The rate is steps per second. The list
// holds one-step jobs (jobnew_filing) or one job of many steps (jobnew_filing_one_job: the steps of a job
// are filed one after another against the same user's queue, the case of a large job).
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
#include "cm/records/cmMachine.h"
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

// Ends the list's record with an integer element: the end of the list, or its continuation in the next.
void end_record(OxMemoryStream& w, int value) {
    Element* end = Element::allocate_int(value);
    w.route(end);
    Element::discard(end);
    w.endofrecord(TRUE);
}

// One JobNew list of n jobs of perJob steps each, numbered from first; as a schedd sends it, a new record
// every 1000 jobs (one record is at most the stream's record bound).
std::vector<char> job_list(const std::string& host, int first, int n, int perJob) {
    OxMemoryStream w;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && i % 1000 == 0) end_record(w, kJobListContinues);
        Job* job = Job::allocate();
        job->get_ref("bench");
        job->queue_date_ = 1700000000 + i;
        job->credential()->owner_ = "alice";
        for (int k = 0; k < perJob; ++k) {
            Step* s = Step::allocate();
            s->number_ = k;
            s->stepVars()->class_name_ = "small";
            job->stepList().addStep(s);
        }
        job->setId(host.c_str(), first + i);
        Element* e = job;
        w.route(e);
        job->rel_ref("bench");
    }
    end_record(w, 1);
    return w.bytes();
}

// Files jobs of perJob steps, state.range(0) steps in all.
void file_jobs(benchmark::State& state, int perJob) {
    const int steps = int(state.range(0));
    const std::string host = this_host();
    // The machine records outlive each daemon and keep its schedd's steps: no job number is used twice.
    static int first = 1;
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
        const std::vector<char> bytes = job_list(host, first, steps / perJob, perJob);
        first += steps / perJob;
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
        if (whole != 1 || daemon->queues().global_steppath.count() != steps)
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

void jobnew_filing(benchmark::State& state) { file_jobs(state, 1); }
void jobnew_filing_one_job(benchmark::State& state) { file_jobs(state, int(state.range(0))); }

}  // namespace

BENCHMARK(jobnew_filing)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(jobnew_filing_one_job)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
