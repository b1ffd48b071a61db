// oxsubmit run as a program against a schedd on the local socket of a private COMM folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"
#include "thread/WaitUntil.h"

namespace {

// Has no end_step line, yet it counts as one step. It also names no executable, unlike the prep
// step below.
const char kOneStep[] =
    "#!/bin/sh\n"
    "#OX job_name = nightly\n"
    "#OX class = small\n"
    "echo one\n";

// Two steps, each closed by its own end_step, the second depending on the first. The last line is
// script text and must not count as a third step.
const char kTwoSteps[] =
    "#!/bin/sh\n"
    "#OX step_name = prep\n"
    "#OX executable = /bin/true\n"
    "#OX end_step\n"
    "#OX step_name = run\n"
    "#OX dependency = (prep == 0)\n"
    "#OX end_step\n"
    "echo run\n";

// The buffer is zeroed and one byte shorter is passed, so the name stays terminated even if
// gethostname cuts it. The tests build the expected job names from the result, for example
// host_name() + ".1".
std::string host_name() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Gives each test its own folder with a configuration and a TestSchedd that listens below it, then
// runs the built oxsubmit as a child process. Tests look at two sides: the command's exit code and
// output, and the submissions the schedd received.
class OxsubmitTest : public testing::Test {
  protected:
    // The configuration and the schedd have to be in place before a command starts. The ASSERT
    // ends the test here if the socket is not open; otherwise each test would fail later with a
    // misleading connection error.
    void SetUp() override {
        CmTestConfig(dir_).write();
        schedd_ = std::make_unique<TestSchedd>(dir_.file("comm"), host_name());
        ASSERT_TRUE(schedd_->listening());
    }
    // Prepares the command without starting it, so a test can still add input or environment.
    // OXBAR_CFG points it at the private configuration, and TMPDIR keeps its temporary files
    // inside the test folder, where a test can check them.
    std::unique_ptr<CommandRun> command(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(
            dir_.path(), std::string(OX_BINARY_DIR) + "/commands/oxsubmit", std::move(words));
        run->env("OXBAR_CFG", dir_.file("Oxbar.cfg")).env("TMPDIR", dir_.path());
        return run;
    }
    std::string jobFile(const std::string& name, const std::string& text) {
        dir_.write(name, text);
        return dir_.file(name);
    }

    // Declared before schedd_ and therefore destroyed after it, so the folder still exists while
    // the schedd shuts down.
    CmTestDir dir_;
    std::unique_ptr<TestSchedd> schedd_;
};

TEST_F(OxsubmitTest, OneStepFileIsSubmittedWithItsTextAndNoMonitor) {
    auto run = command({jobFile("job.cmd", kOneStep)});
    ASSERT_EQ(run->run(), 0) << run->err();
    EXPECT_EQ(run->out(), "oxsubmit: The job \"" + host_name() + ".1\" has been submitted.\n");
    EXPECT_EQ(run->err(), "");
    auto subs = schedd_->submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].jobName, "nightly");
    EXPECT_EQ(subs[0].steps, 1);
    // The schedd gets the whole file, script lines included, while directives holds the "#OX"
    // lines alone.
    EXPECT_EQ(subs[0].text, kOneStep);
    EXPECT_EQ(subs[0].directives, (std::vector<std::string>{"#OX job_name = nightly", "#OX class = small"}));
    // Without -s no notice is asked for, so monitor and argument stay empty. The test of -s below
    // shows both filled.
    EXPECT_EQ(subs[0].monitor, "");
    EXPECT_EQ(subs[0].argument, "");
}

TEST_F(OxsubmitTest, TwoStepsFromStandardInputAndTheTemporaryFileIsRemoved) {
    auto run = command({"-"});
    run->input(kTwoSteps);
    ASSERT_EQ(run->run(), 0) << run->err();
    EXPECT_EQ(run->out(),
              "oxsubmit: The job \"" + host_name() + ".1\" with 2 job steps has been submitted.\n");
    const std::string err = run->err();
    const std::string head = "oxsubmit: Stdin job command file written to \"";
    // rfind with position 0 tests for a prefix. It must be an ASSERT, because the next line cuts
    // at head.size() and substr throws if the text is shorter than that.
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    // The path runs from the end of head to the next quote, so the length is that quote's position
    // minus head.size().
    const std::string temp = err.substr(head.size(), err.find('"', head.size()) - head.size());
    // Inside the test folder because command() set TMPDIR. The message names the file, but it must
    // be gone by the time the command has ended.
    EXPECT_EQ(temp.rfind(dir_.path(), 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(temp));
    auto subs = schedd_->submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].steps, 2);
    EXPECT_EQ(subs[0].text, kTwoSteps);
}

