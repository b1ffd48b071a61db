// The server list: which machines join it, their order by MACHPRIO, the update thread per change (and the
// change applied on the calling thread when no thread can start), the load-average estimate and the
// machine walkers.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/Thread.h"

namespace {

std::string nm(cmMachine* m) {
    return m->name().c_str();
}

// A start operation that always fails as a system without threads left would.
class FailingStarter : public Thread {
  public:
    // Both overloads are overridden, so either form of thread function meets the same failure.
    // EAGAIN is 11 on Linux, which is the -11 a later test looks for in the log.
    FailingStarter() : Thread("failing") {}
    int do_start(ThreadAttrs&, void (*)(void*), void*, int, const char*) override { return -EAGAIN; }
    int do_start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, const char*) override {
        return -EAGAIN;
    }
};

class ServerpathTest : public CmFixture {
  protected:
    // Machine names start with the test's name because registry records outlive the daemon, so
    // tests do not share records. The order counts: the admin entries and then configure() must be
    // in place before startDaemon(), or a fixture's own MACHPRIO would come too late for the
    // daemon.
    void SetUp() override {
        prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".";
        std::string admin;
        for (int i = 0; i < kMachines; ++i) admin += prefix_ + std::to_string(i) + ": type = machine\n";
        config_.admin(admin);
        configure();
        startDaemon();
        for (int i = 0; i < kMachines; ++i)
            machines_.push_back(
                static_cast<cmMachine*>(Machine::get_machine((prefix_ + std::to_string(i)).c_str())));
    }
    // Waiting comes first because a running update thread still works on the daemon's lists and on
    // these machines. The references taken in SetUp are given back last, once the daemon is gone.
    void TearDown() override {
        EXPECT_TRUE(wait_for([] { return Thread::active_thread_list.count() == 0; }));
        // Registry records outlive the daemon: take them off its lists before it goes.
        daemon_->machines().serverpath.lock().p();
        // The list lock is taken before each machine's lock, the same order the tests use when
        // they hold both. The machine must leave the list before its machprio is reset, since the
        // list is sorted by that key. Assigning status, instead of calling setStatus, clears every
        // other bit, including the on-list and pending ones.
        for (cmMachine* m : machines_) {
            m->lock().p();
            if (m->hasStatus(cmMachine::kOnServerpath)) daemon_->machines().serverpath.do_dequeue(m);
            m->status = cmMachine::kNotVerified;
            m->machprio = m->newMachprio = 0;
            m->lock().v();
        }
        daemon_->machines().serverpath.lock().v();
        daemon_.reset();
        for (cmMachine* m : machines_) m->rel_ref("test");
    }
    // Hook for fixtures that need other settings; SetUp calls it after the admin entries and
    // before the daemon starts.
    virtual void configure() {}

    cmMachine* m(int i) { return machines_[size_t(i)]; }
    // A startd report that makes the machine able to serve, with the central manager's load estimate.
    void report(cmMachine* mach, float estimate, const char* state = "Idle") {
        mach->lock().p();
        mach->setStatus(cmMachine::kStartdAvailable, true);
        mach->setStatus(cmMachine::kNotVerified, false);
        mach->maxStarters = 1;
        mach->set_startd_state(state);
        mach->loadAvgEstimate = estimate;
        mach->update_serverpath();
        mach->lock().v();
    }
    // Reads the machine's own flag, not the list; tests that must know the list itself also check
    // count() or order().
    bool onList(cmMachine* mach) {
        mach->lock().pr();
        const bool on = mach->hasStatus(cmMachine::kOnServerpath);
        mach->lock().v();
        return on;
    }
    // Waits (bounded) until the update threads have run.
    void settle() {
        // A failed ASSERT returns from this helper only: the test is marked failed, but its
        // remaining lines still run.
        ASSERT_TRUE(wait_for([] { return Thread::active_thread_list.count() == 0; }));
    }
    // Names in list order. The stack carries the position from locate_first to locate_next, so the
    // read lock is held until the walk ends; a change in between would leave the position stale.
    std::vector<std::string> order() {
        std::vector<std::string> out;
        daemon_->machines().serverpath.lock().pr();
        BT_Path::Stack stack;
        for (void* p = daemon_->machines().serverpath.path().BT_Path::locate_first(stack); p;
             p = daemon_->machines().serverpath.path().BT_Path::locate_next(stack))
            out.push_back(static_cast<cmMachine*>(p)->name().c_str());
        daemon_->machines().serverpath.lock().v();
        return out;
    }
    // Counts log lines, so the number grows through a test. Compare it with a value taken before
    // the step of interest unless the machine is new to the test.
    int threadsFor(cmMachine* mach) {
        return countLogged("update server path thread with machine " + nm(mach));
    }

