// The file-system monitor's crossing test, its actions, the grouping of directories by file system, and
// the master's monitor across reconfigurations.
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/MasterProcess.h"
#include "master/MasterTestUtil.h"
#include "thread/Clock.h"

namespace {

// Records what the thresholds do, one line per action.
class RecordingActions : public FsActions {
  public:
    std::vector<std::string> done;
    int logs = 1;
    void mail(const string& subject, const string& text) override {
        done.push_back(std::string("mail ").append(subject.c_str()));
        texts.push_back(text.c_str());
    }
    void drain(int d) override { done.push_back(std::string("drain ").append(std::to_string(d))); }
    void resume(int d) override { done.push_back(std::string("resume ").append(std::to_string(d))); }
    int enableLogs(int on) override {
        done.push_back(std::string("logs ").append(std::to_string(on)));
        const int was = logs;
        logs = on;
        return was;
    }
    void enableSavelogs(int on) override {
        done.push_back(std::string("savelogs ").append(std::to_string(on)));
    }
    void enableAccounting(int on) override {
        done.push_back(std::string("accounting ").append(std::to_string(on)));
    }
    void enableReservationAccounting(int on) override {
        done.push_back(std::string("resaccounting ").append(std::to_string(on)));
    }
    void terminate() override { done.push_back("terminate"); }
    std::vector<std::string> texts;
};

// The sequence of the edge cases: a fall through the lower bound fires once, a further fall and a rise
// between the bounds nothing, a rise above the upper bound the high action once. Values above 4 GB keep
// their 64 bits.
TEST(FileSystemMonitorTest, ThresholdFiresOnlyOnCrossings) {
    RecordingActions a;
    const int64_t G = int64_t(1) << 30;
    NotifyThreshhold t("File System Size", "B", 10 * G, 12 * G, &a);
    struct Step {
        int64_t value;
        int state;
        size_t mails;
    } const steps[] = {{20 * G, 1, 0}, {9 * G, 0, 1},  {5 * G, 0, 1},  {11 * G, 0, 1},
                       {13 * G, 1, 2}, {14 * G, 1, 2}, {11 * G, 1, 2}, {9 * G, 0, 3}};
    for (const Step& s : steps) {
        t.check(s.value, "fs");
        EXPECT_EQ(t.state(), s.state) << s.value;
        EXPECT_EQ(a.done.size(), s.mails) << s.value;
    }
    EXPECT_EQ(a.done[0], "mail File System Size Low");
    EXPECT_EQ(a.done[1], "mail Filesystem Space recovered");
    EXPECT_NE(a.texts[0].find(
                  "fs\nFile System Size has fallen below the specified lower Notify threshhold of 10.000 GB"
                  "\nit is currently at 9.000 GB"),
              std::string::npos)
        << a.texts[0];
}

// A file system already below the lower bound triggers at the first check.
TEST(FileSystemMonitorTest, AlreadyBelowTriggersAtTheFirstCheck) {
    RecordingActions a;
    NotifyThreshhold t("Available Inodes", "", 1000, 1500, &a);
    t.check(10, "fs");
    ASSERT_EQ(a.done.size(), 1u);
    EXPECT_EQ(a.done[0], "mail Available Inodes Low");
    EXPECT_NE(a.texts[0].find("threshhold of 1000\nit is currently at 10"), std::string::npos) << a.texts[0];
}

TEST(FileSystemMonitorTest, SuspendActsOnItsAffectedPartsAndTerminateEndsTheMaster) {
    RecordingActions a;
    SuspendThreshhold s("File System Size", "B", 100, 200, &a);
    s.setLogs(1);
    s.setSchedd(1);
    s.setStartd(1);
    s.setHistory(1);
    s.setHistory(0);
    s.check(50, "fs");
    EXPECT_EQ(a.done, (std::vector<std::string>{"drain 1", "drain 4", "mail Oxbarrow suspended", "logs 0"}));
    EXPECT_NE(a.texts[0].find(
                  "\nOxbarrow logs are being stopped\nSchedd is being drained\nStartd is being drained"),
              std::string::npos)
        << a.texts[0];
    a.done.clear();
    s.check(250, "fs");
    EXPECT_EQ(a.done, (std::vector<std::string>{"resume 1", "resume 4", "mail Oxbarrow resumed", "logs 1"}));

    RecordingActions b;
    b.logs = 0;
    TerminateThreshhold t("File System Size", "B", 100, 200, &b);
    t.check(50, "fs");
    // Logging goes on for the one message and is put back.
    EXPECT_EQ(b.done,
              (std::vector<std::string>{"logs 1", "logs 0", "mail Oxbarrow terminated", "terminate"}));
    EXPECT_EQ(b.texts[0].rfind("Oxbarrow is being terminated because fs\n", 0), 0u) << b.texts[0];
}

// Two directories of one file system share one monitor; its flags reach the same suspend threshold.
TEST(FileSystemMonitorTest, DirectoriesOfOneFileSystemShareAMonitor) {
    std::vector<std::unique_ptr<FileSystemMonitor>> list;
    FileSystemMonitor* first = FileSystemSizeMonitor::create("/", list);
    ASSERT_NE(first, nullptr);
    RecordingActions a;
    auto owned = std::make_unique<SuspendThreshhold>("File System Size", "B", 0, 1, &a);
    SuspendThreshhold* s = owned.get();
    first->addThreshhold(std::move(owned));
    first->setLogs(1);
    FileSystemMonitor* again = FileSystemSizeMonitor::create("/.", list);
    EXPECT_EQ(again, first);
    again->setSchedd(1);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(first->directories().size(), 2u);
    EXPECT_EQ(s->affects(), SuspendThreshhold::kLogs | SuspendThreshhold::kSchedd);
    EXPECT_EQ(FileSystemSizeMonitor::create("/no/such/dir", list), nullptr);
    first->check();
    EXPECT_EQ(first->description().find("Filesystem ID = "), 0);
    EXPECT_NE(first->description().find("\nDirectory(ies) =/, /."), std::string::npos)
        << first->description().c_str();
}

TEST(FileSystemMonitorTest, DirectoryOfAFileAndScaledValues) {
    EXPECT_EQ(fs_directory_of("/var/log/history"), "/var/log/");
    EXPECT_EQ(fs_directory_of("history"), ".");
    EXPECT_EQ(fs_scaled(512, "B"), "512 B");
    EXPECT_EQ(fs_scaled(int64_t(3) << 40, "B"), "3.000 TB");
    EXPECT_EQ(fs_scaled(12345, ""), "12345");
}

// The master's monitor goes on checking after reconfigurations: each one builds a new timer, which checks
// at once and then every interval (one minute, on the fake clock).
TEST(FileSystemMonitorTest, TheMastersMonitorKeepsCheckingAcrossReconfigurations) {
    FakeClock clock;
    CmTestDir dir;
    MasterDir mail;
    ::setenv("OX_FAKE_MAIL_DIR", mail.path().c_str(), 1);
    MasterTestConfig cfg(dir);
    cfg.set("LOG", dir.path()).set("MAIL_PROGRAM", fake_mail_program()).set("FS_INTERVAL", "1");
    cfg.set("FS_NOTIFY", "1000000,2000000");
    for (const char* k : {"FS_SUSPEND", "FS_TERMINATE", "INODE_NOTIFY", "INODE_SUSPEND", "INODE_TERMINATE"})
        cfg.set(k, "0,1");
    cfg.write();

    Master m;
    std::vector<std::string> args{"Oxbar_master", "-f", "-n", "-C", dir.path()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    m.allocateConfig();
    m.initialize(static_cast<int>(argv.size()), argv.data());
    string err;
    ASSERT_EQ(m.readConfiguration(&err), 0) << err.c_str();
    m.config();
    m.startFsChecks();
    for (int i = 0; i < 2; ++i) {
        m.configLock().pr_config("reconfiguration test");
        m.reconfigCmd();
        m.configLock().v_config("reconfiguration test");
    }
    ASSERT_NE(m.fsTimer, nullptr);

    // The new timer's monitors read these figures in place of the file system's: 10 MB free, then 100 KB.
    auto feed = [&m](uint64_t freeBytes) {
        struct statfs st {};
        st.f_bsize = 1;
        st.f_bfree = st.f_bavail = freeBytes;
        st.f_ffree = 100000;
        for (const auto& mon : m.fsTimer->monitors()) mon->setStatistics(st);
    };
    auto sizeNotify = [&m]() -> const Threshhold* {
        for (const auto& mon : m.fsTimer->monitors())
            for (const auto& t : mon->thresholds())
                if (dynamic_cast<const NotifyThreshhold*>(t.get()) && std::string(mon->unitLabel()) == "B")
                    return t.get();
        return nullptr;
    };
    ASSERT_NE(sizeNotify(), nullptr);
    feed(10000000);
    clock.advance(0);
    EXPECT_EQ(sizeNotify()->current(), 10000000);
    EXPECT_EQ(sizeNotify()->state(), 1);
    feed(100000);
    clock.advance(60000);
    EXPECT_EQ(sizeNotify()->current(), 100000);
    EXPECT_EQ(sizeNotify()->state(), 0);
    EXPECT_TRUE(MasterProcess::waitFor(
        [&mail] {
            std::string all;
            for (const FakeMail& f : fake_mails(mail, "")) all += f.text;
            return all;
        },
        "File System Size has fallen below the specified lower Notify threshhold of"));

    FileSystemIntervalTimer::destroy(m.fsTimer);
    m.fsTimer = nullptr;
    ::unsetenv("OX_FAKE_MAIL_DIR");
}

}  // namespace
