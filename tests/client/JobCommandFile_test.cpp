/*
 * Drives the job command file parser with text held in memory and checks the steps, typed values,
 * script and error messages it hands back. A parse fills a JobCommandFile and a vector of errors
 * and answers true or false; the tests then read a step's keywords through value() or find().
 * Faulty input goes through one parameterised test fed by kBad, where expected_error() builds the
 * start of the message for typed values. Good typed values and dates run in plain loops, and the
 * last test sends the sample through a real file on disk.
 */
#include "client/JobCommandFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

const char kSample[] =
    "#!/bin/sh\n"
    "#OX job_name         = nightly\n"
    "#OX class            = small\n"
    "#OX step_name        = prep\n"
    "#OX executable       = /usr/bin/make\n"
    "#OX arguments        = -C /home/alice/build\n"
    "#OX output           = prep.out\n"
    "#OX error            = prep.err\n"
    "#OX wall_clock_limit = 10:00\n"
    "#OX end_step\n"
    "#OX step_name        = run\n"
    "#OX dependency       = (prep == 0)\n"
    "#OX job_type         = parallel\n"
    "#OX node             = 2\n"
    "#OX tasks_per_node   = 4\n"
    "#OX resources        = ConsumableCpus(1) ConsumableMemory(512 mb)\n"
    "#OX requirements     = (Memory >= 8192)\n"
    "#OX end_step\n"
    "./run-tests --all\n";

// Gives "<unset>" for a keyword the step does not have, so that a missing keyword and one with an
// empty value compare differently.
std::string value(const JcfStep& step, const char* name) {
    const JcfKeyword* k = step.find(name);
    return k ? std::string(k->value.view()) : std::string("<unset>");
}

TEST(JobCommandFile, SampleFileIsTwoStepsWithTheirValues) {
    JobCommandFile jcf;
    std::vector<string> errors;
    // The streamed errors[0] is evaluated only when the assertion fails, so the empty vector of a
    // good parse is not indexed.
    ASSERT_TRUE(parse_job_command_file(kSample, "nightly.cmd", &jcf, &errors)) << errors[0];
    ASSERT_EQ(jcf.steps.size(), 2u);

    const JcfStep& prep = jcf.steps[0];
    EXPECT_EQ(value(prep, "step_name"), "prep");
    EXPECT_EQ(value(prep, "job_name"), "nightly");
    EXPECT_EQ(value(prep, "arguments"), "-C /home/alice/build");
    EXPECT_FALSE(prep.runs_script);
    EXPECT_EQ(prep.executable, "/usr/bin/make");
    // The file spells this keyword in lower case; finding it in upper case shows that the lookup
    // ignores case.
    const JcfKeyword* wall = prep.find("WALL_CLOCK_LIMIT");
    ASSERT_NE(wall, nullptr);
    // 10:00 is minutes and seconds, so 10 * 60 = 600. A limit written as a single value fills both
    // numbers.
    EXPECT_EQ(wall->parsed.num, 600);
    EXPECT_EQ(wall->parsed.num2, 600);
    EXPECT_EQ(wall->line, 9);
    EXPECT_EQ(prep.first_line, 2);
    EXPECT_EQ(prep.end_line, 10);

    // The second step keeps the job's keywords and the first step's limits and files, not its name,
    // executable or arguments; with no executable it runs the file itself.
    const JcfStep& run = jcf.steps[1];
    EXPECT_EQ(value(run, "step_name"), "run");
    EXPECT_EQ(value(run, "class"), "small");
    EXPECT_EQ(value(run, "output"), "prep.out");
    EXPECT_EQ(value(run, "wall_clock_limit"), "10:00");
    EXPECT_EQ(value(run, "executable"), "<unset>");
    EXPECT_EQ(value(run, "arguments"), "<unset>");
    EXPECT_EQ(value(run, "dependency"), "(prep == 0)");
    EXPECT_EQ(value(run, "requirements"), "(Memory >= 8192)");
    EXPECT_TRUE(run.runs_script);
    // The name comes from the second argument of the parse call, and the shell below from the #!
    // line of the script.
    EXPECT_EQ(run.executable, "nightly.cmd");
    EXPECT_EQ(run.shell, "/bin/sh");
    const JcfKeyword* node = run.find("node");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->parsed.num, 2);
    EXPECT_EQ(node->parsed.num2, 2);
    EXPECT_EQ(run.find("job_type")->parsed.text, "parallel");
    // Items are split at blanks outside parentheses only: the blank in "512 mb" stays in the
    // value, so there are two items, not three.
    const JcfKeyword* res = run.find("resources");
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->parsed.items.size(), 2u);
    EXPECT_EQ(res->parsed.items[1].name, "ConsumableMemory");
    EXPECT_EQ(res->parsed.items[1].value, "512 mb");

    // The script is what remains once the directive lines are taken out, in file order and with
    // the #! line kept.
    EXPECT_EQ(jcf.script, "#!/bin/sh\n./run-tests --all\n");
    ASSERT_EQ(jcf.directives.size(), 17u);
    EXPECT_EQ(jcf.directives[0], "#OX job_name         = nightly");
    EXPECT_EQ(jcf.directives[16], "#OX end_step");
}

