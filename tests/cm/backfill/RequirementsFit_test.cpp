// The fit test against the requirements books: each limit of a step placed on its machine, with what
// keeps running in the virtual books and what is gathered in the requirements books.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cm/backfill/Hard.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "fakes/TimePoints.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "machine/OxAdapter.h"
#include "machine/OxResource.h"
#include "util/VirtualSpaces.h"

namespace {

// The same tag is passed to each get_ref and rel_ref of the fixture, so every reference taken in
// SetUp is given back under the name it was taken with.
constexpr char kTag[] = "requirements fit test";

// One machine and one step with a single node of two tasks, set up so that no limit binds until a
// test tightens one. The machine and step are built anew by each SetUp, while the class, user and
// group records are members and keep their values through repeated SetUp and TearDown calls within
// one test.
class RequirementsFitTest : public ::testing::Test {
  public:
    void SetUp() override {
        use_time_points(1000, 1);
        machine_ = new cmMachine("m1");
        machine_->get_ref(kTag);
        machine_->setStatus(cmMachine::kOnServerpath, true);
        machine_->maxStarters = 8;
        step_ = new cmStep("s.1.0");
        step_->get_ref(kTag);
        // The step is given the addresses of the fixture's own records, so a case changes a limit
        // simply by writing to the member.
        step_->setClassRec(&cls_);
        step_->setUserRec(&user_);
        step_->setGroupRec(&group_);
        auto* node = new Node;
        auto* task = new Task;
        // These two tasks are the need in every task-counting case: group tasks, initiators,
        // machine slots, run class and consumables.
        task->instances_ = 2;
        node->tasks().insert_last(task);
        node->addMachine(machine_);
        step_->nodes().insert_last(node);
        // Plenty for two tasks, and written again on each SetUp, so a case that lowers the real
        // count does not affect the next one.
        cls_.numInitAvail.setReal(100);
        machine_->lock().p();
        machine_->get_runclass(&cls_)->max = 8;
        machine_->lock().v();
    }
    void TearDown() override {
        step_->rel_ref(kTag);
        machine_->rel_ref(kTag);
        // The virtual spaces are reached through a global accessor and outlive the fixture, so
        // they are cut back here for whatever runs next.
        virtual_spaces()->cutBackToV0();
    }
    // Takes the machine lock itself, so a caller must have released it before asking.
    bool fits(_backfill_preempt_method method = TERMINATE) {
        machine_->lock().p();
        const bool ok = hard_.do_test_schedule_with_requirements(step_, method, false);
        machine_->lock().v();
        return ok;
    }

