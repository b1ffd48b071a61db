// The machine reports on the collector port, driven through the command table's drivers on a socket pair:
// the first stage on the connection, the second run from the machine's local queue.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/CollectorCmd.h"
#include "cm/ScheddTestUtil.h"
#include "cm/records/cmMachineGroup.h"
#include "fakes/SampleMachine.h"
#include "machine/MachineQueue.h"
#include "machine/OxMachineGroup.h"
#include "net/CommandDriver.h"
#include "net/ConfigHold.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Thread.h"

namespace {

// Holds the orders given to it until the test runs them on its own thread.
class HoldingQueue : public MachineQueue {
public:
    explicit HoldingQueue(Machine* m) : MachineQueue("holding queue", m) {}
    ~HoldingQueue() override { drain(); }
    int enqueue(OutboundTransAction* t) override {
        t->get_ref("HoldingQueue");
        held_.push_back(t);
        return 0;
    }
    int drain() override {
        int n = int(held_.size());
        for (OutboundTransAction* t : held_) t->rel_ref("HoldingQueue");
        held_.clear();
        return n;
    }
    void purged(OutboundTransAction*) override {}
    int pending() const override { return int(held_.size()); }
    // Runs the orders as the local queue does; answers how many ran.
    int runAll() {
        std::vector<OutboundTransAction*> run;
        run.swap(held_);
        for (OutboundTransAction* t : run) {
            // As the queue thread does: the configuration held for read around one delivery.
            ConfigWorkHold hold;
            hold.take();
            t->setStream(nullptr);
            t->setStatus(1);
            while (t->reExecute() == 0) {
            }
            Thread::loseControl();
            t->rel_ref("HoldingQueue");
        }
        // A report that changes the server list starts its update thread: wait (bounded) until it has
        // applied the change, so that the test reads a settled record and the daemon outlives the thread.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Thread::active_thread_list.count() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return int(run.size());
    }
    const std::vector<OutboundTransAction*>& held() const { return held_; }

private:
    std::vector<OutboundTransAction*> held_;
};

// The bytes of a startd report: the group instance, then the machine (left out when withMachine is false,
// as a report cut short would be).
datum startd_buffer(OxMachine& report, int cpus = 64, int64_t swapKb = 0, bool withMachine = true) {
    OxMachineGroupInstance inst;
    inst.setArch(report.get_architecture());
    inst.setCpus(cpus);
    inst.setRealMemory(report.get_real_memory());
    inst.setSwapSpace(swapKb);
    OxMemoryStream w;
    Element* e = &inst;
    EXPECT_TRUE(w.route(e));
    e = &report;
    if (withMachine) {
        EXPECT_TRUE(w.route(e));
    }
    EXPECT_TRUE(w.endofrecord(TRUE));
    datum d;
    w.takeBytes(d);
    return d;
}

// A record of only the machine (schedd and adapter reports).
datum machine_buffer(OxMachine& report) {
    OxMemoryStream w;
    Element* e = &report;
    EXPECT_TRUE(w.route(e));
    EXPECT_TRUE(w.endofrecord(TRUE));
    datum d;
    w.takeBytes(d);
    return d;
}

// A realistic startd report of name: 64 cpus, consumables, one ethernet adapter.
void fill_report(OxMachine& m, int cpus = 64) {
    m.set_architecture("x86_64");
    m.set_opsys("Linux");
    m.set_cpus(cpus);
    m.set_real_memory(262144);
    m.set_total_real_memory(262144);
    m.set_swap_space(8 * 1024 * 1024);
    m.set_disk(500000);
    m.set_load_average(1.0);
    m.set_startd_state("Idle");
    m.set_startd_configtime(1700000000);
    m.set_startd_microsec_time(7);
    auto* policy = new OxRunpolicy();
    policy->setMaxStarters(cpus);
    policy->add_runclass("small", cpus);
    m.setRunpolicy(policy);
    auto* eth = new OxAdapter("eth0");
    eth->setNetworkType("ethernet");
    eth->setInterfaceAddress("10.0.0.7");
    m.adapters().insert_last(eth);
    m.resources().addResource("ConsumableCpus", cpus);
    m.resources().addResource("ConsumableMemory", 262144);
}

class CollectorTest : public CmFixture {
protected:
    void SetUp() override {
        startDaemon();
        // A machine of each test's own: the registry keeps its records for the life of the process.
        name_ = std::string("col-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".test";
        machine_ = static_cast<cmMachine*>(Machine::get_machine(name_.c_str()));
        local_ = new HoldingQueue(machine_);
        startd_ = new HoldingQueue(machine_);
        // The orders a schedd report starts (the reset's send-all) are kept, not sent by a queue thread that
        // would outlive the daemon.
        schedd_ = new HoldingQueue(machine_);
        machine_->setQueue(kLocalQueue, local_);
        machine_->setQueue(kStartdQueue, startd_);
        machine_->setQueue(kScheddQueue, schedd_);
    }
    void TearDown() override {
        // A report may have started a server-list update thread: it must be done before the daemon goes.
        EXPECT_TRUE(wait_for([] { return Thread::active_thread_list.count() == 0; }));
        machine_->setQueue(kLocalQueue, nullptr);
        machine_->setQueue(kStartdQueue, nullptr);
        machine_->setQueue(kScheddQueue, nullptr);
        machine_->rel_ref("test");
        closeConnection();
    }
    void closeConnection() {
        for (int& fd : fds_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Sends the buffer as a peer would and runs the handler of code on the connection; answers its result.
    template <class CMD>
    int drive(int code, const datum* body, const char* user = "root", int version = 212, bool withMachine = true) {
        // Each report on a connection of its own, as peers send them.
        closeConnection();
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        {
            OxStream peer(std::make_unique<FdDescriptor>(fds_[1], false), XDR_ENCODE);
            if (body) {
                datum copy(*body);
                EXPECT_TRUE(peer.route(copy));
            }
            EXPECT_TRUE(peer.endofrecord(TRUE));
        }
        OxStream conn(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        PeerIdentity who;
        who.authenticated = true;
        who.userName = user;
        who.uid = strcmp(user, "root") == 0 ? 0 : 4242;
        conn.setPeerIdentity(who);
        conn.setPeerVersion(version);
        if (withMachine) conn.setMachineWriter(machine_->name());
        conn.setRouteFlag(unsigned(code));
        // As the connection thread does: the configuration held for read around the handler.
        ConfigWorkHold hold;
        hold.take();
        return CommandDriver<CMD>::run(conn, withMachine ? machine_ : nullptr, nullptr);
    }
    // Reads what the handler answered: XDR ints up to the end of the record (an element read as it goes).
    OxStream answer() { return OxStream(std::make_unique<FdDescriptor>(fds_[1], false), XDR_DECODE); }
    bool answerPending() {
        char c;
        return ::recv(fds_[1], &c, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
    }

    std::string name_;
    cmMachine* machine_ = nullptr;
    HoldingQueue* local_ = nullptr;
    HoldingQueue* startd_ = nullptr;
    HoldingQueue* schedd_ = nullptr;
    int fds_[2] = {-1, -1};
};

// A startd's first report makes its machine available, takes its values and its group instance, and
// runs the first-report work once; the connection itself changes nothing.
TEST_F(CollectorTest, StartdInfoIsAppliedOnTheLocalQueue) {
    OxMachine report(name_.c_str());
    fill_report(report);
    datum body = startd_buffer(report, 64, 4096);
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
    EXPECT_TRUE(logged("@@@ StartdInfo machine " + name_));
    EXPECT_TRUE(machine_->hasStatus(cmMachine::kReported));
    EXPECT_FALSE(machine_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_EQ(machine_->get_cpus(), 0);
    ASSERT_EQ(local_->runAll(), 1);

    EXPECT_TRUE(machine_->hasStatus(cmMachine::kStartdAvailable | cmMachine::kRecovered));
    EXPECT_EQ(machine_->get_cpus(), 64);
    EXPECT_EQ(machine_->get_startd_state(), string("Idle"));
    EXPECT_EQ(machine_->get_swap_space(), 8 * 1024 * 1024);  // the machine's own value, read after the instance
    EXPECT_EQ(machine_->lastConfigTime, 1700000000);
    EXPECT_EQ(machine_->lastConfigMicrosec, 7);
    EXPECT_FLOAT_EQ(machine_->loadAvgEstimate, 1.0f);
    EXPECT_TRUE(logged("Marking startd available in machine object for " + name_));
    machine_->lock().pr();
    OxMachineGroupInstance* inst = machine_->get_machine_group_instance();
    machine_->lock().v();
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->size(), 1);
    EXPECT_EQ(inst->swapSpace(), -1);
    inst->rel_ref("OxMachine::get_machine_group_instance");
    EXPECT_EQ(countLogged("number_of_processors has been changed"), 0);  // fair-share trace is off
    EXPECT_EQ(startd_->pending(), 0);
}

// What steps use of a machine's consumables is the central manager's account: the startd's report of the
// amount it saw used replaces neither the amount nor who uses it.
TEST_F(CollectorTest, AStartdReportKeepsWhatStepsUseOfTheConsumables) {
    OxMachine report(name_.c_str());
    fill_report(report);
    report.resources().getResource("ConsumableMemory")->consume(5, "startd.view");
    machine_->lock().p();
    machine_->resources().addResource("ConsumableMemory", 262144)->consume(800, "running.1.0");
    machine_->lock().v();
    for (int i = 0; i < 2; ++i) {
        datum body = startd_buffer(report);
        EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
        ASSERT_EQ(local_->runAll(), 1);
        OxResource* memory = machine_->resources().getResource("ConsumableMemory");
        EXPECT_EQ(memory->used(), 800);
        EXPECT_EQ(memory->amountUsedByStep("running.1.0"), 800);
    }
}

// Reports 20, 19 and 120 are taken only from a daemon peer with its machine, and only about that machine;
// a refusal is one line, and the daemon goes on serving.
TEST_F(CollectorTest, ReportsFromOthersOrAboutOtherMachinesAreRefused) {
    OxMachine report(name_.c_str());
    fill_report(report);
    datum body = startd_buffer(report);

    const int before = int(capture_.sink().texts().size());
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body, "alice", 212, false), 0);
    EXPECT_EQ(int(capture_.sink().texts().size()) - before, 1);
    EXPECT_TRUE(logged("StartdInfo from user alice is refused"));
    EXPECT_EQ(local_->pending(), 0);

    // A report naming another machine is stored, but its application refuses it whole.
    OxMachine other("col-other.test");
    fill_report(other, 8);
    datum foreign = startd_buffer(other, 8);
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &foreign), 1);
    ASSERT_EQ(local_->runAll(), 1);
    EXPECT_TRUE(logged("a report naming machine col-other.test is refused for machine " + name_));
    EXPECT_FALSE(logged("Cannot receive machine update info from startd"));
    EXPECT_EQ(machine_->get_cpus(), 0);
    EXPECT_FALSE(machine_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_EQ(Machine::find_machine("col-other.test"), nullptr);

    datum adapters = machine_buffer(other);
    EXPECT_EQ(drive<SendAllAdaptersInboundTransaction>(120, &adapters, "root", 90), 1);
    ASSERT_EQ(local_->runAll(), 1);
    EXPECT_TRUE(logged("the adapters of machine col-other.test sent by machine " + name_ + " are refused"));
    EXPECT_EQ(machine_->adapterCount(), 0);

    // The same connection kind still serves the machine's own report.
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
    ASSERT_EQ(local_->runAll(), 1);
    EXPECT_EQ(machine_->get_cpus(), 64);
}

// ScheddInfo 23 reads its record from the connection itself; from an ordinary user it is refused unread.
TEST_F(CollectorTest, ScheddInfoSingleStageFollowsTheSenderRule) {
    EXPECT_EQ(drive<ScheddInfoCommand>(23, nullptr, "alice", 212, false), 0);
    EXPECT_EQ(countLogged("ScheddInfo from user alice is refused"), 1);
    EXPECT_FALSE(logged("@@@ ScheddInfo  machine"));
}

// Applying a report never waits for the machine registry ("MachineSync"): with another thread holding it,
// the report still goes through.
TEST_F(CollectorTest, AReportDoesNotTakeTheRegistryLock) {
    OxMachine report(name_.c_str());
    fill_report(report);
    datum body = startd_buffer(report);
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        Machine::machineSync().p();
        {
            std::unique_lock<std::mutex> l(mu);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
        }
        Machine::machineSync().v();
    });
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return held; });
    }
    bool done = false;
    std::thread applier([&] {
        local_->runAll();
        std::lock_guard<std::mutex> l(mu);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> l(mu);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return done; }))
            << "the report waited for the registry lock";
        release = true;
        cv.notify_all();
    }
    holder.join();
    applier.join();
    EXPECT_EQ(machine_->get_cpus(), 64);
}

