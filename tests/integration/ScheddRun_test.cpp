// A real Oxbar_schedd running steps: JobStart from the central manager the test plays, StartStep to fake
// startds, their StepStarted/StepEnded, the job-state reports back, the history line, removal and vacating,
// a restart with steps running (StepStatus), and reports kept while the central manager is away.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "commands/CommandRun.h"
#include "integration/FakeJobIntake.h"
#include "integration/PeerCluster.h"
#include "job/JobQueue.h"
#include "job/Rusage.h"
#include "machine/OxMachine.h"
#include "machine/OxRunpolicy.h"
#include "util/Vector.h"
#include "stream/VectorRoute.h"

namespace {

namespace fs = std::filesystem;

// One job-state report as the central manager received it.
struct Report {
    int code = 0;
    std::string step;
    int64_t dispatch = 0;
    int value = 0;
    std::string text;
};

// The central manager's stream port: JobNew lists (answered 1) and the job-state reports (answered 1, each
// read as its record has it). While down it closes every connection unanswered.
class FakeReportIntake : public LoopbackServer {
public:
    FakeReportIntake() { start(); }
    ~FakeReportIntake() override { stop(); }
    void down(bool d) { down_ = d; }

    std::vector<Report> reports(const std::string& step) {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<Report> out;
        for (const Report& r : reports_)
            if (r.step == step) out.push_back(r);
        return out;
    }
    std::vector<int> codes(const std::string& step) {
        std::vector<int> out;
        for (const Report& r : reports(step)) out.push_back(r.code);
        return out;
    }
    bool waitFor(const std::string& step, int code, int n = 1, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            int k = 0;
            for (const Report& r : reports_) k += r.step == step && r.code == code;
            return k >= n;
        });
    }
    bool waitForJobs(size_t n, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return jobs_ >= n; });
    }

private:
    void serve(int fd) override {
        if (down_) return;
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (h.decode(s, &why) != 1) return;
        if (h.command == JOB_NEW) {
            size_t n = 0;
            for (;;) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || !e) return;
                const bool end = e->type() == OX_INTEGER;
                n += dynamic_cast<Job*>(e) != nullptr;
                Element::discard(e);
                if (end) break;
            }
            if (!s.skiprecord() || !answer(s)) return;
            std::lock_guard<std::mutex> l(mutex_);
            jobs_ += n;
            cv_.notify_all();
            return;
        }
        Report r;
        r.code = h.command;
        string id;
        if (!s.route(id)) return;
        r.step = id.c_str();
        if (r.code != STARTING_JOB && r.code != PREEMPTED_JOB && r.code != RESUMED_JOB &&
            !s.route32(r.dispatch))
            return;
        if ((r.code == JOB_COMPLETED || r.code == JOB_VACATED) && !s.route(r.value)) return;
        if (r.code == JOB_REJECTED) {
            string machine;
            if (!s.route(machine)) return;
            r.text = machine.c_str();
        }
        if (!s.skiprecord() || !answer(s)) return;
        std::lock_guard<std::mutex> l(mutex_);
        reports_.push_back(r);
        cv_.notify_all();
    }
    static bool answer(OxStream& s) {
        s.encode();
        int one = 1;
        return s.route(one) && s.endofrecord(TRUE);
    }

    std::atomic<bool> down_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
    size_t jobs_ = 0;
};

// A startd as the schedd sees it: StartStep (answered as told), KillStep and StepStatus (answering the steps
// it is told still run).
class FakeStartd : public LoopbackServer {
public:
    struct Start {
        std::string step, job, machine;
        int tasks = 0;
        std::vector<std::string> hosts;
    };
    FakeStartd() { start(); }
    ~FakeStartd() override { stop(); }
    void startAnswer(int a) { start_answer_ = a; }
    // The answer to a KillStep suspend (2) or resume (3).
    void suspendAnswer(int a) { suspend_answer_ = a; }
    // A deaf startd closes every connection unanswered.
    void deaf(bool d) { deaf_ = d; }
    void running(std::vector<std::string> ids) {
        std::lock_guard<std::mutex> l(mutex_);
        running_ = std::move(ids);
    }
    std::vector<Start> starts() {
        std::lock_guard<std::mutex> l(mutex_);
        return starts_;
    }
    std::vector<std::pair<std::string, int>> kills() {
        std::lock_guard<std::mutex> l(mutex_);
        return kills_;
    }
    std::vector<std::vector<std::string>> asked() {
        std::lock_guard<std::mutex> l(mutex_);
        return asked_;
    }
    bool waitFor(const std::function<bool()>& ok, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), ok);
    }
    bool waitForStarts(size_t n) { return waitFor([&] { return starts_.size() >= n; }); }
    bool waitForKills(size_t n) { return waitFor([&] { return kills_.size() >= n; }); }
    bool waitForKill(const std::string& step, int mode) {
        return waitFor([&] {
            return std::find(kills_.begin(), kills_.end(), std::make_pair(step, mode)) != kills_.end();
        });
    }
    bool waitForAsked(size_t n) { return waitFor([&] { return asked_.size() >= n; }); }