    Hard hard_;
    ClassRec cls_{"mid"};
    UserRec user_{"u"};
    GroupRec group_{"g"};
    cmMachine* machine_ = nullptr;
    cmStep* step_ = nullptr;
};

TEST_F(RequirementsFitTest, EachLimitCountsTheRequirementTheNeedAndTheVirtualBook) {
    struct Case {
        const char* what;
        // Runs after SetUp and before the fit test, on the freshly built machine and step.
        std::function<void(RequirementsFitTest&)> set;
        bool fits;
    };
    const Case cases[] = {
        {"nothing binds", [](RequirementsFitTest&) {}, true},
        // Running steps: 2 < 1 + 1 + 1 is overbooked; without the requirement it fits.
        {"user steps at limit",
         [](RequirementsFitTest& t) {
             t.user_.max_steps_running = 2;
             t.user_.steps_running.setReal(1);
             t.user_.steps_running.setRequirement(1);
         },
         false},
        {"user steps below limit",
         [](RequirementsFitTest& t) {
             t.user_.max_steps_running = 2;
             t.user_.steps_running.setReal(1);
         },
         true},
        {"no limit whatever the books",
         [](RequirementsFitTest& t) {
             // Here -1 means no limit: 100 running plus 100 required still fits.
             t.user_.max_steps_running = -1;
             t.user_.steps_running.setReal(100);
             t.user_.steps_running.setRequirement(100);
         },
         true},
        // Tasks: the step runs 2 here.
        {"group tasks",
         [](RequirementsFitTest& t) {
             // 3 running + 1 required + 2 needed = 6, over the limit of 5; without the requirement
             // the sum would be exactly 5.
             t.group_.max_total_tasks = 5;
             t.group_.cur_total_tasks.setReal(3);
             t.group_.cur_total_tasks.setRequirement(1);
         },
         false},
        {"class initiators skipped at -1", [](RequirementsFitTest& t) { t.cls_.numInitAvail.setReal(-1); },
         true},
        {"class initiators short",
         [](RequirementsFitTest& t) {
             // Of 2 free initiators the requirement claims 1, leaving 1 for two tasks.
             t.cls_.numInitAvail.setReal(2);
             t.cls_.numInitAvail.setRequirement(1);
         },
         false},
        {"machine task slots",
         [](RequirementsFitTest& t) {
             // 2 running + 2 needed = 4, more than the 3 slots.
             t.machine_->maxStarters = 3;
             t.machine_->tasks_running.setReal(2);
         },
         false},
        {"not on the server path",
         [](RequirementsFitTest& t) { t.machine_->setStatus(cmMachine::kOnServerpath, false); }, false},
        {"exclusive step on a busy machine",
         [](RequirementsFitTest& t) {
             // Six of the eight task slots would still be free after this step, so it is the one
             // running step that refuses it, not the task count.
             t.step_->stepVars()->node_usage_ = 3;
             t.machine_->steps_running.setReal(1);
         },
         false},
        {"exclusive step on an idle machine",
         [](RequirementsFitTest& t) { t.step_->stepVars()->node_usage_ = 3; }, true},
        {"run class full",
         [](RequirementsFitTest& t) {
             // 7 in the class + 2 needed = 9, over the run class maximum of 8 from SetUp. The
             // machine's own task count stays at zero, so only the class can refuse.
             t.machine_->lock().p();
             t.machine_->get_runclass(&t.cls_)->count.setReal(7);
             t.machine_->lock().v();
         },
         false},
    };
    // The framework has already run SetUp once; the loop's first SetUp would overwrite those
    // pointers and leak their references.
    TearDown();  // each case builds its own
    for (const Case& c : cases) {
        SetUp();
        c.set(*this);
        EXPECT_EQ(fits(), c.fits) << c.what;
        TearDown();
        // The user and group records survive TearDown, so their limits and books are put back by
        // hand. For the class only the requirement needs clearing, since SetUp rewrites its real
        // count.
        user_.max_steps_running = group_.max_total_tasks = -1;
        for (auto* b : {&user_.steps_running, &group_.cur_total_tasks}) {
            b->setReal(0);
            b->setRequirement(0);
        }
        cls_.numInitAvail.setRequirement(0);
    }
    // Without this the framework's closing TearDown would release the last case's step and machine
    // a second time.
    SetUp();  // for the fixture's own TearDown
}

TEST_F(RequirementsFitTest, EveryAdapterOfTheAskedTypeMustServeTheStep) {
    auto ready = new OxAdapter(string("en0"));
    ready->setNetworkType("ethernet");
    auto down = new OxAdapter(string("en1"));
    down->setNetworkType("ethernet");
    down->setReady(0);
    // The adapter that is not ready goes in first, so the result shows that a later ready one does
    // not make up for it.
    machine_->adapters().insert_last(down);
    machine_->adapters().insert_last(ready);
    auto usage = std::make_unique<OxNetworkUsage>();
    // Asking by kind rather than by name makes both ethernet adapters candidates.
    usage->network_id = OxNetworkUsage::kByKind;
    usage->network_kind = OxNetworkUsage::kKindEthernet;
    step_->networkUsages().push_back(std::move(usage));
    // The ready adapter after the one that is not does not hide it.
    EXPECT_FALSE(fits());
    // Windows still charged: no adapter is asked.
    step_->setWindowsHeld(true);
    EXPECT_TRUE(fits());
}

TEST_F(RequirementsFitTest, ASuspendedStepIsTestedForPreemptableConsumablesOnly) {
    machine_->resources().addResource(string("lic"), 4);
    // A null cursor starts at the head of the list, which yields the only node and then its only
    // task.
    ContextList<Node>::cursor_t nc = nullptr;
    Node* node = step_->nodes().list().next(nc);
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks().list().next(tc)->resourceReqs().add("lic", 3);  // 2 tasks x 3 > 4
    EXPECT_FALSE(fits(TERMINATE));
    // The need is still 6 of 4, but under suspension this consumable is not among those tested, so
    // the shortage does not count.
    EXPECT_TRUE(fits(PREEMPT_SUSPEND));
}

}  // namespace
