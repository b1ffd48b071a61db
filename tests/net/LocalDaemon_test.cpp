// A command trusts a daemon's local socket only when root or the Oxbar user serves it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fakes/TestRoot.h"
#include "net/Authentication.h"
#include "net/Socket.h"

namespace {

// A child that listens on path as uid and accepts one connection; its pid.
pid_t serve_once_as(const std::string& path, uid_t uid, gid_t gid) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first, because after setuid gives up root the setgid call would be
        // refused. The child leaves through _exit, which skips the exit handlers and buffered
        // output inherited from the test process.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        string err;
        Socket* s = Socket::listenUnix(path.c_str(), 4, &err);
        if (!s) ::_exit(3);
        Socket* c = s->accept();
        delete c;
        delete s;
        ::_exit(0);
    }
    return pid;
}

// Connects within a bound: the child may not be listening yet.
Socket* connect_within(const std::string& path, int timeoutMs) {
    // Only the 20 ms pauses are counted, so a bound of 10000 allows 500 attempts.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        string err;
        if (Socket* s = Socket::connectUnix(path.c_str(), &err)) return s;
        ::poll(nullptr, 0, 20);
    }
    return nullptr;
}

TEST(LocalDaemon, OnlyRootOrTheOxbarUserIsTrusted) {
    const passwd* nobody = ::getpwnam("nobody");
    // Only root can start servers under other users' ids.
    if (::getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    // Opened to everyone below, since a child running as nobody must create its socket here.
    const std::string dir = make_test_folder("ox-local-daemon-");
    ASSERT_FALSE(dir.empty());
    ::chmod(dir.c_str(), 0777);
    // The last two cases have the same server, nobody; only the configured Oxbar user differs, and
    // that alone turns 0 into -1.
    const struct {
        const char* name;
        uid_t server;
        gid_t group;
        const char* oxbarUser;
        int rc;
    } cases[] = {
        {"root", 0, 0, "oxbar", 0},
        {"the Oxbar user", nobody->pw_uid, nobody->pw_gid, "nobody", 0},
        {"another user", nobody->pw_uid, nobody->pw_gid, "root", -1},
    };
    for (const auto& c : cases) {
        // The cases share one path, so the old socket file is removed before the next child binds
        // it.
        const std::string path = dir + "/sock";
        ::unlink(path.c_str());
        const pid_t pid = serve_once_as(path, c.server, c.group);
        Socket* s = connect_within(path, 10000);
        ASSERT_NE(s, nullptr) << c.name;
        string why;
        EXPECT_EQ(check_local_daemon(*s, c.oxbarUser, &why), c.rc) << c.name << ": " << why.c_str();
        delete s;
        // The child is reaped before the next case starts.
        int st;
        ::waitpid(pid, &st, 0);
    }
    ::unlink((dir + "/sock").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