TEST(JobCommandFile, FileWithoutEndStepIsOneStep) {
    JobCommandFile jcf;
    std::vector<string> errors;
    ASSERT_TRUE(
        parse_job_command_file("#OX Step_Name = only\n#OX SHELL = /bin/bash\necho hi\n", "f", &jcf, &errors));
    ASSERT_EQ(jcf.steps.size(), 1u);
    EXPECT_EQ(value(jcf.steps[0], "step_name"), "only");
    // An end_line of 0 marks a step that no end_step closed; it ended with the file.
    EXPECT_EQ(jcf.steps[0].end_line, 0);
    EXPECT_TRUE(jcf.steps[0].runs_script);
    EXPECT_EQ(jcf.steps[0].shell, "/bin/bash");

    // No directives at all: one step that runs the script.
    ASSERT_TRUE(parse_job_command_file("echo hi\n", "g", &jcf, &errors));
    // The same jcf is parsed into a second time, so a size of 1 also shows that a parse discards
    // the steps of the one before; appending would give 2.
    ASSERT_EQ(jcf.steps.size(), 1u);
    EXPECT_TRUE(jcf.steps[0].keywords.empty());
    EXPECT_EQ(jcf.steps[0].executable, "g");
}

TEST(JobCommandFile, LaterValuesReplaceInheritedAndRepeatedOnes) {
    JobCommandFile jcf;
    std::vector<string> errors;
    ASSERT_TRUE(
        parse_job_command_file("#OX class = a\n#OX class = b\n#OX output = o1\n#OX end_step\n"
                               "#OX output = o2\n#OX end_step\n#OX end_step\n",
                               "f", &jcf, &errors));
    ASSERT_EQ(jcf.steps.size(), 3u);
    EXPECT_EQ(value(jcf.steps[0], "class"), "b");
    EXPECT_EQ(jcf.steps[0].find("class")->line, 2);
    EXPECT_EQ(jcf.steps[0].keywords.size(), 2u);
    EXPECT_EQ(value(jcf.steps[1], "output"), "o2");
    EXPECT_EQ(value(jcf.steps[1], "class"), "b");
    // A step of no directives of its own takes everything inheritable.
    EXPECT_EQ(value(jcf.steps[2], "output"), "o2");
    EXPECT_EQ(jcf.steps[2].first_line, 0);
}