    static constexpr int kMachines = 4;
    std::string prefix_;
    std::vector<cmMachine*> machines_;
};

TEST_F(ServerpathTest, AvailableMachinesJoinHighestMachprioFirst) {
    // A class deferred on the machine is looked at again once the machine joins.
    static ClassRec* small = [] {
        ConfigReadLock config;
        return new ClassRec("small");
    }();
    // The deferral is set before the first report, so that joining the list is what has to clear
    // both the flag and the time.
    m(0)->lock().p();
    RunClassRec* deferred = m(0)->get_runclass(small);
    deferred->flags |= RunClassRec::kDeferred;
    deferred->deferTime = 1234;
    m(0)->lock().v();
    report(m(0), 2.0f);
    report(m(1), 0.5f);
    report(m(2), 1.0f);
    settle();
    // Estimates 2.0, 0.5 and 1.0 give keys -2.0, -0.5 and -1.0, so the order is machine 1, 2, 0.
    // Machine 3 sent no report and is absent.
    EXPECT_EQ(order(), (std::vector<std::string>{nm(m(1)), nm(m(2)), nm(m(0))}));
    EXPECT_TRUE(logged("Adding machine " + nm(m(1)) + " to server list with priority -0.500000"));
    EXPECT_TRUE(logged("set machine rescan in machine " + nm(m(1))));
    EXPECT_FLOAT_EQ(m(0)->machprio, -2.0f);
    m(0)->lock().pr();
    EXPECT_FALSE(deferred->flags & RunClassRec::kDeferred);
    EXPECT_EQ(deferred->deferTime, 0);
    m(0)->lock().v();
    // The reported load is back in place after the evaluation with the estimate.
    EXPECT_EQ(m(0)->get_load_average(), 0.0);
}

