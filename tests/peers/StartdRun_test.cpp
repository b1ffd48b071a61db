// The startd's execution of steps, in-process: real task children, real files, the running table on disk, the
// fake clock for the kill grace and a reporter that keeps what the startd would send to the schedd.
#include "peers/StartdRun.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <functional>
#include <optional>
#include <sstream>

#include "client/JcfJob.h"
#include "client/JobCommandFile.h"
#include "cm/CmTestConfig.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "thread/Clock.h"

namespace {

class FakeReporter : public StepReporter {
public:
    struct Started {
        std::string id;
        int tasks;
    };
    void stepStarted(const string&, const string& stepId, const string&, int tasks) override {
        std::lock_guard<std::mutex> l(mutex_);
        started_.push_back({stepId.c_str(), tasks});
        cv_.notify_all();
    }
    void stepEnded(const StepEnd& end) override {
        std::lock_guard<std::mutex> l(mutex_);
        ended_.push_back(end);
        cv_.notify_all();
    }
    bool waitEnded(size_t n, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return ended_.size() >= n; });
    }
    std::vector<StepEnd> ended() {
        std::lock_guard<std::mutex> l(mutex_);
        return ended_;
    }
    std::vector<Started> started() {
        std::lock_guard<std::mutex> l(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Started> started_;
    std::vector<StepEnd> ended_;
};

struct Owner {
    std::string name;
    uid_t uid;
    gid_t gid;
};

Owner self_owner() {
    const passwd* pw = ::getpwuid(::geteuid());
    return {pw ? pw->pw_name : "root", ::geteuid(), ::getegid()};
}

// A second user to run tasks as, when the test runs as root.
std::optional<Owner> other_owner() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return std::nullopt;
    return Owner{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()>& ok, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok()) return true;
        ::poll(nullptr, 0, 10);
    }
    return ok();
}

class StartdRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tasks run as another user write here.
        ::chmod(dir_.path().c_str(), 0777);
        spool_ = dir_.file("spool");
        ::mkdir(spool_.c_str(), 0755);
        run_ = makeRun();
    }
    void TearDown() override {
        // Whatever a failed test left running goes with it.
        for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
        run_.reset();
        for (Job* j : jobs_) j->rel_ref("test");
    }
    std::unique_ptr<StartdRun> makeRun() {
        StartdRunSettings s;
        s.spool = spool_;
        s.machine = "m1";
        s.pollMs = 1000;
        s.resendMs = 30000;
        return std::make_unique<StartdRun>(s, &reporter_);
    }
    // The job of a job command file text, number 1 of schedd "sched", owned by owner.
    Job* makeJob(const std::string& jcfText, const Owner& owner) {
        JobCommandFile jcf;
        std::vector<string> errors;
        EXPECT_TRUE(parse_job_command_file(jcfText, "job.cmd", &jcf, &errors)) << (errors.empty() ? "" : errors[0].c_str());
        Job* job = Job::allocate();
        job->get_ref("test");
        jobs_.push_back(job);
        JcfJobOptions opt;
        opt.submitDir = dir_.path().c_str();
        EXPECT_TRUE(jcf_to_job(jcf, opt, job, &errors)) << (errors.empty() ? "" : errors[0].c_str());
        job->setId("sched", 1);
        job->credential()->owner_ = owner.name.c_str();
        job->credential()->uid_ = static_cast<int>(owner.uid);
        job->credential()->gid_ = static_cast<int>(owner.gid);
        return job;
    }
    Step* firstStep(Job* job) {
        JobStep::step_cursor_t cur = nullptr;
        return job->getFirstJobStep(cur);
    }
    // Accepts and launches the job's first step; answers the accept's answer.
    int start(Job* job, int tasks, std::vector<std::string> hosts = {"m1"}, const string& script = string()) {
        Vector<string> h(0, 5);
        for (const std::string& x : hosts) h[h.size()] = x.c_str();
        string why;
        Step* step = firstStep(job);
        const int rc = run_->accept(*job, *step, "m1", tasks, h, script, "sched", &why);
        if (rc == StartdRun::kAccepted) {
            run_->launch(step->id());
            run_->table().lock().p();
            if (RunningStep* s = run_->table().find_locked(step->id()))
                for (const RunningTask& t : s->tasks) pids_.push_back(t.pid);
            run_->table().lock().v();
        }
        return rc;
    }
    std::string script(const std::string& name, const std::string& text) {
        const std::string path = dir_.file(name);
        dir_.write(name, text);
        ::chmod(path.c_str(), 0644);
        return path;
    }
    size_t tableSize() {
        run_->table().lock().p();
        size_t n = run_->table().steps_locked().size();
        run_->table().lock().v();
        return n;
    }

    CmTestDir dir_;
    std::string spool_;
    FakeReporter reporter_;
    std::unique_ptr<StartdRun> run_;
    std::vector<Job*> jobs_;
    std::vector<pid_t> pids_;
};