private:
    void serve(int fd) override {
        if (deaf_) return;
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (h.decode(s, &why) != 1) return;
        int answer = 1;
        std::unique_lock<std::mutex> l(mutex_, std::defer_lock);
        if (h.command == START_STEP) {
            Start st;
            string id, machine;
            Element* e = nullptr;
            Vector<string> hosts(0, 5);
            if (!s.route(id) || !Element::route_decode(s, e) || !e) return;
            if (auto* job = dynamic_cast<Job*>(e)) st.job = job->id().c_str();
            Element::discard(e);
            if (!s.route(machine) || !s.route(st.tasks) || !hosts.route(s) || !s.skiprecord()) return;
            st.step = id.c_str();
            st.machine = machine.c_str();
            for (int i = 0; i < hosts.size(); ++i) st.hosts.push_back(hosts[i].c_str());
            answer = start_answer_;
            l.lock();
            starts_.push_back(st);
        } else if (h.command == KILL_STEP) {
            string id;
            int mode = -1;
            if (!s.route(id) || !s.route(mode) || !s.skiprecord()) return;
            if (mode == 2 || mode == 3) answer = suspend_answer_;
            l.lock();
            kills_.emplace_back(id.c_str(), mode);
        } else if (h.command == STEP_STATUS) {
            Vector<string> ids(0, 5);
            if (!ids.route(s) || !s.skiprecord()) return;
            l.lock();
            std::vector<std::string> a;
            for (int i = 0; i < ids.size(); ++i) a.push_back(ids[i].c_str());
            asked_.push_back(a);
            Vector<string> run(0, 5);
            for (size_t i = 0; i < running_.size(); ++i) run[static_cast<int>(i)] = running_[i].c_str();
            s.encode();
            run.route(s);
            s.endofrecord(TRUE);
            cv_.notify_all();
            return;
        } else {
            return;
        }
        cv_.notify_all();
        l.unlock();
        s.encode();
        s.route(answer);
        s.endofrecord(TRUE);
    }

    std::atomic<int> start_answer_{1};
    std::atomic<int> suspend_answer_{1};
    std::atomic<bool> deaf_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Start> starts_;
    std::vector<std::pair<std::string, int>> kills_;
    std::vector<std::vector<std::string>> asked_;
    std::vector<std::string> running_;
};

// Reads one line a connection sends (the step-notify program's notice).
class NoticeServer : public LoopbackServer {
public:
    NoticeServer() { start(); }
    ~NoticeServer() override { stop(); }
    std::vector<std::string> notices() {
        std::lock_guard<std::mutex> l(mutex_);
        return notices_;
    }
    bool waitFor(size_t n, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return notices_.size() >= n; });
    }

private:
    void serve(int fd) override {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> l(mutex_);
        notices_.push_back(text);
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> notices_;
};

constexpr int64_t kDispatch = 1700000123;

class ScheddRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        ASSERT_TRUE(collector_.listening() && cm_.listening() && node3_.listening() && node4_.listening());
        cluster_.admin("node3: type = machine\n          address = 127.0.0.1\n          startd_port = " +
                       std::to_string(node3_.port()) + "\nnode4: type = machine\n          address = 127.0.0.1\n" +
                       "          startd_port = " + std::to_string(node4_.port()) + "\n");
        cluster_.setCentralManagerPorts(collector_.port(), cm_.port());
        cluster_.writeCentralManager();
        cluster_.writePeers();
    }
    void TearDown() override {
        if (HasFailure() && schedd_) std::cerr << "---- log ----\n" << schedd_->log() << schedd_->output() << "----\n";
    }
    void startSchedd(int resets = 1) {
        schedd_ = cluster_.schedd();
        schedd_->start();
        const std::string tail = " (Oxbar_schedd).\n";
        ASSERT_TRUE(schedd_->waitFor(tail, resets));
        port_ = schedd_->newestBoundPort("Oxbar_schedd");
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(collector_.waitFor(SCHEDD_RESET, resets));
        ASSERT_EQ(order_with_ack(port_, ENABLE_NEGOTIATOR_QUEUE), 1);
    }
    void killSchedd() {
        schedd_->kill();
    }
    // Submits a one-step job; its step, as the schedd filled it (a reference for the test).
    Step* submitStep(const std::string& monitor = "", const std::string& argument = "") {
        Job* job = make_test_job(1, "small");
        SubmitAnswer a;
        submit_job(port_, job, "#!/bin/sh\n#OX class = small\n#OX end_step\n", a, monitor, argument);
        job->rel_ref("test");
        EXPECT_TRUE(a.answered && a.code == 0 && a.job) << a.message;
        if (!a.job) return nullptr;
        EXPECT_TRUE(cm_.waitForJobs(++jobs_));
        JobStep::step_cursor_t cur = nullptr;
        Step* s = a.job->getFirstJobStep(cur);
        a.job->get_ref("test");
        if (job_) job_->rel_ref("test");
        job_ = a.job;
        return s;
    }
    // JobStart 3 for the step on the machines, dispatched at dispatch; the schedd's acknowledgement.
    int jobStart(Step* step, int64_t dispatch, const std::vector<std::string>& machines, int code = JOB_START) {
        step->dispatch_time_ = dispatch;
        step->machines().clearList();
        for (const std::string& m : machines) {
            auto* om = dynamic_cast<OxMachine*>(Machine::allocate_detached(m.c_str()));
            // As the central manager's machines do, each carries its run policy.
            om->setRunpolicy(new OxRunpolicy());
            AttributedListBase::cursor_t cur = nullptr;
            step->machines().AttributedListBase::insert_last(om, cur);
        }
        OrderClient c(port_, code, host_name());
        if (!c.ok()) return -100;
        OxStream& s = c.stream();
        string id = step->id();
        if (!s.route(id)) return -101;
        if (code == JOB_START_LOCAL_CLUSTER) {
            string cluster = "c1";
            if (!s.route(cluster) || !s.route32(dispatch)) return -101;
        }
        if (code == JOB_START_MAIN_CLUSTER) {
            Vector<string> clusters(0, 5);
            clusters[0] = "c1";
            if (!clusters.route(s)) return -101;
        }
        s.setRouteFlag(0x32000000u + static_cast<unsigned>(code));
        Element* const e = step;
        if (!s.route(e)) return -102;
        s.setRouteFlag(0);
        if (!c.endRecord()) return -103;
        s.decode();
        int ack = -1;
        return s.route(ack) ? ack : -104;
    }
    // StepStarted 242 / StepEnded 243 as machine sends it; the answer, or -1 when none came.
    int started(const std::string& machine, const std::string& step, const std::string& as = "") {
        OrderClient c(port_, STEP_STARTED, as.empty() ? machine : as);
        if (!c.ok()) return -100;
        OxStream& s = c.stream();
        string id = step.c_str(), m = machine.c_str();
        int tasks = 1;
        if (!s.route(id) || !s.route(m) || !s.route(tasks) || !c.endRecord()) return -101;
        s.decode();
        int a = -1;
        return s.route(a) ? a : -1;
    }
    int ended(const std::string& machine, const std::string& step, int status, int killed = 0) {
        OrderClient c(port_, STEP_ENDED, machine);
        if (!c.ok()) return -100;
        OxStream& s = c.stream();
        string id = step.c_str(), m = machine.c_str();
        Rusage* ru = new Rusage();
        ru->user_seconds_ = 2;
        ru->system_seconds_ = 1;
        Element* const e = ru;
        bool ok = s.route(id) && s.route(m) && s.route(status) && s.route(e) && s.route(killed) && c.endRecord();
        Element::discard(ru);
        if (!ok) return -101;
        s.decode();
        int a = -1;
        return s.route(a) ? a : -1;
    }
    int terminate(const std::string& step, int mode) {
        OrderClient c(port_, JOB_TERMINATE, host_name());
        if (!c.ok()) return -100;
        OxStream& s = c.stream();
        string id = step.c_str(), who = "tester";
        if (!s.route(id) || !s.route(who) || !s.route(mode) || !c.endRecord()) return -101;
        s.decode();
        int a = -1;
        return s.route(a) ? a : -1;
    }
    // Submits a step and runs it on node3 and node4 until the central manager has its JobStarted; its id,
    // empty (with a test failure) when it did not get there.
    std::string runOnBoth() {
        Step* step = submitStep();
        if (!step) return "";
        const std::string id = step->id().c_str();
        const bool ok = jobStart(step, kDispatch, {"node3", "node4"}) == 1 && started("node3", id) == 1 &&
                        started("node4", id) == 1 && cm_.waitFor(id, JOB_STARTED);
        EXPECT_TRUE(ok) << id;
        return ok ? id : "";
    }
    // PreemptJob 95 and ResumeJob 96 as the central manager sends them; the schedd's answer.
    int preemptJob(const std::string& step, const std::string& by) {
        OrderClient c(port_, PREEMPT_JOB, host_name());
        if (!c.ok()) return -100;
        OxStream& s = c.stream();
        string id = step.c_str(), who = by.c_str();
        int order = 0;
        if (!s.route(id) || !s.route(who) || !s.route(order) || !c.endRecord()) return -101;
        s.decode();
        int a = -1;
        return s.route(a) ? a : -1;
    }
    int resumeJob(const std::string& step) {
        OrderClient c(port_, RESUME_JOB, host_name());
        if (!c.ok()) return -100;
        OxStream& s = c.stream();
        string id = step.c_str();
        if (!s.route(id) || !c.endRecord()) return -101;
        s.decode();
        int a = -1;
        return s.route(a) ? a : -1;
    }
    // The kills a startd was sent for the step in the mode.
    static int kills(FakeStartd& node, const std::string& step, int mode) {
        int n = 0;
        for (const auto& k : node.kills()) n += k.first == step && k.second == mode;
        return n;
    }
    // Waits until the run file holds no unsent report (a report leaves it just after its answer).
    bool reportsSaved() const {
        return DaemonProcess::wait_until(
            [&] { return DaemonProcess::read_file(spool("schedd_running")).find("\nreport\t") == std::string::npos; }, 20000);
    }
    // A file of the spool; a job's files ("job.<n>") in their shard.
    // MachineDown 2 for the step's machines; the schedd's answer.
    int machineDown(const std::string& step, const std::vector<std::string>& machines) {
        OrderClient c(port_, MACHINE_DOWN, host_name());
        if (!c.ok()) return -100;
        OxStream& s = c.stream();
        Element* id = Element::allocate_string(string(step.c_str()));
        std::vector<string> names;
        for (const std::string& m : machines) names.push_back(m.c_str());
        Element* list = Element::allocate_array(names);
        const bool sent = s.route(id) && s.route(list) && c.endRecord();
        Element::discard(id);
        Element::discard(list);
        if (!sent) return -101;
        s.decode();
        int a = -1;
        return s.route(a) ? a : -1;
    }
    std::string spool(const std::string& name) const {
        std::string rel = name;
        if (name.rfind("job.", 0) == 0)
            rel = std::string(JobQueue::fileName("job.", std::stoi(name.substr(4))).view());
        return cluster_.localFolder() + "/spool/" + rel;
    }
    int logged(const std::string& text) const { return schedd_->count(text); }

    PeerCluster cluster_;
    FakeCollector collector_;
    FakeReportIntake cm_;
    FakeStartd node3_, node4_;
    std::unique_ptr<DaemonProcess> schedd_;
    Job* job_ = nullptr;
    size_t jobs_ = 0;
    int port_ = -1;

