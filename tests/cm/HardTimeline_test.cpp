// The backfill plan's time side on the fake clock: time points, availability events and the space that
// moves a time point through them, the top-dog search and the top dogs across cycles, data-staging windows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/StepFiling.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/records/Solution.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "util/VirtualSpaces.h"

namespace {

// The fixture names its machines with the indices 0 to kMachines - 1 after the test's prefix. A
// test that files a running step on machine i needs i below this number, since i indexes machines_
// directly.
constexpr int kMachines = 2;
// The fake clock counts milliseconds while the plan's time points are in seconds. The log texts
// expected below spell out this value as 1700000000, so they hold only while the clock starts
// there.
constexpr int64_t kNow = FakeClock::kDefaultStartMs / 1000;

// An allocation that only names a time point (no step, no event).
class PinAllocation : public ResourceAllocation {
  public:
    explicit PinAllocation(int point, int64_t end = 0) : end_(end) { virtualSpace = point; }
    int64_t expectedEndTime() override { return end_; }
    // With no container there is nothing to charge or free when the plan's time points change.
    // Only the point number of this allocation matters to the tests.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override { return nullptr; }

  private:
    int64_t end_;
};

// "Update Queues" for the extent, as the cycle holds it.
class QueuesHeld {
  public:
    // The configuration lock is a member, so it is taken before this body locks the queues. The
    // destructor's body unlocks the queues before that member is released, which keeps the two
    // locks nested.
    explicit QueuesHeld(cm& d) : d_(d) { d_.lockQueues("test"); }
    ~QueuesHeld() { d_.unlockQueues("test"); }

  private:
    ConfigReadLock config_;
    cm& d_;
};

class TimelineTest : public CmFixture {
  public:
    void SetUp() override {
        // The running test's name, including the case name of a parameterized test, goes into the
        // machine and step names. Records that live longer than one test therefore do not meet
        // under the same name.
        prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".";
        std::string admin = prefix_ + "schedd: type = machine\n";
        for (int i = 0; i < kMachines; ++i) admin += prefix_ + std::to_string(i) + ": type = machine\n";
        // The machine stanzas and the scheduler type have to be in place before startDaemon(),
        // because the lookups below expect the machines and the search tests cast the scheduler to
        // Hard.
        config_.admin(admin);
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        startDaemon();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine((prefix_ + "schedd").c_str()));
        for (int i = 0; i < kMachines; ++i)
            machines_.push_back(
                static_cast<cmMachine*>(Machine::get_machine((prefix_ + std::to_string(i)).c_str())));
        filer_ = std::make_unique<StepFiler>(*daemon_);
        // This leaves V0 alone, at now. The index numbers expected in the tests count from that
        // state: the first inserted point is V1.
        virtual_spaces()->resetToNow(kNow);
    }
    void TearDown() override {
        {
            // The hold lives in its own block because its destructor unlocks the queues through
            // the daemon. It has to end before daemon_.reset() below.
            QueuesHeld q(*daemon_);
            // The list also holds allocations that are not top dogs, so the cast picks out what is
            // to be deleted. The pointers are saved first because the list is cleared before the
            // deletion.
            for (ResourceAllocation* a : daemon_->plan().resource_allocation_list)
                if (auto* td = dynamic_cast<TopDog*>(a)) owned_.push_back(td);
            daemon_->plan().resource_allocation_list.clear();
            // The space goes before the top dogs, since its top-dog containers are made from
            // pointers to them.
            daemon_->deleteClusterAvailabilityVSpace();
            for (TopDog* td : owned_) delete td;
            // A top dog must not be in both the allocation list and former_top_dogs at this point,
            // or it would be deleted twice. The persistent set is only cleared, so its entries
            // need another owner.
            for (TopDog* td : daemon_->plan().former_top_dogs) delete td;
            daemon_->plan().former_top_dogs.clear();
            daemon_->plan().persistent_top_dogs.clear();
        }
        filer_.reset();
        virtual_spaces()->resetToNow(0);
        daemon_.reset();
        // Gives back the reference that each get_machine() in SetUp took.
        for (cmMachine* m : machines_) m->rel_ref("test");
        schedd_->rel_ref("test");
    }

    VirtualSpaces* vs() { return virtual_spaces(); }
    int64_t timeAt(int p) { return vs()->getTimeAtVirtualSpace(p); }

