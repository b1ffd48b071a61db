// Reconfiguration and SIGHUP: rereading the configuration, the reconfigure flag and the requests they make.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "cm/CmFixture.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "thread/Semaphore.h"

namespace {

// Counts reconfigurations; on the first one a SIGHUP arrives from another thread, as the signal thread
// would deliver it while the reconfiguration holds the configuration lock.
class CountingCm : public cm {
public:
    // The run is counted before the base class works, so the first reconfiguration sees runs == 1.
    // Later runs see 2 or more and start no thread, so one test gets at most one such signal.
    void reconfig() override {
        ++runs;
        // A default-constructed thread is not joinable, which is how the end of the method tells
        // whether a signal was started.
        std::thread signal;
        if (runs == 1 && signal_during_first) signal = std::thread([this] { handleSighup(); });
        cm::reconfig();
        // Joining here means handleSighup() has finished before reconfig() returns, so the caller
        // can check the flag without racing it. Destroying a thread that is still joinable would
        // end the process.
        if (signal.joinable()) signal.join();
    }
    int runs = 0;
    bool signal_during_first = false;
};

using ReconfigTest = CmFixtureOf<CountingCm>;

TEST_F(ReconfigTest, RereadsAChangedSetting) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    EXPECT_EQ(daemon_->maxCycleDelay(), 60);
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "30").set("NEGOTIATOR_REJECT_DEFER", "11");
    // The daemon rereads the file, so a setting changed after the start has to be written out
    // before reconfig() is called.
    config_.write();
    daemon_->reconfig();
    EXPECT_EQ(daemon_->maxCycleDelay(), 30);
    EXPECT_EQ(daemon_->queues().RejectQueue.delay(), 11);
    EXPECT_TRUE(logged("Re reading config file\n"));
    EXPECT_TRUE(logged("Max_CM_cycle_delay = 30\n"));
    // The banner belongs to the start only.
    EXPECT_EQ(countLogged("OXBAR_NEGOTIATOR STARTING UP"), 1);
}

TEST_F(ReconfigTest, UnreadableConfigurationKeepsTheRunningOne) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "not-a-number");
    config_.write();
    daemon_->reconfig();
    // The bad value neither replaces the 60 nor turns into a default.
    EXPECT_EQ(daemon_->maxCycleDelay(), 60);
    EXPECT_TRUE(logged("cm::reconfig: the configuration could not be read, the running one stays in force"));
}

TEST_F(ReconfigTest, SighupWithCyclesLeavesTheReconfigurationPending) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    daemon_->handleSighup();
    // With timed cycles on (60), the handler only sets the flag and posts the negotiation event.
    // The reconfiguration itself runs later, in whichever thread calls performPendingReconfig().
    EXPECT_EQ(daemon_->runs, 0);
    EXPECT_TRUE(daemon_->needsReconfig());
    EXPECT_TRUE(daemon_->negotiationEvent().posted());
    EXPECT_TRUE(logged("cm::handleSighup() requests NEGOTIATOR CYCLE\n"));
    // A second SIGHUP before the negotiator looks gives still one reconfiguration.
    daemon_->handleSighup();
    EXPECT_TRUE(daemon_->performPendingReconfig());
    // The request is a flag, not a count: two signals set it twice, the first call consumes it and
    // the second finds nothing to do.
    EXPECT_FALSE(daemon_->performPendingReconfig());
    EXPECT_EQ(daemon_->runs, 1);
    EXPECT_TRUE(logged("Reconfig is pending, perform the reconfig in the dispatch thread.\n"));
}

TEST_F(ReconfigTest, SighupDuringAReconfigurationCausesOneMore) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    daemon_->signal_during_first = true;
    // The flag is set directly rather than by a signal, so the only SIGHUP in this test is the one
    // sent from inside the first run.
    daemon_->setReconfigFlag(true);
    EXPECT_TRUE(daemon_->performPendingReconfig());
    // The flag must be cleared before the reconfiguration runs. Clearing it afterwards would also
    // wipe out the request that arrived meanwhile, and the file might have changed after it was
    // read.
    EXPECT_TRUE(daemon_->needsReconfig());
    EXPECT_TRUE(daemon_->performPendingReconfig());
    EXPECT_FALSE(daemon_->performPendingReconfig());
    EXPECT_EQ(daemon_->runs, 2);
}