// A report with a stale configuration keeps the run classes; steps reported down turn into one VerifyJobs
// order at the next report of a startd not available.
TEST_F(CollectorTest, ConfigurationTimeAndVerification) {
    OxMachine report(name_.c_str());
    fill_report(report);
    report.set_startd_configtime(0);
    datum body = startd_buffer(report);
    machine_->lock().p();
    machine_->setStatus(cmMachine::kStepsReportedDown, true);
    machine_->lock().v();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
        ASSERT_EQ(local_->runAll(), 1);
        // Configuration time 0: every report rebuilds (the stored -1 never matches).
        EXPECT_EQ(machine_->lastConfigTime, 0);
    }
    EXPECT_EQ(startd_->pending(), 1);
    ASSERT_EQ(startd_->held().size(), 1u);
    EXPECT_EQ(startd_->held()[0]->command(), 50);
    EXPECT_FALSE(machine_->hasStatus(cmMachine::kStepsReportedDown));
}

// With the same configuration a changed switch adapter tells the scheduler (the first one found is logged);
// an unchanged report tells it nothing of its adapters.
TEST_F(CollectorTest, SameConfigurationReportsAdapterWindowChanges) {
    OxMachine report(name_.c_str());
    fill_report(report);
    auto* ib = new OxSwitchAdapter("ib0");
    ib->setNetworkId(7);
    ib->setWindowCount(16);
    report.adapters().insert_last(ib);
    for (int windows : {16, 16, 32}) {
        ib->setWindowCount(windows);
        datum body = startd_buffer(report);
        EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
        ASSERT_EQ(local_->runAll(), 1);
    }
    EXPECT_EQ(countLogged("Adapter window count of ib0 on " + name_ + " has changed from 16 to 32"), 1);
    EXPECT_EQ(countLogged("Adapter window"), 1);
}

