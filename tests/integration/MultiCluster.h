// Three clusters on this host as one multicluster: m, the MAIN, with its central manager, schedd and startd
// on m1; a on a1; b on b1 and b2 (the startd of b2 only). The LOCALs' machines run one task at a time; m1
// three (the MAIN's own cluster-wide check counts a scale-across step's tasks against its initiators). Each cluster is a PeerCluster of its own (a
// private folder, simulated machines, MULTICLUSTER true, BACKFILL, a short scale-across time-out and short
// polling), its central managers on port 0 and its peers on ports held for the test, so that a daemon killed
// comes back on its port. Once every central manager listens, the helper writes one stanza per cluster into
// each administration file (its own with `local = true`), starts the peers, which read them at start, and
// sends the central managers SIGHUP: the multicluster forms on reconfiguration, each member learning where
// the others' central managers listen from their inbound schedds (RemoteCMContact 104).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "integration/PeerCluster.h"

class MultiCluster {
  public:
    static constexpr int kTimeoutSeconds = 4;
    // The longest negotiation cycle delay, and the room a loaded machine is given beyond a bound.
    static constexpr int kCycleSeconds = 2;
    static constexpr int kSlackSeconds = 10;

    // One member: its files, its central manager and its peers, by machine.
    struct Member {
        std::string name;
        std::vector<std::string> machines;  // the first runs the central manager and the schedd
        PeerCluster files;
        std::unique_ptr<DaemonProcess> cm, schedd;
        std::map<std::string, std::unique_ptr<DaemonProcess>> startds;
        int collectorPort = -1, streamPort = -1;

        const std::string& head() const { return machines.front(); }
        DaemonProcess& startd(const std::string& machine) { return *startds.at(machine); }
    };

    MultiCluster() {
        add("m", {"m1"});
        add("a", {"a1"});
        add("b", {"b1", "b2"});
    }
    MultiCluster(const MultiCluster&) = delete;
    MultiCluster& operator=(const MultiCluster&) = delete;

    Member& m() { return *members_[0]; }
    Member& a() { return *members_[1]; }
    Member& b() { return *members_[2]; }
    Member& member(const std::string& name) {
        for (auto& c : members_)
            if (c->name == name) return *c;
        throw std::out_of_range(name);
    }
    std::vector<Member*> members() {
        std::vector<Member*> all;
        for (auto& c : members_) all.push_back(c.get());
        return all;
    }

    // A keyword of every cluster's configuration; before start.
    MultiCluster& setAll(const std::string& keyword, const std::string& value) {
        for (auto& c : members_) c->files.set(keyword, value);
        return *this;
    }
    // The folder the jobs run in and write to, open to every user.
    std::string work() const { return members_[0]->files.file("work"); }
    std::string work(const std::string& name) const { return work() + "/" + name; }

    // Starts every cluster: the central managers, and once they listen the cluster stanzas, then the
    // schedds and the startds (but those of unstarted), which read the stanzas at their start; then SIGHUP
    // to the central managers. False, with *why, when a daemon did not come up.
    bool start(std::string* why, const std::vector<std::string>& unstarted = {}) {
        ::mkdir(work().c_str(), 0777);
        ::chmod(work().c_str(), 01777);
        for (auto& c : members_) {
            c->files.holdPeerPorts();
            c->files.writeCentralManager();
            c->cm = c->files.negotiator();
            c->cm->start();
        }
        for (auto& c : members_) {
            c->collectorPort = c->cm->boundPort("Oxbar_negotiator_collector");
            c->streamPort = c->cm->boundPort("Oxbar_negotiator");
            if (c->collectorPort <= 0 || c->streamPort <= 0) return fail(why, "the central manager of " + c->name);
            c->files.setCentralManagerPorts(c->collectorPort, c->streamPort);
        }
        writeStanzas();
        for (auto& c : members_) {
            c->files.writePeers();
            c->schedd = c->files.scheddOf(c->head());
            c->schedd->start();
            for (const std::string& machine : c->machines)
                if (std::find(unstarted.begin(), unstarted.end(), machine) == unstarted.end())
                    startStartd(*c, machine);
        }
        for (auto& c : members_) {
            if (c->schedd->boundPort("Oxbar_schedd") != c->files.scheddPort())
                return fail(why, "the schedd of " + c->name);
            if (!c->schedd->waitFor("Got EnableNegotiatorQueue order from ", 1, 60000))
                return fail(why, "the queue of the schedd of " + c->name);
        }
        for (auto& c : members_) c->cm->signal(SIGHUP);
        return true;
    }
    // Until the MAIN has marked both LOCALs up, and each LOCAL knows where the MAIN's central manager is.
    bool waitFormed(int timeoutMs = 60000) {
        return m().cm->waitFor("Cluster a is marked UP.", 1, timeoutMs) &&
               m().cm->waitFor("Cluster b is marked UP.", 1, timeoutMs) &&
               a().cm->waitFor("RemoteCMContact: cluster m has its central manager on m1", 1, timeoutMs) &&
               b().cm->waitFor("RemoteCMContact: cluster m has its central manager on m1", 1, timeoutMs);
    }