    // A running step of the user on machine i whose availability event ends at end; filing charges it.
    cmStep* running(const std::string& id, int i, int64_t end) {
        cmStep* s = filer_->fileOn((prefix_ + id).c_str(), schedd_, machines_[i], Step::RUNNING);
        // The step's own end is set five seconds early because the availability event adds five
        // seconds to it. For end = now + 100 the step gets now + 95 and the event ends at now +
        // 100.
        s->setExpectedEndTime(static_cast<int>(end - 5));
        user_ = s->userRec();
        return s;
    }
    // An idle step with one node on no machine.
    cmStep* idle(const std::string& id, int limit = 600) {
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        // The planned run is five seconds longer than this limit: the default of 600 occupies 605
        // seconds, a figure that returns in the search tests.
        s->stepVars()->wall_clock_limit_.hard_ = limit;
        auto* node = new Node;
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        return filer_->file(s);
    }
    // The user's running steps at point p (every test step is the same user's).
    int stepsAt(int, int p) { return user_ ? user_->steps_running.getVirtual(p) : 0; }
    // The list keeps a bare pointer to an object on the test's stack. Each pin needs its unpin
    // before the test returns, or TearDown would walk over a dead object.
    void pin(PinAllocation& a) { daemon_->plan().resource_allocation_list.insert(&a); }
    void unpin(PinAllocation& a) { takeOutOfAllocationList(&a); }

    std::string prefix_;
    cmMachine* schedd_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::unique_ptr<StepFiler> filer_;
    std::vector<TopDog*> owned_;
    UserRec* user_ = nullptr;
};

// ---- time points ----

TEST_F(TimelineTest, InsertionsLandInTimeOrderAfterEqualTimes) {
    QueuesHeld q(*daemon_);
    EXPECT_EQ(Hard::addVirtualSpace(kNow), 1);
    EXPECT_EQ(timeAt(1), kNow);
    EXPECT_EQ(Hard::addVirtualSpace(kNow + 100), 2);
    EXPECT_EQ(Hard::addVirtualSpace(kNow + 100), 3);
    // The list is now, now, +100, +100 at this moment. The new point goes in before both later
    // ones and takes index 2, and they become V3 and V4.
    EXPECT_EQ(Hard::addVirtualSpace(kNow + 50), 2);
    // V0 and V1 already carry this time, so the new point lands behind both. The final order is
    // now, now, now, +50, +100, +100, which makes six points.
    EXPECT_EQ(Hard::addVirtualSpace(kNow), 2);
    ASSERT_EQ(vs()->numSpaces, 6);
    for (int p = 1; p < vs()->numSpaces; ++p) EXPECT_LE(timeAt(p - 1), timeAt(p)) << "point " << p;
    EXPECT_TRUE(logged("BF PR: VR add  V2 at time"));
}

TEST_F(TimelineTest, InsertionBeforeNowChangesNothing) {
    QueuesHeld q(*daemon_);
    Hard::addVirtualSpace(kNow + 10);
    PinAllocation a(1);
    pin(a);
    // spaceSlots maps a point's index to its storage slot. Comparing a copy of the whole vector
    // shows that neither the order nor the parked slots changed, which the count alone would not
    // show.
    std::vector<int> slots(vs()->spaceSlots.begin(), vs()->spaceSlots.end());
    EXPECT_EQ(Hard::addVirtualSpace(kNow - 1), -1);
    EXPECT_EQ(vs()->numSpaces, 2);
    EXPECT_EQ(std::vector<int>(vs()->spaceSlots.begin(), vs()->spaceSlots.end()), slots);
    EXPECT_EQ(a.virtualSpace, 1);
    unpin(a);
}

TEST_F(TimelineTest, InsertionRenumbersLaterAllocationsAndRestoresTheRange) {
    QueuesHeld q(*daemon_);
    Hard::addVirtualSpace(kNow + 100);
    Hard::addVirtualSpace(kNow + 300);
    PinAllocation early(1), late(2);
    pin(early);
    pin(late);
    // The current point lies before the insertion, so its number stays valid. A range of V1 to V2
    // is set up to show what the insertion does with each end of it.
    vs()->currentSpace = 1;
    vs()->lastSpace = 2;
    EXPECT_EQ(Hard::addVirtualSpace(kNow + 200), 2);
    EXPECT_EQ(early.virtualSpace, 1);
    // The new point at +200 took index 2, so the allocation at +300 has to follow its time to V3.
    // Otherwise it would silently name an earlier time.
    EXPECT_EQ(late.virtualSpace, 3);
    EXPECT_EQ(vs()->currentSpace, 1);
    EXPECT_EQ(vs()->lastSpace, 1);  // the entry's currentSpace, whatever lastSpace was
    unpin(early);
    unpin(late);
}

