// A machine's fit checks: a step's REQUIREMENTS and a requested machine type, evaluated against the machine.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "cm/CmTestConfig.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "fakes/SampleMachine.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "machine/Reservation.h"

namespace {

// The sample machine (x86_64, 16384 MB, 8 cpus) with two features, one holding a quote.
class FitMachine {
  public:
    // Gives the three sources a requirement can draw on something to find: the machine its
    // attributes and features, the step its name, and the job, reached through the step, its own.
    FitMachine() {
        fill_sample_machine(machine);
        Vector<string> features;
        features.insert("gpu");
        features.insert("odd\"name");
        machine.set_feature_list(features);
        step.name_ = "run";
        job.name_ = "nightly";
        step.setJob(&job);
    }
    // Undoes the link to the job while both members still exist.
    ~FitMachine() { step.setJob(nullptr); }

    // The step's first node asks for requirements; a step without nodes when null.
    void require(const char* requirements) {
        if (!requirements) return;
        auto* node = new Node();
        // Only the text is set on the node. It is evaluated when checkStepRequirements is called,
        // so a malformed one is stored here without complaint.
        node->requirements_ = requirements;
        step.nodes().insert_last(node);
    }

    cmMachine machine{""};
    Job job;
    cmStep step{"fit.1.0"};
};

struct RequirementCase {
    const char* name;
    const char* requirements;  // null: the step has no node
    // The cases use three results: 0 when the requirements hold or there are none, -9 when they
    // evaluate to false, and -8 when they give no yes or no answer.
    int expected;
};

// gtest finds this by argument lookup and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const RequirementCase& c, std::ostream* os) {
    *os << c.name;
}

// Carries no state; each case builds its own FitMachine, so nodes added for one case do not reach
// the next.
class StepRequirements : public ::testing::TestWithParam<RequirementCase> {};

TEST_P(StepRequirements, AnswerFromTheMachineStepAndJob) {
    const RequirementCase& c = GetParam();
    FitMachine f;
    f.require(c.requirements);
    EXPECT_EQ(f.machine.checkStepRequirements(&f.step), c.expected);
}

// An unknown variable leads to -8 only if the result depends on it: in UndefinedButDecided the
// second term is true on the 8 cpu machine and settles the "or". A bare (Arch) is a string rather
// than a truth value, hence -8.
const RequirementCase kRequirementCases[] = {
    {"NoNode", nullptr, 0},
    {"EmptyText", "", 0},
    {"MachineTrue", "(Arch == \"x86_64\") && (Memory >= 8192)", 0},
    {"MachineFalse", "(Memory >= 999999)", -9},
    {"FeatureListMember", "(Feature == \"gpu\")", 0},
    {"StepVariable", "(StepName == \"run\")", 0},
    {"JobVariable", "(JobName == \"nightly\")", 0},
    {"JobVariableFalse", "(JobName == \"daily\")", -9},
    {"UnknownVariable", "(NoSuchThing == 1)", -8},
    {"UndefinedButDecided", "(NoSuchThing == 1) || (Cpus == 8)", 0},
    {"NotBoolean", "(Arch)", -8},
    {"Malformed", "(Arch ==", -8},
};

// The case name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StepRequirements, ::testing::ValuesIn(kRequirementCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FeatureCase {
    const char* name;
    const char* feature;
    int expected;
};

void PrintTo(const FeatureCase& c, std::ostream* os) {
    *os << c.name;
}

class MachineType : public ::testing::TestWithParam<FeatureCase> {};

// The feature is placed as a quoted literal into a comparison with Feature, so quotes and
// backslashes in it have to be escaped to remain part of the name.
TEST_P(MachineType, FeatureIsOneStringLiteral) {
    const FeatureCase& c = GetParam();
    FitMachine f;
    EXPECT_EQ(f.machine.checkMachineTypeRequirements(c.feature), c.expected);
}