TEST_F(OxsubmitTest, QuietPrintsNothingButAFailureStill) {
    auto ok = command({"-q", jobFile("job.cmd", kOneStep)});
    ASSERT_EQ(ok->run(), 0);
    EXPECT_EQ(ok->out() + ok->err(), "");

    schedd_->refuse(-5, "oxsubmit: the class \"small\" is not known.\n");
    // Here -q comes after the file name, to show that its position does not matter. The schedd's
    // own text is suppressed, while the closing 2512-051 message is printed even in quiet mode.
    auto refused = command({jobFile("job.cmd", kOneStep), "-q"});
    // An exit status keeps the low eight bits, so the schedd's -5 arrives as 256 - 5 = 251.
    EXPECT_EQ(refused->run(), 251);
    EXPECT_EQ(refused->out(), "");
    EXPECT_EQ(refused->err(), "oxsubmit: 2512-051 This job has not been submitted to Oxbarrow.\n");
}

TEST_F(OxsubmitTest, RefusalPrintsTheScheddsTextAndEndsWithItsCode) {
    // Given without prefix or newline: the command has to add "oxsubmit: " and the line end
    // itself. The quiet test passes a text that already has both.
    schedd_->refuse(-5, "the class \"huge\" is not known");
    auto run = command({jobFile("job.cmd", kOneStep)});
    EXPECT_EQ(run->run(), 251);
    EXPECT_EQ(run->out(), "");
    EXPECT_EQ(run->err(),
              "oxsubmit: the class \"huge\" is not known\n"
              "oxsubmit: 2512-051 This job has not been submitted to Oxbarrow.\n");
}

TEST_F(OxsubmitTest, BadKeywordIsReportedWithItsLineAndNothingIsSent) {
    const std::string file =
        jobFile("bad.cmd", "#!/bin/sh\n#OX class = small\n#OX colour = blue\n#OX node = 0\n");
    auto run = command({file});
    // Refusals made by the command itself end with 255, unlike the 251 that carries the schedd's
    // code.
    EXPECT_EQ(run->run(), 255);
    const std::string err = run->err();
    EXPECT_NE(err.find(file + ":3: unknown keyword \"colour\""), std::string::npos) << err;
    EXPECT_NE(err.find(file + ":4: node = 0"), std::string::npos) << err;
    EXPECT_NE(err.find("oxsubmit: 2512-051 This job has not been submitted to Oxbarrow.\n"),
              std::string::npos);
    EXPECT_TRUE(schedd_->submissions().empty());
}

// An empty or binary file holds no job step: refused by the command, nothing sent.
TEST_F(OxsubmitTest, EmptyAndBinaryFilesAreRefusedAsHoldingNoStep) {
    const struct {
        const char* name;
        // A std::string because the binary row contains NUL bytes; it is built with an explicit
        // length of 14, as a plain literal would end at the first NUL. That literal is split after
        // \x7f since the following E is a hex digit and would be read as part of the escape.
        std::string text;
        // When set, the text is piped in and name serves only as a label for failures.
        bool fromStdin;
        const char* why;
    } cases[] = {
        {"empty.cmd", "", false, "the job command file is empty"},
        {"blank.cmd", "\n  \n", false, "the job command file is empty"},
        {"stdin", "", true, "the job command file is empty"},
        {"a.out",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\x03\0>\0",
                     14),
         false, "the job command file is not a text file"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CommandRun> run;
        std::string file;
        if (c.fromStdin) {
            run = command({"-"});
            run->input(c.text);
        } else {
            file = jobFile(c.name, c.text);
            run = command({file});
        }
        EXPECT_EQ(run->run(), 255) << c.name;
        EXPECT_EQ(run->out(), "") << c.name;
        const std::string err = run->err();
        EXPECT_NE(err.find(": no job step was found: " + std::string(c.why) + "\n"), std::string::npos)
            << c.name << ": " << err;
        // file stays empty for standard input, where the test does not fix what the message names
        // as its source.
        if (!file.empty()) {
            EXPECT_NE(err.find("oxsubmit: " + file + ": no job step"), std::string::npos) << err;
        }
        EXPECT_NE(err.find("oxsubmit: 2512-051 This job has not been submitted to Oxbarrow.\n"),
                  std::string::npos)
            << c.name;
        // The refusal has to be about the missing step; a message that brings up No_Class would
        // point the user at the wrong problem.
        EXPECT_EQ(err.find("No_Class"), std::string::npos) << err;
    }
    EXPECT_TRUE(schedd_->submissions().empty());
}