// ScheddInfo 19 answers the fair-share interval from version 130 on, 0 with fair share off.
TEST_F(CollectorTest, ScheddInfoAnswersTheFairShareIntervalFromVersion130) {
    OxMachine report(name_.c_str());
    report.set_schedd_state(0);
    datum body = machine_buffer(report);
    EXPECT_EQ(drive<ScheddInfoInboundTransaction>(19, &body, "root", 129), 1);
    EXPECT_FALSE(answerPending());
    EXPECT_EQ(local_->pending(), 1);
    EXPECT_EQ(drive<ScheddInfoInboundTransaction>(19, &body, "root", 130), 1);
    OxStream a = answer();
    int interval = -1;
    ASSERT_TRUE(a.route(interval));
    EXPECT_EQ(interval, 0);
    EXPECT_EQ(local_->runAll(), 2);
    EXPECT_EQ(machine_->get_schedd_state(), 0);
}

// SendAllAdapters 120: the cluster settings answer from version 91 on; the adapters replace the machine's
// and ask for a reset; an undecodable report keeps the old adapters.
TEST_F(CollectorTest, SendAllAdaptersAnswersSettingsAndReplacesAdapters) {
    OxMachine report(name_.c_str());
    fill_report(report);
    datum body = machine_buffer(report);
    EXPECT_EQ(drive<SendAllAdaptersInboundTransaction>(120, &body, "root", 90), 1);
    EXPECT_FALSE(answerPending());
    EXPECT_EQ(drive<SendAllAdaptersInboundTransaction>(120, &body, "root", 91), 1);
    {
        OxStream a = answer();
        int code = 0;
        Element* e = nullptr;
        ASSERT_TRUE(a.route(code));
        EXPECT_EQ(code, 17038);
        ASSERT_TRUE(a.route(e));
        EXPECT_EQ(e->type(), OX_INTEGER);
        e->deallocate();
        e = nullptr;
        ASSERT_TRUE(a.route(code));
        EXPECT_EQ(code, 17080);
        ASSERT_TRUE(a.route(e));
        e->deallocate();
        ASSERT_TRUE(a.route(code));
        EXPECT_EQ(code, 4001);
    }
    ASSERT_EQ(local_->runAll(), 2);
    ASSERT_EQ(machine_->adapterCount(), 1);
    EXPECT_EQ(machine_->adapters().list().head()->elem->adapterName(), string("eth0"));
    EXPECT_TRUE(logged("Adapter state changed. Reset of machine " + name_ + " needed."));
    EXPECT_EQ(machine_->adapterStateChanged(), 0);

    datum broken(body.dptr, body.dsize / 2);
    EXPECT_EQ(drive<SendAllAdaptersInboundTransaction>(120, &broken, "root", 90), 1);
    ASSERT_EQ(local_->runAll(), 1);
    EXPECT_TRUE(logged("Error receiving machine context from Startd at " + name_));
    EXPECT_EQ(machine_->adapterCount(), 1);
}

