// The real Oxbar_startd running steps: StartStep, StepStatus and KillStep over its local socket from the test
// playing the schedd, whose own local socket takes StepStarted and StepEnded.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <thread>

#include "client/JcfJob.h"
#include "client/JobCommandFile.h"
#include "fakes/OtherUser.h"
#include "integration/PeerCluster.h"
#include "job/Credential.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Rusage.h"
#include "net/AllCommands.h"
#include "peers/StartdRun.h"
#include "stream/VectorRoute.h"

namespace {

struct Report {
    int code = 0;
    std::string host;
    std::string stepId;
    std::string machine;
    int value = 0;  // tasks (242) or wait status (243)
    int killed = 0;
};

// The schedd's local socket: keeps every 242 and 243 and answers them (243 with 0 while refuseEnds is set).
class FakeSchedd {
public:
    explicit FakeSchedd(const std::string& path) : fd_(listen_unix(path)) {
        ::chmod(path.c_str(), 0777);  // a startd run as another user reaches it
        thread_ = std::thread([this] { run(); });
    }
    ~FakeSchedd() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    void refuseEnds(int n) { refuse_.store(n); }
    bool waitFor(int code, size_t n, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return count_locked(code) >= n; });
    }
    std::vector<Report> reports(int code) {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<Report> out;
        for (const Report& r : reports_)
            if (r.code == code) out.push_back(r);
        return out;
    }

