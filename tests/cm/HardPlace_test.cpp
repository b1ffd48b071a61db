// Placement of the backfill policy on the fake clock: the solution records, the qualification vector, the
// machine fit test, placement by nodes and by host list over fabrics, and virtual assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/ServedMachines.h"
#include "cm/StepFiling.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachineGroup.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "log/Printer.h"
#include "machine/CpuUsage.h"
#include "machine/OxAdapter.h"
#include "util/VirtualSpaces.h"

namespace {

// The scheduling reasons gathered so far, in order.
std::string allReasons() {
    // The reasons are joined without a separator because each text shown here ends in its own line
    // break. An empty list gives an empty string, which the refusal test relies on to show that a
    // cheap refusal wrote nothing.
    std::string out;
    for (const string& r : SchedulingReasons::list()) out += r.c_str();
    return out;
}

// ---- the solution records alone ----

TEST(SolutionRecords, ScrubUsagesKeepsTheFirstTasksUsagesAndReleasesTheRest) {
    auto* a = new Machine_Allocation;
    a->get_ref("test");
    std::vector<CpuUsage*> usages;
    // Each usage starts with the test's own reference, so display_ref() reads 1 before the
    // allocation takes its own. That reference also keeps the usages alive after the scrub, when
    // their counts are read.
    for (int i = 0; i < 5; ++i) {
        usages.push_back(new CpuUsage);
        usages.back()->get_ref("test");
    }
    // The usages come in as a begin and end pointer pair. The two numbers behind them end up in
    // rset_instances and pref_level, as the next two checks show.
    a->addUsages(usages.data(), usages.data() + usages.size(), 5, -2);
    EXPECT_EQ(a->rset_instances, 5);
    EXPECT_EQ(a->pref_level, -2);
    a->num_tasks = 2;
    a->scrubUsages();
    ASSERT_EQ(a->cpuUsages().size(), 2u);
    EXPECT_EQ(a->cpuUsages()[0], usages[0]);
    EXPECT_EQ(a->cpuUsages()[1], usages[1]);
    // The first two usages are held by the test and by the allocation, which makes 2. The three
    // that were scrubbed have lost the allocation's reference and are back at 1.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(usages[i]->display_ref(), i < 2 ? 2 : 1) << i;
    // With more tasks than usages the scrub has nothing to cut: two usages stay two for three
    // tasks. It shortens the list and never fills it up.
    a->num_tasks = 3;
    a->scrubUsages();
    EXPECT_EQ(a->cpuUsages().size(), 2u);

    // A copy replaces the target's usages and keeps its adapter table.
    auto* b = new Machine_Allocation;
    // The target starts with content of its own, one adapter entry and usages[4], so that the copy
    // can show what it replaces and what it leaves. The source has no adapter entry, so the count
    // of 1 checked after the copy can come from the target alone.
    b->get_ref("test");
    OxAdapter adapter(string("en0"));
    b->getAdapterAllocation(adapter);
    b->addUsages(usages.data() + 4, usages.data() + 5, 1, 0);
    *b = *a;
    EXPECT_EQ(b->num_tasks, 3);
    ASSERT_EQ(b->cpuUsages().size(), 2u);
    // Three holders now: the test, the source and the copy. The copy takes references of its own
    // instead of sharing the source's, so each record can be released without regard to the other.
    EXPECT_EQ(usages[0]->display_ref(), 3);
    EXPECT_EQ(usages[4]->display_ref(), 1);
    EXPECT_EQ(b->adapterAllocationCount(), 1);
    // rel_ref returns the count that is left, so 0 says this was the last reference. Both records
    // must be gone before the loop below can bring each usage to 0; a reference that a record
    // failed to give back would show up there.
    EXPECT_EQ(b->rel_ref("test"), 0);
    EXPECT_EQ(a->rel_ref("test"), 0);
    for (CpuUsage* u : usages) EXPECT_EQ(u->rel_ref("test"), 0);
}

TEST(SolutionRecords, AdapterAllocationsAreOnePerAdapterObject) {
    // Two adapters of the same name stand for two adapter objects. The table finds its entry by
    // the object, so asking again for the first one gives the same entry and asking for its twin
    // makes a second.
    Machine_Allocation a;
    OxAdapter first(string("sn0"));
    OxAdapter twin(string("sn0"));
    OxAdapter_Allocation* x = a.getAdapterAllocation(first);
    EXPECT_EQ(a.getAdapterAllocation(first), x);
    EXPECT_EQ(a.adapterAllocationCount(), 1);
    OxAdapter_Allocation* y = a.getAdapterAllocation(twin);
    EXPECT_NE(x, y);
    EXPECT_EQ(a.adapterAllocationCount(), 2);
    EXPECT_EQ(x->table(), &a.adapterAllocations());

    // Swapping moves the entries themselves and not copies of them: x stays valid while its
    // table() follows it to the new owner. An entry that kept its old back pointer would point
    // into a table that no longer holds it. The second swap brings both entries home.
    AdapterAllocationTable other;
    a.swapAdpAllocations(other);
    EXPECT_EQ(a.adapterAllocationCount(), 0);
    EXPECT_EQ(other.count(), 2u);
    EXPECT_EQ(x->table(), &other);
    a.swapAdpAllocations(other);
    EXPECT_EQ(x->table(), &a.adapterAllocations());
}

TEST(SolutionRecords, ReleasingTheLastReferenceDestroysTheRecordAndItsEntries) {
    // One allocation sits in two lists of the record, under different slots, and each list takes a
    // reference: the test's 1 plus 2 makes 3. Releasing the record must give both back, which
    // leaves the test's 1.
    auto* acc = new Accumulator(2);
    acc->get_ref("test");
    auto* alloc = new Machine_Allocation;
    alloc->get_ref("test");
    acc->addRunAllocation(1, alloc);
    acc->addNonPrefAllocation(0, alloc);
    EXPECT_EQ(alloc->display_ref(), 3);
    acc->setNext(new Accumulator(1));
    EXPECT_EQ(acc->rel_ref("test"), 0);
    EXPECT_EQ(alloc->display_ref(), 1);
    EXPECT_EQ(alloc->rel_ref("test"), 0);
}

TEST(SolutionRecords, CheckStateMovesToTheNextAttempt) {
    Accumulator first(2);
    // The state is a set of bits, one history per slot and one set for unusable machines. Adding 7
    // to a history sets its bit 7, which is what the handover is traced by.
    first.createCheckState(64);
    *first.checkHistory[1] += 7;
    *first.unusable += 3;
    Accumulator second(2);
    // The handover moves the pointers and copies nothing. The giver is left with null ones, so the
    // state has one owner at a time, and the next attempt finds the bits 7 and 3 that were set in
    // the first.
    first.handCheckStateTo(second);
    EXPECT_EQ(first.checkHistory[1], nullptr);
    EXPECT_EQ(first.unusable, nullptr);
    ASSERT_NE(second.checkHistory[1], nullptr);
    EXPECT_TRUE((*second.checkHistory[1])[7]);
    EXPECT_TRUE((*second.unusable)[3]);
}

TEST(SolutionRecords, SlotsKeepTheirOrderAndBounds) {
    SlotList list;
    // The keys arrive as 5, 1, 5, 3 and machine_index records the arrival, 0 to 3. Sorted they
    // read 1, 3, 5, 5 with the arrivals 1, 3, 0, 2, so the two fives show whether equal keys stay
    // in the order they came in.
    for (int key : {5, 1, 5, 3}) {
        Slot s;
        s.order_key = key;
        s.machine_index = static_cast<int>(list.size());
        s.allocation = new Machine_Allocation;
        s.allocation->get_ref("test");
        list.order_insert(s);
    }
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list[0].order_key, 1);
    EXPECT_EQ(list[1].order_key, 3);
    EXPECT_EQ(list[2].machine_index, 0);  // equal keys keep their arrival order
    EXPECT_EQ(list[3].machine_index, 2);
    // The argument works as the last index that may stay and the result is the number of slots
    // dropped. With four slots a bound of 3 drops none; a bound of 0 keeps the first and drops 3.
    EXPECT_EQ(list.within_bound(3), 0);
    EXPECT_EQ(list.within_bound(0), 3);
    EXPECT_EQ(list.size(), 1);
}