struct Refusal {
    const char* name;
    // The marker -2 is turned into 2 in the test body, the point where the pinned allocation sits.
    // It must differ from -1, which is itself a tested index.
    int point;       // index to remove or move; -2: the point an allocation names
    int64_t moveTo;  // offset from now
    const char* removeText;
    const char* moveText;
};
// The case by its name: gtest would otherwise print its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class TimePointRefusals : public TimelineTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TimePointRefusals, AreLoggedAndChangeNothing) {
    const Refusal& r = GetParam();
    QueuesHeld q(*daemon_);
    Hard::addVirtualSpace(kNow + 100);
    Hard::addVirtualSpace(kNow + 200);
    // The allocation is pinned at V2 in all cases, but only the Allocation case targets that
    // point. In the others it serves as a witness that nothing was renumbered.
    PinAllocation a(2);
    pin(a);
    const int point = r.point == -2 ? 2 : r.point;
    std::vector<int> slots(vs()->spaceSlots.begin(), vs()->spaceSlots.end());
    // A refused removal answers 0: the point is still there.
    EXPECT_EQ(Hard::removeVirtualSpace(point), 0);
    EXPECT_TRUE(logged(r.removeText)) << r.removeText;
    // The move can use the same index because the refused removal left the point in place. The two
    // refusals answer differently: 0 from the removal, -1 from the move.
    EXPECT_EQ(Hard::moveVirtualSpace(point, kNow + r.moveTo), -1);
    EXPECT_TRUE(logged(r.moveText)) << r.moveText;
    EXPECT_EQ(vs()->numSpaces, 3);
    EXPECT_EQ(std::vector<int>(vs()->spaceSlots.begin(), vs()->spaceSlots.end()), slots);
    EXPECT_EQ(a.virtualSpace, 2);
    unpin(a);
}

