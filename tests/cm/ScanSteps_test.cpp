// Step scans and the SYSPRIO recalculation on a configured daemon with the fake clock.
#include "cm/queues/ScanSteps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/StepFiling.h"
#include "config/OxConfig.h"

namespace {

// The configured SYSPRIO gives 80 for every step.
class ScanStepsTest : public CmFixture {
  protected:
    // The priority goes into the configuration before the daemon starts. The filer is built last
    // because it needs the running daemon, and the steps it makes are given schedd_.
    void SetUp() override {
        config_.set("SYSPRIO", "80");
        startDaemon();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("scan-schedd.test"));
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    // The filer goes first, while schedd_ is still referenced, since its steps were made with that
    // machine. schedd_ is null when SetUp stopped before fetching it.
    void TearDown() override {
        filer_.reset();
        for (cmStep* s : loose_) s->rel_ref("test");
        if (schedd_) schedd_->rel_ref("test");
    }
    // A filed step whose SYSPRIO in effect and last computed SYSPRIO are sysprio.
    cmStep* fileWith(const char* id, int sysprio, bool held = false) {
        cmStep* s = filer_->make(id, schedd_);
        // Both values start alike, so a difference found later comes from the configured 80 alone.
        s->sysprio_ = s->last_sysprio_ = sysprio;
        // The hold is set before filing, so the step is filed as held and is in HOLD as soon as
        // this returns.
        if (held) s->setStepFlag(Step::kFlagUserHold, true);
        return filer_->file(s);
    }
    // Runs one pass directly in the test's thread under the configuration's read lock, so its
    // effects can be checked as soon as it returns.
    void recalculate() {
        ConfigReadLock config;
        daemon_->queues().rebalance.IntervalAction();
    }
    bool queued(cmStep* s) { return (s->marks() & cmStep::kMarkQueued) != 0; }

