// A real cluster of hosts in network namespaces (Cluster.h): jobs of mixed sizes from two schedd hosts run
// on six startd hosts, the commands agree from any host, and strangers (a host with another MUNGE key, a
// client on a host outside the administration file) are refused while the cluster goes on serving; and the
// harness's own promise: a killed harness, or a dead one's leftovers, leave nothing behind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/Cluster.h"

namespace {

using oxcluster::Cluster;
using oxcluster::ClusterOptions;
using oxcluster::Host;
using oxcluster::RunOptions;
using oxcluster::RunResult;

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

std::vector<std::vector<std::string>> lines_of(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto w = words_of(line); !w.empty()) out.push_back(std::move(w));
    return out;
}

// True when pid has ended (or is a zombie that init has not reaped yet).
bool ended(pid_t pid) {
    const std::string stat = Cluster::readFile(std::string("/proc/").append(std::to_string(pid)).append("/stat"));
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (HasFailure() && cluster_) std::cerr << cluster_->allLogs();
        cluster_.reset();
    }
    Cluster& up(ClusterOptions o) {
        cluster_ = std::make_unique<Cluster>(std::move(o));
        std::string why;
        up_ = cluster_->up(&why);
        EXPECT_TRUE(up_) << why;
        return *cluster_;
    }
    // The task of every job: notes "run <step> <host>" in the marks file, runs a moment, and says
    // "done <step> <host>" on its standard output (the job's output file).
    std::string task() {
        const std::string path = cluster_->work() + "/task.sh";
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            std::ofstream(path) << "#!/bin/sh\n"
                                   "echo \"run $OX_STEP_ID $(hostname)\" >> \"$1\"\n"
                                   "sleep \"$2\"\n"
                                   "echo \"done $OX_STEP_ID $(hostname)\"\n";
            ::chmod(path.c_str(), 0755);
        }
        return path;
    }
    std::string jobText(const std::string& name, int nodes, const std::string& seconds) {
        const std::string w = cluster_->work();
        std::string text = "#OX job_name = " + name + "\n#OX class = small\n#OX executable = " + task() +
                           "\n#OX arguments = " + w + "/marks " + seconds + "\n#OX output = " + w + "/out/" + name +
                           ".out\n#OX error = " + w + "/out/" + name + ".err\n#OX initialdir = " + w + "\n";
        if (nodes > 1) text += std::string("#OX job_type = parallel\n#OX node = ").append(std::to_string(nodes)) + "\n";
        return text;
    }
    RunResult oxq(Host& on, const std::vector<std::string>& args = {}) {
        return cluster_->command(on, "commands/oxq", args);
    }
    RunResult oxstatus(Host& on, const std::vector<std::string>& args = {}) {
        return cluster_->command(on, "commands/oxstatus", args);
    }

    std::unique_ptr<Cluster> cluster_;
    bool up_ = false;
};

