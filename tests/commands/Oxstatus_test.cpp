// oxstatus: machine records, the summary and the tables, printed through the command's own printers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/CommandFrame.h"
#include "commands/OxstatusListings.h"
#include "commands/OxstatusLong.h"
#include "commands/OxstatusRecords.h"
#include "log/Printer.h"
#include "machine/OxAdapter.h"
#include "machine/OxMachine.h"
#include "machine/OxRunpolicy.h"

namespace {

using namespace oxstatus;

// Shared ground for the listing tests: one set of command printers for the whole suite, a capture
// helper, a record builder and the run state. Googletest makes a new fixture object for each test,
// so run_ starts fresh each time, while the printers are global and outlive the single test.
class OxstatusTest : public testing::Test {
  protected:
    // Googletest calls this before the first test of the suite, and again for each round of a
    // repeated run in the same process. The guard keeps an existing out_printer from being set up
    // a second time.
    static void SetUpTestSuite() {
        if (!out_printer) command_printers("oxstatus", false);
    }
    // The default printer is process-wide state, so it is set again before each test and does not
    // depend on what ran earlier.
    void SetUp() override { Printer::setDefPrinter(out_printer); }

    // What fn prints on standard output.
    template <class Fn>
    static std::string printed(Fn fn) {
        // Googletest redirects the file descriptor and allows one stdout capture at a time, so fn
        // must not call printed() itself. Reading the capture back also ends it, which is why the
        // two calls have to stay paired.
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }

    // Builds a machine that is up and idle. Counts, load, idle time, resources and mcm keep the
    // type's own defaults, which the tables below print as 0 or 0.00, so a test sets just the
    // fields it is about.
    static MACH_STATUS_SHORT record(const char* name, const char* arch = "x86_64",
                                    const char* opsys = "Linux") {
        MACH_STATUS_SHORT r;
        r.name = name;
        r.schedd_avail = 1;
        r.startd_avail = 1;
        r.schedd_state = "Avail";
        r.startd_state = "Idle";
        r.arch = arch;
        r.opsys = opsys;
        return r;
    }