// A refused line of 220 KB is quoted by its start: the messages stay short.
TEST_F(OxsubmitTest, AHugeRefusedLineIsQuotedByItsStart) {
    // Joins copies of item with " && " until the text has at least 220 * 1024 = 225280 bytes. That
    // is well below the 1048576 bytes at which the whole file is refused, so it is the line that
    // gets judged.
    auto repeated = [](const std::string& item) {
        std::string text = item;
        while (text.size() < 220 * 1024) text += " && " + item;
        return text;
    };
    const struct {
        std::string line;
        std::string start;
    } cases[] = {
        // longer than an expression may be
        {"#OX dependency = " + repeated("(prep == 0)"), "dependency = (prep == 0) && (prep == 0)"},
        // no keyword = value
        {"#OX " + repeated("(prep)"), "found \"(prep) && (prep)"},
    };
    for (const auto& c : cases) {
        const std::string file = jobFile("huge.cmd", "#!/bin/sh\n#OX step_name = prep\n#OX end_step\n" +
                                                         c.line + "\n#OX end_step\necho\n");
        auto run = command({file});
        EXPECT_EQ(run->run(), 255);
        const std::string err = run->err();
        // The limit covers all messages together. The failure texts are cut to 1000 characters as
        // well, so that a broken command does not fill the test log.
        EXPECT_LT(err.size(), 1000u) << err.substr(0, 1000);
        EXPECT_NE(err.find(file + ":4: "), std::string::npos) << err.substr(0, 1000);
        EXPECT_NE(err.find(c.start), std::string::npos) << err.substr(0, 1000);
        EXPECT_NE(err.find("..."), std::string::npos) << err.substr(0, 1000);
        EXPECT_NE(err.find("oxsubmit: 2512-051 This job has not been submitted to Oxbarrow.\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(schedd_->submissions().empty());
}

TEST_F(OxsubmitTest, DumpShowsTheFilledJobWithTheSubmittersCredential) {
    auto run = command({"-P", jobFile("job.cmd", kOneStep)});
    ASSERT_EQ(run->run(), 0) << run->err();
    const std::string out = run->out();
    EXPECT_EQ(out.rfind("---------- print_job        ----------\n", 0), 0u) << out;
    // The number and the host are the two parts of the job name in the final message, host_name()
    // + ".1".
    EXPECT_NE(out.find("Job::number               :1\n"), std::string::npos);
    EXPECT_NE(out.find("Job::scheddHost           :" + host_name() + "\n"), std::string::npos);
    EXPECT_NE(out.find("Credential::uname         :" + CmTestConfig::user() + "\n"), std::string::npos);
    // The command is a child of the test and runs under the same user, so its uid must equal the
    // one of this process.
    EXPECT_NE(out.find("Credential::uid           :" + std::to_string(::getuid()) + "\n"), std::string::npos);
    EXPECT_NE(out.find("StepVars::jobClass        :small\n"), std::string::npos);
    // The dump comes before the message.
    EXPECT_LT(out.find("---------- print_job"), out.find("oxsubmit: The job"));
    // Nothing may follow the message, so the dump cannot be split around it or repeated after it.
    EXPECT_EQ(out.substr(out.size() - std::string("has been submitted.\n").size()), "has been submitted.\n");
}

TEST_F(OxsubmitTest, InheritedClusterVariablesNeverReachTheSubmission) {
    auto run = command({jobFile("job.cmd", kOneStep)});
    // The exit code is the check: a cluster outside the multicluster given with -X ends in 255 in
    // the next test, while a name that merely comes from the environment must leave the result at
    // 0.
    run->env("OX_CLUSTER_LIST", "elsewhere").env("OX_CLUSTER_OPTION", "scale_across");
    EXPECT_EQ(run->run(), 0) << run->err();
}

TEST_F(OxsubmitTest, WhatTheScheddWouldNotTakeIsRefusedBeforeSending) {
    // Clusters that cannot take the job: no member of a multicluster, or a choice among several (the
    // installation's cluster metric).
    const struct {
        std::vector<std::string> words;
        const char* error;
    } clusterCases[] = {
        {{"-X", "c1"}, "Cluster c1 is not a member of this cluster's multicluster."},
        {{"-X", "c1", "c2"}, "Submission to one of the clusters \"c1 c2\" needs a cluster metric exit"},
    };
    for (const auto& c : clusterCases) {
        std::vector<std::string> words = c.words;
        // The file goes last, after the cluster names, because -X can take more than one of them.
        words.push_back(jobFile("job.cmd", kOneStep));
        auto clusters = command(words);
        EXPECT_EQ(clusters->run(), 255) << c.error;
        EXPECT_NE(clusters->err().find(c.error), std::string::npos) << clusters->err();
    }
    // A text longer than the schedd reads.
    auto big = command({jobFile("big.cmd", std::string(kOneStep) + std::string(1 << 20, '#') + "\n")});
    EXPECT_EQ(big->run(), 255);
    EXPECT_NE(big->err().find("is larger than 1048576 bytes"), std::string::npos) << big->err();
    EXPECT_TRUE(schedd_->submissions().empty());
}

TEST_F(OxsubmitTest, WithoutAScheddTheJobIsNotSubmitted) {
    // Destroying the schedd stops the listener, and removing the socket path makes sure that there
    // is nothing left to connect to. remove() does not fail if the path is already gone.
    schedd_.reset();
    std::filesystem::remove(dir_.file("comm/Oxbar_schedd_stream"));
    auto run = command({jobFile("job.cmd", kOneStep)});
    EXPECT_EQ(run->run(), 255);
    EXPECT_NE(run->err().find("Cannot connect to the schedd"), std::string::npos) << run->err();
    EXPECT_NE(run->err().find("2512-051"), std::string::npos);
}

// Sends one notice to the command's listener and waits until the command has closed the connection (so
// that it has read the notice).
bool notify(int port, const std::string& text) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sending is tried only after a successful connect, and a partial send counts as failure.
    // MSG_NOSIGNAL turns a connection closed early into an error return, where SIGPIPE would end
    // the whole test program.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    // Bounds the wait for the close: after 30 seconds recv returns -1 and the function reports
    // false, so a command that hangs fails the test without blocking it.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // recv returns 0 only when the other side has closed its end. A byte received, an error and
    // the timeout all give false.
    ok = ok && ::recv(fd, &c, 1, 0) == 0;
    ::close(fd);
    return ok;
}

TEST_F(OxsubmitTest, WaitEndsOnlyWhenEveryStepOfTheJobHasSentItsNotice) {
    auto run = command({"-s", jobFile("job.cmd", kTwoSteps)});
    // Started without waiting, because with -s the command stays alive until the notices have
    // come, and this test has to send them.
    run->start();
    // The port and the step ids are known only from the submission, so nothing can be sent before
    // the schedd has received it.
    ASSERT_TRUE(wait_until([&] { return !schedd_->submissions().empty(); }));
    const TestSchedd::Submission sub = schedd_->submissions()[0];
    EXPECT_EQ(sub.monitor, "/opt/zortekox/Oxbar/scheduler/full/bin/oxstepnotify");
    ASSERT_EQ(sub.argument.rfind("127.0.0.1:", 0), 0u) << sub.argument;
    // The prefix checked above, colon included, is 10 characters long; what follows it is the port
    // of the command's listener.
    const int port = std::stoi(sub.argument.substr(10));
    ASSERT_EQ(sub.stepIds.size(), 2u);

    // The listener listens from before the job was sent: a notice that comes at once (a step that ended
    // before the command printed its messages) waits for it.
    EXPECT_TRUE(notify(port, "FOOBAR " + host_name() + ".99.0 0"));  // another job's step
    // Text that is no notice, and below it a notice without a step, are read and dropped; neither
    // may end the wait or the command.
    EXPECT_TRUE(notify(port, "hello"));
    EXPECT_TRUE(notify(port, "FOOBAR"));
    EXPECT_TRUE(notify(port, "FOOBAR " + sub.stepIds[0] + " 0\n"));
    EXPECT_TRUE(notify(port, "FOOBAR " + sub.stepIds[0] + " 0\n"));  // the same step again
    // Five notices have been read by now, but they cover one step of this job. Counting notices
    // instead of distinct steps would have ended the command already.
    EXPECT_TRUE(run->running());
    // The last missing step, this time with 256 in place of 0. The wait ends, and the command
    // still exits with 0, so a step's value does not become the command's own.
    EXPECT_TRUE(notify(port, "FOOBAR " + sub.stepIds[1] + " 256"));
    EXPECT_EQ(run->wait(), 0) << run->err();
}

}  // namespace
