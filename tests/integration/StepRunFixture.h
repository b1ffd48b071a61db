// The fixture of the tests where steps run: the real central manager, one schedd and two startds on this
// host, each peer on a port held for the test (so that a killed daemon restarts on its port), jobs submitted
// with the real oxsubmit, and the files the jobs write in a folder every user may write.
//
// The second startd is the machine "localhost" (class small(1), max_starters 1): the schedd reaches a
// startd at its machine's name, so the name must resolve to this host, and localhost does everywhere.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "fakes/OtherUser.h"
#include "integration/PeersFixture.h"

class StepRunTest : public PeersTest {
  protected:
    static constexpr const char* kOther = "localhost";

    void SetUp() override {
        PeersTest::SetUp();
        cluster_.machineFolder(kOther);
        cluster_.admin(std::string(kOther) +
                       ": type = machine\n"
                       "          class = small(1)\n"
                       "          max_starters = 1\n");
        // Debug flags: the reject queue (0x4000), the negotiation cycle (negotiate), queues and settings.
        cluster_.set("CM_DEBUG", "handlers 0x20000 0x4000 0x100000 negotiate")
            .set("SCHEDD_DEBUG", "handlers")
            .set("STARTD_DEBUG", "handlers");
    }

    // Two machines of one starter each of class small: this host (the schedd's) and kOther.
    void oneStarterEach() {
        cluster_.replaceAdmin(host_name() +
                              ": type = machine\n"
                              "          schedd_host = true\n"
                              "          class = small(1)\n"
                              "          max_starters = 1\n" +
                              std::string(kOther) +
                              ": type = machine\n"
                              "          class = small(1)\n"
                              "          max_starters = 1\n");
    }

    // The start the last "TopDog = <step>" line of the central manager's log reserves (0 when there is none).
    long topDogStart(const std::string& step) const {
        const std::string log = cm_->log();
        const std::string head = "BF PR: TopDog = " + step + ", now = ";
        const size_t at = log.rfind(head);
        if (at == std::string::npos) return 0;
        const size_t future = log.find("future = ", at);
        if (future == std::string::npos || future > log.find('\n', at)) return 0;
        return std::strtol(log.c_str() + future + 9, nullptr, 10);
    }

    // ---- the cluster ----
    // The central manager, the schedd and this host's startd; the other startd too unless withOther is false.
    // Returns once the schedd may send jobs and the central manager has every started machine available.
    void startCluster(bool withOther = true) {
        cluster_.holdPeerPorts();
        cluster_.writeCentralManager();
        cm_ = cluster_.negotiator();
        cm_->start();
        collector_port_ = cm_->boundPort("Oxbar_negotiator_collector");
        stream_port_ = cm_->boundPort("Oxbar_negotiator");
        ASSERT_GT(collector_port_, 0);
        ASSERT_GT(stream_port_, 0);
        cluster_.setCentralManagerPorts(collector_port_, stream_port_);
        cluster_.writePeers();
        ::mkdir(work().c_str(), 0777);
        ::chmod(work().c_str(), 01777);
        schedd_ = cluster_.schedd();
        startd_ = cluster_.startd();
        schedd_->start();
        startd_->start();
        ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from ", 1, 60000));
        ASSERT_TRUE(cm_->waitFor(available(host_name()), 1, 60000));
        if (withOther) startOther();
    }
    void startOther() {
        node2_ = cluster_.startdOf(kOther);
        node2_->start();
        ASSERT_TRUE(cm_->waitFor(available(kOther), 1, 60000));
    }
    // kill -9 and a start of the same daemon on the same port.
    static void killHard(std::unique_ptr<DaemonProcess>& d) {
        d->signal(SIGKILL);
        d->waitExit();
    }
    // Waits until text is in the daemon's log after offset (the whole log when it was begun afresh).
    static bool waitSince(const DaemonProcess& d, size_t offset, const std::string& text,
                          int timeoutMs = 60000) {
        return DaemonProcess::wait_until(
            [&] {
                const std::string log = d.log();
                return (log.size() >= offset ? log.substr(offset) : log).find(text) != std::string::npos;
            },
            timeoutMs);
    }
    static std::string available(const std::string& machine) {
        return "Marking startd available in machine object for " + machine + "\n";
    }