// Each task writes its environment to the output file, which belongs to the owner; the host file names the
// 241's lines; the answered end takes the step and its host file away.
TEST_F(StartdRunTest, TasksRunAsTheOwnerWithTheJobEnvironment) {
    std::vector<Owner> owners = {self_owner()};
    if (auto other = other_owner()) owners.push_back(*other);
    for (const Owner& owner : owners) {
        SCOPED_TRACE(owner.name);
        const std::string out = dir_.file("env." + owner.name);
        Job* job = makeJob("#OX executable = /usr/bin/env\n#OX environment = FOO=bar; OX_JOB_ID=forged\n#OX output = " +
                               out + "\n#OX error = " + out + "\n",
                           owner);
        const size_t before = reporter_.ended().size();
        ASSERT_EQ(start(job, 2, {"m1", "m2"}), StartdRun::kAccepted);
        ASSERT_TRUE(reporter_.waitEnded(before + 1));
        const StepEnd end = reporter_.ended().back();
        EXPECT_EQ(end.stepId, "sched.1.0");
        EXPECT_EQ(end.status, 0);
        EXPECT_FALSE(end.killed);
        ASSERT_FALSE(reporter_.started().empty());
        EXPECT_EQ(reporter_.started().back().tasks, 2);

        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner.uid);
        const std::string text = read_file(out);
        const std::string hostfile = spool_ + "/hostfile.sched.1.0";
        for (const std::string& line :
             std::vector<std::string>{"FOO=bar\n", "OX_JOB_ID=sched.1\n", "OX_STEP_ID=sched.1.0\n", ("OX_HOSTFILE=" + hostfile + "\n")}) {
            size_t first = text.find(line);
            EXPECT_NE(first, std::string::npos) << line << " in " << text;
            // Both task instances wrote theirs: the second appended to what the first wrote.
            EXPECT_NE(text.find(line, first + 1), std::string::npos) << line << " twice in " << text;
        }
        EXPECT_EQ(text.find("forged"), std::string::npos);
        EXPECT_EQ(read_file(hostfile), "m1\nm2\n");

        run_->endedAnswered("sched.1.0", true);
        EXPECT_EQ(tableSize(), 0u);
        EXPECT_NE(::access(hostfile.c_str(), F_OK), 0);
    }
}

// The starters a step's class holds here last from its acceptance to the end of its tasks; a restarted
// central manager verifies the machine by them.
TEST_F(StartdRunTest, AStepHoldsStartersOfItsClassUntilItsTasksEnd) {
    const std::string gate = dir_.file("gate");
    const std::string wait =
        script("wait.sh", "#!/bin/sh\nwhile [ ! -e " + gate + " ]; do sleep 0.05; done\n");
    ::chmod(wait.c_str(), 0755);
    Job* job = makeJob("#OX class = small\n#OX executable = " + wait + "\n", self_owner());
    EXPECT_TRUE(run_->startersInUse().empty());
    ASSERT_EQ(start(job, 2, {"m1", "m1"}), StartdRun::kAccepted);
    EXPECT_EQ(run_->startersInUse(), (std::map<std::string, int>{{"small", 2}}));
    dir_.write("gate", "");
    ASSERT_TRUE(reporter_.waitEnded(1));
    EXPECT_TRUE(run_->startersInUse().empty());
}

// A step that runs its job command file runs the text the schedd sent, as the owner, even when the file the
// job names is gone; the copy is the owner's and goes with the step.
TEST_F(StartdRunTest, AStepThatRunsItsCommandFileRunsTheTextItWasSent) {
    std::vector<Owner> owners = {self_owner()};
    if (auto other = other_owner()) owners.push_back(*other);
    for (const Owner& owner : owners) {
        SCOPED_TRACE(owner.name);
        const std::string out = dir_.file("script." + owner.name);
        const std::string text = "#!/bin/sh\n#OX output = " + out + "\nid -u; ls -n \"$0\" | cut -d' ' -f3\n";
        Job* job = makeJob(text, owner);
        ASSERT_EQ(firstStep(job)->stepVars()->runs_command_file_, 1);
        const size_t before = reporter_.ended().size();
        ASSERT_EQ(start(job, 1, {"m1"}, string(text.c_str())), StartdRun::kAccepted);
        ASSERT_TRUE(reporter_.waitEnded(before + 1));
        EXPECT_EQ(reporter_.ended().back().status, 0);
        const std::string uid = std::to_string(owner.uid) + "\n";
        EXPECT_EQ(read_file(out), uid + uid);
        run_->endedAnswered("sched.1.0", true);
        EXPECT_NE(::access((spool_ + "/script.sched.1.0").c_str(), F_OK), 0);
    }
}