// A heartbeat report is acknowledged with 1 on its connection before anything of it is applied; the
// machine's local queue applies it later.
TEST_F(CollectorTest, HeartbeatStatusIsAcknowledgedBeforeItIsApplied) {
    OxMemoryStream w;
    int none = 0;
    EXPECT_TRUE(w.route(none));
    EXPECT_TRUE(w.endofrecord(TRUE));
    datum body;
    w.takeBytes(body);
    EXPECT_EQ(drive<HeartbeatStatusInboundTransaction>(206, &body), 1);
    EXPECT_TRUE(logged("@@@ Heartbeat status from regional manager " + name_));
    // The handler has returned: an acknowledgement is there to read, or none was sent.
    ASSERT_TRUE(answerPending());
    OxStream in = answer();
    int ack = 0;
    EXPECT_TRUE(in.route(ack));
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(local_->pending(), 1);
    EXPECT_EQ(local_->runAll(), 1);

    // From a user's connection: refused with one line, nothing queued, no answer.
    EXPECT_EQ(drive<HeartbeatStatusInboundTransaction>(206, &body, "alice", 212, false), 0);
    EXPECT_TRUE(logged("SendHeartbeatStatus from user alice is refused"));
    EXPECT_EQ(local_->pending(), 0);
    EXPECT_FALSE(answerPending());
}