// With points V0 to V2 present, index 3 is the first one beyond the range and -1 the one just
// below it. The expected move texts contain now + 50 as an absolute time.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimePointRefusals,
    ::testing::Values(
        Refusal{"V0", 0, 50, "remove V0 failed - virtual space V0 is not allowed to be removed",
                "move V0 to time 1700000050 failed - virtual space V0 is not allowed to be moved"},
        Refusal{"Past", 3, 50,
                "remove V3 failed - virtual space is outside currently allocated range [V0, V2]",
                "move V3 to 1700000050 failed - virtual space is outside currently allocated range [V0, V2]"},
        Refusal{"Negative", -1, 50, "remove V-1 failed - virtual space is outside",
                "move V-1 to 1700000050 failed - virtual space is outside"},
        Refusal{"Allocation", -2, 50, "remove V2 failed - ResourceAllocation present at this virtual space",
                "move V2 to time 1700000050 failed - ResourceAllocation present at this virtual space"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimelineTest, MoveBeforeNowIsRefused) {
    QueuesHeld q(*daemon_);
    Hard::addVirtualSpace(kNow + 100);
    EXPECT_EQ(Hard::moveVirtualSpace(1, kNow - 5), -1);
    EXPECT_TRUE(logged("move V1 to time 1699999995 failed - requested time is before now, 1700000000"));
    EXPECT_EQ(timeAt(1), kNow + 100);
}

TEST_F(TimelineTest, RemovalParksTheSlotForTheNextInsertion) {
    QueuesHeld q(*daemon_);
    Hard::addVirtualSpace(kNow + 100);
    Hard::addVirtualSpace(kNow + 200);
    // A point's index is its place in time order and changes with insertions and removals. The
    // slot is where its values are stored, so only the slot can be followed across the removal.
    const int slot = vs()->slotOfVirtualSpace(1);
    EXPECT_EQ(Hard::removeVirtualSpace(1), 1);
    EXPECT_EQ(vs()->numSpaces, 2);
    // The removal closed the gap: the former V2 at +200 is now V1.
    EXPECT_EQ(timeAt(1), kNow + 200);
    // The new point gets index 2 but the slot of the removed one. Reused storage means that the
    // values an insertion finds there belong to an earlier time and must be set anew.
    const int p = Hard::addVirtualSpace(kNow + 500);
    EXPECT_EQ(vs()->slotOfVirtualSpace(p), slot);
}

TEST_F(TimelineTest, MovesKeepTimeOrderAndNeverPassV0) {
    QueuesHeld q(*daemon_);
    Hard::addVirtualSpace(kNow + 100);
    Hard::addVirtualSpace(kNow + 200);
    Hard::addVirtualSpace(kNow + 200);
    std::vector<int> slots(vs()->spaceSlots.begin(), vs()->spaceSlots.end());
    EXPECT_EQ(Hard::moveVirtualSpace(1, kNow + 100), 1);  // its own time: nothing changes
    EXPECT_EQ(std::vector<int>(vs()->spaceSlots.begin(), vs()->spaceSlots.end()), slots);
    const int slot = vs()->slotOfVirtualSpace(1);
    // The points stand at now, +100, +200, +200. Taking V1 out shifts the two equal ones down to 1
    // and 2, and the moved point goes behind them to 3 with its slot unchanged.
    EXPECT_EQ(Hard::moveVirtualSpace(1, kNow + 200), 3);  // after both points of equal time
    EXPECT_EQ(vs()->slotOfVirtualSpace(3), slot);
    EXPECT_EQ(Hard::moveVirtualSpace(3, kNow), 1);  // back to now: right after V0
    EXPECT_EQ(timeAt(0), kNow);
    EXPECT_EQ(timeAt(1), kNow);
}

TEST_F(TimelineTest, LastInterferingPointOfAStep) {
    cmStep* s = idle("s", 600);  // runs 605 s
    QueuesHeld q(*daemon_);
    EXPECT_EQ(Hard::computeLastInterferingVirtualSpace(s), 0);
    Hard::addVirtualSpace(kNow + 100);
    Hard::addVirtualSpace(kNow + 605);
    Hard::addVirtualSpace(kNow + 900);
    // The step starts at V0 and ends at now + 605. V1 at +100 lies before that end, while a point
    // exactly at the end no longer overlaps the run, so the answer is 1.
    EXPECT_EQ(Hard::computeLastInterferingVirtualSpace(s), 1);  // V2 starts exactly at the end
    // The run now starts at V2, now + 605, and ends at now + 1210. That is later than the last
    // point at +900, so the last index is the answer.
    vs()->currentSpace = 2;
    EXPECT_EQ(Hard::computeLastInterferingVirtualSpace(s), 3);  // beyond every point
    vs()->currentSpace = 0;
    // The fudge is added to the run time: 605 - 700 gives an end 95 seconds before now. The answer
    // then falls back to the starting point and not to a negative index.
    s->setTopDogFudge(-700);  // an end before now
    EXPECT_EQ(Hard::computeLastInterferingVirtualSpace(s), 0);
    s->setTopDogFudge(0);
}

// ---- events and the availability space ----

TEST_F(TimelineTest, SpaceOrdersEventsByEndAndGivesPassedEndsOneSecond) {
    running("long", 0, kNow + 500);
    running("short", 1, kNow + 100);
    cmStep* late = running("late", 1, kNow - 50);
    QueuesHeld q(*daemon_);
    ClusterAvailabilityVSpace* space = daemon_->getClusterAvailabilityVSpace();
    ASSERT_EQ(space->eventCount(), 3);
    EXPECT_EQ(space->event(0)->name(), late->id());
    // An end that has passed is moved to now + 1, so the event still lies ahead of V0 and sorts
    // before the others.
    EXPECT_EQ(space->event(0)->getExpectedEndTime(), kNow + 1);
    EXPECT_EQ(space->event(1)->getExpectedEndTime(), kNow + 100);
    EXPECT_EQ(space->event(2)->getExpectedEndTime(), kNow + 500);
    EXPECT_TRUE(logged("is earlier than now, 1700000000."));
    EXPECT_TRUE(logged("is adjusted to 1700000001."));
    // The lookup gives the last event that has ended by the given time, equality included. The
    // ends are now + 1, +100 and +500, so now + 100 gives 1 and now itself gives -1 for none.
    EXPECT_EQ(space->computeIndexAtTime(kNow + 100), 1);
    EXPECT_EQ(space->computeIndexAtTime(kNow), -1);
    // Index 3 is the position after the last of the three events. It comes back unchanged.
    EXPECT_EQ(space->nextInterference(space->iterAt(3), 10, kNow).index, 3);
    EXPECT_EQ(space->nextInterference(space->iterAt(0), 50, kNow + 120).index, 1);
}

TEST_F(TimelineTest, EmptySpaceNeitherMovesNorFits) {
    cmStep* s = idle("s");
    QueuesHeld q(*daemon_);
    ClusterAvailabilityVSpace* space = daemon_->getClusterAvailabilityVSpace();
    EXPECT_TRUE(space->isEmpty());
    space->setStep(s);
    // The qualified name calls the base class's version directly and bypasses virtual dispatch.
    static_cast<ClusterAvailabilitySpace*>(space)->ClusterAvailabilitySpace::setCurrentIndex(
        space->iterAt(0));
    EXPECT_EQ(space->currentIndex(), -1);
    EXPECT_FALSE(space->solutionExistsAtCurrentIndex());
    space->setStep(nullptr);
    s->lock().pr_promote();
    EXPECT_EQ(static_cast<Hard*>(daemon_->scheduler())->compute_top_dog_start_time(s), nullptr);
    s->lock().v();
    // The search without events also leaves no trial point behind: V0 is still alone.
    EXPECT_EQ(vs()->numSpaces, 1);
}

TEST_F(TimelineTest, AnInsertedPointHoldsWhatIsFreeAtItsTime) {
    running("a", 0, kNow + 100);
    running("b", 0, kNow + 300);
    QueuesHeld q(*daemon_);
    EXPECT_EQ(stepsAt(0, 0), 2);
    // Step a ended at +100 and b runs until +300, so a point at +200 carries one step. The
    // insertion has to work this out from the events and cannot just copy V0, which carries two.
    const int p200 = Hard::addVirtualSpace(kNow + 200);
    EXPECT_EQ(stepsAt(0, p200), 1);
    const int p400 = Hard::addVirtualSpace(kNow + 400);
    EXPECT_EQ(stepsAt(0, p400), 0);
    const int p50 = Hard::addVirtualSpace(kNow + 50);
    EXPECT_EQ(stepsAt(0, p50), 2);
    // Moving a point back re-charges what had not ended by its new time.
    const int back = Hard::moveVirtualSpace(vs()->numSpaces - 1, kNow + 150);
    EXPECT_EQ(timeAt(back), kNow + 150);
    EXPECT_EQ(stepsAt(0, back), 1);
}

TEST_F(TimelineTest, AGroupOfEqualEndsIsPassedWholeAndTheRequestedIndexKept) {
    running("a", 0, kNow + 100);
    running("b", 0, kNow + 100);
    running("c", 1, kNow + 100);
    QueuesHeld q(*daemon_);
    ClusterAvailabilityVSpace* space = daemon_->getClusterAvailabilityVSpace();
    // This point shares its time with V0 but is a separate one that may move. Making it both the
    // current and the last point confines the space's changes to it, and V0 stays at now.
    const int p = Hard::addVirtualSpace(kNow);
    vs()->currentSpace = vs()->lastSpace = p;
    space->setCurrentIndex(space->iterAt(0));
    // All three events end at +100, so the point can only be right when all of them are applied,
    // up to index 2. The index still reads 0, because a caller stepping through the events must
    // find the one it asked for.
    EXPECT_EQ(space->currentIndex(), 0);
    EXPECT_EQ(timeAt(p), kNow + 100);
    EXPECT_EQ(stepsAt(0, p), 0);
    EXPECT_EQ(stepsAt(1, p), 0);
    EXPECT_TRUE(logged("BF PR: index 0 adjusted to 2"));
}

TEST_F(TimelineTest, EventRangesFollowTheirKind) {
    cmStep* a = running("a", 0, kNow + 150);
    // The limit gives a top dog made from this step a run of 1005 seconds. Started at V1 it
    // reaches now + 1105 and so covers V2 at +200 as well.
    a->stepVars()->wall_clock_limit_.hard_ = 1000;
    QueuesHeld q(*daemon_);
    Hard::addVirtualSpace(kNow + 100);
    Hard::addVirtualSpace(kNow + 200);
    auto base = [&](int p) { return stepsAt(0, p); };
    const int v0 = base(0), v1 = base(1), v2 = base(2);

    ResourceUpdatingCMStepContainer ends(a, kNow, kNow + 150, PreemptResourcesTracker::TERMINATE);
    // Increasing means giving resources back, so the count of running steps drops by one at the
    // points concerned. Decreasing charges them again.
    ends.increaseVirtualResources();  // V0 and V1 lie before its end
    EXPECT_EQ(base(0), v0 - 1);
    EXPECT_EQ(base(1), v1 - 1);
    EXPECT_EQ(base(2), v2);
    // Each container's change is undone before the next one is tried, so the comparisons below can
    // all use the counts taken at the start.
    ends.decreaseVirtualResources();

    ResourceUpdatingCMStepContainer soon(a, kNow, kNow + 100, PreemptResourcesTracker::TERMINATE);
    soon.increaseVirtualResources();  // ends at V1's time: V0 alone
    EXPECT_EQ(base(0), v0 - 1);
    EXPECT_EQ(base(1), v1);
    soon.decreaseVirtualResources();

    ResourceUpdatingCMStepContainer never(a, kNow, kNow + 9999, PreemptResourcesTracker::TERMINATE);
    never.active = false;
    never.increaseVirtualResources();
    // The form with an explicit range honours the inactive flag too; the count at V0 is compared
    // after both calls.
    never.increaseVirtualResources(0, 2);
    EXPECT_EQ(base(0), v0);
    never.active = true;
    never.increaseVirtualResources();  // every point
    EXPECT_EQ(base(2), v2 - 1);
    never.decreaseVirtualResources();

    TopDog td(a);
    td.virtualSpace = 1;
    td.startTime = kNow + 100;
    ResourceUpdatingTopDogContainer dog(&td, PreemptResourcesTracker::TERMINATE);
    // A running step holds its resources from now until its end, but a top dog only from its
    // start. V0 before it is therefore left alone while V1 and V2 gain one step each.
    dog.decreaseVirtualResources();  // from its own point on
    EXPECT_EQ(base(0), v0);
    EXPECT_EQ(base(1), v1 + 1);
    EXPECT_EQ(base(2), v2 + 1);
    dog.increaseVirtualResources();
    // The start of now + 100, the run of 1005 and this fudge add up to 3847484552, beyond a 32-bit
    // int. The end must stop at 2147483647 and not wrap to a negative time.
    a->setTopDogFudge(2147483647 - 200);
    EXPECT_EQ(dog.getExpectedEndTime(a), 2147483647);
    a->setTopDogFudge(0);

    ResourceUpdatingContainerList empty(kNow, kNow + 10);
    empty.increaseVirtualResources();
    ResourceUpdatingContainerList off(kNow, kNow + 10);
    off.add(std::make_unique<ResourceUpdatingCMStepContainer>(a, kNow, kNow + 9999,
                                                              PreemptResourcesTracker::TERMINATE));
    // The child inside is active by default and reaches past all points, so the unchanged counts
    // show that the list's own flag stops the pass to its children.
    off.active = false;
    off.increaseVirtualResources();
    EXPECT_EQ(base(0), v0);
    EXPECT_EQ(base(2), v2);

    // Without a window there is no start to report: the end is 0 and the start falls back to now.
    SchedWindowAllocation bare(nullptr);
    EXPECT_EQ(bare.expectedEndTime(), 0);
    EXPECT_EQ(bare.windowStartTime(), kNow);
}

TEST_F(TimelineTest, BuildingTheSpaceGivesTheCallerItsStepLockBack) {
    running("a", 0, kNow + 100);
    cmStep* s = idle("s");
    QueuesHeld q(*daemon_);
    // The caller arrives with the step's lock in promotable mode, as in the top-dog search. The
    // step's state must be the same when the call returns, or the release at the end would not
    // match.
    s->lock().pr_promote();
    ClusterAvailabilityVSpace* space = daemon_->getClusterAvailabilityVSpace(s);
    EXPECT_EQ(space->eventCount(), 1);
    EXPECT_TRUE(s->lock().held_by_me());
    EXPECT_EQ(s->lock().promote(), 0);  // still the promotable hold
    s->lock().v();
}

// ---- the top-dog search ----

// Fits when the user runs no step at the moving point; counts the tests per index.
class FitWhenFree : public ClusterAvailabilityVSpace {
  public:
    explicit FitWhenFree(UserRec* u) : ClusterAvailabilityVSpace(nullptr), u_(u) {}
    bool solutionExistsAtCurrentIndex() override {
        if (empty_) return false;
        // An index already known to fit is answered before it is recorded. The search may ask for
        // it again without this counting as a repeated test.
        if (current_index_ == best_index_) return true;
        tested.push_back(current_index_);
        if (u_ && u_->steps_running.getVirtual(virtual_spaces()->currentSpace) != 0) return false;
        // Only an earlier event replaces the best one found so far, so the search can try indices
        // in different orders and still end with the earliest fit. The old solution's reference is
        // released before the pointer is overwritten.
        if (best_index_ > current_index_) {
            if (best_solution_) best_solution_->rel_ref("test");
            best_solution_ = new Accumulator(1);
            best_solution_->get_ref("test");
            best_index_ = current_index_;
        }
        return true;
    }
    std::vector<int> tested;

  private:
    UserRec* u_;
};

class TopDogSearchTest : public TimelineTest {
  public:
    FitWhenFree* install() {
        // user_ is read here, so running steps have to be filed before the call. With none filed
        // it is null, which the fit test treats as no running step.
        auto* space = new FitWhenFree(user_);
        // The daemon holds the space from here on and TearDown removes it through the daemon; the
        // returned pointer is only for looking at it.
        daemon_->setClusterAvailabilityVSpace(space);
        space->initialize();
        return space;
    }
    // The search for the step, with its lock held for reading as the scheduler holds it.
    TopDog* search(cmStep* s) {
        s->lock().pr_promote();
        TopDog* td = static_cast<Hard*>(daemon_->scheduler())->compute_top_dog_start_time(s);
        s->lock().v();
        return td;
    }
};

TEST_F(TopDogSearchTest, TheStepGetsTheFirstEndThatFreesItsMachineAndIsCharged) {
    running("a", 0, kNow + 100);
    running("b", 0, kNow + 300);
    running("c", 1, kNow + 200);
    cmStep* s = idle("s", 600);
    daemon_->plan().longest_wall_clock_limit = 605;
    QueuesHeld q(*daemon_);
    FitWhenFree* space = install();
    TopDog* td = search(s);
    ASSERT_NE(td, nullptr);
    // The ends come at +100 for a, +200 for c and +300 for b. The fit counts the user's steps on
    // both machines, so it first succeeds when b has ended.
    EXPECT_EQ(td->startTime, kNow + 300);
    EXPECT_EQ(td->step(), s);
    EXPECT_EQ(td->computedAt, kNow);
    EXPECT_EQ(daemon_->countOfTopDogs(), 1);
    // The top dog's own event ends at its start plus 605, now + 905. That is later than the three
    // running steps, so it sorts last.
    EXPECT_EQ(space->findTopDogContainer(td), space->eventCount() - 1);
    EXPECT_EQ(timeAt(td->virtualSpace), kNow + 300);
    EXPECT_FALSE(s->topDogSearch());
    EXPECT_TRUE(logged("BF PR: TopDog = " + std::string(s->id().c_str()) +
                       ", now = 1700000000, future = 1700000300"));
    // Compares each pair of recorded indices: no event was tested twice on the way to the
    // solution.
    for (size_t i = 1; i < space->tested.size(); ++i)
        for (size_t j = 0; j < i; ++j) EXPECT_NE(space->tested[i], space->tested[j]);
}

TEST_F(TopDogSearchTest, MovingTheSpaceTakesNoRunningStepsLockBesideTheSearchedOne) {
    cmStep* a = running("a", 0, kNow + 100);
    cmStep* s = idle("s");
    daemon_->plan().longest_wall_clock_limit = 605;
    QueuesHeld q(*daemon_);
    install();
    // The pair's first order is the running step, then the searched one; taking the running step's lock
    // while the searched one is held would invert it (the lock checker aborts).
    a->lock().p();
    s->lock().p();
    s->lock().v();
    a->lock().v();
    TopDog* td = search(s);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->startTime, kNow + 100);
}