// Tasks create their files with the umask the submitter had (the step carries it), whoever owns them; a
// value no process can have is refused.
TEST_F(StartdRunTest, TasksCreateTheirFilesWithTheSubmittersUmask) {
    std::vector<Owner> owners = {self_owner()};
    if (auto other = other_owner()) owners.push_back(*other);
    const struct {
        int umask;
        mode_t mode;
    } cases[] = {{077, 0600}, {022, 0644}, {027, 0640}};
    int n = 0;
    for (const Owner& owner : owners) {
        for (const auto& c : cases) {
            SCOPED_TRACE(owner.name + " umask " + std::to_string(c.umask));
            const std::string out = dir_.file("umask.out." + std::to_string(++n));
            Job* job = makeJob("#OX executable = /bin/true\n#OX output = " + out + "\n", owner);
            job->setId("sched", 40 + n);
            firstStep(job)->stepVars()->umask_ = c.umask;
            const size_t before = reporter_.ended().size();
            ASSERT_EQ(start(job, 1), StartdRun::kAccepted);
            ASSERT_TRUE(reporter_.waitEnded(before + 1));
            struct stat st {};
            ASSERT_EQ(::stat(out.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, owner.uid);
        }
    }
    Job* bad = makeJob("#OX executable = /bin/true\n", self_owner());
    bad->setId("sched", 99);
    string why;
    Vector<string> hosts(0, 5);
    for (int mask : {-1, 01000}) {
        firstStep(bad)->stepVars()->umask_ = mask;
        EXPECT_EQ(run_->accept(*bad, *firstStep(bad), "m1", 1, hosts, "", "sched", &why), StartdRun::kUnreadable)
            << mask;
    }
}

// The step's limits are set in the task; a file with a #! line runs through its interpreter and one without
// through the shell, neither needing execute permission.
TEST_F(StartdRunTest, LimitsAndScriptsAsTheTaskSeesThem) {
    struct Case {
        const char* what;
        std::string script;
        std::string keywords;
        std::string expected;
    } cases[] = {
        {"nofile limit", "#!/bin/sh\nulimit -S -n\nulimit -H -n\n", "#OX nofile_limit = 64,32\n", "32\n64\n"},
        {"core limit", "#!/bin/sh\nulimit -c\n", "#OX core_limit = 0\n", "0\n"},
        {"interpreter argument", "#!/bin/sh -e\necho $0 $1\n", "#OX arguments = one\n", "SCRIPT one\n"},
        {"no #! line", "echo via shell $0 $1\n", "#OX arguments = two\n", "via shell SCRIPT two\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = script("task" + std::to_string(n) + ".sh", c.script);
        const std::string out = dir_.file("out" + std::to_string(n));
        Job* job = makeJob("#OX executable = " + path + "\n#OX output = " + out + "\n" + c.keywords, self_owner());
        job->setId("sched", 10 + n);
        const size_t before = reporter_.ended().size();
        ASSERT_EQ(start(job, 1), StartdRun::kAccepted);
        ASSERT_TRUE(reporter_.waitEnded(before + 1));
        EXPECT_EQ(reporter_.ended().back().status, 0);
        std::string expected = c.expected;
        if (size_t at = expected.find("SCRIPT"); at != std::string::npos) expected.replace(at, 6, path);
        EXPECT_EQ(read_file(out), expected);
        ++n;
    }
}

// What cannot start is reported as exit status 127, once for the step; what is not the startd's to run is
// refused.
TEST_F(StartdRunTest, StartsThatFailAndRefusals) {
    Job* missing = makeJob("#OX executable = /nonexistent/program\n", self_owner());
    ASSERT_EQ(start(missing, 1), StartdRun::kAccepted);
    ASSERT_TRUE(reporter_.waitEnded(1));
    EXPECT_EQ(reporter_.ended()[0].status, StartdRun::kNotStartedStatus);
    EXPECT_TRUE(reporter_.started().empty());

    Job* nodir = makeJob("#OX executable = /bin/true\n#OX initialdir = /nonexistent/dir\n", self_owner());
    nodir->setId("sched", 2);
    ASSERT_EQ(start(nodir, 1), StartdRun::kAccepted);
    ASSERT_TRUE(reporter_.waitEnded(2));
    EXPECT_EQ(reporter_.ended()[1].status, StartdRun::kNotStartedStatus);

    Job* sleeper = makeJob("#OX executable = /bin/sleep\n#OX arguments = 300\n", self_owner());
    sleeper->setId("sched", 3);
    ASSERT_EQ(start(sleeper, 1), StartdRun::kAccepted);
    string why;
    Vector<string> hosts(0, 5);
    EXPECT_EQ(run_->accept(*sleeper, *firstStep(sleeper), "m1", 1, hosts, "", "sched", &why), StartdRun::kAlreadyRunning);
    EXPECT_EQ(run_->accept(*sleeper, *firstStep(sleeper), "m2", 1, hosts, "", "sched", &why), StartdRun::kCannotRun);
    Job* bad = makeJob("#OX executable = /bin/true\n", Owner{"no-such-user-here", 4242, 4242});
    bad->setId("sched", 4);
    EXPECT_EQ(run_->accept(*bad, *firstStep(bad), "m1", 1, hosts, "", "sched", &why), StartdRun::kCannotRun);
    Job* none = makeJob("#OX executable = /bin/true\n", self_owner());
    none->setId("sched", 5);
    EXPECT_EQ(run_->accept(*none, *firstStep(none), "m1", 0, hosts, "", "sched", &why), StartdRun::kUnreadable);

    Vector<string> all(0, 5);
    Vector<string> now = run_->running(all);
    ASSERT_EQ(now.size(), 1);
    EXPECT_EQ(now[0], "sched.3.0");
    run_->end("sched.3.0", StartdRun::kRemove);
    ASSERT_TRUE(reporter_.waitEnded(3));
    EXPECT_TRUE(WIFSIGNALED(reporter_.ended()[2].status));
    EXPECT_EQ(WTERMSIG(reporter_.ended()[2].status), SIGTERM);
    EXPECT_TRUE(reporter_.ended()[2].killed);
    EXPECT_EQ(run_->running(all).size(), 0);

    // Its end not answered yet, the step starts here again: a new run, reported on its own.
    Job* again = makeJob("#OX executable = /bin/true\n", self_owner());
    again->setId("sched", 3);
    ASSERT_EQ(start(again, 1), StartdRun::kAccepted);
    ASSERT_TRUE(reporter_.waitEnded(4));
    EXPECT_EQ(reporter_.ended()[3].stepId, "sched.3.0");
    EXPECT_EQ(reporter_.ended()[3].status, 0);
    EXPECT_FALSE(reporter_.ended()[3].killed);
}

// A step id names a file: only safe ones are taken.
// The pids of a step's tasks as the table holds them.
std::vector<pid_t> task_pids(StartdRun& run, const string& stepId) {
    std::vector<pid_t> out;
    run.table().lock().p();
    if (RunningStep* s = run.table().find_locked(stepId))
        for (const RunningTask& t : s->tasks) out.push_back(t.pid);
    run.table().lock().v();
    return out;
}

// The pids written in the files of folder whose names begin with prefix (each whole: renamed into place).
std::vector<pid_t> written_pids(const std::string& folder, const char* prefix) {
    std::vector<pid_t> out;
    DIR* d = ::opendir(folder.c_str());
    for (dirent* e = d ? ::readdir(d) : nullptr; e; e = ::readdir(d))
        if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0 && !std::strstr(e->d_name, "tmp")) {
            const std::string text = read_file(folder + "/" + e->d_name);
            if (!text.empty()) out.push_back(static_cast<pid_t>(std::stoi(text)));
        }
    if (d) ::closedir(d);
    return out;
}

// A task that starts a sleep in its group and waits for it; the sleep's pid goes to <pidfile>.<shell pid>.
std::string waiting_task(const std::string& pidfile, const std::string& trap) {
    return "#!/bin/sh\n" + trap + "sleep 300 &\necho $! > " + pidfile + ".$$.tmp\nmv " + pidfile +
           ".$$.tmp " + pidfile + ".$$\nwait\n";
}

bool all_in_state(const std::vector<pid_t>& pids, bool stopped) {
    for (pid_t p : pids)
        if ((StartdRun::processState(p) == 'T') != stopped) return false;
    return true;
}

// Suspend stops every process of every task's group (state T) and marks the step; a stop is no end. A
// restarted startd keeps the mark and resumes the adopted tasks; the daemon-wide continue leaves it alone.
TEST_F(StartdRunTest, SuspendStopsEveryTaskGroupAndResumeContinuesIt) {
    FakeClock clock;
    run_ = makeRun();
    std::vector<std::pair<std::string, int64_t>> resumed;
    auto hook = [&](const string& id, int64_t seconds) { resumed.emplace_back(id.c_str(), seconds); };
    run_->setResumeHook(hook);
    const std::string pidfile = dir_.file("sleep");
    Job* job =
        makeJob("#OX executable = " + script("wait.sh", waiting_task(pidfile, "")) + "\n", self_owner());
    ASSERT_EQ(start(job, 2), StartdRun::kAccepted);
    const std::vector<pid_t> leaders = task_pids(*run_, "sched.1.0");
    ASSERT_EQ(leaders.size(), 2u);
    std::vector<pid_t> sleeps;
    ASSERT_TRUE(wait_until([&] {
        sleeps = written_pids(dir_.path(), "sleep.");
        return sleeps.size() == 2;
    }));
    for (pid_t p : sleeps) pids_.push_back(p);
    std::vector<pid_t> all = leaders;
    all.insert(all.end(), sleeps.begin(), sleeps.end());

    EXPECT_TRUE(run_->suspend("sched.1.0", true));
    EXPECT_TRUE(all_in_state(leaders, true));
    // The rest of each group stops with its leader.
    EXPECT_TRUE(wait_until([&] { return all_in_state(all, true); }));
    EXPECT_TRUE(run_->isSuspended("sched.1.0"));
    EXPECT_NE(read_file(spool_ + "/running").find("\nsuspended\n"), std::string::npos);
    // The process manager sees no end in a stop; the step runs on in the table.
    Vector<string> ask(0, 5);
    EXPECT_EQ(run_->running(ask).size(), 1);
    EXPECT_TRUE(reporter_.ended().empty());
    // A daemon-wide continue is not a resume.
    EXPECT_EQ(run_->signalAll(SIGCONT), 0);
    EXPECT_TRUE(all_in_state(leaders, true));
    // The resume tells how long the step was stopped (its wall-clock limits move by that).
    clock.advance(42000);
    EXPECT_TRUE(run_->suspend("sched.1.0", false));
    EXPECT_TRUE(run_->suspend("sched.1.0", true));
    EXPECT_EQ(resumed, (std::vector<std::pair<std::string, int64_t>>{{"sched.1.0", 42}}));

    // A restart adopts the stopped tasks and keeps them suspended; when they stopped it cannot tell.
    run_ = makeRun();
    run_->setResumeHook(hook);
    run_->recover();
    EXPECT_TRUE(run_->isSuspended("sched.1.0"));
    EXPECT_TRUE(all_in_state(leaders, true));
    EXPECT_EQ(run_->running(ask).size(), 1);
    EXPECT_TRUE(run_->suspend("sched.1.0", false));
    EXPECT_TRUE(all_in_state(leaders, false));
    EXPECT_TRUE(wait_until([&] { return all_in_state(all, false); }));
    EXPECT_EQ(resumed.back(), std::make_pair(std::string("sched.1.0"), int64_t{0}));
    EXPECT_FALSE(run_->isSuspended("sched.1.0"));
    EXPECT_EQ(read_file(spool_ + "/running").find("suspended"), std::string::npos);

    // Nothing of a step not here is left to stop.
    EXPECT_TRUE(run_->suspend("sched.9.0", true));
    run_->end("sched.1.0", StartdRun::kRemove);
    clock.advance(10000);
    run_.reset();
}

// A stopped group takes SIGTERM only once continued: ending a suspended step lets its trap run and the
// step end well before the grace's SIGKILL.
TEST_F(StartdRunTest, EndingASuspendedStepContinuesItSoItsTrapRuns) {
    FakeClock clock;
    run_ = makeRun();
    const std::string marks = dir_.file("marks");
    const std::string pidfile = dir_.file("sleep");
    Job* job = makeJob(
        "#OX executable = " +
            script("trap.sh", waiting_task(pidfile, "trap 'echo term >> " + marks + "; exit 3' TERM\n")) +
            "\n",
        self_owner());
    ASSERT_EQ(start(job, 1), StartdRun::kAccepted);
    const std::vector<pid_t> leaders = task_pids(*run_, "sched.1.0");
    ASSERT_EQ(leaders.size(), 1u);
    // The trap is set once the shell has written its sleep's pid.
    ASSERT_TRUE(wait_until([&] { return written_pids(dir_.path(), "sleep.").size() == 1; }));
    ASSERT_TRUE(run_->suspend("sched.1.0", true));
    run_->end("sched.1.0", StartdRun::kVacate);
    // No time passes on the fake clock: no SIGKILL comes.
    ASSERT_TRUE(reporter_.waitEnded(1));
    EXPECT_EQ(read_file(marks), "term\n");
    const StepEnd end = reporter_.ended()[0];
    EXPECT_TRUE(WIFEXITED(end.status));
    EXPECT_EQ(WEXITSTATUS(end.status), 3);
    EXPECT_TRUE(end.killed);
    run_.reset();
}

// A task recorded but not started cannot be stopped: the suspend is not complete and the step not marked.
TEST_F(StartdRunTest, ASuspendThatCannotStopEveryTaskFails) {
    StartdRunSettings s;
    s.spool = spool_;
    s.machine = "m1";
    s.stopWaitMs = 20;
    run_ = std::make_unique<StartdRun>(s, &reporter_);
    Job* job = makeJob("#OX executable = /bin/sleep\n#OX arguments = 300\n", self_owner());
    Vector<string> h(0, 5);
    h[0] = "m1";
    string why;
    ASSERT_EQ(run_->accept(*job, *firstStep(job), "m1", 1, h, string(), "sched", &why), StartdRun::kAccepted)
        << why;
    EXPECT_FALSE(run_->suspend("sched.1.0", true));
    EXPECT_FALSE(run_->isSuspended("sched.1.0"));
    run_.reset();
}

TEST(StartdRunIds, OnlySafeStepIdsAreTaken) {
    EXPECT_TRUE(StartdRun::safeStepId("node1.example.com.12.0"));
    for (const char* bad : {"", "../x", ".hidden", "a/b", "a b", "a\nb"}) EXPECT_FALSE(StartdRun::safeStepId(bad)) << bad;
}

// A task that ignores SIGTERM dies by SIGKILL once the grace has passed on the platform clock, with the
// processes it started in its group.
TEST_F(StartdRunTest, KillEndsTheWholeProcessGroupAfterTheGrace) {
    FakeClock clock;
    run_ = makeRun();
    const std::string pidfile = dir_.file("child.pid");
    const std::string path = script("stubborn.sh", "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho $! > " + pidfile +
                                                       ".tmp\nmv " + pidfile + ".tmp " + pidfile + "\nwait\nwait\n");
    Job* job = makeJob("#OX executable = " + path + "\n", self_owner());
    ASSERT_EQ(start(job, 1), StartdRun::kAccepted);
    ASSERT_TRUE(wait_until([&] { return !read_file(pidfile).empty(); }));
    const pid_t child = std::stoi(read_file(pidfile));
    pids_.push_back(child);

    run_->end("sched.1.0", StartdRun::kVacate);
    clock.advance(9999);
    EXPECT_TRUE(reporter_.ended().empty());
    EXPECT_TRUE(StartdRun::processAlive(child, 0));
    clock.advance(1);
    ASSERT_TRUE(reporter_.waitEnded(1));
    const StepEnd end = reporter_.ended()[0];
    EXPECT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGKILL);
    EXPECT_TRUE(end.killed);
    EXPECT_TRUE(wait_until([&] { return !StartdRun::processAlive(child, 0); }));
    run_.reset();
}

