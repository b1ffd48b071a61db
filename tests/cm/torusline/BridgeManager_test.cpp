// The bridge manager: control-system jobs, Torusline step counts and the BP drain file.
#include <fstream>

#include "TlPartFixture.h"

namespace {

std::string str(const string& s) {
    return s.c_str();
}

}  // namespace

TEST_F(TlPartTest, JobsAndThePartitionsTheyHold) {
    loadMachine(
        "partition P1 bps=R000 state=ready\npartition P2 bps=R100 state=ready\npartition P3 bps=R010 "
        "state=ready\n"
        "job J1 partition=P1 state=1 number=11\njob J2 partition=P2 state=3 number=12\n"
        "job J3 partition=P3 state=5 number=13\njob J4 partition=P1 state=2 number=14\njob J5 state=1 "
        "number=15\n");
    cmTlManager bridge;
    Vector<string> ids;
    ids.insert(string("J2"));
    // J9 is no job of the model, so slot 1 of both outputs has to keep its -1; J2 fills slot 0
    // with 12 and 3.
    ids.insert(string("J9"));
    Vector<int> numbers, states;
    numbers.insert(-1), numbers.insert(-1);
    states.insert(-1), states.insert(-1);
    LogCapture log;
    ASSERT_EQ(bridge.loadJobs(ids, numbers, states), TlManager::kSuccess);
    EXPECT_EQ(numbers[0], 12);
    EXPECT_EQ(states[0], 3);
    EXPECT_EQ(numbers[1], -1);
    EXPECT_TRUE(log.has("OX: TL: DBJobID=\"12\" JobID=\"J2\" JobState=3 PT=\"P2\""));
    // States 0, 3 and 5 and jobs without a partition hold none; a later job replaces an earlier one.
    ASSERT_NE(bridge.partitionToJob("P1"), nullptr);
    // J1 and J4 both name P1, in states 1 and 2, which hold it. J4 comes later in the list, so it
    // is the answer.
    EXPECT_EQ(str(*bridge.partitionToJob("P1")), "J4");
    EXPECT_EQ(bridge.partitionToJob("P2"), nullptr);
    EXPECT_EQ(bridge.partitionToJob("P3"), nullptr);
    // J5 has no partition and is absent from the partition table, yet its number is kept: the two
    // lookups are filled under different conditions.
    ASSERT_NE(bridge.jobToDbJob("J5"), nullptr);
    EXPECT_EQ(*bridge.jobToDbJob("J5"), 15);
    EXPECT_EQ(bridge.jobToDbJob("J0"), nullptr);

    // A job list that cannot be read leaves the tables as they were.
    changeModel("fail rm_get_jobs * -4\n");
    EXPECT_EQ(bridge.loadJobs(ids, numbers, states), TlManager::kError);
    // The entries are those of the first load. A load that emptied the tables before it had the
    // new list would fail here.
    EXPECT_NE(bridge.partitionToJob("P1"), nullptr);
    EXPECT_NE(bridge.jobToDbJob("J1"), nullptr);
}

TEST(TlJobCounts, QueueChangesCountStepsAndRunningSteps) {
    cmTlManager bridge;
    // The rows run in order on one bridge, so the expected counts carry over from row to row.
    // States 3 and 7 count as a step and as running, 0 as a step alone.
    struct Op {
        bool up;
        int state;
        int steps, running;  // the counts after it
    } ops[] = {
        {true, 0, 1, 0},    // idle
        {true, 3, 2, 1},    // running
        {true, 7, 3, 2},    // vacate pending
        {true, 14, 3, 2},   // lost: not counted
        {false, 14, 3, 2},  // and not counted out
        {false, 7, 2, 1},  {false, 3, 1, 0},
        {false, 3, 0, 0},  // a running step the counts never saw: none below 0
        {false, 0, 0, 0},
    };
    for (const Op& o : ops) {
        o.up ? bridge.incrementTlJobCounts(o.state) : bridge.decrementTlJobCounts(o.state);
        int steps = -1, running = -1;
        bridge.getTlJobCounts(steps, running);
        SCOPED_TRACE(std::string(o.up ? "+" : "-") + std::to_string(o.state));
        EXPECT_EQ(steps, o.steps);
        EXPECT_EQ(running, o.running);
    }
}

TEST_F(TlPartTest, DrainFileMarksTheBPsItNames) {
    loadMachine("");
    std::string path = dir_ + "/drain";
    std::string overlong(300, 'R');
    // A dot in a pattern matches one character: R1.1 marks R101 and R111, and R01. marks R010 and
    // R011.
    struct Case {
        const char* name;
        std::string text;
        std::set<std::string> drained;
    } cases[] = {
        {"blanks round a pattern", "  R000  \n", {"R000"}},
        {"a comment takes its line", "R000 # not this\n#R100\nR1.1\n", {"R101", "R111"}},
        {"an overlong line is skipped, reading goes on", overlong + "\nR01.\n", {"R010", "R011"}},
        {"empty lines", "\n\n", {}},
    };
    // The cases share the machine, so a read must drop the marks of the one before. The last case
    // proves it: empty lines after a case that marked two BPs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before it is read.
        std::ofstream(path) << c.text;
        std::unordered_map<string, TlBP*, StringHash> table;
        ASSERT_EQ(cmTlManager::readBPDrainFile(&machine_, string(path.c_str()), &table), 0);
        std::set<std::string> marked;
        for (const char* bp : {"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"})
            if (machine_.findBP(bp)->drained_) marked.insert(bp);
        EXPECT_EQ(marked, c.drained);
        EXPECT_EQ(table.size(), c.drained.size());
    }

    // No file named, or one that cannot be read: every mark goes.
    std::ofstream(path) << "R000\n";
    ASSERT_EQ(cmTlManager::readBPDrainFile(&machine_, string(path.c_str()), nullptr), 0);
    EXPECT_EQ(cmTlManager::readBPDrainFile(&machine_, string(), nullptr), -1);
    EXPECT_EQ(machine_.findBP("R000")->drained_, 0);
    // Marks R000 again, so that the 0 found after the missing file is the work of that failed
    // read.
    ASSERT_EQ(cmTlManager::readBPDrainFile(&machine_, string(path.c_str()), nullptr), 0);
    LogCapture log;
    EXPECT_EQ(cmTlManager::readBPDrainFile(&machine_, string((dir_ + "/missing").c_str()), nullptr), -1);
    EXPECT_EQ(machine_.findBP("R000")->drained_, 0);
    EXPECT_TRUE(log.has("Cannot open drain bp file"));

    // The daemon's file is the one OX_BP_DRAIN_FILE names.
    ::setenv("OX_BP_DRAIN_FILE", path.c_str(), 1);
    cmTlManager bridge;
    EXPECT_EQ(bridge.readBPDrainFile(&machine_), 0);
    EXPECT_EQ(machine_.findBP("R000")->drained_, 1);
    ::unsetenv("OX_BP_DRAIN_FILE");
    // The same bridge object finds no file name now, so the variable is looked up at the read and
    // not kept from construction.
    EXPECT_EQ(bridge.readBPDrainFile(&machine_), -1);
    EXPECT_EQ(machine_.findBP("R000")->drained_, 0);
}