TEST_F(ServerpathTest, OnlyMachinesThatMayServeJoin) {
    struct Case {
        const char* name;
        int maxStarters;
        bool verified;
        const char* state;
        const char* start;  // the run policy's START ("" none)
        bool joins;
    };
    // No case sets a load, so LoadAvg > 5 is false and LoadAvg < 5 is true. All cases reuse
    // machine 0, which is why the joining case stands last: each one before it begins with the
    // machine off the list.
    const Case cases[] = {
        {"no starters, START true", 0, true, "Idle", "START = TRUE", false},
        {"not verified", 1, false, "Idle", "", false},
        {"START false", 1, true, "Busy", "START = (LoadAvg > 5)", false},
        {"START not evaluable", 1, true, "Running", "START = (NoSuchValue > 1)", false},
        {"startd draining", 1, true, "Drain", "", false},
        {"START true", 1, true, "Running", "START = (LoadAvg < 5)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* mach = m(0);
        mach->lock().p();
        auto* policy = new OxRunpolicy;
        policy->setStartExpr(c.start);
        mach->setRunpolicy(policy);
        mach->setStatus(cmMachine::kStartdAvailable, true);
        mach->setStatus(cmMachine::kNotVerified, !c.verified);
        mach->maxStarters = c.maxStarters;
        mach->set_startd_state(c.state);
        // Taken under the machine's lock just before the update, so the difference afterwards
        // belongs to this case alone. A machine that is off the list and may not serve needs no
        // change, hence no thread at all.
        const int threads = threadsFor(mach);
        mach->update_serverpath();
        mach->lock().v();
        settle();
        EXPECT_EQ(onList(mach), c.joins);
        EXPECT_EQ(threadsFor(mach), threads + (c.joins ? 1 : 0));
    }
    EXPECT_TRUE(logged("Machine " + nm(m(0)) + " - start expression cannot be evaluated"));
    m(0)->lock().p();
    // The policy is taken off again because the machine record lives on after this test.
    m(0)->setRunpolicy(nullptr);
    m(0)->lock().v();
}

TEST_F(ServerpathTest, UnchangedReportStartsNoThreadAndNewMachprioReorders) {
    report(m(0), 1.0f);
    report(m(1), 2.0f);
    settle();
    ASSERT_EQ(order(), (std::vector<std::string>{nm(m(0)), nm(m(1))}));
    const int threads = threadsFor(m(0));
    // The same estimate gives the same key, -1.0, and the machine is already listed, so there is
    // nothing for a thread to do.
    report(m(0), 1.0f);
    settle();
    EXPECT_EQ(threadsFor(m(0)), threads);
    // The key falls from -1.0 to -3.0, below machine 1's -2.0: one more thread runs and the two
    // change places.
    report(m(0), 3.0f);
    settle();
    EXPECT_EQ(threadsFor(m(0)), threads + 1);
    EXPECT_EQ(order(), (std::vector<std::string>{nm(m(1)), nm(m(0))}));
    EXPECT_FLOAT_EQ(m(0)->machprio, -3.0f);
}

TEST_F(ServerpathTest, MachineThatStopsServingLeavesTheList) {
    report(m(0), 0.0f);
    settle();
    ASSERT_TRUE(onList(m(0)));
    m(0)->lock().p();
    // Clearing the availability alone is enough to make the machine unfit; its key and the rest of
    // its report stay as they were.
    m(0)->setStatus(cmMachine::kStartdAvailable, false);
    m(0)->update_serverpath();
    m(0)->lock().v();
    settle();
    EXPECT_FALSE(onList(m(0)));
    EXPECT_EQ(daemon_->machines().serverpath.count(), 0);
    EXPECT_TRUE(logged("Deleting machine " + nm(m(0)) + " from server list"));
    m(0)->lock().pr();
    // The pending flag must be down once the removal is applied, since a change still marked as
    // pending keeps later updates from starting a thread.
    EXPECT_FALSE(m(0)->hasStatus(cmMachine::kServerpathPending));
    m(0)->lock().v();
}

// With no thread to be had the daemon keeps serving: the change waits for the calling thread, and a
// second report meanwhile starts nothing and is applied with it.
TEST_F(ServerpathTest, ChangeWhoseThreadCannotStartIsAppliedOnTheCallingThread) {
    FailingStarter failing;
    Thread* own = Thread::origin_thread;
    // Thread starts go through origin_thread, so swapping it makes them fail. It must be put back
    // before the test ends, because it points to a local object.
    Thread::origin_thread = &failing;
    report(m(0), 1.0f);
    report(m(0), 4.0f);
    Thread::origin_thread = own;
    // The message is logged at the attempt, even though no thread ran. The second report finds the
    // change pending and adds no attempt, so the count is 1 and not 2.
    EXPECT_EQ(threadsFor(m(0)), 1);
    EXPECT_TRUE(logged("Unable to allocate thread"));
    EXPECT_TRUE(logged("Cannot start thread for start_update_serverpath. rc = -11"));
    EXPECT_FALSE(onList(m(0)));
    // The result is the number of changes applied: two reports of one machine make one change. The
    // key comes from the later estimate, 4.0, giving -4.0, and a second call finds nothing left.
    EXPECT_EQ(cmMachine::run_deferred_serverpath_updates(), 1);
    EXPECT_TRUE(onList(m(0)));
    EXPECT_FLOAT_EQ(m(0)->machprio, -4.0f);
    EXPECT_EQ(cmMachine::run_deferred_serverpath_updates(), 0);

    // A monitoring pass applies what the machines it takes down could not start.
    Thread::origin_thread = &failing;
    m(0)->lock().p();
    m(0)->setStatus(cmMachine::kStartdAvailable, false);
    m(0)->update_serverpath();
    m(0)->lock().v();
    Thread::origin_thread = own;
    // The removal is only deferred at this point, so the machine is still listed until the
    // monitoring pass applies it.
    EXPECT_TRUE(onList(m(0)));
    daemon_->monitor_machines(300);
    EXPECT_FALSE(onList(m(0)));
}

TEST_F(ServerpathTest, StartedTasksRaiseTheEstimateAndMoveTheMachineDown) {
    report(m(0), 0.0f);
    report(m(1), 1.0f);
    settle();
    ASSERT_EQ(order(), (std::vector<std::string>{nm(m(0)), nm(m(1))}));
    m(0)->lock().p();
    // The reported load is made to differ from the estimate of 0.0, so the result shows which of
    // them the first adjustment builds on.
    m(0)->set_load_average(1.0);
    m(0)->lock().v();

    Vector<cmMachine*> machines{0, 5};
    Vector<int> tasks{0, 5};
    machines[0] = m(0);
    tasks[0] = 4;
    daemon_->machines().serverpath.lock().p();
    // The caller holds the list's write lock around this call. The machine is moved within the
    // call itself, not by an update thread, which is why the checks below follow without settle().
    daemon_->adjust_loadavg_machs(&machines, &tasks);
    daemon_->machines().serverpath.lock().v();
    // No adjustment pending: reported 1.0 + 4 tasks x 0.5.
    EXPECT_FLOAT_EQ(m(0)->loadAvgEstimate, 3.0f);
    EXPECT_EQ(m(0)->loadAvgAdjustments, 1);
    EXPECT_FLOAT_EQ(m(0)->machprio, -3.0f);
    // Both keys agree after the adjustment, so no further change of position is outstanding.
    EXPECT_FLOAT_EQ(m(0)->newMachprio, -3.0f);
    EXPECT_EQ(m(0)->get_load_average(), 1.0);
    EXPECT_EQ(order(), (std::vector<std::string>{nm(m(1)), nm(m(0))}));

    // One adjustment pending: the estimate grows from itself; no task counts mean one task each.
    daemon_->machines().serverpath.lock().p();
    // 3.0 plus one task at 0.5 gives 3.5; starting again from the reported 1.0 would give only
    // 1.5.
    daemon_->adjust_loadavg_machs(&machines, nullptr);
    daemon_->machines().serverpath.lock().v();
    EXPECT_FLOAT_EQ(m(0)->loadAvgEstimate, 3.5f);
    EXPECT_EQ(m(0)->loadAvgAdjustments, 2);
    EXPECT_TRUE(logged("MACHPRIO for machine " + nm(m(0)) + " is -3.500000"));
}

// A started step raises each of its machines by the tasks its node runs there.
TEST_F(ServerpathTest, StartedStepRaisesEachMachineByItsTasks) {
    report(m(0), 0.0f);
    report(m(1), 0.0f);
    settle();
    auto* step = new cmStep("adjust.1.0");
    step->get_ref("test");
    auto* node = new Node;
    auto* task = new Task;
    task->instances_ = 2;
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks().insert_last(task, tc);
    // The node runs 2 instances on the first machine and 1 on the second; with 2 tasks per
    // instance that makes 4 and 2 tasks.
    const int counts[] = {2, 1};
    for (int i = 0; i < 2; ++i) {
        node->machines().insert_last(m(i));
        node->machines().attribute_of(m(i))->count_ = counts[i];
    }
    ContextList<Node>::cursor_t nc = nullptr;
    step->nodes().insert_last(node, nc);
    daemon_->machines().serverpath.lock().p();
    daemon_->adjust_loadavg(step);
    daemon_->machines().serverpath.lock().v();
    // 2 tasks per instance: 4 on the first machine and 2 on the second, 0.5 each.
    EXPECT_FLOAT_EQ(m(0)->loadAvgEstimate, 2.0f);
    EXPECT_FLOAT_EQ(m(1)->loadAvgEstimate, 1.0f);
    EXPECT_EQ(order(), (std::vector<std::string>{nm(m(1)), nm(m(0))}));
    // The machines are taken out of the node before the step is released, as they belong to the
    // registry and are still needed by TearDown.
    node->machines().clearList();
    step->rel_ref("test");
}

TEST_F(ServerpathTest, StepStartedOnAMachineWhoseRemovalIsPendingLeavesItOff) {
    report(m(0), 0.0f);
    settle();
    daemon_->machines().serverpath.lock().p();  // as a cycle does: the update thread waits behind it
    m(0)->lock().p();
    m(0)->setStatus(cmMachine::kStartdAvailable, false);
    // The update thread started here cannot get the list lock held above, so the removal is still
    // pending when the adjustment below runs. The adjustment re-sorts machines and must not put
    // this one back for good.
    m(0)->update_serverpath();
    m(0)->lock().v();
    Vector<cmMachine*> machines{0, 5};
    machines[0] = m(0);
    daemon_->adjust_loadavg_machs(&machines, nullptr);
    daemon_->machines().serverpath.lock().v();
    settle();
    EXPECT_FALSE(onList(m(0)));
    EXPECT_EQ(daemon_->machines().serverpath.count(), 0);
    m(0)->lock().pr();
    EXPECT_FALSE(m(0)->hasStatus(cmMachine::kServerpathPending));
    m(0)->lock().v();
}

// A provisioning node is on the cloud server list by its MACHPRIO too: the update thread takes it off
// there before its key changes and puts it back in its new place.
TEST_F(ServerpathTest, ProvisioningNodeIsReKeyedOnTheCloudServerList) {
    for (int i = 0; i < 2; ++i) {
        m(i)->lock().p();
        m(i)->set_provision_node(2);
        m(i)->lock().v();
        // The node is marked as provisioning before it is enqueued, and enqueue answers 1 on
        // success.
        ASSERT_EQ(daemon_->machines().Cloudserverpath.enqueue(m(i), m(i)), 1);
    }
    auto cloudOrder = [this] {
        std::vector<std::string> out;
        daemon_->machines().Cloudserverpath.lock().pr();
        BT_Path::Stack stack;
        for (void* p = daemon_->machines().Cloudserverpath.path().BT_Path::locate_first(stack); p;
             p = daemon_->machines().Cloudserverpath.path().BT_Path::locate_next(stack))
            out.push_back(static_cast<cmMachine*>(p)->name().c_str());
        daemon_->machines().Cloudserverpath.lock().v();
        return out;
    };
    // Neither machine has reported, so both keys are 0 and the tie goes by name.
    ASSERT_EQ(cloudOrder(), (std::vector<std::string>{nm(m(0)), nm(m(1))}));
    report(m(0), 2.0f);
    settle();
    EXPECT_TRUE(onList(m(0)));
    EXPECT_FLOAT_EQ(m(0)->machprio, -2.0f);
    // Key -2.0 now sorts machine 0 behind machine 1, which still has 0. Changing the key while the
    // node was queued would have left it in its old place.
    EXPECT_EQ(cloudOrder(), (std::vector<std::string>{nm(m(1)), nm(m(0))}));
    EXPECT_TRUE(logged("machine " + nm(m(0)) + " update into cloud server path."));
    for (int i = 0; i < 2; ++i) {
        // TearDown empties only the ordinary server list, so the test takes its nodes off the
        // cloud list itself.
        EXPECT_EQ(daemon_->machines().Cloudserverpath.dequeue(m(i)), 1);
        m(i)->lock().p();
        m(i)->set_provision_node(0);
        m(i)->lock().v();
    }
}

TEST_F(ServerpathTest, WalkersStopAtAZeroAnswerAndSkipMachinesThatNeverReported) {
    for (int i = 0; i < kMachines; ++i) {
        m(i)->lock().p();
        m(i)->setStatus(cmMachine::kReported, i != 1);
        m(i)->lock().v();
    }
    struct Seen {
        std::vector<cmMachine*> machines;
        int answer;
    };
    // The lambda captures nothing, so it can be passed as a plain function pointer; its state
    // travels through arg.
    auto record = [](cmMachine* mach, void* arg) {
        auto* seen = static_cast<Seen*>(arg);
        seen->machines.push_back(mach);
        return seen->answer;
    };
    // This host's record (in every test configuration) may have reported in an earlier test.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (Machine* self = Machine::find_machine(host)) {
        if (auto* cms = dynamic_cast<cmMachine*>(self)) {
            cms->lock().p();
            cms->setStatus(cmMachine::kReported, false);
            cms->lock().v();
        }
        // Gives back the reference that came with find_machine.
        self->rel_ref("test");
    }
    Seen all{{}, 1};
    EXPECT_EQ(daemon_->send_status(record, &all), 1);
    EXPECT_EQ(all.machines, (std::vector<cmMachine*>{m(0), m(2), m(3)}));
    // An answer of 0 ends the walk after machine 0 and becomes the walker's own result; the
    // nonzero answer above let it go on through machines 2 and 3.
    Seen first{{}, 0};
    EXPECT_EQ(daemon_->send_status(record, &first), 0);
    EXPECT_EQ(first.machines, std::vector<cmMachine*>{m(0)});
    Seen cluster{{}, 7};
    // The cluster walker calls the function once, with a null machine, and passes its answer on; a
    // callback used here must accept null.
    EXPECT_EQ(daemon_->send_cluster_status(record, &cluster), 7);
    EXPECT_EQ(cluster.machines, std::vector<cmMachine*>{nullptr});
}