TEST(SolutionRecords, ATaskAllocationMatchesNoOther) {
    TaskAllocation a;
    // Not even its own key matches a task allocation, so a lookup by key can never take one for
    // another. The key belongs to the caller, who discards it at the end.
    Element* key = a.key();
    EXPECT_EQ(a.matches(key), 0);
    EXPECT_EQ(a.sub_type(), 156);
    Element::discard(key);
}

// ---- placement against a daemon ----

constexpr int kMachines = 4;

// Fixture for placement against four served machines, which have 4 starters each unless a test
// calls serve() with another number. A test files a step, lets place() run one attempt and reads
// the result from the returned record, the gathered reasons and the log.
class HardPlaceTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        startServed(kMachines);
        // The virtual spaces and the reasons are reached through global accessors and outlive a
        // single test. They are brought to the fake clock's time and emptied here so that nothing
        // from an earlier test shows in this one.
        virtual_spaces()->resetToNow(static_cast<long>(Clock::get().now()));
        SchedulingReasons::clear();
    }
    void TearDown() override {
        SchedulingReasons::clear();
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
    }

    // An idle step of the class "small": one node per entry of sizes, each of {min, max} machines of tasks
    // tasks each.
    struct NodeSize {
        int min;
        int max;
        int tasks;
    };
    // Nodes and tasks are attached before the step is filed, so filing sees the complete step. The
    // run time of 3600 s matters to tests with reservations or top dogs: whatever begins on a
    // machine within the next hour meets the run.
    cmStep* step(const std::string& id, const std::vector<NodeSize>& sizes) {
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        s->stepVars()->wallClockLimit().hard_ = 3600;
        s->stepVars()->wallClockLimit().soft_ = 3600;
        int number = 0;
        for (const NodeSize& size : sizes) {
            auto* node = new Node;
            // Nodes are numbered from 0 in the order of sizes. The same number is the node's slot
            // in run_list, so runList(acc, 1) gives the machines of the second entry.
            node->number_ = number++;
            node->min_instances_ = size.min;
            node->max_instances_ = size.max;
            auto* task = new Task;
            task->instances_ = size.tasks;
            node->tasks().insert_last(task);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
        }
        return filer_->file(s);
    }

    // Runs fn as the cycle does: serverpath and "Update Queues" held.
    template <class Fn>
    auto asCycle(Fn fn) {
        // The locks are taken as configuration, serverpath, queues and given back in the reverse
        // order; the configuration lock goes last, when the function returns. The result is kept
        // in a variable until then, so fn has to return a value, which is why lambdas without a
        // result end in "return 0".
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        auto result = fn();
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
        return result;
    }
    // The cycle's preparation: time points and the machine and class inventories.
    void prepare() {
        // Has to run inside asCycle and again before each attempt: a test changes starters, holds
        // or resources between attempts, and the inventories taken here are what the next attempt
        // starts from.
        time_t now = Clock::get().now();
        int a = 0, b = 0, c = 0;
        hard_.initializeResources(now, a, b, c, true, nullptr);
    }
    // One scheduling attempt in the cycle's order: inventories, then the machines the step
    // qualifies on, then the placement. Null means that the step cannot start. Any other result
    // carries a reference that the caller gives back with rel_ref. The attempt assigns nothing, so
    // a second call finds the same machines free.
    Accumulator* place(cmStep* s) {
        return asCycle([&] {
            prepare();
            hard_.do_create_vector_map(s);
            return hard_.schedule_step(s, Hard::kForScheduling);
        });
    }
    static std::vector<cmMachine*> runList(Accumulator* acc, int slot) {
        std::vector<cmMachine*> out;
        // A null cursor starts the walk at the front of the list. The machines come out in the
        // order in which they were given, and tests that compare whole vectors depend on that
        // order.
        UiLink<Machine_Allocation>* cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[slot].next(cur); a; a = acc->run_list[slot].next(cur))
            out.push_back(a->machine());
        return out;
    }
    static bool hasReason(const std::string& text) {
        // The whole text has to match, line break included; a fragment does not count as found.
        // Tests that look for a part of a reason search a string of the reasons instead.
        for (const string& r : SchedulingReasons::list())
            if (std::string(r.c_str()) == text) return true;
        return false;
    }

    // The fixture's own scheduler, apart from the one the daemon runs. Its fabric rotation and its
    // count of shared qualifications carry on from one call to the next, so tests compare them
    // with a value read beforehand.
    Hard hard_;
};

TEST_F(HardPlaceTest, ByNodesTakesEveryFittingMachineUpToTheMaximumAndTheMinimumDecides) {
    cmStep* s = step("a", {{2, 4, 1}});
    machines_[3]->lock().p();
    // All 4 starters of the last machine are taken, so three machines are left for a step that
    // wants 2 to 4. The step gets all three, because a node is filled towards its maximum and
    // fails only below its minimum. The counter is changed under the machine's lock and put back
    // at the end of the test.
    machines_[3]->tasks_running.increaseReal(4);
    machines_[3]->lock().v();
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    EXPECT_EQ(runList(acc, 0).size(), 3u);
    EXPECT_EQ(acc->taskCount(), 3);
    // One slot for the step's one node, although that node has three machines and three tasks.
    EXPECT_EQ(acc->count(), 1);
    EXPECT_TRUE(logged("Step " + prefix_ + "a can start NOW, virtual space V0..0"));
    EXPECT_TRUE(hasReason("Machine " + prefix_ +
                          "3 cannot be used: MAX_STARTERS = 4, 4 is in use, 4 is reserved, "
                          "1 is needed\n"));
    acc->rel_ref("test");

    // Too few machines left: the minimum cannot be met.
    cmStep* big = step("big", {{4, 4, 1}});
    SchedulingReasons::clear();
    // The first placement was never assigned, so its three machines are still free. They are the
    // "available = 3" of the reason, one short of the 4 that are needed.
    EXPECT_EQ(place(big), nullptr);
    EXPECT_TRUE(
        hasReason("Not enough machines to start step " + prefix_ + "big, available = 3, needed = 4\n"));
    machines_[3]->lock().p();
    machines_[3]->tasks_running.decreaseReal(4);
    machines_[3]->lock().v();
}

