// Machine monitoring: silent machines go down, machines that stay down report their steps to the steps'
// schedds, and startds with unaccounted initiators are asked to verify their jobs.
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/NegotiatorCmd.h"
#include "cm/ScheddTestUtil.h"
#include "thread/Clock.h"

namespace {

// Copies the name into a std::string, so the tests can join it to the fixed parts of a log message
// and compare names by content.
std::string nm(cmMachine* m) {
    return m->name().c_str();
}

// Gives a test three machines with recording queues in place of the real ones. a() and b() are the
// machines that fall silent, and s() is the schedd of the steps that place() makes. Orders can
// therefore be read from startd_ and schedd_ by the same index as machines_: schedd_[2] holds what
// s() was sent.
class MonitorTest : public CmFixture {
  protected:
    static constexpr int kInterval = 300;

    void SetUp() override {
        // Registry records outlive a test: each test has machines of its own.
        prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".";
        std::string admin;
        for (const char* n : {"a", "b", "s"}) admin += prefix_ + n + ": type = machine\n";
        // The stanzas go in before startDaemon(), since the machines are looked up by these names
        // once the daemon is configured.
        config_.admin(admin);
        startDaemon();
        for (const char* n : {"a", "b", "s"}) {
            // TearDown gives this reference back with rel_ref("test"). The downcast relies on the
            // registry holding cmMachine objects here.
            auto* m = static_cast<cmMachine*>(Machine::get_machine((prefix_ + n).c_str()));
            ASSERT_NE(m, nullptr);
            auto* startd = new RecordingQueue(m);
            auto* schedd = new RecordingQueue(m);
            m->setQueue(kStartdQueue, startd);
            m->setQueue(kScheddQueue, schedd);
            // The three vectors grow together, so index i means the same machine in all of them.
            machines_.push_back(m);
            startd_.push_back(startd);
            schedd_.push_back(schedd);
        }
    }
    void TearDown() override {
        for (cmMachine* m : machines_) {
            // The steps leave the machine's tree before their test references are dropped below.
            // The tree would otherwise go on pointing at steps that may be gone.
            m->lock().p();
            for (cmStep* s : steps_)
                if (m->assignedPath.locate_value(s)) m->assignedPath.delete_element();
            m->lock().v();
        }
        for (cmStep* s : steps_) s->rel_ref("test");
        // The daemon goes while the recording queues are still attached. The queues are then taken
        // off the machines, and the machine references go last.
        daemon_.reset();
        for (cmMachine* m : machines_) {
            m->setQueue(kStartdQueue, nullptr);
            m->setQueue(kScheddQueue, nullptr);
            m->rel_ref("test");
        }
    }

    // The three accessors rely on SetUp adding the machines in the order a, b, s.
    cmMachine* a() { return machines_[0]; }
    cmMachine* b() { return machines_[1]; }
    cmMachine* s() { return machines_[2]; }

    // The machine's status bits and the time of its last report, seconds ago.
    void report(cmMachine* m, unsigned bits, int64_t ago) {
        m->lock().p();
        // This assigns the whole status word, so bits left by an earlier report or pass are
        // cleared as well. The table test counts on that when it reuses a() for its cases.
        m->status = bits;
        // The age is turned into an absolute time on the daemon's own clock: with ago = 305 the
        // last report lies 305 seconds back, which is 5 more than kInterval. An ago of 0 means
        // heard just now.
        m->set_time_stamp(Clock::get().now() - ago);
        m->lock().v();
    }
    void setStatus(cmMachine* m, unsigned bits, bool on) {
        m->lock().p();
        m->setStatus(bits, on);
        m->lock().v();
    }
    // A step whose schedd is s(), placed on the machines given.
    cmStep* place(const char* id, std::initializer_list<cmMachine*> on) {
        auto* step = new cmStep((prefix_ + id).c_str());
        // This reference keeps the step alive for the checks after a pass; TearDown releases it.
        step->get_ref("test");
        step->setScheddMachine(s());
        for (cmMachine* m : on) {
            m->lock().p();
            // The machine's lock is held for write, one machine at a time, so a step on two
            // machines needs no nesting of machine locks.
            m->assignedPath.insert_element(step);
            m->lock().v();
        }
        steps_.push_back(step);
        return step;
    }
    // Runs one pass directly instead of through the timer, so a test can make two passes without
    // moving the clock and ageing the reports further.
    void pass() { daemon_->monitor_machines(kInterval); }
    std::vector<int> startdOrders(int i) { return startd_[i]->codes(); }

