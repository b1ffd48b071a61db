// Manager fail-over for real: two masters on this host (cm1, the primary, runs the central manager; cm2 the
// schedd and the startd). cm1's master and central manager are killed together: cm2's master takes over, the
// schedd hands its jobs to the new central manager, the running step completes; cm1 comes back and cm2
// returns to stand-by. Fail-over transactions from a client run as another user change nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "integration/FailoverCluster.h"
#include "integration/FailoverSend.h"

namespace {

std::string test_munge_socket() {
    const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
    if (!s || !*s) return std::string();
    char real[PATH_MAX];
    return ::realpath(s, real) ? std::string(real) : std::string(s);
}

// Runs body in a child that is uid/gid; its exit status, or -1.
int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::_exit(body());
    }
    if (pid < 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

int count_of(const std::string& all, const std::string& text) { return DaemonProcess::count_in(all, text); }

// "N job step(s) in query, W waiting, P pending, R running, ..." of oxq.
struct QueueCounts {
    int steps = -1;
    int running = -1;
};
QueueCounts counts_of(const std::string& out) {
    QueueCounts c;
    const size_t at = out.find(" job step(s) in ");
    if (at == std::string::npos) return c;
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    c.steps = std::atoi(out.substr(start, at - start).c_str());
    const size_t r = out.find(" running", at);
    const size_t comma = out.rfind(", ", r);
    if (r != std::string::npos && comma != std::string::npos) c.running = std::atoi(out.substr(comma + 2, r - comma - 2).c_str());
    return c;
}

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Two-second heartbeats against daemons the sanitizer slows several times over: the take-over then
        // follows the machine's load, not the test. The fail-over logic runs under it on the fake clock.
        GTEST_SKIP() << "real-time heartbeats under ThreadSanitizer";
#endif
        munge_ = test_munge_socket();
        if (munge_.empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        cluster_.setMunge(munge_);
        cluster_.write();
    }
    void startBoth() {
        std::string why;
        ASSERT_TRUE(cluster_.startBoth(&why)) << why;
    }
    // The ends of every log, for a failure's message.
    std::string logs() {
        auto tail = [](const std::string& text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; };
        std::string out;
        for (FailoverCluster::Machine* m : {&cluster_.cm1(), &cluster_.cm2()}) {
            out += "\n==== " + m->name + " master\n" + tail(DaemonProcess::read_file(m->file("MasterLog")));
            out += "\n==== " + m->name + " central manager\n" + tail(m->cmLog());
        }
        out += "\n==== cm2 schedd\n" + tail(cluster_.cm2().scheddLog());
        return out;
    }
    QueueCounts queueOf(FailoverCluster::Machine& m) { return counts_of(cluster_.oxq(m)); }
    bool waitQueue(FailoverCluster::Machine& m, int steps, int running, int timeoutMs = 90000) {
        return DaemonProcess::wait_until(
            [&] {
                const QueueCounts c = queueOf(m);
                return c.steps == steps && (running < 0 || c.running == running);
            },
            timeoutMs);
    }

    std::string munge_;
    FailoverCluster cluster_;
};