// The top-dog search's cheap refusal answers as the full attempt would: a placement that can succeed is
// made in full, one that cannot is refused without its walk (no reasons) and moves the fabric rotation as
// the full attempt does. keeps: per free machine (0 to 2), a reservation's window whose setup starts
// windowIn seconds ahead ('w'), its hold ('h') or nothing ('-'); either keeps the machine from a run it
// meets.
struct RefusalCase {
    // A row says what the reservations look like and whether the step fits. The expected answer is
    // the same for the full attempt and the cheap one, so a single flag serves both.
    const char* name;
    HardPlaceTest::NodeSize size;
    bool fits;
    const char* keeps = "---";
    int64_t windowIn = 0;
    // A window that was given back no longer keeps its machine. The same window 600 s ahead that
    // refuses a one-machine step leaves all three machines free once this is set.
    bool givenBack = false;
};
// GoogleTest prints a parameter through this overload, so a failure shows the case's name and not
// the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class QuickRefusalTest : public HardPlaceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(QuickRefusalTest, AnswersAsTheFullAttempt) {
    const RefusalCase& c = GetParam();
    // The fourth machine is filled up, so the three that keeps describes are the ones that decide.
    machines_[3]->lock().p();
    machines_[3]->tasks_running.increaseReal(4);
    machines_[3]->lock().v();
    // Sets the reservations up when on is true and takes the same ones away when it is false. A
    // hold consists of a status, a holder and one unit of use, and all three are changed together
    // under the machine's lock; leaving one behind would unbalance the machine for the teardown.
    auto keep = [&](bool on) {
        const int64_t from = Clock::get().now() + c.windowIn;
        for (int i = 0; i < 3; ++i) {
            cmMachine* m = machines_[static_cast<size_t>(i)];
            m->lock().p();
            if (c.keeps[i] == 'w' && on)
                m->reservedWindows.push_back({from, from + 600, string("w"), c.givenBack});
            if (c.keeps[i] == 'w' && !on) m->reservedWindows.clear();
            if (c.keeps[i] == 'h') {
                m->reservedStatus = on ? 1 : 0;
                if (on) {
                    m->reservedBy.push_back(string("h"));
                    m->reservedUse.increaseReal(1);
                } else {
                    m->reservedBy.clear();
                    m->reservedUse.decreaseReal(1);
                }
            }
            m->lock().v();
        }
    };
    keep(true);
    cmStep* s = step("s", {c.size});

    // Each attempt moves the fabric rotation on by one, whether it succeeds, fails or is refused
    // cheaply. The start value is kept so that the checks can count 1 after the full attempt and 2
    // after the quick one.
    const uint64_t before = hard_.fabricRotation();
    Accumulator* full = place(s);
    const std::string fullReasons = allReasons();
    EXPECT_EQ(full != nullptr, c.fits) << fullReasons;
    EXPECT_EQ(hard_.fabricRotation(), before + 1);

    // Emptied between the attempts, so that what is read afterwards was written by the quick
    // attempt alone.
    SchedulingReasons::clear();
    hard_.beginQuickRefusal();
    Accumulator* quick = place(s);
    // Ends the mode and returns how many attempts were refused in it: 1 for a step that cannot be
    // placed, 0 for one that was placed in full.
    const int refused = hard_.endQuickRefusal();
    EXPECT_EQ(hard_.fabricRotation(), before + 2);
    if (c.fits) {
        ASSERT_NE(quick, nullptr);
        EXPECT_EQ(refused, 0);
        // The full solution is still held while the quick one is compared with it. Both see the
        // same free machines, so the lists have to agree in their order too.
        EXPECT_EQ(runList(quick, 0), runList(full, 0));
        EXPECT_EQ(allReasons(), fullReasons);
    } else {
        EXPECT_EQ(quick, nullptr);
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(allReasons(), "");
        EXPECT_FALSE(fullReasons.empty());
        // Takes back the rotation of the refused attempt, from before + 2 to before + 1. An
        // attempt made in full after that starts with the fabric the refused one would have
        // started with.
        hard_.rewindAttempts();
        EXPECT_EQ(hard_.fabricRotation(), before + 1);
    }
    if (full) full->rel_ref("test");
    if (quick) quick->rel_ref("test");
    machines_[3]->lock().p();
    machines_[3]->tasks_running.decreaseReal(4);
    machines_[3]->lock().v();
    keep(false);
}