    std::string prefix_;
    std::vector<cmMachine*> machines_;
    std::vector<RecordingQueue*> startd_;
    std::vector<RecordingQueue*> schedd_;
    std::vector<cmStep*> steps_;
};

TEST_F(MonitorTest, SilenceLongerThanTheIntervalTakesTheMachineDown) {
    struct Case {
        const char* name;
        unsigned bits;
        int64_t ago;
        bool down;
    };
    // The limit itself is still in time: 300 seconds of silence is accepted and 301 is not. Either
    // daemon's bit is enough to make silence matter, while a machine with neither bit is left
    // alone even after 3000 seconds.
    const Case cases[] = {
        {"startd heard at the interval", cmMachine::kStartdAvailable, kInterval, false},
        {"startd silent one second more", cmMachine::kStartdAvailable, kInterval + 1, true},
        {"schedd connected, silent", cmMachine::kScheddConnected, kInterval + 1, true},
        {"no daemon marked up, silent", 0, 10 * kInterval, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        report(a(), c.bits, c.ago);
        // The cases share one machine and one log, so the messages are counted before and after
        // the pass rather than merely looked for.
        const int before = countLogged("cm_machine " + nm(a()) + " down");
        pass();
        EXPECT_EQ(countLogged("cm_machine " + nm(a()) + " down"), before + (c.down ? 1 : 0));
        a()->lock().pr();
        // The first case sets one of the two bits and expects true, so hasStatus() must accept
        // either bit of the mask. The last case expects false although the machine was not taken
        // down, because it had no bit to keep.
        EXPECT_EQ(a()->hasStatus(cmMachine::kScheddConnected | cmMachine::kStartdAvailable),
                  !c.down && c.bits);
        a()->lock().v();
    }
    // None of them had steps: nothing waits on the machine-down list.
    EXPECT_EQ(daemon_->machines().machine_down_list.size(), 0u);
}

// Two machines with one step go silent in one pass and stay down: the next pass counts them down, the
// step collects both names and its schedd gets one order naming both.
TEST_F(MonitorTest, StepOnTwoMachinesThatStayDownGetsOneOrderNamingBoth) {
    // s() has just reported and its schedd is up, so it is not a candidate itself and can receive
    // the order. The next test changes this one condition.
    report(s(), cmMachine::kScheddUp, 0);
    report(a(), cmMachine::kStartdAvailable, kInterval + 5);
    report(b(), cmMachine::kStartdAvailable | cmMachine::kScheddConnected, kInterval + 5);
    cmStep* step = place("1.0", {a(), b()});

    pass();
    // The two machines are checked through different messages of the same pass, one for joining
    // the candidates and one for joining the list.
    EXPECT_TRUE(logged("cm_machine " + nm(a()) + " added to machine-down-candidate list"));
    EXPECT_TRUE(logged("cm_machine " + nm(b()) + " is to be added to machine_down_list, found 0"));
    EXPECT_EQ(daemon_->machines().machine_down_list.size(), 2u);
    // The first pass lists the machines without telling the schedd, which leaves a startd one
    // interval in which to come back.
    EXPECT_TRUE(schedd_[2]->orders.empty());

    // Neither machine has reported since, so this pass finds both still down and empties the list.
    pass();
    EXPECT_EQ(daemon_->machines().machine_down_list.size(), 0u);
    EXPECT_EQ(a()->downCount, 1);
    EXPECT_EQ(b()->downCount, 1);
    EXPECT_TRUE(logged("cm_machine " + nm(a()) + " down count is now 1"));
    // One order of code 2 for the step, not one for each machine it ran on.
    ASSERT_EQ(schedd_[2]->codes(), std::vector<int>{2});
    auto* order = dynamic_cast<MachineDownCommand*>(schedd_[2]->orders[0]);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->step(), step);
    ASSERT_EQ(order->machines().size(), 2);
    EXPECT_EQ(std::string(order->machines()[0].c_str()), nm(a()).c_str());
    EXPECT_EQ(std::string(order->machines()[1].c_str()), nm(b()).c_str());
    // The names were collected on the step during the pass and are cleared once the order carries
    // them, so a later pass does not send them again.
    EXPECT_EQ(step->downMachines().size(), 0);
    for (cmMachine* m : {a(), b()}) {
        m->lock().pr();
        EXPECT_TRUE(m->hasStatus(cmMachine::kStepsReportedDown)) << m->name().c_str();
        m->lock().v();
    }
}

TEST_F(MonitorTest, StepWhoseScheddIsDownGetsNoOrderAndForgetsTheNames) {
    // With no status bits the schedd of the step does not count as up.
    report(s(), 0, 0);
    report(a(), cmMachine::kStartdAvailable, kInterval + 1);
    cmStep* step = place("1.0", {a()});
    pass();
    pass();
    // The machine is counted down all the same; the schedd's state decides about the order, not
    // about the count.
    EXPECT_EQ(a()->downCount, 1);
    EXPECT_TRUE(schedd_[2]->orders.empty());
    EXPECT_EQ(step->downMachines().size(), 0);
    a()->lock().pr();
    // The mark stays off because no order went out for the machine's steps.
    EXPECT_FALSE(a()->hasStatus(cmMachine::kStepsReportedDown));
    a()->lock().v();
}

TEST_F(MonitorTest, StartdBackBeforeTheNextPassLeavesTheListWithoutOrders) {
    report(s(), cmMachine::kScheddUp, 0);
    report(a(), cmMachine::kStartdAvailable, kInterval + 1);
    place("1.0", {a()});
    pass();
    ASSERT_EQ(daemon_->machines().machine_down_list.size(), 1u);
    // The new report replaces the old time stamp between the passes. The second pass then drops
    // a() from the list without raising downCount.
    report(a(), cmMachine::kStartdAvailable, 0);
    pass();
    EXPECT_EQ(daemon_->machines().machine_down_list.size(), 0u);
    EXPECT_EQ(a()->downCount, 0);
    EXPECT_TRUE(schedd_[2]->orders.empty());
}

TEST_F(MonitorTest, MachineThatNeverReportedButHasStepsJoinsTheList) {
    report(s(), cmMachine::kScheddUp, 0);
    a()->lock().p();
    a()->status = 0;
    // A time stamp of 0 stands for a machine that has never reported. It is set directly because
    // report() can only express an age relative to now.
    a()->set_time_stamp(0);
    a()->lock().v();
    // The step makes the difference: the table test shows that a machine with no status bits and
    // no steps does not reach the list.
    place("1.0", {a()});
    pass();
    EXPECT_TRUE(logged("cm_machine " + nm(a()) + " is never up, but jobs are running in that machine"));
    EXPECT_TRUE(logged("cm_machine " + nm(a()) +
                       " added tomachine-down-candidate list because there is nostartd update"));
    EXPECT_EQ(daemon_->machines().machine_down_list.size(), 1u);
    pass();
    EXPECT_EQ(a()->downCount, 1);
    EXPECT_EQ(schedd_[2]->codes(), std::vector<int>{2});
    // Still silent, with its step: it is a candidate again and so back on the list.
    EXPECT_EQ(daemon_->machines().machine_down_list.size(), 1u);
}

// Unaccounted initiators mark the machine in one pass; the next pass sends VerifyJobs and clears the mark.
TEST_F(MonitorTest, UnaccountedInitiatorsAskTheStartdToVerifyOnTheNextPass) {
    // The report is fresh, so silence plays no part and the unaccounted initiators alone cause the
    // request.
    report(a(), cmMachine::kStartdAvailable | cmMachine::kInitiatorsUnaccounted, 0);
    pass();
    // The first pass leaves a mark but sends nothing.
    EXPECT_TRUE(startdOrders(0).empty());
    a()->lock().pr();
    EXPECT_TRUE(a()->hasStatus(cmMachine::kVerifyAtMonitor));
    a()->lock().v();
    pass();
    EXPECT_EQ(startdOrders(0), std::vector<int>{50});
    EXPECT_TRUE(logged("Queueing VerifyJobsOutboundTransaction to Startd " + nm(a())));
    a()->lock().pr();
    EXPECT_FALSE(a()->hasStatus(cmMachine::kVerifyAtMonitor));
    a()->lock().v();
    // Still unaccounted: marked again, then asked again.
    pass();
    pass();
    EXPECT_EQ(startdOrders(0), (std::vector<int>{50, 50}));
}

// The timer runs the pass once per machine update interval with that interval as the silence allowed.
TEST_F(MonitorTest, TimerRunsThePassEveryUpdateInterval) {
    // The timer counts in milliseconds, so 300 seconds reads as 300000.
    EXPECT_EQ(daemon_->machines().monitorMachines.interval(), kInterval * 1000);
    report(a(), cmMachine::kStartdAvailable, 0);
    const int entered = countLogged("MonitorMachines::IntervalAction: Entered");
    // Advancing the fake clock runs the timers that fall due before it returns, so the log can be
    // checked on the next line.
    clock_.advance(kInterval * 1000);
    EXPECT_EQ(countLogged("MonitorMachines::IntervalAction: Entered"), entered + 1);
    EXPECT_EQ(countLogged("MonitorMachines::IntervalAction: Exiting"), entered + 1);
    EXPECT_TRUE(logged("Entering Monitor Machines interval - 300 secs"));
    a()->lock().pr();
    EXPECT_TRUE(a()->hasStatus(cmMachine::kStartdAvailable));  // heard exactly one interval ago
    a()->lock().v();
    // The last report is now 600 seconds old against the 300 allowed, so this second pass takes
    // the startd down.
    clock_.advance(kInterval * 1000);
    EXPECT_EQ(countLogged("MonitorMachines::IntervalAction: Entered"), entered + 2);
    a()->lock().pr();
    EXPECT_FALSE(a()->hasStatus(cmMachine::kStartdAvailable));
    a()->lock().v();
}

}  // namespace