    // A startd of the member's machine, started now (a second start begins its log afresh only if the
    // daemon's own log does). True once the member's central manager has the machine available.
    bool startStartd(Member& c, const std::string& machine, int timeoutMs = 0) {
        const int before = c.cm->count(available(machine));
        c.startds[machine] = c.files.startdOf(machine);
        c.startds[machine]->start();
        return timeoutMs <= 0 || c.cm->waitFor(available(machine), before + 1, timeoutMs);
    }
    bool machineAvailable(Member& c, const std::string& machine, int timeoutMs = 60000) {
        return c.cm->waitFor(available(machine), 1, timeoutMs);
    }
    static std::string available(const std::string& machine) {
        return "Marking startd available in machine object for " + machine + "\n";
    }

    // Ends the member's central manager with kill -9.
    void killCentralManager(Member& c) {
        c.cm->signal(SIGKILL);
        c.cm->waitExit();
    }
    // Starts the member's central manager again on the ports it had (its peers keep theirs).
    bool restartCentralManager(Member& c) {
        c.cm->kill();
        c.files.writeCentralManager(c.collectorPort, c.streamPort);
        c.cm = c.files.negotiator();
        c.cm->start();
        return c.cm->newestBoundPort("Oxbar_negotiator") == c.streamPort ||
               DaemonProcess::wait_until([&] { return c.cm->newestBoundPort("Oxbar_negotiator") == c.streamPort; },
                                         20000);
    }

    // A command of the build run on the member's first machine (its configuration, its schedd).
    std::unique_ptr<CommandRun> command(Member& c, const char* program, std::vector<std::string> words) {
        const std::string folder = c.files.machineFolder(c.head());
        auto run = std::make_unique<CommandRun>(work(), std::string(OX_BINARY_DIR) + "/commands/" + program,
                                                std::move(words));
        run->env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", work()).name(program);
        return run;
    }