// The run lasts 3600 s on machines with 4 free starters. A window 600 s ahead falls into the run,
// one 7200 s ahead starts after its end. Four tasks use a machine up exactly and five fit on none.
// In the mixed case two windows and one hold together leave no machine, although neither kind
// covers all three.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuickRefusalTest,
    ::testing::Values(RefusalCase{"ThreeFreeMachinesForTwo", {2, 4, 1}, true},
                      RefusalCase{"AllTheFreeStartersOfThreeMachines", {3, 3, 4}, true},
                      RefusalCase{"MoreTasksThanAnyMachineStarts", {1, 1, 5}, false},
                      RefusalCase{"WindowsTheRunMeets", {1, 1, 1}, false, "www", 600},
                      RefusalCase{"WindowsAfterTheRunsEnd", {3, 3, 1}, true, "www", 7200},
                      RefusalCase{"WindowsGivenBack", {3, 3, 1}, true, "www", 600, true},
                      RefusalCase{"WindowsAndAHold", {1, 1, 1}, false, "wwh", 600},
                      RefusalCase{"Holds", {1, 1, 1}, false, "hhh"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A top-dog search that finds no start leaves the reasons of its full attempts in the step, whether its
// attempts were first refused cheaply (debug lines off) or not.
class TopDogReasonsTest : public ServedMachinesFixture {
  public:
    // The settings are made before the daemon starts. With BACKFILL the daemon's scheduler is the
    // Hard that the test casts it to, and one top dog is allowed.
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", "1");
        startServed(kMachines);
    }
    // The test stops the served machines itself as its last step. What remains here is to drop the
    // filer, under the configuration lock.
    void TearDown() override {
        ConfigReadLock config;
        filer_.reset();
    }
};

TEST_F(TopDogReasonsTest, AFailedSearchKeepsTheReasonsOfItsFullAttempts) {
    cmStep* r = filer_->fileOn((prefix_ + "r").c_str(), schedd_, machines_[0], Step::RUNNING);
    // The running step's expected end, 100 s from now, is a point later than now at which the
    // search may try the waiting step, which needs two machines for 600 s.
    r->setExpectedEndTime(static_cast<int>(Clock::get().now()) + 100);
    cmStep* s = filer_->make((prefix_ + "s").c_str(), schedd_);
    s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = 600;
    auto* node = new Node;
    node->min_instances_ = node->max_instances_ = 2;
    auto* task = new Task;
    task->instances_ = 1;
    node->tasks().insert_last(task);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().insert_last(node, nc);
    filer_->file(s);
    daemon_->plan().longest_wall_clock_limit = 600;

    // The search's reasons, as the cycle would append them. The machines' starters are taken after the
    // cycle's inventory, and no event gives them back: the cluster-wide limits let every attempt place,
    // and no machine passes at any time.
    Hard& hard = *static_cast<Hard*>(daemon_->scheduler());
    // One complete search that leaves everything as it found it, because it runs twice and the two
    // texts are compared. The starters it takes are given back before it returns.
    auto search = [&] {
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        time_t now = Clock::get().now();
        int a = 0, b = 0, c = 0;
        hard.initializeResources(now, a, b, c, true, nullptr);
        hard.do_create_vector_map(s);
        // Taking the starters before initializeResources would put them into the inventories, and
        // the cluster-wide limits could then stop the attempts before any machine is tested.
        for (cmMachine* m : machines_) {
            m->lock().p();
            m->tasks_running.increaseReal(4);
            m->lock().v();
        }
        SchedulingReasons::clear();
        JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
        // The collection's lock is taken before the step's and given back after it. Both are held
        // for the whole search.
        collection.lock().p();
        s->lock().pr_promote();
        EXPECT_EQ(hard.compute_top_dog_start_time(s), nullptr);
        s->lock().v();
        collection.lock().v();
        // The reasons are copied before any cleaning up, so that nothing done below can change the
        // text.
        std::string reasons = allReasons();
        for (cmMachine* m : machines_) {
            m->lock().p();
            m->tasks_running.decreaseReal(4);
            m->lock().v();
        }
        // The search leaves virtual spaces for later times behind. They are removed while the
        // queues are still locked, so that the second search also begins with V0 alone.
        daemon_->deleteClusterAvailabilityVSpace();
        virtual_spaces()->cutBackToV0();
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
        return reasons;
    };
    const std::string full = search();
    // The equality below would also hold for two empty texts. This makes sure that the first
    // search really wrote the reason of a machine test.
    EXPECT_NE(full.find("cannot be used: MAX_STARTERS = 4, 4 is in use, 4 is reserved, 1 is needed"),
              std::string::npos)
        << full;
    capture_.printer().set_debug_flags(D_ALWAYS);  // the placement's debug lines off: cheap refusals
    EXPECT_EQ(search(), full);
    capture_.printer().set_debug_flags(kLogFlags);
    stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
}

TEST_F(HardPlaceTest, AToruslineStepAsksThePartitionSearchOnceItsFrontEndIsChosen) {
    // The daemon runs without the machine family: the step's front end is found, the partition is not.
    cmStep* s = step("tl", {{1, 1, 1}});
    s->job_type_ = Step::kJobTorusline;
    s->stepVars()->tl_size_ = 512;
    // The parts of place() are written out here because the step's lock has to be held around
    // schedule_step and released before the cycle's locks.
    Accumulator* acc = asCycle([&] {
        prepare();
        hard_.do_create_vector_map(s);
        s->stepLock().pr_promote();  // as the cycle holds it
        Accumulator* a = hard_.schedule_step(s, Hard::kForScheduling);
        s->stepLock().v();
        return a;
    });
    EXPECT_EQ(acc, nullptr);
    EXPECT_TRUE(hasReason("No resource available. Torusline is not configured.\n")) << allReasons();
}

TEST_F(HardPlaceTest, ASolutionHasOneSlotPerNodeWhateverItsTaskCount) {
    // A node of a huge task count must not size the record by its tasks.
    cmStep* s = step("huge", {{1, 1, 1 << 30}});
    // The machine gets as many starters as the node has tasks, 1 << 30 or 1,073,741,824, so the
    // step fits exactly. A record with one entry for each task would need that many entries; the
    // count of 1 shows that it goes by nodes.
    serve(machines_[0], 1 << 30);
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    EXPECT_EQ(acc->count(), 1);
    EXPECT_EQ(acc->taskCount(), 1 << 30);
    acc->rel_ref("test");
}

TEST_F(HardPlaceTest, AFixedSizeNodePastTheTaskLimitIsSkipped) {
    cmStep* s = step("limit", {{2, 2, 1}});
    Accumulator* acc = asCycle([&] {
        prepare();
        hard_.do_create_vector_map(s);
        // The limit is lowered between the qualification and the placement, which place() leaves
        // no room for. The node needs two machines of one task; after the first machine the one
        // task allowed is used up, so the node cannot reach its size and is given up.
        s->max_cluster_tasks = 1;
        return hard_.schedule_step(s, Hard::kForScheduling);
    });
    EXPECT_EQ(acc, nullptr);
    EXPECT_TRUE(logged(
        "Hard::schedule_by_nodes: assigned_tasks(1) exceeded max_cluster_tasks_virtual(1). Skip the node."));
}

TEST_F(HardPlaceTest, AStepThatNeedsAFabricOnAClusterWithoutNetworksFindsNoAttempt) {
    cmStep* s = step("net", {{1, 1, 1}});
    cmStep::AdapterReq req;
    req.network = "sn_single";
    s->adapterReqs().push_back(req);
    const uint64_t before = hard_.fabricRotation();
    EXPECT_EQ(place(s), nullptr);
    // The rotation moves on although no network exists to try, so the count of attempts stays the
    // same for steps with and without a fabric.
    EXPECT_EQ(hard_.fabricRotation(), before + 1);
    EXPECT_TRUE(SchedulingReasons::list().empty() || !hasReason("Not enough machines"));
}

TEST_F(HardPlaceTest, TheLastFailedAdapterRequirementOnAnotherNetworkRefusesTheMachine) {
    cmStep* s = step("adp", {{1, 1, 1}});
    cmMachine* m = machines_[0];
    m->lock().p();
    // Without any adapter every requirement below fails, so the result depends only on which
    // networks are asked for.
    m->adapters().clearList();
    m->lock().v();
    cmStep::AdapterReq other;
    other.network = "ib0";
    cmStep::AdapterReq single;
    single.network = "sn_single";
    struct Case {
        const char* name;
        std::vector<cmStep::AdapterReq> reqs;
        int expected;
    };
    // A missing sn_single adapter alone leaves the result at 1. As soon as the other network is in
    // the list the result is -1, whether it stands before or after sn_single: a later sn_single
    // does not cover the failure up, and an earlier one does not hide it.
    const Case cases[] = {
        {"sn_single alone", {single}, 1},
        {"other then sn_single", {other, single}, -1},
        {"sn_single then other", {single, other}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s->adapterReqs() = c.reqs;
        const int r = asCycle([&] {
            m->lock().p();
            // The machine's lock is held around the check, and the verdict is stored first so that
            // the lock can be released before returning.
            const int v = hard_.check_machine(s, m, true);
            m->lock().v();
            return v;
        });
        EXPECT_EQ(r, c.expected);
    }
}

TEST_F(HardPlaceTest, TwoHostListNodesOnOneHostCountTheEarlierNodesTasksAndLockItOnce) {
    cmStep* s = step("hosts", {{1, 1, 2}, {1, 1, 2}});
    s->host_list = {string((prefix_ + "1").c_str())};
    // Both nodes point to entry 0 of the host list. On three starters either node fits alone with
    // its 2 tasks, so the refusal shows that the second node's test counts the first one's: the
    // reason asks for 4, while "in use" is still 0 because nothing has been assigned.
    s->node_host_index = {0, 0};
    serve(machines_[1], 3);
    EXPECT_EQ(place(s), nullptr);  // 2 + 2 tasks on three starters
    EXPECT_TRUE(hasReason("Machine " + prefix_ +
                          "1 cannot be used: MAX_STARTERS = 3, 0 is in use, 0 is reserved, "
                          "4 is needed\n"));

    serve(machines_[1], 4);
    SchedulingReasons::clear();
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    EXPECT_EQ(runList(acc, 0), std::vector<cmMachine*>{machines_[1]});
    EXPECT_EQ(runList(acc, 1), std::vector<cmMachine*>{machines_[1]});
    // The assignment write-locks the machine once although two nodes use it.
    capture_.printer().set_debug_flags(kLogFlags | 0x20);
    // Assigning works on the step as well as on its machines, so the step's lock is held inside
    // the cycle's locks. The zero is there for asCycle, which needs a result.
    asCycle([&] {
        s->lock().p();
        hard_.virtual_assign_step(s, acc);
        s->lock().v();
        return 0;
    });
    // The count goes by the nodes' use of machines: one host used by two nodes gives 2, while the
    // lock request below appears once.
    EXPECT_EQ(s->runMachineCount(), 2);
    EXPECT_EQ(s->firstMachine(), machines_[1]);
    EXPECT_EQ(countLogged("Requesting lock for machine " + prefix_ + "1."), 1);
    // The assignment is undone with the same locks held, and the count is back at 0 before the
    // solution is released.
    asCycle([&] {
        s->lock().p();
        hard_.virtual_unassign_step(s);
        s->lock().v();
        return 0;
    });
    EXPECT_EQ(s->runMachineCount(), 0);
    acc->rel_ref("test");
}

TEST_F(HardPlaceTest, AnUnknownHostAndAnUnavailableOneGiveTheirReasons) {
    cmStep* s = step("named", {{1, 1, 1}, {1, 1, 1}});
    s->host_list = {string("no.such.host.example"), string((prefix_ + "2").c_str())};
    s->node_host_index = {0, 1};
    // The machine is taken off the serverpath by hand: out of the queue and its status bit
    // cleared, both under the serverpath's and the machine's locks, so that queue and status
    // agree. It stays in the cluster, which is why its reason is "unavailable" and not "not in the
    // cluster".
    daemon_->machines().serverpath.lock().p();
    machines_[2]->lock().p();
    daemon_->machines().serverpath.do_dequeue(machines_[2]);
    machines_[2]->setStatus(cmMachine::kOnServerpath, false);
    machines_[2]->lock().v();
    daemon_->machines().serverpath.lock().v();
    EXPECT_EQ(place(s), nullptr);
    // Both hosts get their reason, so the walk over the host list does not end at the first one
    // that fails.
    EXPECT_TRUE(hasReason("Machine no.such.host.example in hostlist is not in the cluster.\n"));
    EXPECT_TRUE(hasReason("Machine " + prefix_ + "2 in hostlist is unavailable.\n"));
}

TEST_F(HardPlaceTest, TheVectorCountsMachinesAndExplainsTheOthers) {
    cmStep* s = step("vec", {{1, 1, 2}});
    daemon_->machines().serverpath.lock().p();
    machines_[0]->lock().p();
    while (machines_[0]->runClasses.first()) machines_[0]->runClasses.removeCurrent();
    machines_[0]->lock().v();
    daemon_->machines().serverpath.lock().v();
    serve(machines_[1], 1);  // one starter: too few class initiators for two tasks
    asCycle([&] {
        hard_.do_create_vector_map(s);
        return 0;
    });
    // Machine 0 serves no class and machine 1 has one starter for two tasks, which leaves machines
    // 2 and 3.
    EXPECT_EQ(s->machine_usable, 2);
    const std::string reasons = s->static_reasons.c_str();
    SCOPED_TRACE(reasons);
    EXPECT_NE(reasons.find("Machine " + prefix_ + "0 does not support job class small.\n"),
              std::string::npos);
    // The text holds a line for the machine by name and then a summary for each kind of refusal.
    // The summary's wording follows its count, "1 machine does" here and "2 machines can" further
    // down.
    EXPECT_NE(reasons.find("1 machine does not support job class small.\n"), std::string::npos);
    EXPECT_NE(reasons.find("1 machine does not have enough initiators for class small.\n"),
              std::string::npos);
    EXPECT_NE(reasons.find("2 machines can run at least 2 tasks per machine"), std::string::npos);
    ASSERT_FALSE(s->machineMaps().empty());
    // There is one map per node, and its bits are addressed by the machine's own number(), not by
    // its place in the fixture's vector.
    EXPECT_FALSE((*s->machineMaps()[0])[machines_[0]->number()]);
    EXPECT_TRUE((*s->machineMaps()[0])[machines_[2]->number()]);
}

// A machine keeps its cached verdict until the scheduler is told that it changed: the telling stamps the
// machine's own change time, so the next build evaluates it again.
TEST_F(HardPlaceTest, AChangedMachineLosesItsCachedVerdict) {
    cmStep* s = step("cache", {{1, 1, 1}});
    // Builds the map again and returns the bit of machine 0. The same step is used throughout,
    // since the cached verdict under test belongs to the step.
    auto build = [&] {
        asCycle([&] {
            hard_.do_create_vector_map(s);
            return 0;
        });
        return (*s->machineMaps()[0])[machines_[0]->number()];
    };
    // The clock counts in milliseconds, so this is 5 s. The step forward after the first build
    // makes the later change stamp a different second from the first verdict's; change times are
    // kept in whole seconds.
    clock_.advance(5000);
    ASSERT_TRUE(build());
    EXPECT_GT(s->max_machine_tasks[machines_[0]->number()], 0);
    clock_.advance(5000);
    // The machine no longer serves the class; unannounced, the cached verdict stands.
    daemon_->machines().serverpath.lock().p();
    machines_[0]->lock().p();
    while (machines_[0]->runClasses.first()) machines_[0]->runClasses.removeCurrent();
    machines_[0]->lock().v();
    daemon_->machines().serverpath.lock().v();
    EXPECT_TRUE(build());
    machines_[0]->lock().p();
    // Called with the machine's lock held. It writes the current time into changeTime, and that
    // stamp being newer than the cached verdict is what makes the next build evaluate the machine
    // again.
    hard_.inform_changes(machines_[0]);
    EXPECT_EQ(machines_[0]->changeTime, static_cast<int>(Clock::get().now()));
    machines_[0]->lock().v();
    EXPECT_FALSE(build());
    // A refused machine is recorded as -1 and a usable one as a positive number of tasks, as
    // checked after the first build.
    EXPECT_EQ(s->max_machine_tasks[machines_[0]->number()], -1);
}

// Consumables the plan holds are tested before a machine is given: machines of 1,000 MB, three of which
// run 800 MB. The qualification counts what a machine could ever hold, placement what it holds free.
class HardPlaceConsumablesTest : public HardPlaceTest {
  public:
    void SetUp() override {
        // Set before the base class starts the daemon, so that memory is already a scheduled
        // resource when the machines are served.
        config_.set("SCHEDULE_BY_RESOURCES", "ConsumableMemory");
        HardPlaceTest::SetUp();
        for (size_t i = 0; i < machines_.size(); ++i) {
            machines_[i]->lock().p();
            OxResource* r = machines_[i]->resources().addResource("ConsumableMemory", 1000);
            // Three machines are left with 200 MB free and the fourth with all 1,000. The name
            // given here is the key under which the teardown deletes the usage again.
            if (i < 3) r->consume(800, "running.1.0");
            machines_[i]->lock().v();
        }
    }
    void TearDown() override {
        // The usage is deleted while the machines still exist, so this comes before the base
        // teardown. The loop also covers the fourth machine, which has no usage of that name.
        for (cmMachine* m : machines_) {
            m->lock().p();
            m->resources().getResource("ConsumableMemory")->deleteUsage("running.1.0");
            m->lock().v();
        }
        HardPlaceTest::TearDown();
    }
    cmStep* memoryStep(const std::string& id, int64_t mb, NodeSize size, int blocking = 0) {
        cmStep* s = step(id, {size});
        ContextList<Node>::cursor_t nc = nullptr;
        Node* node = s->nodes().list().next(nc);
        ContextList<Task>::cursor_t tc = nullptr;
        // The requirement is given in bytes, so the megabytes are shifted: 800 becomes
        // 838,860,800. It is added after step() has filed the step, which is early enough because
        // the qualification is not built until the test asks for it.
        node->tasks().list().next(tc)->resourceReqs().add("ConsumableMemory", mb << 20);
        s->stepVars()->blocking_ = blocking;
        return s;
    }
};

TEST_F(HardPlaceConsumablesTest, OnlyTheMachineWithTheMemoryFreeIsGiven) {
    // The step would take up to four machines and is content with one. With 800 MB for each task
    // the three machines that have 200 MB free are refused, and the minimum of 1 is met by the
    // fourth.
    cmStep* s = memoryStep("mem", 800, {1, 4, 1});
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    EXPECT_EQ(runList(acc, 0), std::vector<cmMachine*>{machines_[3]});
    EXPECT_TRUE(hasReason("Machine " + prefix_ + "0 does not have enough consumable resources.\n"))
        << allReasons();
    acc->rel_ref("test");
}

TEST_F(HardPlaceConsumablesTest, PackingCountsTheSlotsTheMemoryLeaves) {
    // 300 MB a task: three on the free machine, none on the others; nine tasks do not fit.
    cmStep* s = memoryStep("pack", 300, {9, 9, 1}, 1);
    // With blocking set, several instances of a node share a machine. 1,000 MB hold three tasks of
    // 300 and 200 MB hold none, so three of the nine tasks could be placed; the step below asks
    // for exactly those three and starts.
    EXPECT_EQ(place(s), nullptr);
    EXPECT_TRUE(hasReason("Machine " + prefix_ + "1 does not have enough consumable resources.\n"))
        << allReasons();
    cmStep* three = memoryStep("three", 300, {3, 3, 1}, 1);
    SchedulingReasons::clear();
    Accumulator* acc = place(three);
    ASSERT_NE(acc, nullptr) << allReasons();
    EXPECT_EQ(runList(acc, 0), std::vector<cmMachine*>{machines_[3]});
    acc->rel_ref("test");
}

TEST_F(HardPlaceConsumablesTest, AStepNoMachineCouldEverHoldQualifiesNowhere) {
    // 1,200 MB is more than the 1,000 a machine has in total, so even the idle fourth machine is
    // refused. A step of 800 MB would qualify on all four, since memory in use does not count at
    // this stage.
    cmStep* s = memoryStep("huge", 1200, {1, 1, 1});
    asCycle([&] {
        hard_.do_create_vector_map(s);
        return 0;
    });
    EXPECT_EQ(s->machine_usable, 0);
    const std::string reasons = s->static_reasons.c_str();
    EXPECT_NE(reasons.find("Machine " + prefix_ + "0 does not have enough consumable resources.\n"),
              std::string::npos)
        << reasons;
    EXPECT_NE(reasons.find("4 machines do not have enough consumable resources.\n"), std::string::npos)
        << reasons;
}

// The image test follows the cluster's algorithm: under the default one mandatory large pages refuse
// every machine, however much swap it has.
TEST_F(HardPlaceTest, MandatoryLargePagesRefuseEveryMachineUnderTheDefaultImageAlgorithm) {
    for (cmMachine* m : machines_) {
        m->lock().p();
        // Plenty of swap rules out a refusal for lack of paging space; what remains is the
        // large-page rule.
        m->set_swap_space(1 << 20);
        m->lock().v();
    }
    cmStep* s = step("pages", {{1, 1, 1}});
    s->stepVars()->image_size_ = 1024;
    s->stepVars()->large_page_ = 2;
    EXPECT_EQ(place(s), nullptr);
    EXPECT_TRUE(hasReason("Step " + prefix_ + "pages has specified large_page = M. Machine " + prefix_ +
                          "0 can not be used for this step unless vm_image_algorithm = "
                          "free_paging_space_plus_free_real_memory.\n"))
        << allReasons();
    // The same step with the next value of the field is placed on the same machines, so the
    // refusal came from the mandatory setting and from nothing else about the step.
    s->stepVars()->large_page_ = 3;
    SchedulingReasons::clear();
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    acc->rel_ref("test");
}

// A top dog planned on the machine later keeps room under its class's START_CLASS limits: a step that
// would still run there when it starts must leave the top dog's "avuzoduzes" limit (4 tasks) unreached.
TEST_F(HardPlaceTest, ATopDogsStartClassLimitKeepsItsRoom) {
    cmMachine* m = machines_[0];
    cmStep* dog = step("dog", {{1, 1, 1}});
    cmStep* s = step("late", {{1, 1, 2}});
    ContextList<Node>::cursor_t nc = nullptr;
    Node* node = s->nodes().list().next(nc);
    // check_resources is given a node and not a step, so the node has to lead back to its step.
    node->step_ = s;
    nc = nullptr;
    Node* dogNode = dog->nodes().list().next(nc);
    AttributedListBase::cursor_t mc = nullptr;
    // The insertion leaves the cursor on the new entry, and the next line reaches that entry's
    // usage through it. The count of 1 says how many of the dog's instances are planned on this
    // machine.
    dogNode->machines().AttributedListBase::insert_last(m, mc);
    static_cast<NodeMachineUsage*>(mc->elem->attribute())->count_ = 1;
    auto rule = std::make_unique<StartClassRec>();
    // Names, classes and limits are parallel lists: entry i of each describes term i of the rule.
    // This rule has the one term with the limit 4.
    rule->termNames = {string("avuzoduzes")};
    rule->termClasses = {nullptr};
    rule->termLimits = {4};
    small_->setStartClass(std::move(rule));
    VirtualSpaces* vs = virtual_spaces();
    auto* td = new TopDog(dog);
    const int r = asCycle([&] {
        vs->resetToNow(static_cast<long>(Clock::get().now()));
        // Two virtual spaces are set up by hand: space 0 is now and space 1 begins 100 s later,
        // when the dog is to start. The slots are grown before the count is raised. The tested
        // step runs for 3600 s and so is still there in space 1.
        vs->growSpaceSlots(2);
        vs->numSpaces = 2;
        vs->setTimeAtVirtualSpace(1, Clock::get().now() + 100);
        vs->currentSpace = 0;
        vs->lastSpace = 1;
        td->virtualSpace = 1;
        m->lock().p();
        // Two tasks are planned in space 1 alone, so nothing is in use now. At the dog's start
        // they meet the two tasks of the tested step: 2 + 2 reaches the limit of 4, and the
        // machine is refused with -1.
        m->tasks_running.increaseVirtual(2, 1, 1);  // what is planned there
        m->topDogList.push_back(td);
        Machine_Allocation a(m);
        const int result = hard_.check_resources(node, &a, false);
        // Everything planted on the machine is taken away under the same locks. The dog must be
        // off the list before it is deleted below, or the machine would keep a pointer to freed
        // memory.
        m->topDogList.clear();
        m->tasks_running.decreaseVirtual(2, 1, 1);
        m->lock().v();
        vs->resetToNow(static_cast<long>(Clock::get().now()));
        return result;
    });
    delete td;
    small_->setStartClass(nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(
        hasReason("Machine " + prefix_ + "0 cannot be used due to START_CLASS avuzoduzes constraints.\n"))
        << allReasons();
    // The 3 is not the machine's 4 starters but one less than the class limit of 4. The 2 reserved
    // and the 2 needed would make 4 and exceed it.
    EXPECT_TRUE(hasReason("Machine " + prefix_ +
                          "0 cannot be used: MAX_STARTERS = 3, 0 is in use, 2 is reserved, 2 is needed\n"))
        << allReasons();
    EXPECT_TRUE(logged("delays top_dog " + prefix_ +
                       "dog class small START_CLASS avuzoduzes: 2 (current_tasks) + 2 (step inits) >= 4 "
                       "(constraint)"));
}

// Makes the reasons of different steps comparable: "Step x-a cannot run" and "Step x-b cannot run"
// both become "Step <id> cannot run". The id must not be empty, since an empty text is found at
// every position and the loop would not end.
std::string without(std::string text, const std::string& id) {
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at))
        text.replace(at, id.size(), "<id>");
    return text;
}

// Steps alike in all the qualification's machine walk reads share one walk until a machine changes; a walk
// whose texts name the step (a machine provisioned in full) is each step's own. Unoptimised builds also
// walk each shared step and stop on a difference. The debug lines are off: a walk that writes them is
// made in full.
TEST_F(HardPlaceTest, StepsAlikeShareOneQualificationWalkUntilAMachineChanges) {
    struct Case {
        const char* name;
        int provision;       // of machine 0
        bool changeBetween;  // a machine change before the last step
        // How many of the case's four builds take over an earlier walk. The first step walks in
        // every case. Unchanged, the second and third share it, which makes 2; a change before the
        // third leaves 1; with machine 0 provisioned in full each step walks for itself.
        uint64_t shared;
    };
    const Case cases[] = {{"alike", 0, false, 2}, {"changed", 0, true, 1}, {"named", 1, false, 0}};
    Printer::defPrinter()->set_debug_flags(D_ALWAYS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machines_[0]->lock().p();
        machines_[0]->set_provision_node(c.provision);
        machines_[0]->lock().v();
        const std::string tag = c.name;
        std::vector<cmStep*> alike;
        for (const char* id : {"-a", "-b", "-c"}) alike.push_back(step(tag + id, {{2, 2, 1}}));
        cmStep* other = step(tag + "-other", {{1, 1, 3}});
        // The counter belongs to the scheduler and runs on through all the cases, so the
        // difference is what counts.
        const uint64_t before = hard_.qualificationsShared();
        asCycle([&] {
            hard_.beginSharedQualifications();
            hard_.do_create_vector_map(alike[0]);
            // A step with another task count is built between two that are alike. The second one
            // still shares the first one's walk, so walks are matched by what they depend on and
            // not by being the last one made.
            hard_.do_create_vector_map(other);
            hard_.do_create_vector_map(alike[1]);
            if (c.changeBetween) hard_.inform_changes(machines_[1]);
            hard_.do_create_vector_map(alike[2]);
            hard_.endSharedQualifications();
            return 0;
        });
        EXPECT_EQ(hard_.qualificationsShared(), before + c.shared);
        const std::string first = alike[0]->static_reasons.c_str();
        for (cmStep* s : alike) {
            // A shared walk has to leave each step the same text it would have written itself. The
            // ids are masked because the texts of the provisioned case name the step.
            EXPECT_EQ(without(s->static_reasons.c_str(), s->id().c_str()),
                      without(first, alike[0]->id().c_str()));
            // The machine provisioned in full is closed to these steps, which leaves 3 of the 4.
            EXPECT_EQ(s->machine_usable, c.provision ? 3 : 4);
            ASSERT_EQ(s->machineMaps().size(), 1u);
            EXPECT_TRUE(*s->machineMaps()[0] == *alike[0]->machineMaps()[0]);
        }
        EXPECT_EQ(std::string(other->static_reasons.c_str()).find("3 tasks per machine") != std::string::npos,
                  true)
            << other->static_reasons.c_str();
    }
    // The flags and the provisioning are set back after the loop, since its last case leaves
    // machine 0 provisioned in full.
    Printer::defPrinter()->set_debug_flags(kLogFlags);
    machines_[0]->lock().p();
    machines_[0]->set_provision_node(0);
    machines_[0]->lock().v();
}

// Provisioning: a step of a provision class qualifies only on machines nothing is provisioned on; a
// machine provisioned in full takes no step that is not bound to a reservation.
TEST_F(HardPlaceTest, ProvisionedMachinesQualifyOnlyForTheirSteps) {
    for (int i : {0, 1}) {
        machines_[size_t(i)]->lock().p();
        machines_[size_t(i)]->set_provision_node(i == 0 ? 1 : 2);  // FULL, SHARE
        machines_[size_t(i)]->lock().v();
    }
    cmStep* plain = step("plain", {{1, 1, 1}});
    cmStep* provisioning = step("prov", {{1, 1, 1}});
    // Set after the step was filed and before its map is built, which is where it is read.
    provisioning->setProvisioning(true);
    asCycle([&] {
        hard_.do_create_vector_map(plain);
        hard_.do_create_vector_map(provisioning);
        return 0;
    });
    const std::string p = plain->static_reasons.c_str();
    const std::string q = provisioning->static_reasons.c_str();
    EXPECT_NE(p.find("Step " + prefix_ + "plain cannot run on machine " + prefix_ +
                     "0 because it is a provision_node=FULL node.\n"),
              std::string::npos)
        << p;
    // The plain step loses the FULL machine and may use the SHARE one, so 3 are left. The
    // provisioning step needs machines with neither setting and is left with 2.
    EXPECT_EQ(plain->machine_usable, 3);
    for (int i : {0, 1})
        EXPECT_NE(q.find("Step " + prefix_ + "prov cannot run on machine " + prefix_ + std::to_string(i) +
                         " because it requires running on provision_node=NONE nodes.\n"),
                  std::string::npos)
            << q;
    EXPECT_EQ(provisioning->machine_usable, 2);
    for (int i : {0, 1}) {
        machines_[size_t(i)]->lock().p();
        machines_[size_t(i)]->set_provision_node(0);
        machines_[size_t(i)]->lock().v();
    }
}

TEST_F(HardPlaceTest, BlockingHandsOutWholeBlocksAndTheRemainderLast) {
    machines_[3]->lock().p();
    machines_[3]->tasks_running.increaseReal(4);
    machines_[3]->lock().v();
    cmStep* s = step("blocks", {{10, 10, 1}});
    // The node asks for 10 instances of one task. In blocks of 4 on three free machines that gives
    // 4 + 4 and a remainder of 2. The vector is compared in order, so the remainder has to come
    // last.
    s->stepVars()->blocking_ = 4;
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    std::vector<int> tasks;
    UiLink<Machine_Allocation>* cur = nullptr;
    for (Machine_Allocation* a = acc->run_list[0].next(cur); a; a = acc->run_list[0].next(cur))
        tasks.push_back(a->num_tasks);
    EXPECT_EQ(tasks, (std::vector<int>{4, 4, 2}));
    EXPECT_EQ(acc->taskCount(), 10);
    acc->rel_ref("test");

    // Blocks of 4 on machines of 3 free slots: nothing fits.
    for (int i = 0; i < 3; ++i) serve(machines_[i], 3);
    // Three machines with 3 free slots have 9 in total, more than the 8 tasks, yet no machine can
    // take a whole block of 4. The total does not help a step whose blocks do not fit.
    cmStep* t = step("noblock", {{8, 8, 1}});
    t->stepVars()->blocking_ = 4;
    EXPECT_EQ(place(t), nullptr);
    machines_[3]->lock().p();
    machines_[3]->tasks_running.decreaseReal(4);
    machines_[3]->lock().v();
}

TEST_F(HardPlaceTest, PackingFillsTheMachinesWithTheMostFreeSlotsFirst) {
    serve(machines_[2], 6);
    cmStep* s = step("pack", {{9, 9, 1}});
    // With blocks of one task the machines are filled in the order of their free slots. Machine 2
    // takes 6 of the 9 tasks and the remaining 3 go to a machine with 4; which of those it is
    // stays open, so only its task count is checked.
    s->stepVars()->blocking_ = 1;
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    std::vector<std::pair<cmMachine*, int>> got;
    UiLink<Machine_Allocation>* cur = nullptr;
    for (Machine_Allocation* a = acc->run_list[0].next(cur); a; a = acc->run_list[0].next(cur))
        got.emplace_back(a->machine(), a->num_tasks);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(machines_[2], 6));
    EXPECT_EQ(got[1].second, 3);
    acc->rel_ref("test");

    // The cluster-wide task limit below the tasks: what fits under it is placed, the step is not.
    cmStep* capped = step("capped", {{9, 9, 1}});
    capped->stepVars()->blocking_ = 1;
    SchedulingReasons::clear();
    Accumulator* none = asCycle([&] {
        prepare();
        hard_.do_create_vector_map(capped);
        // Lowered after the map is built and before the placement. Five of the nine tasks are
        // allowed, although the machines have room for all nine.
        capped->max_cluster_tasks = 5;
        return hard_.schedule_step(capped, Hard::kForScheduling);
    });
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(hasReason("Not enough resources to run all tasks.\n")) << allReasons();
}