    cmMachine* schedd_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
    // Steps made without the filer. Each carries a "test" reference that TearDown gives back.
    std::vector<cmStep*> loose_;
};

TEST_F(ScanStepsTest, RecalculationWithNothingFiledOnlyLogs) {
    recalculate();
    EXPECT_EQ(countLogged("Rebalance::IntervalAction: Entered"), 1);
    EXPECT_EQ(countLogged("Rebalance::IntervalAction: Exiting"), 1);
    EXPECT_FALSE(logged("Changed sysprio"));
    EXPECT_FALSE(daemon_->queues().rebalance.recalculating());
}

// A queued idle step whose SYSPRIO now gives 80 is re-filed under it; a step already at 80 is not touched.
TEST_F(ScanStepsTest, ChangedSysprioIsRefiledAndUnchangedStaysPut) {
    cmStep* changed = fileWith("scan.1.0", 50);
    cmStep* same = fileWith("scan.2.0", 80);
    ASSERT_TRUE(queued(changed));
    recalculate();
    // With 50 filed and 80 computed, the old value moves to previous_sysprio_ while the value in
    // effect and the last computed one both become 80.
    EXPECT_EQ(changed->previous_sysprio_, 50);
    EXPECT_EQ(changed->sysprio_, 80);
    EXPECT_EQ(changed->last_sysprio_, 80);
    EXPECT_TRUE(queued(changed));
    EXPECT_EQ(changed->state(), Step::IDLE);
    // Re-filing must put the step back in both its class's queue and its user's queue; missing
    // from either, it would be lost to scans of that queue.
    EXPECT_TRUE(changed->classRec()->class_queue.contains(changed));
    EXPECT_TRUE(changed->userClassRec()->queue.contains(changed));
    EXPECT_TRUE(logged("Sysprio of step scan.1.0 has changed from 50 to 80"));
    EXPECT_TRUE(logged("Changed sysprio of step scan.1.0 to 80"));
    EXPECT_FALSE(logged("Sysprio of step scan.2.0"));
    EXPECT_FALSE(logged("Changed sysprio of step scan.2.0"));
    EXPECT_TRUE(same->classRec()->class_queue.contains(same));
    // A second pass finds nothing to change.
    recalculate();
    // last_sysprio_ is already 80 by now, so the count is still the one message of the first pass.
    EXPECT_EQ(countLogged("Changed sysprio of step scan.1.0 to 80"), 1);
}

// The priority goes from 10 to 80 although the step is held, and the step must come back to the
// not-queued list instead of the user's queue.
TEST_F(ScanStepsTest, HeldStepWithAChangedSysprioEndsHeldAgain) {
    cmStep* held = fileWith("scan.3.0", 10, true);
    ASSERT_EQ(held->state(), Step::HOLD);
    recalculate();
    EXPECT_EQ(held->last_sysprio_, 80);
    EXPECT_EQ(held->state(), Step::HOLD);
    EXPECT_TRUE(held->userClassRec()->notqueued_queue.contains(held));
}

// The state filter of the recalculation, outside its own scan.
TEST_F(ScanStepsTest, RecalculationRefusesStepsThatHoldOrLeaveMachines) {
    struct Case {
        int state;
        int taken;
    };
    // TERMINATED passes this filter while COMPLETED does not; a step that terminates after being
    // listed is skipped later, by process_step_list.
    const Case cases[] = {{Step::IDLE, 1},      {Step::PENDING, 0},        {Step::STARTING, 0},
                          {Step::RUNNING, 0},   {Step::REMOVE_PENDING, 0}, {Step::VACATE_PENDING, 0},
                          {Step::COMPLETED, 0}, {Step::REMOVED, 0},        {Step::CANCELED, 0},
                          {Step::NOTRUN, 0},    {Step::TERMINATED, 1},     {Step::HOLD, 1},
                          {Step::DEFERRED, 1},  {Step::NOTQUEUED, 1},      {Step::PREEMPTED, 1}};
    for (const Case& c : cases) {
        // The step is never filed, so nothing but its state differs from case to case.
        cmStep step("scan.9.0");
        step.state(c.state);
        EXPECT_EQ(daemon_->queues().rebalance.check_step(&step), c.taken) << Step::stateName(c.state);
    }
}

// The list keeps references across the gap: a step that ended meanwhile is not processed, its reference
// still given back.
TEST_F(ScanStepsTest, ProcessingSkipsATerminatedStepAndGivesItsReferenceBack) {
    struct Counting : ScanSteps {
        int processed = 0;
        void process_step(cmStep*) override { ++processed; }
    } selector;
    auto* live = new cmStep("scan.4.0");
    auto* ended = new cmStep("scan.5.0");
    for (cmStep* s : {live, ended}) {
        // The test's own reference keeps the step alive after the list has given its reference
        // back, so the count can still be read.
        s->get_ref("test");
        loose_.push_back(s);
    }
    Vector<cmStep*> list(0, 5);
    ScanSteps::update_step_list(live, &list, &selector);
    ScanSteps::update_step_list(ended, &list, &selector);
    // One reference is the test's and one was taken by update_step_list.
    EXPECT_EQ(live->ref_count(), 2);
    // The state changes after the step was listed, as it can between a scan and the processing of
    // its list.
    ended->state(Step::TERMINATED);
    selector.process_step_list(&list);
    EXPECT_EQ(selector.processed, 1);
    // The entries stay in the list although their references are gone, so they must not be
    // released a second time.
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(live->ref_count(), 1);
    EXPECT_EQ(ended->ref_count(), 1);
}

TEST_F(ScanStepsTest, AllStepsScanFindsIdleHeldAndDeferredSteps) {
    struct All : ScanSteps {
    } all_selector;
    cmStep* idle = fileWith("scan.6.0", 80);
    cmStep* held = fileWith("scan.7.0", 80, true);
    cmStep* deferred = filer_->fileDeferred("scan.8.0", schedd_);
    Vector<cmStep*> list(0, 5);
    {
        ConfigReadLock config;
        daemon_->scan_steps(&list, &all_selector);
    }
    std::vector<cmStep*> found;
    for (int i = 0; i < list.size(); ++i) found.push_back(list[i]);
    auto count = [&](cmStep* s) { return std::count(found.begin(), found.end(), s); };
    // At least one, not exactly one: the test lets this scan list a step more than once.
    EXPECT_GE(count(idle), 1);
    EXPECT_GE(count(held), 1);
    EXPECT_GE(count(deferred), 1);
    // Each entry holds a reference of its own, so the release goes by entry, repeated steps
    // included.
    for (cmStep* s : found) s->rel_ref(nullptr);
}

TEST_F(ScanStepsTest, JobScanOfAnUnknownJobLeavesTheList) {
    struct All : ScanSteps {
    } selector;
    Vector<cmStep*> list(0, 5);
    daemon_->scan_steps(&list, string("nohost.99"), &selector);
    EXPECT_EQ(list.size(), 0);
}

// ---- coscheduled sets ----

class CoscheduleTest : public ::testing::Test {
  protected:
    // Builds a job of three coscheduled steps numbered 0 to 2, each linked to the job, and one
    // plain step outside it. Only the job and the plain step get a "test" reference.
    void SetUp() override {
        job_ = new cmJob;
        job_->get_ref("test");
        job_->setId("co", 1);
        for (int i = 0; i < 3; ++i) {
            auto* s = new cmStep("");
            s->number_ = i;
            s->stepVars()->flags_ |= StepVars::kCoschedule;
            job_->stepList().addStep(s);
            s->setCmjob(job_);
            set_.push_back(s);
        }
        job_->stepList().adoptAll();
        plain_ = new cmStep("plain.1.0");
        plain_->get_ref("test");
    }
    void TearDown() override {
        // The links are cut while the job is still referenced, so no step points to it once that
        // reference is given back.
        for (cmStep* s : set_) s->setCmjob(nullptr);
        plain_->rel_ref("test");
        job_->rel_ref("test");
    }
    // Accepts every step while refused is null.
    struct Refusing : ScanSteps {
        cmStep* refused = nullptr;
        int check_step(cmStep* s) override { return s == refused ? 0 : 1; }
    };
    // Lists a step as a scan would, with one reference per entry, which release() or the code
    // under test gives back.
    static void add(Vector<cmStep*>& list, cmStep* s) {
        s->get_ref(nullptr);
        list.insert(s);
    }
    static std::vector<cmStep*> items(Vector<cmStep*>& list) {
        std::vector<cmStep*> out;
        for (int i = 0; i < list.size(); ++i) out.push_back(list[i]);
        return out;
    }
    static void release(Vector<cmStep*>& list) {
        for (int i = 0; i < list.size(); ++i) list[i]->rel_ref(nullptr);
    }

