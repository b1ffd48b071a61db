// oxq's long listing pieces (the host tree, the scale-across trees) and the category values of -f and -r,
// over records built in the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ListingFormats.h"
#include "commands/OxqCategory.h"
#include "commands/OxqDisplay.h"
#include "commands/OxqListing.h"
#include "commands/OxqLong.h"
#include "commands/OxqRecords.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/Printer.h"
#include "machine/OxMachine.h"

namespace {

using namespace oxq;

// What the work prints on the default printer, which other tests of the binary may have replaced: a
// standard-error printer is made the default first.
std::string printed(const std::function<void()>& work) {
    // The printer is replaced before the capture starts, so that all the work prints goes through
    // standard error.
    Printer::setDefPrinter(new Printer(new PrinterToStderr, 1));
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// The machine names of the host tree's lines ("    name:state"), in printed order.
std::string tree_order(const std::string& out) {
    // Each match is four blanks and the letter m. The position moves past those five characters,
    // and everything up to the colon is copied with a blank after it, so a line for m12 adds 12
    // and a blank. Moving on each time also ends the loop.
    std::string order;
    size_t at = 0;
    while ((at = out.find("    m", at)) != std::string::npos) {
        at += 5;
        while (at < out.size() && out[at] != ':') order += out[at++];
        order += ' ';
    }
    return order;
}

// A fan-out and a machine count, with the order in the form tree_order returns: the machine
// numbers, each followed by a blank.
struct TreeCase {
    const char* name;
    int fan_out;
    int machines;
    const char* order;
};

void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.name;
}

class HostTree : public testing::TestWithParam<TreeCase> {};

// Fills the global machine list with m0, m1 and so on, prints from the root and compares the order
// of the names.
TEST_P(HostTree, PrintsTheMachinesInPreorderOfTheFanOut) {
    const TreeCase& c = GetParam();
    // This vector owns the machines, while step_all_machines only holds plain pointers to them.
    std::vector<std::unique_ptr<_oxq_mach>> machines;
    step_all_machines.clear();
    for (int i = 0; i < c.machines; ++i) {
        auto m = std::make_unique<_oxq_mach>();
        m->name = string(std::string("m").append(std::to_string(i)).c_str());
        // Only the root gets the state that must be translated, which is what the check on the m0
        // line is about.
        m->state = i == 0 ? "SOME_RUNNING" : "RUNNING";
        step_all_machines.push_back(m.get());
        machines.push_back(std::move(m));
    }
    hic_fan_out = c.fan_out;
    const std::string out = printed([] { DisplayStepHTreePreorder(0, 0, 1, nullptr); });
    EXPECT_EQ(tree_order(out), c.order) << out;
    // Position 0 means that the heading comes before any machine.
    EXPECT_EQ(out.rfind("Job Step Status on Allocated Hosts \n----------------------------------\n\n", 0), 0u)
        << out;
    // SOME_RUNNING shows as RUNNING.
    EXPECT_NE(out.find("    m0:RUNNING\n"), std::string::npos) << out;
    // Emptied before the machines are destroyed, or later tests would find dangling pointers in
    // the global list.
    step_all_machines.clear();
}

// Children are dealt out across a level in turn. With fan-out 2, machines 1 and 2 are below 0,
// then 3 goes to 1 and 4 goes to 2, which in preorder gives 0 1 3 2 4. In a heap layout 3 and 4
// would both be below 1.
const TreeCase kTrees[] = {
    {"fan_out_2_five_machines", 2, 5, "0 1 3 2 4 "},
    {"fan_out_3_seven_machines", 3, 7, "0 1 4 2 5 3 6 "},
    {"fan_out_1_is_a_chain", 1, 4, "0 1 2 3 "},
    {"fan_out_0_prints_the_root_only", 0, 3, "0 "},
    {"fan_out_4_two_levels", 4, 9, "0 1 5 2 6 3 7 4 8 "},
};

// The names become part of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostTree, testing::ValuesIn(kTrees),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty list suppresses the heading as well, not just the machine lines.
TEST(HostTrees, NoMachinesPrintsNothing) {
    step_all_machines.clear();
    hic_fan_out = 2;
    EXPECT_EQ(printed([] { DisplayStepHTreePreorder(0, 0, 1, nullptr); }), "");
}

TEST(HostTrees, ScaleAcrossTreesPerClusterThenTheClustersWithoutHosts) {
    const std::string out = printed([] {
        // An empty state prints as IDLE. Clusters without machines get no tree and are gathered in
        // the closing line. The fan-out of 0 passed here still prints m1, unlike a hic_fan_out of
        // 0 in the table above, which stops at the root.
        DisplayScaleAcrossTrees({{"A", {{"m0", "RUNNING"}, {"m1", ""}}}, {"B", {}}, {"C", {}}}, 0);
    });
    EXPECT_EQ(out, std::string(80, '-') +
                       "\n\nJob Step Status on Allocated Hosts, from cluster A\n"
                       "    m0:RUNNING\n"
                       "    m1:IDLE\n"
                       "\nNo hosts received from the following clusters: B, C\n");
    // The trees are printed through the same globals as a single one, so the call has to leave the
    // list empty and the fan-out at its default.
    EXPECT_TRUE(step_all_machines.empty());
    EXPECT_EQ(hic_fan_out, kGlobalFanout);
}

// The long listing of one step record built in the test (with its job record), under -x when asked.
struct LongCase {
    const char* name;
    // Changes the otherwise default step, or the job it points to, before it is printed.
    std::function<void(_oxq_step&)> shape;
    bool schedd;
    std::vector<const char*> lines;        // each printed, in this order
    std::vector<const char*> absent = {};  // none of these printed
};

void PrintTo(const LongCase& c, std::ostream* os) {
    *os << c.name;
}

class LongListing : public testing::TestWithParam<LongCase> {
  protected:
    // Several cases compare complete dates, which depend on the zone.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Makes a node record whose minimum and maximum equal the number of names. The machines are in
// SOME_RUNNING, which prints as RUNNING where the state is shown at all.
std::unique_ptr<_oxq_node> node_on(std::vector<const char*> machines) {
    auto n = std::make_unique<_oxq_node>();
    n->node_min = n->node_max = static_cast<int>(machines.size());
    for (const char* name : machines) {
        auto m = std::make_unique<_oxq_mach>();
        m->name = name;
        m->state = "SOME_RUNNING";
        n->machines.push_back(std::move(m));
    }
    return n;
}

// Prints one shaped step and looks for the expected lines in order, allowing other lines between
// them.
TEST_P(LongListing, PrintsTheLinesOfTheStep) {
    const LongCase& c = GetParam();
    _oxq_job job;
    // Shown as 000042 under -x only; the other form leaves the line empty.
    job.job_queue_key = 42;
    auto step = std::make_unique<_oxq_step>();
    // The step holds a plain pointer to its job, so the job is declared first and outlives it.
    step->job = &job;
    step->host = "vm";
    step->job_number = 7;
    c.shape(*step);
    // The -x form needs both this global and the value 2 for the third argument. The global is
    // reset right after printing so that a failing check cannot leave it set.
    schedd_query = c.schedd ? 1 : 0;
    const std::string out = printed([&] { DisplayStepLong(4, step.get(), c.schedd ? 2 : 1, nullptr); });
    schedd_query = 0;
    size_t at = 0;
    for (const char* line : c.lines) {
        const size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        // Searching on from just behind the last match is what enforces the order. A missing line
        // leaves the position alone, so the remaining lines are still checked.
        if (found != std::string::npos) at = found + 1;
    }
    for (const char* line : c.absent) EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
    // Printing a step may fill the global machine list, whose pointers would not outlive the step,
    // so it must be empty again.
    EXPECT_TRUE(step_all_machines.empty());
}

// Has to stand before the table, which stores a pointer into this string while it is being built.
const std::string kDashes = std::string(80, '-') + "\n";

// Each case sets only the fields it is about, and all others keep the defaults of the records.
// Strings with several newlines check that those lines follow each other directly.
const LongCase kLong[] = {
    {"vacated_step_has_no_completion_date_or_code",
     [](_oxq_step& s) {
         // State 11 prints neither date nor code, so the date is set here to show that it is held
         // back.
         s.state = 11;
         s.completion_date = 1700000000;
     },
     false,
     {"     Status: Vacated\n", "    Completion Date: \n", "    Completion Code: \n"}},
    {"not_run_step_has_a_date_and_no_code",
     [](_oxq_step& s) {
         // State 13 differs from the vacated case: the date is printed, but the code 3 is not.
         s.state = 13;
         s.completion_date = 1700000000;
         s.completion_code = 3;
     },
     false,
     {"    Completion Date: Tue Nov 14 22:13:20 2023\n", "    Completion Code: \n"}},
    {"times_never_set_print_the_date_of_zero",
     [](_oxq_step& s) {
         // Zero is not treated as unset in these three fields; it prints as the start of 1970.
         s.job->queue_date = 0;
         s.dispatch_time = 0;
         s.hold_until = 0;
     },
     false,
     {"         Queue Date: Thu Jan 01 00:00:00 1970\n", "      Dispatch Time: Thu Jan 01 00:00:00 1970\n",
      "     Hold Job Until: Thu Jan 01 00:00:00 1970\n"}},
    {"schedd_form_prints_the_priorities_without_values_and_the_queue_key",
     [](_oxq_step&) {},
     true,
     {"    System Priority:\n          q_sysprio: \n Previous q_sysprio: \n",
      "      Job Queue Key: 000042\n"},
     {"System Priority: 0"}},
    {"central_manager_form_has_no_queue_key",
     [](_oxq_step& s) { s.sysprio = 9; },
     false,
     {"    System Priority: 9\n", "      Job Queue Key: \n"}},
    {"reservation_without_soft_binding_ends_in_a_blank",
     [](_oxq_step& s) {
         // The soft binding text follows the reservation on its line. The line of the requested
         // reservation, which has none, ends in an extra blank.
         s.reservation_id = "vm.3.r";
         s.soft_binding = "(soft)";
     },
     false,
     {"     Reservation ID: vm.3.r (soft)\n", "  Requested Res. ID:  \n"}},
    {"checkpoint_file_under_its_directory",
     [](_oxq_step& s) {
         // The directory already ends in a slash, and the joined path must not get a second one.
         s.ckpt_dir = "/d/";
         s.ckpt_file = "f";
     },
     false,
     {"    Checkpoint File: /d/f\n"}},
    {"absolute_checkpoint_file_has_no_prefix",
     [](_oxq_step& s) {
         // A file name that starts with a slash is taken as it is and the directory is ignored.
         s.ckpt_dir = "/d";
         s.ckpt_file = "/a/f";
     },
     false,
     {"    Checkpoint File: /a/f\n"}},
    {"interactive_mpich_step",
     [](_oxq_step& s) {
         // The mpich mark changes the name of a parallel step, and the interactive flag adds its
         // suffix. This form has no command line and no processor minimum.
         s.step_type = 1;
         s.mpich = 1;
         s.flags = kOxqInteractive;
     },
     false,
     {"          Step Type: MPICH Parallel (Interactive)\n"},
     {"Min Processors", "Cmd:"}},
    {"no_limits_record_prints_every_limit_empty",
     [](_oxq_step&) {},
     false,
     {"    Ckpt Hard Limit: \n", "Wall Clk Soft Limit: \n"}},
    {"limits_record",
     [](_oxq_step& s) {
         // Once a limits record exists, a limit that was not set prints as unlimited instead of
         // empty. 3661 seconds are one hour, one minute and one second, and 1 << 20 bytes print as
         // 1 mb.
         s.limits = std::make_unique<_oxq_limits>();
         s.limits->wall_clock_hard = 3661;
         s.limits->data_hard = 1 << 20;
     },
     false,
     {"    Data Hard Limit: 1 mb\n", "Wall Clk Hard Limit: 01:01:01\n", "Wall Clk Soft Limit: unlimited\n"}},
    {"parallel_step_without_x_shows_no_machine_state",
     [](_oxq_step& s) {
         // Without -x the place for the state between the colons stays empty. Hosts after the
         // first get their own line with a plus sign.
         s.step_type = 1;
         s.nodes.push_back(node_on({"a", "b"}));
     },
     false,
     {"   Allocated Hosts : a::\n                   + b::\n", kDashes.c_str()}},
    {"parallel_step_with_x_shows_running",
     [](_oxq_step& s) {
         s.step_type = 1;
         s.nodes.push_back(node_on({"a"}));
     },
     true,
     {" User Space Windows: 0\n", "   Allocated Hosts : a:RUNNING:\n"}},
    {"node_without_machines",
     [](_oxq_step& s) {
         // With no hosts the line ends at the colon, without the blank that otherwise comes before
         // the first host.
         s.step_type = 1;
         s.nodes.push_back(node_on({}));
     },
     false,
     {"   Node actual     : 0\n   Allocated Hosts :\n"}},
    {"blocking_node_prints_its_total_tasks",
     [](_oxq_step& s) {
         // With blocking set, the total of tasks is printed in place of the node minimum.
         s.step_type = 1;
         s.blocking = "UNLIMITED";
         s.nodes.push_back(node_on({"a"}));
     },
     false,
     {"   Blocking        : UNLIMITED\n   Total Tasks     : 1\n"},
     {"Node minimum"}},
    {"pvm_step_hosts_have_cpu_minus_one_and_no_closing_line",
     [](_oxq_step& s) {
         // Step type 2 prints -1 after each host, where a parallel step leaves the place empty.
         s.step_type = 2;
         s.nodes.push_back(node_on({"a", "b"}));
     },
     true,
     {"   Allocated Hosts : a:RUNNING:-1\n                   + b:RUNNING:-1\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LongListing, testing::ValuesIn(kLong),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LongListingEnd, APvmStepEndsAtItsLastHostAndANullStepPrintsNothing) {
    _oxq_job job;
    _oxq_step s;
    s.job = &job;
    s.step_type = 2;
    s.nodes.push_back(node_on({"a"}));
    const std::string out = printed([&] { DisplayStepLong(4, &s, 1, nullptr); });
    // The expected line has 27 characters, so this compares the very end of the output: nothing
    // may follow the last host.
    EXPECT_EQ(out.substr(out.size() - 27), "   Allocated Hosts : a::-1\n") << out;
    // This step has no job record, and like a null step it prints nothing.
    _oxq_step orphan;
    EXPECT_EQ(printed([&] {
                  DisplayStepLong(4, nullptr, 1, nullptr);
                  DisplayStepLong(4, &orphan, 1, nullptr);
              }),
              "");
}

// A scale-across parallel step as a MAIN cluster answers a query: its cluster list in the long listing and,
// with -x, one host tree per cluster that reported machines and the line naming those that reported none.
struct ClusterMachine {
    const char* name;
    int state;  // the step's state on the machine
};

// The clusters and counts belong together by position, and the machines are one flat list split by
// the counts. Names A and B with counts 2 and 0 give the first two machines to A and none to B.
struct ScaleAcrossCase {
    const char* name;
    std::vector<const char*> clusters;
    std::vector<int> counts;
    std::vector<ClusterMachine> machines;  // cluster after cluster
    bool schedd;
    bool main = true;
    bool scale_across = true;
    int fan_out = 0;
    // Compared exactly, so additional output after the expected lines fails the case.
    std::string tail;  // from the "Cluster List" line, or from the last line that is listed, to the end
    const char* from = "       Cluster List:";
};

void PrintTo(const ScaleAcrossCase& c, std::ostream* os) {
    *os << c.name;
}

class ScaleAcrossListing : public testing::TestWithParam<ScaleAcrossCase> {
  protected:
    // Done here rather than in the test body, so the globals are reset even when an assertion ends
    // the test early.
    void TearDown() override {
        schedd_query = 0;
        query_main = 0;
    }
};

// Builds a library step with its cluster lists, turns it into a record and compares the listing
// from a given line to its end.
TEST_P(ScaleAcrossListing, ListsTheClustersAndTheirHostTrees) {
    const ScaleAcrossCase& c = GetParam();
    Step* s = Step::allocate();
    s->get_ref("test");
    s->job_type_ = Step::kJobParallel;
    if (c.scale_across) s->stepVars()->flags_ |= StepVars::kScaleAcross;
    for (const char* name : c.clusters) s->scale_across_clusters_.insert(string(name));
    for (int count : c.counts) s->scale_across_host_counts_.insert(count);
    for (const ClusterMachine& m : c.machines) {
        Step::machine_cursor_t cur = nullptr;
        s->scale_across_machines_.insert_last(new OxMachine(m.name), cur);
        // The insertion leaves the cursor at the new machine, through which the status belonging
        // to it is reached and given its state.
        AttributedList<OxMachine, Status>::attribute_at(cur)->state_ = m.state;
    }
    _oxq_job job;
    // The record is made from the library step, and the fields set below are those the listing
    // needs but this step does not supply.
    std::unique_ptr<_oxq_step> record = Create_OXQ_STEP(s, &job);
    record->job = &job;
    record->host = "vm";
    record->fan_out = c.fan_out;
    // A node without machines keeps the step's own host tree empty, so any tree in the output
    // comes from the clusters.
    record->nodes.push_back(node_on({}));
    schedd_query = c.schedd ? 1 : 0;
    query_main = c.main ? 1 : 0;
    const std::string out = printed([&] { DisplayStepLong(4, record.get(), c.schedd ? 2 : 1, nullptr); });
    const size_t from = out.find(c.from);
    ASSERT_NE(from, std::string::npos) << out;
    EXPECT_EQ(out.substr(from), c.tail);
    EXPECT_TRUE(step_all_machines.empty());
    // The record goes first, before the reference to the step it was made from is given back.
    record.reset();
    s->rel_ref("test");
}

// What the listing prints for the node added in the test. The table below builds its texts from
// it, so it must come first.
const std::string kEmptyNode =
    "Node\n----\n\n   Name            : \n   Requirements    : \n   Preferences     : \n"
    "   Node minimum    : 0\n   Node maximum    : 0\n   Node actual     : 0\n   Allocated Hosts :\n";

// Under -x the trees follow the node part, and a cluster with count 0 is named in the closing
// line. A cluster with no count at all is left out: names A and B with the single count 1 give a
// tree for A and no word about B. Off the MAIN cluster, or for a plain step, the same lists have
// no effect.
const ScaleAcrossCase kScaleAcross[] = {
    // Without -x the listing of the step ends with its clusters.
    {"two_clusters_end_at_the_list", {"A", "B"}, {2, 0}, {{"a1", 3}, {"a2", 3}}, false, true, true, 0,
     "       Cluster List: A B \n"},
    {"two_clusters_one_tree_and_the_missing_one",
     {"A", "B"},
     {2, 0},
     {{"a1", Step::RUNNING}, {"a2", Step::IDLE}},
     true, true, true, 0,
     "       Cluster List: A B \n" + std::string(80, '-') + "\n" + kEmptyNode + std::string(80, '-') +
         "\n\nJob Step Status on Allocated Hosts, from cluster A\n    a1:RUNNING\n    a2:IDLE\n"
         "\nNo hosts received from the following clusters: B\n"},
    // Each cluster's tree holds its own machines only, with the step's fan-out.
    {"two_clusters_two_trees",
     {"A", "B"},
     {3, 1},
     {{"a1", Step::RUNNING}, {"a2", Step::STARTING}, {"a3", Step::RUNNING}, {"b1", Step::RUNNING}},
     true, true, true, 1,
     "       Cluster List: A B \n" + std::string(80, '-') + "\n" + kEmptyNode + std::string(80, '-') +
         "\n\nJob Step Status on Allocated Hosts, from cluster A\n    a1:RUNNING\n    a2:starting\n    a3:RUNNING\n"
         "\nJob Step Status on Allocated Hosts, from cluster B\n    b1:RUNNING\n"},
    {"one_cluster",
     {"A"},
     {1},
     {{"a1", Step::RUNNING}},
     true, true, true, 0,
     "       Cluster List: A \n" + std::string(80, '-') + "\n" + kEmptyNode + std::string(80, '-') +
         "\n\nJob Step Status on Allocated Hosts, from cluster A\n    a1:RUNNING\n"},
    // The names and the counts go pairwise until either ends.
    {"counts_shorter_than_the_names",
     {"A", "B"},
     {1},
     {{"a1", Step::RUNNING}},
     true, true, true, 0,
     "       Cluster List: A B \n" + std::string(80, '-') + "\n" + kEmptyNode + std::string(80, '-') +
         "\n\nJob Step Status on Allocated Hosts, from cluster A\n    a1:RUNNING\n"},
    {"empty_lists", {}, {}, {}, false, true, true, 0, "       Cluster List: \n"},
    {"empty_lists_with_x", {}, {}, {}, true, true, true, 0,
     "       Cluster List: \n" + std::string(80, '-') + "\n" + kEmptyNode + std::string(80, '-') + "\n"},
    // Not on the MAIN, or not a scale-across step: no cluster list, and the step's own tree.
    {"scale_across_step_off_the_main", {"A"}, {1}, {{"a1", Step::RUNNING}}, true, false, true, 0,
     "Stripe Min Networks: False\n" + std::string(80, '-') + "\n" + kEmptyNode + std::string(80, '-') + "\n",
     "Stripe Min Networks:"},
    {"plain_step_on_the_main", {"A"}, {1}, {{"a1", Step::RUNNING}}, false, true, false, 0,
     "Stripe Min Networks: False\n" + std::string(80, '-') + "\n" + kEmptyNode + std::string(80, '-') + "\n",
     "Stripe Min Networks:"},
};

// Each case runs as its own test under the name in its row.
INSTANTIATE_TEST_SUITE_P(Cases, ScaleAcrossListing, testing::ValuesIn(kScaleAcross),
                         [](const auto& info) { return std::string(info.param.name); });

// A step record with its job record, as the category listings read them.
struct Records {
    // The step points to the job inside the same object. A copy of the whole would still point to
    // the job of the first one, so the tests use it in place.
    Records() {
        job.owner = "alice";
        job.job_name = "name!with%marks";
        job.queue_date = 1700000000;
        step.job = &job;
        step.host = "node1.example.com";
        step.job_number = 12;
        step.step_number = 3;
    }
    _oxq_job job;
    _oxq_step step;
};

// The inputs go into the step record; the two last fields are the expected values for -f and for
// -r.
struct CategoryCase {
    const char* name;
    const char* code;
    int state;
    int completion_code;
    int priority;
    int64_t image_size;
    int step_type;
    const char* f_value;
    const char* r_value;
};

void PrintTo(const CategoryCase& c, std::ostream* os) {
    *os << c.name;
}

// Dates are compared as text and identifiers may be cut, so the zone and W_option are fixed for
// every case.
class Category : public testing::TestWithParam<CategoryCase> {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        W_option = 0;
    }
};

// Translates a category code into the number the listing functions take. CheckUserFormat returns 0
// for a known code and writes the number through the pointer. An unknown code fails the test but
// still returns 0 here, as an ASSERT cannot be used in a function that returns a value.
int bit_of(const char* code) {
    int bit = 0;
    EXPECT_EQ(CheckUserFormat(code, nullptr, 0, &bit), 0) << code;
    return bit;
}

// The same record is read twice, and only the last argument changes between the formatted and the
// raw value.
TEST_P(Category, FormAndRawValues) {
    const CategoryCase& c = GetParam();
    Records r;
    r.step.state = c.state;
    r.step.completion_code = c.completion_code;
    r.step.user_priority = c.priority;
    r.step.image_size = c.image_size;
    r.step.step_type = c.step_type;
    EXPECT_EQ(std::string(category_value(r.step, bit_of(c.code), false).c_str()), c.f_value);
    EXPECT_EQ(std::string(category_value(r.step, bit_of(c.code), true).c_str()), c.r_value);
}

// The formatted values are bounded and the raw ones are not: 1500 becomes 999 and -5 becomes -1.
// Image sizes print whole up to 99999999999 and in exponent form above it. Of the states tried, 8
// alone gives a completion code, while 3 and 9 leave it empty although one is stored.
const CategoryCase kCategories[] = {
    {"completed_code_is_capped_in_f_only", "cc", 8, 1500, 50, 0, 0, "999", "1500"},
    {"running_step_has_no_code", "cc", 3, 1500, 50, 0, 0, "", ""},
    {"rejected_step_has_no_code", "cc", 9, 7, 50, 0, 0, "", ""},
    {"negative_priority_is_minus_one_in_f", "p", 0, 0, -5, 0, 0, "-1", "-5"},
    {"priority_above_the_cap", "p", 0, 0, 1200, 0, 0, "999", "1200"},
    {"huge_image_in_exponent_form", "is", 0, 0, 50, 123456789012LL, 0, "1.235e+11", "123456789012"},
    {"image_at_the_bound_stays_whole", "is", 0, 0, 50, 99999999999LL, 0, "99999999999", "99999999999"},
    {"serial_type", "jt", 0, 0, 50, 0, 0, "SER", "Serial"},
    {"parallel_type", "jt", 0, 0, 50, 0, 1, "PAR", "General Parallel"},
    {"torusline_type_is_empty", "jt", 0, 0, 50, 0, 4, "", ""},
    {"torusline_fields_of_other_steps", "TL", 0, 0, 50, 0, 0, "", ""},
    {"full_id_in_raw", "id", 0, 0, 50, 0, 0, "node1.12.3", "node1.example.com.12.3"},
    {"queue_date", "dq", 0, 0, 50, 0, 0, "11/14 22:13", "11/14/2023 22:13"},
    {"no_dispatch_time", "dd", 0, 0, 50, 0, 0, "", ""},
    {"no_machines", "nh", 0, 0, 50, 0, 0, "0", "0"},
    {"favored", "fj", 0, 0, 50, 0, 0, "No", "No"},
    {"state_code", "st", 0, 0, 50, 0, 0, "I", "I"},
};

INSTANTIATE_TEST_SUITE_P(Table, Category, testing::ValuesIn(kCategories),
                         [](const auto& info) { return std::string(info.param.name); });

// The exclamation mark separates raw fields, so one inside a value becomes %21, and the percent
// sign becomes %25 to keep the escapes unambiguous. The mark after alice is the separator before
// the completion code, which is empty for this step. The null step adds no line.
TEST(RawLine, EscapesTheSeparatorAndThePercentAndEndsWithoutSeparator) {
    Records r;
    const int cats[] = {bit_of("jn"), bit_of("o"), bit_of("cc")};
    EXPECT_EQ(printed([&] {
                  Display_R_Format(&r.step, cats, 3);
                  Display_R_Format(nullptr, cats, 3);
              }),
              "name%21with%25marks!alice!\n");
    // The percent signs that the escapes bring in are not escaped again.
    EXPECT_EQ(std::string(escape_raw_field("100%!").c_str()), "100%25%21");
}

// The owner has 17 characters and its column 11, so the normal row cuts it to a_very_long without
// a dash.
TEST(FormColumns, OwnerIsCutToItsColumnUnlessWide) {
    init_default_disp_recs();
    W_option = 0;
    Records r;
    r.job.owner = "a_very_long_owner";
    const int cats[] = {bit_of("o"), bit_of("st")};
    const std::string out = printed([&] {
        Display_F_Format(kHeader, nullptr, cats, 2);
        Display_F_Format(kSeparator, nullptr, cats, 2);
        Display_F_Format(kRow, &r.step, cats, 2);
        W_option = 1;
        // Measuring prints nothing itself but widens the column to this entry, and the row after
        // it then shows the whole owner. It has to come before the rows it is meant for.
        Display_F_Format(kMeasure, &r.step, cats, 2);
        Display_F_Format(kRow, &r.step, cats, 2);
        W_option = 0;
    });
    EXPECT_EQ(out,
              "Owner       ST\n"
              "----------- --\n"
              "a_very_long I \n"
              "a_very_long_owner I \n");
    // The measured width stays in the global column records, so the defaults are restored for
    // later tests.
    init_default_disp_recs();
}

// A reservation id, the width it has to fit, and what is left of it.
struct RidCase {
    const char* id;
    int width;
    const char* cut;
};

void PrintTo(const RidCase& c, std::ostream* os) {
    *os << c.id << " in " << c.width;
}

class ReservationId : public testing::TestWithParam<RidCase> {};

TEST_P(ReservationId, FitsTheColumn) {
    const RidCase& c = GetParam();
    EXPECT_EQ(std::string(trunc_reservation_id(c.id, c.width).c_str()), c.cut);
}

// An id of 22 characters fits 24 and keeps its domain; one of 30 loses it. If that is not enough
// the host is cut: 18 characters, a dash and .12.r make 24. With a one-letter host the number is
// cut instead. Width 0 means no limit.
const RidCase kRids[] = {
    {"node1.example.com.12.r", 24, "node1.example.com.12.r"},
    {"node1.cluster.example.com.12.r", 24, "node1.12.r"},
    {"averyveryverylonghostname.example.com.12.r", 24, "averyveryverylongh-.12.r"},
    {"averyveryverylonghostname.example.com.12.r", 0, "averyveryverylonghostname.example.com.12.r"},
    {"h.123456789012345678901234567.r", 24, "h.123456789012345678901-"},
    {"", 24, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReservationId, testing::ValuesIn(kRids));

// The soft limit is lowered to the hard one in place, through the pointer.
TEST(Limits, TheSoftLimitIsNeverAboveTheHardOne) {
    int64_t hard = 100, soft = 200;
    AdjustSoftLimit64(&hard, &soft);
    EXPECT_EQ(soft, 100);
    // A hard limit of -1 stands for none, so it must not pull the soft limit down as a plain
    // comparison would.
    hard = -1, soft = 200;
    AdjustSoftLimit64(&hard, &soft);
    EXPECT_EQ(soft, 200);
    // The other way round, a soft limit of -1 counts as above any hard limit and becomes 10,
    // although it is the smaller number.
    int h = 10, s = -1;
    AdjustSoftLimit32(&h, &s);
    EXPECT_EQ(s, 10);
}

}  // namespace