TEST_F(HardPlaceTest, ACoscheduledSetThatCannotAllStartLeavesTheBooksAsTheyWere) {
    auto* job = new cmJob;
    job->get_ref("test");
    job->setId("cosched.example", 1);
    std::vector<cmStep*> members;
    // The first and third members need one machine and the second needs five, one more than the
    // cluster has. The first can be placed alone, so there is something to take back when the
    // second fails.
    const std::vector<std::vector<NodeSize>> sizes = {{{1, 1, 1}}, {{5, 5, 1}}, {{1, 1, 1}}};
    for (size_t k = 0; k < sizes.size(); ++k) {
        cmStep* s = filer_->make((prefix_ + "c" + std::to_string(k)).c_str(), schedd_);
        s->stepVars()->wallClockLimit().hard_ = 3600;
        s->stepVars()->wallClockLimit().soft_ = 3600;
        s->stepVars()->flags_ |= StepVars::kCoschedule;
        s->number_ = static_cast<int>(k);
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = sizes[k][0].min;
        auto* task = new Task;
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        // The step is entered in the job's list and given its job before it is filed, so that
        // filing and the scheduler find the other members through it.
        job->stepList().addStep(s);
        s->setCmjob(job);
        members.push_back(filer_->file(s));
    }
    // The tasks counted on each machine for virtual space 0. A trial assignment that was not
    // undone would raise one of them.
    auto running = [&] {
        std::vector<int> v;
        for (cmMachine* m : machines_) v.push_back(m->tasks_running.getVirtual(0));
        return v;
    };
    const std::vector<int> before = running();
    Accumulator* acc = asCycle([&] {
        prepare();
        for (cmStep* m : members) hard_.do_create_vector_map(m);
        // Building the maps can add reasons of its own. They are cleared here so that the single
        // reason expected below comes from scheduling the set.
        SchedulingReasons::clear();
        members[0]->lock().pr_promote();
        // The first member is the only one passed in; the scheduler goes on to the others of the
        // set by itself.
        Accumulator* a = hard_.schedule_step(members[0], Hard::kForScheduling);
        members[0]->lock().v();
        return a;
    });
    EXPECT_EQ(acc, nullptr);
    ASSERT_EQ(SchedulingReasons::list().size(), 1u) << allReasons();
    EXPECT_TRUE(
        hasReason("Not enough resources to start all job steps in the set of coscheduled job steps.\n"));
    EXPECT_EQ(running(), before);
    EXPECT_EQ(members[0]->runMachineCount(), 0);
    // The second member ends the attempt and the third is never looked at, because one member that
    // cannot start decides for the whole set.
    EXPECT_TRUE(logged("schedule_step: coschedule step " + std::string(members[1]->id().c_str()) +
                       " can not be scheduled"));
    EXPECT_FALSE(
        logged("schedule_step: looking at coschedule step " + std::string(members[2]->id().c_str())));
    // The steps let go of the job before its reference is given back, so that none of them points
    // to a destroyed job.
    for (cmStep* m : members) m->setCmjob(nullptr);
    job->rel_ref("test");
}