public:
    ~ScheddRunTest() override {
        if (job_) job_->rel_ref("test");
    }
};

TEST_F(ScheddRunTest, StepRunsOnEveryMachineReportsEachStageAndEndsInHistory) {
    startSchedd();
    Step* step = submitStep();
    ASSERT_NE(step, nullptr);
    const std::string id = step->id().c_str();
    // A machine the administration file does not name is not reached.
    EXPECT_EQ(jobStart(step, kDispatch, {"node3", "elsewhere"}), 0);
    ASSERT_EQ(jobStart(step, kDispatch, {"node3", "node4"}), 1);

    // Each startd gets the step for itself, with the host file of the whole step.
    ASSERT_TRUE(node3_.waitForStarts(1) && node4_.waitForStarts(1));
    for (auto* node : {&node3_, &node4_}) {
        const FakeStartd::Start st = node->starts()[0];
        EXPECT_EQ(st.step, id);
        EXPECT_EQ(st.job, job_->id().c_str());
        EXPECT_EQ(st.tasks, 1);
        EXPECT_EQ(st.hosts, (std::vector<std::string>{"node3", "node4"}));
    }
    EXPECT_EQ(node3_.starts()[0].machine, "node3");
    EXPECT_EQ(node4_.starts()[0].machine, "node4");
    ASSERT_TRUE(cm_.waitFor(id, STARTING_JOB));

    // A machine that is not the step's, and a machine that speaks for another, are not heard.
    EXPECT_EQ(started("node2", id), -1);
    EXPECT_EQ(started("node3", id, "node4"), -1);
    // JobStarted waits for the last machine.
    ASSERT_EQ(started("node3", id), 1);
    EXPECT_EQ(logged("Step " + id + ": JobStarted report queued"), 0);
    ASSERT_EQ(started("node4", id), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_STARTED));

    ASSERT_EQ(ended("node3", id, 0), 1);
    ASSERT_EQ(ended("node4", id, 3 << 8), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_COMPLETED));
    // A repeated end is answered and changes nothing; so is a start that comes once the run has gone (the
    // startd's end overtook it), else the startd's reports would wait behind its retries.
    EXPECT_EQ(ended("node4", id, 3 << 8), 1);
    EXPECT_EQ(logged("Step " + id + ": JobCompleted report queued"), 1);
    EXPECT_EQ(started("node3", id), 1);

    const std::vector<Report> got = cm_.reports(id);
    ASSERT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED, JOB_COMPLETED}));
    EXPECT_EQ(got[1].dispatch, kDispatch);
    EXPECT_EQ(got[2].dispatch, kDispatch);
    EXPECT_EQ(got[2].value, 3 << 8);

    // The job went to history: its line carries the completion code and the machines; its spool files went.
    const std::string history = DaemonProcess::read_file(spool("history"));
    ASSERT_EQ(history.rfind("#oxbar-history 1\n", 0), 0u) << history;
    std::istringstream lines(history);
    std::string line, found;
    while (std::getline(lines, line))
        if (line.find("\t" + id + "\t") != std::string::npos) found = line;
    ASSERT_FALSE(found.empty()) << history;
    std::vector<std::string> fields;
    std::stringstream f(found);
    for (std::string x; std::getline(f, x, '\t');) fields.push_back(x);
    ASSERT_GE(fields.size(), 17u);
    EXPECT_EQ(fields[11], std::to_string(kDispatch));
    EXPECT_EQ(fields[13], std::to_string(3 << 8));
    EXPECT_EQ(fields[14], "node3 node4");
    EXPECT_EQ(fields[15], "6");  // CPU seconds of both machines
    EXPECT_FALSE(fs::exists(spool("job." + std::to_string(job_->number_))));
}

TEST_F(ScheddRunTest, RefusedStartIsRejectedWithTheMachineAndTheStepCanStartAgain) {
    startSchedd();
    node4_.startAnswer(-1);
    Step* step = submitStep();
    ASSERT_NE(step, nullptr);
    const std::string id = step->id().c_str();
    ASSERT_EQ(jobStart(step, kDispatch, {"node3", "node4"}), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_REJECTED));
    const std::vector<Report> got = cm_.reports(id);
    EXPECT_EQ(got.back().text, "node4");
    EXPECT_EQ(got.back().dispatch, kDispatch);
    // The machine that took the step is told to drop it. When it took the step after the refusal, the late
    // acceptance sends a KillStep (vacate) of its own, which may reach it first: the mode only names the
    // cause.
    ASSERT_TRUE(node3_.waitForKill(id, 0));
    // Idle again: the next start waits until the first run has ended on node3, then it is taken.
    node4_.startAnswer(1);
    EXPECT_EQ(jobStart(step, kDispatch + 60, {"node3", "node4"}), 0);
    ASSERT_EQ(ended("node3", id, 15, 1), 1);
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_REJECTED}));
    EXPECT_EQ(jobStart(step, kDispatch + 60, {"node4"}), 1);
    ASSERT_TRUE(node4_.waitForStarts(2));
}

