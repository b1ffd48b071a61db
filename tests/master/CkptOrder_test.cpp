// The checkpoint runner with a fake checkpoint program: the alternating checkpoint files, the "-k" rule, the
// refusals, the outcome of a program that fails or is aborted for a soft limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/TestRoot.h"
#include "master/CkptOrder.h"
#include "thread/Clock.h"

namespace {

constexpr const char* kFakeProgram =
    "#!/bin/sh\n"
    "# Records its arguments, writes the checkpoint file it is given, says something on standard error and\n"
    "# exits as FAKE_CKPT_EXIT says; with FAKE_CKPT_WAIT it waits for SIGINT, which ends it with 1.\n"
    "dir=$(dirname \"$2\")\n"
    "printf '%s\\n' \"$@\" >>\"$dir/calls\"\n"
    "echo -- >>\"$dir/calls\"\n"
    ": >\"$2\"\n"
    "echo \"checkpoint of $1 written\" >&2\n"
    "if [ -n \"$FAKE_CKPT_WAIT\" ]; then trap 'exit 1' INT; while :; do sleep 0.05; done; fi\n"
    "exit ${FAKE_CKPT_EXIT:-0}\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CkptRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_test_folder("ox-ckpt-");
        ASSERT_FALSE(dir_.empty());
        ::chmod(dir_.c_str(), 0777);
        program_ = dir_ + "/ox_vtcr-checkpoint";
        std::ofstream(program_) << kFakeProgram;
        ::chmod(program_.c_str(), 0755);
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (!pw) GTEST_SKIP() << "no user nobody";
            uid_ = static_cast<int>(pw->pw_uid);
            gid_ = static_cast<int>(pw->pw_gid);
        } else {
            uid_ = static_cast<int>(::getuid());
            gid_ = static_cast<int>(::getgid());
        }
        runner_ =
            std::make_unique<CkptRunner>(program_.c_str(), "Oxbar_master", [this](const CkptUpdateData& d) {
                std::lock_guard<std::mutex> l(mutex_);
                updates_.push_back(d);
            });
    }
    void TearDown() override {
        runner_.reset();
        ::unsetenv("FAKE_CKPT_EXIT");
        ::unsetenv("FAKE_CKPT_WAIT");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CkptOrderParms order(int action) const {
        CkptOrderParms p;
        p.stepId = "host.1.0";
        p.requestingMachine = "host";
        p.action = action;
        p.vantrelJobId = "vt42";
        p.ckptDir = dir_.c_str();
        p.uid = uid_;
        p.gid = gid_;
        return p;
    }
    std::vector<CkptUpdateData> updates() {
        std::lock_guard<std::mutex> l(mutex_);
        return updates_;
    }
    // Polls for text in the calls file, bounded.
    bool waitCalls(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read_file(dir_ + "/calls").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ::poll(nullptr, 0, 10);
        }
        return true;
    }

    FakeClock clock_;
    std::string dir_, program_;
    int uid_ = -1, gid_ = -1;
    std::mutex mutex_;
    std::vector<CkptUpdateData> updates_;
    std::unique_ptr<CkptRunner> runner_;
};

TEST_F(CkptRunnerTest, SuccessiveCheckpointsAlternateTheirFiles) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runner_->order(order(1)), CkptUpdateData::kBegun);
        runner_->waitIdle();
    }
    const std::string calls = read_file(dir_ + "/calls");
    const std::string one = dir_ + "/ckpt_1\n", zero = dir_ + "/ckpt_0\n";
    const size_t a = calls.find(one), b = calls.find(zero, a), c = calls.find(one, b);
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << calls;
    const auto u = updates();
    ASSERT_EQ(u.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u[2 * i].event, CkptUpdateData::kBegun);
        EXPECT_EQ(u[2 * i + 1].event, CkptUpdateData::kEnded);
        EXPECT_EQ(u[2 * i + 1].returnCode, 0);
        EXPECT_EQ(u[2 * i + 1].startTime, Clock::get().now());
        // The program's standard error is the text of a clean end.
        EXPECT_EQ(u[2 * i + 1].errorText, "checkpoint of vt42 written\n");
    }
}

TEST_F(CkptRunnerTest, OnlyActionsZeroAndOneGoWithoutMinusK) {
    struct Case {
        int action;
        bool k;
    } const cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {7, true}};
    for (const Case& c : cases) {
        const std::vector<string> w = CkptRunner::arguments("/p", order(c.action), "/d/ckpt_1");
        ASSERT_EQ(w.size(), c.k ? 4u : 3u) << c.action;
        EXPECT_EQ(w[1], "vt42");
        if (c.k) {
            EXPECT_EQ(w[3], "-k");
        }
    }
}