    cmJob* job_ = nullptr;
    std::vector<cmStep*> set_;
    cmStep* plain_ = nullptr;
};

TEST_F(CoscheduleTest, ListWithoutCoscheduledStepsIsLeftAsItIs) {
    Refusing sel;
    Vector<cmStep*> list(0, 5);
    add(list, plain_);
    sel.check_for_coschedule_steps(&list);
    EXPECT_EQ(items(list), std::vector<cmStep*>{plain_});
    EXPECT_EQ(plain_->ref_count(), 2);
    release(list);
}

// The list plain, 2, 0 becomes plain, 0, 1, 2: the set takes the place of its first listed member,
// in step number order, and the member that was not listed is added.
TEST_F(CoscheduleTest, TwoMembersYieldTheWholeSetOnceWhereTheFirstStood) {
    Refusing sel;
    Vector<cmStep*> list(0, 5);
    add(list, plain_);
    add(list, set_[2]);
    add(list, set_[0]);
    sel.check_for_coschedule_steps(&list);
    EXPECT_EQ(items(list), (std::vector<cmStep*>{plain_, set_[0], set_[1], set_[2]}));
    // Step 1 was added by the check, so it must have gained a reference like the listed members;
    // otherwise release() would drop one that was never taken.
    EXPECT_EQ(set_[1]->ref_count(), set_[0]->ref_count());
    release(list);
}

// The refused step 1 is not on the list itself; step 0 is dropped because of it, and the plain
// step stays.
TEST_F(CoscheduleTest, ARefusedMemberDropsTheWholeSet) {
    Refusing sel;
    sel.refused = set_[1];
    Vector<cmStep*> list(0, 5);
    add(list, set_[0]);
    add(list, plain_);
    // Read after add(), so it includes the list's reference, the one that must be gone after the
    // drop.
    const int before = set_[0]->ref_count();
    sel.check_for_coschedule_steps(&list);
    EXPECT_EQ(items(list), std::vector<cmStep*>{plain_});
    EXPECT_EQ(set_[0]->ref_count(), before - 1);
    release(list);
}

// Each death check runs its statement in a child process, so the first abort leaves the list
// usable for the second.
TEST(ScanStepsDeathTest, NullArgumentsAreFatal) {
    struct All : ScanSteps {
    } selector;
    Vector<cmStep*> list(0, 5);
    EXPECT_DEATH(ScanSteps::update_step_list(nullptr, &list, &selector), "Invalid entry to update_step_list");
    EXPECT_DEATH(ClassRec::scan(nullptr, &list, &selector), "Invalid entry to ClassRec::scan");
}

}  // namespace

namespace {

TEST_F(ScanStepsTest, UserScanGathersTheUsersQueuedAndNotQueuedSteps) {
    struct All : ScanSteps {
    } selector;
    cmStep* queued_step = fileWith("scan.20.0", 80);
    cmStep* held = fileWith("scan.21.0", 80, true);
    // Same schedd and class of filing as the others but another user, so only the user can keep it
    // out.
    cmStep* other = filer_->file(filer_->make("scan.22.0", schedd_, "bob"));
    Vector<cmStep*> list(0, 5);
    // The caller holds the queue lock around the scan by user, and lets it go before the
    // references are given back.
    daemon_->lockQueues("test");
    daemon_->scan_steps(&list, queued_step->userRec(), &selector);
    daemon_->unlockQueues("test");
    std::vector<cmStep*> found;
    for (int i = 0; i < list.size(); ++i) found.push_back(list[i]);
    // The exact size shows that the scan lists each of the user's two steps once, whether queued
    // or held.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(std::count(found.begin(), found.end(), queued_step), 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), held), 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), other), 0);
    for (cmStep* s : found) s->rel_ref(nullptr);
}

}  // namespace
