// The master's file-system watch with bounds above the real free space: Notify mails at the first check,
// Suspend drains the schedd and the startd, Terminate ends the master with status 1.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "master/MasterProcess.h"

namespace {

// Far above any real free space (bytes, below the 64-bit limit).
constexpr const char* kAbove = "9000000000000000000,9100000000000000000";
// Free space cannot drop under 0, so a check with these bounds does not trigger its action.
constexpr const char* kNever = "0,1";

// A test changes settings in cfg_ first, calls withDaemons() if it needs peers, and calls start()
// last. Results are then read back from files under dir_: the daemons' logs and the mails the fake
// mail program leaves.
class FileSystemBoundsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves SetUp here and the test body does not run, but TearDown still does.
        if (!std::getenv("OX_TEST_MUNGE_SOCKET")) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        ::mkdir(dir_.file("mail").c_str(), 0755);
        cfg_.set("MAIL_PROGRAM", std::string(OX_SOURCE_DIR) + "/tests/fakes/fake_mail.sh");
        cfg_.set("MUNGE_SOCKET", std::getenv("OX_TEST_MUNGE_SOCKET"));
        cfg_.set("LOG", dir_.path());
        cfg_.set("FS_INTERVAL", "1");
        // With all six bounds out of reach, the single one a test raises is the cause of whatever
        // the master then does.
        for (const char* k : {"FS_NOTIFY", "FS_SUSPEND", "FS_TERMINATE"}) cfg_.set(k, kNever);
        for (const char* k : {"INODE_NOTIFY", "INODE_SUSPEND", "INODE_TERMINATE"}) cfg_.set(k, kNever);
    }
    void TearDown() override {
        // No master has been started when SetUp skipped, so there may be no process to signal.
        if (master_.pid() > 0) {
            master_.signal(SIGTERM);
            master_.waitExit();
        }
    }
    void withDaemons() {
        const std::string bin = std::string(OX_BINARY_DIR) + "/peers/";
        cfg_.set("SCHEDD", bin + "Oxbar_schedd");
        cfg_.set("STARTD", bin + "Oxbar_startd");
        cfg_.set("STARTER", bin + "Oxbar_startd");
        cfg_.set("SCHEDD_LOG", dir_.file("ScheddLog"));
        cfg_.set("STARTD_LOG", dir_.file("StartdLog"));
        cfg_.set("SPOOL", dir_.file("spool"));
        ::mkdir(dir_.file("spool").c_str(), 0755);
        cfg_.set("EXECUTE", dir_.path());
        cfg_.admin("            schedd_host = true\n            startd = true\n");
    }
    void start() {
        // The configuration is written just before the launch; a cfg_.set after start() would not
        // be in the file the master starts with.
        cfg_.write();
        master_.start({"-f"}, static_cast<uid_t>(-1), {{"OX_FAKE_MAIL_DIR", dir_.file("mail")}});
    }
    // Every finished mail's arguments and text.
    std::string mails() const {
        std::string all;
        if (DIR* d = ::opendir(dir_.file("mail").c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                // The size test comes first because n.size() - 5 would wrap around for a shorter
                // name such as "..".
                if (n.size() < 5 || n.compare(n.size() - 5, 5, ".done") != 0) continue;
                // For "12.done" the base is mail/12, and 12.args and 12.text are read.
                const std::string base = dir_.file("mail") + "/" + n.substr(0, n.size() - 5);
                all += MasterProcess::read_file(base + ".args") + MasterProcess::read_file(base + ".text");
            }
            ::closedir(d);
        }
        return all;
    }
    std::string daemonLog(const char* name) const { return MasterProcess::read_file(dir_.file(name)); }

    // dir_ must stay the first member: cfg_ and master_ are constructed from it and destroyed
    // before it.
    CmTestDir dir_;
    MasterTestConfig cfg_{dir_};
    MasterProcess master_{dir_};
};

TEST_F(FileSystemBoundsTest, NotifyMailsAtTheFirstCheck) {
    cfg_.set("FS_NOTIFY", kAbove);
    start();
    EXPECT_TRUE(MasterProcess::waitFor([&] { return mails(); }, "File System Size Low", 60000))
        << mails() << master_.log();
    EXPECT_NE(std::string::npos, mails().find("has fallen below the specified lower Notify threshhold of"))
        << mails();
}

TEST_F(FileSystemBoundsTest, SuspendDrainsTheScheddAndTheStartd) {
    withDaemons();
    cfg_.set("FS_SUSPEND", kAbove);
    start();
    EXPECT_TRUE(MasterProcess::waitFor([&] { return daemonLog("StartdLog"); }, "Got Drain order from", 60000))
        << daemonLog("StartdLog") << master_.log();
    EXPECT_TRUE(MasterProcess::waitFor([&] { return daemonLog("ScheddLog"); }, "Got Drain order from", 60000))
        << daemonLog("ScheddLog");
    EXPECT_TRUE(MasterProcess::waitFor([&] { return mails(); }, "Oxbarrow suspended", 60000)) << mails();
    // Both lines must stand together in this order, the schedd's before the startd's.
    EXPECT_NE(std::string::npos, mails().find("\nSchedd is being drained\nStartd is being drained"))
        << mails();
}

TEST_F(FileSystemBoundsTest, TerminateEndsTheMasterWithStatusOne) {
    cfg_.set("FS_TERMINATE", kAbove);
    start();
    EXPECT_EQ(1, master_.waitExit(60000)) << master_.log();
    // The master has exited by now, so its log is read once without polling.
    EXPECT_NE(std::string::npos, master_.log().find("Oxbarrow is being terminated because "))
        << master_.log();
    // The mail is still polled for, since the mail program is a separate process that may finish
    // after the master.
    EXPECT_TRUE(MasterProcess::waitFor([&] { return mails(); }, "Oxbarrow terminated", 20000)) << mails();
}

}  // namespace