TEST_F(TopDogSearchTest, WithoutEventsNothingIsSearched) {
    cmStep* s = idle("s");
    QueuesHeld q(*daemon_);
    install();
    TopDog* td = search(s);
    EXPECT_EQ(td, nullptr);
    EXPECT_EQ(vs()->numSpaces, 1);
}

TEST_F(TopDogSearchTest, AStartBeyondTheIntervalGivesNoTopDogAndRemovesThePoint) {
    running("a", 0, kNow + 100);
    cmStep* s = idle("s");
    daemon_->plan().longest_wall_clock_limit = -1000;  // the interval ends before the first event
    QueuesHeld q(*daemon_);
    install();
    TopDog* td = search(s);
    EXPECT_EQ(td, nullptr);
    // The point the search moved through the events is gone again, and V0 remains alone. A point
    // left behind would shift the numbers of later insertions.
    EXPECT_EQ(vs()->numSpaces, 1);
    EXPECT_TRUE(logged("begin time after top_dog_interval, No solution exist."));
    EXPECT_TRUE(logged("NO SOLUTION :-("));
}

TEST_F(TopDogSearchTest, AFastPathArrivalEndsTheSearch) {
    running("a", 0, kNow + 100);
    cmStep* s = idle("s");
    daemon_->plan().longest_wall_clock_limit = 605;
    QueuesHeld q(*daemon_);
    install();
    // The arrival ends the search while the plan is marked as interruptible, so both flags are set
    // before it starts.
    daemon_->plan().fastpath_interruptible = true;
    daemon_->setFastPathArrived();
    TopDog* td = search(s);
    EXPECT_EQ(td, nullptr);
    EXPECT_TRUE(daemon_->plan().dispatch_interrupted);
    EXPECT_EQ(vs()->numSpaces, 1);
    daemon_->clearFastPathArrived();
    daemon_->plan().dispatch_interrupted = false;
}

// ---- top dogs across cycles ----

TEST_F(TimelineTest, ATopDogOfTwoCyclesRemainsOneAndThenIsNoLonger) {
    cmStep* s = idle("s");
    QueuesHeld q(*daemon_);
    // Plays one scheduling cycle: record the top dog, retire those of the cycle, then drop the
    // space and cut the points back to V0. The next cycle thus starts with fresh points, and only
    // the retired top dogs carry over.
    auto cycle = [&](int64_t start) {
        auto* td = new TopDog(s);
        td->startTime = start;
        td->virtualSpace = Hard::addVirtualSpace(start);
        td->recordUsage();
        Hard::retireTopDogsOfCycle();
        daemon_->deleteClusterAvailabilityVSpace();
        virtual_spaces()->cutBackToV0();
    };
    cycle(kNow + 100);
    EXPECT_TRUE(logged("is a new top dog"));
    // The second start is compared with the one kept from the first cycle: 160 - 100 gives the 60
    // seconds in the message.
    cycle(kNow + 160);
    EXPECT_TRUE(logged("remains a top dog, start time increased by 60 seconds"));
    EXPECT_FALSE(logged("is no longer a top dog"));
    EXPECT_EQ(s->topDogFlag(), 1);
    Hard::retireTopDogsOfCycle();  // a cycle without it
    EXPECT_TRUE(logged("TD: Step " + std::string(s->id().c_str()) + " is no longer a top dog."));
    EXPECT_EQ(s->topDogFlag(), 0);
    EXPECT_EQ(s->estimatedStartTime(), 0);
}

struct Persist {
    const char* name;
    int64_t start;  // offset from now
    // The fudge is the delay the step may still absorb, in seconds. A restored top dog pays for
    // its delay out of it.
    int fudge;
    bool restored;
    int64_t newStart;  // offset from now
    int newFudge;
};
// The case by its name: gtest would otherwise print its bytes.
void PrintTo(const Persist& c, std::ostream* os) { *os << c.name; }

class PersistentTopDogs : public TimelineTest, public ::testing::WithParamInterface<Persist> {};

TEST_P(PersistentTopDogs, AreRestoredWhileTheirFudgeCoversTheDelay) {
    const Persist& c = GetParam();
    cmStep* s = idle("s");
    s->setTopDogFudge(c.fudge);
    QueuesHeld q(*daemon_);
    auto* td = new TopDog(s);
    td->startTime = kNow + c.start;
    td->persistent = true;
    daemon_->plan().persistent_top_dogs.insert(td);
    // The top dog is also put among the former ones, which gives it an owner that TearDown deletes
    // from. The persistent set is emptied by the call whether or not the top dog is restored.
    daemon_->plan().former_top_dogs.insert(td);
    Hard::initializePersistentTopDogs();
    EXPECT_EQ(daemon_->plan().persistent_top_dogs.size(), 0);
    EXPECT_EQ(td->persistent, c.restored);
    EXPECT_EQ(s->topDogFudge(), c.newFudge);
    if (c.restored) {
        EXPECT_EQ(td->startTime, kNow + c.newStart);
        EXPECT_EQ(daemon_->countOfTopDogs(), 1);
        EXPECT_EQ(timeAt(td->virtualSpace), kNow + c.newStart);
        // A restored top dog is in the allocation list as well. Taking it out leaves
        // former_top_dogs as the one place from which TearDown deletes it.
        takeOutOfAllocationList(td);
    } else {
        EXPECT_TRUE(logged("can not be restored. releasing its resources."));
        EXPECT_EQ(daemon_->countOfTopDogs(), 0);
    }
    s->setTopDogFudge(0);
}