private:
    size_t count_locked(int code) const {
        size_t n = 0;
        for (const Report& r : reports_) n += r.code == code;
        return n;
    }
    void run() {
        while (!stop_) {
            int c = accept_within(fd_, 100);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    void serve(int fd) {
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (h.decode(s, &why) != 1) return;
        Report r;
        r.code = h.command;
        r.host = h.host.c_str();
        string id, machine;
        if (!s.route(id) || !s.route(machine) || !s.route(r.value)) return;
        if (r.code == STEP_ENDED) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return;
            Element::discard(e);
            if (!s.route(r.killed)) return;
        }
        if (!s.skiprecord()) return;
        r.stepId = id.c_str();
        r.machine = machine.c_str();
        int answer = 1;
        if (r.code == STEP_ENDED && refuse_.load() > 0) {
            refuse_.fetch_sub(1);
            answer = 0;
        }
        s.encode();
        s.route(answer);
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> l(mutex_);
        reports_.push_back(r);
        cv_.notify_all();
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refuse_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
};

// One connection to the startd's local socket, as the schedd machine (or another) sends it.
class Order {
public:
    Order(const std::string& socket, int code, const std::string& host) : fd_(connect_unix(socket)) {
        if (fd_ < 0) return;
        s_ = std::make_unique<OxStream>(std::make_unique<FdDescriptor>(fd_, false), XDR_ENCODE);
        ConnectionHeader h;
        h.command = code;
        h.host = host.c_str();
        ok_ = h.encode(*s_) == 1;
    }
    ~Order() {
        s_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    OxStream& s() { return *s_; }
    // Ends the request and reads a one-int answer; false when none came.
    bool answer(int* value) {
        if (!s_->endofrecord(TRUE)) return false;
        s_->decode();
        return s_->route(*value) && s_->skiprecord();
    }
    int fd() const { return fd_; }

private:
    int fd_;
    bool ok_ = false;
    std::unique_ptr<OxStream> s_;
};

class StartdDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0777);
        cfg_.set("SPOOL", dir_.file("spool"))
            .set("STARTD_LOG", dir_.file("StartdLog"))
            .set("STARTD_DEBUG", "handlers")
            .set("STARTD_STREAM_PORT", "0")
            .set("SCHEDD_STREAM_PORT", "0")
            .set("EXECUTE", dir_.path())
            .admin("          schedd_host = true\nother: type = machine\n");
        cfg_.write();
        for (const char* f : {"Oxbar.cfg", "Oxbar_config", "Oxbar_admin"}) ::chmod(dir_.file(f).c_str(), 0644);
        ::mkdir(dir_.file("comm").c_str(), 0777);
        schedd_ = std::make_unique<FakeSchedd>(dir_.file("comm/Oxbar_schedd_stream"));
    }
    void TearDown() override {
        if (HasFailure() && startd_) std::cerr << "---- log ----\n" << startd_->log() << startd_->output() << "\n";
        startd_.reset();
        for (pid_t pid : StartdPids()) ::kill(-pid, SIGKILL);
    }
    std::vector<pid_t> StartdPids() {
        std::vector<pid_t> out;
        std::istringstream in(DaemonProcess::read_file(dir_.file("spool/running")));
        std::string word;
        while (in >> word)
            if (word == "task" && in >> word) out.push_back(std::stoi(word));
        return out;
    }
    void startStartd(std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
        startd_ = std::make_unique<DaemonProcess>(PeerCluster::bin("peers", "Oxbar_startd"),
                                                  std::vector<std::string>{"-C", dir_.path()}, dir_.file("StartdLog"),
                                                  dir_.file("startd.out"));
        if (as) startd_->runAs(as->first, as->second, program_for_others("peers/Oxbar_startd"));
        startd_->start();
        ASSERT_GT(startd_->boundPort("Oxbar_startd"), 0);
    }
    std::string socket() const { return dir_.file("comm/Oxbar_startd_stream"); }

    // Sends StartStep for job number n (its one step "<host>.n.0", tasks instances) and answers the startd's
    // answer, or -99 when none came.
    // hostList: the step's machines (its host file), this host alone when empty.
    int startStep(const std::string& jcfText, int n, const std::string& owner, uid_t uid, gid_t gid,
                  const std::string& from = host_name(), const std::vector<std::string>& hostList = {}) {
        JobCommandFile jcf;
        std::vector<string> errors;
        EXPECT_TRUE(parse_job_command_file(jcfText, "job.cmd", &jcf, &errors));
        Job* job = Job::allocate();
        job->get_ref("test");
        JcfJobOptions opt;
        opt.submitDir = dir_.path().c_str();
        EXPECT_TRUE(jcf_to_job(jcf, opt, job, &errors));
        job->setId(host_name().c_str(), n);
        job->credential()->owner_ = owner.c_str();
        job->credential()->uid_ = static_cast<int>(uid);
        job->credential()->gid_ = static_cast<int>(gid);
        Order o(socket(), START_STEP, from);
        EXPECT_TRUE(o.ok());
        string id = stepId(n).c_str();
        string machine = host_name().c_str();
        int tasks = 1;
        Vector<string> hosts(0, 5);
        hosts[0] = machine;
        for (size_t i = 0; i < hostList.size(); ++i) hosts[static_cast<int>(i)] = hostList[i].c_str();
        Element* const e = job;
        string script;
        int answer = -99;
        const bool sent = o.s().route(id) && o.s().route(e) && o.s().route(machine) && o.s().route(tasks) &&
                          hosts.route(o.s()) && o.s().route(script);
        job->rel_ref("test");
        if (!sent || !o.answer(&answer)) return -99;
        return answer;
    }
    static std::string stepId(int n) { return host_name() + "." + std::to_string(n) + ".0"; }
    std::vector<std::string> stepStatus(const std::vector<std::string>& ask) {
        Order o(socket(), STEP_STATUS, host_name());
        Vector<string> v(0, 5);
        for (const std::string& a : ask) v[v.size()] = a.c_str();
        std::vector<std::string> out;
        if (!o.ok() || !v.route(o.s()) || !o.s().endofrecord(TRUE)) return {"(not sent)"};
        o.s().decode();
        Vector<string> answer(0, 5);
        if (!answer.route(o.s()) || !o.s().skiprecord()) return {"(no answer)"};
        for (int i = 0; i < answer.size(); ++i) out.push_back(answer[i].c_str());
        return out;
    }
    // KillStep in the mode; the startd's answer, or -99 when none came.
    int killStep(int n, int mode) {
        Order o(socket(), KILL_STEP, host_name());
        string id = stepId(n).c_str();
        int answer = -99;
        if (!o.ok() || !o.s().route(id) || !o.s().route(mode) || !o.answer(&answer)) return -99;
        return answer;
    }
    bool tableEmpty() {
        return DaemonProcess::read_file(dir_.file("spool/running")).find("step ") == std::string::npos;
    }

    CmTestDir dir_;
    CmTestConfig cfg_{dir_};
    std::unique_ptr<FakeSchedd> schedd_;
    std::unique_ptr<DaemonProcess> startd_;
};