// ---- placement by task geometry ----

// Groups of 4, 3 and 2 tasks (the order puts the largest first) on machines of 2, 3 and 4 starters in
// tree order: the first machine fits only the last group, the second the last two, the third any.
class TaskGeometryTest : public HardPlaceTest {
  public:
    // Builds one node for each group, with one instance of as many tasks as the group has. The
    // geometry text does not vary with the argument; the sizes asked for are carried by the nodes
    // and by the order set at the end.
    cmStep* geometryStep(const std::string& id, const std::vector<int>& groups, const char* prefs = "") {
        std::vector<NodeSize> sizes;
        for (int tasks : groups) sizes.push_back({1, 1, tasks});
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        s->stepVars()->wallClockLimit().hard_ = 3600;
        s->stepVars()->wallClockLimit().soft_ = 3600;
        s->task_geometry_ = "{(0,1,2,3) (4,5,6) (7,8)}";
        int number = 0;
        for (const NodeSize& size : sizes) {
            auto* node = new Node;
            node->number_ = number++;
            node->min_instances_ = size.min;
            node->max_instances_ = size.max;
            node->preferences_ = prefs;
            auto* task = new Task;
            task->instances_ = size.tasks;
            node->tasks().insert_last(task);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
        }
        filer_->file(s);
        // The order arrival derives from the groups' sizes: the largest first.
        std::vector<int> order(groups.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
        // The sort is stable, so groups of equal size keep their node order: sizes 3, 2, 2 give
        // the nodes 0, 1, 2, and sizes 2, 4, 3 would give 1, 2, 0.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return groups[a] > groups[b]; });
        // Emptied after filing, so that the computed order replaces whatever filing entered and
        // does not stand beside it.
        s->taskGeometryOrder().clear();
        for (int n : order) s->taskGeometryOrder().insert(n);
        return s;
    }
};

TEST_F(TaskGeometryTest, QueuedMachinesMoveDownIntoTheirRowsOnceTheTopRowIsFilled) {
    serve(machines_[0], 2);
    serve(machines_[1], 3);
    serve(machines_[2], 4);
    serve(machines_[3], 1);  // fits no group
    cmStep* s = geometryStep("tg", {4, 3, 2});
    ASSERT_EQ(s->taskGeometryOrder().size(), 3);
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    // All three rows are filled. The machine with 4 starters has to go to the group of 4, the one
    // with 3 to the group of 3 and the one with 2 to the group of 2; any other assignment leaves a
    // group without a machine that can hold it.
    EXPECT_EQ(acc->top_row, 3);
    EXPECT_EQ(runList(acc, 0), std::vector<cmMachine*>{machines_[2]});
    EXPECT_EQ(runList(acc, 1), std::vector<cmMachine*>{machines_[1]});
    EXPECT_EQ(runList(acc, 2), std::vector<cmMachine*>{machines_[0]});
    EXPECT_EQ(acc->taskCount(), 9);
    EXPECT_TRUE(logged("Move_top_row_down: Moving one row down  - Step " + prefix_ + "tg node 2"));
    acc->rel_ref("test");
}

// A walk that ends short: without preferences no completion is tried; a group with fewer usable machines
// than it needs ends the fabric attempts.
TEST_F(TaskGeometryTest, AGroupWithoutEnoughMachinesLeavesTheStepWithoutPlacement) {
    // Two starters everywhere: both groups of 2 would fit, the group of 4 fits nowhere. The step
    // needs all its groups at once, so it gets nothing.
    serve(machines_[0], 2);
    serve(machines_[1], 2);
    serve(machines_[2], 2);
    serve(machines_[3], 2);
    cmStep* s = geometryStep("short", {4, 2, 2});
    EXPECT_EQ(place(s), nullptr);
    EXPECT_TRUE(logged("by_task_geo: Node 0 has 0 reusable machines, requires 1 as minimal."));
    EXPECT_TRUE(logged("\tNo need to try next fabric."));
    EXPECT_FALSE(logged("preference_nodes_for_tg"));
}

// With preferences that no machine meets, the top-row machines are held back and the completion places
// each group on a machine held back for its row or an earlier one, each machine once.
TEST_F(TaskGeometryTest, HeldBackMachinesCompleteAStepWithUnmetPreferencesOncePerMachine) {
    // Two groups of 2 would fit together on one machine's 4 starters, so capacity alone does not
    // force different machines. It is the completion that has to use each machine once.
    serve(machines_[0], 4);
    serve(machines_[1], 4);
    serve(machines_[2], 4);
    serve(machines_[3], 4);
    cmStep* s = geometryStep("pref", {3, 2, 2}, "Machine == \"nowhere\"");
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr) << allReasons();
    std::vector<cmMachine*> used;
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(runList(acc, n).size(), 1u) << n;
        used.push_back(runList(acc, n)[0]);
    }
    std::sort(used.begin(), used.end());
    // After sorting, equal machines would stand side by side, and std::unique returns the end of
    // the range only if there are none.
    EXPECT_EQ(std::unique(used.begin(), used.end()), used.end());
    // Three nodes to go means that the walk itself placed none of the groups and the completion
    // had to place them all.
    EXPECT_TRUE(logged("preference_nodes_for_tg: - Step " + prefix_ + "pref, nodes_to_go 3"));
    acc->rel_ref("test");
}

}  // namespace
