// A step's use of machine resources and adapter windows: what entering the running queues charges and
// leaving them gives back, the recovery list of a restarted central manager, the machine locks taken
// together, the preempted-window books and the small machine tests of a step.
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/StepFiling.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "machine/OxAdapter.h"
#include "machine/OxCluster.h"

namespace {

constexpr int kTasks = 2;

class ResourcesTest : public CmFixture {
  protected:
    void SetUp() override {
        startDaemon();
        filer_ = std::make_unique<StepFiler>(*daemon_);
        schedd_ = machine("schedd", true);
        cluster_ = OxConfig::this_cluster();
        ASSERT_NE(cluster_, nullptr);
        licenses_ = cluster_->resources().addResource("Licenses", 10);
    }
    void TearDown() override {
        // A step with limits joined the wall-clock queues when it was charged.
        for (cmStep* s : steps_) {
            daemon_->queues().WallClockHardQueue.dequeue(s);
            daemon_->queues().WallClockSoftQueue.dequeue(s);
        }
        {
            ConfigReadLock config;
            filer_.reset();
        }
        for (cmMachine* m : machines_) m->rel_ref("test");
    }

  public:  // the book table reads through these
    // A registry machine of this test: a ready switch adapter on network 5, 1000 units of memory and,
    // when reported, its startd's report seen since the start.
    cmMachine* machine(const char* suffix, bool reported) {
        const std::string name =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + suffix +
            ".res";
        auto* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        machines_.push_back(m);
        m->lock().p();
        auto* sw = new OxSwitchAdapter("sn0");
        sw->setNetworkId(5);
        m->adapters().insert_last(sw);
        m->resources().addResource("ConsumableMemory", 1000);
        m->setStatus(cmMachine::kRecovered, reported);
        m->lock().v();
        return m;
    }
    static BitArray cpus(std::initializer_list<int> which) {
        BitArray set(8, 0);
        for (int c : which) set += c;
        return set;
    }
    // The cpus the machine's processor book holds used now.
    static int64_t cpusUsed(cmMachine* m) {
        m->lock().pr();
        const int64_t n = cmMachineBooks(*m).cpu().usedCpusBArray().real().ones();
        m->lock().v();
        return n;
    }
    OxSwitchAdapter* adapter(cmMachine* m) {
        UiLink<OxAdapter>* cur = nullptr;
        return static_cast<OxSwitchAdapter*>(m->adapters().list().next(cur));
    }
    RunClassRec* runClass(cmMachine* m, cmStep* s) {
        return m->runClasses.find(s->classRec()->name().c_str());
    }

    // A filed idle step with one node of kTasks task instances on each machine, each asking for 100
    // memory and 1 license, and one shared network usage on every switch network.
    cmStep* idleStep(const char* id) {
        cmStep* s = filer_->fileIdle(id, schedd_);
        s->stepVars()->node_usage_ = 3;
        steps_.push_back(s);
        return s;
    }
    // One node of kTasks task instances, each asking for 100 memory and 1 license, on the machines.
    static void placeNode(cmStep* st, const std::vector<cmMachine*>& on) {
        auto* node = new Node;
        auto* task = new Task;
        task->instances_ = kTasks;
        task->resourceReqs().add("ConsumableMemory", int64_t{100} << 20);  // 100 MB
        task->resourceReqs().add("Licenses", 1);
        node->tasks().insert_last(task);
        for (cmMachine* m : on) {
            AttributedListBase::cursor_t cur = nullptr;
            node->machines().AttributedListBase::insert_last(m, cur);
            auto* usage = static_cast<NodeMachineUsage*>(cur->elem->attribute());
            usage->count_ = 1;
            // The affinity placement of its two task instances: cpus 0-1 and 2-3.
            usage->assignAffinityUsages({cpus({0, 1}), cpus({2, 3})});
            Step::machine_cursor_t mc = nullptr;
            st->machines().insert_last(m, mc);
        }
        ContextList<Node>::cursor_t nc = nullptr;
        st->nodes().insert_last(node, nc);
    }
    // Moves the step through the queues: out of its state's queues, change, back in.
    void move(cmStep* s, const std::function<void(cmStep*)>& change) {
        ConfigReadLock config;
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        change(s);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
    }
    // The step as a schedd reports it running after a restart: its node on the machines, no run-machine
    // array, so entering the running queues charges it.
    void reportRunning(cmStep* s, std::vector<cmMachine*> on) {
        move(s, [&](cmStep* st) {
            placeNode(st, on);
            auto u = std::make_unique<OxNetworkUsage>();
            u->network_id = 0;
            u->window_multiplier = 1;
            u->instances = 1;
            st->networkUsages().push_back(std::move(u));
            st->state(Step::RUNNING);
        });
    }
    void complete(cmStep* s) {
        move(s, [](cmStep* st) { st->state(Step::COMPLETED); });
    }

    std::unique_ptr<StepFiler> filer_;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    cmMachine* schedd_ = nullptr;
    OxCluster* cluster_ = nullptr;
    OxResource* licenses_ = nullptr;
};

// One book, read off the machine and the step's records.
struct Book {
    const char* name;
    std::function<int64_t(ResourcesTest&, cmMachine*, cmStep*)> read;
    int64_t charged;  // what one running step of kTasks instances adds
};

class ChargeBooksTest : public ResourcesTest {
  protected:
    std::vector<Book> books() {
        return {
            {"machine steps_running",
             [](ResourcesTest&, cmMachine* m, cmStep*) { return int64_t(m->steps_running.getReal()); }, 1},
            {"machine tasks_running",
             [](ResourcesTest&, cmMachine* m, cmStep*) { return int64_t(m->tasks_running.getReal()); },
             kTasks},
            {"machine exclusiveUse",
             [](ResourcesTest&, cmMachine* m, cmStep*) { return int64_t(m->exclusiveUse.getReal()); }, 1},
            {"run-class count",
             [](ResourcesTest& t, cmMachine* m, cmStep* s) {
                 RunClassRec* r = t.runClass(m, s);
                 return int64_t(r ? r->count.getReal() : 0);
             },
             kTasks},
            {"class cur_total_tasks",
             [](ResourcesTest&, cmMachine*, cmStep* s) {
                 return int64_t(s->classRec()->cur_total_tasks.getReal());
             },
             kTasks},
            {"user cur_total_tasks",
             [](ResourcesTest&, cmMachine*, cmStep* s) {
                 return int64_t(s->userRec()->cur_total_tasks.getReal());
             },
             kTasks},
            {"group cur_total_tasks",
             [](ResourcesTest&, cmMachine*, cmStep* s) {
                 return int64_t(s->groupRec()->cur_total_tasks.getReal());
             },
             kTasks},
            {"class steps_running",
             [](ResourcesTest&, cmMachine*, cmStep* s) {
                 return int64_t(s->classRec()->steps_running.getReal());
             },
             1},
            {"user steps_running",
             [](ResourcesTest&, cmMachine*, cmStep* s) {
                 return int64_t(s->userRec()->steps_running.getReal());
             },
             1},
            {"group steps_running",
             [](ResourcesTest&, cmMachine*, cmStep* s) {
                 return int64_t(s->groupRec()->steps_running.getReal());
             },
             1},
            {"schedd steps running",
             [](ResourcesTest& t, cmMachine*, cmStep*) {
                 return int64_t(t.schedd_->scheddStepsRunning.getReal());
             },
             1},
            {"processor book cpus used", [](ResourcesTest&, cmMachine* m, cmStep*) { return cpusUsed(m); },
             2 * kTasks},
            {"machine memory used",
             [](ResourcesTest&, cmMachine* m, cmStep*) { return m->getResource("ConsumableMemory")->used(); },
             100 * kTasks},
            {"floating licenses used",
             [](ResourcesTest& t, cmMachine*, cmStep*) { return t.licenses_->used(); }, kTasks},
            {"adapter windows",
             [](ResourcesTest& t, cmMachine* m, cmStep*) { return int64_t(t.adapter(m)->windowsInUse()); },
             kTasks},
        };
    }
    std::vector<int64_t> read(cmMachine* m, cmStep* s) {
        std::vector<int64_t> out;
        for (const Book& b : books()) out.push_back(b.read(*this, m, s));
        return out;
    }
};

TEST_F(ChargeBooksTest, ChargeAndGiveBackRestoreEveryBookExactly) {
    cmMachine* m = machine("exec", true);
    cmStep* s = idleStep("books.1.0");
    // The class's record on the machine exists before the charge, as the machine's run policy makes it.
    const std::vector<int64_t> before = read(m, s);

    reportRunning(s, {m});
    const std::vector<int64_t> charged = read(m, s);
    EXPECT_EQ(s->runMachineCount(), 1);
    EXPECT_EQ(s->firstMachine(), m);
    EXPECT_TRUE(s->windowsHeld());

    complete(s);
    const std::vector<int64_t> after = read(m, s);
    const std::vector<Book> table = books();
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(charged[i] - before[i], table[i].charged);
        EXPECT_EQ(after[i], before[i]);
    }
    EXPECT_TRUE(s->networkUsages().empty());
    EXPECT_EQ(s->nodes().list().head()->elem->machines().count(), 0);
    m->lock().p();
    EXPECT_FALSE(m->isAssignedStep(s));
    m->lock().v();
}