// A parallel step's instances on several machines share its output file: only the instance of the step's
// first machine truncates it, one on another machine appends (else it wipes what the first one wrote).
TEST_F(StartdDaemonTest, OnlyTheFirstMachineOfAStepTruncatesItsOutput) {
    startStartd();
    const std::string out = dir_.file("task.out");
    const std::string jcf = "#OX executable = /bin/echo\n#OX arguments = line\n#OX output = " + out + "\n";
    struct Case {
        std::vector<std::string> hosts;
        std::string expected;
    } cases[] = {{{"node0", host_name()}, "earlier\nline\n"}, {{host_name(), "node0"}, "line\n"}};
    int n = 20;
    for (const Case& c : cases) {
        std::ofstream(out, std::ios::trunc) << "earlier\n";
        const size_t ends = schedd_->reports(STEP_ENDED).size();
        ASSERT_EQ(startStep(jcf, ++n, CmTestConfig::user(), ::getuid(), ::getgid(), host_name(), c.hosts), 1);
        ASSERT_TRUE(schedd_->waitFor(STEP_ENDED, ends + 1));
        EXPECT_EQ(c.expected, DaemonProcess::read_file(out)) << c.hosts.front();
    }
}

// A step started over the wire reports StepStarted and StepEnded; a StepEnded the schedd does not answer 1
// stays in the running table and goes again after the next StepStatus, until it is answered.
TEST_F(StartdDaemonTest, StartStepReportsAndAnUnansweredEndIsSentAgain) {
    startStartd();
    schedd_->refuseEnds(1);
    const std::string out = dir_.file("task.out");
    ASSERT_EQ(startStep("#OX executable = /bin/sh\n#OX arguments = -c exit\n#OX output = " + out + "\n", 1,
                        CmTestConfig::user(), ::getuid(), ::getgid()),
              1);
    ASSERT_TRUE(schedd_->waitFor(STEP_STARTED, 1));
    EXPECT_EQ(schedd_->reports(STEP_STARTED)[0].stepId, stepId(1));
    EXPECT_EQ(schedd_->reports(STEP_STARTED)[0].value, 1);
    ASSERT_TRUE(schedd_->waitFor(STEP_ENDED, 1));
    EXPECT_FALSE(tableEmpty());

    EXPECT_EQ(stepStatus({}), std::vector<std::string>{});
    ASSERT_TRUE(schedd_->waitFor(STEP_ENDED, 2));
    const Report end = schedd_->reports(STEP_ENDED)[1];
    EXPECT_EQ(end.stepId, stepId(1));
    EXPECT_EQ(end.machine, host_name());
    EXPECT_EQ(end.value, 0);
    EXPECT_EQ(end.killed, 0);
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return tableEmpty(); }, 20000));

    // The same step id again is a new run; an order from a machine that is not a schedd host gets nothing.
    EXPECT_EQ(startStep("#OX executable = /bin/true\n", 2, CmTestConfig::user(), ::getuid(), ::getgid(), "other"),
              -99);
    EXPECT_TRUE(startd_->waitFor("StartStep from user"));
}

