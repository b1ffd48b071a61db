// The daemon's watch on its master: which environment entries name a pipe to watch, the watch thread, and
// the test daemon as a real process that a "master" (this test) starts with the pipe, then leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "TestDaemon.h"
#include "net/MasterWatch.h"
#include "thread/WaitUntil.h"

namespace {

// Follows the watch from the environment entry, through the thread that calls back at the end of
// the pipe, to a real daemon process that shuts down. All of it rests on one pipe rule: the read
// end reports end of file only when no process holds the write end any more. The tests therefore
// control exactly who keeps which end, and put -1 in place of a descriptor they hand over or close
// early.
const char* kEntry = MasterWatch::kEnvironmentName;

// The destructor closes whatever is still 0 or above. An end given away or closed earlier must be
// set to -1, or the destructor would close a number that may belong to another file by then.
struct Pipe {
    int fds[2] = {-1, -1};
    // Close-on-exec keeps the write end out of the started daemon. If the daemon inherited it, it
    // would hold its own pipe open and never see the end.
    Pipe() { EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC)); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int& read() { return fds[0]; }
    int& write() { return fds[1]; }
};

// What the entry names and what becomes of it: only a pipe's read end past the standard descriptors is
// taken; the entry goes either way, so that no child of the daemon finds it.
TEST(MasterWatch, OnlyAPipesReadEndIsTakenAndTheEntryGoes) {
    Pipe pipe;
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // At 3 or above, the file is refused for not being a pipe, not for being a standard
    // descriptor.
    ASSERT_GE(file, 3);
    struct Case {
        const char* what;
        std::string value;
        bool taken;
    } cases[] = {
        {"a word", "three", false},
        {"empty", "", false},
        {"standard input", "0", false},
        {"a file", std::to_string(file), false},
        {"the write end", std::to_string(pipe.write()), false},
        {"a closed descriptor", "999", false},
        {"the read end", std::to_string(pipe.read()), true},
    };
    for (const Case& c : cases) {
        ::setenv(kEntry, c.value.c_str(), 1);
        // Starts non-null, so that null after a success proves the call cleared it.
        const char* why = "unset";
        const int fd = MasterWatch::takeFromEnvironment(&why);
        EXPECT_EQ(std::getenv(kEntry), nullptr) << c.what;
        if (c.taken) {
            EXPECT_EQ(fd, pipe.read()) << c.what;
            EXPECT_EQ(why, nullptr) << c.what;
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
        } else {
            EXPECT_EQ(fd, -1) << c.what;
            EXPECT_NE(why, nullptr) << c.what;
        }
    }
    // No entry: a daemon started by hand, nothing to say.
    const char* why = "unset";
    // The result is -1 as for a refused entry; only the null reason tells the two apart.
    EXPECT_EQ(MasterWatch::takeFromEnvironment(&why), -1);
    EXPECT_EQ(why, nullptr);
    ::close(file);
}

TEST(MasterWatch, GoneRunsAtTheEndOfThePipeAndNotWhenTheWatchStops) {
    Pipe ended, kept;
    std::atomic<int> gone_ended{0}, gone_kept{0};
    {
        MasterWatch watch_kept(std::exchange(kept.read(), -1));
        ASSERT_EQ(0, watch_kept.start([&] { ++gone_kept; }));
        MasterWatch watch_ended(std::exchange(ended.read(), -1));
        ASSERT_EQ(0, watch_ended.start([&] { ++gone_ended; }));
        ::close(std::exchange(ended.write(), -1));
        // The callback runs on the watch's own thread, so the count has to be waited for.
        ASSERT_TRUE(wait_until([&] { return gone_ended.load() == 1; }));
    }
    // Both watches are destroyed by now, so the counts are final. The write end of kept is still
    // open here: its watch was stopped by its destructor, not by the end of the pipe.
    EXPECT_EQ(gone_kept.load(), 0);
    EXPECT_EQ(gone_ended.load(), 1);
}

class MasterWatchDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        const char* sock = std::getenv("OX_TEST_MUNGE_SOCKET");
        // TearDown runs after a skip too; it then finds dir_ empty and no process, and does
        // nothing.
        if (!sock || !*sock) GTEST_SKIP() << "no test munged";
        char tmpl[] = "/tmp/ox_watch_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        unix_path_ = dir_ + "/comm/Oxbar_test_stream";
        testnet::write_daemon_config(dir_,
                                     "COMM = " + dir_ + "/comm\nMUNGE_SOCKET = " + sock + "\nSTARTD_LOG = " + dir_ +
                                         "/netd.log\nTESTD_STREAM_PORT = 0\nTESTD_UNIX_PATH = " + unix_path_ + "\n",
                                     {});
    }
    void TearDown() override {
        // waitExit sets pid_ to -1 once it has collected the process. Without this test, kill(-1)
        // would signal every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Starts the test daemon with watched as its descriptor 3 and the entry naming it (watched < 0: no
    // entry); true once it serves.
    bool start(int watched) {
        int o[2];
        if (::pipe(o) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(o[1], 1);
            if (watched >= 0) {
                ::dup2(watched, 3);
                ::setenv(kEntry, "3", 1);
            }
            ::execl(OX_TEST_NETD, "ox_test_netd", "-C", dir_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(o[1]);
        // The parent's copy of the write end is closed, so a daemon that dies early gives end of
        // file at once instead of a wait for the poll limit.
        out_ = o[0];
        std::string line;
        char ch;
        // One byte at a time, up to the first newline. The 20 s limit holds for each byte, not for
        // the whole line.
        while (line.empty() || line.back() != '\n') {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0 || ::read(out_, &ch, 1) != 1) break;
            line += ch;
        }
        // A prefix test: "port 4711" passes, while the empty line left by a failed exec does not.
        return line.rfind("port ", 0) == 0;
    }
    // The exit status once the daemon ended within timeoutMs; -1 while it runs, -2 killed by a signal.
    int waitExit(int timeoutMs) {
        int status = -1;
        wait_until(
            [&] {
                int st = 0;
                // With WNOHANG, waitpid answers 0 while the process runs, so the wait goes on.
                if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
                pid_ = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
                return true;
            },
            timeoutMs);
        return status;
    }
    std::string log() const {
        std::stringstream s;
        // A missing or empty log gives an empty string.
        s << std::ifstream(dir_ + "/netd.log").rdbuf();
        return s.str();
    }

    std::string dir_, unix_path_;
    pid_t pid_ = -1;
    // Stays open until TearDown, so that later output of the daemon does not meet a pipe without a
    // reader.
    int out_ = -1;
};

TEST_F(MasterWatchDaemon, EndsAsOnSigtermOnceItsMasterIsGone) {
    Pipe master;
    ASSERT_TRUE(start(master.read())) << log();
    ::close(std::exchange(master.read(), -1));
    ::close(std::exchange(master.write(), -1));
    // 0 means an orderly exit; a daemon killed by a signal would give -2, one still running -1.
    EXPECT_EQ(0, waitExit(30000)) << log();
    EXPECT_NE(log().find("ox_test_netd: The master that started this daemon is gone; the daemon shuts down as on "
                         "SIGTERM."),
              std::string::npos)
        << log();
    struct stat st;
    EXPECT_NE(0, ::stat(unix_path_.c_str(), &st)) << "the local socket is removed at shutdown";
}

TEST_F(MasterWatchDaemon, AnEntryThatNamesNoPipeIsLoggedAndTheDaemonServesOn) {
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(start(file)) << log();
    ::close(file);
    ASSERT_TRUE(wait_until(
        [&] { return log().find("ox_test_netd: OX_MASTER_FD names no pipe; no master is watched.") != std::string::npos; }))
        << log();
    int st = 0;
    // 0 means the process still runs and is not collected, so pid_ is valid for the SIGTERM that
    // follows.
    EXPECT_EQ(0, ::waitpid(pid_, &st, WNOHANG)) << "the daemon ended";
    ASSERT_EQ(0, ::kill(pid_, SIGTERM));
    EXPECT_EQ(0, waitExit(30000)) << log();
}

}  // namespace