struct TerminateCase {
    int mode;
    int kill_mode;
    int report;
    int hold_flag;
};

void PrintTo(const TerminateCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class ScheddTerminateTest : public ScheddRunTest, public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(ScheddTerminateTest, KillsTheTasksAndReportsWhenTheyEnded) {
    const TerminateCase c = GetParam();
    startSchedd();
    Step* step = submitStep();
    ASSERT_NE(step, nullptr);
    const std::string id = step->id().c_str();
    ASSERT_EQ(jobStart(step, kDispatch, {"node3"}), 1);
    ASSERT_EQ(started("node3", id), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_STARTED));
    ASSERT_EQ(terminate(id, c.mode), 1);
    ASSERT_TRUE(node3_.waitForKills(1));
    EXPECT_EQ(node3_.kills()[0], std::make_pair(id, c.kill_mode));
    ASSERT_EQ(ended("node3", id, 15, 1), 1);
    ASSERT_TRUE(cm_.waitFor(id, c.report));
    const Report r = cm_.reports(id).back();
    EXPECT_EQ(r.dispatch, kDispatch);
    if (c.report == JOB_VACATED) {
        EXPECT_EQ(r.value, c.hold_flag);
    }
    // A removed step ends its job; a vacated one waits to start again.
    EXPECT_EQ(fs::exists(spool("job." + std::to_string(job_->number_))), c.report != JOB_REMOVED);
}

INSTANTIATE_TEST_SUITE_P(Modes, ScheddTerminateTest,
                         ::testing::Values(TerminateCase{0, 0, JOB_REMOVED, 0},
                                           TerminateCase{1, 1, JOB_VACATED, 0},
                                           TerminateCase{2, 1, JOB_VACATED, 1},
                                           TerminateCase{3, 1, JOB_VACATED, 1}));

// A mode no central manager sends is refused, not taken for a vacate: the step runs on untouched.
TEST_F(ScheddRunTest, AnUnknownVacateModeIsRefusedAndTheStepRunsOn) {
    startSchedd();
    Step* step = submitStep();
    ASSERT_NE(step, nullptr);
    const std::string id = step->id().c_str();
    ASSERT_EQ(jobStart(step, kDispatch, {"node3"}), 1);
    ASSERT_EQ(started("node3", id), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_STARTED));
    for (int mode : {4, -1}) {
        EXPECT_EQ(terminate(id, mode), 0) << mode;
        EXPECT_TRUE(schedd_->waitFor("JOB_VACATE for step " + id + " refused: mode " + std::to_string(mode) +
                                     " is not known.\n"));
    }
    // The known mode after them is the first the startd hears of.
    ASSERT_EQ(terminate(id, 1), 1);
    ASSERT_TRUE(node3_.waitForKills(1));
    EXPECT_EQ(node3_.kills(), (std::vector<std::pair<std::string, int>>{{id, 1}}));
}

// PreemptJob suspends the step on every machine and PreemptedJob follows; the suspension outlives a restart
// of the schedd; ResumeJob resumes it everywhere and ResumedJob follows. Orders for a step not run here
// are answered and logged.
TEST_F(ScheddRunTest, PreemptSuspendsEveryMachineAndResumeContinuesThemAcrossARestart) {
    startSchedd();
    const std::string id = runOnBoth();
    ASSERT_FALSE(id.empty());

    ASSERT_EQ(preemptJob(id, "c1.9.0"), 1);
    ASSERT_TRUE(node3_.waitForKill(id, 2) && node4_.waitForKill(id, 2));
    ASSERT_TRUE(cm_.waitFor(id, PREEMPTED_JOB));
    // A second order changes nothing.
    ASSERT_EQ(preemptJob(id, "c1.9.0"), 1);
    ASSERT_TRUE(schedd_->waitFor("PreemptJob for step " + id + ": the step is suspended or being suspended"));
    ASSERT_TRUE(reportsSaved());

    killSchedd();
    node3_.running({id});
    node4_.running({id});
    startSchedd(2);
    ASSERT_TRUE(node3_.waitForAsked(1) && node4_.waitForAsked(1));
    // Still suspended: nothing is asked of the startds again and the central manager hears nothing new.
    ASSERT_EQ(resumeJob(id), 1);
    ASSERT_TRUE(node3_.waitForKill(id, 3) && node4_.waitForKill(id, 3));
    ASSERT_TRUE(cm_.waitFor(id, RESUMED_JOB));
    EXPECT_EQ(kills(node3_, id, 2), 1);
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED, PREEMPTED_JOB, RESUMED_JOB}));

    // The resumed step ends as any other.
    ASSERT_EQ(ended("node3", id, 0), 1);
    ASSERT_EQ(ended("node4", id, 0), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_COMPLETED));

    EXPECT_EQ(preemptJob("elsewhere.1.0", ""), 1);
    EXPECT_EQ(resumeJob("elsewhere.1.0"), 1);
    EXPECT_TRUE(
        schedd_->waitFor("PreemptJob for step elsewhere.1.0: the step does not run here; nothing is done."));
    EXPECT_TRUE(
        schedd_->waitFor("ResumeJob for step elsewhere.1.0: the step does not run here; nothing is done."));
}

