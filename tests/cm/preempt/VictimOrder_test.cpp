// The order in which preemption candidates are tried: the sorters' weights and threshold order, the
// common tie-break, and the heuristic that picks sorters by the preemptor's binding limits and merges
// their orders by draws.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/preempt/JobSortHeuristic.h"
#include "cm/preempt/StepSorter.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "fakes/TimePoints.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "job/StepVars.h"
#include "util/VirtualSpaces.h"

namespace {

// Builds small steps with chosen task counts, wraps them as running candidates and compares the
// resulting order as a string of ids. Cases for one sorter pass the steps through positions() and
// raw() and read the sorter with order(). Cases for the heuristic hand it the candidate vector,
// which sort() rearranges in place, and read that with ids(). The fixture owns the steps by tagged
// references and the wrappers through events_; everything passed on is a plain pointer. Draws are
// supplied as functions where the merge order matters, which makes it repeatable.
constexpr char kTag[] = "victim order test";

class VictimOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_time_points(1000, 1);
        preemptor_ = step("p.1.0", 1);
        preemptor_->setUserRec(&me_);
        preemptor_->setGroupRec(&us_);
    }
    void TearDown() override {
        // The wrappers refer to the steps, so they go while the steps are still held.
        events_.clear();
        for (cmStep* s : steps_) s->rel_ref(kTag);
        // The virtual spaces are shared by the whole process; the time point laid out in SetUp()
        // would otherwise carry over into the next test.
        virtual_spaces()->cutBackToV0();
    }

    // A step of one node whose tasks make `inits` initiators per machine instance.
    cmStep* step(const char* id, int inits, int instances = 1) {
        auto* s = new cmStep(id);
        s->get_ref(kTag);
        auto* node = new Node;
        // With the default of one instance, a step's weight in the initiator sorter is simply its
        // task count: step("w5", 5) weighs 5.
        node->max_instances_ = instances;
        auto* task = new Task;
        task->instances_ = inits;
        node->tasks().insert_last(task);
        s->nodes().insert_last(node);
        steps_.push_back(s);
        return s;
    }
    // A running-step candidate for each step, in order.
    std::vector<ResourceUpdatingContainer*> candidates(const std::vector<cmStep*>& steps) {
        std::vector<ResourceUpdatingContainer*> out;
        for (cmStep* s : steps) {
            events_.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(s, 0, 100, TERMINATE));
            // The pointer stays valid when events_ grows, because only the unique_ptr moves and
            // not the object it owns.
            out.push_back(events_.back().get());
        }
        return out;
    }
    // The size is read before the element is added, so the positions run 0, 1, 2 in the order of
    // the steps given.
    std::vector<std::unique_ptr<StepPosition>> positions(const std::vector<cmStep*>& steps) {
        std::vector<std::unique_ptr<StepPosition>> out;
        for (ResourceUpdatingContainer* e : candidates(steps))
            out.push_back(std::make_unique<StepPosition>(e, static_cast<int>(out.size())));
        return out;
    }
    // Plain pointers for the sorters; the vector of owners must outlive any sorter made from them.
    static std::vector<StepPosition*> raw(const std::vector<std::unique_ptr<StepPosition>>& ps) {
        std::vector<StepPosition*> out;
        for (auto& p : ps) out.push_back(p.get());
        return out;
    }
    // Each cursor starts at null, so a single next() gives the first element. Nothing is checked
    // for null: this is for steps from step(), which have one node with one task.
    static Task* firstTask(cmStep* s) {
        ContextList<Node>::cursor_t nc = nullptr;
        Node* node = s->nodes().list().next(nc);
        ContextList<Task>::cursor_t tc = nullptr;
        return node->tasks().list().next(tc);
    }
    // A blank follows every id, the last one too, which is why the expected strings end in one.
    static std::string order(StepSorter& s) {
        std::string out;
        for (auto it = s.begin(); it != s.end(); ++it) out += std::string((*it)->step->id().c_str()) + " ";
        return out;
    }
    static std::string ids(const std::vector<ResourceUpdatingContainer*>& c) {
        std::string out;
        for (ResourceUpdatingContainer* e : c)
            out += std::string(static_cast<ResourceUpdatingCMStepContainer*>(e)->step()->id().c_str()) + " ";
        return out;
    }

    // Steps hold the addresses of these records. As members they outlive the release of the steps
    // in TearDown().
    UserRec me_{"me"}, other_{"other"};
    GroupRec us_{"us"};
    cmStep* preemptor_ = nullptr;
    std::vector<cmStep*> steps_;
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> events_;
};

TEST_F(VictimOrderTest, TheThresholdOrderPutsTheSmallestSufficientFirst) {
    struct Case {
        int required;
        const char* expected;
    };
    // Weights w5 5, w3 3, w2 2, w1 1.
    for (const Case& c : {Case{3, "w3 w5 w2 w1 "}, Case{0, "w1 w2 w3 w5 "}, Case{9, "w5 w3 w2 w1 "}}) {
        auto ps = positions({step("w2", 2), step("w5", 5), step("w1", 1), step("w3", 3)});
        // Weights that reach the required amount come first, smallest first; the rest follow,
        // largest first. For 3 that is 3, 5 and then 2, 1. For 0 all of them reach it, giving 1,
        // 2, 3, 5; for 9 none does, giving 5, 3, 2, 1.
        Global_initiators_Sorter s(preemptor_, raw(ps), c.required, true);
        s.sort();
        EXPECT_EQ(order(s), c.expected) << c.required;
    }
}