TEST_F(FailoverTest, AlternateTakesOverKeepsEveryJobAndHandsBack) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    auto& cm1 = cluster_.cm1();
    auto& cm2 = cluster_.cm2();

    // 20 jobs that stay idle and one sleep that runs.
    for (int i = 0; i < 20; ++i)
        ASSERT_FALSE(cluster_.submit("idle" + std::to_string(i),
                                     "#OX class = small\n#OX requirements = (Memory > 99999999)\n"
                                     "#OX executable = /bin/true\n#OX initialdir = " + cluster_.work() + "\n")
                         .empty());
    const std::string sleeper = cluster_.submit(
        "sleep", "#OX class = small\n#OX executable = /bin/sleep\n#OX arguments = 30\n#OX initialdir = " +
                     cluster_.work() + "\n");
    ASSERT_FALSE(sleeper.empty());
    ASSERT_TRUE(waitQueue(cm1, 21, 1)) << cluster_.oxq(cm1) << logs();
    // Both alive: cm2 is in stand-by. (That no live primary is taken over is checked on the fake clock and
    // by the soak check; a machine loaded enough to hold heartbeats up for more than T gets a take-over and
    // the hand-back at the next heartbeat, which must lose nothing either.)
    const std::string up = "will become an active central manager";
    const std::string down = "will return to stand-by state";
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return count_of(cm2.log(), up) == count_of(cm2.log(), down); }, 60000))
        << logs();
    const int before = count_of(cm2.log(), up);
    if (before > 0) std::printf("%d take-over(s) of the live primary on this loaded machine\n", before);

    // SIGKILL to the primary's master and central manager together.
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(cluster_.killPrimary()) << cm1.log();

    ASSERT_TRUE(cm2.waitLog("Alternate central manager cm2 will become an active central manager\n", before + 1, 60000))
        << cm2.log();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
    std::printf("take-over logged %lld ms after the kill (goal: 2 heartbeat intervals, 4000 ms)\n",
                static_cast<long long>(took));
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] { return cm2.mail().find("Central manager recovery took place") != std::string::npos; }, 30000))
        << cm2.mail();
    EXPECT_EQ(count_of(cm2.log(), up), before + 1);

    // The new central manager has every step once, the sleep still running.
    ASSERT_TRUE(waitQueue(cm2, 21, 1)) << cluster_.oxq(cm2) << cm2.scheddLog();
    // It completes, and a new job runs.
    ASSERT_TRUE(waitQueue(cm2, 20, 0, 120000)) << cluster_.oxq(cm2);
    const std::string history = cm2.file("spool/history");
    EXPECT_NE(DaemonProcess::read_file(history).find(sleeper), std::string::npos);
    const std::string fresh = cluster_.submit(
        "fresh", "#OX class = small\n#OX executable = /bin/true\n#OX initialdir = " + cluster_.work() + "\n");
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] { return DaemonProcess::read_file(history).find(fresh) != std::string::npos; }, 90000))
        << cluster_.oxq(cm2);

    // cm1 returns: cm2 goes back to stand-by, its central manager stops, its daemons follow cm1.
    cluster_.start(cm1);
    ASSERT_TRUE(cm2.waitLog("Alternate central manager cm2 will return to stand-by state\n", before + 1, 60000))
        << logs();
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] { return cm2.mail().find("Alternate central manager returned to stand-by state") != std::string::npos; },
        30000));
    const pid_t cm2_cm = cm2.daemonPid("Oxbar_negotiator");
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return cm2_cm > 0 && ::kill(cm2_cm, 0) != 0; }, 30000));
    EXPECT_TRUE(waitQueue(cm1, 20, 0)) << cluster_.oxq(cm1) << logs();
}

// Heartbeat, retiring and notice from a client run as another user: refused, nothing changes.
TEST_F(FailoverTest, FailoverTransactionsFromAnotherUserHaveNoEffect) {
    if (::getuid() != 0) GTEST_SKIP() << "another MUNGE identity needs root (it runs as nobody)";
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    ASSERT_NO_FATAL_FAILURE(startBoth());
    auto& cm1 = cluster_.cm1();
    auto& cm2 = cluster_.cm2();
    const int p1 = cm1.master->port(), p2 = cm2.master->port(), d2 = cm2.dgram->port();
    const std::string munge = munge_;
    const int rc = run_as(pw->pw_uid, pw->pw_gid, [&] {
        int bad = 0;
        // Retiring to the active primary would restart its central manager.
        bad += send_failover(munge, "cm2", p1, 70, false);
        // A notice naming cm2 would move cm1's daemons; a heartbeat would keep a dead candidate alive.
        bad += send_failover(munge, "cm1", p2, 67, false, "cm2");
        bad += send_failover(munge, "cm1", p2, 68, false);
        bad += send_failover(munge, "cm1", d2, 68, true);
        return bad;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(cm1.waitLog("CMretiring from a user's connection (user nobody) refused")) << cm1.log();
    EXPECT_TRUE(cm2.waitLog("CMnotify from a user's connection (user nobody) refused")) << cm2.log();
    EXPECT_TRUE(cm2.waitLog("CMheartbeat from a user's connection (user nobody) refused")) << cm2.log();
    EXPECT_TRUE(cm2.waitLog("dropped: not from a daemon")) << cm2.log();
    EXPECT_EQ(count_of(cm1.log(), "Recycling "), 0);
    EXPECT_EQ(count_of(cm2.log(), "Switching central manager to cm2"), 0);
    EXPECT_EQ(count_of(cm2.log(), "will become an active central manager"), 0);
}

// Soak check, run by hand (not in CI): both masters alive for OX_SOAK_SECONDS (600 by default), and no
// take-over. Run: integration_tests --gtest_also_run_disabled_tests
//   --gtest_filter=FailoverTest.DISABLED_BothAliveNeverTakeOver
// CI has the bounded forms: the fake-clock case of late heartbeats (tests/master) and the minute or so of the
// fail-over test before the kill.
TEST_F(FailoverTest, DISABLED_BothAliveNeverTakeOver) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const char* s = std::getenv("OX_SOAK_SECONDS");
    const int seconds = s && *s ? std::atoi(s) : 600;
    const bool took_over = DaemonProcess::wait_until(
        [&] { return count_of(cluster_.cm2().log(), "will become an active central manager") > 0; }, seconds * 1000);
    EXPECT_FALSE(took_over) << logs() << "\n==== cm1 master, whole\n" << cluster_.cm1().log()
                            << "\n==== cm2 master, whole\n" << cluster_.cm2().log();
    EXPECT_GT(count_of(cluster_.cm2().log(), "Received heartbeat from machine = cm1"), seconds / 4);
}

}  // namespace