TEST_F(CkptRunnerTest, RefusesOrdersItCannotRun) {
    int line = 0;
    CkptOrderParms root = order(1);
    root.uid = 0;
    EXPECT_STREQ(CkptRunner::refusal(root, &line), "The checkpoint program is not run as root.");
    EXPECT_GT(line, 0);
    CkptOrderParms nojob = order(1);
    nojob.vantrelJobId = "";
    EXPECT_STREQ(CkptRunner::refusal(nojob, &line), "Unable to receive VanTrel jobid.");
    CkptOrderParms nostep = order(1);
    nostep.stepId = "";
    EXPECT_STREQ(CkptRunner::refusal(nostep, &line), "Unable to receive job step id.");
    EXPECT_EQ(CkptRunner::refusal(order(1), &line), nullptr);
}

TEST_F(CkptRunnerTest, AFailingProgramReportsItsCodeAndAnAbortWithoutACheckpointDoesNothing) {
    EXPECT_EQ(runner_->order(order(CkptOrderParms::kAbort)), 0);
    EXPECT_TRUE(updates().empty());
    ::setenv("FAKE_CKPT_EXIT", "3", 1);
    runner_->order(order(2));
    runner_->waitIdle();
    const auto u = updates();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].returnCode, 3);
    EXPECT_TRUE(waitCalls("-k\n"));
}

// A soft-limit abort: the program ends with 1 on SIGINT and the update carries the soft-limit text.
TEST_F(CkptRunnerTest, SoftLimitAbortCarriesTheLimitText) {
    ::setenv("FAKE_CKPT_WAIT", "1", 1);
    runner_->order(order(1));
    ASSERT_TRUE(waitCalls("--\n"));
    CkptOrderParms abort = order(CkptOrderParms::kAbort);
    abort.softLimit = 1;
    abort.limitName = "CPU";
    abort.softValue = 10;
    abort.hardValue = 20;
    // The program may not have set its trap yet when the first signal comes: abort until it ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (updates().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        runner_->order(abort);
        ::poll(nullptr, 0, 50);
    }
    runner_->waitIdle();
    const auto u = updates();
    ASSERT_EQ(u.size(), 2u);
    if (u[1].returnCode == 1)
        EXPECT_EQ(u[1].errorText, "Oxbar_master: Soft CPU limit exceeded. Soft limit 10, Hard limit 20\n");
    else
        EXPECT_EQ(u[1].returnCode, -1) << u[1].errorText.c_str();  // ended by the signal before its trap
}

// The master's shutdown ends a running checkpoint: the program is reported ended by a signal.
TEST_F(CkptRunnerTest, TerminateAllEndsRunningCheckpoints) {
    ::setenv("FAKE_CKPT_WAIT", "1", 1);
    runner_->order(order(1));
    ASSERT_TRUE(waitCalls("--\n"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (updates().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        runner_->terminateAll();
        ::poll(nullptr, 0, 50);
    }
    runner_->waitIdle();
    const auto u = updates();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].returnCode, -1);
    EXPECT_NE(u[1].errorText.find("2512-841"), -1) << u[1].errorText.c_str();
}

// The threads of this process, as the kernel counts them: a thread that ended leaves the count even when
// nothing joined it.
int live_threads() {
    int n = 0;
    std::filesystem::directory_iterator it("/proc/self/task"), end;
    for (; it != end; ++it) ++n;
    return n;
}

// As the master's runner: made once and never destroyed, so nothing waits for its checkpoints. Orders one,
// waits for its final update and until its thread has ended; 0 then, 1 when that did not come.
int order_on_a_runner_that_lives_on(const std::string& program, const CkptOrderParms& parms) {
    struct Seen {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
    };
    static Seen* seen = new Seen;
    static CkptRunner* runner = new CkptRunner(program.c_str(), "Oxbar_master", [](const CkptUpdateData& d) {
        std::lock_guard<std::mutex> l(seen->mutex);
        if (d.event == CkptUpdateData::kEnded) seen->ended = true;
        seen->cv.notify_all();
    });
    // A first thread may bring the runtime's own helper threads up (ThreadSanitizer's): counted before.
    std::thread([] {}).join();
    const int before = live_threads();
    runner->order(parms);
    {
        std::unique_lock<std::mutex> l(seen->mutex);
        if (!seen->cv.wait_for(l, std::chrono::seconds(20), [] { return seen->ended; })) return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (live_threads() > before) {
        if (std::chrono::steady_clock::now() > deadline) return 2;
        ::poll(nullptr, 0, 10);
    }
    return 0;
}

// A checkpoint's thread is not left behind for a join that never comes (ThreadSanitizer reports such a thread
// when the process ends): the child ends through exit, so that its end-of-process checks run.
TEST_F(CkptRunnerTest, ACheckpointOfARunnerThatLivesOnLeavesNoThreadToJoin) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(order_on_a_runner_that_lives_on(program_, order(1))), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace
