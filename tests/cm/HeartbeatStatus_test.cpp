// SendHeartbeatStatus 206 from a region manager: acknowledged on the connection, applied by the sender's
// local queue; only a region manager of a machine's region changes that machine, and only its heartbeat
// status; a startd that the heartbeat takes down has its steps' schedds told once per machine.
#include <functional>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/CollectorCmd.h"
#include "cm/ScheddTestUtil.h"
#include "cm/orders/StepOrders.h"
#include "net/CommandDriver.h"
#include "net/ConfigHold.h"
#include "net/Security.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

// One machine of a heartbeat record: its name and its status.
struct Beat {
    std::string name;
    HeartbeatStatus_t status;
};

// The record a region manager sends: the count, then per machine its name and its record.
datum heartbeat_record(const std::vector<Beat>& beats, int count = -1) {
    OxMemoryStream w;
    int n = count < 0 ? int(beats.size()) : count;
    EXPECT_TRUE(w.route(n));
    for (const Beat& b : beats) {
        string name = b.name.c_str();
        EXPECT_TRUE(w.route(name));
        OxMachine rec(b.name.c_str());
        rec.setMachineHeartbeatStatusValue(b.status);
        Element* e = &rec;
        EXPECT_TRUE(w.route(e));
    }
    EXPECT_TRUE(w.endofrecord(TRUE));
    datum d;
    w.takeBytes(d);
    return d;
}

class HeartbeatStatusTest : public CmFixture {
  protected:
    void SetUp() override {
        setSecurityPolicy(SecurityPolicy{"oxbar", {"alice"}});
        config_.admin(
            "hb-rm.test: type = machine\nregion = r1\n"
            "hb-a.test: type = machine\nregion = r1\n"
            "hb-b.test: type = machine\nregion = r1\n"
            "hb-c.test: type = machine\nregion = r2\n"
            "hb-sch.test: type = machine\n"
            "r1: type = region\nregion_mgr_list = hb-rm.test\n"
            "r2: type = region\nregion_mgr_list = hb-sch.test\n");
        startDaemon();
        rm_ = machine("hb-rm.test");
        a_ = machine("hb-a.test");
        b_ = machine("hb-b.test");
        c_ = machine("hb-c.test");
        schedd_ = machine("hb-sch.test");
        rm_->setQueue(kLocalQueue, local_ = new RecordingQueue(rm_));
        setStatus(schedd_, cmMachine::kScheddUp, true);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for([] { return Thread::active_thread_list.count() == 0; }));
        for (auto& [m, s] : assigned_)
            if (m->assignedPath.locate_value(s)) m->assignedPath.delete_element();
        for (cmStep* s : steps_) s->rel_ref("test");
        for (cmMachine* m : machines_) {
            m->setQueue(kScheddQueue, nullptr);
            m->setQueue(kLocalQueue, nullptr);
            m->rel_ref("test");
        }
        setSecurityPolicy(SecurityPolicy{});
    }
    cmMachine* machine(const char* name) {
        auto* m = static_cast<cmMachine*>(Machine::get_machine(name));
        m->setQueue(kScheddQueue, new RecordingQueue(m));
        // The registry keeps the records from test to test: each starts from a machine nobody has reported.
        setStatus(m, cmMachine::kStartdAvailable | cmMachine::kStepsReportedDown | cmMachine::kScheddUp,
                  false);
        m->lock().p();
        m->setMachineHeartbeatStatusValue(HB_UNKNOWN);
        m->lock().v();
        machines_.push_back(m);
        return m;
    }
    static RecordingQueue& scheddQueueOf(cmMachine* m) {
        return *static_cast<RecordingQueue*>(m->getQueue(kScheddQueue));
    }
    cmStep* runningStep(const char* id, std::initializer_list<cmMachine*> on) {
        auto* s = new cmStep(id);
        s->get_ref("test");
        s->state(Step::RUNNING);
        s->setScheddMachine(schedd_);
        for (cmMachine* m : on) {
            m->assignedPath.locate_value(s);
            m->assignedPath.insert_element(s);
            assigned_.push_back({m, s});
        }
        steps_.push_back(s);
        return s;
    }
    void setStatus(cmMachine* m, unsigned bits, bool on) {
        m->lock().p();
        m->setStatus(bits, on);
        m->lock().v();
    }
    // Sends record as the peer user from the region manager's machine (the acknowledgement is written to a
    // memory stream, so the driver answers 0 for a stream without a connection).
    void send(const datum& record, const char* user = "root") {
        OxMemoryStream w;
        datum copy(record);
        EXPECT_TRUE(w.route(copy));
        EXPECT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = user;
        id.uid = strcmp(user, "root") == 0 ? 0 : 5000;
        r.setPeerIdentity(id);
        if (id.uid == 0) r.setMachineWriter(rm_->name());
        r.setRouteFlag(206u);
        ConfigWorkHold hold;
        hold.take();
        CommandDriver<HeartbeatStatusInboundTransaction>::run(r, rm_, nullptr);
    }
    // Runs what the connection queued on the sender's local queue, as that queue's thread does.
    int applyQueued() {
        int ran = 0;
        for (size_t i = 0; i < local_->count(); ++i, ++ran) {
            OutboundTransAction* t = local_->at(i);
            ConfigWorkHold hold;
            hold.take();
            t->setStream(nullptr);
            t->setStatus(1);
            while (t->reExecute() == 0) {
            }
            Thread::loseControl();
        }
        local_->clear();
        EXPECT_TRUE(wait_for([] { return Thread::active_thread_list.count() == 0; }));
        return ran;
    }

    cmMachine *rm_ = nullptr, *a_ = nullptr, *b_ = nullptr, *c_ = nullptr, *schedd_ = nullptr;
    RecordingQueue* local_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    std::vector<std::pair<cmMachine*, cmStep*>> assigned_;
};

TEST_F(HeartbeatStatusTest, ADownStartdTellsItsStepsScheddAndAnUpOneOnlyBecomesAvailable) {
    setStatus(a_, cmMachine::kStartdAvailable, true);
    cmStep* s = runningStep("hb.1.0", {a_});
    clock_.advance(7000);
    send(heartbeat_record({{"hb-none.test", HB_DOWN}, {"hb-a.test", HB_DOWN}, {"hb-b.test", HB_UP}}));
    // Nothing is applied on the connection.
    EXPECT_TRUE(a_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_EQ(1, applyQueued());

    EXPECT_TRUE(logged(
        "HeartbeatStatusLocalTransaction: Routed machine count(3) from regional manager at hb-rm.test."));
    EXPECT_TRUE(logged("machine hb-none.test is not known; its status is skipped"));
    EXPECT_FALSE(a_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_TRUE(a_->hasStatus(cmMachine::kStepsReportedDown));
    EXPECT_EQ(a_->get_startd_state(), string("Down"));
    EXPECT_EQ(a_->get_startd_running(), 0);
    EXPECT_EQ(a_->get_time_stamp(), Clock::get().now());
    EXPECT_EQ(1, countLogged("Startd machine hb-a.test is down now."));
    RecordingQueue& q = scheddQueueOf(schedd_);
    ASSERT_EQ(q.codes(), (std::vector<int>{2}));
    auto* order = dynamic_cast<MachineDownCommand*>(q.orders[0]);
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->machines().size(), 1);
    EXPECT_EQ(order->machines()[0], string("hb-a.test"));
    EXPECT_EQ(s->downMachines().size(), 0);

    // Up: available, its time taken, no order.
    EXPECT_TRUE(b_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_EQ(b_->get_time_stamp(), Clock::get().now());
    EXPECT_EQ(0, countLogged("Startd machine hb-b.test is down now."));
    EXPECT_EQ(1u, q.orders.size());
}

TEST_F(HeartbeatStatusTest, AStepOnTwoMachinesThatGoDownGetsOneOrderPerMachine) {
    setStatus(a_, cmMachine::kStartdAvailable, true);
    setStatus(b_, cmMachine::kStartdAvailable, true);
    runningStep("hb.2.0", {a_, b_});
    send(heartbeat_record({{"hb-a.test", HB_DOWN}, {"hb-b.test", HB_DOWN}}));
    applyQueued();
    RecordingQueue& q = scheddQueueOf(schedd_);
    ASSERT_EQ(q.codes(), (std::vector<int>{2, 2}));
    for (size_t i = 0; i < 2; ++i) {
        auto* order = dynamic_cast<MachineDownCommand*>(q.orders[i]);
        ASSERT_EQ(order->machines().size(), 1);
        EXPECT_EQ(order->machines()[0], string(i == 0 ? "hb-a.test" : "hb-b.test"));
    }
}

TEST_F(HeartbeatStatusTest, AScheddThatIsDownIsNotToldAndTheListStillEmpties) {
    setStatus(schedd_, cmMachine::kScheddUp, false);
    setStatus(a_, cmMachine::kStartdAvailable, true);
    cmStep* s = runningStep("hb.3.0", {a_});
    send(heartbeat_record({{"hb-a.test", HB_DOWN}}));
    applyQueued();
    EXPECT_FALSE(a_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_FALSE(a_->hasStatus(cmMachine::kStepsReportedDown));
    EXPECT_TRUE(scheddQueueOf(schedd_).orders.empty());
    EXPECT_EQ(s->downMachines().size(), 0);
}

// Only a daemon of a configured machine reports, and of the machines it names only those of a region it
// manages change; a record that breaks off leaves the machines after the break as they were.
TEST_F(HeartbeatStatusTest, OnlyARegionManagerChangesItsRegionsMachines) {
    setStatus(c_, cmMachine::kStartdAvailable, true);
    setStatus(a_, cmMachine::kStartdAvailable, true);
    send(heartbeat_record({{"hb-a.test", HB_DOWN}}), "alice");
    EXPECT_TRUE(logged("SendHeartbeatStatus from user alice is refused"));
    EXPECT_EQ(0u, local_->count());

    send(heartbeat_record({{"hb-c.test", HB_DOWN}}));
    applyQueued();
    EXPECT_TRUE(logged("hb-rm.test is no region manager of machine hb-c.test; its status is skipped"));
    EXPECT_TRUE(c_->hasStatus(cmMachine::kStartdAvailable));

    // Two machines announced, one sent: the first is applied, the missing one ends the record.
    send(heartbeat_record({{"hb-a.test", HB_DOWN}}, 2));
    applyQueued();
    EXPECT_FALSE(a_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_TRUE(logged("HeartbeatStatusLocalTransaction: Failed to extract machine name(1) from buffer."));

    // An empty record is acknowledged and applied without touching a machine.
    send(heartbeat_record({}));
    EXPECT_EQ(1, applyQueued());
    EXPECT_TRUE(logged("Routed machine count(0) from regional manager at hb-rm.test."));
}

}  // namespace