TEST(JobCommandFile, ContinuationJoinsTheNextDirectiveLine) {
    JobCommandFile jcf;
    std::vector<string> errors;
    ASSERT_TRUE(
        parse_job_command_file("#OX requirements = (Memory >= 1024) \\\n"
                               "#OX    && (Arch == \"x86_64\")\n"
                               "#OX arguments = a \\\n#OX b \\   \n#OX c\n",
                               "f", &jcf, &errors));
    ASSERT_EQ(jcf.steps.size(), 1u);
    // Joining removes the backslash and the #OX of the next line but keeps the blanks on both
    // sides: one before the backslash and four after #OX give the five here.
    EXPECT_EQ(value(jcf.steps[0], "requirements"), "(Memory >= 1024)     && (Arch == \"x86_64\")");
    EXPECT_EQ(value(jcf.steps[0], "arguments"), "a  b  c");
    EXPECT_EQ(jcf.steps[0].find("arguments")->line, 3);
    // The directives keep the lines as written, one entry per physical line, even where values
    // were joined.
    EXPECT_EQ(jcf.directives.size(), 5u);
    EXPECT_EQ(jcf.directives[1], "#OX    && (Arch == \"x86_64\")");
}

TEST(JobCommandFile, LinesThatAreNotDirectivesAreScript) {
    JobCommandFile jcf;
    std::vector<string> errors;
    ASSERT_TRUE(parse_job_command_file(" #OX class = a\n#ox class = b\n#OXclass = c\n#OX class = d\n", "f",
                                       &jcf, &errors));
    // A directive needs #OX in upper case in the first column, with a blank after it. The first
    // three lines each break one of these rules, so they go to the script unchanged and only d is
    // read as a class.
    EXPECT_EQ(value(jcf.steps[0], "class"), "d");
    EXPECT_EQ(jcf.script, " #OX class = a\n#ox class = b\n#OXclass = c\n");
}

// A row without an error is a typed value case: its text must be a single line that starts with
// "#OX " and ends in a newline, because expected_error() cuts the directive out by position.
struct BadCase {
    const char* what;
    const char* text;
    const char* error;  // the one expected error, whole
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

class JobCommandFileErrors : public ::testing::TestWithParam<BadCase> {};

// Typed values: the error names the line, the keyword and the value as written, then why.
std::string expected_error(const BadCase& c) {
    if (c.error) return c.error;
    // Skips the four characters of "#OX " and drops the newline: "#OX hold = both\n" gives
    // "job.cmd:1: hold = both: ". The file name has to match the one ReportsTheLine passes to the
    // parser.
    std::string directive(c.text + 4);
    directive.pop_back();
    return "job.cmd:1: " + directive + ": ";
}

TEST_P(JobCommandFileErrors, ReportsTheLine) {
    JobCommandFile jcf;
    std::vector<string> errors;
    EXPECT_FALSE(parse_job_command_file(GetParam().text, "job.cmd", &jcf, &errors));
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[0].c_str());
    std::string got(errors[0].view());
    if (GetParam().error) {
        EXPECT_EQ(got, GetParam().error);
    } else {
        // rfind from position 0 can match only at the start, which makes this a prefix test. The
        // next check wants more text after the prefix, so a reason must be given, though its
        // wording is left open.
        EXPECT_EQ(got.rfind(expected_error(GetParam()), 0), 0u) << got;
        EXPECT_GT(got.size(), expected_error(GetParam()).size()) << got;
    }
}

