// The real Oxbar_master: options, the user and COMM checks, the start-up report, signals and rereading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "master/MasterProcess.h"

namespace {

// A TCP listener on every address at a port the system chooses; its port in *port.
int listen_any(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int count_of(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

class MasterStart : public ::testing::Test {
protected:
    MasterStart() : cfg(dir), master(dir) {}
    CmTestDir dir;
    MasterTestConfig cfg;
    MasterProcess master;
};

TEST_F(MasterStart, VersionPrintsOneLineAndEnds) {
    cfg.write();
    master.start({"-v"});
    EXPECT_EQ(master.waitExit(), 0);
    const std::string out = master.out();
    EXPECT_EQ(count_of(out, "\n"), 1) << out;
    EXPECT_EQ(out.rfind("Oxbar_master", 0), 0u) << out;
    EXPECT_NE(out.find("  212\n"), std::string::npos) << out;
}

TEST_F(MasterStart, UsageErrorsEndWithStatusOne) {
    cfg.write();
    const std::vector<std::vector<std::string>> cases = {
        {"-x"},                              // a letter not in the table
        {"word"},                            // not an option
        {"-n", "-n", "-n", "-n"},            // with -C dir: six arguments
    };
    for (const auto& args : cases) {
        MasterProcess m(dir);
        m.start(args);
        EXPECT_EQ(m.waitExit(), 1) << args[0];
        EXPECT_NE(m.err().find("Usage: Oxbar_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"), std::string::npos)
            << args[0] << ": " << m.err();
        EXPECT_EQ(m.out(), "") << args[0];
    }
}

// Neither root nor the OxbarUserid: refused before anything is read or opened.
TEST_F(MasterStart, AnotherUserIsRefused) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    cfg.write();  // OxbarUserid: root
    ::chmod(dir.path().c_str(), 0755);
    master.start({"-f", "-n"}, nobody->pw_uid);
    EXPECT_EQ(master.waitExit(), 1);
    EXPECT_NE(master.err().find("The Oxbar_master binary must be owned by root and have its set-user-id bit set.\n"),
              std::string::npos)
        << master.err();
    EXPECT_EQ(master.log(), "");
}

// The OxbarUserid of the Oxbar.cfg in use may run its own cluster without root.
TEST_F(MasterStart, TheOxbarUserRunsWithoutRoot) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    cfg.setUser("nobody").write();
    ::chmod(dir.path().c_str(), 0755);
    master.start({"-v"}, nobody->pw_uid);
    EXPECT_EQ(master.waitExit(), 0) << master.err();
    EXPECT_EQ(master.out().rfind("Oxbar_master", 0), 0u) << master.out();
}

// In the background as well: the parent that waits for the report ends with the child's status.
TEST_F(MasterStart, CommThatOthersCanWriteIsRefused) {
    cfg.write();
    ::chmod(dir.file("comm").c_str(), 0777);
    master.start({"-n"});
    EXPECT_EQ(master.waitExit(), 1);
    const std::string err = master.err();
    EXPECT_NE(err.find("Access is not permitted for all users to the communication directory " + dir.file("comm") +
                       " specified by the COMM configuration keyword. errno=13"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("The \"COMM\" keyword in the configuration file must be changed on"), std::string::npos);
    EXPECT_NE(err.find("Reporting communication directory access problem to administrators.\n"), std::string::npos);
    EXPECT_EQ(master.log().find("Listening on port"), std::string::npos);
}

TEST_F(MasterStart, PortsInUseAreListedAndNothingStarts) {
    int startd_port = 0, schedd_port = 0;
    const int a = listen_any(&startd_port);
    const int b = listen_any(&schedd_port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    cfg.set("STARTD_STREAM_PORT", std::to_string(startd_port)).set("SCHEDD_STREAM_PORT", std::to_string(schedd_port));
    cfg.write();
    master.start({"-f"});
    EXPECT_EQ(master.waitExit(), 1);
    const std::string err = master.err();
    const std::string expected =
        "Oxbarrow daemons are already running on this machine or the ports they require are already in use.\n"
        "The following daemons must be killed, or the corresponding ports made available, before startup can "
        "continue:\n"
        "\tOxbar_startd, port " + std::to_string(startd_port) + "\n"
        "\tOxbar_schedd, port " + std::to_string(schedd_port) + "\n"
        "Oxbarrow not started.\n";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(master.log().find("Listening on port"), std::string::npos);
    EXPECT_EQ(master.out().find("CentralManager"), std::string::npos);
    ::close(a);
    ::close(b);
}

// Every refused setting is reported, then the master ends once, with status 1.
TEST_F(MasterStart, RefusedSettingsAreAllReported) {
    cfg.set("SEC_MECHANISM", "DCE").erase("OXBAR_ADMIN").set("MASTER", dir.file("no-such-program")).write();
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    const std::string err = master.err();
    EXPECT_NE(err.find("Oxbar_master: 2512-047 Version "), std::string::npos) << err;
    EXPECT_NE(err.find("of Oxbarrow for Linux does not support DCE security.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("MASTER=" + dir.file("no-such-program") + ": cannot execute, accessx rc = -1, errno = 2\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("OXBAR_ADMIN not specified in config file\n"), std::string::npos) << err;
    EXPECT_EQ(master.log().find("Listening on port"), std::string::npos);
}

TEST_F(MasterStart, ZksecIsRefused) {
    cfg.set("SEC_MECHANISM", "zksec").write();
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    EXPECT_NE(master.err().find("does not support ZKSEC security.\n"), std::string::npos) << master.err();
}

TEST_F(MasterStart, ReportsAndListensThenEndsOnSigterm) {
    cfg.write();
    master.start({"-f"});
    ASSERT_GT(master.streamPort(), 0) << master.err() << master.log();
    EXPECT_TRUE(master.waitLog("Oxbar_master: Listening on datagram port "));
    const std::string out = master.out();
    EXPECT_EQ(out.rfind("Oxbar_master", 0), 0u) << out;
    EXPECT_NE(out.find("CentralManager = " + MasterTestConfig::host() + "\n"), std::string::npos) << out;
    // The master of the first central manager names it for the daemons and commands.
    EXPECT_EQ(MasterProcess::read_file(dir.file("Oxbar_CM")), MasterTestConfig::host());
    master.signal(SIGTERM);
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
    // The second request finds the shutdown begun (it may come too late to be logged at all).
    EXPECT_GE(count_of(master.log(), "Received SIGTERM, shutting down master...\n"), 1) << master.log();
}

TEST_F(MasterStart, SighupRereadsTheConfiguration) {
    cfg.set("RESTARTS_PER_HOUR", "60").write();
    master.start({"-f", "-n"});
    ASSERT_GT(master.streamPort(), 0) << master.err() << master.log();
    // The start-up settings go to the terminal, those of a reconfiguration to the log.
    EXPECT_NE(master.err().find("CONFIG - Master::init_params - RestartsPerHour = 60\n"), std::string::npos);
    cfg.set("RESTARTS_PER_HOUR", "200").write();
    master.signal(SIGHUP);
    EXPECT_TRUE(master.waitLog("Reduced RESTARTS_PER_HOUR to 120\n")) << master.log();
    EXPECT_NE(master.log().find("Received SIGHUP. Rereading configuration files...\n"), std::string::npos);
    // Still serving.
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
}

TEST_F(MasterStart, ListenerThatCannotOpenEndsWithStatusOne) {
    int port = 0;
    const int held = listen_any(&port);
    ASSERT_GE(held, 0);
    // -n skips the port check of the report: the listener itself finds its port taken.
    cfg.set("MASTER_STREAM_PORT", std::to_string(port)).write();
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    ::close(held);
}

}  // namespace