// A step preempted while it starts is suspended once it runs on every machine.
TEST_F(ScheddRunTest, AStartingStepIsSuspendedOnceItRuns) {
    startSchedd();
    Step* step = submitStep();
    ASSERT_NE(step, nullptr);
    const std::string id = step->id().c_str();
    ASSERT_EQ(jobStart(step, kDispatch, {"node3", "node4"}), 1);
    ASSERT_EQ(started("node3", id), 1);
    ASSERT_EQ(preemptJob(id, "c1.9.0"), 1);
    ASSERT_TRUE(schedd_->waitFor("Step " + id + ": suspend asked"));
    EXPECT_EQ(kills(node3_, id, 2), 0);
    ASSERT_EQ(started("node4", id), 1);
    ASSERT_TRUE(node3_.waitForKill(id, 2) && node4_.waitForKill(id, 2));
    ASSERT_TRUE(cm_.waitFor(id, PREEMPTED_JOB));
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED, PREEMPTED_JOB}));
}

// A machine that cannot stop (or continue) the step gets it vacated everywhere: never half a step
// suspended and reported so.
TEST_F(ScheddRunTest, ASuspendOrResumeThatFailsOnOneMachineVacatesTheStep) {
    for (const bool stopFails : {true, false}) {
        SCOPED_TRACE(stopFails ? "suspend fails" : "resume fails");
        if (!schedd_) startSchedd();
        node4_.suspendAnswer(1);
        const std::string id = runOnBoth();
        ASSERT_FALSE(id.empty());
        if (stopFails) node4_.suspendAnswer(0);
        ASSERT_EQ(preemptJob(id, "c1.9.0"), 1);
        if (!stopFails) {
            ASSERT_TRUE(cm_.waitFor(id, PREEMPTED_JOB));
            node4_.suspendAnswer(0);
            ASSERT_EQ(resumeJob(id), 1);
        }
        ASSERT_TRUE(node3_.waitForKill(id, 1) && node4_.waitForKill(id, 1));
        ASSERT_EQ(ended("node3", id, 15, 1), 1);
        ASSERT_EQ(ended("node4", id, 15, 1), 1);
        ASSERT_TRUE(cm_.waitFor(id, JOB_VACATED));
        EXPECT_EQ(cm_.reports(id).back().value, 0);
        const std::vector<int> codes = cm_.codes(id);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), RESUMED_JOB), 0);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), PREEMPTED_JOB), stopFails ? 0 : 1);
    }
}

TEST_F(ScheddRunTest, ReportsWaitForTheCentralManagerAcrossARestartAndArriveOnceInOrder) {
    startSchedd();
    Step* step = submitStep();
    ASSERT_NE(step, nullptr);
    const std::string id = step->id().c_str();
    cm_.down(true);
    ASSERT_EQ(jobStart(step, kDispatch, {"node3"}), 1);
    ASSERT_EQ(started("node3", id), 1);
    ASSERT_TRUE(schedd_->waitFor("StartingJob for step " + id + " not delivered"));
    // Killed with its reports unsent; the restarted schedd finds the step still running and keeps them.
    killSchedd();
    node3_.running({id});
    startSchedd(2);
    ASSERT_TRUE(node3_.waitForAsked(1));
    EXPECT_EQ(node3_.asked()[0], std::vector<std::string>{id});
    ASSERT_TRUE(schedd_->waitFor("Step " + id + " still runs on node3."));
    cm_.down(false);
    ASSERT_TRUE(cm_.waitFor(id, JOB_STARTED));
    ASSERT_EQ(ended("node3", id, 0), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_COMPLETED));
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED, JOB_COMPLETED}));
}

TEST_F(ScheddRunTest, RestartVacatesAStepThatNoLongerRunsOnOneOfItsMachines) {
    startSchedd();
    const std::string id = runOnBoth();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(reportsSaved());
    killSchedd();
    node3_.running({id});
    node4_.running({});
    startSchedd(2);
    ASSERT_TRUE(node3_.waitForAsked(1) && node4_.waitForAsked(1));
    // node4 sends no end within the grace period: node3 is told to let the step go, and once it has, the
    // step is vacated.
    ASSERT_TRUE(node3_.waitForKills(1));
    EXPECT_EQ(node3_.kills()[0], std::make_pair(id, 1));
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED}));
    EXPECT_EQ(ended("node3", id, 15, 1), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_VACATED));
    EXPECT_EQ(cm_.reports(id).back().value, 0);
    EXPECT_EQ(cm_.reports(id).back().dispatch, kDispatch);
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED, JOB_VACATED}));
    EXPECT_TRUE(fs::exists(spool("job." + std::to_string(job_->number_))));
}