// A start that has passed is moved to now + 1. From -20 that is a delay of 21, leaving 60 - 21 =
// 39; from -59 it is exactly 60, leaving 0; from -100 it is 101, more than the fudge, so the top
// dog is given up.
INSTANTIATE_TEST_SUITE_P(Cases, PersistentTopDogs,
                         ::testing::Values(Persist{"Future", 100, 0, true, 100, 0},
                                           Persist{"PassedWithinFudge", -20, 60, true, 1, 39},
                                           Persist{"PassedByExactlyFudge", -59, 60, true, 1, 0},
                                           Persist{"PassedBeyondFudge", -100, 60, false, -100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimelineTest, RemovingATopDogWithoutEventStillClearsItsStep) {
    cmStep* s = idle("s");
    QueuesHeld q(*daemon_);
    TopDog td(s);
    // The space is built first so that the removal has events to look through. The top dog was
    // never recorded, so its event cannot be among them.
    daemon_->getClusterAvailabilityVSpace();
    td.removeUsage();
    EXPECT_TRUE(logged("ERROR: TopDog::removeUsage() did not find"));
    EXPECT_EQ(s->persistentTopDog(), nullptr);
}

// ---- data-staging windows ----

TEST_F(TimelineTest, WindowPointsOnlyStrictlyInsideTheRangeAndNeverBeforeNow) {
    cmStep* s = idle("s");
    DstgSchedHelper& h = DstgSchedHelper::theInstance();
    QueuesHeld q(*daemon_);
    auto* w = new SchedWindow(s, kNow + 100);
    h.insertSchedWindowInList(w, s);
    // The window starts exactly at the lower bound, which is excluded.
    h.insertSchedWindowVirtualSpaces(s, kNow + 100, kNow + 500);  // starts at from: none
    EXPECT_EQ(DstgSchedHelper::findSchedWindowAllocationInResourceList(s), nullptr);
    // A window whose point cannot be above V0 leaves no allocation behind (the sanitizer sees a leak).
    w->start = kNow - 10;
    h.insertSchedWindowVirtualSpaces(s, kNow - 100, kNow + 500);
    EXPECT_EQ(DstgSchedHelper::findSchedWindowAllocationInResourceList(s), nullptr);
    EXPECT_EQ(vs()->numSpaces, 1);
    w->start = kNow + 100;
    // Now the start at +100 lies strictly between the bounds and after now, so the window gets a
    // point and an allocation.
    h.insertSchedWindowVirtualSpaces(s, kNow, kNow + 500);
    SchedWindowAllocation* a = DstgSchedHelper::findSchedWindowAllocationInResourceList(s);
    ASSERT_NE(a, nullptr);
    h.insertSchedWindowVirtualSpaces(s, kNow, kNow + 500);  // no second one
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 1);
    // One call undoes all of it: the allocation, its time point and the step's link to the window.
    h.removeSchedWindowForStep(s);
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 0);
    EXPECT_EQ(vs()->numSpaces, 1);
    EXPECT_EQ(s->schedWindow(), nullptr);
    h.removeSchedWindowForStep(s);  // nothing left: no change
}

TEST_F(TimelineTest, RemovingAllWindowsReleasesThoseWithoutAStepToo) {
    cmStep* s = idle("s");
    DstgSchedHelper& h = DstgSchedHelper::theInstance();
    auto* withStep = new SchedWindow(s, kNow + 100);
    h.insertSchedWindowInList(withStep, s);
    auto* orphan = new SchedWindow();
    // The test's own reference keeps the window alive after the list lets go of it, so its count
    // can still be read. The list adds a second one, hence 2 before the removal and 1 after.
    orphan->get_ref("test");
    h.insertSchedWindowInList(orphan, nullptr);
    EXPECT_EQ(orphan->display_ref(), 2);
    EXPECT_EQ(h.removeAllSchedWindows(), 0);
    EXPECT_EQ(h.countOfSchedWindows(), 0);
    EXPECT_EQ(orphan->display_ref(), 1);
    EXPECT_EQ(s->schedWindow(), nullptr);
    orphan->rel_ref("test");
}

}  // namespace