TEST_F(ChargeBooksTest, AStepOnTwoMachinesChargesEachAndGivesEachBack) {
    cmMachine* a = machine("a", true);
    cmMachine* b = machine("b", true);
    cmStep* s = idleStep("two.1.0");
    const std::vector<int64_t> beforeA = read(a, s), beforeB = read(b, s);

    reportRunning(s, {a, b});
    ASSERT_EQ(s->runMachineCount(), 2);
    EXPECT_EQ(s->runMachines()[0], a);
    EXPECT_EQ(s->runMachines()[1], b);
    for (cmMachine* m : {a, b}) {
        EXPECT_EQ(m->steps_running.getReal(), 1);
        EXPECT_EQ(m->tasks_running.getReal(), kTasks);
        EXPECT_EQ(runClass(m, s)->count.getReal(), kTasks);
        EXPECT_EQ(adapter(m)->windowsInUse(), kTasks);
    }
    EXPECT_EQ(s->classRec()->cur_total_tasks.getReal() - beforeA[4], 2 * kTasks);
    EXPECT_EQ(licenses_->used(), 2 * kTasks);
    EXPECT_TRUE(logged("BF PR: increment_count(two.1.0) machine=" + std::string(b->name().c_str())));

    complete(s);
    EXPECT_EQ(read(a, s), beforeA);
    EXPECT_EQ(read(b, s), beforeB);
}

TEST_F(ResourcesTest, RestartedManagerRechargesTheStepAndFilesItUntilTheStartdReports) {
    cmMachine* m = machine("exec", false);
    cmStep* s = idleStep("restart.1.0");
    // A twin on a machine whose startd has reported: the list's reference is the difference.
    cmStep* twin = idleStep("restart.2.0");
    reportRunning(twin, {machine("reported", true)});

    reportRunning(s, {m});
    // The starters and tasks count at once, so the machine never offers them twice.
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(runClass(m, s)->count.getReal(), kTasks);
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    EXPECT_EQ(m->unaccounted_recovery_steps_list[0].get(), s);
    EXPECT_EQ(s->ref_count(), twin->ref_count() + 1);
    // Its cpus and windows wait for the startd's report.
    EXPECT_EQ(adapter(m)->windowsInUse(), 0);
    EXPECT_EQ(cpusUsed(m), 0);
    EXPECT_TRUE(logged("Adding step restart.1.0 to unaccounted_recovery_steps_list."));

    complete(s);
    complete(twin);
    EXPECT_EQ(m->unaccounted_recovery_steps_list.size(), 0u);
    EXPECT_EQ(s->ref_count(), twin->ref_count());
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(runClass(m, s)->count.getReal(), 0);
    EXPECT_EQ(adapter(m)->windowsInUse(), 0);
    EXPECT_EQ(cpusUsed(m), 0);
}

