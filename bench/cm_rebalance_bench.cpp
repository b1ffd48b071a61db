// The SYSPRIO recalculation: one pass over 20,000 queued idle steps of a configured central manager, when no
// SYSPRIO changes and when every one does (each step is then taken out of its queues and filed again).
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CmBench.h"
#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "thread/Clock.h"

namespace {

constexpr int kSteps = 20000;
constexpr int kUsers = 100;

// A daemon whose SYSPRIO is the user's step count, with kSteps idle steps filed over kUsers users.
class Queued {
  public:
    Queued() {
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
                                  dir_ + "/NegotiatorLog\nSYSPRIO = (UserTotalJobs - QDate)\n");
        write("Oxbar_admin", "schedd.bench: type = machine\n");
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, dir_);
        string err;
        ok_ = daemon_->readConfiguration(&err) == 0;
        if (!ok_) return;
        daemon_->config();
        daemon_->machines().monitorMachines.stop();
        daemon_->queues().rebalance.stop();
        // Held as the timer thread holds it around the recalculation.
        OxConfig::config_lock().pr();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("schedd.bench"));
        daemon_->queues().classpath.lock().p();
        ClassRec* cls = daemon_->queues().classpath.do_get("small");
        daemon_->queues().classpath.lock().v();
        GroupRec* group = daemon_->do_get_group("staff");
        const int now = static_cast<int>(Clock::get().now());
        for (int i = 0; i < kSteps; ++i) {
            auto* s = new cmStep(("schedd.bench." + std::to_string(i) + ".0").c_str());
            s->get_ref("bench");
            s->setScheddMachine(schedd_);
            UserRec* user = daemon_->do_get_user(("user" + std::to_string(i % kUsers)).c_str());
            s->setUserRec(user);
            s->setGroupRec(group);
            s->setClassRec(cls);
            s->setUserClassRec(user->get_uclass(cls));
            s->setGroupClassRec(group->get_gclass(cls));
            user->total_steps++;
            group->total_steps++;
            s->setArrivalSeq(++cmStep::GlobalStepCnt);
            s->setJobQueueDate(now - i);
            s->setQueueTime(now - i);
            daemon_->queues().global_steppath.enqueue(s, s);
            daemon_->lockQueues("bench");
            cm::add_step_queue(s);
            daemon_->unlockQueues("bench");
            steps_.push_back(s);
        }
        // The first pass gives every step the SYSPRIO the expression now computes.
        daemon_->queues().rebalance.IntervalAction();
    }
    ~Queued() {
        if (!ok_) return;
        daemon_->lockQueues("bench");
        for (cmStep* s : steps_) {
            s->lock().p();
            cm::dequeue_step(s);
            s->state(Step::TERMINATED);
            cm::enqueue_step(s);
            s->lock().v();
        }
        daemon_->unlockQueues("bench");
        for (cmStep* s : steps_) {
            schedd_->scheddSteps.dequeue(s);
            daemon_->queues().global_steppath.dequeue(s);
            s->rel_ref("bench");
        }
        schedd_->rel_ref("bench");
        OxConfig::config_lock().v();
        daemon_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool ok() const { return ok_; }
    cm& daemon() { return *daemon_; }
    // Every user's step count moves by delta: every step's SYSPRIO changes.
    void shiftUsers(int delta) {
        for (UserRec* u = daemon_->queues().userpath.first(); u; u = daemon_->queues().userpath.next())
            u->total_steps += delta;
    }

  private:
    void write(const std::string& file, const std::string& text) {
        std::ofstream out(dir_ + "/" + file, std::ios::trunc);
        out << text;
    }

    std::string dir_;
    bool ok_ = false;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    std::vector<cmStep*> steps_;
};

// Nothing changes: one read lock and one SYSPRIO evaluation per step.
void BM_RecalculateUnchanged(benchmark::State& state) {
    Queued q;
    if (!q.ok()) return state.SkipWithError("configuration");
    for (auto _ : state) q.daemon().queues().rebalance.IntervalAction();
    state.SetItemsProcessed(state.iterations() * kSteps);
}

// Every SYSPRIO changes: each step is re-filed in its queues.
void BM_RecalculateAllChanged(benchmark::State& state) {
    Queued q;
    if (!q.ok()) return state.SkipWithError("configuration");
    int delta = 1;
    for (auto _ : state) {
        state.PauseTiming();
        q.shiftUsers(delta);
        delta = -delta;
        state.ResumeTiming();
        q.daemon().queues().rebalance.IntervalAction();
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
}

}  // namespace

BENCHMARK(BM_RecalculateUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecalculateAllChanged)->Unit(benchmark::kMillisecond);