TEST_F(ServerpathTest, AssignedScanCollectsTheStepsThatUseTheMachine) {
    auto* uses = new cmStep("uses.1.0");
    auto* other = new cmStep("other.1.0");
    uses->get_ref("test");
    other->get_ref("test");
    AttributedListBase::cursor_t cur = nullptr;
    uses->machines().insert_last(m(0), cur);
    cur = nullptr;
    other->machines().insert_last(m(1), cur);
    cmQueues::AssignedSteps found;
    cm::check_machine_assigned(uses, &found, m(0));
    cm::check_machine_assigned(other, &found, m(0));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].get(), uses);
    // One reference is the test's own and the other is held by the entry in found, so the step
    // stays alive while it is collected.
    EXPECT_EQ(uses->ref_count(), 2);
    found.clear();
    uses->machines().clearList();
    other->machines().clearList();
    uses->rel_ref("test");
    other->rel_ref("test");
}

TEST_F(CmFixture, FailedMachprioSortsLastAndTiesGoByName) {
    daemon_ = std::make_unique<cm>();
    cmMachine* x = static_cast<cmMachine*>(Machine::get_machine("order-x.test"));
    cmMachine* y = static_cast<cmMachine*>(Machine::get_machine("order-y.test"));
    struct Case {
        float x, y;
        int expected;
    };
    // -1.0e9 is the key of a machine whose MACHPRIO failed. It loses to 5.0 from either side; two
    // failed keys, like two equal ones, fall back to the name, which puts x first.
    const Case cases[] = {{5.0f, -1.0e9f, -1}, {-1.0e9f, 5.0f, 1}, {-1.0e9f, -1.0e9f, -1}, {2.0f, 2.0f, -1}};
    for (const Case& c : cases) {
        x->machprio = c.x;
        y->machprio = c.y;
        const int r = machine_prio_compare(x, y);
        EXPECT_EQ(r < 0 ? -1 : (r > 0 ? 1 : 0), c.expected) << c.x << " " << c.y;
    }
    x->machprio = y->machprio = 0;
    x->machineIndex = 3;
    y->machineIndex = 7;
    // By index the higher one goes first: 3 against 7 answers 1, so y precedes x.
    EXPECT_EQ(machine_index_compare(x, y), 1);
    EXPECT_EQ(machine_index_compare(y, x), -1);
    EXPECT_EQ(machine_index_compare(x, x), 0);
    cmMachine* arr[] = {y, x};
    // The arguments are pointers to array elements, as qsort passes them, so &arr[1] stands for x.
    // With both keys 0, x goes first here although the index order would put it second.
    EXPECT_LT(mach_compare_qsort(&arr[1], &arr[0]), 0);
    x->rel_ref("test");
    y->rel_ref("test");
}