// 50 jobs (serial, two- and three-node parallel; root's and nobody's) submitted on two schedd hosts run to
// completion on the six startd hosts: each step ran once on as many distinct startd hosts as it has nodes,
// its output is in its file, the history of its schedd holds it exactly once, and oxq and oxstatus answer
// alike on every host.
TEST_F(ClusterTest, FiftyJobsOfMixedSizesFromTwoHostsRunOnSixStartdHosts) {
    ClusterOptions o;
    o.hosts = 8;
    o.scheddHost = 3;
    o.moreScheddHosts = {4};
    Cluster& c = up(o);
    ASSERT_TRUE(up_);
    ASSERT_EQ(6u, c.startdHosts().size());
    ::mkdir((c.work() + "/out").c_str(), 0777);
    ::chmod((c.work() + "/out").c_str(), 0777);
    std::ofstream(c.work() + "/marks").close();
    ::chmod((c.work() + "/marks").c_str(), 0666);  // nobody's tasks append too
    const passwd* nobody = ::getpwnam("nobody");

    struct Sent {
        std::string job, name, schedd, user;
        int nodes;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 50; ++i) {
        const int nodes = i % 5 == 3 ? 2 : i % 5 == 4 ? 3 : 1;
        Host& on = c.host(i % 2 == 0 ? 3 : 4);
        const std::string user = nobody && i % 4 >= 2 ? "nobody" : "root";
        const std::string name = std::string("j").append(std::to_string(i));
        std::string out;
        const std::string job =
            c.submit(on, name + ".cmd", jobText(name, nodes, nodes > 1 ? "1.5" : i % 3 == 0 ? "2" : "0.5"), user, &out);
        ASSERT_FALSE(job.empty()) << "job " << name << " on " << on.name() << ": " << out;
        sent.push_back({job, name, on.name(), user, nodes});
    }

    // Every step's tasks said they are done in its output file.
    auto doneLines = [&](const Sent& s) {
        int n = 0;
        for (const auto& w : lines_of(Cluster::readFile(c.work() + "/out/" + s.name + ".out")))
            if (w.size() == 3 && w[0] == "done" && w[1] == s.job + ".0") ++n;
        return n;
    };
    const bool allDone = Cluster::waitUntil(
        [&] {
            for (const Sent& s : sent)
                if (doneLines(s) < s.nodes) return false;
            return true;
        },
        240000);
    std::string missing;
    for (const Sent& s : sent)
        if (doneLines(s) < s.nodes) missing += " " + s.job;
    ASSERT_TRUE(allDone) << "not done:" << missing;

    // The marks: each step ran on `nodes` distinct startd hosts, once each; its output names the same hosts.
    std::set<std::string> startd;
    for (Host* h : c.startdHosts()) startd.insert(h->name());
    std::map<std::string, std::vector<std::string>> ranOn;
    for (const auto& w : lines_of(Cluster::readFile(c.work() + "/marks")))
        if (w.size() == 3 && w[0] == "run") ranOn[w[1]].push_back(w[2]);
    std::set<std::string> used;
    for (const Sent& s : sent) {
        const std::string step = s.job + ".0";
        const std::vector<std::string>& hosts = ranOn[step];
        EXPECT_EQ(static_cast<size_t>(s.nodes), hosts.size()) << step;
        EXPECT_EQ(hosts.size(), std::set<std::string>(hosts.begin(), hosts.end()).size()) << step << " twice on a host";
        std::multiset<std::string> said;
        for (const auto& w : lines_of(Cluster::readFile(c.work() + "/out/" + s.name + ".out")))
            if (w.size() == 3 && w[0] == "done") said.insert(w[2]);
        EXPECT_EQ(std::multiset<std::string>(hosts.begin(), hosts.end()), said) << step;
        for (const std::string& h : hosts) {
            EXPECT_TRUE(startd.count(h)) << step << " ran on " << h;
            used.insert(h);
        }
        // The job's id names the schedd host it was submitted on.
        EXPECT_EQ(0u, s.job.rfind(s.schedd + ".", 0)) << s.job;
        // The output belongs to the job's owner.
        struct stat st {};
        ASSERT_EQ(0, ::stat((c.work() + "/out/" + s.name + ".out").c_str(), &st)) << step;
        EXPECT_EQ(s.user == "nobody" ? nobody->pw_uid : 0u, st.st_uid) << step;
    }
    // 70 tasks over 24 slots: the work spread over the startd hosts.
    EXPECT_GE(used.size(), 4u);

    // Each schedd's history holds each of its jobs' steps exactly once, the schedd logged each task's end
    // once and the step's completion once, and so did the central manager.
    auto history = [&](const std::string& host) {
        std::map<std::string, int> steps;
        std::istringstream in(Cluster::readFile(c.host(host).file("spool/history")));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            if (f.size() > 2) ++steps[f[2]];
        }
        return steps;
    };
    ASSERT_TRUE(Cluster::waitUntil(
        [&] { return history("h3").size() + history("h4").size() >= sent.size(); }, 60000));
    const auto h3 = history("h3"), h4 = history("h4");
    // The history line is written before the central manager hears of the completion: wait for its log.
    auto completedLines = [&](const std::string& log) {
        size_t n = 0;
        for (const Sent& s : sent) n += Cluster::countIn(log, "OX: Step " + s.job + ".0: COMPLETED from Schedd\n") > 0;
        return n;
    };
    EXPECT_TRUE(Cluster::waitUntil(
        [&] { return completedLines(c.primaryCentralManager().cmLog()) >= sent.size(); }, 60000));
    const std::string cmLog = c.primaryCentralManager().cmLog();
    for (const Sent& s : sent) {
        const std::string step = s.job + ".0";
        const auto& own = s.schedd == "h3" ? h3 : h4;
        const auto& other = s.schedd == "h3" ? h4 : h3;
        EXPECT_EQ(1, own.count(step) ? own.at(step) : 0) << step << " in the history of " << s.schedd;
        EXPECT_EQ(0u, other.count(step)) << step;
        const std::string log = c.host(s.schedd).scheddLog();
        EXPECT_EQ(s.nodes, Cluster::countIn(log, "Step " + step + " ended on ")) << step;
        EXPECT_EQ(1, Cluster::countIn(log, "Step " + step + " is completed.\n")) << step;
        EXPECT_EQ(1, Cluster::countIn(cmLog, "OX: Step " + step + ": COMPLETED from Schedd\n")) << step;
    }

    // A job that cannot run (no machine has that memory) stays idle: oxq and oxstatus give the same answer on
    // every host, schedd host or not, central manager or not.
    const std::string idle = c.submit(c.host(3), "idle.cmd", "#OX class = small\n#OX requirements = (Memory > 99999999)\n"
                                                             "/bin/true\n");
    ASSERT_FALSE(idle.empty());
    ASSERT_TRUE(Cluster::waitUntil(
        [&] {
            const RunResult r = oxq(c.host(1));
            return r.ok() && r.out.find(idle) != std::string::npos && r.out.find("1 job step(s) in queue") != std::string::npos;
        },
        60000))
        << oxq(c.host(1)).out << oxq(c.host(1)).err;
    const std::vector<int> askers = {1, 2, 3, 5, 8};
    const RunResult q = oxq(c.host(1));
    for (int i : askers) {
        const RunResult r = oxq(c.host(i));
        EXPECT_TRUE(r.ok()) << "h" << i << ": " << r.err;
        EXPECT_EQ(q.out, r.out) << "oxq on h" << i;
    }
    // oxstatus settles once the last reports are in: the same listing on every host (but the load average,
    // which each startd reports afresh), every host in it (h2, a stand-by central manager that runs no
    // daemon, as absent).
    const std::regex load(R"( [0-9]+\.[0-9]{2} )");
    std::string last;
    const bool agree = Cluster::waitUntil(
        [&] {
            std::set<std::string> answers;
            for (int i : askers) {
                const RunResult r = oxstatus(c.host(i));
                if (!r.ok()) return false;
                last = r.out;
                answers.insert(std::regex_replace(r.out, load, " L "));
            }
            return answers.size() == 1;
        },
        60000);
    EXPECT_TRUE(agree) << last;
    std::set<std::string> listed;
    for (const auto& w : lines_of(last)) listed.insert(w.front());
    for (Host* h : c.hosts()) EXPECT_TRUE(listed.count(h->name())) << h->name() << " not in:\n" << last;
}

