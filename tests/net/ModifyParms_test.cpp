// The job modification record and what the schedd does with it: the record travels whole, a resources
// statement keeps a repeated name's first amount, the enforced-consumable test, and an accepted change
// applied to a schedd's copy of the step by its change bits.
#include <gtest/gtest.h>

#include <vector>

#include "job/Element.h"
#include "job/Node.h"
#include "job/ParseConsumableResourceNameCount.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "net/ModifyParms.h"
#include "stream/OxStream.h"

namespace {

// A step of one node with one task (and a master task first when parallel).
Step* make_step(bool parallel) {
    // The caller gets the step with the reference "test" held and gives it back with
    // rel_ref("test").
    Step* s = Step::allocate();
    s->get_ref("test");
    s->job_type_ = parallel ? Step::kJobParallel : Step::kJobSerial;
    auto* node = new Node;
    if (parallel) {
        auto* master = new Task;
        master->master_ = 1;
        node->tasks().insert_last(master);
    }
    node->tasks().insert_last(new Task);
    s->nodes().insert_last(node);
    return s;
}

TEST(ModifyParmsTest, TheRecordRoundTripsWithItsChangeBits) {
    const int64_t limits[] = {7200, 3600};
    OxModifyParms p, back;
    p.get_ref("test");
    back.get_ref("test");
    ASSERT_EQ(setOxModifyParms(p, MODIFY_WALL_CLOCK_LIMIT, limits, 2, nullptr, "n1.7.0"), 0);
    // The change bit shares one integer with the keyword. After the round trip types_[0] must
    // still hold both, while keyword() answers the keyword alone.
    p.types_[0] |= kModifyHardChanged;
    OxMemoryStream w;
    Element* e = &p;
    ASSERT_TRUE(w.route(e) && w.endofrecord(TRUE));
    // A second stream over the written bytes; decode() turns it to reading before anything is
    // routed.
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.decode();
    Element* target = &back;
    ASSERT_EQ(Element::route_decode(r, target), 1);
    EXPECT_EQ(back.keyword(), MODIFY_WALL_CLOCK_LIMIT);
    EXPECT_EQ(back.types_[0], MODIFY_WALL_CLOCK_LIMIT | kModifyHardChanged);
    EXPECT_EQ(back.number(1), 3600);
    EXPECT_STREQ(back.steps_[0].c_str(), "n1.7.0");
    // Two refusals: keyword 22 although a step is named, and keyword 4 with an empty step list.
    EXPECT_EQ(setOxModifyParms(p, 22, nullptr, 0, "x", "n1.7.0"), -1);
    EXPECT_EQ(setOxModifyParms(p, 4, nullptr, 0, "x", ""), -1);
}

// Each fault of a statement has its own message; a repeated name and an amount cut to the largest 64-bit
// value are noted and the statement still taken.
TEST(ModifyParmsTest, AResourcesStatementTellsEachFaultAndKeepsTheFirstAmountOfARepeatedName) {
    ModifyResources r;
    ASSERT_TRUE(parse_modify_resources(
        " ConsumableCpus(2)  ConsumableMemory(1 gb) consumablecpus(3) Big(99999999999999999999) ",
        "resources", "prog", &r));
    // Four entries leave three: consumablecpus(3) repeats ConsumableCpus in another case and is
    // dropped, so Big moves up to index 2. Its twenty digits exceed 64 bits and become INT64_MAX.
    ASSERT_EQ(r.list.size(), 3u);
    EXPECT_EQ(r.list[0].amount, 2);
    EXPECT_STREQ(r.list[2].name.c_str(), "Big");
    EXPECT_EQ(r.list[2].amount, INT64_MAX);
    ASSERT_EQ(r.notes.size(), 2u);
    EXPECT_STREQ(
        r.notes[0].c_str(),
        "prog: The consumable resource \"consumablecpus\" is specified more than once. Accepting only the "
        "first specification.\n");
    EXPECT_STREQ(
        r.notes[1].c_str(),
        "prog: The value associated with consumable resource \"Big\" is greater than INT64_MAX. It is set "
        "to: 9223372036854775807.\n");
    // r still holds the three entries from above, so this also shows that an empty statement is
    // accepted and clears the list.
    EXPECT_TRUE(parse_modify_resources("", "resources", "prog", &r));
    EXPECT_TRUE(r.list.empty());

    // Each message is looked for as a part of the refusal, so the bare number is enough where the
    // wording was checked before.
    const std::pair<const char*, const char*> refused[] = {
        {"ConsumableCpus(",
         "prog: 2512-355 The string \"ConsumableCpus(\" associated with the \"node_resources\" "
         "keyword does not contain valid consumable resources information.\n"},
        {"ConsumableCpus(2))", "2512-355"},
        {"(2)", "2512-355"},
        {"ConsumableCpus(1) Cpus;rm(2)",
         "prog: The string \"Cpus;rm\" is not a valid consumable resource name. Ignoring this resource.\n"},
        {"ConsumableCpus(x)",
         "prog: The value associated with consumable resource \"ConsumableCpus\" is not "
         "valid.\n"},
    };
    for (const auto& [text, message] : refused) {
        EXPECT_FALSE(parse_modify_resources(text, "node_resources", "prog", &r)) << text;
        EXPECT_NE(std::string(r.refusal.c_str()).find(message), std::string::npos)
            << text << ": " << r.refusal.c_str();
        // Nothing of a refused statement is kept, not even the good ConsumableCpus(1) that comes
        // before Cpus;rm(2).
        EXPECT_TRUE(r.list.empty()) << text;
    }
    EXPECT_STREQ(modify_user_list("  alice   bob ").c_str(), "alice bob");
}

TEST(ModifyParmsTest, EveryTaskButAParallelStepsMasterRequestsTheEnforcedResources) {
    Step* s = make_step(true);
    const std::vector<string> enforced = {"ConsumableCpus"};
    string missing;
    // Neither task requests anything yet; the name of the resource that is lacking comes back in
    // missing.
    EXPECT_FALSE(step_requests_enforced(*s, enforced, &missing));
    EXPECT_STREQ(missing.c_str(), "ConsumableCpus");
    OxModifyParms p;
    p.get_ref("test");
    setOxModifyParms(p, MODIFY_RESOURCES, nullptr, 0, "ConsumableCpus(1)", "n1.1.0");
    // The request is added the way the schedd does it, by applying a change record rather than by
    // setting up the task directly.
    ASSERT_TRUE(apply_modify_to_step(*s, p));
    EXPECT_TRUE(step_requests_enforced(*s, enforced, nullptr));
    // The step requests no resource called deactivate, yet the test passes: this word in the list
    // turns the enforcement off.
    EXPECT_TRUE(step_requests_enforced(*s, {"deactivate"}, nullptr));
    s->rel_ref("test");
}

// types0 and types1 become the record's two type entries; hard and soft are the limits expected
// afterwards, in seconds, from a start of 3600 and 3000.
struct ApplyCase {
    const char* name;
    int types0, types1;
    int64_t hard, soft;
};

TEST(ModifyParmsTest, TheScheddChangesOnlyTheLimitsTheChangeBitsName) {
    // One added minute makes 3600 into 3660 and 3000 into 3060, each only if its bit is set. In
    // the last case the soft bit stands in the second entry and no hard bit is set, so only the
    // soft limit changes, to 4000.
    const ApplyCase cases[] = {
        {"AddMinutesBoth", MODIFY_WCLIMIT_ADD_MIN | kModifyHardChanged | kModifySoftChanged, 0, 3660, 3060},
        {"AddMinutesHard", MODIFY_WCLIMIT_ADD_MIN | kModifyHardChanged, 0, 3660, 3000},
        {"NewSoftOnly", MODIFY_WALL_CLOCK_LIMIT, kModifySoftChanged, 3600, 4000},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Step* s = make_step(false);
        // A reference into the step's own variables: it shows what the change did, and must not be
        // used after the step is released.
        OxLimit& l = s->stepVars()->wall_clock_limit_;
        l.hard_ = 3600;
        l.soft_ = 3000;
        OxModifyParms p;
        p.get_ref("test");
        // 9000 is a hard limit that must not arrive, because the case that carries it lacks the
        // hard bit.
        const int64_t numbers[] = {c.types0 == MODIFY_WALL_CLOCK_LIMIT ? 9000 : 1, 4000};
        // The record is built from the bare keyword; the case's change bits are put in afterwards,
        // in types_.
        setOxModifyParms(p, c.types0 & kModifyKeywordMask, numbers, 2, nullptr, "n1.1.0");
        p.types_[0] = c.types0;
        p.types_.insert(c.types1);
        ASSERT_TRUE(apply_modify_to_step(*s, p));
        EXPECT_EQ(l.hard_, c.hard);
        EXPECT_EQ(l.soft_, c.soft);
        s->rel_ref("test");
    }
}

}  // namespace