    // ---- jobs ----
    // A task that notes its start ("start <step> <host file's machines>") and end ("end <step>") in the
    // file marks of the work folder and waits until the gate file exists (at most two minutes).
    std::string gateTask() {
        const std::string path = work("gate.sh");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "#!/bin/sh\n"
               "marks=\"$1\"; gate=\"$2\"\n"
               "echo \"start $OX_STEP_ID $(tr '\\n' ' ' < \"$OX_HOSTFILE\")\" >> \"$marks\"\n"
               "n=0\n"
               "while [ ! -e \"$gate\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
               "echo \"end $OX_STEP_ID\" >> \"$marks\"\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The job command file of a gated scale-across step of nodes nodes, one task each.
    std::string scaleAcrossStep(int nodes, const std::string& gate) {
        return "#!/bin/sh\n#OX job_type = parallel\n#OX node = " + std::to_string(nodes) +
               "\n#OX tasks_per_node = 1\n#OX cluster_option = scale_across\n#OX class = small\n"
               "#OX wall_clock_limit = 00:05:00\n#OX executable = " +
               gateTask() + "\n#OX arguments = " + work("marks") + " " + work(gate) + "\n#OX initialdir = " + work() +
               "\n#OX end_step\n";
    }
    // A plain gated step of one node.
    std::string plainStep(const std::string& gate) {
        return "#!/bin/sh\n#OX class = small\n#OX wall_clock_limit = 00:05:00\n#OX executable = " + gateTask() +
               "\n#OX arguments = " + work("marks") + " " + work(gate) + "\n#OX initialdir = " + work() +
               "\n#OX end_step\n";
    }
    void open(const std::string& gate) { std::ofstream(work(gate)) << ""; }
    // Submits the text on the member's first machine; the job's id, or "" (with a test failure).
    std::string submit(Member& c, const std::string& name, const std::string& text) {
        std::ofstream(work(name), std::ios::binary | std::ios::trunc) << text;
        ::chmod(work(name).c_str(), 0644);
        auto run = command(c, "oxsubmit", {work(name)});
        EXPECT_EQ(run->run(), 0) << run->out() << run->err();
        const std::string out = run->out();
        const size_t open = out.find('"'), close = out.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) {
            ADD_FAILURE() << "no job id in: " << out << run->err();
            return "";
        }
        return out.substr(open + 1, close - open - 1);
    }
    // The machines of each "start <step>" line of the marks file, in order.
    std::vector<std::vector<std::string>> starts(const std::string& step) {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(DaemonProcess::read_file(work("marks")));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string what, id;
            words >> what >> id;
            if (what != "start" || id != step) continue;
            std::vector<std::string> machines;
            for (std::string m; words >> m;) machines.push_back(m);
            out.push_back(machines);
        }
        return out;
    }
    // Whether the member's central manager moved the step to state (after offset in its log).
    static bool reached(const DaemonProcess& cm, const std::string& step, const std::string& state, size_t offset = 0) {
        const std::string log = cm.log();
        const std::string head = "OX: Step " + step + ": state change ";
        for (size_t at = log.find(head, offset); at != std::string::npos; at = log.find(head, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            const size_t arrow = line.rfind("->");
            if (arrow != std::string::npos && line.compare(arrow + 2, state.size() + 1, state + "(") == 0) return true;
        }
        return false;
    }
    static bool reaches(const DaemonProcess& cm, const std::string& step, const std::string& state,
                        int timeoutMs = 90000, size_t offset = 0) {
        return DaemonProcess::wait_until([&] { return reached(cm, step, state, offset); }, timeoutMs);
    }
    // A command's output, once it holds line (one line of -r output), within the bound.
    ::testing::AssertionResult shows(Member& c, const char* program, const std::vector<std::string>& words,
                                     const std::string& line, int timeoutMs = 60000) {
        std::string last;
        const bool shown = DaemonProcess::wait_until(
            [&] {
                auto run = command(c, program, words);
                const int status = run->run();
                last = run->out() + run->err() + "## exit " + std::to_string(status) + "\n";
                return ("\n" + run->out()).find("\n" + line + "\n") != std::string::npos;
            },
            timeoutMs);
        if (shown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no line " << line << " from " << program << " in:\n" << last;
    }

    // Every daemon's log and output, for a failed test.
    void dump(std::ostream& out) {
        for (auto& c : members_) {
            std::vector<std::pair<std::string, DaemonProcess*>> all{{"cm", c->cm.get()}, {"schedd", c->schedd.get()}};
            for (auto& [machine, d] : c->startds) all.push_back({"startd " + machine, d.get()});
            for (auto& [what, d] : all)
                if (d) out << "---- " << c->name << " " << what << " ----\n" << d->log() << d->output();
        }
        out << "-------------\n";
    }

  private:
    void add(const std::string& name, std::vector<std::string> machines) {
        auto c = std::make_unique<Member>();
        c->name = name;
        c->machines = std::move(machines);
        PeerCluster& f = c->files;
        f.setCentralManagerHost(c->head());
        std::string admin;
        for (const std::string& machine : c->machines) {
            admin += machine + ": type = machine\n";
            if (machine == c->head()) admin += "          schedd_host = true\n";
            // The MAIN counts a scale-across step's tasks against its own free class initiators before it
            // asks its members: its machine offers three.
            admin += c->name == "m" ? "          class = small(3)\n          max_starters = 3\n"
                                    : "          class = small(1)\n          max_starters = 1\n";
            admin += "          address = 127.0.0.1\n";
            f.machineFolder(machine);
        }
        f.replaceAdmin(admin);
        // The head machine's peers share the central manager's COMM: the daemons of one machine meet there.
        f.setFor(c->head(), "COMM", f.file("comm"));
        f.set("MULTICLUSTER", "true")
            .set("SCHEDULER_TYPE", "BACKFILL")
            .set("SCALE_ACROSS_SCHEDULING_TIMEOUT", std::to_string(kTimeoutSeconds))
            .set("LOCAL_CM_POLLING_INTERVAL", "1")
            // The MAIN's cycle stands still for up to one time-out while it waits for a LOCAL that went
            // away, and its own machines' reports wait for the cycle: they may be silent that long.
            .set("MACHINE_UPDATE_INTERVAL", std::to_string(2 * kTimeoutSeconds + 2))
            .set("CM_DEBUG", "handlers 0x800000000 0x20000 0x100000 0x4000")
            .set("SCHEDD_DEBUG", "handlers")
            .set("STARTD_DEBUG", "handlers");
        members_.push_back(std::move(c));
    }

    // One stanza per cluster in each administration file: the MAIN's marked main_scale_across_cluster, the
    // others allow_scale_across_jobs, each with its inbound and outbound host (its head machine), its
    // schedd's port and the loopback address; the file's own with local = true.
    void writeStanzas() {
        for (auto& own : members_) {
            std::string stanzas;
            for (auto& c : members_) {
                stanzas += c->name + ": type = cluster\n";
                if (c.get() == own.get()) stanzas += "          local = true\n";
                stanzas += c.get() == members_[0].get() ? "          main_scale_across_cluster = true\n"
                                                        : "          allow_scale_across_jobs = true\n";
                stanzas += "          inbound_hosts = " + c->head() + "\n          outbound_hosts = " + c->head() +
                           "\n          inbound_schedd_port = " + std::to_string(c->files.scheddPort()) +
                           "\n          address = 127.0.0.1\n";
            }
            own->files.admin(stanzas);
            // The central manager's files again, on the ports it bound.
            own->files.writeCentralManager(own->collectorPort, own->streamPort);
        }
    }
    static bool fail(std::string* why, const std::string& what) {
        if (why) *why = what + " did not come up";
        return false;
    }

    std::vector<std::unique_ptr<Member>> members_;
};

// The fixture of the multicluster tests: the three clusters, their logs printed when a test failed.
class MultiClusterTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set"; }
    void TearDown() override {
        if (HasFailure()) clusters_.dump(std::cerr);
    }
    // Starts the clusters (but the startds of unstarted) and waits for the multicluster to form.
    void startAll(const std::vector<std::string>& unstarted = {}) {
        std::string why;
        ASSERT_TRUE(clusters_.start(&why, unstarted)) << why;
        ASSERT_TRUE(clusters_.waitFormed());
    }

    MultiCluster clusters_;
};