// Every row must yield exactly one error, even after_last_end_step, where two keywords follow the
// last end_step and only the first is reported. A broken continuation is reported at the line that
// ends in the backslash, not at the one after it. In soft_above_hard the first number is the hard
// limit, so 10,20 is refused. The first field becomes part of the test name and must be unique,
// with letters, digits and underscores only.
const BadCase kBad[] = {
    {"unknown_keyword", "#OX class = a\n#OX colour = red\n", "job.cmd:2: unknown keyword \"colour\""},
    {"no_equals", "echo\n#OX class small\n",
     "job.cmd:2: expected keyword = value or end_step, found \"class small\""},
    {"empty_directive", "#OX\n", "job.cmd:1: expected keyword = value or end_step, found \"\""},
    {"after_last_end_step", "#OX class = a\n#OX end_step\necho\n#OX output = x\n#OX error = y\n",
     "job.cmd:4: keyword after the last end_step (every step ends with end_step)"},
    {"continuation_into_script", "#OX arguments = a \\\necho\n",
     "job.cmd:1: a line that ends in \\ must be followed by a directive line"},
    {"continuation_at_end", "#OX class = a\n#OX arguments = a \\\n",
     "job.cmd:2: a line that ends in \\ must be followed by a directive line"},
    {"time_limit", "#OX wall_clock_limit = 1:2:3:4\n", nullptr},
    {"soft_above_hard", "#OX cpu_limit = 10,20\n", nullptr},
    {"size_limit", "#OX data_limit = 5 parsecs\n", nullptr},
    {"count_limit", "#OX nofile_limit = many\n", nullptr},
    {"image_size", "#OX image_size = big\n", nullptr},
    {"notification", "#OX notification = sometimes\n", nullptr},
    {"hold", "#OX hold = both\n", nullptr},
    {"job_type", "#OX job_type = mpi\n", nullptr},
    {"node_usage", "#OX node_usage = private\n", nullptr},
    {"checkpoint", "#OX checkpoint = often\n", nullptr},
    {"tl_rotate", "#OX tl_rotate = maybe\n", nullptr},
    {"priority_high", "#OX user_priority = 101\n", nullptr},
    {"priority_negative", "#OX user_priority = -1\n", nullptr},
    {"node_min_above_max", "#OX node = 4,2\n", nullptr},
    {"node_zero", "#OX node = 0\n", nullptr},
    {"node_three_fields", "#OX node = 1,2,3\n", nullptr},
    {"tasks_zero", "#OX tasks_per_node = 0\n", nullptr},
    {"blocking", "#OX blocking = some\n", nullptr},
    {"startdate_month", "#OX startdate = 13/01 10:00\n", nullptr},
    {"startdate_hour", "#OX startdate = 24:00\n", nullptr},
    {"startdate_iso_seconds", "#OX startdate = 2026-12-27 10:00:00\n", nullptr},
    {"resources_unbalanced", "#OX resources = ConsumableCpus(1\n", nullptr},
    {"resources_amount", "#OX resources = ConsumableMemory(lots)\n", nullptr},
    {"tl_shape", "#OX tl_shape = 2x2\n", nullptr},
    {"restart_on_same_nodes", "#OX restart_on_same_nodes = perhaps\n", nullptr},
    {"empty_file", "", "job.cmd: no job step was found: the job command file is empty"},
    {"blank_file", " \n\t\n\r\n", "job.cmd: no job step was found: the job command file is empty"},
};

