// The shared command frame, through a command made of nothing else (ox_frame_probe).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"

namespace {

// Only the beginning of the version answer; the test compares it as a prefix, so what follows it
// is left open.
const char kVersionHead[] = "oxprobe          0.1  ";

// One run of the probe. The last two members have defaults, so a row names them only when it
// changes the program name or expects the work to be done.
struct FrameCase {
    const char* name;
    std::vector<std::string> words;
    int status;
    const char* out;  // the start of standard output ("" for none)
    const char* err;  // a text standard error holds ("" for none at all)
    const char* argv0 = "";
    bool works = false;  // the command got to its work
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameTest : public testing::TestWithParam<FrameCase> {
  protected:
    CmTestDir dir_;
};

TEST_P(FrameTest, AnswersBeforeAnythingElse) {
    const FrameCase& c = GetParam();
    // A valid configuration is in place for each row, so the answers depend on the words and the
    // program name alone.
    CmTestConfig(dir_).write();
    CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/tests/commands/ox_frame_probe", c.words);
    run.env("OXBAR_CFG", dir_.file("Oxbar.cfg"));
    // An empty argv0 leaves the program's usual name. A row sets it to show that the character
    // check covers the name as well as the words.
    if (*c.argv0) run.name(c.argv0);
    ASSERT_EQ(run.run(), c.status) << run.out() << run.err();
    if (*c.out) {
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(run.out().rfind(c.out, 0), 0u) << run.out();
    } else {
        EXPECT_EQ(run.out(), "");
    }
    if (*c.err) {
        EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
    } else {
        EXPECT_EQ(run.err(), "");
    }
    // The first answer ends the command before its work.
    EXPECT_EQ(run.out().find("listing") != std::string::npos, c.works);
}

// The rows fix the order of the scans. The character check comes before the options, since "-v" in
// front of a non-ASCII word still ends with status 1. Then the first of -H, -? and -v wins, even
// behind "-l". Usage that was asked for exits with 0, usage after an unknown letter with 1.
const FrameCase kCases[] = {
    {"VersionWinsOverLaterOptions", {"-v", "-l"}, 0, kVersionHead, ""},
    {"HelpAfterAnOption",
     {"-l", "-H"},
     0,
     "oxprobe: Usage: oxprobe [-H] [-?] [-v] [-l]\n  -l  one line\n",
     ""},
    {"FirstOfUsageAndVersionWins", {"-?", "-v"}, 0, "oxprobe: Usage: oxprobe [-H] [-?] [-v] [-l]\n", ""},
    // The standard-output printer is the default while the words are checked.
    {"NonAsciiWordBeforeAnyOption",
     {"-v", "caf\xc3\xa9"},
     1,
     "oxprobe: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
     "Exiting.\n",
     ""},
    {"NonAsciiProgramName", {"-v"}, 1, "oxprobe: 2512-297", "", "/tmp/ox\xc3\xa9probe"},
    {"WorkAfterTheScans", {"-l"}, 0, "oxprobe: listing\n", "", "", true},
    {"UnknownLetter", {"-z"}, 1, "oxprobe: Usage:", ""},
};

INSTANTIATE_TEST_SUITE_P(Words, FrameTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FrameCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(Frame, MissingConfigurationIsReportedAndTheCommandGoesOn) {
    CmTestDir dir;
    CommandRun run(dir.path(), std::string(OX_BINARY_DIR) + "/tests/commands/ox_frame_probe", {"-l"});
    // The named file does not exist. The probe puts the numbered message on standard output and
    // the reason on standard error, then still does its listing and exits with 0.
    run.env("OXBAR_CFG", dir.file("missing.cfg"));
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.out(), "oxprobe: 2512-023 Could not obtain configuration data.\noxprobe: listing\n");
    EXPECT_EQ(run.err(), "oxprobe: The configuration cannot be read: " + dir.file("missing.cfg") +
                             ": cannot open: No such file or directory\n");
}

// Every command that cannot read its configuration says why, as the configuration reader tells it: the
// file, the line and the fault.
TEST(Frame, CommandsTellWhyTheConfigurationCannotBeRead) {
    CmTestDir dir;
    // Here the file can be opened but holds a value of the wrong kind, so the reader can name a
    // line and a keyword.
    CmTestConfig(dir).set("MAX_TOP_DOGS", "lots").write();
    // The first word of each line is the program, the rest are its arguments.
    const std::vector<std::vector<std::string>> lines = {
        {"oxq"},
        {"oxstatus"},
        {"oxctl", "start"},
        {"oxclass"},
        {"oxhold", "1.2"},
        {"oxcancel", "1.2"},
        {"oxprio", "+1", "1.2"},
        {"oxfavorjob", "1.2"},
        {"oxfavoruser", "bob"},
        {"oxmodify", "-c", "1", "1.2"},
    };
    for (const std::vector<std::string>& line : lines) {
        // The name serves both as the file to run and as the prefix expected on its messages.
        const std::string name = line.front();
        CommandRun run(dir.path(), std::string(OX_BINARY_DIR) + "/commands/" + name,
                       std::vector<std::string>(line.begin() + 1, line.end()));
        run.env("OXBAR_CFG", dir.file("Oxbar.cfg"));
        // Unlike the probe, these commands fail without a configuration; the exact status is left
        // open.
        EXPECT_NE(run.run(), 0) << name;
        EXPECT_EQ(run.out().rfind(name + ": 2512-023 Could not obtain configuration data.\n", 0), 0u)
            << name << ": " << run.out();
        // The match ends just before the line number, which depends on how the test configuration
        // is laid out. The fault itself is looked for separately.
        EXPECT_NE(run.err().find(name + ": The configuration cannot be read: " + dir.file("Oxbar_config") +
                                 ", line "),
                  std::string::npos)
            << name << ": " << run.err();
        EXPECT_NE(run.err().find("MAX_TOP_DOGS: expected a whole number, found \"lots\"\n"),
                  std::string::npos)
            << name << ": " << run.err();
    }
}

}  // namespace