TEST_F(ResourcesTest, AtTheStartdsFirstReportTheRechargedStepGetsItsCpusAndWindows) {
    cmMachine* m = machine("exec", false);
    cmStep* s = idleStep("late.1.0");
    reportRunning(s, {m});
    ASSERT_EQ(adapter(m)->windowsInUse(), 0);
    // What the startd's first report does with the machine's recovery list.
    m->lock().p();
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    s->chargeRecoveredMachine(m);
    m->unaccounted_recovery_steps_list.clear();
    m->setStatus(cmMachine::kRecovered, true);
    m->lock().v();
    EXPECT_EQ(adapter(m)->windowsInUse(), kTasks);
    EXPECT_EQ(cpusUsed(m), 2 * kTasks);
    complete(s);
    EXPECT_EQ(adapter(m)->windowsInUse(), 0);
    EXPECT_EQ(cpusUsed(m), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
}

// A report applied under one step's lock gives it up around the collection and starts a second step,
// whose filing gives up its own lock around the machine's trees: the inner gap gives up only the second.
TEST_F(ResourcesTest, AGapInsideAGapGivesUpOnlyTheLocksHeldThen) {
    cmStep* first = idleStep("gap.1.0");
    cmStep* second = idleStep("gap.2.0");
    first->lock().p();
    {
        step_lock_order::Held held(first);
        step_lock_order::Gap outer;
        EXPECT_FALSE(first->lock().held_by_me(HeldFor::kEither));
        second->lock().p();
        {
            step_lock_order::Held inner(second);
            step_lock_order::Gap gap;
            EXPECT_FALSE(second->lock().held_by_me(HeldFor::kEither));
        }
        second->lock().assert_held(HeldFor::kWrite);
        second->lock().v();
    }
    first->lock().assert_held(HeldFor::kWrite);
    first->lock().v();
}

TEST_F(ResourcesTest, MachinesOfAStepAreLockedTogetherInIndexOrderUnderItsLock) {
    cmMachine* low = machine("low", true);
    cmMachine* high = machine("high", true);
    ASSERT_LT(low->number(), high->number());
    cmStep* s = idleStep("locks.1.0");
    // The node lists the higher-numbered machine first.
    auto* node = new Node;
    for (cmMachine* m : {high, low}) {
        AttributedListBase::cursor_t cur = nullptr;
        node->machines().AttributedListBase::insert_last(m, cur);
    }
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().insert_last(node, nc);
    capture_.printer().set_debug_flags(kLogFlags | D_LOCKS);

    {
        // As a job query holds them ("Update Queues" for read): the step's lock is given up while the
        // machine locks are taken.
        daemon_->updateQueuesLock().pr();
        s->lock().p();
        step_lock_order::Held held(s);
        PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
        low->lock().assert_held(HeldFor::kWrite);
        high->lock().assert_held(HeldFor::kWrite);
        PreemptResourcesTracker::unlockMachinesOf(s);
        s->lock().v();
        daemon_->updateQueuesLock().v();
    }
    EXPECT_TRUE(logged(" LOCK: Acquired lock for cm_machine for machine " + std::string(low->name().c_str()) +
                       " in PreemptResourcesTracker::lockMachinesOf"));
#ifdef OX_LOCK_CHECK
    // Without "Update Queues" nothing keeps the step's machine list still while its lock is given up.
    EXPECT_DEATH(
        {
            s->lock().p();
            step_lock_order::Held held(s);
            PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
        },
        "Lock not held: \"Update Queues\"");
    // The order is now recorded as index order: taking the two the other way round is caught.
    EXPECT_DEATH(
        {
            high->lock().p();
            low->lock().p();
        },
        "");
#endif
}

TEST_F(ResourcesTest, TheHardLimitEndIsCappedAtTheLargest32BitTime) {
    cmMachine* m = machine("exec", true);
    cmStep* s = idleStep("limit.1.0");
    s->dispatch_time_ = 2000000000;
    s->stepVars()->wall_clock_limit_.hard_ = 500000000;
    s->stepVars()->wall_clock_limit_.soft_ = 100;
    reportRunning(s, {m});
    EXPECT_EQ(s->hardLimitEndTime(), 2147483647);
    EXPECT_EQ(s->expectedEndTime(), 2147483647);
    EXPECT_EQ(s->softLimitEndTime(), 2000000100);
    complete(s);
}

TEST_F(ResourcesTest, GivingBackAMachineWithoutTheClassRecordIsABrokenInvariant) {
    cmMachine* m = machine("exec", true);
    cmStep* s = idleStep("norecord.1.0");
    // Machines assigned without the assignment's charge of the class record.
    move(s, [m](cmStep* st) {
        auto* node = new Node;
        AttributedListBase::cursor_t cur = nullptr;
        node->machines().AttributedListBase::insert_last(m, cur);
        ContextList<Node>::cursor_t nc = nullptr;
        st->nodes().insert_last(node, nc);
        Step::machine_cursor_t mc = nullptr;
        st->machines().insert_last(m, mc);
        st->runMachines().assign(1, m);
        st->setFirstMachine(m);
        st->setRunMachineCount(1);
        st->state(Step::RUNNING);
    });
    EXPECT_DEATH(complete(s), "Server run class record not found for class small on machine");
    // The record the assignment would have charged, so that the step can be retired.
    m->lock().p();
    daemon_->queues().classpath.lock().p();
    m->get_runclass(s->classRec())->count.increaseReal(0);
    daemon_->queues().classpath.lock().v();
    m->steps_running.increaseReal(1);
    m->lock().v();
}

// ---- adapter windows ----

TEST_F(ResourcesTest, AllNetworksUsageChargesEverySwitchAdapterAndByKindOnlyTheFirstMatch) {
    cmMachine* m = machine("exec", true);
    auto* second = new OxSwitchAdapter("sn1");
    second->setNetworkId(6);
    auto* eth0 = new OxAdapter("eth0");
    eth0->setNetworkType("ethernet");
    auto* eth1 = new OxAdapter("eth1");
    eth1->setNetworkType("ethernet");
    m->lock().p();
    m->adapters().insert_last(second);
    m->adapters().insert_last(eth0);
    m->adapters().insert_last(eth1);
    m->lock().v();
    cmStep* s = idleStep("nets.1.0");
    reportRunning(s, {m});
    // The step's one usage is on every switch network.
    EXPECT_EQ(adapter(m)->windowsInUse(), kTasks);
    EXPECT_EQ(second->windowsInUse(), kTasks);
    complete(s);
    EXPECT_EQ(second->windowsInUse(), 0);

    // A usage by kind reaches only the first adapter of the type.
    cmStep t("nets.2.0");
    auto byKind = std::make_unique<OxNetworkUsage>();
    byKind->network_id = OxNetworkUsage::kByKind;
    byKind->network_kind = OxNetworkUsage::kKindEthernet;
    byKind->instances = 1;
    byKind->window_multiplier = 1;
    t.networkUsages().push_back(std::move(byKind));
    m->lock().p();
    t.chargeNetwork(m, 1);
    EXPECT_EQ(eth0->windowsInUse(), 1);
    EXPECT_EQ(eth1->windowsInUse(), 0);
    EXPECT_EQ(adapter(m)->windowsInUse(), 0);
    t.releaseNetwork(m, 1, false);
    m->lock().v();
    EXPECT_EQ(eth0->windowsInUse(), 0);
}

struct SettleCase {
    const char* name;
    int p, u;                  // this step's windows its preemptor uses; lent windows this step uses
    int free_after;            // from a free count of 10
    int preemptor_uses_after;  // windows of "lender" the preemptor "boss" uses afterwards
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class SettleTest : public ResourcesTest, public ::testing::WithParamInterface<SettleCase> {};

// The step holds 4 windows on the adapter (2 tasks of 2 instances); "lender" lent it u windows and its
// preemptor "boss" uses p of its windows.
TEST_P(SettleTest, EndingAStepSettlesThePreemptedWindowBooks) {
    const SettleCase& c = GetParam();
    cmMachine* m = machine("exec", true);
    cmStep s("settle.1.0");
    auto u = std::make_unique<OxNetworkUsage>();
    u->window_multiplier = 1;
    u->instances = 2;
    s.networkUsages().push_back(std::move(u));
    s.setWindowsHeld(true);
    OxWindowIds& ids = adapter(m)->windowIds();
    ids.freePreemptedWindowCount() = 10;
    if (c.u) {
        s.preemptedStepIds().insert(string("lender"));
        ids.setPreemptingStepUsedPreemptedWindow("settle.1.0", "lender", c.u);
    }
    if (c.p) {
        s.preemptingStepId() = "boss";
        ids.setPreemptingStepUsedPreemptedWindow("boss", "settle.1.0", c.p);
    }
    m->lock().p();
    adapter(m)->chargeUsage(*s.networkUsages()[0], 2);
    s.releaseNetwork(m, 2, false);
    m->lock().v();
    EXPECT_EQ(adapter(m)->windowsInUse(), 0);
    EXPECT_EQ(ids.freePreemptedWindowCount(), c.free_after);
    EXPECT_EQ(ids.getUsingPreemptedWindowCount("settle.1.0"), 0);
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount("boss", "lender"), c.preemptor_uses_after);
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount("boss", "settle.1.0"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettleTest,
                         ::testing::Values(SettleCase{"NeitherLentNorPreempted", 0, 0, 10, 0},
                                           SettleCase{"UsedLentWindowsOnly", 0, 3, 13, 0},
                                           SettleCase{"PreemptedUsingFewerThanItHeld", 2, 0, 8, 0},
                                           SettleCase{"ChainHandsLentWindowsToThePreemptor", 3, 5, 11, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourcesTest, AnExclusiveReleaseSettlesTheBooksButKeepsTheWindows) {
    cmMachine* m = machine("exec", true);
    cmStep s("victim.1.0");
    auto u = std::make_unique<OxNetworkUsage>();
    u->window_multiplier = 1;
    u->instances = 1;
    s.networkUsages().push_back(std::move(u));
    s.setWindowsHeld(true);
    s.preemptedStepIds().insert(string("lender"));
    OxWindowIds& ids = adapter(m)->windowIds();
    ids.setPreemptingStepUsedPreemptedWindow("victim.1.0", "lender", 2);
    m->lock().p();
    adapter(m)->chargeUsage(*s.networkUsages()[0], 3);
    s.releaseNetwork(m, 3, true);
    m->lock().v();
    EXPECT_EQ(adapter(m)->windowsInUse(), 3);
    EXPECT_EQ(ids.freePreemptedWindowCount(), 2);
    EXPECT_EQ(ids.getUsingPreemptedWindowCount("victim.1.0"), 0);
}

struct UsageCase {
    const char* network;
    int sharing;
    uint64_t id;
    int kind;
};

TEST_F(ResourcesTest, AdapterRequirementsBecomeNetworkUsages) {
    const std::vector<UsageCase> cases = {
        {"sn_all", 1, 0, OxNetworkUsage::kKindOther},
        {"SN_SINGLE", 1, 77, OxNetworkUsage::kKindOther},
        {"multilink", 1, OxNetworkUsage::kByKind, OxNetworkUsage::kKindMultilink},
        {"ml0", 0, OxNetworkUsage::kByKind, OxNetworkUsage::kKindMultilink},
        {"ib0x", 1, 77, OxNetworkUsage::kKindOther},
        // Exactly three characters is not an InfiniBand network name.
        {"ibx", 1, OxNetworkUsage::kByKind, OxNetworkUsage::kKindEthernet},
        {"ethernet", 0, OxNetworkUsage::kByKind, OxNetworkUsage::kKindEthernet},
    };
    cmStep s("usages.1.0");
    for (const UsageCase& c : cases) s.adapterReqs().push_back({c.network, "mpi", c.sharing, 3, 2});
    Vector<OxNetworkUsage*> out(0, 5);
    cmStep::buildNetworkUsage(&s, out, 77);
    ASSERT_EQ(out.size(), static_cast<int>(cases.size()));
    for (int i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(cases[i].network);
        EXPECT_EQ(out[i]->network_id, cases[i].id);
        EXPECT_EQ(out[i]->network_kind, cases[i].kind);
        EXPECT_EQ(out[i]->exclusive, cases[i].sharing == 0 ? 1 : 0);
        EXPECT_EQ(out[i]->window_multiplier, cases[i].sharing == 0 ? 0 : 1);
        EXPECT_EQ(out[i]->instances, 3);
        EXPECT_EQ(out[i]->index, i);
        EXPECT_EQ(out[i]->mode_flag, 1);
        delete out[i];
    }

    cmStep parallel("usages.2.0");
    parallel.job_type_ = Step::kJobParallel;
    Vector<OxNetworkUsage*> dflt(0, 5);
    cmStep::buildNetworkUsage(&parallel, dflt, 77);
    ASSERT_EQ(dflt.size(), 1);
    EXPECT_EQ(dflt[0]->protocol, "mpi");
    EXPECT_EQ(dflt[0]->instances, 1);
    EXPECT_EQ(dflt[0]->window_multiplier, 0);
    EXPECT_EQ(dflt[0]->exclusive, 1);
    delete dflt[0];

    Vector<OxNetworkUsage*> none(0, 5);
    parallel.stepVars()->flags_ |= 0x40;
    cmStep::buildNetworkUsage(&parallel, none, 77);
    EXPECT_EQ(none.size(), 0);
}

// A user-suspended step lends the windows of its user-space usages to the free preempted-window counts:
// the machine has sn0 (network 5), sn1 (network 6), a second adapter on network 5 and one not ready.
struct SuspendCase {
    const char* name;
    uint64_t id;
    uint8_t userSpace;
    int sn0, sn1, sn0b, down;  // free preempted windows afterwards
};

void PrintTo(const SuspendCase& c, std::ostream* os) {
    *os << c.name;
}

class UserSuspendTest : public ResourcesTest, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(UserSuspendTest, LendsTheWindowsOfItsUserSpaceUsages) {
    const SuspendCase& c = GetParam();
    cmMachine* m = machine("exec", true);
    auto* sn1 = new OxSwitchAdapter("sn1");
    sn1->setNetworkId(6);
    auto* sn0b = new OxSwitchAdapter("sn0b");
    sn0b->setNetworkId(5);
    auto* down = new OxSwitchAdapter("down");
    down->setReady(0);
    m->lock().p();
    m->adapters().insert_last(sn1);
    m->adapters().insert_last(sn0b);
    m->adapters().insert_last(down);
    m->lock().v();
    cmStep s("suspend.1.0");
    placeNode(&s, {m});
    auto u = std::make_unique<OxNetworkUsage>();
    u->network_id = c.id;
    u->instances = 3;
    u->window_multiplier = 1;
    u->mode_flag = c.userSpace ? 0 : 1;
    s.networkUsages().push_back(std::move(u));
    s.userSuspendStep();
    EXPECT_EQ(adapter(m)->windowIds().freePreemptedWindowCount(), c.sn0);
    EXPECT_EQ(sn1->windowIds().freePreemptedWindowCount(), c.sn1);
    EXPECT_EQ(sn0b->windowIds().freePreemptedWindowCount(), c.sn0b);
    EXPECT_EQ(down->windowIds().freePreemptedWindowCount(), c.down);
}

// kTasks tasks of 3 instances each: 6 windows a credited adapter.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserSuspendTest,
    ::testing::Values(SuspendCase{"EveryUsageOverIp", 0, 0, 0, 0, 0, 0},
                      SuspendCase{"AllNetworksEveryReadySwitchAdapter", 0, 1, 6, 6, 6, 0},
                      SuspendCase{"OneNetworkItsFirstReadyAdapter", 5, 1, 6, 0, 0, 0},
                      SuspendCase{"TheOtherNetwork", 6, 1, 0, 6, 0, 0},
                      SuspendCase{"ByKindCreditsNone", OxNetworkUsage::kByKind, 1, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- machine tests of a step ----

TEST_F(ResourcesTest, MachineTestsOfAStep) {
    cmMachine* a = machine("a", true);
    cmMachine* b = machine("b", true);
    cmMachine* c = machine("c", true);
    cmStep s("tests.1.0"), t("tests.2.0");
    auto place = [](cmStep& st, std::vector<cmMachine*> on) {
        auto* node = new Node;
        for (cmMachine* m : on) {
            AttributedListBase::cursor_t cur = nullptr;
            node->machines().AttributedListBase::insert_last(m, cur);
        }
        ContextList<Node>::cursor_t nc = nullptr;
        st.nodes().insert_last(node, nc);
    };
    place(s, {a, b});
    place(t, {c});
    EXPECT_EQ(s.usesMachine(b), 1);
    EXPECT_EQ(s.usesMachine(c), 0);
    EXPECT_EQ(s.usesMachine(static_cast<cmMachine*>(nullptr)), 0);
    Vector<string> names(0, 5);
    names.insert(string("no.such.machine.res"));
    names.insert(c->name());
    EXPECT_EQ(s.usesMachine(names), 0);
    EXPECT_TRUE(
        logged("bool cmStep::usesMachine(Vector<string>&): Machine no.such.machine.res was not found."));
    names.insert(a->name());
    EXPECT_EQ(s.usesMachine(names), 1);
    EXPECT_EQ(s.sharesMachinesWithStep(&t), 0);
    place(t, {b});
    EXPECT_EQ(s.sharesMachinesWithStep(&t), 1);
    EXPECT_EQ(a->preemptMark, 0);
    EXPECT_EQ(b->preemptMark, 0);
    s.removeMachines();
    EXPECT_EQ(s.usesMachine(a), 0);
}

TEST_F(ResourcesTest, StartExpressionStepsAndTheHeldSolution) {
    cmMachine* m = machine("exec", true);
    auto* acc = new Accumulator;
    auto* alloc = new Machine_Allocation;
    alloc->setMachine(m);
    acc->addRunAllocation(0, alloc);
    EXPECT_EQ(cmStep::AnyStartExprSteps(acc, 1), 1);
    EXPECT_EQ(cmStep::AnyStartExprSteps(acc, 0), 1);
    m->startExprSteps.push_back("x.1.0");
    EXPECT_EQ(cmStep::AnyStartExprSteps(acc, 1), 0);
    m->startExprSteps.clear();

    cmStep s("acc.1.0");
    s.setAccForJobStart(acc);
    EXPECT_EQ(acc->ref_count(), 1);
    s.setAccForJobStart(acc);
    EXPECT_EQ(acc->ref_count(), 1);
    acc->get_ref("test");
    s.setAccForJobStart(nullptr);
    EXPECT_EQ(acc->ref_count(), 1);
    EXPECT_EQ(s.accForJobStart(), nullptr);
    acc->rel_ref("test");  // frees the solution and, with it, the allocation's reference on the machine
}

TEST_F(ResourcesTest, ACheckpointableParallelStepTakesItsPrimaryAdapters) {
    cmMachine* a = machine("a", true);
    cmMachine* bare = machine("bare", true);
    bare->lock().p();
    bare->adapters().clearList();
    bare->lock().v();
    auto make = [](cmStep& st, std::vector<cmMachine*> on) {
        st.job_type_ = Step::kJobParallel;
        st.stepVars()->checkpoint_ = 3;
        st.stepVars()->flags_ |= 0x100;
        auto* node = new Node;
        for (cmMachine* m : on) {
            AttributedListBase::cursor_t cur = nullptr;
            node->machines().AttributedListBase::insert_last(m, cur);
        }
        ContextList<Node>::cursor_t nc = nullptr;
        st.nodes().insert_last(node, nc);
    };
    cmStep s("vantrel.1.0");
    make(s, {a});
    ASSERT_EQ(s.vantrelAddPexPxdAdapterInfo(), 0);
    EXPECT_EQ(s.pexHost(), a->name());
    EXPECT_EQ(s.pexAdapter1(), "sn0");
    AttributedListBase::cursor_t cur = nullptr;
    auto* usage = static_cast<NodeMachineUsage*>(
        s.nodes().list().head()->elem->machines().list().next(cur)->attribute());
    EXPECT_EQ(usage->primary_adapter_, "sn0");

    cmStep t("vantrel.2.0");
    make(t, {a, bare});
    EXPECT_EQ(t.vantrelAddPexPxdAdapterInfo(), -1);
    cmStep u("vantrel.3.0");
    make(u, {a});
    u.stepVars()->checkpoint_ = 2;
    EXPECT_EQ(u.vantrelAddPexPxdAdapterInfo(), 0);
    EXPECT_TRUE(u.pexHost().empty());
}

}  // namespace
