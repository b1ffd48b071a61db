// One hold, one cancel and one priority change of a single step named by its id, in a central manager
// holding many idle steps: the handler's whole run (decode, selection, answer, change, order queued) and,
// apart, the time the step queues ("Update Queues") are held for the change. Neither may grow with the
// queue.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CmBench.h"
#include "cm/JobCmd.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "machine/MachineQueue.h"
#include "net/UserParms.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/SemaphoreConfig.h"

namespace {

std::string this_host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Steps per owner: a priority change moves a step past the steps of its owner between its old and new place
// in the owner's order, so every queue size gives each owner as many steps and only the queue grows.
constexpr int kStepsPerUser = 100;
// Jobs per JobNew list, as a schedd sends them (one list of them all would pass the record bound).
constexpr int kJobsPerList = 10000;

// The daemon with n idle one-step jobs, kStepsPerUser per owner, filed from JobNew lists.
class Queue {
  public:
    explicit Queue(int n) {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/user-cmds-bench-XXXXXX";
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
        write("Oxbar.cfg",
              "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        write("Oxbar_config", "COMM = " + path_ + "/comm\nLOG = " + path_ + "\nADMIN_FILE = " + path_ +
                                  "/Oxbar_admin\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                  "MASTER_STREAM_PORT = 0\nCM_DEBUG = \nCM_LOG = " +
                                  path_ + "/NegotiatorLog\n");
        write("Oxbar_admin",
              host_ + ": type = machine\n          schedd_host = true\n          class = small(2)\n");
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
        config_ = SemaphoreConfig::process_lock();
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
            if (config_) config_->pr();
            OxMemoryStream r(w.bytes().data(), w.bytes().size());
            Vector<cmJob*> jobs(0, 5);
            daemon_->receive_steps(r, jobs, 7);
            daemon_->lockQueues("bench");
            daemon_->process_received_steps(jobs);
            daemon_->unlockQueues("bench");
            for (int i = 0; i < jobs.size(); ++i)
                jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
            if (config_) config_->v();
        }
        config_ = nullptr;
        filed_ = daemon_->global_steppath.count();
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    }
    ~Queue() {
        ::close(fds_[0]);
        ::close(fds_[1]);
        if (config_) config_->v();
        if (schedd_) schedd_->rel_ref("bench");
        daemon_.reset();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    int filed() const { return filed_; }
    std::string step(int i) const { return host_ + "." + std::to_string(i + 1) + ".0"; }

    static PeerIdentity root_peer() {
        PeerIdentity peer;
        peer.authenticated = true;
        peer.userName = "root";
        peer.uid = 0;
        peer.gid = 0;
        return peer;
    }
    // Runs one request of handler H with the record p from an authenticated root peer; answers the answer.
    template <typename H>
    int run(CmdParms& p) {
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        if (::write(fds_[1], w.bytes().data(), w.bytes().size()) < 0) return -2;
        OxStream s(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        s.setPeerIdentity(root_peer());
        // The connection threads serve requests holding the configuration for reading.
        SemaphoreConfig* config = SemaphoreConfig::process_lock();
        if (config) config->pr();
        auto* h = new H(s, nullptr);
        h->get_ref("bench");
        h->do_command();
        h->rel_ref("bench");
        if (config) config->v();
        char answer[64];
        return ::read(fds_[1], answer, sizeof answer) > 0 ? 0 : -2;
    }
    // The step changes of a handler alone, under "Update Queues", for the steps its selection takes.
    template <typename H, typename Prepare>
    double locked_seconds(CmdParms& p, Prepare prepare) {
        OxStream s(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        s.setPeerIdentity(root_peer());
        SemaphoreConfig* config = SemaphoreConfig::process_lock();
        if (config) config->pr();
        auto* h = new H(s, nullptr);
        h->get_ref("bench");
        h->initialize_for_usercommand(string("root"));
        h->requesterName_ = "root";
        prepare(*h);
        Vector<cmStep*> result(0, 5);
        h->scan_cmdsteplist(&result);
        const auto t0 = std::chrono::steady_clock::now();
        daemon_->lockQueues("bench");
        h->process_step_list(&result);
        daemon_->unlockQueues("bench");
        const auto t1 = std::chrono::steady_clock::now();
        h->rel_ref("bench");
        if (config) config->v();
        (void)p;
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
    SemaphoreConfig* config_ = nullptr;
    int filed_ = 0;
    int fds_[2] = {-1, -1};
};

// One queue per process: the machine records outlive a daemon, so a second daemon in the same process
// would find the first one's steps on its schedd. OX_BENCH_QUEUED sets its size (default 100,000); a
// second run with a small queue shows whether the cost grows with it.
Queue& the_queue() {
    static Queue q([] {
        const char* n = std::getenv("OX_BENCH_QUEUED");
        return n && *n ? std::atoi(n) : 100000;
    }());
    return q;
}

// A user hold and its release, one step, alternately.
void hold_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 2);
    int type = 0;
    for (auto _ : state) {
        OxHoldParms p;
        char* steps[] = {const_cast<char*>(id.c_str()), nullptr};
        setOxHoldParms(p, type, nullptr, nullptr, steps, nullptr);
        benchmark::DoNotOptimize(q.run<HoldCommand>(p));
        type = type == 0 ? 2 : 0;
    }
    state.counters["queued"] = q.filed();
}

void prio_answer(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 3);
    int value = 10;
    for (auto _ : state) {
        OxPrioParms p;
        char* steps[] = {const_cast<char*>(id.c_str()), nullptr};
        setOxPrioParms(p, 0, value, steps, nullptr);
        benchmark::DoNotOptimize(q.run<PrioCommand>(p));
        value = value == 10 ? 90 : 10;
    }
    state.counters["queued"] = q.filed();
}

// A cancel of one step, a different step each time (a cancelled step cannot be cancelled again): the first
// 400 steps, then the 400 after the middle for the locked part.
void cancel_answer(benchmark::State& state) {
    Queue& q = the_queue();
    int next = 0;
    for (auto _ : state) {
        const std::string id = q.step(next++ % q.filed());
        OxCancelParms p;
        char* steps[] = {const_cast<char*>(id.c_str()), nullptr};
        setOxCancelParms(p, nullptr, nullptr, steps, nullptr);
        benchmark::DoNotOptimize(q.run<RemoveCommand>(p));
    }
    state.counters["queued"] = q.filed();
}

// The time "Update Queues" is held for a hold (or release) of one step.
void hold_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 4);
    int type = 0;
    for (auto _ : state) {
        OxHoldParms p;
        const double s = q.locked_seconds<HoldCommand>(p, [&](HoldCommand& h) {
            h.stepList().insert(string(id.c_str()));
            h.commandType_ = type;
        });
        state.SetIterationTime(s);
        type = type == 0 ? 2 : 0;
    }
}

void prio_locked(benchmark::State& state) {
    Queue& q = the_queue();
    const std::string id = q.step(q.filed() / 5);
    int value = 10;
    for (auto _ : state) {
        OxPrioParms p;
        const double s = q.locked_seconds<PrioCommand>(p, [&](PrioCommand& h) {
            h.stepList().insert(string(id.c_str()));
            h.commandType_ = 0;
            h.commandValue_ = value;
        });
        state.SetIterationTime(s);
        value = value == 10 ? 90 : 10;
    }
}

void cancel_locked(benchmark::State& state) {
    Queue& q = the_queue();
    int next = q.filed() / 2;
    for (auto _ : state) {
        const std::string id = q.step(next++ % q.filed());
        OxCancelParms p;
        const double s = q.locked_seconds<RemoveCommand>(
            p, [&](RemoveCommand& h) { h.stepList().insert(string(id.c_str())); });
        state.SetIterationTime(s);
    }
}

}  // namespace

BENCHMARK(hold_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(hold_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(prio_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(prio_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(cancel_answer)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(cancel_locked)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
