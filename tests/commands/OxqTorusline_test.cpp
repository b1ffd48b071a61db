// oxq's machine-family output: the -b form's rows, the TL, PT, TB and TS categories and the long listing's
// machine-family block, over steps whose Torusline allocation is set here; and that allocation on the stream.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/Oxq.h"
#include "commands/OxqCategory.h"
#include "commands/OxqDisplay.h"
#include "commands/OxqListing.h"
#include "commands/OxqLong.h"
#include "commands/OxqRecords.h"
#include "job/ContextList.h"
#include "job/FieldCodes.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/Printer.h"
#include "stream/OxStream.h"
#include "torusline/TlTypes.h"

namespace {

using namespace oxq;

// The printer is installed and capture begins before the work runs, so the returned string holds
// what the work wrote to stderr and nothing from earlier. gtest allows one stderr capture at a
// time, so calls must not nest: the work passed in must not itself call printed() or list().
std::string printed(const std::function<void()>& work) {
    Printer::setDefPrinter(new Printer(new PrinterToStderr, 1));
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// A step's allocation as the central manager records it.
struct Allocation {
    const char* partition = nullptr;  // null: the step holds no partition
    int size = 0;
    int job_state = TL_JOB_IDLE;
    int partition_state = TL_PARTITION_FREE;
};

// A null name leaves the step as Step::allocate() made it, while an empty name still counts as a
// partition: {"", 0, ...} sets the count to 1 with no name. The tests rely on that difference. The
// partition count is always 1 here, never more.
void allocate(Step* s, const Allocation& a) {
    if (!a.partition) return;
    s->tl_partition_count_ = 1;
    s->tl_partition_id_ = a.partition;
    s->tl_size_ = a.size;
    s->tl_job_state_ = a.job_state;
    s->tl_partition_state_ = a.partition_state;
}

// Builds jobs in memory and lists them. The display code keeps its settings in globals, so SetUp
// puts them in a known state before a test and TearDown undoes what a test may have left behind.
class FamilyAnswer : public testing::Test {
  protected:
    void SetUp() override {
        // Submit times are expected as literal text, so the zone is pinned; tzset() makes the C
        // library pick up the new TZ value.
        setenv("TZ", "UTC", 1);
        tzset();
        // Column widths live in shared records that a listing under W_option can widen, so they go
        // back to their defaults first.
        init_default_disp_recs();
        first_trip = 1;
        query_all_jobs = 1;
        W_option = 0;
    }
    void TearDown() override {
        // Gives back the reference job() took under the same tag.
        for (Job* j : jobs_) j->rel_ref("test");
        query_status_lines.clear();
        W_option = 0;
    }
    // An aggregate, so a test writes just the leading fields it needs: {Step::HOLD} is a held
    // Torusline step with no partition and a priority of 0.
    struct StepSpec {
        int state;
        int job_type = Step::kJobTorusline;
        Allocation allocation = {};
        int sysprio = 0;
    };
    // Steps are numbered from 0 in the order given, so the second entry of job("fe", 1, ...) is
    // listed as fe.1.1. The fixture keeps a reference to the job until TearDown.
    void job(const char* host, int number, const char* owner, std::vector<StepSpec> steps) {
        Job* j = Job::allocate();
        j->get_ref("test");
        j->setId(host, number);
        // 1700000000 is 22:13:20 UTC on 14 November 2023, and a job's number adds that many
        // minutes: job 1 shows 11/14 22:14 and job 3 shows 11/14 22:16.
        j->queue_date_ = 1700000000 + 60 * number;
        j->credential()->owner_ = owner;
        int n = 0;
        for (const StepSpec& spec : steps) {
            Step* s = Step::allocate();
            s->number_ = n++;
            // Both state fields get the same value, so a test's outcome does not depend on which
            // of them the display code reads.
            s->state_ = s->query_state_ = spec.state;
            s->job_type_ = spec.job_type;
            s->last_sysprio_ = spec.sysprio;
            allocate(s, spec.allocation);
            j->stepList().addStep(s);
        }
        jobs_.push_back(j);
    }
    // Needs at least one job, since jobs_[0] is passed directly. The callback supplies the rest:
    // the index is incremented before use, so with two jobs the first call returns jobs_[1] and
    // the next returns null, which ends the list. The index starts afresh with every call, so a
    // test can list the same jobs twice.
    std::string list() {
        size_t at = 0;
        return printed([&] {
            DisplayJobInfo(
                jobs_[0], static_cast<int>(jobs_.size()),
                [&] { return ++at < jobs_.size() ? jobs_[at] : nullptr; }, nullptr, 0, kModeStandard,
                kFlagsMachineFamily);
        });
    }
    std::vector<Job*> jobs_;
};

const char* const kFamilyHeader =
    "Id                       Owner      Submitted   OX TL PT Partition        Size  \n"
    "________________________ __________ ___________ __ __ __ ________________ ______\n";

// A running step shows its allocation; an idle one (even holding a partition from its solution), a step
// without a partition and a held step without one show empty columns; other job types are passed over but
// counted; a partition without a name shows its states and its size of 0.
TEST_F(FamilyAnswer, RowsShowTheAllocationOfStepsPastIdleThatHoldAPartition) {
    // Six steps go in and four rows come out: the serial step and the parallel one get no row, yet
    // the totals line counts them, as one of the 2 waiting and one of the 2 running.
    job("fe", 1, "alice",
        {{Step::RUNNING, Step::kJobTorusline, {"OX26122923150101", 1024, TL_JOB_RUNNING, TL_PARTITION_READY}},
         {Step::IDLE, Step::kJobTorusline, {"P1", 512, TL_JOB_IDLE, TL_PARTITION_READY}, 5},
         {Step::IDLE, Step::kJobSerial}});
    job("fe", 2, "bob",
        {{Step::STARTING, Step::kJobTorusline, {"", 0, TL_JOB_STARTING, TL_PARTITION_CONFIGURING}},
         {Step::HOLD},
         {Step::RUNNING, Step::kJobParallel, {"P9", 2048, TL_JOB_RUNNING, TL_PARTITION_READY}}});
    // Rows are not in job order: the running and starting steps come first, then the idle step
    // with priority 5, then the held one with priority 0.
    EXPECT_EQ(list(), std::string(kFamilyHeader) +
                          "fe.1.0                   alice      11/14 22:14 R  RU RE OX26122923150101 1024  \n"
                          "fe.2.0                   bob        11/14 22:15 ST ST CO                  0     \n"
                          "fe.1.1                   alice      11/14 22:14 I                               \n"
                          "fe.2.1                   bob        11/14 22:15 H                               \n"
                          "\n"
                          "6 job step(s) in queue, 2 waiting, 1 pending, 2 running, 1 held, 0 preempted\n");
}

// The Partition column is at least 16 wide: a longer name prints whole, and under -W the column grows to the
// longest name of the answer so that the rows line up.
TEST_F(FamilyAnswer, ALongPartitionNamePrintsWholeAndWidensTheColumnUnderW) {
    const char* name = "a-partition-name-of-28-chars";
    job("fe", 3, "carol",
        {{Step::RUNNING, Step::kJobTorusline, {name, 32, TL_JOB_RUNNING, TL_PARTITION_READY}},
         {Step::RUNNING, Step::kJobTorusline, {"P2", 64, TL_JOB_RUNNING, TL_PARTITION_BUSY}}});
    const std::string plain = list();
    // Without W_option the 28-character name pushes its own size to the right, while P2 is still
    // padded to 16. The two rows are searched for separately because they do not line up.
    EXPECT_NE(plain.find("R  RU RE a-partition-name-of-28-chars 32    \n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("R  RU BU P2               64    \n"), std::string::npos) << plain;

    // The second listing needs a fresh start: default widths, the header due again and no status
    // lines kept from the first. Without this the exact comparison below would depend on what the
    // first listing left in the globals.
    init_default_disp_recs();
    first_trip = 1;
    W_option = 1;
    query_status_lines.clear();
    EXPECT_EQ(list(),
              "Id                       Owner      Submitted   OX TL PT Partition                    Size  \n"
              "________________________ __________ ___________ __ __ __ ____________________________ ______\n"
              "fe.3.0                   carol      11/14 22:16 R  RU RE a-partition-name-of-28-chars 32    \n"
              "fe.3.1                   carol      11/14 22:16 R  RU BU P2                           64    \n"
              "\n"
              "2 job step(s) in queue, 0 waiting, 0 pending, 2 running, 0 held, 0 preempted\n");
}

// The four categories in -f and -r: values only for a Torusline step, TL and PT only while it holds a
// partition, TS only for a size other than 0.
struct CategoryCase {
    // Becomes part of the gtest test name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    int job_type;
    Allocation allocation;
    const char* tl;
    const char* pt;
    const char* tb;
    const char* ts;
};

// gtest finds this through the argument's namespace and prints the case's name in messages instead
// of the raw bytes of the struct.
void PrintTo(const CategoryCase& c, std::ostream* os) {
    *os << c.name;
}

class FamilyCategory : public testing::TestWithParam<CategoryCase> {};

// Turns a category code into the number the display calls take. It uses EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value; after a failure the test
// carries on with whatever bit holds.
int bit_of(const char* code) {
    int bit = 0;
    EXPECT_EQ(CheckUserFormat(code, nullptr, 0, &bit), 0) << code;
    return bit;
}

TEST_P(FamilyCategory, FormAndRawValues) {
    const CategoryCase& c = GetParam();
    Step* s = Step::allocate();
    s->get_ref("test");
    s->job_type_ = c.job_type;
    s->state_ = s->query_state_ = Step::IDLE;
    allocate(s, c.allocation);
    // Declared before the record that is built from it, so it is destroyed after it.
    _oxq_job job;
    job.owner = "alice";
    std::unique_ptr<_oxq_step> record = Create_OXQ_STEP(s, &job);
    ASSERT_TRUE(record);
    const std::pair<const char*, const char*> expected[] = {
        {"TL", c.tl}, {"PT", c.pt}, {"TB", c.tb}, {"TS", c.ts}};
    // Each category is asked for twice, with the last argument false and then true, and must give
    // the same text both times.
    for (const auto& [code, value] : expected) {
        EXPECT_EQ(std::string(category_value(*record, bit_of(code), false).c_str()), value) << code;
        EXPECT_EQ(std::string(category_value(*record, bit_of(code), true).c_str()), value) << code;
    }
    record.reset();
    s->rel_ref("test");
}

// The second case has a complete allocation but a serial job type, so the job type alone empties
// all four values. The empty partition still shows its states, ID and FR, while its size of 0
// prints as nothing. State codes outside the known range, 99 and -1, give NA and leave the name
// and size alone.
const CategoryCase kCategories[] = {
    {"allocated",
     Step::kJobTorusline,
     {"P1", 1024, TL_JOB_RUNNING, TL_PARTITION_READY},
     "RU",
     "RE",
     "P1",
     "1024"},
    {"non_torusline_step_with_the_fields_set",
     Step::kJobSerial,
     {"P1", 1024, TL_JOB_RUNNING, TL_PARTITION_READY},
     "",
     "",
     "",
     ""},
    {"no_partition", Step::kJobTorusline, {}, "", "", "", ""},
    {"empty_partition", Step::kJobTorusline, {"", 0, TL_JOB_IDLE, TL_PARTITION_FREE}, "ID", "FR", "", ""},
    {"state_codes_out_of_range", Step::kJobTorusline, {"P3", 16, 99, -1}, "NA", "NA", "P3", "16"},
};

INSTANTIATE_TEST_SUITE_P(Table, FamilyCategory, testing::ValuesIn(kCategories),
                         [](const auto& info) { return std::string(info.param.name); });

// -f widens TB to the longest partition name under -W and cuts nothing without it (its record is 16 wide).
TEST(FamilyCategoryColumns, PartitionNameIsCutToItsColumnUnlessWide) {
    // This test has no fixture, so it sets and restores the shared widths and W_option itself.
    init_default_disp_recs();
    W_option = 0;
    Step* s = Step::allocate();
    s->get_ref("test");
    s->job_type_ = Step::kJobTorusline;
    s->state_ = s->query_state_ = Step::RUNNING;
    allocate(s, {"a-partition-name-of-28-chars", 32, TL_JOB_RUNNING, TL_PARTITION_READY});
    _oxq_job job;
    job.owner = "alice";
    std::unique_ptr<_oxq_step> record = Create_OXQ_STEP(s, &job);
    // Columns come out in the order of this array, so TB and TS precede TL and PT in the header
    // and in the rows.
    const int cats[] = {bit_of("TB"), bit_of("TS"), bit_of("TL"), bit_of("PT")};
    // The first row is printed at the default width, where the name is cut to its first 16
    // characters, a-partition-name. The measuring pass prints nothing but widens the column to 28,
    // so the second row shows the whole name. The header is not printed again and keeps its 16
    // dashes.
    const std::string out = printed([&] {
        Display_F_Format(kHeader, nullptr, cats, 4);
        Display_F_Format(kSeparator, nullptr, cats, 4);
        Display_F_Format(kRow, record.get(), cats, 4);
        W_option = 1;
        Display_F_Format(kMeasure, record.get(), cats, 4);
        Display_F_Format(kRow, record.get(), cats, 4);
        W_option = 0;
    });
    EXPECT_EQ(out,
              "Partition        Size   TL PT\n"
              "---------------- ------ -- --\n"
              "a-partition-name 32     RU RE\n"
              "a-partition-name-of-28-chars 32     RU RE\n");
    // The raw form puts ! between values and neither pads nor cuts them.
    EXPECT_EQ(printed([&] { Display_R_Format(record.get(), cats, 4); }),
              "a-partition-name-of-28-chars!32!RU!RE\n");
    // The measuring pass left the partition column at 28; later tests expect the default.
    init_default_disp_recs();
    record.reset();
    s->rel_ref("test");
}

// The long listing's machine-family block, whole, for a step with an allocation and for one without.
struct BlockCase {
    const char* name;
    // Fills in the step before the record is made from it; changes made later might not reach the
    // output.
    std::function<void(Step&)> shape;
    const char* block;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class FamilyBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(FamilyBlock, PrintsTheRequestAndTheAllocation) {
    const BlockCase& c = GetParam();
    Step* s = Step::allocate();
    s->get_ref("test");
    s->job_type_ = Step::kJobTorusline;
    c.shape(*s);
    _oxq_job job;
    job.owner = "alice";
    std::unique_ptr<_oxq_step> record = Create_OXQ_STEP(s, &job);
    // The step belongs to no job here, so the host is filled in by hand.
    record->host = "fe";
    const std::string out = printed([&] { DisplayStepLong(4, record.get(), 1, nullptr); });
    // The block is cut out between two labels of the full listing. If the first is missing, the
    // ASSERT stops the test before substr() could throw; if the Node Usage label is missing,
    // substr() runs to the end of the text and the comparison fails showing all of it.
    const size_t from = out.find("     Size Requested:");
    const size_t to = out.find("      Allocated Host:");
    ASSERT_NE(from, std::string::npos) << out;
    EXPECT_EQ(out.substr(from, out.find("         Node Usage:") - from), c.block);
    EXPECT_EQ(to, std::string::npos) << "a Torusline step has no allocated host line";
    record.reset();
    s->rel_ref("test");
}

const BlockCase kBlocks[] = {
    {"allocated",
     [](Step& s) {
         // The request lives in the StepVars and the allocation in the Step itself, under partly
         // the same names: v->tl_size_ feeds Size Requested, s.tl_size_ feeds Size Allocated. The
         // requested shape and partition are not set and print blank, and Rotate is True without
         // being set here.
         StepVars* v = s.stepVars();
         v->tl_size_ = 1024;
         v->tl_connection_ = TL_PREFER_TORUS;
         v->tl_partition_type_ = TL_HPC;
         v->tl_requirements_ = "(Memory >= 512)";
         s.state_ = s.query_state_ = Step::RUNNING;
         allocate(&s, {"OX26122923150101", 1024, TL_JOB_RUNNING, TL_PARTITION_READY});
         // Printed as X, Y and Z joined by x, here 1x1x2.
         s.tl_shape_x_ = 1, s.tl_shape_y_ = 1, s.tl_shape_z_ = 2;
         s.tl_connection_ = TL_TORUS;
         s.tl_job_id_ = 17;
         // The lists print joined by commas in the order of insertion.
         s.tl_bps_.insert("R000");
         s.tl_bps_.insert("R001");
         s.tl_ionodes_.insert("N00-J00");
         s.tl_ionodes_.insert("N04-J00");
         s.tl_error_text_ = "none";
     },
     "     Size Requested: 1024\n"
     "     Size Allocated: 1024\n"
     "    Shape Requested: \n"
     "    Shape Allocated: 1x1x2\n"
     "   Wiring Requested: PREFER TORUS\n"
     "   Wiring Allocated: TORUS\n"
     "             Rotate: True\n"
     "  Torus Line Status: RUNNING\n"
     "  Torus Line Job Id: 17\n"
     "Partition Requested: \n"
     "Partition Allocated: OX26122923150101\n"
     "  TL Partition Type: HPC\n"
     " TL Partition State: READY\n"
     "Base Partition List: R000,R001\n"
     "     IONodes Per BP: N00-J00,N04-J00\n"
     "    TL Requirements: (Memory >= 512)\n"
     "         Error Text: none\n"},
    // An idle step: no allocation, an unknown requested wiring, a requested shape whose X is 0, no rotation.
    {"idle_without_a_partition",
     [](Step& s) {
         StepVars* v = s.stepVars();
         v->tl_connection_ = 2;
         // An X of 0 blanks the whole requested shape, even though Y and Z are 4.
         v->tl_shape_x_ = 0, v->tl_shape_y_ = 4, v->tl_shape_z_ = 4;
         v->tl_partition_ = "P1";
         v->tl_partition_type_ = TL_HTC_VN;
         v->flags_ &= ~StepVars::kTlRotate;
         // A control-system job id of 0 prints as blank.
         s.tl_job_id_ = 0;
         // The same unknown wiring code as in the request, but with no partition the allocated
         // line stays blank rather than saying Unknown. The status line, by contrast, prints IDLE
         // even without a partition.
         s.tl_connection_ = 2;
     },
     "     Size Requested: \n"
     "     Size Allocated: \n"
     "    Shape Requested: \n"
     "    Shape Allocated: \n"
     "   Wiring Requested: Unknown\n"
     "   Wiring Allocated: \n"
     "             Rotate: False\n"
     "  Torus Line Status: IDLE\n"
     "  Torus Line Job Id: \n"
     "Partition Requested: P1\n"
     "Partition Allocated: \n"
     "  TL Partition Type: HTC_VN\n"
     " TL Partition State: \n"
     "Base Partition List: \n"
     "     IONodes Per BP: \n"
     "    TL Requirements: \n"
     "         Error Text: \n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FamilyBlock, testing::ValuesIn(kBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

// The allocation travels with the step, in the full form and in the fast path; a -b query asks for what the
// rows print, and a plain one does not.
TEST(FamilyStream, TheAllocationSurvivesBothFormsAndMinusBAsksForIt) {
    // Both encodings must carry the same fields, so one set of checks runs over each.
    for (bool fast : {false, true}) {
        Step* s = Step::allocate();
        s->job_type_ = Step::kJobTorusline;
        allocate(s, {"OX26122923150101", 2048, TL_JOB_RUNNING, TL_PARTITION_READY});
        s->tl_shape_x_ = 1, s->tl_shape_y_ = 2, s->tl_shape_z_ = 2;
        s->tl_connection_ = TL_MESH;
        s->tl_job_id_ = 9;
        s->tl_partition_type_ = TL_HTC_SMP;
        s->tl_bps_.insert("R000");
        s->tl_ionodes_.insert("N04-J00");
        s->tl_error_text_ = "boot failed";
        ContextList<Step> sent;
        sent.insert_last(s);
        OxMemoryStream w;
        // The same route call writes to w here and reads from r below; the stream decides the
        // direction. Both sides must use the same form, or the bytes would be read by the wrong
        // rules.
        ASSERT_TRUE(fast ? sent.routeFastPath(w) : sent.route(w));
        // Ends the record before its bytes are handed to the reading stream.
        w.endofrecord(TRUE);
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        ContextList<Step> received;
        ASSERT_TRUE(fast ? received.routeFastPath(r) : received.route(r)) << fast;
        ASSERT_EQ(received.count(), 1);
        Step* back = received.list().head()->elem;
        EXPECT_EQ(back->tl_partition_count_, 1);
        EXPECT_EQ(std::string(back->tl_partition_id_.c_str()), "OX26122923150101");
        EXPECT_EQ(back->tl_size_, 2048);
        // Packs the three sizes into one number, 1, 2 and 2 giving 122, so a lost or misplaced
        // dimension shows up in a single check.
        EXPECT_EQ(back->tl_shape_x_ * 100 + back->tl_shape_y_ * 10 + back->tl_shape_z_, 122);
        EXPECT_EQ(back->tl_connection_, TL_MESH);
        EXPECT_EQ(back->tl_job_state_, TL_JOB_RUNNING);
        EXPECT_EQ(back->tl_job_id_, 9);
        EXPECT_EQ(back->tl_partition_state_, TL_PARTITION_READY);
        EXPECT_EQ(back->tl_partition_type_, TL_HTC_SMP);
        // The size is asserted first because the next line indexes element 0.
        ASSERT_EQ(back->tl_bps_.size(), 1);
        EXPECT_EQ(std::string(back->tl_bps_[0].c_str()), "R000");
        ASSERT_EQ(back->tl_ionodes_.size(), 1);
        EXPECT_EQ(std::string(back->tl_ionodes_[0].c_str()), "N04-J00");
        EXPECT_EQ(std::string(back->tl_error_text_.c_str()), "boot failed");
        // Giving the partition back forgets the allocation but not the control-system job.
        back->resetTlStepData();
        EXPECT_EQ(back->tl_partition_count_, 0);
        EXPECT_TRUE(back->tl_partition_id_.empty());
        EXPECT_EQ(back->tl_bps_.size(), 0);
        EXPECT_EQ(back->tl_job_id_, 9);
    }
    auto holds = [](const Vector<int>& codes, int code) {
        for (int i = 0; i < codes.size(); ++i)
            if (codes[i] == code) return true;
        return false;
    };
    // The two lists differ in the last argument, which asks for the machine-family fields.
    Vector<int> plain, family;
    add_standard_specifications(plain, false);
    add_standard_specifications(family, false, true);
    // These five are the fields allocate() sets, and the TL, PT, Partition and Size columns are
    // drawn from them. If one were left out of the family query, the rows could not show the
    // allocation.
    for (int code : {kSpecStepTlJobState, kSpecStepTlPartitionId, kSpecStepTlPartitionCount,
                     kSpecStepTlPartitionState, kSpecStepTlSize}) {
        EXPECT_FALSE(holds(plain, code)) << code;
        EXPECT_TRUE(holds(family, code)) << code;
    }
}

}  // namespace