TEST_F(VictimOrderTest, EqualWeightsFallBackToPreemptionsThenStartThenId) {
    cmStep* fresh = step("b.1.0", 1);
    cmStep* twice = step("a.1.0", 1);
    twice->setPreemptCount(2);
    cmStep* late = step("a.2.0", 1);
    late->setPreemptCount(1);
    late->setPreemptionStartTime(500);
    cmStep* early = step("c.1.0", 1);
    early->setPreemptCount(1);
    early->setPreemptionStartTime(400);
    cmStep* sameAsFresh = step("a.9.0", 1);
    // All weigh 1, so the tie-break decides alone. No preemptions: a.9.0, b.1.0 by id. One
    // preemption: c.1.0, started at 400, before a.2.0 at 500, although its id is larger. Two
    // preemptions: a.1.0 last, although its id is the smallest.
    auto ps = positions({twice, late, fresh, early, sameAsFresh});
    Global_initiators_Sorter s(preemptor_, raw(ps), 1, true);
    s.sort();
    EXPECT_EQ(order(s), "a.9.0 b.1.0 c.1.0 a.2.0 a.1.0 ");
    // A comparison used for sorting must be false for an element against itself.
    EXPECT_FALSE(greater_than_heuristic_2(fresh, fresh));
    // A partition sorter where nothing matches is the tie-break order alone.
    Machine_stepsScheduled_Sorter none(preemptor_, raw(ps), 1);
    // The candidates were given no schedd machine, so none matches the preemptor's and they all
    // fall into one group.
    preemptor_->setScheddMachine(new cmMachine("schedd"));
    none.sort();
    EXPECT_EQ(order(none), "a.9.0 b.1.0 c.1.0 a.2.0 a.1.0 ");
    preemptor_->setScheddMachine(nullptr);
}

TEST_F(VictimOrderTest, TheUserFilterPutsThePreemptorsUserFirstWhateverTheWeight) {
    cmStep* mineSmall = step("m1", 1);
    cmStep* mineBig = step("m4", 4);
    cmStep* theirsHuge = step("t9", 9);
    mineSmall->setUserRec(&me_);
    mineBig->setUserRec(&me_);
    theirsHuge->setUserRec(&other_);
    auto ps = positions({theirsHuge, mineSmall, mineBig});
    // Within the preemptor's user the threshold order holds: 4 reaches the required 2 and leads, 1
    // does not. The other user's 9 would reach it too but still comes last.
    UserRec_tasksRunning_Sorter s(preemptor_, raw(ps), 2);
    s.sort();
    EXPECT_EQ(order(s), "m4 m1 t9 ");
    // This sorter only separates by user. Inside the group the weight plays no part, so m1 comes
    // before m4 by id.
    UserRec_stepsRunning_Sorter partition(preemptor_, raw(ps), 1);
    partition.sort();
    EXPECT_EQ(order(partition), "m1 m4 t9 ");
}

TEST_F(VictimOrderTest, AFloatingSorterWeighsByTheCandidatesOwnAmount) {
    cmStep* none = step("n", 4);
    cmStep* some = step("s", 2);
    cmStep* lots = step("l", 2);
    // Both steps have two initiators, so the weights are 2 times 1 and 2 times 5. The four
    // initiators of n count for nothing without the resource.
    firstTask(some)->resourceReqs().add("lic", 1);
    firstTask(lots)->resourceReqs().add("lic", 5);
    auto ps = positions({none, some, lots});
    OxResource_floating_Sorter s(preemptor_, raw(ps), "lic", 3);
    s.sort();
    // Weights: 0, 2, 10; 10 alone reaches 3, the one without the resource goes last.
    EXPECT_EQ(order(s), "l s n ");
    EXPECT_EQ(std::string(s.sorterName().c_str()), "OxResource_floating_Sorter name=lic req=3");
}

TEST_F(VictimOrderTest, SorterNamesCarryTheirRequiredAmount) {
    auto ps = positions({step("a", 1), step("b", 1)});
    // The label differs by sorter, req_nodes here and req below. The heuristic cases recognize the
    // sorters by these texts.
    EXPECT_EQ(std::string(NumberNodes_Sorter(preemptor_, raw(ps), 4).sorterName().c_str()),
              "NumberNodes_Sorter req_nodes=4");
    EXPECT_EQ(std::string(ALL_ENOUGH_Sorter(preemptor_, raw(ps), 1).sorterName().c_str()),
              "ALL_ENOUGH_Sorter req=1");
}

