// The master's settings rules, its COMM rule, its new environment and the port-in-use check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cm/CmTestConfig.h"
#include "master/Master.h"
#include "net/Socket.h"

// Calls the master's settings helpers directly in the test process, so no Oxbar_master is started
// here. Most cases are tables that pair an input with the expected result, and the failing row is
// named in the message. The COMM test needs real folders and modes, while the oxrc test fills a
// stat by hand and touches no file. The environment test changes this process's own variables and
// puts PATH back at its end, since later tests share them.
extern char** environ;

namespace {

TEST(MasterSettings, RestartInterval) {
    // The hour is shared out among the restarts: 3600000 / 120 = 30000 ms. Zero has no quotient
    // and gives the fixed 32767.
    const struct {
        int perHour;
        int ms;
    } cases[] = {{120, 30000}, {60, 60000}, {1, 3600000}, {0, 32767}};
    for (const auto& c : cases) EXPECT_EQ(restart_interval_ms(c.perHour), c.ms) << c.perHour;
}

TEST(MasterSettings, FailoverTimes) {
    // Values of 0 or less are replaced: the heartbeat by 300 and the count by 6, so the timeout is
    // 300 * 6 = 1800.
    FailoverTimes t = failover_times(0, 0);
    EXPECT_EQ(t.heartbeat, 300);
    EXPECT_EQ(t.timeout, 1800);
    EXPECT_TRUE(t.heartbeatReplaced);
    EXPECT_TRUE(t.countReplaced);
    t = failover_times(10, 3);
    EXPECT_EQ(t.heartbeat, 10);
    EXPECT_EQ(t.timeout, 30);
    EXPECT_FALSE(t.heartbeatReplaced || t.countReplaced);
    // Each value is replaced on its own: here 300 * 2 = 600, and below 20 * 6 = 120.
    t = failover_times(-5, 2);
    EXPECT_EQ(t.timeout, 600);
    t = failover_times(20, -1);
    EXPECT_EQ(t.timeout, 120);
}

TEST(MasterSettings, CommMustBeReadableByAllAndWritableOnlyByItsOwner) {
    CmTestDir dir;
    const std::string comm = dir.file("comm");
    ::mkdir(comm.c_str(), 0755);
    // 0711 and 0750 fail for want of read permission, 0775 and 0757 for a write bit beyond the
    // owner's. The sticky bit of 01777 does not excuse its write bits, and 0555 passes because the
    // owner need not be able to write.
    const struct {
        mode_t mode;
        int problem;
    } cases[] = {{0755, 0}, {0711, EACCES}, {0750, EACCES}, {0775, EACCES}, {0757, EACCES}, {0777, EACCES},
                 {01777, EACCES}, {0555, 0}};
    for (const auto& c : cases) {
        ::chmod(comm.c_str(), c.mode);
        EXPECT_EQ(comm_access_problem(comm.c_str()), c.problem) << std::oct << c.mode;
    }
    EXPECT_EQ(comm_access_problem(dir.file("missing").c_str()), ENOENT);
    dir.write("file", "x");
    EXPECT_EQ(comm_access_problem(dir.file("file").c_str()), ENOTDIR);
}

// The environment keeps its entries and gains the default search path only when no entry begins with PATH.
TEST(MasterSettings, NewEnvironment) {
    const char* saved = std::getenv("PATH");
    // Copied because the pointer from getenv may not outlive the changes below.
    const std::string path = saved ? saved : "";
    ::unsetenv("PATH");
    ::setenv("OX_MASTER_TEST", "kept", 1);
    Master::init_environ();
    EXPECT_STREQ(std::getenv("PATH"), "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
    EXPECT_STREQ(std::getenv("OX_MASTER_TEST"), "kept");
    ::unsetenv("PATH");
    ::setenv("PATHX", "1", 1);
    // PATHX begins with the letters PATH, which is enough to keep the default from being added.
    Master::init_environ();
    EXPECT_EQ(std::getenv("PATH"), nullptr);
    ::unsetenv("PATHX");
    ::unsetenv("OX_MASTER_TEST");
    ::setenv("PATH", path.c_str(), 1);
}

TEST(MasterSettings, OxrcMayRun) {
    const uid_t product = 1234;
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool runs;
    } cases[] = {
        {"own file", S_IFREG | 0755, product, true},   {"root's file", S_IFREG | 0700, 0, true},
        {"another user's", S_IFREG | 0755, 99, false}, {"others may write", S_IFREG | 0757, product, false},
        {"a folder", S_IFDIR | 0755, product, false},
    };
    for (const auto& c : cases) {
        // Only mode and owner are filled in, so the cases need neither root nor real files.
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.owner;
        EXPECT_EQ(oxrc_may_run(st, product), c.runs) << c.name;
    }
}

TEST(MasterSettings, PortInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname then tells which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(Socket::portInUse(port), 1);
    // Port 0 asks for any free port, so it never counts as taken.
    EXPECT_EQ(Socket::portInUse(0), 0);
    ::close(fd);
    EXPECT_EQ(Socket::portInUse(port), 0);
}

}  // namespace