    // Works in both directions: tests put options such as W_option in it, and the functions under
    // test leave flags in it for later printing steps, such as resource_generated.
    StatusRun run_;
};

TEST_F(OxstatusTest, MachineFieldsBecomeTheRecordsValues) {
    struct Case {
        int scheddCode;
        const char* startd;
        int running;
        const char* scheddText;
        int scheddAvail;
        const char* startdText;
        int startdAvail;
    };
    // Only "Down" makes a daemon unavailable; an unlisted schedd code such as 5 reads "Unknown"
    // and still counts as available. "Drain" is split by the running tasks: 3 running gives
    // "Draining", 0 gives "Drained". A "Running" startd passes through unchanged.
    const Case cases[] = {
        {0, "Idle", 0, "Avail", 1, "Idle", 1},       {5, "Busy", 1, "Unknown", 1, "Busy", 1},
        {7, "Down", 0, "Down", 0, "Down", 0},        {2, "Drain", 3, "Draining", 1, "Draining", 1},
        {1, "Drain", 0, "Drained", 1, "Drained", 1}, {3, "Running", 2, "Flushed", 1, "Running", 1},
    };
    for (const Case& c : cases) {
        OxMachine m("m1");
        m.set_schedd_state(c.scheddCode);
        m.set_startd_state(c.startd);
        m.set_running_tasks(c.running);
        MACH_STATUS_SHORT r;
        CreateMachStatusShort(m, r, "", run_);
        EXPECT_EQ(r.schedd_state, c.scheddText) << c.scheddCode;
        EXPECT_EQ(r.schedd_avail, c.scheddAvail) << c.scheddCode;
        EXPECT_EQ(r.startd_state, c.startdText) << c.startd;
        EXPECT_EQ(r.startd_avail, c.startdAvail) << c.startd;
    }

    OxMachine m("m2");
    m.set_total_jobs(9);
    // Act takes the positive counts alone: pending -4 and remove-pending -1 are dropped, starting
    // 1 and running 2 give 3. A plain sum would give -2. InQ comes from the total of 9, not from
    // these parts.
    m.set_pending_jobs(-4);
    m.set_starting_jobs(1);
    m.set_running_jobs(2);
    m.set_remove_pending_jobs(-1);
    m.set_load_average(-0.5);
    // Above the limit on purpose: the idle value is capped at 9999, four digits, and the negative
    // load set before it is raised to 0.
    m.set_keyboard_idle(20000);
    MACH_STATUS_SHORT r;
    CreateMachStatusShort(m, r, "east", run_);
    EXPECT_EQ(r.inq, 9);
    EXPECT_EQ(r.act, 3) << "negative counts add nothing";
    EXPECT_EQ(r.load_avg, 0.0);
    EXPECT_EQ(r.idle, 9999);
    EXPECT_EQ(r.max_tasks, -1) << "no run policy";
    EXPECT_EQ(r.cluster_name, "east");
}

TEST_F(OxstatusTest, ResourceEntriesAreMarkedAndEachShownOnce) {
    OxMachine m("m1");
    m.set_rset_support_type(2);
    m.resources().addResource("ConsumableMemory", 512);
    m.resources().addResource("Licenses", 4)->setFlag(OxResource::kGenerated, true);
    // Licenses is on the list and ConsumableMemory is not, so the memory entry gets "*". The "<"
    // after Licenses comes from its kGenerated flag, which is independent of the list.
    run_.schedule_by_resources_list = {"Licenses"};
    MACH_STATUS_SHORT r;
    CreateMachStatusShort(m, r, "", run_);
    EXPECT_EQ(r.resources, "ConsumableMemory*(512 mb,512 mb) Licenses<(4,4)");
    // The marks used in the text are also noted in run_, because PrintResources later decides from
    // these flags which explanations to print below its table.
    EXPECT_TRUE(run_.schedule_by_resources_flag1);
    EXPECT_TRUE(run_.resource_generated);
    EXPECT_FALSE(run_.resources_from_startd);
    EXPECT_FALSE(r.mcm.has_value()) << "only rset support type 0 has an MCM text";

    // The processor book gives the ConsumableCpus entry under rset support type 0.
    OxMachine c("m2");
    c.cpuManager()->setCpuCount(4);
    c.resources().addResource("ConsumableCpus", 4);
    c.mcmManager()->addMcm(0, 0, 4);
    // The record r is filled a second time without being cleared. The exact text expected next
    // shows that the former resources are replaced, not appended to, and that mcm goes from no
    // value to a text.
    CreateMachStatusShort(c, r, "", run_);
    EXPECT_EQ(r.resources, "ConsumableCpus(4,4)");
    // This has to be an ASSERT: the next line dereferences the optional, which is undefined
    // behaviour when it holds no value.
    ASSERT_TRUE(r.mcm.has_value());
    EXPECT_EQ(*r.mcm, "             MCM0: Cpus 0-3 (4)");
}

TEST_F(OxstatusTest, RecordsSortByArchThenOpsysThenName) {
    std::vector<MACH_STATUS_SHORT> v = {record("c", "x86_64", "Linux"), record("b", "ppc64", "Linux"),
                                        record("a", "x86_64", "Linux"), record("d", "x86_64", "AIX")};
    // ppc64 sorts before x86_64, so b leads although its name is not the smallest. Within x86_64,
    // AIX puts d before the Linux machines, and only then do the names decide between a and c:
    // "bdac".
    std::sort(v.begin(), v.end(), Name_Comp);
    std::string order;
    for (const auto& r : v) order += r.name.c_str();
    EXPECT_EQ(order, "bdac");
}

TEST_F(OxstatusTest, SummaryCountsGroupsAndNamesAbsentAndUnlistedMachines) {
    StatusSummary s;
    // Of the five listed machines, n1 is matched by the record "N1", so letter case must not
    // count. The 1 in the row of sub marks it as submit-only, and cm1 is named as the central
    // manager. That leaves n2 and n3 for the absent list.
    s.machines = {{"cm1", 0, 0, 0, 0, 0, 0},
                  {"n1", 0, 0, 0, 0, 0, 0},
                  {"n2", 0, 0, 0, 0, 0, 0},
                  {"n3", 0, 0, 0, 0, 0, 0},
                  {"sub", 0, 0, 1, 0, 0, 0}};
    MACH_STATUS_SHORT a = record("N1"), b = record("x1", "", ""), c = record("x2", "", "");
    a.inq = 3;
    a.run = 2;
    // Each record goes through both functions: the first fills the totals, the present marks and
    // notOnList, the second adds to the group of the record's arch and opsys. Leaving one out
    // would make the group lines and the total line disagree.
    for (const auto* r : {&a, &b, &c}) {
        UpdateMachStatusSummary(*r, s);
        AppendToArchOpsysSummary(*r, s.groups);
    }
    // ASSERT, since groups is indexed right after. "Unknown Arch" is expected first although the
    // x86_64 record was added before the two without an arch.
    ASSERT_EQ(s.groups.size(), 2u);
    EXPECT_EQ(s.groups[0].name, "Unknown Arch");
    EXPECT_EQ(s.groups[0].machines, 2) << "two machines without arch and opsys in a row";
    EXPECT_EQ(s.notOnList, (std::vector<string>{"x1", "x2"}));

    StatusCluster cluster;
    cluster.schedulerType = "BACKFILL";
    // Equal names mean that the defined manager is the one serving, which gives the single line
    // "is defined on cm1". The next test sets different names and gets the two-line form.
    run_.CentralManager = run_.activeCM = "cm1";
    const std::string out = printed([&] { DisplaySummary(s, cluster, run_); });
    EXPECT_EQ(out,
              "Unknown Arch                2 machines      0  jobs      0  running tasks\n"
              "x86_64/Linux                1 machines      3  jobs      2  running tasks\n"
              "Total Machines              3 machines      3  jobs      2  running tasks\n"
              "\n"
              "The Central Manager is defined on cm1\n\n"
              "The BACKFILL scheduler is in use\n\n"
              "The following machine is marked SUBMIT_ONLY\n"
              "sub\n\n"
              "The following 2 machines are marked absent\n"
              "n2\nn3\n\n"
              "\n"
              "The following 2 machines are present, but not on the machine_list.\n"
              "x1\nx2\n");
}

TEST_F(OxstatusTest, AnAlternateServingManagerAndAllPresent) {
    StatusSummary s;
    s.machines = {{"cm1", 0, 0, 0, 0, 0, 0}};
    StatusCluster cluster;
    run_.CentralManager = "cm1";
    // A serving manager other than the defined one makes the summary call cm1 unusable and name
    // cm2 as the alternate.
    run_.activeCM = "cm2";
    run_.negotiatorIntervalDisabled = true;
    run_.clusterName = "east";
    // No record passes through UpdateMachStatusSummary here, so the mark is set by hand. With no
    // groups either, the output starts at a total line of zeros, and the unset scheduler type
    // leaves out the scheduler line.
    s.machines[0].present = 1;
    const std::string out = printed([&] { DisplaySummary(s, cluster, run_); });
    EXPECT_EQ(out,
              "Total Machines              0 machines      0  jobs      0  running tasks\n\n"
              "The Central Manager is defined on cm1, but is unusable\n"
              "Alternate Central Manager is serving from cm2\n\n"
              "Negotiator interval has been disabled.\n"
              "Cluster name is east\n\n"
              "All machines on the machine_list are present.\n");
}

TEST_F(OxstatusTest, ShortStatesAndCategoryCodes) {
    // The lookup ignores letter case: both "DRAINING" and "checkpointing" are found. A state it
    // does not know and a null pointer end in the same placeholder text.
    EXPECT_STREQ(ShortenState("DRAINING"), "Drning");
    // The question marks are escaped because two of them followed by a closing parenthesis form a
    // trigraph, which a compiler that honours trigraphs would turn into a square bracket.
    EXPECT_STREQ(ShortenState("Flushed"), "(\?\?\?)");
    EXPECT_STREQ(ShortenState("checkpointing"), "Ckpt");
    EXPECT_STREQ(ShortenState(nullptr), "(\?\?\?)");

    int codes[32] = {};
    int bit = 0;
    EXPECT_EQ(CheckUserFormat("d", codes, 0, &bit), 0);
    EXPECT_EQ(bit, 0x8000);
    EXPECT_EQ(CheckUserFormat("m", codes, 0, &bit), 0);
    EXPECT_EQ(bit, 0x4000);
    // Puts the code of "n" in the list as already chosen, and the calls below pass 1 as the number
    // of codes. Choosing it again returns -2 but still reports the bit 0x1, whereas an unknown
    // letter returns -1 and sets the bit to -1. "N" is unknown, so case matters here, unlike in
    // ShortenState.
    codes[0] = 0x1;
    EXPECT_EQ(CheckUserFormat("n", codes, 1, &bit), -2);
    EXPECT_EQ(bit, 0x1);
    EXPECT_EQ(CheckUserFormat("N", codes, 1, &bit), -1);
    EXPECT_EQ(bit, -1);
}

TEST_F(OxstatusTest, StandardTableCapsAndFormatsItsNumbers) {
    MACH_STATUS_SHORT a = record("alpha.example.com");
    // Seven digits do not fit the InQ column, so the table shows 999999.
    a.inq = 1234567;
    // The load loses decimals as it grows: 0 prints as 0.00, 100 as 100.0 and the 5000 of the
    // other record as 5000, so the column keeps its width.
    a.load_avg = 100;
    a.idle = 42;
    MACH_STATUS_SHORT b = record("b");
    b.load_avg = 5000;
    b.startd_state = "Running";
    b.run = 1;
    const std::string out = printed([&] { PrintStandard({a, b}, run_); });
    // PrintStandard sets this flag itself. The InQ, Act, Run and LdAvg columns are then wider than
    // in the next test, where the counts are small.
    EXPECT_TRUE(run_.ShortFormat_wide);
    EXPECT_EQ(
        out,
        "Name                      Schedd InQ    Act    Startd Run    LdAvg Idle Arch      OpSys    \n"
        "alpha.example.com         Avail  999999      0 Idle        0 100.0   42 x86_64    Linux    \n"
        "b                         Avail       0      0 Run         1 5000     0 x86_64    Linux    \n");
}

TEST_F(OxstatusTest, WideColumnsGrowToTheLongestNameOnly) {
    // The name has 35 characters and the cluster name below has 23. With W_option each column
    // becomes exactly as wide as its longest entry, so "b" is padded to 35 as well.
    MACH_STATUS_SHORT a = record("a-machine-name-of-thirty-five-chars");
    a.cluster_name = "a-cluster-of-twenty-two";
    run_.W_option = true;
    const std::string standard = printed([&] { PrintStandard({a, record("b")}, run_); });
    EXPECT_EQ(
        standard,
        "Name                                Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
        "a-machine-name-of-thirty-five-chars Avail     0   0 Idle     0 0.00     0 x86_64    Linux    \n"
        "b                                   Avail     0   0 Idle     0 0.00     0 x86_64    Linux    \n");
    // The codes select ClusterName, Name and Arch, in the order of the array.
    const int codes[] = {0x80000, 0x1, 0x800};
    const std::string f = printed([&] { PrintCategory({a}, codes, 3, run_); });
    EXPECT_EQ(f,
              "ClusterName             Name                                Arch    \n"
              "a-cluster-of-twenty-two a-machine-name-of-thirty-five-chars x86_64  \n");
}

TEST_F(OxstatusTest, CategoryAndRawListings) {
    MACH_STATUS_SHORT a = record("alpha");
    a.load_avg = 100;
    a.inq = 1234567;
    // Larger than a 32-bit int can hold, so a narrowing on the way to either listing would show up
    // as a wrong number.
    a.exe_disk = 3000000000LL;
    MACH_STATUS_SHORT b = record("b");
    b.load_avg = 5000;
    b.exe_disk = 7;
    // These stand for Name, LdAvg, InQ and FreeDisk. 0x100 comes before 0x20 on purpose: columns
    // follow the array, not the size of the bits.
    const int codes[] = {0x1, 0x100, 0x20, 0x8000};
    const std::string f = printed([&] { PrintCategory({a, b}, codes, 4, run_); });
    EXPECT_EQ(f,
              "Name                      LdAvg       InQ     FreeDisk            \n"
              "alpha                     100.00      999999  3000000000          \n"
              "b                         5.00e+03    0       7                   \n");
    // The raw form has no heading or padding, puts "!" between values and does not cap the queue
    // count: 1234567 stays whole where the table above shows 999999. The load keeps the table's
    // format, 5.00e+03.
    const std::string r = printed([&] { PrintRaw({a, b}, codes, 4); });
    EXPECT_EQ(r, "alpha!100.00!1234567!3000000000\nb!5.00e+03!0!7\n");
}

TEST_F(OxstatusTest, ResourceTableMarksLongAndDownMachines) {
    MACH_STATUS_SHORT a = record("a-machine-name-of-thirty-five-chars");
    a.resources = "ConsumableMemory*(512 mb,512 mb)";
    MACH_STATUS_SHORT b = record("b");
    // Gives b the "#" after its name and the last explanation line. b has no resources, yet it is
    // listed because another machine in the list has some.
    b.startd_avail = 0;
    // Set by hand, as the records here are not built by CreateMachStatusShort. The explanation of
    // "*" depends on this flag.
    run_.schedule_by_resources_flag1 = true;
    const std::string out = printed([&] { PrintResources({a, b}, run_); });
    EXPECT_EQ(out,
              "Machine                        Consumable Resource(Available, Total)            \n"
              "------------------------------ -------------------------------------------------\n"
              "a-machine-name-of-thirty-five- ConsumableMemory*(512 mb,512 mb)                 \n"
              "b#                                                                              \n"
              "\n"
              "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
              "Oxbar_startd daemons of machines with \"#\" appended to their names are down.\n");

    // A separate run state, so that W_option does not reach the PrintResources call on run_ at the
    // end of the test.
    StatusRun wide;
    wide.W_option = true;
    const std::string w = printed([&] { PrintMCMs({a}, wide); });
    EXPECT_EQ(w, "oxstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
    // Until now mcm had no value, which gave the message instead of a table. With W_option the
    // name is printed in full, beyond its 21-character column, where the resource table cut it to
    // 30.
    a.mcm = string("             MCM0: Cpus 0-3 (4)");
    const std::string m = printed([&] { PrintMCMs({a}, wide); });
    EXPECT_EQ(m,
              "Machine               MCM details \n"
              "--------------------- -------------------------------------------------\n"
              "a-machine-name-of-thirty-five-chars\n"
              "             MCM0: Cpus 0-3 (4)\n");

    // One machine without resources gives just the message. run_ still carries the "*" flag from
    // above, but no explanation follows when there is no table.
    const std::string none = printed([&] { PrintResources({record("c")}, run_); });
    EXPECT_EQ(none,
              "oxstatus: No machine in the list of specified machine(s) is configured to use consumable "
              "resources.\n");
}

// The long record's class lists and starters, from the run policy or without one.
TEST_F(OxstatusTest, LongRecordClassListsAndAMachineWithoutRunPolicy) {
    struct Case {
        const char* name;
        const char* state;
        int maxStarters;
        int classMax, used, flags;
        const char* configured;
        const char* available;
        const char* draining;
        const char* drained;
    };
    // With -1 as maximum starters the class's own 3 stands. Flag 0x2 takes the class off the
    // available list: it is listed as draining with 1 starter in use and as drained with 0. A
    // startd that is down leaves all four lists empty, whatever the class holds.
    const Case cases[] = {
        // 4 slots, 1 used, maximum starters 2: configured 2, available 1.
        {"starters_cut_the_class", "Busy", 2, 4, 1, 0, "c(2) ", "c(1) ", "", ""},
        {"no_starter_limit", "Idle", -1, 3, 0, 0, "c(3) ", "c(3) ", "", ""},
        {"draining_class_with_a_step", "Drain", 4, 2, 1, 0x2, "c(2) ", "", "c ", ""},
        {"drained_class", "Running", 4, 2, 0, 0x2, "c(2) ", "", "", "c "},
        {"startd_down", "Down", 4, 2, 0, 0x2, "", "", "", ""},
    };
    for (const Case& c : cases) {
        OxMachine m("m1");
        m.set_startd_state(c.state);
        auto* rp = new OxRunpolicy();
        rp->setMaxStarters(c.maxStarters);
        OxRunclass* rc = rp->add_runclass("c", c.classMax);
        rc->setStartersInUse(c.used);
        rc->setFlags(c.flags);
        // Entered twice on purpose: running_steps must still name the step once.
        rc->stepIds().insert("h.1.0");
        rc->stepIds().insert("h.1.0");
        m.setRunpolicy(rp);
        MACH_STATUS_LONG r;
        CreateMachStatusLong(m, r, StatusCluster(), run_);
        EXPECT_EQ(std::string(r.configured_classes.c_str()), c.configured) << c.name;
        EXPECT_EQ(std::string(r.available_classes.c_str()), c.available) << c.name;
        EXPECT_EQ(std::string(r.draining_classes.c_str()), c.draining) << c.name;
        EXPECT_EQ(std::string(r.drained_classes.c_str()), c.drained) << c.name;
        // Expected in the "Down" row too: a startd that is down empties the class lists, but not
        // the running steps or the maximum starters.
        EXPECT_EQ(std::string(r.running_steps.c_str()), "h.1.0") << c.name;
        EXPECT_EQ(r.max_starters, c.maxStarters) << c.name;
    }

    // A schedd alone: no run policy.
    OxMachine schedd("s1");
    schedd.set_schedd_state(0);
    MACH_STATUS_LONG r;
    CreateMachStatusLong(schedd, r, StatusCluster(), run_);
    EXPECT_EQ(r.max_starters, -1);
    // The two limits differ without a run policy: max_starters is -1, this one is the largest
    // 32-bit int.
    EXPECT_EQ(r.max_dstg_starters, 2147483647);
    EXPECT_TRUE(r.configured_classes.empty() && r.available_classes.empty() && r.start.empty());
    EXPECT_EQ(std::string(r.large_page_size.c_str()), "undefined");
    const std::string out = printed([&] { DisplayLongFormat(&r); });
    // Fields without a value still print their label, so the long listing keeps the same lines for
    // a machine that has no run policy.
    EXPECT_NE(out.find("Max_Starters        = -1\n"), std::string::npos);
    EXPECT_NE(out.find("ConfiguredClasses   = \n"), std::string::npos);
    EXPECT_NE(out.find("START               = \n"), std::string::npos);

    // Without adapters, the adapter listing says so and leaves an empty line.
    ADAPTER_STATUS_LONG a;
    CreateAdapterStatusLong(schedd, a);
    EXPECT_EQ(printed([&] { DisplayAdapterLongFormat(&a); }), "s1\nNo adapter found\n\n");
}

TEST_F(OxstatusTest, ConnectivityMergesTheSwitchAdaptersOfOneNetwork) {
    OxMachine m("m1");
    auto add = [&](const char* name, int64_t network, int ready) {
        auto* a = new OxSwitchAdapter(name);
        a->setNetworkId(network);
        a->setReady(ready);
        m.adapters().insert_last(a);
    };
    // Network 7 gets its adapter that is not ready first and the ready one second. The result
    // "7:1" shows that one ready adapter is enough and that the first value found is not simply
    // kept.
    add("sn0", 7, 0);
    add("sn1", 7, 1);
    add("sn2", 9, 0);
    // A plain OxAdapter has no part in the connectivity text, so eth0 must not add an entry.
    m.adapters().insert_last(new OxAdapter("eth0"));
    EXPECT_EQ(std::string(MachineConnectivityInfo(m).c_str()), "7:1,9:0");
    // Long texts are joined whole, each further one on a line of its own after 22 blanks.
    const std::string longText(9000, 'x');
    const string joined = VectorStringToChar3({string(longText.c_str()), string("b")}, true);
    EXPECT_EQ(std::string(joined.c_str()), longText + "\n" + std::string(22, ' ') + "b");
}

}  // namespace