// A host whose munged has another key is refused by the central manager, and so is a client on a host the
// administration file does not name (one log line each); the cluster goes on running jobs.
TEST_F(ClusterTest, AHostWithAnotherKeyAndAClientOutsideTheAdministrationFileAreRefused) {
    ClusterOptions o;
    o.hosts = 4;
    o.outsiders = 1;
    o.scheddHost = 3;
    Cluster& c = up(o);
    ASSERT_TRUE(up_);
    Host& cm = c.primaryCentralManager();
    Host& other = c.host(4);
    Host& outsider = *c.outsiders().front();

    // h4's munged now has the other key: its startd's next report is refused.
    std::string why;
    ASSERT_TRUE(other.startMunged(c.otherMungeKey(), &why)) << why;
    const std::string refusedKey = "Connection from h4 (" + other.address();
    ASSERT_TRUE(Cluster::waitUntil(
        [&] {
            const std::string log = cm.cmLog();
            const size_t at = log.find(refusedKey);
            return at != std::string::npos && log.find("refused: credential refused", at) != std::string::npos;
        },
        60000))
        << cm.cmLog();

    // A client on the outsider host, with the right key, is refused too.
    const RunResult q = oxq(outsider);
    EXPECT_NE(0, q.status) << q.out;
    ASSERT_TRUE(Cluster::waitUntil(
        [&] { return cm.cmLog().find("machine " + outsider.name() + " is not in the administration file") != std::string::npos; },
        30000))
        << cm.cmLog();

    // The cluster serves: a job from h3 runs on h3 and oxq answers there.
    ::mkdir((c.work() + "/out").c_str(), 0777);
    const std::string job = c.submit(c.host(3), "after.cmd", jobText("after", 1, "0") + "#OX requirements = (Machine == \"h3\")\n");
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(Cluster::waitUntil(
        [&] { return Cluster::readFile(c.work() + "/out/after.out").find("done " + job + ".0 h3") != std::string::npos; },
        90000));
    EXPECT_TRUE(oxq(c.host(3)).ok());
}