// A startd killed while its step runs finds the step again when it starts: it answers StepStatus for it,
// ends it on KillStep and reports the end.
TEST_F(StartdDaemonTest, RestartedStartdKeepsWatchingItsRunningStep) {
    startStartd();
    ASSERT_EQ(startStep("#OX executable = /bin/sleep\n#OX arguments = 300\n", 3, CmTestConfig::user(), ::getuid(),
                        ::getgid()),
              1);
    ASSERT_TRUE(schedd_->waitFor(STEP_STARTED, 1));
    startd_->signal(SIGKILL);
    startd_->waitExit();
    startStartd();
    ASSERT_TRUE(startd_->waitFor("1 tasks still run"));
    EXPECT_EQ(stepStatus({stepId(3), "nothing.1.0"}), std::vector<std::string>{stepId(3)});

    Order kill(socket(), KILL_STEP, host_name());
    string id = stepId(3).c_str();
    int mode = 1;
    int answer = 0;
    ASSERT_TRUE(kill.s().route(id) && kill.s().route(mode) && kill.answer(&answer));
    EXPECT_EQ(answer, 1);
    ASSERT_TRUE(schedd_->waitFor(STEP_ENDED, 1));
    const Report end = schedd_->reports(STEP_ENDED)[0];
    EXPECT_EQ(end.stepId, stepId(3));
    EXPECT_EQ(end.killed, 1);
    // Its starter outlived the startd that was its parent and kept how it ended.
    EXPECT_TRUE(WIFSIGNALED(end.value)) << end.value;
    EXPECT_EQ(WTERMSIG(end.value), SIGTERM);
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return tableEmpty(); }, 20000));
    EXPECT_EQ(stepStatus({}), std::vector<std::string>{});
}

// Suspend and resume over the wire stop and continue the task's group (state T) and are answered once
// they did; a startd killed and restarted meanwhile keeps the step stopped and suspended; a suspended
// step that is removed gets its SIGTERM once continued and leaves no process.
TEST_F(StartdDaemonTest, ASuspendedStepStaysStoppedAcrossARestartResumesAndIsRemovedWithoutARemnant) {
    startStartd();
    const std::string pidfile = dir_.file("child.pid");
    const std::string path = dir_.file("loop.sh");
    std::ofstream(path) << "#!/bin/sh\nsleep 300 &\necho $! > " << pidfile << ".tmp\nmv " << pidfile << ".tmp "
                        << pidfile << "\nwait\n";
    ::chmod(path.c_str(), 0755);
    ASSERT_EQ(startStep("#OX executable = " + path + "\n", 4, CmTestConfig::user(), ::getuid(), ::getgid()), 1);
    ASSERT_TRUE(schedd_->waitFor(STEP_STARTED, 1));
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return !DaemonProcess::read_file(pidfile).empty(); }, 20000));
    const pid_t child = std::stoi(DaemonProcess::read_file(pidfile));
    const std::vector<pid_t> leaders = StartdPids();
    ASSERT_EQ(leaders.size(), 1u);
    auto stopped = [&](pid_t p) { return StartdRun::processState(p) == 'T'; };

    ASSERT_EQ(killStep(4, StartdRun::kKillSuspend), 1);
    EXPECT_TRUE(stopped(leaders[0]));
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return stopped(child); }, 20000));

    startd_->signal(SIGKILL);
    startd_->waitExit();
    startStartd();
    ASSERT_TRUE(startd_->waitFor("1 tasks still run"));
    EXPECT_EQ(stepStatus({stepId(4)}), std::vector<std::string>{stepId(4)});
    EXPECT_TRUE(stopped(leaders[0]) && stopped(child));
    EXPECT_NE(DaemonProcess::read_file(dir_.file("spool/running")).find("\nsuspended\n"), std::string::npos);
    EXPECT_EQ(schedd_->reports(STEP_ENDED).size(), 0u);

    ASSERT_EQ(killStep(4, StartdRun::kKillResume), 1);
    EXPECT_FALSE(stopped(leaders[0]));
    ASSERT_EQ(killStep(4, StartdRun::kKillSuspend), 1);
    ASSERT_EQ(killStep(4, 0), 1);
    ASSERT_TRUE(schedd_->waitFor(STEP_ENDED, 1));
    // Ended by the SIGTERM, not by the grace's SIGKILL.
    const Report end = schedd_->reports(STEP_ENDED)[0];
    EXPECT_TRUE(WIFSIGNALED(end.value)) << end.value;
    EXPECT_EQ(WTERMSIG(end.value), SIGTERM);
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return ::kill(child, 0) != 0; }, 20000));
}

