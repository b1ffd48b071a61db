// Machine monitoring and the server list: one monitoring pass and one server-list rebuild over 512 and
// 4,096 machines of a configured central manager.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CmBench.h"
#include "cm/cm.h"
#include "cm/records/cmStep.h"
#include "machine/MachineQueue.h"
#include "net/TransAction.h"
#include "thread/Clock.h"
#include "thread/Thread.h"

namespace {

// A start operation that never starts a thread: the server-list changes then wait for the calling
// thread, which applies them one after the other (what is measured is the change, not thread creation).
class NoThreads : public Thread {
  public:
    NoThreads() : Thread("no threads") {}
    int do_start(ThreadAttrs&, void (*)(void*), void*, int, const char*) override { return -EAGAIN; }
    int do_start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, const char*) override {
        return -EAGAIN;
    }
};

// A central manager configured with n machines (stanzas and registry records), a schedd machine whose
// schedd is up, and two steps placed on every machine.
class Cluster {
  public:
    explicit Cluster(int n) : n_(n) {
        char tmpl[] = "/tmp/oxbar-bench-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        const passwd* pw = getpwuid(getuid());
        const group* gr = getgrgid(getgid());
        write("Oxbar.cfg", std::string("OxbarUserid = ") + (pw ? pw->pw_name : "root") +
                               "\nOxbarGroupid = " + (gr ? gr->gr_name : "root") +
                               "\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        write("Oxbar_config", "COMM = " + dir_ + "/comm\nLOG = " + dir_ + "\nADMIN_FILE = " + dir_ +
                                  "/Oxbar_admin\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                  "MASTER_STREAM_PORT = 0\nCM_DEBUG = \nCM_LOG = " +
                                  dir_ + "/NegotiatorLog\n");
        std::string admin;
        for (int i = 0; i < n; ++i) admin += name(i) + ": type = machine\n";
        admin += scheddName() + ": type = machine\n";
        write("Oxbar_admin", admin);

        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, dir_);
        string err;
        ok_ = daemon_->readConfiguration(&err) == 0;
        if (!ok_) return;
        daemon_->config();
        daemon_->machines().monitorMachines.stop();

        schedd_ = static_cast<cmMachine*>(Machine::get_machine(scheddName().c_str()));
        schedd_->setQueue(kScheddQueue, new DropQueue(schedd_, "dropping queue"));
        for (int i = 0; i < n; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine(name(i).c_str()));
            m->setQueue(kStartdQueue, new DropQueue(m, "dropping queue"));
            m->setQueue(kScheddQueue, new DropQueue(m, "dropping queue"));
            machines_.push_back(m);
            for (int s = 0; s < 2; ++s) {
                auto* step = new cmStep((name(i) + ".1." + std::to_string(s)).c_str());
                step->get_ref("bench");
                step->setScheddMachine(schedd_);
                steps_.push_back(step);
                m->lock().p();
                m->assignedPath.insert_element(step);
                m->lock().v();
            }
        }
    }
    ~Cluster() {
        for (size_t i = 0; i < machines_.size(); ++i) {
            cmMachine* m = machines_[i];
            m->lock().p();
            for (size_t s = 2 * i; s < 2 * i + 2; ++s)
                if (m->assignedPath.locate_value(steps_[s])) m->assignedPath.delete_element();
            m->lock().v();
        }
        for (cmStep* s : steps_) s->rel_ref("bench");
        daemon_->machines().serverpath.lock().p();
        for (cmMachine* m : machines_) {
            m->lock().p();
            if (m->hasStatus(cmMachine::kOnServerpath)) daemon_->machines().serverpath.do_dequeue(m);
            m->status = cmMachine::kNotVerified;
            m->lock().v();
        }
        daemon_->machines().serverpath.lock().v();
        daemon_.reset();
        for (cmMachine* m : machines_) {
            m->setQueue(kStartdQueue, nullptr);
            m->setQueue(kScheddQueue, nullptr);
            m->rel_ref("bench");
        }
        schedd_->setQueue(kScheddQueue, nullptr);
        schedd_->rel_ref("bench");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool ok() const { return ok_; }
    cm& daemon() { return *daemon_; }
    cmMachine* schedd() { return schedd_; }
    const std::vector<cmMachine*>& machines() const { return machines_; }

    // Every machine's startd available and heard ago seconds ago.
    void reportAll(int64_t ago) {
        const int64_t now = Clock::get().now();
        for (cmMachine* m : machines_) {
            m->lock().p();
            m->status = cmMachine::kStartdAvailable | cmMachine::kScheddConnected;
            m->set_startd_state("Idle");
            m->maxStarters = 4;
            m->set_time_stamp(now - ago);
            m->lock().v();
        }
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp, true);
        schedd_->lock().v();
    }

  private:
    std::string name(int i) const { return "bench" + std::to_string(n_) + "-" + std::to_string(i) + ".test"; }
    std::string scheddName() const { return "bench" + std::to_string(n_) + "-schedd.test"; }
    void write(const std::string& file, const std::string& text) {
        std::ofstream out(dir_ + "/" + file, std::ios::trunc);
        out << text;
    }

    int n_;
    std::string dir_;
    bool ok_ = false;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
};