// The sorter names the heuristic made, in order.
std::string made(const JobSortHeuristic& h) {
    // Works without a sort(), since the heuristic's constructor already makes the sorters.
    std::string out;
    for (auto& s : h.sorters()) out += std::string(s->sorterName().c_str()) + "; ";
    return out;
}

TEST_F(VictimOrderTest, TheHeuristicMakesASorterForEachBindingLimit) {
    struct Case {
        // A maximum of -1 means no limit, so even 99 running steps or tasks bind nothing.
        int maxRunning, running, maxTasks, tasks;
        const char* sorters;
    };
    // The two general sorters come after those for limits, whether or not a limit binds.
    const char* always = "ALL_ENOUGH_Sorter req=1; NumberNodes_Sorter req_nodes=1; ";
    const Case cases[] = {
        {-1, 99, -1, 99, ""},
        {2, 2, -1, 0, "UserRec_stepsRunning_Sorter req=1; "},
        {2, 1, -1, 0, ""},
        // The preemptor needs 4 initiators: 4 - 10 + 8 = 2 more; at 6 none more.
        {-1, 0, 10, 8, "UserRec_tasksRunning_Sorter req_inits=2; "},
        {-1, 0, 10, 6, ""},
    };
    firstTask(preemptor_)->instances_ = 4;
    for (const Case& c : cases) {
        // The preemptor adds one running step: with 2 of 2 running, 2 + 1 - 2 = 1 must go; with 1
        // of 2, none must, and no sorter is made.
        me_.max_steps_running = c.maxRunning;
        me_.steps_running.setReal(c.running);
        me_.max_total_tasks = c.maxTasks;
        me_.cur_total_tasks.setReal(c.tasks);
        auto cands = candidates({step("a", 1), step("b", 1)});
        JobSortHeuristic h(preemptor_, &cands, [](unsigned) { return 0u; });
        EXPECT_EQ(made(h), std::string(c.sorters) + always)
            << c.maxRunning << " " << c.running << " " << c.tasks;
    }
}

TEST_F(VictimOrderTest, FewerThanTwoCandidatesOrACoscheduledPreemptorNeedNoSearchForLimits) {
    auto one = candidates({step("a", 1)});
    JobSortHeuristic single(preemptor_, &one);
    EXPECT_TRUE(single.sorters().empty());
    single.sort();
    EXPECT_EQ(ids(one), "a ");
    // A missing candidate list is accepted, and sort() has nothing to do.
    JobSortHeuristic nothing(preemptor_, nullptr);
    nothing.sort();

    preemptor_->stepVars()->flags_ |= StepVars::kCoschedule;
    // A maximum of 0 would bind at once for an ordinary preemptor. For a coscheduled one neither
    // the user sorter nor NumberNodes_Sorter is made.
    me_.max_steps_running = 0;
    auto two = candidates({step("b", 1), step("a", 1)});
    JobSortHeuristic cosched(preemptor_, &two, [](unsigned) { return 1u; });
    EXPECT_EQ(made(cosched), "ALL_ENOUGH_Sorter req=1; ");
    cosched.sort();
    EXPECT_EQ(ids(two), "a b ");  // the tie-break: ids
}

TEST_F(VictimOrderTest, TheMergeTakesEachDrawnSortersBestCandidateNotYetTaken) {
    // No rules and no machines: the two general sorters order by the tie-break alone; the user limit's
    // sorter puts the preemptor's user's candidates first.
    me_.max_steps_running = 1;
    me_.steps_running.setReal(1);
    cmStep* a = step("a", 1);
    cmStep* b = step("b", 1);
    cmStep* c = step("c", 1);
    cmStep* d = step("d", 1);
    c->setUserRec(&me_);
    d->setUserRec(&me_);
    struct Case {
        // The sorter asked for each place of the result. Draws 0, 1, 0, 2 give c from the user
        // sorter, a from ALL_ENOUGH, then d because c is taken, then b because NumberNodes finds a
        // taken.
        std::vector<unsigned> draws;
        const char* expected;
    };
    // Sorters: 0 user (c d a b), 1 ALL_ENOUGH (a b c d), 2 NumberNodes (a b c d).
    const Case cases[] = {
        {{0, 0, 0, 0}, "c d a b "},
        {{1, 1, 1, 1}, "a b c d "},
        {{0, 1, 0, 2}, "c a d b "},
        {{1, 0, 1, 0}, "a c b d "},
    };
    for (const Case& k : cases) {
        // Wrapped afresh for each case, because sort() rearranges the vector and the next case
        // must start from a, b, c, d.
        auto cands = candidates({a, b, c, d});
        size_t next = 0;
        std::vector<unsigned> draws = k.draws;
        JobSortHeuristic h(preemptor_, &cands, [&](unsigned n) {
            EXPECT_EQ(n, 3u);
            // The remainder keeps the index in range, so surplus draws show up in the count
            // checked below instead of reading past the end.
            return draws[next++ % draws.size()];
        });
        h.sort();
        EXPECT_EQ(ids(cands), k.expected);
        EXPECT_EQ(next, 4u);  // one draw per candidate
    }
}

}  // namespace