// An unanswered StepEnded stays in the table: it goes again on resend and to a restarted startd, until the
// schedd answers it.
TEST_F(StartdRunTest, UnansweredEndIsSentAgainUntilAnswered) {
    Job* job = makeJob("#OX executable = /bin/sh\n#OX arguments = -c exit\n", self_owner());
    ASSERT_EQ(start(job, 1), StartdRun::kAccepted);
    ASSERT_TRUE(reporter_.waitEnded(1));
    run_->endedAnswered("sched.1.0", false);
    run_->resend("other-schedd");
    EXPECT_EQ(reporter_.ended().size(), 1u);
    run_->resend("sched");
    ASSERT_TRUE(reporter_.waitEnded(2));
    // In flight: a second resend does not send it twice.
    run_->resend("");
    EXPECT_EQ(reporter_.ended().size(), 2u);
    run_->endedAnswered("sched.1.0", false);

    // A restarted startd reports it at start-up.
    FakeClock clock;
    run_ = makeRun();
    run_->recover();
    ASSERT_TRUE(reporter_.waitEnded(3));
    EXPECT_EQ(reporter_.ended()[2].stepId, "sched.1.0");
    EXPECT_EQ(reporter_.ended()[2].status, 0);
    run_->endedAnswered("sched.1.0", true);
    EXPECT_EQ(tableSize(), 0u);
    run_ = makeRun();
    run_->recover();
    EXPECT_EQ(reporter_.ended().size(), 3u);
    run_.reset();
}