    // ---- files of the jobs ----
    std::string work() const { return cluster_.file("work"); }
    std::string work(const std::string& name) const { return work() + "/" + name; }
    static void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }
    static std::string readFile(const std::string& path) { return DaemonProcess::read_file(path); }
    static bool exists(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }
    // A task that notes its start ("start <step> <host file's machines>") and end ("end <step>") in the
    // file marks, with its pid in pid.<step>, and waits until the gate file exists (at most two minutes).
    std::string gateTask() {
        const std::string path = work("gate.sh");
        if (!exists(path))
            writeFile(path,
                      "#!/bin/sh\n"
                      "marks=\"$1\"; gate=\"$2\"\n"
                      "echo $$ > \"$marks.pid.$OX_STEP_ID\"\n"
                      "echo \"start $OX_STEP_ID $(tr '\\n' ' ' < \"$OX_HOSTFILE\")\" >> \"$marks\"\n"
                      "n=0\n"
                      "while [ ! -e \"$gate\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
                      "echo \"end $OX_STEP_ID\" >> \"$marks\"\n"
                      "exit ${3:-0}\n",
                      0755);
        return path;
    }
    // The job command file lines of one gated step: class, the gate task with its marks and gate files.
    std::string gatedStep(const std::string& cls, const std::string& gate, int exitCode = 0) {
        return "#OX class = " + cls + "\n#OX executable = " + gateTask() +
               "\n#OX arguments = " + work("marks") + " " + work(gate) + " " + std::to_string(exitCode) +
               "\n#OX initialdir = " + work() + "\n";
    }
    void open(const std::string& gate) { writeFile(work(gate), ""); }
    // The lines of the marks file: "start <step> <machines...>" and "end <step>".
    std::vector<std::vector<std::string>> marks() const {
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(readFile(work("marks")));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            if (!w.empty()) lines.push_back(w);
        }
        return lines;
    }
    int markCount(const std::string& what, const std::string& step) const {
        int n = 0;
        for (const auto& m : marks())
            if (m.size() >= 2 && m[0] == what && m[1] == step) ++n;
        return n;
    }
    // The most tasks that ran at once on each machine, over the marks file.
    std::map<std::string, int> mostAtOnce() const {
        std::map<std::string, int> now, most;
        std::map<std::string, std::vector<std::string>> where;
        for (const auto& m : marks()) {
            if (m.size() < 2) continue;
            if (m[0] == "start") {
                where[m[1]].assign(m.begin() + 2, m.end());
                for (const std::string& machine : std::set<std::string>(m.begin() + 2, m.end()))
                    most[machine] = std::max(most[machine], ++now[machine]);
            } else if (m[0] == "end") {
                for (const std::string& machine :
                     std::set<std::string>(where[m[1]].begin(), where[m[1]].end()))
                    --now[machine];
            }
        }
        return most;
    }
    // The pid a gated task wrote; 0 when none.
    pid_t taskPid(const std::string& step) const {
        const std::string text = readFile(work("marks") + ".pid." + step);
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    static bool processGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

    // ---- submission ----
    std::unique_ptr<CommandRun> oxsubmit(std::vector<std::string> words, const passwd* as = nullptr) {
        const std::string folder = work();
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/oxsubmit";
        // The submitter is another user: the same command under setpriv.
        if (as) run_as_other(*as, &binary, &words);
        auto run = std::make_unique<CommandRun>(folder, binary, std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").env("TMPDIR", folder);
        return run;
    }
    // Submits a job command file (written to the work folder as name); the job's id, or "" (with a test
    // failure) when it was refused.
    std::string submit(const std::string& name, const std::string& text, const passwd* as = nullptr) {
        writeFile(work(name), "#!/bin/sh\n" + text, 0644);
        auto run = oxsubmit({work(name)}, as);
        EXPECT_EQ(run->run(), 0) << run->out() << run->err();
        return jobIdOf(run->out());
    }
    static std::string jobIdOf(const std::string& out) {
        const size_t open = out.find('"');
        const size_t close = out.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) {
            ADD_FAILURE() << "no job id in: " << out;
            return "";
        }
        return out.substr(open + 1, close - open - 1);
    }

    // ---- step states in the central manager's log ----
    // The states the central manager moved the step to, in order ("state change A(old)->B(cur)->C(new)"
    // gives C).
    std::vector<std::string> newStates(const std::string& step) const { return statesIn(cm_->log(), step); }
    static std::vector<std::string> statesIn(const std::string& log, const std::string& step) {
        const std::string head = "OX: Step " + step + ": state change ";
        std::vector<std::string> states;
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            const size_t arrow = line.rfind("->");
            if (arrow != std::string::npos && line.size() > arrow + 7)
                states.push_back(line.substr(arrow + 2, line.size() - arrow - 7));
        }
        return states;
    }
    // True when the step is moved to state within the bound (after offset in the log, when given).
    bool reaches(const std::string& step, const std::string& state, int timeoutMs = 60000,
                 size_t offset = 0) const {
        return DaemonProcess::wait_until(
            [&] {
                const std::string log = cm_->log();
                const std::vector<std::string> states =
                    statesIn(log.size() >= offset ? log.substr(offset) : log, step);
                return std::find(states.begin(), states.end(), state) != states.end();
            },
            timeoutMs);
    }
    // True when the states seen include want in this order (others may come between).
    static bool inOrder(const std::vector<std::string>& seen, const std::vector<std::string>& want) {
        auto at = seen.begin();
        for (const std::string& w : want) {
            at = std::find(at, seen.end(), w);
            if (at == seen.end()) return false;
            ++at;
        }
        return true;
    }
    // The number of negotiation cycles the central manager has logged so far.
    int cycles() const { return cm_->count("Do_negotiations time = "); }
    // Waits until the central manager has run n more cycles.
    bool moreCycles(int n, int timeoutMs = 60000) const {
        const int from = cycles();
        return DaemonProcess::wait_until([&] { return cycles() >= from + n; }, timeoutMs);
    }

    // ---- the schedd's history ----
    std::string historyPath() const { return cluster_.localFolder() + "/spool/history"; }
    std::string history() const { return readFile(historyPath()); }
    // The history lines of a step, as their tab-separated fields (the job id, the job's name, the step id,
    // ..., the completion code at kCompletionCode, the machines after it).
    static constexpr size_t kStepId = 2, kCompletionCode = 13, kHosts = 14;
    std::vector<std::vector<std::string>> historyOf(const std::string& step) const {
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(history());
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::istringstream f(line);
            for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
            if (fields.size() > kHosts && fields[kStepId] == step) lines.push_back(fields);
        }
        return lines;
    }
    bool inHistory(const std::string& step, int timeoutMs = 60000) const {
        return DaemonProcess::wait_until([&] { return !historyOf(step).empty(); }, timeoutMs);
    }

    static const passwd* nobody() { return ::getuid() == 0 ? ::getpwnam("nobody") : nullptr; }
};