// Two machines with the same hardware share a group instance; one whose hardware changes moves to a new
// one, and the instance left empty leaves the group.
// Under backfill a report whose machine part cannot be decoded still regroups the machine by what it had, so
// the pending mark its group instance set does not stay.
class CollectorBackfillTest : public CollectorTest {
protected:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        CollectorTest::SetUp();
    }
    void TearDown() override {
        machine_->setMachineGroup(nullptr);
        CollectorTest::TearDown();
    }
};

TEST_F(CollectorBackfillTest, AReportThatFailsToDecodeStillRegroupsTheMachine) {
    OxMachine report(name_.c_str());
    fill_report(report);
    datum good = startd_buffer(report);
    ASSERT_EQ(drive<StartdInfoInboundTransaction>(20, &good), 1);
    ASSERT_EQ(local_->runAll(), 1);
    cmMachineGroup* group = machine_->machineGroup;
    ASSERT_NE(group, nullptr);
    EXPECT_FALSE(group->isPending(machine_));

    // The group instance alone: the machine's part is missing from the record.
    datum cut = startd_buffer(report, 64, 0, false);
    ASSERT_EQ(drive<StartdInfoInboundTransaction>(20, &cut), 1);
    ASSERT_EQ(local_->runAll(), 1);
    EXPECT_TRUE(logged("Cannot receive machine update info from startd at " + name_));
    ASSERT_NE(machine_->machineGroup, nullptr);
    EXPECT_FALSE(machine_->machineGroup->isPending(machine_));
}