// Steps that end while their startd is killed: the restarted startd reports the status the task's starter
// kept (0 for the one that exited 0), and "unknown" (1000, not 255 << 8) for the one whose starter was killed
// with it, so that nothing kept its status.
TEST_F(StartdDaemonTest, StepsThatEndWhileTheStartdIsDownAreReportedWithTheirStatusOrAsUnknown) {
    startStartd();
    const std::string gate = dir_.file("gate");
    const std::string path = dir_.file("gated.sh");
    dir_.write("gated.sh", "#!/bin/sh\nwhile [ ! -e " + gate + " ]; do sleep 0.05; done\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    for (int n : {7, 8})
        ASSERT_EQ(startStep("#OX executable = " + path + "\n", n, CmTestConfig::user(), ::getuid(), ::getgid()), 1);
    ASSERT_TRUE(schedd_->waitFor(STEP_STARTED, 2));
    const std::vector<pid_t> starters = StartdPids();
    ASSERT_EQ(starters.size(), 2u);
    startd_->signal(SIGKILL);
    startd_->waitExit();

    // Step 7 ends with 0; step 8's starter and task are killed together: nothing keeps its status.
    const std::string running = DaemonProcess::read_file(dir_.file("spool/running"));
    const pid_t lost = running.find("step " + stepId(8)) < running.find("step " + stepId(7)) ? starters[0] : starters[1];
    ::kill(-lost, SIGKILL);
    dir_.write("gate", "");
    for (pid_t pid : starters)
        ASSERT_TRUE(DaemonProcess::wait_until([&] { return !StartdRun::processAlive(pid, 0); }, 20000)) << pid;

    startStartd();
    ASSERT_TRUE(schedd_->waitFor(STEP_ENDED, 2));
    for (const Report& r : schedd_->reports(STEP_ENDED)) {
        EXPECT_EQ(r.killed, 0) << r.stepId;
        if (r.stepId == stepId(7)) EXPECT_EQ(r.value, 0);
        else EXPECT_EQ(r.value, 1000) << r.stepId;
    }
    EXPECT_TRUE(startd_->waitFor("ended while no startd ran and left no status: their status is unknown"));
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return tableEmpty(); }, 20000));
}

// A startd that makes the spool folder (its machine's schedd has not) lets the steps' owners through it to
// their files, and nobody else in: 0711, whatever umask it was started with.
TEST_F(StartdDaemonTest, TheSpoolItMakesLetsOthersThroughButNotIn) {
    struct stat st {};
    ASSERT_NE(::stat(dir_.file("spool").c_str(), &st), 0);
    const mode_t before = ::umask(0);  // the startd's, which it inherits
    startStartd();
    ::umask(before);
    ASSERT_EQ(::stat(dir_.file("spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// A startd that does not run as root refuses another user's step (-1) and runs none of it as itself; its own
// user's steps it runs.
TEST_F(StartdDaemonTest, StartdNotRootRefusesAForeignOwner) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and a second user";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    ::chown(dir_.path().c_str(), uid, gid);
    ::chown(dir_.file("comm").c_str(), uid, gid);
    startStartd(std::make_pair(uid, gid));
    const std::string out = dir_.file("foreign.out");
    EXPECT_EQ(startStep("#OX executable = /usr/bin/id\n#OX output = " + out + "\n", 4, "root", 0, 0), -1);
    EXPECT_TRUE(startd_->waitFor("is not the startd's user"));
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
    EXPECT_TRUE(schedd_->reports(STEP_STARTED).empty());

    const std::string own = dir_.file("own.out");
    ASSERT_EQ(startStep("#OX executable = /usr/bin/id\n#OX arguments = -u\n#OX output = " + own + "\n", 5,
                        nobody->pw_name, uid, gid),
              1);
    ASSERT_TRUE(schedd_->waitFor(STEP_ENDED, 1));
    EXPECT_EQ(DaemonProcess::read_file(own), std::to_string(uid) + "\n");
}

}  // namespace