TEST_F(ReconfigTest, SighupWithoutCyclesReconfiguresAtOnce) {
    // A delay of 0 turns timed cycles off, so no negotiator would come to pick up a pending
    // request. The handler then calls reconfig() itself.
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "0");
    startDaemon();
    daemon_->handleSighup();
    EXPECT_EQ(daemon_->runs, 1);
    EXPECT_FALSE(daemon_->needsReconfig());
    EXPECT_FALSE(daemon_->negotiationEvent().posted());
    // When the new configuration turns timed cycles on, a cycle is requested after the reconfiguration.
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "5");
    config_.write();
    daemon_->handleSighup();
    EXPECT_EQ(daemon_->runs, 2);
    EXPECT_EQ(daemon_->maxCycleDelay(), 5);
    EXPECT_TRUE(daemon_->negotiationEvent().posted());
    // The event asks for a cycle only. The reconfiguration is already done, and a flag left set
    // would repeat it.
    EXPECT_FALSE(daemon_->needsReconfig());
}

TEST_F(ReconfigTest, NegotiatorThreadGivesUpItsConfigurationHold) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "60");
    startDaemon();
    // The negotiator thread holds the configuration lock for read; the reconfiguration needs it for write.
    daemon_->configLock().pr();
    // The calling thread's own read hold would block its request for the write lock, so
    // performPendingReconfig() has to release the hold and take it back before returning. The
    // count of 1 below shows it was restored, and the v() after it matches the pr() above.
    daemon_->setReconfigFlag(true);
    EXPECT_TRUE(daemon_->performPendingReconfig());
    EXPECT_EQ(daemon_->configLock().held_here(), 1);
    daemon_->configLock().v();
    EXPECT_EQ(daemon_->runs, 1);
}

// ---- the machines' and steps' records after a reconfiguration ----

class ReconfigMachinesTest : public ServedMachinesFixture {
  protected:
    void TearDown() override {
        // daemon_ is null when a test ends before its daemon was started.
        if (daemon_) stopServed([](cmMachine*) {});
    }
    // The administration file again, with extra lines in the schedd's stanza and the first machine's.
    void rewrite(const std::string& schedd_lines, const std::string& machine_lines = "") {
        // The whole administration text is replaced, so lines from an earlier call disappear:
        // rewrite("") takes back a setting. The write also carries changes made with config_.set()
        // beforehand.
        config_.admin(prefix_ + "schedd: type = machine\n" + schedd_lines + prefix_ + "0: type = machine\n" +
                      machine_lines);
        config_.write();
    }
    bool classMarked(cmStep* s) { return s->classRec()->needsRescan(); }
    // Clears the rescan bit alone and leaves the record's other flags as they are.
    void clearClassMark(cmStep* s) { s->classRec()->flags &= ~unsigned(ClassRec::kRescan); }
};

TEST_F(ReconfigMachinesTest, ChangedScheddLimitRescansTheScheddsStepsUnlessItRunsEnoughAlready) {
    struct Case {
        int before;
        int after;
        bool rescanned;
    } cases[] = {
        {1, 5, true},    // room for more steps
        {-1, 5, false},  // it had no limit: nothing was held back by it
        {5, 5, false},   // unchanged
        {5, 0, false},   // it runs at least the new limit (none)
        {2, -1, true},   // the limit is lifted
    };
    startServed(1);
    cmStep* s = filer_->fileIdle("h.1.0", schedd_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        // The old limit is put straight into the record, so each case starts from its own value
        // whatever the previous one left. The only step is idle, so the schedd runs 0: going from
        // 1 to 5 leaves room and rescans, while from 5 to 0 the 0 running already meet the limit.
        schedd_->max_jobs_scheduled = c.before;
        clearClassMark(s);
        // Without this, a rescan message from an earlier case would satisfy logged() in a case
        // that expects none.
        capture_.sink().clear();
        rewrite("  max_jobs_scheduled = " + std::to_string(c.after) + "\n");
        daemon_->reconfig();
        EXPECT_EQ(schedd_->max_jobs_scheduled, c.after);
        EXPECT_EQ(logged("Rescanning all steps for schedd " + prefix_ + "schedd\n"), c.rescanned);
        EXPECT_EQ(logged("Rescan needed for step h.1.0\n"), c.rescanned);
        EXPECT_EQ(classMarked(s), c.rescanned);
    }
}

TEST_F(ReconfigMachinesTest, MasterNodeSettingChangeEndsTheMachinesClassDeferrals) {
    startServed(1);
    cmMachine* m = machines_[0];
    auto defer = [&] {
        m->lock().p();
        RunClassRec* r = m->runClasses.find("small");
        r->flags |= RunClassRec::kDeferred;
        r->deferTime = 1234;
        r->deferValue = 2.5;
        m->lock().v();
    };
    auto deferred = [&] {
        m->lock().pr();
        RunClassRec* r = m->runClasses.find("small");
        // Any one of the three fields left over counts as deferred, so the EXPECT_FALSE checks
        // need the flag, the time and the value all cleared.
        const bool on = (r->flags & RunClassRec::kDeferred) || r->deferTime || r->deferValue != 0.0;
        m->lock().v();
        return on;
    };
    defer();
    rewrite("", "  master_node_exclusive = true\n");
    daemon_->reconfig();
    EXPECT_TRUE(m->hasStatus(cmMachine::kMasterNodeExclusive));
    EXPECT_FALSE(deferred());
    // The same setting again changes nothing.
    defer();
    daemon_->reconfig();
    EXPECT_TRUE(deferred());
    // Dropping the line is a change too: the setting goes from true back to off, and the deferrals
    // end again.
    rewrite("");
    daemon_->reconfig();
    EXPECT_FALSE(m->hasStatus(cmMachine::kMasterNodeExclusive));
    EXPECT_FALSE(deferred());
}

