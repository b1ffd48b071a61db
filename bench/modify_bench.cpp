// ModifyJob of one idle step among many idle steps: the handler's whole run (decode, lookup, checks, change,
// answer, order queued) and, apart, how long "Update Queues" and the step's lock are held for the change
// (both are held over the same span: the checks and the change). Neither may grow with the queue.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CmBench.h"
#include "cm/ModifyCmd.h"
#include "cm/ScanSteps.h"
#include "cm/cm.h"
#include "cm/cmJob.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "machine/MachineQueue.h"
#include "net/ModifyParms.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/SemaphoreConfig.h"

namespace {

std::string this_host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

constexpr int kStepsPerUser = 100;
constexpr int kJobsPerList = 10000;

// The daemon with n idle one-step jobs of class small, kStepsPerUser per owner, filed from JobNew lists.
class Queue {
  public:
    explicit Queue(int n) {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/modify-bench-XXXXXX";
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
        write("Oxbar.cfg",
              "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        write("Oxbar_config", "COMM = " + path_ + "/comm\nLOG = " + path_ + "\nADMIN_FILE = " + path_ +
                                  "/Oxbar_admin\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                  "MASTER_STREAM_PORT = 0\nCM_DEBUG = \nCM_LOG = " +
                                  path_ + "/NegotiatorLog\n");
        write("Oxbar_admin",
              host_ +
                  ": type = machine\n          schedd_host = true\n          class = small(2) large(1)\n"
                  "small: type = class\nlarge: type = class\n");
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, path_);
        string err;
        if (daemon_->readConfiguration(&err) != 0) return;
        daemon_->config();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected, true);
        schedd_->setQueue(kScheddQueue, new DropQueue(schedd_));
        schedd_->lock().v();
        SemaphoreConfig* config = SemaphoreConfig::process_lock();
        const int users = n / kStepsPerUser > 0 ? n / kStepsPerUser : 1;
        for (int from = 0; from < n; from += kJobsPerList) {
            OxMemoryStream w;
            for (int i = from; i < n && i < from + kJobsPerList; ++i) {
                Job* job = Job::allocate();
                job->get_ref("bench");
                job->queue_date_ = 1700000000 + i;
                job->credential()->owner_ = ("user" + std::to_string(i % users)).c_str();
                Step* s = Step::allocate();
                s->stepVars()->class_name_ = "small";
                job->stepList().addStep(s);
                job->setId(host_.c_str(), i + 1);
                Element* e = job;
                w.route(e);
                job->rel_ref("bench");
            }
            Element* end = Element::allocate_int(1);
            w.route(end);
            Element::discard(end);
            w.endofrecord(TRUE);
            if (config) config->pr();
            OxMemoryStream r(w.bytes().data(), w.bytes().size());
            Vector<cmJob*> jobs(0, 5);
            daemon_->receive_steps(r, jobs, 7);
            daemon_->lockQueues("bench");
            daemon_->process_received_steps(jobs);
            daemon_->unlockQueues("bench");
            for (int i = 0; i < jobs.size(); ++i)
                jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
            if (config) config->v();
        }
        filed_ = daemon_->global_steppath.count();
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    }
    ~Queue() {
        ::close(fds_[0]);
        ::close(fds_[1]);
        if (schedd_) schedd_->rel_ref("bench");
        daemon_.reset();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    int filed() const { return filed_; }
    std::string step(int i) const { return host_ + "." + std::to_string(i + 1) + ".0"; }
    cm& daemon() { return *daemon_; }

    static PeerIdentity root_peer() {
        PeerIdentity peer;
        peer.authenticated = true;
        peer.userName = "root";
        return peer;
    }
    // One whole request from an authenticated root peer; 0 when an answer came.
    int run(OxModifyParms& p) {
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        if (::write(fds_[1], w.bytes().data(), w.bytes().size()) < 0) return -2;
        OxStream s(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        s.setPeerIdentity(root_peer());
        SemaphoreConfig* config = SemaphoreConfig::process_lock();
        if (config) config->pr();
        auto* h = new ModifyJobInboundTransaction(s, nullptr);
        h->get_ref("bench");
        h->do_command();
        h->rel_ref("bench");
        if (config) config->v();
        char answer[256];
        return ::read(fds_[1], answer, sizeof answer) > 0 ? 0 : -2;
    }
    // The span under "Update Queues" and the step's lock of one change (seconds).
    double locked(OxModifyParms& p, const std::string& id) {
        OxStream s(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        s.setPeerIdentity(root_peer());
        SemaphoreConfig* config = SemaphoreConfig::process_lock();
        if (config) config->pr();
        auto* h = new ModifyJobInboundTransaction(s, nullptr);
        h->get_ref("bench");
        h->initialize_for_usercommand(string("root"));
        h->requesterName_ = "root";
        cmStep* step = find_step_by_id(daemon_->global_steppath, id.c_str());
        cmJob* job = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const auto outcome = h->modify_locked(step, p, &job);
        const auto t1 = std::chrono::steady_clock::now();
        if (outcome != ModifyJobInboundTransaction::kRefused && job) job->rel_ref("ModifyJob");
        step->rel_ref(nullptr);
        h->rel_ref("bench");
        if (config) config->v();
        return std::chrono::duration<double>(t1 - t0).count();
    }

  private:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(path_ + "/" + name) << text;
    }
    std::string host_ = this_host();
    std::string path_;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    int filed_ = 0;
    int fds_[2] = {-1, -1};
};

// One queue per process (OX_BENCH_QUEUED, default 100,000); a run with a small queue shows the growth.
Queue& the_queue() {
    static Queue q([] {
        const char* n = std::getenv("OX_BENCH_QUEUED");
        return n && *n ? std::atoi(n) : 100000;
    }());
    return q;
}

// A class change (the step leaves and re-enters its queues), small and large alternately.
void class_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 2);
    bool large = true;
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_JOB_CLASS, nullptr, 0, large ? "large" : "small", id.c_str());
        benchmark::DoNotOptimize(q.run(p));
        large = !large;
    }
    state.counters["queued"] = q.filed();
}

void class_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 3);
    bool large = true;
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_JOB_CLASS, nullptr, 0, large ? "large" : "small", id.c_str());
        state.SetIterationTime(q.locked(p, id));
        large = !large;
    }
    state.counters["queued"] = q.filed();
}

// An account change: no queue work, the frame's checks alone.
void account_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 4);
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_ACCOUNT_NO, nullptr, 0, "acct-1", id.c_str());
        benchmark::DoNotOptimize(q.run(p));
    }
    state.counters["queued"] = q.filed();
}

void account_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 5);
    for (auto _ : state) {
        OxModifyParms p;
        p.get_ref("bench");
        setOxModifyParms(p, MODIFY_ACCOUNT_NO, nullptr, 0, "acct-2", id.c_str());
        state.SetIterationTime(q.locked(p, id));
    }
}

}  // namespace

BENCHMARK(class_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(class_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(account_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(account_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