// Bursts of StepStarted and StepEnded from four senders at once, the schedd killed (SIGKILL) in each once a
// random number of them were answered, then started again on its spool: every report answered 1 is in the
// run file at the kill, the restarted schedd reports each of them to the central manager, and once the
// reports are all in every step has completed.
TEST_F(ScheddRunTest, ReportsAnsweredBeforeAKillOutliveIt) {
    startSchedd();
    constexpr int kSteps = 24, kSenders = 4, kKills = 3;
    std::vector<std::string> ids;
    for (int k = 0; k < kSteps; ++k) {
        Step* step = submitStep();
        ASSERT_NE(step, nullptr);
        ids.push_back(step->id().c_str());
        ASSERT_EQ(jobStart(step, kDispatch + k, {"node3"}), 1);
    }
    ASSERT_TRUE(node3_.waitForStarts(kSteps));

    std::set<std::string> started_ok, ended_ok;
    auto unended = [&] {
        std::vector<std::string> out;
        for (const std::string& id : ids)
            if (!ended_ok.count(id)) out.push_back(id);
        return out;
    };
    // One burst over the steps whose end is not answered yet: the schedd is killed once killAfter of its
    // answers came (0: it is not killed).
    auto burst = [&](int killAfter) {
        const std::vector<std::string> todo = unended();
        std::mutex mutex;
        std::condition_variable cv;
        int answers = 0;
        auto answered = [&](std::set<std::string>& into, const std::string& id) {
            {
                std::lock_guard<std::mutex> l(mutex);
                into.insert(id);
                ++answers;
            }
            cv.notify_all();
        };
        std::vector<std::thread> senders;
        for (int t = 0; t < kSenders; ++t) {
            senders.emplace_back([&, t] {
                for (size_t k = static_cast<size_t>(t); k < todo.size(); k += kSenders) {
                    const std::string& id = todo[k];
                    bool was_started;
                    {
                        std::lock_guard<std::mutex> l(mutex);
                        was_started = started_ok.count(id) > 0;
                    }
                    if (!was_started) {
                        if (started("node3", id) != 1) return;
                        answered(started_ok, id);
                    }
                    if (ended("node3", id, 0) != 1) return;
                    answered(ended_ok, id);
                }
            });
        }
        if (killAfter > 0) {
            std::unique_lock<std::mutex> l(mutex);
            EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return answers >= killAfter; }));
            l.unlock();
            killSchedd();
        }
        for (std::thread& t : senders) t.join();
    };

    std::random_device seed;
    std::mt19937 pick(seed());
    for (int round = 1; round <= kKills; ++round) {
        int left = 0;
        for (const std::string& id : unended()) left += started_ok.count(id) ? 1 : 2;
        const int killAfter = std::uniform_int_distribution<int>(1, std::max(1, left / 2))(pick);
        SCOPED_TRACE("round " + std::to_string(round) + ": killed after " + std::to_string(killAfter) +
                     " answers");
        burst(killAfter);

        // What the file holds at the kill: an answered start is recorded (or its run is over), an answered
        // end is recorded with its report, or its run is over and the report is all that is left of it (or
        // the central manager has it).
        const std::string file = DaemonProcess::read_file(spool("schedd_running"));
        auto phase = [&](const std::string& id) {
            const std::string head = "\nmachine\t" + id + "\tnode3\t1\t";
            const size_t at = file.find(head);
            return at == std::string::npos ? -1 : file[at + head.size()] - '0';
        };
        auto reported = [&](const std::string& id, int code) {
            return file.find("\t" + std::to_string(code) + "\t" + id + "\t") != std::string::npos ||
                   (!cm_.reports(id).empty() && cm_.codes(id).back() == code);
        };
        for (const std::string& id : started_ok) {
            EXPECT_NE(phase(id), 0) << id << "\n" << file;
            EXPECT_NE(phase(id), 1) << id << "\n" << file;
        }
        for (const std::string& id : ended_ok) {
            EXPECT_TRUE(phase(id) == 3 || phase(id) == -1) << id << "\n" << file;
            EXPECT_TRUE(reported(id, JOB_COMPLETED)) << id << "\n" << file;
        }
        if (HasFailure()) return;

        // The steps whose end was not answered still run on node3 for the restarted schedd.
        node3_.running(unended());
        startSchedd(round + 1);
        for (const std::string& id : started_ok) EXPECT_TRUE(cm_.waitFor(id, JOB_STARTED)) << id;
        for (const std::string& id : ended_ok) EXPECT_TRUE(cm_.waitFor(id, JOB_COMPLETED)) << id;
        if (HasFailure()) return;
    }
    // The rest of the burst, unkilled: every step completes once.
    burst(0);
    for (const std::string& id : ids) {
        EXPECT_TRUE(cm_.waitFor(id, JOB_COMPLETED)) << id;
        EXPECT_EQ(cm_.codes(id).back(), JOB_COMPLETED) << id;
    }
}