TEST_F(ReconfigMachinesTest, EveryWaitingStepTakesTheNewSysprio) {
    startServed(1);
    cmStep* a = filer_->fileIdle("h.1.0", schedd_);
    cmStep* b = filer_->fileHeld("h.2.0", schedd_);
    EXPECT_EQ(a->sysprio_, 0);
    config_.set("SYSPRIO", "7");
    rewrite("");
    daemon_->reconfig();
    EXPECT_EQ(a->sysprio_, 7);
    // The held step is checked as well, because the new value must reach steps that are not
    // candidates to run.
    EXPECT_EQ(b->sysprio_, 7);
    EXPECT_TRUE(a->classRec()->class_queue.contains(a));
}

TEST_F(ReconfigMachinesTest, DataStagingJitToAtSubmitDropsEveryWindow) {
    config_.set("DSTG_TIME", "JIT");
    startServed(1);
    cmStep* s = filer_->fileIdle("h.1.0", schedd_);
    DstgSchedHelper& h = DstgSchedHelper::theInstance();
    h.insertSchedWindowInList(new SchedWindow(s, Clock::get().now() + 100), s);
    ASSERT_EQ(h.countOfSchedWindows(), 1);
    daemon_->reconfig();  // still JIT
    EXPECT_EQ(h.countOfSchedWindows(), 1);
    config_.set("DSTG_TIME", "AT_SUBMIT");
    rewrite("");
    daemon_->reconfig();
    EXPECT_EQ(h.countOfSchedWindows(), 0);
    // The message gives the count before the windows are dropped, hence 1 here although the list
    // is already empty.
    EXPECT_TRUE(
        logged("DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = 1\n"));
    // The step's own pointer has to be reset with the list, or it would still refer to a dropped
    // window.
    EXPECT_EQ(s->schedWindow(), nullptr);
}

class ReconfigExternalTest : public ReconfigMachinesTest {
  protected:
    // Set before the test calls startServed(), so the daemon starts with the external scheduler.
    void SetUp() override { config_.set("SCHEDULER_TYPE", "API"); }
};

TEST_F(ReconfigExternalTest, AssignedStepsAreFiledAgainAndTheirClassRescanned) {
    startServed(1);
    ASSERT_TRUE(daemon_->externalScheduler());
    cmStep* s = filer_->fileIdle("h.1.0", schedd_);
    ASSERT_EQ(daemon_->queues().AssignedQueue.enqueue(s), 1);
    // Cleared after the step is filed and queued, so a mark found later comes from the
    // reconfiguration.
    clearClassMark(s);
    daemon_->reconfig();
    EXPECT_FALSE(daemon_->queues().AssignedQueue.is_queued(s));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(s->classRec()->class_queue.contains(s));
    EXPECT_TRUE(classMarked(s));
}

TEST_F(ReconfigMachinesTest, StartAndReconfigurationDumpEveryStepWithoutFollowingALink) {
    const std::string dump = "/tmp/CM.OxStep";
    // Removes a dump left by an earlier run, so that the text found below was written by this one.
    unlink(dump.c_str());
    config_.set("CM_DEBUG", "0x100000 0x20000 0x400000 handlers");
    startServed(1);
    filer_->fileIdle("h.1.0", schedd_);
    rewrite("");
    daemon_->reconfig();
    std::ifstream in(dump);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("h.1.0"), std::string::npos);
    // A link planted at the dump's name is refused, and its target left as it was.
    unlink(dump.c_str());
    const std::string target = dir_.file("target");
    { std::ofstream(target) << "kept\n"; }
    // The target's stream was closed at the end of its block, so its line is in the file before
    // the daemon meets the link.
    ASSERT_EQ(symlink(target.c_str(), dump.c_str()), 0);
    daemon_->reconfig();
    std::ifstream kept(target);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "kept");
    EXPECT_TRUE(logged("print_cmStep: cannot open /tmp/CM.OxStep for writing.\n"));
    // unlink() removes the link itself, not its target, and frees the fixed name for later runs.
    unlink(dump.c_str());
}

}  // namespace