// A restarted startd keeps watching the tasks still alive (polling them: they are not its children), reports
// those gone, and ends what is left of a gone task's process group.
TEST_F(StartdRunTest, RestartAdoptsLiveTasksAndEndsOrphans) {
    // A live task: a process of the test (not the startd's child as far as the table says).
    pid_t live = ::fork();
    if (live == 0) {
        ::setsid();
        ::execl("/bin/sleep", "sleep", "300", nullptr);
        ::_exit(127);
    }
    pids_.push_back(live);
    // A gone leader whose group still has a member.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t leader = ::fork();
    if (leader == 0) {
        ::setsid();
        pid_t member = ::fork();
        if (member == 0) {
            ::execl("/bin/sleep", "sleep", "300", nullptr);
            ::_exit(127);
        }
        (void)!::write(ready[1], &member, sizeof member);
        ::pause();
        ::_exit(0);
    }
    pid_t member = 0;
    ASSERT_EQ(::read(ready[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
    pids_.push_back(member);
    ASSERT_TRUE(wait_until([&] { return StartdRun::processStartTicks(live) > 0; }));
    const int64_t leader_ticks = StartdRun::processStartTicks(leader);
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);

    run_.reset();
    StartdRunning table(spool_ + "/running");
    table.lock().p();
    auto a = std::make_unique<RunningStep>();
    a->stepId = "sched.5.0";
    a->scheddHost = "sched";
    a->owner = self_owner().name.c_str();
    a->startedReported = true;
    RunningTask t;
    t.pid = live;
    t.startTicks = StartdRun::processStartTicks(live);
    t.state = RunningTask::kRunning;
    a->tasks.push_back(t);
    table.add_locked(std::move(a));
    auto b = std::make_unique<RunningStep>();
    b->stepId = "sched.6.0";
    b->scheddHost = "sched";
    b->startedReported = true;
    t.pid = leader;
    t.startTicks = leader_ticks;
    b->tasks.push_back(t);
    table.add_locked(std::move(b));
    std::string why;
    ASSERT_TRUE(table.save_locked(&why)) << why;
    table.lock().v();

    FakeClock clock;
    run_ = makeRun();
    run_->recover();
    ASSERT_TRUE(reporter_.waitEnded(1));
    EXPECT_EQ(reporter_.ended()[0].stepId, "sched.6.0");
    // Gone without a status file: its status is not known, and says so.
    EXPECT_EQ(reporter_.ended()[0].status, StartdRun::kUnknownStatus);
    EXPECT_TRUE(wait_until([&] { return !StartdRun::processAlive(member, 0); }));
    Vector<string> all(0, 5);
    ASSERT_EQ(run_->running(all).size(), 1);

    // The adopted task ends: the next poll finds it gone.
    ::kill(live, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !StartdRun::processAlive(live, 0); }));
    clock.advance(1000);
    ASSERT_TRUE(reporter_.waitEnded(2));
    EXPECT_EQ(reporter_.ended()[1].stepId, "sched.5.0");
    EXPECT_EQ(reporter_.ended()[1].status, StartdRun::kUnknownStatus);
    EXPECT_EQ(run_->running(all).size(), 0);
    ::waitpid(live, nullptr, 0);
    run_.reset();
}