TEST_F(CollectorTest, SimilarMachinesShareAGroupInstance) {
    // Cpu counts no other test reports, so that only these two machines have such instances.
    cmMachine* second = static_cast<cmMachine*>(Machine::get_machine("col-second.test"));
    auto instance_of = [](cmMachine* m) {
        m->lock().pr();
        OxMachineGroupInstance* i = m->get_machine_group_instance();
        m->lock().v();
        if (i) i->rel_ref("OxMachine::get_machine_group_instance");
        return i;
    };
    auto feed = [](cmMachine* m, int cpus) {
        OxMachine report(m->name().c_str());
        fill_report(report, cpus);
        datum d = startd_buffer(report, cpus);
        OxMemoryStream r(d);
        return m->receive_machine_group_instance(r);
    };
    OxMachineGroup* group = machine_->get_machine_group();
    const int before = group->instanceCount();
    ASSERT_NE(feed(machine_, 61), 0);
    ASSERT_NE(feed(second, 61), 0);
    EXPECT_EQ(instance_of(machine_), instance_of(second));
    EXPECT_EQ(instance_of(machine_)->size(), 2);
    EXPECT_EQ(group->instanceCount(), before + 1);
    ASSERT_NE(feed(second, 59), 0);
    EXPECT_NE(instance_of(machine_), instance_of(second));
    EXPECT_EQ(group->instanceCount(), before + 2);
    ASSERT_NE(feed(machine_, 59), 0);
    EXPECT_EQ(instance_of(machine_), instance_of(second));
    EXPECT_EQ(group->instanceCount(), before + 1);
    group->rel_ref("OxMachine::get_machine_group");
    second->rel_ref("test");
}

// The heartbeat status and the adapter flag.
TEST_F(CollectorTest, EvalMachineStatusTable) {
    struct Case {
        HeartbeatStatus_t hb;
        bool available;
        int adapterFlag;
        int result;
        bool availableAfter;
    };
    const Case cases[] = {
        {HB_UP, false, 0, 2, true},    {HB_UP, true, 0, 0, true},     {HB_UP, true, 1, 1, true},
        {HB_DOWN, true, 0, 2, false},  {HB_DOWN, false, 0, 0, false}, {HB_UNKNOWN, true, 0, 0, true},
        {HeartbeatStatus_t(9), false, 0, 0, false},                    {HB_DOWN, true, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.hb));
        machine_->lock().p();
        machine_->setMachineHeartbeatStatusValue(c.hb);
        machine_->setStatus(cmMachine::kStartdAvailable, c.available);
        machine_->setAdapterStateChanged(c.adapterFlag);
        EXPECT_EQ(int(machine_->evalMachineStatus()), c.result);
        EXPECT_EQ(machine_->hasStatus(cmMachine::kStartdAvailable), c.availableAfter);
        EXPECT_EQ(machine_->adapterStateChanged(), 0);
        machine_->lock().v();
    }
    EXPECT_TRUE(logged("machineHeartbeatStatusValue was UNDEFINED(9)"));
}