TEST(JobCommandFile, ABinaryFileIsNoJobCommandFile) {
    JobCommandFile jcf;
    std::vector<string> errors;
    // The length is given because the literal holds zero bytes; without it the string would end
    // after 7 of its 24 bytes. "\x7f" stands apart from "ELF" because E is a hex digit and would
    // be read as part of the escape.
    const std::string elf(
        "\x7f"
        "ELF\x02\x01\x01\0\0\0#OX class = a\n",
        24);
    // Text without directives is otherwise a good one-step file that runs itself, so binary
    // content has to be refused explicitly.
    EXPECT_FALSE(parse_job_command_file(elf, "a.out", &jcf, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(std::string(errors[0].view()),
              "a.out: no job step was found: the job command file is not a text file");
    EXPECT_TRUE(jcf.steps.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, JobCommandFileErrors, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(JobCommandFile, EveryFaultIsReported) {
    JobCommandFile jcf;
    std::vector<string> errors;
    EXPECT_FALSE(
        parse_job_command_file("#OX a = 1\n#OX class = x\n#OX hold = no\n#OX b = 2\n", "f", &jcf, &errors));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(std::string(errors[0].view()).substr(0, 4), "f:1:");
    EXPECT_EQ(std::string(errors[1].view()).substr(0, 4), "f:3:");
    EXPECT_EQ(std::string(errors[2].view()).substr(0, 4), "f:4:");
}

// The second number is 0 for keywords that hold only one, and -1 stands for unlimited.
struct GoodValue {
    const char* directive;
    int64_t num;
    int64_t num2;
};

TEST(JobCommandFile, TypedValuesParse) {
    // Limits take hard,soft: 1:00:00,30:00 gives 3600 and 1800 seconds. Sizes accept a unit in
    // either case, with or without a blank before it, and an image_size without a unit counts in
    // kilobytes, so 10 becomes 10240. The LL suffix matters in 2LL << 30, which is 2147483648 and
    // one more than a 32-bit int holds.
    const GoodValue cases[] = {
        {"wall_clock_limit = unlimited", -1, -1},
        {"wall_clock_limit = 1:00:00,30:00", 3600, 1800},
        {"cpu_limit = 90", 90, 90},
        {"data_limit = 2 gb,1mb", 2LL << 30, 1LL << 20},
        {"nproc_limit = 100", 100, 100},
        {"image_size = 10", 10 * 1024, 0},
        {"image_size = 1 MB", 1 << 20, 0},
        {"node = 2,8", 2, 8},
        {"blocking = unlimited", -1, 0},
        {"blocking = 4", 4, 0},
        {"user_priority = 100", 100, 0},
        {"hold = UserSys", 2, 0},
        {"large_page = m", 1, 0},
        {"coschedule = yes", 1, 0},
    };
    for (const GoodValue& c : cases) {
        JobCommandFile jcf;
        std::vector<string> errors;
        std::string text = std::string("#OX ") + c.directive + "\n";
        ASSERT_TRUE(parse_job_command_file(text, "f", &jcf, &errors))
            << c.directive << ": " << errors[0].c_str();
        ASSERT_EQ(jcf.steps[0].keywords.size(), 1u);
        EXPECT_EQ(jcf.steps[0].keywords[0].parsed.num, c.num) << c.directive;
        EXPECT_EQ(jcf.steps[0].keywords[0].parsed.num2, c.num2) << c.directive;
    }
}

TEST(JobCommandFile, Dates) {
    // A time is always required. With slashes, or with no date, fields may have one digit and
    // seconds are optional; the year may be absent or have two or four digits.
    for (const char* d :
         {"10:00", "9:05:30", "12/31 23:59", "1/2/27 0:00", "01/02/2027 00:00:59", "2027-01-02 10:30"}) {
        EXPECT_TRUE(is_jcf_date(d)) << d;
    }
    // The dashed form is stricter: 2027-1-2 fails for its one-digit fields. Also refused are
    // minute 60, day 32, month 0, a three-digit year, a date without a time and text after the
    // time.
    for (const char* d : {"", "10", "10:60", "12/32 10:00", "0/1 10:00", "1/1/207 10:00", "2027-1-2 10:00",
                          "12/31", "12/31 10:00 x", "2027-01-02"}) {
        EXPECT_FALSE(is_jcf_date(d)) << d;
    }
}

TEST(JobCommandFile, ReadsAFileAndReportsOneThatIsMissing) {
    std::string path = std::string(OX_BINARY_DIR) + "/jcf_read_test.cmd";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kSample, f);
    std::fclose(f);
    JobCommandFile jcf;
    std::vector<string> errors;
    EXPECT_TRUE(read_job_command_file(path.c_str(), &jcf, &errors));
    EXPECT_EQ(jcf.steps.size(), 2u);
    EXPECT_EQ(jcf.text, kSample);
    // A step without an executable runs the path exactly as it was given to the read call.
    EXPECT_EQ(jcf.steps[1].executable, path.c_str());
    std::remove(path.c_str());

    // The file was removed just above, so this path is known to be missing, and the failed open
    // must add exactly one error.
    EXPECT_FALSE(read_job_command_file(path.c_str(), &jcf, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(std::string(errors[0].view()).find("cannot open"), std::string::npos);
}

}  // namespace