// A harness whose process is killed (SIGKILL: no destructor runs) leaves nothing behind: its watchdog ends
// every process of its hosts and removes the namespaces, the folder and the owner record.
TEST_F(ClusterTest, AKilledHarnessLeavesNothingBehind) {
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ClusterOptions o;
        o.hosts = 2;
        o.scheddHost = 1;
        o.cmRunsStartd = true;
        Cluster c(o);
        std::string why;
        const char ok = c.up(&why) ? '1' : '0';
        if (ok != '1') std::cerr << why;
        (void)!::write(ready[1], &ok, 1);
        for (int i = 0; i < 600; ++i) ::pause();  // until the test kills it
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ::fcntl(ready[0], F_SETFL, O_NONBLOCK);
    bool said = false, eof = false;
    Cluster::waitUntil(
        [&] {
            const ssize_t n = ::read(ready[0], &ok, 1);
            said = n == 1;
            eof = n == 0;
            return said || eof;
        },
        200000);
    ::close(ready[0]);
    const std::string prefix = std::string("oxc").append(std::to_string(child));
    const std::vector<std::string> spaces = Cluster::namespacesOf(prefix);
    std::vector<pid_t> pids;
    for (const std::string& n : spaces)
        for (pid_t p : Cluster::pidsIn(n)) pids.push_back(p);
    ::kill(child, SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(said && ok == '1');
    EXPECT_EQ(3u, spaces.size());  // the switch and the two hosts
    EXPECT_GE(pids.size(), 4u);    // two munged, two masters and their daemons

    EXPECT_TRUE(Cluster::waitUntil(
        [&] {
            struct stat sb {};
            return Cluster::namespacesOf(prefix).empty() && ::stat(std::string("/tmp/").append(prefix).c_str(), &sb) != 0 &&
                   ::stat(("/run/oxcluster/" + prefix).c_str(), &sb) != 0;
        },
        60000));
    for (pid_t p : pids) EXPECT_TRUE(ended(p)) << p;
}

// The leftovers of a harness that died with no watchdog (a namespace, a process in it) are swept by the
// next one; a live harness's and a by-hand cluster's are left alone.
TEST_F(ClusterTest, TheLeftoversOfADeadHarnessAreSwept) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    int st = 0;
    ::waitpid(dead, &st, 0);
    const std::string stale = std::string("oxc").append(std::to_string(dead));
    const std::string live = std::string("oxc").append(std::to_string(::getpid()));
    const std::string manual = std::string("oxmt").append(std::to_string(::getpid()));
    ASSERT_EQ(0, std::system(("ip netns add " + stale + "-h1").c_str()));
    ASSERT_EQ(0, std::system(("ip netns add " + live + "-h9").c_str()));
    ::mkdir("/run/oxcluster", 0755);
    std::ofstream("/run/oxcluster/" + manual) << "1 1 1 /tmp\n";
    ASSERT_EQ(0, std::system(("ip netns add " + manual + "-h1").c_str()));
    // A process of the stale host, in a session of its own.
    ASSERT_EQ(0, std::system(("setsid ip netns exec " + stale + "-h1 sleep 300 </dev/null >/dev/null 2>&1 &").c_str()));
    ASSERT_TRUE(Cluster::waitUntil([&] { return !Cluster::pidsIn(stale + "-h1").empty(); }, 20000));
    const std::vector<pid_t> left = Cluster::pidsIn(stale + "-h1");

    Cluster::sweepStale();
    EXPECT_TRUE(Cluster::namespacesOf(stale).empty());
    EXPECT_EQ(1u, Cluster::namespacesOf(live).size());
    EXPECT_EQ(1u, Cluster::namespacesOf(manual).size());
    for (pid_t p : left) EXPECT_TRUE(ended(p)) << p;
    Cluster::destroyPrefix(live);
    Cluster::destroyPrefix(manual);
    EXPECT_TRUE(Cluster::namespacesOf(live).empty());
    EXPECT_TRUE(Cluster::namespacesOf(manual).empty());
}

}  // namespace