// A starter found gone whose number another process holds now (numbers come round again on a busy host):
// neither that process nor the group it leads is the starter's, and both are left alone.
TEST_F(StartdRunTest, AGoneStartersNumberHeldByAnotherProcessIsLeftAlone) {
    for (const bool leadsAGroup : {false, true}) {
        SCOPED_TRACE(leadsAGroup ? "a group leader" : "a process of another group");
        pid_t other = ::fork();
        if (other == 0) {
            if (leadsAGroup) ::setsid();
            ::execl("/bin/sleep", "sleep", "300", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(other, 0);
        ASSERT_TRUE(wait_until([&] { return StartdRun::processStartTicks(other) > 0; }));

        run_.reset();
        StartdRunning table(spool_ + "/running");
        table.lock().p();
        auto step = std::make_unique<RunningStep>();
        step->stepId = "sched.7.0";
        step->scheddHost = "sched";
        step->startedReported = true;
        RunningTask t;
        t.pid = other;
        t.startTicks = StartdRun::processStartTicks(other) + 1;  // the starter was another process
        t.state = RunningTask::kRunning;
        step->tasks.push_back(t);
        table.add_locked(std::move(step));
        std::string why;
        ASSERT_TRUE(table.save_locked(&why)) << why;
        table.lock().v();

        const size_t before = reporter_.ended().size();
        FakeClock clock;
        run_ = makeRun();
        run_->recover();
        ASSERT_TRUE(reporter_.waitEnded(before + 1));
        EXPECT_EQ(reporter_.ended()[before].status, StartdRun::kUnknownStatus);
        EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other process was signalled";
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        run_.reset();
    }
}

// A task that ends while no startd runs: its starter, which outlives the startd, keeps its status for the
// next one (not the 255 << 8 of an end nobody saw).
TEST_F(StartdRunTest, TheStarterKeepsTheStatusOfATaskThatEndsWhileNoStartdRuns) {
    const std::string gate = dir_.file("gate");
    const std::string path = script("gated.sh", "#!/bin/sh\nwhile [ ! -e " + gate + " ]; do sleep 0.05; done\nexit $1\n");
    const struct {
        int exitCode;
        int status;
    } cases[] = {{0, 0}, {3, 3 << 8}};
    std::vector<pid_t> starters;
    int n = 60;
    for (const auto& c : cases) {
        Job* job = makeJob("#OX executable = " + path + "\n#OX arguments = " + std::to_string(c.exitCode) + "\n",
                           self_owner());
        job->setId("sched", ++n);
        ASSERT_EQ(start(job, 1), StartdRun::kAccepted);
    }
    for (pid_t pid : pids_) starters.push_back(pid);
    // A starter goes by a name of its own, not the startd's, which what stops a startd looks for.
    for (size_t i = 0; i < starters.size(); ++i) {
        const std::string proc = "/proc/" + std::to_string(starters[i]);
        const std::string want = "Oxbar_starter sched." + std::to_string(61 + i) + ".0 0";
        std::string shown;
        EXPECT_TRUE(wait_until([&] {
            shown = read_file(proc + "/cmdline");
            shown.erase(shown.find_last_not_of('\0') + 1);
            std::replace(shown.begin(), shown.end(), '\0', ' ');
            return shown == want;
        })) << shown;
        EXPECT_EQ(read_file(proc + "/comm"), "Oxbar_starter\n");
    }
    // The startd goes; the tasks end while none runs.
    run_.reset();
    dir_.write("gate", "");
    for (pid_t pid : starters) ASSERT_TRUE(wait_until([&] { return !StartdRun::processAlive(pid, 0); })) << pid;
    EXPECT_TRUE(reporter_.ended().empty());

    FakeClock clock;
    run_ = makeRun();
    run_->recover();
    ASSERT_TRUE(reporter_.waitEnded(2));
    n = 60;
    for (const auto& c : cases) {
        const std::string id = "sched." + std::to_string(++n) + ".0";
        bool found = false;
        for (const StepEnd& e : reporter_.ended()) {
            if (e.stepId != id.c_str()) continue;
            found = true;
            EXPECT_EQ(e.status, c.status) << id;
            EXPECT_FALSE(e.killed);
        }
        EXPECT_TRUE(found) << id;
        // Taken into the table, the starter's file is gone.
        EXPECT_NE(::access(run_->statusFilePath(id.c_str(), 0).c_str(), F_OK), 0) << id;
    }
    run_.reset();
}

// A process's start time is read without the C library's hidden scanning state, which the threads that ask at
// once (the timer's poll, the orders' connections) would share: a caller's own scan goes on untouched.
TEST(StartdRunProcess, ReadingAStartTimeLeavesAnotherScanAlone) {
    char words[] = "first second";
    ASSERT_STREQ(std::strtok(words, " "), "first");
    EXPECT_GT(StartdRun::processStartTicks(::getpid()), 0);
    EXPECT_STREQ(std::strtok(nullptr, " "), "second");
}

// A status file is taken only whole and from the starter the table names.
TEST(StartdRunStatusFile, OnlyAWholeFileOfItsOwnStarterIsTaken) {
    CmTestDir dir;
    std::string whole = "123 256 1 2 3 4";
    for (int k = 0; k < Rusage::kCounters; ++k) whole.append(" ").append(std::to_string(10 + k));
    const struct {
        const char* what;
        std::string text;
        pid_t starter;
        bool taken;
    } cases[] = {
        {"whole", whole + "\n", 123, true},
        {"another starter's", whole + "\n", 124, false},
        {"cut short", whole, 123, false},
        {"a field missing", whole.substr(0, whole.rfind(' ')) + "\n", 123, false},
        {"a field too many", whole + " 5\n", 123, false},
        {"a second line", whole + "\n7\n", 123, false},
        {"not numbers", "123 x\n", 123, false},
    };
    for (const auto& c : cases) {
        dir.write("status", c.text);
        int status = -1;
        struct rusage ru {};
        EXPECT_EQ(StartdRun::readStatusFile(dir.file("status"), c.starter, &status, &ru), c.taken) << c.what;
        if (c.taken) {
            EXPECT_EQ(status, 256);
            EXPECT_EQ(ru.ru_utime.tv_sec, 1);
            EXPECT_EQ(ru.ru_stime.tv_usec, 4);
            EXPECT_EQ(ru.ru_maxrss, 10);
            EXPECT_EQ(ru.ru_nivcsw, 10 + Rusage::kCounters - 1);
        }
    }
    EXPECT_FALSE(StartdRun::readStatusFile(dir.file("none"), 123, nullptr, nullptr));
}

// A step's status is its first known failure; unknown only where no task is known to have failed.
TEST(StartdRunningStep, AKnownFailureWinsOverAnUnknownStatus) {
    const int unknown = StartdRun::kUnknownStatus;
    const struct {
        std::vector<int> tasks;
        int step;
    } cases[] = {{{0, 0}, 0}, {{0, unknown}, unknown}, {{unknown, 3 << 8}, 3 << 8}, {{9, unknown, 1 << 8}, 9}};
    for (const auto& c : cases) {
        RunningStep s;
        for (int status : c.tasks) {
            RunningTask t;
            t.state = RunningTask::kEnded;
            t.status = status;
            s.tasks.push_back(t);
        }
        EXPECT_EQ(s.firstFailure(), c.step) << ::testing::PrintToString(c.tasks);
    }
}

// The table's file form reads back as written; a damaged file is refused with the line named.
TEST(StartdRunningTable, FileFormRoundTripsAndDamageIsNamed) {
    std::map<std::string, std::unique_ptr<RunningStep>> steps;
    auto s = std::make_unique<RunningStep>();
    s->stepId = "h.1.0";
    s->jobId = "h.1";
    s->scheddHost = "h";
    s->owner = "a user";
    s->uid = 1000;
    s->className = "a class";
    s->ended = true;
    s->killed = true;
    s->suspended = true;
    s->status = 9;
    s->usage.user_seconds_ = 3;
    s->usage.counters_[13] = 77;
    RunningTask t;
    t.pid = 123;
    t.startTicks = 456;
    t.state = RunningTask::kEnded;
    t.status = 9;
    s->tasks.push_back(t);
    steps["h.1.0"] = std::move(s);
    const std::string text = StartdRunning::format(steps);
    std::map<std::string, std::unique_ptr<RunningStep>> back;
    std::string why;
    ASSERT_TRUE(StartdRunning::parse(text, &back, &why)) << why;
    ASSERT_EQ(back.size(), 1u);
    const RunningStep& r = *back["h.1.0"];
    EXPECT_EQ(r.owner, "a user");
    EXPECT_EQ(r.className, "a class");
    EXPECT_TRUE(r.ended && r.killed && r.suspended);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.usage.user_seconds_, 3);
    EXPECT_EQ(r.usage.counters_[13], 77);
    ASSERT_EQ(r.tasks.size(), 1u);
    EXPECT_EQ(r.tasks[0].pid, 123);
    EXPECT_EQ(r.tasks[0].startTicks, 456);
    EXPECT_FALSE(r.tasks[0].child);

    for (const std::string& bad :
         {std::string("not a table\n"), text.substr(0, text.rfind("usage")), text + "task 1 2 3 4\n",
          text + "garbage\n", text + "class\n", text + "suspended 1\n"}) {
        std::map<std::string, std::unique_ptr<RunningStep>> none;
        EXPECT_FALSE(StartdRunning::parse(bad, &none, &why)) << bad;
        EXPECT_NE(why.find("line"), std::string::npos);
    }
}

}  // namespace