constexpr int kInterval = 300;

// A pass over machines that all reported within the interval: the survey alone.
void BM_MonitorPassAllReporting(benchmark::State& state) {
    Cluster c(int(state.range(0)));
    if (!c.ok()) return state.SkipWithError("configuration");
    c.reportAll(0);
    for (auto _ : state) c.daemon().monitor_machines(kInterval);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every machine falls silent with two steps on it: the pass that takes them all down and the pass that
// reports their steps to the schedd.
void BM_MonitorPassesAllDown(benchmark::State& state) {
    Cluster c(int(state.range(0)));
    if (!c.ok()) return state.SkipWithError("configuration");
    for (auto _ : state) {
        state.PauseTiming();
        c.reportAll(kInterval + 1);
        state.ResumeTiming();
        c.daemon().monitor_machines(kInterval);
        c.daemon().monitor_machines(kInterval);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every machine's MACHPRIO changes: each is taken off and put back in its new place, and the list is
// built again in the opposite order.
void BM_ServerListRebuild(benchmark::State& state) {
    Cluster c(int(state.range(0)));
    if (!c.ok()) return state.SkipWithError("configuration");
    c.reportAll(0);
    for (cmMachine* m : c.machines()) {
        m->lock().p();
        m->setStatus(cmMachine::kNotVerified, false);
        m->lock().v();
    }
    NoThreads none;
    Thread* own = Thread::origin_thread;
    Thread::origin_thread = &none;
    float flip = 1.0f;
    for (auto _ : state) {
        flip = -flip;
        int i = 0;
        for (cmMachine* m : c.machines()) {
            m->lock().p();
            m->loadAvgEstimate = flip * float(i++) / 16.0f;
            m->update_serverpath();
            m->lock().v();
        }
        cmMachine::run_deferred_serverpath_updates();
    }
    Thread::origin_thread = own;
    if (c.daemon().machines().serverpath.count() != int(state.range(0)))
        state.SkipWithError("not every machine joined");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The cycle's reordering after a step started on every machine (estimates raised, keys changed).
void BM_ServerListAdjustLoadavg(benchmark::State& state) {
    Cluster c(int(state.range(0)));
    if (!c.ok()) return state.SkipWithError("configuration");
    c.reportAll(0);
    NoThreads none;
    Thread* own = Thread::origin_thread;
    Thread::origin_thread = &none;
    for (cmMachine* m : c.machines()) {
        m->lock().p();
        m->setStatus(cmMachine::kNotVerified, false);
        m->update_serverpath();
        m->lock().v();
    }
    cmMachine::run_deferred_serverpath_updates();
    Thread::origin_thread = own;
    Vector<cmMachine*> machines{0, 5};
    for (cmMachine* m : c.machines()) machines[machines.size()] = m;
    for (auto _ : state) {
        c.daemon().machines().serverpath.lock().p();
        c.daemon().adjust_loadavg_machs(&machines, nullptr);
        c.daemon().machines().serverpath.lock().v();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_MonitorPassAllReporting)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorPassesAllDown)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerListRebuild)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerListAdjustLoadavg)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
