// The class query's slot rules: what one machine gives one run class, and the class-wide figures of the
// scale-across MAIN cluster; the handler in a daemon with reported machines.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <ostream>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/ServedMachines.h"
#include "cm/transactions/ClassQueryCmd.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "machine/OxRunpolicy.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "stream/VectorRoute.h"

namespace {

// Checks the slot figures of a class query at three levels: one machine with one class, the
// cluster-wide figures, and the whole handler run against a daemon. Each row of the table holds
// the two inputs of machine_class_slots and the three results expected from it. MachineSlots runs
// once per row, and ClusterSlots loops over a table of its own. The handler tests encode a
// request, run the transaction on it in memory and compare both the transaction's lists and the
// bytes it answered with. Rows are filled by position, so the order of the fields here must match
// the table.
struct SlotCase {
    const char* name;
    ClassSlotMachine machine;
    ClassSlotClass cls;
    int free;
    int maximum;
    int constraint;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SlotCase. A failing row is then shown by its name.
void PrintTo(const SlotCase& c, std::ostream* os) {
    *os << c.name;
}

class MachineSlots : public testing::TestWithParam<SlotCase> {};

TEST_P(MachineSlots, FollowTheRulesOfTheCase) {
    const SlotCase& c = GetParam();
    const ClassSlotShare s = machine_class_slots(c.machine, c.cls);
    // Free is the smaller of the machine's room and the class's unused starters, not below 0. With
    // 1 task running of 2 starters and a class using 1 of 4, the room is 1 and the class has 3, so
    // 1 is free. A drained class, an unavailable machine or a reached maxjobs gives 0.
    EXPECT_EQ(s.free, c.free);
    // The maximum ignores what is running or drained: a class of 4 under 2 starters gives 2, and a
    // drained class of 4 under 8 still gives 4.
    EXPECT_EQ(s.maximum, c.maximum);
    // In the rows, 0x1 stands where the machine's room is below the class's free starters, 0x2
    // where its starter limit is below the class's maximum, and 0x4 where maxjobs is reached. A
    // full machine with 3 starters and a class of 4 gives 0x3; with a class of 2 it gives 0x1.
    EXPECT_EQ(s.constraint, c.constraint);
}

// machine: unavailable, running, dstgRunning, maxStarters, dstgMaxStarters
// class: classMax, inUse, drained, dstg, known, maxjobs, stepsRunning
const SlotCase kSlotCases[] = {
    {"plenty_of_starters", {false, 0, 0, 8, -1}, {4, 0, false, false, true, -1, 0}, 4, 4, 0},
    {"starters_below_the_class", {false, 0, 0, 2, -1}, {4, 0, false, false, true, -1, 0}, 2, 2, 0x3},
    {"one_task_running_of_two_starters", {false, 1, 0, 2, -1}, {4, 1, false, false, true, -1, 0}, 1, 2, 0x3},
    {"no_starter_limit", {false, 5, 0, -1, -1}, {4, 1, false, false, false, -1, 0}, 3, 4, 0},
    {"machine_full", {false, 3, 0, 3, -1}, {4, 1, false, false, true, -1, 0}, 0, 3, 0x3},
    {"machine_full_class_fits", {false, 3, 0, 3, -1}, {2, 0, false, false, true, -1, 0}, 0, 2, 0x1},
    {"room_smaller_than_the_class_free", {false, 2, 0, 3, -1}, {2, 0, false, false, true, -1, 0}, 1, 2, 0x1},
    {"room_equal_to_the_class_free", {false, 1, 0, 3, -1}, {2, 0, false, false, true, -1, 0}, 2, 2, 0},
    {"class_over_its_starters", {false, 0, 0, 8, -1}, {2, 3, false, false, true, -1, 0}, 0, 2, 0},
    {"drained_class", {false, 0, 0, 8, -1}, {4, 0, true, false, true, -1, 0}, 0, 4, 0},
    {"machine_draining", {true, 0, 0, 8, -1}, {4, 0, false, false, true, -1, 0}, 0, 4, 0},
    {"maxjobs_zero", {false, 0, 0, 8, -1}, {4, 0, false, false, true, 0, 0}, 0, 4, 0x4},
    {"maxjobs_reached", {false, 0, 0, 8, -1}, {4, 0, false, false, true, 2, 2}, 0, 4, 0x4},
    {"maxjobs_not_reached", {false, 0, 0, 8, -1}, {4, 0, false, false, true, 3, 2}, 4, 4, 0},
    {"maxjobs_negative_never_limits", {false, 0, 0, 8, -1}, {4, 0, false, false, true, -1, 100}, 4, 4, 0},
    {"unknown_class_is_not_limited", {false, 0, 0, 8, -1}, {4, 0, false, false, false, 0, 0}, 4, 4, 0},
    {"dstg_class_uses_the_dstg_limit", {false, 8, 1, 8, 2}, {4, 0, false, true, true, -1, 0}, 1, 2, 0x3},
    {"dstg_class_dstg_full", {false, 0, 2, 8, 2}, {1, 0, false, true, true, -1, 0}, 0, 1, 0x1},
    {"running_above_the_limit", {false, 5, 0, 3, -1}, {2, 0, false, false, true, -1, 0}, 0, 2, 0x1},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MachineSlots, testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClusterSlots, ScaleAcrossMainUsesTheClassTaskLimitBoundedAtZero) {
    struct Case {
        int total, used, maxjobs, steps, free, maximum, constraint;
    };
    // A maxjobs of -1 sets no limit, while 0 is a limit that is already reached with no step
    // running.
    const Case cases[] = {
        {10, 4, -1, 0, 6, 10, 0},   // free = total - used
        {10, 12, -1, 0, 0, 10, 0},  // more in use than the limit: nothing free, never negative
        {10, 0, 2, 2, 0, 10, 0x4},  // the class's running steps at its maxjobs
        {10, 0, 0, 0, 0, 10, 0x4},  // maxjobs 0
    };
    for (const Case& c : cases) {
        const ClassSlotShare s = cluster_class_slots(c.total, c.used, c.maxjobs, c.steps);
        // All rows share one test, so the streamed total and used tell which row failed.
        EXPECT_EQ(s.free, c.free) << c.total << " " << c.used;
        EXPECT_EQ(s.maximum, c.maximum);
        EXPECT_EQ(s.constraint, c.constraint);
    }
}

}  // namespace

// ---- the handler in a daemon ----

namespace {

class ClassQueryHandler : public ServedMachinesFixture {
  protected:
    void TearDown() override {
        // daemon_ is null when a test never started one, and then there is nothing to stop.
        if (daemon_) stopServed([](cmMachine*) {});
    }
    // Runs the handler on the request bytes; the answer's bytes.
    // end: the connection's end of record after the handler (what the command driver adds).
    std::vector<char> run(const std::vector<char>& request, bool end = true) {
        PeerIdentity peer;
        peer.authenticated = true;
        // The peer is the account that runs the test. Without a passwd entry the name falls back
        // to root, but the uid stays the real one.
        const passwd* pw = getpwuid(getuid());
        peer.userName = pw ? pw->pw_name : "root";
        peer.uid = getuid();
        auto descriptor = std::make_unique<BufferDescriptor>(request.data(), request.size());
        // The stream takes over the descriptor on the next line, so this plain pointer is the way
        // back to the output. It is valid only while s lives.
        BufferDescriptor* buffer = descriptor.get();
        OxStream s(std::move(descriptor), XDR_DECODE);
        s.setPeerIdentity(peer);
        auto* q = new QueryClassesInboundTransaction(s, nullptr);
        // This reference keeps the transaction until its lists are copied; q must not be used
        // after rel_ref.
        q->get_ref("test");
        q->do_command();
        if (end) s.endofrecord(TRUE);
        // A test may call run twice, so the lists of the first run must not be left for the
        // second.
        names_.clear();
        free_.clear();
        max_.clear();
        // The three lists are parallel: index i is the same class in each.
        for (int i = 0; i < q->classNames().size(); ++i) {
            names_.push_back(q->classNames()[i].c_str());
            free_.push_back(q->freeSlots()[i]);
            max_.push_back(q->maximumSlots()[i]);
        }
        q->rel_ref("test");
        return buffer->output();
    }
    static std::vector<char> request(int flags, std::vector<std::string> classes = {}) {
        QueryParms parms(0);
        parms.query_flags_ = flags;
        for (const std::string& c : classes) parms.classes_.insert(string(c.c_str()));
        OxMemoryStream w;
        // The parameters are routed as an Element, and the end of record closes them into one
        // request that the handler can decode.
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        return w.bytes();
    }
    // The machine reported with a run policy of the class small (starters) under MAX_STARTERS max.
    void report(cmMachine* m, const char* state, int starters, int max) {
        // The machine's lock is held over all the changes, so the policy, state and reported
        // status appear together.
        m->lock().p();
        auto* rp = new OxRunpolicy();
        rp->setMaxStarters(max);
        rp->add_runclass("small", starters);
        m->setRunpolicy(rp);
        m->set_startd_state(state);
        m->setStatus(cmMachine::kReported, true);
        m->lock().v();
    }
    std::vector<std::string> names_;
    std::vector<int> free_, max_;
};

TEST_F(ClassQueryHandler, SumsTheReportedMachinesAndLeavesOutDownOnes) {
    startServed(3);
    report(machines_[0], "Idle", 4, 8);
    report(machines_[1], "Idle", 4, 8);
    report(machines_[2], "Down", 4, 8);
    const std::vector<char> answer = run(request(QUERY_ALL));
    EXPECT_EQ(names_, (std::vector<std::string>{"small"}));
    // Each idle machine gives 4 of its 8 starters to the class, so two give 8. Counting the down
    // machine would give 12.
    EXPECT_EQ(free_, (std::vector<int>{8}));
    EXPECT_EQ(max_, (std::vector<int>{8}));
    // The four lists and the ending integer, read back as the library reads them.
    OxMemoryStream r(answer.data(), answer.size());
    Vector<string> names(0, 5);
    Vector<int> maximum(0, 5), free(0, 5), constraints(0, 5);
    // The stream is read in sequence, so the order names, maximum, free, constraints is part of
    // the answer's format.
    ASSERT_TRUE(names.route(r) && maximum.route(r) && free.route(r) && constraints.route(r));
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(constraints[0], 0);
    Element* end = read_answer_object(r);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->type(), OX_INTEGER);
    // The object read from the stream belongs to the test, which has to let it go.
    end->deallocate();

    // Named classes only: an unknown name gives four empty lists.
    run(request(QUERY_CLASS, {"large"}));
    EXPECT_TRUE(names_.empty());
}

TEST_F(ClassQueryHandler, ARequestThatDoesNotDecodeGetsNoAnswer) {
    startServed(1);
    ScopedCapture capture(D_ALWAYS);
    const std::vector<char> garbage = {0, 0, 0, 9, 1, 2, 3};
    // No end of record is added here, so the buffer holds only what the handler itself sent.
    EXPECT_TRUE(run(garbage, false).empty());
    EXPECT_NE(capture.sink().all().find("QueryClasses cannot receive QueryParms.\n"), std::string::npos);
}

}  // namespace