// The difference between -9 and -8 matters here. A stray quote or a closing backslash must still
// leave an expression that parses and merely finds no such feature, giving -9; broken text would
// give -8, as in the Malformed case above.
const FeatureCase kFeatureCases[] = {
    {"Empty", "", 0},
    {"Present", "gpu", 0},
    {"Absent", "fpga", -9},
    {"CaseMatters", "GPU", -9},
    {"QuoteInName", "odd\"name", 0},
    // Texts that would end the literal early and add terms of their own, were they not quoted.
    {"InjectedOr", "fpga\")) || ((1 == 1", -9},
    {"InjectedEnd", "fpga\"", -9},
    {"TrailingBackslash", "fpga\\", -9},
    {"EscapedQuote", "gpu\\\"", -9},
};

INSTANTIATE_TEST_SUITE_P(Cases, MachineType, ::testing::ValuesIn(kFeatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The image test of both policies: swap alone under the default algorithm (which refuses mandatory large
// pages), swap and free real memory (and large pages when the step uses them) under
// free_paging_space_plus_free_real_memory. Swap 1000 KB, free real memory 2 MB, 4 free pages of 256 KB.
struct ImageCase {
    const char* name;
    bool plusReal;
    int largePage;  // 1 Y, 2 M, 3 N
    // Kept in KB, the unit in which the refusal texts report every amount.
    int64_t imageKb;
    const char* refusal;  // the start of the text, "" when it fits
};
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}
class ImageSize : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageSize, FitsAsTheAlgorithmCounts) {
    const ImageCase& c = GetParam();
    FitMachine f;
    // The setters take different units: swap in KB, real memory in MB and page size in bytes. In
    // KB this makes 1000 of swap, 2 * 1024 = 2048 of real memory and 4 * 256 = 1024 of large
    // pages.
    f.machine.set_swap_space(1000);
    f.machine.set_free_real_memory(2);
    f.machine.set_large_page_size(256 * 1024);
    f.machine.set_large_page_free(4);
    f.step.stepVars()->image_size_ = c.imageKb;
    f.step.stepVars()->large_page_ = c.largePage;
    const string refusal = f.machine.imageSizeRefusal(&f.step, c.plusReal);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An empty expectation matches any text, which is why the next check is needed to tell a fit
    // from a refusal.
    EXPECT_EQ(std::string(refusal.c_str()).rfind(c.refusal, 0), 0u) << refusal.c_str();
    EXPECT_EQ(refusal.empty(), *c.refusal == 0) << refusal.c_str();
}

// Sizes come in pairs around each limit, the last that fits and one KB more: 1000 for swap alone,
// 1000 + 2048 = 3048 with real memory, 3048 + 1024 = 4072 with optional large pages, and 1024 for
// mandatory ones, which count large pages alone.
const ImageCase kImageCases[] = {
    {"SwapHoldsIt", false, 3, 1000, ""},
    {"SwapTooSmall", false, 3, 1001,
     "Swap space (1000 KB) of  does not meet image_size requirement (1001 KB)"},
    {"MandatoryLargePagesNeedTheOtherAlgorithm", false, 2, 1,
     "Step fit.1.0 has specified large_page = M. Machine"},
    {"SwapAndRealMemory", true, 3, 3048, ""},
    {"SwapAndRealMemoryTooSmall", true, 3, 3049,
     "Sum of swap space (1000 KB), and free real memory (2048 KB) of machine  is less than image_size"},
    {"LargePagesToo", true, 1, 4072, ""},
    {"LargePagesTooSmall", true, 1, 4073,
     "Sum of swap space (1000 KB), free real memory (2048 KB), and free Large Page memory (1024 KB)"},
    {"MandatoryLargePagesAlone", true, 2, 1024, ""},
    {"MandatoryLargePagesTooFew", true, 2, 1025,
     "Step fit.1.0 has specified large_page = M. The free Large Page memory (1024 KB)"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ImageSize, ::testing::ValuesIn(kImageCases),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(MachineFit, RequirementTextIsLogged) {
    // Set up ahead of the checks so that it sees their output, with D_NEGOTIATE among the captured
    // flags.
    ScopedCapture capture(D_ALWAYS | D_NEGOTIATE);
    FitMachine f;
    f.require("(Cpus >= 4)");
    EXPECT_EQ(f.machine.checkStepRequirements(&f.step), 0);
    EXPECT_EQ(f.machine.checkMachineTypeRequirements("a\"b"), -9);
    // The step's own parentheses are kept and another pair is put around them. The machine type
    // check logs in the same form, with the quote in a"b preceded by a backslash.
    EXPECT_EQ(lines_with(capture.sink(), "requirement str REQUIREMENTS = ((Cpus >= 4)) \n").size(), 1u);
    EXPECT_EQ(
        lines_with(capture.sink(), "requirement str REQUIREMENTS = ((Feature == \"a\\\"b\")) \n").size(), 1u);
}

struct OccurrenceCase {
    const char* id;
    const char* reservation;
};

// The number goes only when the id ends in ".r." followed by digits. So ".r.10" becomes ".r",
// while "12.3" has no "r" before it, and ".r.x" and ".r." have no number after it. Dots in the
// host name make no difference.
TEST(ReservationIds, OccurrenceNumbersAreCut) {
    const OccurrenceCase cases[] = {
        {"node1.12.r.3", "node1.12.r"},
        {"node1.example.com.12.r.10", "node1.example.com.12.r"},
        {"node1.12.r", "node1.12.r"},
        {"node1.12.3", "node1.12.3"},  // a step id, not an occurrence
        {"node1.12.r.x", "node1.12.r.x"},
        {"node1.12.r.", "node1.12.r."},
        {"", ""},
    };
    for (const OccurrenceCase& c : cases) EXPECT_EQ(cut_occurrence_id(c.id), string(c.reservation)) << c.id;
}

// Steps placed on the machine, bound to reservations or to none.
class BoundSteps : public ::testing::Test {
  protected:
    // One step is bound to occurrence 3 of a reservation and the other to none, so a count of 1
    // shows that the unbound step is passed over.
    BoundSteps() {
        bound.reservation_id_ = "node1.12.r.3";
        for (cmStep* s : {&unbound, &bound}) {
            // The step is located first and then inserted, the order the path list is used in
            // here; the destructor pairs locate_value with delete_element in the same way.
            machine.assignedPath.locate_value(s);
            machine.assignedPath.insert_element(s);
        }
    }
    // The steps are declared after the machine and so are destroyed before it. Taking them off its
    // list first keeps the machine from holding pointers to steps that are gone. delete_element
    // takes no argument: it removes what locate_value has just found.
    ~BoundSteps() override {
        for (cmStep* s : {&unbound, &bound})
            if (machine.assignedPath.locate_value(s)) machine.assignedPath.delete_element();
    }

    // Declared first, so capturing starts before the machine and steps are built and ends after
    // they are gone.
    ScopedCapture capture{D_ALWAYS | D_RESERVATION};
    cmMachine machine{"bound.test"};
    cmStep unbound{"node1.5.0"};
    cmStep bound{"node1.6.0"};
};

// Both ids are reduced to the reservation before they are compared: asking for "node1.12.r.7"
// finds the step bound to "node1.12.r.3". The log names the occurrence the step is bound to, not
// the one asked for, so the two calls write the same line twice.
TEST_F(BoundSteps, AnyOccurrenceOfTheReservationMatches) {
    EXPECT_EQ(machine.runningBoundSteps("node1.12.r"), 1);
    EXPECT_EQ(machine.runningBoundSteps("node1.12.r.7"), 1);
    EXPECT_EQ(lines_with(capture.sink(),
                         "RES: cmMachine::runningBoundSteps: Step node1.6.0 bound to node1.12.r.3 is "
                         "running on machine bound.test.\n")
                  .size(),
              2u);
    // The machine has steps, but none for this reservation; the log line checked below reports
    // that by name.
    EXPECT_EQ(machine.runningBoundSteps("node1.13.r"), 0);
    EXPECT_EQ(machine.runningBoundSteps(""), 0);
    EXPECT_EQ(
        lines_with(capture.sink(), "No steps bound to node1.13.r is running on machine bound.test.\n").size(),
        1u);
}

// A machine with nothing placed on it also answers 0, but logs a different line from one whose
// steps belong to other reservations.
TEST(MachineFit, NoPlacedStepsRunNoBoundSteps) {
    ScopedCapture capture(D_ALWAYS | D_RESERVATION);
    cmMachine machine("empty.test");
    EXPECT_EQ(machine.runningBoundSteps("node1.12.r"), 0);
    EXPECT_EQ(lines_with(capture.sink(), "machine empty.test: There are no running steps on this machine.\n")
                  .size(),
              1u);
}

}  // namespace
