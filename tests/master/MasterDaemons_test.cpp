// The real Oxbar_master keeps its daemons (the fake daemon program): a death by SIGABRT restarts the daemon
// with one obituary, a death by SIGKILL restarts it without mail, the restart limit ends the master, a
// reconfiguration that stops a daemon leaves the master's signals working.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "master/MasterProcess.h"
#include "master/MasterTestUtil.h"

namespace {

int count_of(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

class MasterDaemons : public ::testing::Test {
protected:
    MasterDaemons() : cfg(dir), master(dir) {
        ::mkdir(dir.file("mail").c_str(), 0755);
        cfg.set("CENTRAL_MANAGER_LIST", MasterTestConfig::host());
        cfg.set("MAIL_PROGRAM", std::string(OX_SOURCE_DIR) + "/tests/fakes/fake_mail.sh");
        // COMM holds the master's local socket: a short path, wherever the build folder is.
        cfg.set("COMM", comm.path());
    }
    // The fake daemon writes its log into COMM.
    std::string daemonLog(const char* name) const {
        return MasterProcess::read_file(comm.file(std::string(name) + ".log"));
    }
    int mails() const {
        int n = 0;
        if (DIR* d = opendir(dir.file("mail").c_str())) {
            while (dirent* e = readdir(d)) n += std::string(e->d_name).find(".done") != std::string::npos;
            closedir(d);
        }
        return n;
    }
    // The pid of the n-th start of a daemon, from its own log; -1 when it did not come.
    int nthStart(const char* name, int n) {
        int pid = -1;
        MasterProcess::waitFor([&] {
            const std::string log = daemonLog(name);
            if (count_of(log, "started pid=") < n) return std::string();
            size_t at = 0;
            for (int i = 0; i < n; ++i) at = log.find("started pid=", i ? at + 1 : 0);
            pid = std::stoi(log.substr(at + 12));
            return std::string("ok");
        }, "ok");
        return pid;
    }
    void start() {
        cfg.write();
        master.start({"-f"}, static_cast<uid_t>(-1), {{"OX_FAKE_MAIL_DIR", dir.file("mail")}});
    }
    CmTestDir dir;
    MasterDir comm;
    MasterTestConfig cfg;
    MasterProcess master;
};

TEST_F(MasterDaemons, AbortIsMournedOnceAndKillIsNot) {
    cfg.set("RESTARTS_PER_HOUR", "5");
    start();
    const int first = nthStart("Oxbar_negotiator", 1);
    ASSERT_GT(first, 0) << master.log();
    ASSERT_EQ(::kill(first, SIGABRT), 0);
    const int second = nthStart("Oxbar_negotiator", 2);
    ASSERT_GT(second, 0) << master.log();
    EXPECT_EQ(mails(), 1);
    EXPECT_NE(master.log().find("died due to signal 6, attempting to restart"), std::string::npos) << master.log();
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_GT(nthStart("Oxbar_negotiator", 3), 0) << master.log();
    EXPECT_EQ(mails(), 1);
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0);
    EXPECT_EQ(count_of(daemonLog("Oxbar_negotiator"), "terminated pid="), 1);
}

TEST_F(MasterDaemons, RestartLimitEndsTheMasterWithStatusOne) {
    cfg.set("RESTARTS_PER_HOUR", "1");
    cfg.admin("            schedd_host = true\n");
    start();
    ASSERT_GT(nthStart("Oxbar_schedd", 1), 0) << master.log();
    const int first = nthStart("Oxbar_negotiator", 1);
    ASSERT_GT(first, 0) << master.log();
    ASSERT_EQ(::kill(first, SIGABRT), 0);
    const int second = nthStart("Oxbar_negotiator", 2);
    ASSERT_GT(second, 0);
    ASSERT_EQ(::kill(second, SIGABRT), 0);
    EXPECT_EQ(master.waitExit(), 1);
    EXPECT_NE(master.log().find("Oxbar_negotiator daemon exceeded Restarts_Per_Hour"), std::string::npos) << master.log();
    // Not restarted a third time; the schedd was stopped before the master ended.
    EXPECT_EQ(count_of(daemonLog("Oxbar_negotiator"), "started pid="), 2);
    EXPECT_EQ(count_of(daemonLog("Oxbar_schedd"), "terminated pid="), 1);
    EXPECT_EQ(mails(), 2) << master.log();
}

// A SIGHUP that stops a daemon waits for it to end; the master must still take the SIGTERM that follows.
TEST_F(MasterDaemons, SigtermEndsTheMasterAfterASighupStoppedADaemon) {
    cfg.admin("            startd = true\n");
    start();
    ASSERT_GT(nthStart("Oxbar_startd", 1), 0) << master.log();
    // A daemon signalled before it has set up its signals dies without its note.
    ASSERT_GT(nthStart("Oxbar_negotiator", 1), 0) << master.log();
    cfg.admin("            startd = false\n").write();
    master.signal(SIGHUP);
    ASSERT_TRUE(MasterProcess::waitFor([&] { return daemonLog("Oxbar_startd"); }, "terminated pid="))
        << master.log();
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(), 0) << master.log();
    EXPECT_NE(master.log().find("Received SIGTERM, shutting down master...\n"), std::string::npos)
        << master.log();
    // The central manager, still configured, ended with the master.
    EXPECT_EQ(count_of(daemonLog("Oxbar_negotiator"), "terminated pid="), 1);
}

}  // namespace