class FailingMachprioTest : public ServerpathTest {
    // NoSuchValue is not defined, so the expression cannot be evaluated for any machine.
    void configure() override { config_.set("MACHPRIO", "0 - (NoSuchValue)"); }
};

TEST_F(FailingMachprioTest, MachinesWhoseMachprioFailsServeLastByName) {
    // Machine 1 reports first, so the expected order shows that the name decides between failed
    // keys and not the order of arrival.
    report(m(1), 0.0f);
    report(m(0), 0.0f);
    settle();
    EXPECT_EQ(order(), (std::vector<std::string>{nm(m(0)), nm(m(1))}));
    EXPECT_FLOAT_EQ(m(0)->machprio, -1.0e9f);
    EXPECT_TRUE(logged("Cannot evaluate \"MACHPRIO\"for machine " + nm(m(0))));
}

}  // namespace

namespace {

class HugeMachprioTest : public ServerpathTest {
    // The product of the two constants exceeds the range of a double and becomes infinite. Taken
    // as a key, positive infinity would sort the machine first instead of last.
    void configure() override { config_.set("MACHPRIO", "1.0e300 * 1.0e300 * (LoadAvg + 1)"); }
};

// A MACHPRIO past the range of the key is no number to order by: the machine serves last, as for one
// that cannot be evaluated.
TEST_F(HugeMachprioTest, MachprioThatIsNotAFiniteKeyCountsAsFailed) {
    report(m(0), 0.0f);
    settle();
    // A key that fails does not keep a machine from serving: it still joins, with -1.0e9 as its
    // priority.
    EXPECT_TRUE(onList(m(0)));
    EXPECT_FLOAT_EQ(m(0)->machprio, -1.0e9f);
}

}  // namespace