// 109 runs this cluster's share of a scale-across step; 110 makes this schedd the step's home, whose
// tasks run on the clusters it names: the main node it carries (the MAIN's own machine) runs none.
TEST_F(ScheddRunTest, ScaleAcrossStartsReadTheirClusterFieldsAndOnlyALocalShareRunsHere) {
    startSchedd();
    Step* local = submitStep();
    ASSERT_NE(local, nullptr);
    const std::string localId = local->id().c_str();
    EXPECT_EQ(jobStart(local, kDispatch, {"node3"}, JOB_START_LOCAL_CLUSTER), 1);
    ASSERT_TRUE(node3_.waitForStarts(1));
    EXPECT_EQ(node3_.starts()[0].step, localId);

    Step* home = submitStep();
    ASSERT_NE(home, nullptr);
    const std::string homeId = home->id().c_str();
    EXPECT_EQ(jobStart(home, kDispatch, {"node3"}, JOB_START_MAIN_CLUSTER), 1);
    EXPECT_TRUE(schedd_->waitFor("Step " + homeId + ": its tasks run on clusters c1;"));
    EXPECT_TRUE(cm_.waitFor(homeId, STARTING_JOB));
    // The orders to startds go out after the answer: the local share's second start would follow it.
    EXPECT_EQ(jobStart(submitStep(), kDispatch, {"node3"}, JOB_START_LOCAL_CLUSTER), 1);
    ASSERT_TRUE(node3_.waitForStarts(2));
    for (const auto& st : node3_.starts()) EXPECT_NE(st.step, homeId);
}

TEST_F(ScheddRunTest, MachineDownVacatesTheStepWhereTheStartdCannotBeReached) {
    startSchedd();
    const std::string id = runOnBoth();
    ASSERT_FALSE(id.empty());
    // A startd that answers that it still runs the step keeps it there.
    node3_.running({id});
    ASSERT_EQ(machineDown(id, {"node3"}), 1);
    ASSERT_TRUE(node3_.waitForAsked(1));
    ASSERT_TRUE(schedd_->waitFor("Step " + id + " still runs on node3."));
    // One that cannot be reached has the step vacated there; the other machine lets it go.
    node4_.deaf(true);
    ASSERT_EQ(machineDown(id, {"node4"}), 1);
    ASSERT_TRUE(node3_.waitForKills(1));
    EXPECT_EQ(node3_.kills()[0], std::make_pair(id, 1));
    ASSERT_EQ(ended("node3", id, 15, 1), 1);
    ASSERT_TRUE(cm_.waitFor(id, JOB_VACATED));
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED, JOB_VACATED}));
}

TEST_F(ScheddRunTest, CompletedStepOfAMonitoredJobIsNotifiedThroughOxstepnotify) {
    NoticeServer monitor;
    ASSERT_TRUE(monitor.listening());
    startSchedd();
    Step* step = submitStep("/any/monitor", "127.0.0.1:" + std::to_string(monitor.port()));
    ASSERT_NE(step, nullptr);
    const std::string id = step->id().c_str();
    ASSERT_EQ(jobStart(step, kDispatch, {"node3"}), 1);
    ASSERT_EQ(started("node3", id), 1);
    ASSERT_EQ(ended("node3", id, 7 << 8), 1);
    ASSERT_TRUE(monitor.waitFor(1));
    EXPECT_EQ(monitor.notices()[0], "FOOBAR " + id + " 7\n");
}

// The real startd of this host runs the step; oxsubmit -s returns only once the step has ended.
TEST_F(ScheddRunTest, OxsubmitWaitsUntilItsStepRanOnTheRealStartd) {
    startSchedd();
    auto startd = cluster_.startd();
    startd->start();
    ASSERT_GT(startd->boundPort("Oxbar_startd"), 0);
    const std::string folder = cluster_.localFolder();
    const std::string jcf = folder + "/false.cmd";
    std::ofstream(jcf) << "#!/bin/sh\n#OX class = small\n#OX executable = /bin/false\n#OX end_step\n";
    CommandRun submit(folder, std::string(OX_BINARY_DIR) + "/commands/oxsubmit", {"-s", jcf});
    submit.env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", folder);
    submit.start();
    ASSERT_TRUE(cm_.waitForJobs(1));
    std::vector<std::string> ids;
    std::vector<Job*> jobs;
    ASSERT_TRUE(send_all_jobs(port_, ids, &jobs));
    ASSERT_EQ(jobs.size(), 1u);
    JobStep::step_cursor_t cur = nullptr;
    Step* step = jobs[0]->getFirstJobStep(cur);
    const std::string id = step->id().c_str();
    EXPECT_TRUE(submit.running());
    EXPECT_EQ(jobStart(step, kDispatch, {host_name()}), 1);
    const bool completed = cm_.waitFor(id, JOB_COMPLETED);
    for (Job* j : jobs) j->rel_ref("test");
    ASSERT_TRUE(completed) << startd->log();
    EXPECT_EQ(cm_.codes(id), (std::vector<int>{STARTING_JOB, JOB_STARTED, JOB_COMPLETED}));
    EXPECT_EQ(cm_.reports(id).back().value, 1 << 8);
    EXPECT_EQ(submit.wait(30000), 0) << submit.err();
}

TEST(Oxstepnotify, RefusesWhatIsNotHostPortStepExit) {
    CmTestDir folder;
    const std::string dir = folder.path();
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {}, {"host", "s", "0"}, {"host:0", "s", "0"}, {"host:99999", "s", "0"}, {"127.0.0.1:1", "a b", "0"},
             {"127.0.0.1:1", "s", "0", "extra"}}) {
        CommandRun run(dir, std::string(OX_BINARY_DIR) + "/peers/oxstepnotify", words);
        EXPECT_EQ(run.run(), 1);
        EXPECT_NE(run.err().find("Usage: oxstepnotify host:port step exit"), std::string::npos);
    }
}

}  // namespace
