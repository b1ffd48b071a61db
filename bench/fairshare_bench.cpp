// Fair share in the central manager: 5,000 users and 500 groups with 4 schedds contributing to each record.
// The decay run, one schedd's table merged, the query answer for all entries, save and restore, and the SYSPRIO
// recalculation over 20,000 queued steps of those users with fair share on and off.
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
#include "cm/records/cmFairShare.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "thread/Clock.h"

namespace {

// Times the fair share table apart from the daemon, then the priority pass that reads it. Filled
// merges generated schedd tables into a table of its own, which the update, merge, query, save and
// restore benchmarks work on. Queued writes a small configuration, starts a daemon, loads the same
// generated usage into the process-wide cmFairShare::table() and queues steps by hand, so that
// recalculate can call the rebalance interval directly. Share settings, processor counts and the
// configuration lock are process-wide, so set-up order matters and Queued clears the shared table
// when it goes.
constexpr int kUsers = 5000;
constexpr int kGroups = 500;
constexpr int kSchedds = 4;
constexpr int kSteps = 20000;
constexpr const char* kTag = "bench";

std::string schedd_name(int k) { return "schedd" + std::to_string(k) + ".bench"; }

// One schedd's table: every user and group, with usage that differs by schedd.
std::unique_ptr<FairShareHashtable> schedd_table(int k, int64_t stamp) {
    auto t = std::make_unique<FairShareHashtable>("bench");
    for (int u = 0; u < kUsers; ++u) {
        // Usage repeats every 97 users and shifts by k: user100 of schedd 2 gets 100 + 3 + 2 =
        // 105, so the schedds' amounts for one user differ.
        auto* d = new FairShareData(string(("user" + std::to_string(u)).c_str()), FairShare::kUser,
                                    100.0 + u % 97 + k, 0, stamp);
        t->do_insert(d->key_, d);
    }
    for (int g = 0; g < kGroups; ++g) {
        // Groups follow the same pattern with a period of 13: group14 of schedd 3 gets 1000 + 1 +
        // 3 = 1004.
        auto* d = new FairShareData(string(("group" + std::to_string(g)).c_str()), FairShare::kGroup,
                                    1000.0 + g % 13 + k, 0, stamp);
        t->do_insert(d->key_, d);
    }
    return t;
}

// A table filled by kSchedds schedds.
class Filled {
  public:
    Filled() {
        FairShare::setSettings(100000, 168);
        cmFairShare::addProcessors(1024, string("m.bench"), kTag);
        cmFairShare::calculateCpuPerShare(kTag);
        // Each generated table is a temporary that dies when the statement ends, so the raw
        // pointer passed to receiveNewData is good for that call alone.
        for (int k = 0; k < kSchedds; ++k)
            table_.receiveNewData(string(schedd_name(k).c_str()), schedd_table(k, Clock::get().now()).get(), kTag);
    }
    // Initialised before the constructor's body runs, so the table exists when the merges begin.
    cmFairShareHashtable table_{"globalCMFairShareHashtable"};
};

void BM_UpdateAll(benchmark::State& state) {
    Filled f;
    // The table isn't rebuilt between passes: each decay run starts from what the last one left.
    for (auto _ : state) f.table_.update_ALL(kTag);
    state.SetItemsProcessed(state.iterations() * (kUsers + kGroups));
}

void BM_MergeOneScheddTable(benchmark::State& state) {
    Filled f;
    // Same schedd name and same amounts as Filled merged for k = 1; the later stamp is what sets
    // these entries apart.
    auto incoming = schedd_table(1, Clock::get().now() + 1);
    for (auto _ : state) f.table_.receiveNewData(string(schedd_name(1).c_str()), incoming.get(), kTag);
    state.SetItemsProcessed(state.iterations() * (kUsers + kGroups));
}

void BM_QueryAllEntries(benchmark::State& state) {
    Filled f;
    for (auto _ : state) {
        std::vector<FairShareEntry> entries = f.table_.getQueryData();
        benchmark::DoNotOptimize(entries.data());
    }
}

void BM_Save(benchmark::State& state) {
    Filled f;
    // The process id in the name keeps two runs at the same time from writing one file.
    const std::string path = std::string("/tmp/oxbar-fairshare-bench-") + std::to_string(getpid());
    for (auto _ : state) {
        // Opening with "w" empties the file, so every pass writes a whole save; fclose is timed
        // too, as it flushes what stdio still buffers.
        FILE* out = std::fopen(path.c_str(), "w");
        f.table_.saveToFile(out);
        std::fclose(out);
    }
    ::unlink(path.c_str());
}

void BM_Restore(benchmark::State& state) {
    Filled f;
    // Saved once, before the clock is moved on, so the text carries the earlier time.
    const std::string text = f.table_.saveText(kTag);
    // The save's time stamp must lie in the past.
    FakeClock later(Clock::get().now_ms() + 2000);
    for (auto _ : state) {
        std::unique_ptr<FairShareHashtable> t(cmFairShareHashtable::restoreFromText(text, "restored"));
        benchmark::DoNotOptimize(t.get());
    }
}

// A daemon with kSteps idle steps of the kUsers users in kGroups groups; SYSPRIO = (0 - GroupUsedShares).
class Queued {
  public:
    explicit Queued(bool fairShare) {
        char tmpl[] = "/tmp/oxbar-bench-XXXXXX";
        // mkdtemp writes the chosen name into its argument, hence the writable array rather than a
        // string literal.
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        const passwd* pw = getpwuid(getuid());
        const group* gr = getgrgid(getgid());
        write("Oxbar.cfg", std::string("OxbarUserid = ") + (pw ? pw->pw_name : "root") +
                               "\nOxbarGroupid = " + (gr ? gr->gr_name : "root") +
                               "\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        // Both cases use the same SYSPRIO expression and differ in the total shares alone: 100000
        // with fair share on, 0 with it off.
        write("Oxbar_config", "COMM = " + dir_ + "/comm\nLOG = " + dir_ + "\nADMIN_FILE = " + dir_ +
                                  "/Oxbar_admin\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                  "MASTER_STREAM_PORT = 0\nCM_DEBUG = \nCM_LOG = " +
                                  dir_ + "/NegotiatorLog\nSCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = " +
                                  (fairShare ? "100000" : "0") +
                                  "\nSYSPRIO = (0 - GroupUsedShares - UserUsedShares)\n");
        write("Oxbar_admin", "schedd.bench: type = machine\n");
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, dir_);
        string err;
        ok_ = daemon_->readConfiguration(&err) == 0;
        // Leaves ok_ false, which makes the destructor return before it touches schedd_ or the
        // configuration lock, neither of which is set up yet.
        if (!ok_) return;
        daemon_->config();
        daemon_->machines().monitorMachines.stop();
        // Stopped so that no interval pass of its own falls among the ones the benchmark calls.
        daemon_->queues().rebalance.stop();
        cmFairShare::addProcessors(1024, string("schedd.bench"), kTag);
        cmFairShare::calculateCpuPerShare(kTag);
        // Loaded with fair share off as well, so both cases start with the same table contents.
        for (int k = 0; k < kSchedds; ++k)
            cmFairShare::table()->receiveNewData(string(schedd_name(k).c_str()),
                                                 schedd_table(k, Clock::get().now()).get(), kTag);
        // The matching v() is in the destructor, after its ok_ check; an early return added below
        // this line would leave the pair unbalanced.
        OxConfig::config_lock().pr();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("schedd.bench"));
        daemon_->queues().classpath.lock().p();
        ClassRec* cls = daemon_->queues().classpath.do_get("small");
        daemon_->queues().classpath.lock().v();
        const int now = static_cast<int>(Clock::get().now());
        // Step 5003 belongs to user3 and group3. As 5,000 is a multiple of 500, a user's four
        // steps all fall in one group, and each group has 40.
        for (int i = 0; i < kSteps; ++i) {
            auto* s = new cmStep(("schedd.bench." + std::to_string(i) + ".0").c_str());
            // This reference keeps the step alive for steps_ until the destructor gives it back.
            s->get_ref(kTag);
            s->setScheddMachine(schedd_);
            UserRec* user = daemon_->do_get_user(("user" + std::to_string(i % kUsers)).c_str());
            GroupRec* group = daemon_->do_get_group(("group" + std::to_string(i % kGroups)).c_str());
            s->setUserRec(user);
            s->setGroupRec(group);
            s->setClassRec(cls);
            s->setUserClassRec(user->get_uclass(cls));
            s->setGroupClassRec(group->get_gclass(cls));
            user->total_steps++;
            group->total_steps++;
            s->setArrivalSeq(++cmStep::GlobalStepCnt);
            // Dates run against the arrival sequence: step 0 is the newest, and step 19,999 was
            // queued 19,999 before it.
            s->setJobQueueDate(now - i);
            s->setQueueTime(now - i);
            daemon_->queues().global_steppath.enqueue(s, s);
            daemon_->lockQueues(kTag);
            cm::add_step_queue(s);
            daemon_->unlockQueues(kTag);
            steps_.push_back(s);
        }
        // One untimed pass, so the timed ones start from a queue that has already been
        // recalculated.
        daemon_->queues().rebalance.IntervalAction();
    }
    ~Queued() {
        if (!ok_) return;
        daemon_->lockQueues(kTag);
        for (cmStep* s : steps_) {
            s->lock().p();
            cm::dequeue_step(s);
            // Changed between dequeue and enqueue, so the state never changes while the step sits
            // in a queue.
            s->state(Step::TERMINATED);
            cm::enqueue_step(s);
            s->lock().v();
        }
        daemon_->unlockQueues(kTag);
        for (cmStep* s : steps_) {
            // The step leaves the schedd's list and the global path before its reference is
            // dropped, so neither is left pointing at a freed step.
            schedd_->scheddSteps.dequeue(s);
            daemon_->queues().global_steppath.dequeue(s);
            s->rel_ref(kTag);
        }
        schedd_->rel_ref(kTag);
        OxConfig::config_lock().v();
        cmFairShare::table()->clear(kTag);
        // The daemon goes before the directory that holds its configuration and log.
        daemon_.reset();
        std::error_code ec;
        // The error_code form reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    cm& daemon() { return *daemon_; }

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

// The library may call a benchmark several times to settle its iteration count, and each call
// builds and tears down a whole Queued outside the timed loop.
void recalculate(benchmark::State& state, bool fairShare) {
    Queued q(fairShare);
    if (!q.ok()) return state.SkipWithError("configuration");
    for (auto _ : state) q.daemon().queues().rebalance.IntervalAction();
    state.SetItemsProcessed(state.iterations() * kSteps);
}

void BM_RecalculateFairShareOff(benchmark::State& state) { recalculate(state, false); }
void BM_RecalculateFairShareOn(benchmark::State& state) { recalculate(state, true); }

}  // namespace

BENCHMARK(BM_UpdateAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOneScheddTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAllEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecalculateFairShareOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecalculateFairShareOn)->Unit(benchmark::kMillisecond);