// The load-average rule with the increment 0.5: a rise of exactly the increment is no change, a fall beyond
// it while adjustments are pending neither; swap growth of 5120 is no change, 5121 is.
TEST_F(CollectorTest, UpdateFromContextTable) {
    struct Case {
        double load;
        float estimate;
        int adjustments;
        int64_t swapGrowth;
        int changed;
    };
    const Case cases[] = {
        {1.5, 1.0f, 0, 0, 0},  {1.51, 1.0f, 0, 0, 1}, {0.4, 1.0f, 1, 0, 0},
        {0.4, 1.0f, 0, 0, 1},  {1.0, 1.0f, 0, 5120, 0}, {1.0, 1.0f, 0, 5121, 1},
    };
    ASSERT_DOUBLE_EQ(daemon_->loadavgIncrement(), 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load);
        machine_->lock().p();
        machine_->lastSwapSpace = 1000;
        machine_->lastDisk = machine_->get_disk();
        machine_->set_swap_space(1000 + c.swapGrowth);
        machine_->set_load_average(c.load);
        machine_->loadAvgEstimate = c.estimate;
        machine_->loadAvgAdjustments = c.adjustments;
        EXPECT_EQ(machine_->update_from_context(0), c.changed);
        EXPECT_EQ(machine_->loadAvgAdjustments, c.adjustments > 0 ? c.adjustments - 1 : 0);
        if (c.changed) {
            EXPECT_EQ(machine_->lastSwapSpace, 1000 + c.swapGrowth);
        }
        machine_->lock().v();
    }
}

class CollectorEnforceTest : public CollectorTest {
protected:
    void SetUp() override {
        config_.set("ENFORCE_RESOURCE_USAGE", "ConsumableCpus ConsumableLargePageMemory");
        CollectorTest::SetUp();
    }
};

// Enforced consumables are cut to what the startd reports: 1000 large pages of 2 MiB give 2000 MB, the
// cpus the smaller of the configured and the reported; ALL takes the reported cpus.
TEST_F(CollectorEnforceTest, ConsumableAmountsFollowTheReport) {
    OxMachine report(name_.c_str());
    fill_report(report);
    report.set_enforce_resources(1);
    report.set_large_page_count(1000);
    report.set_large_page_size(2097152);
    report.resources().addResource("ConsumableLargePageMemory", 4000);
    machine_->consumableCpus = 48;
    datum body = startd_buffer(report);
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
    ASSERT_EQ(local_->runAll(), 1);
    EXPECT_EQ(machine_->getResource("ConsumableLargePageMemory")->initial(), 2000);
    EXPECT_EQ(machine_->getResource("ConsumableCpus")->initial(), 48);
    EXPECT_EQ(machine_->getResource("ConsumableCpus")->total(), 48);

    report.set_consumable_cpus_all(1);
    report.getResource("ConsumableCpus")->setFlag(OxResource::kAll, true);
    report.set_cpus(56);
    datum all = startd_buffer(report);
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &all), 1);
    ASSERT_EQ(local_->runAll(), 1);
    EXPECT_EQ(machine_->consumableCpus, 56);
    EXPECT_EQ(machine_->getResource("ConsumableCpus")->initial(), 56);
    EXPECT_TRUE(logged("RGM(startdInfo): The ALL reserved word was specified."));
}

// ConsumableMemory is cut to the reported real memory, or to the total real memory (large pages with it)
// where the cluster counts large pages as real memory.
class CollectorMemoryTest : public CollectorTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        config_.set("ENFORCE_RESOURCE_USAGE", "ConsumableMemory")
            .set("LARGE_PAGES_COUNT_AS_REAL_MEMORY", GetParam() ? "true" : "false");
        CollectorTest::SetUp();
    }
};

TEST_P(CollectorMemoryTest, ConsumableMemoryFollowsTheLargePageRule) {
    OxMachine report(name_.c_str());
    fill_report(report);
    report.set_enforce_resources(1);
    report.set_real_memory(100000);
    report.set_total_real_memory(120000);
    datum body = startd_buffer(report);
    EXPECT_EQ(drive<StartdInfoInboundTransaction>(20, &body), 1);
    ASSERT_EQ(local_->runAll(), 1);
    const int64_t expected = GetParam() ? 120000 : 100000;
    EXPECT_EQ(machine_->getResource("ConsumableMemory")->initial(), expected);
    EXPECT_TRUE(
        logged("RGM(startdInfo): ConsumableMemory initial value 262144 is greater than Startd reported "
               "value. Resetting to " +
               std::to_string(expected) + ".\n"));
}

INSTANTIATE_TEST_SUITE_P(LargePages, CollectorMemoryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "CountedAsRealMemory" : "NotCounted";
                         });

}  // namespace
