// The real Oxbar_master: options, the user and COMM checks, the start-up report, signals and rereading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "master/MasterProcess.h"

namespace {

// A TCP listener on every address at a port the system chooses; its port in *port.
int listen_any(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // On failure *port keeps its old value, so callers check the descriptor first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    // The chosen port is known only after bind, so it is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Gives 0 or -1, not a descriptor: the connection is closed at once. Success shows that the port
// is listening, not that the program has accepted, since the system completes connections from the
// backlog by itself.
int connect_tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return 0;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". text must not be empty, or
// the search would stay at the same place for ever.
int count_of(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

// The folder, configuration and process that the tests share. A test changes cfg, calls write()
// and only then starts the master, which reads the files by its -C argument.
class MasterStart : public ::testing::Test {
protected:
    MasterStart() : cfg(dir), master(dir) {}
    // dir must be declared first: cfg and master keep references to it, and members are built in
    // this order and destroyed in reverse, so a master still running is killed while dir exists.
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
    // rfind with position 0 can match only at the start, so this is a "begins with" test.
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
        // A process object for each case. They can share dir because start() truncates the two
        // output files, so err() and out() hold this run's text only.
        MasterProcess m(dir);
        m.start(args);
        EXPECT_EQ(m.waitExit(), 1) << args[0];
        EXPECT_NE(m.err().find("Usage: Oxbar_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"), std::string::npos)
            << args[0] << ": " << m.err();
        // The usage text belongs on standard error alone.
        EXPECT_EQ(m.out(), "") << args[0];
    }
}

// Neither root nor the OxbarUserid: refused before anything is read or opened.
TEST_F(MasterStart, AnotherUserIsRefused) {
    const passwd* nobody = ::getpwnam("nobody");
    // Root is needed because start() switches the child to nobody with setgid, setgroups and
    // setuid, which other users may not do.
    if (::getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    cfg.write();  // OxbarUserid: root
    ::chmod(dir.path().c_str(), 0755);
    master.start({"-f", "-n"}, nobody->pw_uid);
    EXPECT_EQ(master.waitExit(), 1);
    EXPECT_NE(master.err().find("The Oxbar_master binary must be owned by root and have its set-user-id bit set.\n"),
              std::string::npos)
        << master.err();
    // start() removed the earlier log and a missing file reads as "", so an empty result means
    // that this run logged nothing.
    EXPECT_EQ(master.log(), "");
}

// The OxbarUserid of the Oxbar.cfg in use may run its own cluster without root.
TEST_F(MasterStart, TheOxbarUserRunsWithoutRoot) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    cfg.setUser("nobody").write();
    ::chmod(dir.path().c_str(), 0755);
    // With a user given and the default program, start() runs the copy from for_others, since
    // nobody may be unable to reach the build folder.
    master.start({"-v"}, nobody->pw_uid);
    EXPECT_EQ(master.waitExit(), 0) << master.err();
    EXPECT_EQ(master.out().rfind("Oxbar_master", 0), 0u) << master.out();
}

// In the background as well: the parent that waits for the report ends with the child's status.
// A set-user-id copy of the program run by the OxbarUserid keeps the caller's ids.
TEST_F(MasterStart, SetUserIdBitGivesNothing) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    cfg.setUser("nobody").set("MASTER", dir.file("Oxbar_master")).write();
    std::filesystem::copy_file(MasterTestConfig::binary(), dir.file("Oxbar_master"));
    // The copy belongs to root, as this test runs as root, so the set-user-id bit would give the
    // master effective user 0.
    ASSERT_EQ(::chmod(dir.file("Oxbar_master").c_str(), 04755), 0);
    // The master runs as nobody and has to create its log in dir and its files in COMM, so both
    // folders change owner. COMM stays at 0755, which its check accepts.
    ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(dir.file("comm").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The program is named explicitly, so start() executes this very file; a copy made by
    // for_others would not be the one given the bit above.
    master.start({"-f", "-n"}, nobody->pw_uid, {}, dir.file("Oxbar_master"));
    // Waiting for the listener makes sure that start-up is over before the ids are read, and -f
    // makes pid() the master itself.
    ASSERT_GT(master.streamPort(), 0) << master.err();
    const std::string status = MasterProcess::read_file("/proc/" + std::to_string(master.pid()) + "/status");
    const std::string id = std::to_string(nobody->pw_uid);
    // The four numbers are the real, effective, saved and file system user. The saved one matters
    // too: were it still 0, the process could take root back.
    EXPECT_NE(status.find("Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << status;
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
}

TEST_F(MasterStart, CommThatOthersCanWriteIsRefused) {
    cfg.write();
    ::chmod(dir.file("comm").c_str(), 0777);
    // Without -f the master goes to the background, and the process started here still ends with
    // the status of the refusal.
    master.start({"-n"});
    EXPECT_EQ(master.waitExit(), 1);
    const std::string err = master.err();
    // errno 13 is EACCES, the value comm_access_problem gives for mode 0777 in the settings tests.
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
    // Both listeners stay open until the master has ended; closing one earlier would free its port
    // and drop it from the list.
    const int a = listen_any(&startd_port);
    const int b = listen_any(&schedd_port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    cfg.set("STARTD_STREAM_PORT", std::to_string(startd_port)).set("SCHEDD_STREAM_PORT", std::to_string(schedd_port));
    cfg.write();
    // No -n here, because that option skips the port check.
    master.start({"-f"});
    EXPECT_EQ(master.waitExit(), 1);
    const std::string err = master.err();
    // Compared as one piece, so a line for any further daemon between these would fail the test.
    // The other ports are 0 and cannot be in use.
    const std::string expected =
        "Oxbarrow daemons are already running on this machine or the ports they require are already in use.\n"
        "The following daemons must be killed, or the corresponding ports made available, before startup can "
        "continue:\n"
        "\tOxbar_startd, port " + std::to_string(startd_port) + "\n"
        "\tOxbar_schedd, port " + std::to_string(schedd_port) + "\n"
        "Oxbarrow not started.\n";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(master.log().find("Listening on port"), std::string::npos);
    // The report stops at the ports, before the line that names the central manager.
    EXPECT_EQ(master.out().find("CentralManager"), std::string::npos);
    ::close(a);
    ::close(b);
}

// Every refused setting is reported, then the master ends once, with status 1.
TEST_F(MasterStart, RefusedSettingsAreAllReported) {
    // Three independent faults in one configuration: an unsupported mechanism, no administrator
    // and a missing program. Ending at the first would lose the messages of the others.
    cfg.set("SEC_MECHANISM", "DCE").erase("OXBAR_ADMIN").set("MASTER", dir.file("no-such-program")).write();
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    const std::string err = master.err();
    EXPECT_NE(err.find("Oxbar_master: 2512-047 Version "), std::string::npos) << err;
    EXPECT_NE(err.find("of Oxbarrow for Linux does not support DCE security.\n"), std::string::npos) << err;
    // errno 2 is ENOENT: the file named by MASTER does not exist.
    EXPECT_NE(err.find("MASTER=" + dir.file("no-such-program") + ": cannot execute, accessx rc = -1, errno = 2\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("OXBAR_ADMIN not specified in config file\n"), std::string::npos) << err;
    EXPECT_EQ(master.log().find("Listening on port"), std::string::npos);
}

TEST_F(MasterStart, MachineAuthenticateNeedsThisHostInTheAdministrationFile) {
    cfg.set("MACHINE_AUTHENTICATE", "true").write();
    // Written after cfg.write(), so that this is the administration file the master reads. It
    // lists only another machine, which leaves this host out.
    dir.write("Oxbar_admin", "elsewhere: type = machine\n");
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    EXPECT_NE(master.err().find("Oxbarrow cannot continue; this host not in machine list\n"), std::string::npos)
        << master.err();
}

TEST_F(MasterStart, QuietStartPrintsNoVersionOrCentralManager) {
    cfg.write();
    master.start({"-f", "-q"});
    ASSERT_GT(master.streamPort(), 0) << master.err();
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
    // Read after the exit, so output written late, during the shutdown, would be seen as well.
    EXPECT_EQ(master.out(), "");
}

TEST_F(MasterStart, ZksecIsRefused) {
    cfg.set("SEC_MECHANISM", "zksec").write();
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    // The keyword was given in small letters; the message shows it in capitals.
    EXPECT_NE(master.err().find("does not support ZKSEC security.\n"), std::string::npos) << master.err();
}

TEST_F(MasterStart, ReportsAndListensThenEndsOnSigterm) {
    cfg.write();
    master.start({"-f"});
    // The listening line comes after the start-up report, so from here on the output can be
    // checked without more waiting.
    ASSERT_GT(master.streamPort(), 0) << master.err() << master.log();
    EXPECT_TRUE(master.waitLog("Oxbar_master: Listening on datagram port "));
    {
        // A datagram is read and dropped: the master serves on.
        const std::string log = master.log();
        const size_t at = log.find("Listening on datagram port ") + std::strlen("Listening on datagram port ");
        // atoi stops at the first character that is no digit, so the rest of the log after the
        // port does no harm.
        const int dgram = std::atoi(log.c_str() + at);
        ASSERT_GT(dgram, 0) << log;
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(dgram));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The 5 says only that the datagram was handed to the system. That the master survived it
        // is shown by the connection below.
        EXPECT_EQ(::sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 5);
        ::close(fd);
        EXPECT_GE(connect_tcp(master.streamPort()), 0);
    }
    const std::string out = master.out();
    EXPECT_EQ(out.rfind("Oxbar_master", 0), 0u) << out;
    // cm.invalid is the CENTRAL_MANAGER_LIST of MasterTestConfig, which makes this host not the
    // central manager.
    EXPECT_NE(out.find("CentralManager = cm.invalid\n"), std::string::npos) << out;
    // Only the master of the central manager's host writes Oxbar_CM.
    EXPECT_EQ(::access(dir.file("Oxbar_CM").c_str(), F_OK), -1);
    master.signal(SIGTERM);
    // The second signal must not disturb a shutdown in progress. Sending it is harmless even if
    // the master has already ended: the pid stays reserved until waitExit reaps it.
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
    // The second request finds the shutdown begun (it may come too late to be logged at all).
    EXPECT_GE(count_of(master.log(), "Received SIGTERM, shutting down master...\n"), 1) << master.log();
}

TEST_F(MasterStart, SighupRereadsTheConfiguration) {
    // 60 is below the limit of 120, so the "Reduced" line awaited later can come only from the
    // rereading.
    cfg.set("RESTARTS_PER_HOUR", "60").write();
    master.start({"-f", "-n"});
    ASSERT_GT(master.streamPort(), 0) << master.err() << master.log();
    // The start-up settings go to the terminal, those of a reconfiguration to the log.
    EXPECT_NE(master.err().find("CONFIG - Master::init_params - RestartsPerHour = 60\n"), std::string::npos);
    // The file must be rewritten before the signal, or the master might reread the old value.
    cfg.set("RESTARTS_PER_HOUR", "200").write();
    master.signal(SIGHUP);
    EXPECT_TRUE(master.waitLog("Reduced RESTARTS_PER_HOUR to 120\n")) << master.log();
    // Needs no wait of its own: the signal is logged before the results of the rereading, and one
    // of those has just been seen.
    EXPECT_NE(master.log().find("Received SIGHUP. Rereading configuration files...\n"), std::string::npos);
    // Still serving.
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
}

// The master of the first of CENTRAL_MANAGER_LIST names it in Oxbar_CM for the daemons and commands.
TEST_F(MasterStart, CentralManagerHostWritesOxbarCm) {
    // This host comes first in the list, which makes its master the central manager's; the second
    // name must not appear in Oxbar_CM.
    cfg.set("CENTRAL_MANAGER_LIST", MasterTestConfig::host() + " other.invalid").write();
    master.start({"-f", "-n"});
    ASSERT_GT(master.streamPort(), 0) << master.err();
    // An exact comparison: the file holds the bare host name, with no newline after it.
    EXPECT_EQ(MasterProcess::read_file(dir.file("Oxbar_CM")), MasterTestConfig::host());
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
}

TEST_F(MasterStart, SigintKeepsTheMasterRunning) {
    cfg.write();
    master.start({"-f", "-n"});
    ASSERT_GT(master.streamPort(), 0) << master.err();
    master.signal(SIGINT);
    // Waiting for this line before the next signal keeps the two in order. The configuration runs
    // no daemons here, so there are none to kill.
    EXPECT_TRUE(master.waitLog("Received SIGINT. Killing and restarting all daemons...\n"));
    // A handled SIGHUP proves that the master still serves signals after SIGINT.
    master.signal(SIGHUP);
    EXPECT_TRUE(master.waitLog("Received SIGHUP. Rereading configuration files...\n"));
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
}

// A setting refused on a reconfiguration ends the master as a failure.
TEST_F(MasterStart, RefusalOnReconfigurationEndsWithStatusOne) {
    cfg.write();
    master.start({"-f", "-n"});
    ASSERT_GT(master.streamPort(), 0) << master.err();
    cfg.set("SEC_MECHANISM", "DCE").write();
    master.signal(SIGHUP);
    EXPECT_EQ(master.waitExit(), 1);
    // Found in the log, not on standard error, because start-up was over when the setting was
    // refused.
    EXPECT_NE(master.log().find("does not support DCE security.\n"), std::string::npos) << master.log();
}

TEST_F(MasterStart, EnvironmentChecks) {
    // MALLOCTYPE is refused unless OX_MALLOCTYPE holds the same value: "buckets" twice starts,
    // "buckets" with "other" does not. For LDR_CNTRL the large page setting is refused with Y or
    // m, in capital or small letters, and accepted with n.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        const char* refusal;  // null: the master starts
    } cases[] = {
        {"malloctype", {{"MALLOCTYPE", "buckets"}}, "environment variable MALLOCTYPE set"},
        {"malloctype allowed", {{"MALLOCTYPE", "buckets"}, {"OX_MALLOCTYPE", "buckets"}}, nullptr},
        {"malloctype differs", {{"MALLOCTYPE", "buckets"}, {"OX_MALLOCTYPE", "other"}},
         "environment variable MALLOCTYPE set"},
        {"large pages", {{"LDR_CNTRL", "LARGE_PAGE_DATA=Y"}}, "cannot be run with large pages enabled"},
        {"large pages m", {{"LDR_CNTRL", "large_page_data=m"}}, "cannot be run with large pages enabled"},
        {"large pages off", {{"LDR_CNTRL", "large_page_data=n"}}, nullptr},
    };
    cfg.write();
    for (const auto& c : cases) {
        MasterProcess m(dir);
        // The user argument is -1, so the master keeps the test's own user; it is given only to
        // reach the env parameter behind it.
        m.start({"-f", "-n"}, static_cast<uid_t>(-1), c.env);
        if (c.refusal) {
            EXPECT_EQ(m.waitExit(), 1) << c.name;
            EXPECT_NE(m.err().find(c.refusal), std::string::npos) << c.name << ": " << m.err();
        } else {
            EXPECT_GT(m.streamPort(), 0) << c.name << ": " << m.err();
            // Each master that starts must end before the next case, since they share the folder,
            // its COMM and the log.
            m.signal(SIGTERM);
            EXPECT_EQ(m.waitExit(), 0) << c.name << ": " << m.err();
        }
    }
}

// -V lists the versions of the daemons and of the commands in BIN, each program run with -v, then ends.
TEST_F(MasterStart, VersionListing) {
    ::mkdir(dir.file("bin").c_str(), 0755);
    dir.write("bin/oxstatus", "#!/bin/sh\necho \"oxstatus $1\"\n");
    ::chmod(dir.file("bin/oxstatus").c_str(), 0755);
    cfg.set("BIN", dir.file("bin")).write();
    master.start({"-f", "-V"});
    EXPECT_EQ(master.waitExit(), 0) << master.err();
    const std::string out = master.out();
    // The heading, the host name and the master's own version must open the output in this order.
    EXPECT_EQ(out.rfind("***********************************************\n" + MasterTestConfig::host() + "\nOxbar_master", 0), 0u)
        << out;
    EXPECT_NE(out.find("oxstatus -v\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("CentralManager"), std::string::npos) << out;

    cfg.erase("BIN").write();
    MasterProcess no_bin(dir);
    no_bin.start({"-f", "-V"});
    EXPECT_EQ(no_bin.waitExit(), 1);
    EXPECT_NE(no_bin.err().find("BIN not specified in config file; version option cannot complete.\n"), std::string::npos)
        << no_bin.err();

    // Where this folder exists, -E would have something to list and the refusal below would not
    // come. The return ends the whole test, so checks that do not depend on the folder belong
    // above it.
    if (::access("/opt/zortekox/Oxbar/resmgr/full/bin", F_OK) == 0) return;
    MasterProcess resmgr(dir);
    resmgr.start({"-f", "-E"});
    EXPECT_EQ(resmgr.waitExit(), 1);
    EXPECT_NE(resmgr.err().find("/opt/zortekox/Oxbar/resmgr/full/bin does not exist; version option cannot complete.\n"),
              std::string::npos)
        << resmgr.err();
}

TEST_F(MasterStart, StartDaemonsFalseEndsWithStatusOne) {
    cfg.set("START_DAEMONS", "false").write();
    master.start({});  // in the background: the waiting parent gets the status
    EXPECT_EQ(master.waitExit(), 1);
    // The reason reaches standard error although the master was started in the background.
    EXPECT_NE(master.err().find("START_DAEMONS flag was set to False.  Exiting.\n"), std::string::npos) << master.err();
}

TEST_F(MasterStart, CheckConfigurationOption) {
    cfg.write();
    master.start({"-c"});
    EXPECT_EQ(master.waitExit(), 0) << master.err();
    // "many" is not a number, so the same option now has to fail and name the keyword.
    cfg.set("RESTARTS_PER_HOUR", "many").write();
    MasterProcess bad(dir);
    bad.start({"-c"});
    EXPECT_EQ(bad.waitExit(), 1);
    EXPECT_NE(bad.err().find("RESTARTS_PER_HOUR"), std::string::npos) << bad.err();
}

TEST_F(MasterStart, ConfigurationOrLogThatCannotBeUsedEndsWithStatusOne) {
    cfg.set("RESTARTS_PER_HOUR", "many").write();
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    EXPECT_NE(master.err().find("cannot read the configuration"), std::string::npos) << master.err();

    // RESTARTS_PER_HOUR is made valid again first; otherwise the configuration would be refused
    // before the log is opened. The log's folder does not exist, so the open must fail.
    cfg.set("RESTARTS_PER_HOUR", "12").set("MASTER_LOG", dir.file("no-such-folder/MasterLog")).write();
    MasterProcess no_log(dir);
    no_log.start({"-f", "-n"});
    EXPECT_EQ(no_log.waitExit(), 1);
    EXPECT_NE(no_log.err().find("cannot be opened; the master ends.\n"), std::string::npos) << no_log.err();
}

TEST_F(MasterStart, ListenerThatCannotOpenEndsWithStatusOne) {
    int port = 0;
    // Held until the master has ended, so that the port cannot become free while it starts.
    const int held = listen_any(&port);
    ASSERT_GE(held, 0);
    // -n skips the port check of the report: the listener itself finds its port taken.
    cfg.set("MASTER_STREAM_PORT", std::to_string(port)).write();
    master.start({"-f", "-n"});
    EXPECT_EQ(master.waitExit(), 1);
    ::close(held);
}

}  // namespace
