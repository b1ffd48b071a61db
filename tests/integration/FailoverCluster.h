// Two real masters on this host as the machines cm1 and cm2 (OxbarHostname), each in its own folder with its
// own ports, COMM, LOG and SPOOL, sharing one administration file: CENTRAL_MANAGER_LIST = cm1 cm2, heartbeat
// 2 s, time-out 1 (so T = H). cm1 runs only the central manager; cm2 the schedd and the startd, and the
// central manager when it takes over. The machine stanzas give each machine the address 127.0.0.1 and its
// daemons' ports, which is how the masters, the peers and the central managers reach one another.
// With a node (FailoverCluster(true)) a third machine, "node", runs a master and a startd only; it is no
// candidate, and the ports of its configuration are its own, so that it reaches every other machine's
// daemons only through their stanzas.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "integration/PeerCluster.h"

class FailoverCluster {
public:
    struct Machine {
        std::string name;
        std::string folder;
        std::unique_ptr<HeldPort> master, dgram, negotiator, collector, schedd, startd;
        std::unique_ptr<DaemonProcess> process;  // the master
        std::string file(const std::string& f) const { return folder + "/" + f; }
        // The master's log, after what it wrote to its standard error before the log opened (start-up).
        std::string log() const {
            return DaemonProcess::read_file(file("master.out")) + DaemonProcess::read_file(file("MasterLog"));
        }
        std::string cmLog() const { return DaemonProcess::read_file(file("NegotiatorLog")); }
        std::string scheddLog() const { return DaemonProcess::read_file(file("ScheddLog")); }
        std::string mail() const { return DaemonProcess::read_file(file("mail.log")); }
        bool waitLog(const std::string& text, int n = 1, int timeoutMs = 60000) const {
            return DaemonProcess::wait_until([&] { return DaemonProcess::count_in(log(), text) >= n; }, timeoutMs);
        }
        // The pid the master logged for a daemon it started last ("<name> started, pid = <n>").
        pid_t daemonPid(const std::string& daemon) const {
            const std::string all = log();
            const std::string head = daemon + " started, pid = ";
            const size_t at = all.rfind(head);
            return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(all.substr(at + head.size())));
        }
    };

    explicit FailoverCluster(bool withNode = false) {
        std::vector<const char*> names{"cm1", "cm2"};
        if (withNode) names.push_back("node");
        for (const char* name : names) {
            auto m = std::make_unique<Machine>();
            m->name = name;
            m->folder = dir_.file(name);
            ::mkdir(m->folder.c_str(), 0755);
            ::mkdir(m->file("comm").c_str(), 0755);
            ::chmod(m->file("comm").c_str(), 0755);
            for (auto* p : {&m->master, &m->dgram, &m->negotiator, &m->collector, &m->schedd, &m->startd})
                *p = std::make_unique<HeldPort>();
            machines_.push_back(std::move(m));
        }
        ::chmod(dir_.path().c_str(), 0755);
        ::mkdir(work().c_str(), 0777);
        ::chmod(work().c_str(), 01777);
    }
    ~FailoverCluster() {
        // The masters end their daemons; a master killed on purpose leaves its daemons to the test.
        for (auto& m : machines_)
            if (m->process && m->process->running()) {
                m->process->signal(SIGTERM);
                if (m->process->waitExit(30000) < 0) m->process->kill();
            }
    }

    Machine& cm1() { return *machines_[0]; }
    Machine& cm2() { return *machines_[1]; }
    Machine& node() { return *machines_.at(2); }
    std::string work() const { return dir_.file("work"); }
    void setMunge(const std::string& socket) { munge_ = socket; }
    // A keyword of both machines' configurations, over the defaults.
    void set(const std::string& keyword, const std::string& value) { extra_[keyword] = value; }

    void write() {
        std::string admin;
        for (auto& m : machines_) {
            admin += m->name + ": type = machine\n          address = 127.0.0.1\n";
            admin += "          master_port = " + std::to_string(m->master->port()) + "\n";
            admin += "          master_dgram_port = " + std::to_string(m->dgram->port()) + "\n";
            admin += "          negotiator_port = " + std::to_string(m->negotiator->port()) + "\n";
            admin += "          collector_port = " + std::to_string(m->collector->port()) + "\n";
            admin += "          schedd_port = " + std::to_string(m->schedd->port()) + "\n";
            admin += "          startd_port = " + std::to_string(m->startd->port()) + "\n";
            if (m->name == "cm1")
                admin += "          startd = false\n";
            else if (m->name == "node")
                admin += "          class = small(2)\n          max_starters = 2\n";
            else
                admin += "          schedd_host = true\n          class = small(4)\n          max_starters = 4\n";
        }
        write_file(dir_.file("Oxbar_admin"), admin);
        for (auto& m : machines_) {
            write_file(m->file("Oxbar.cfg"), "OxbarUserid = " + CmTestConfig::user() + "\nOxbarGroupid = " +
                                                 CmTestConfig::group() +
                                                 "\nOxbarConfig = Oxbar_config\nOxbarDB = none\nOxbarHostname = " +
                                                 m->name + "\n");
            const std::string bin = OX_BINARY_DIR;
            std::vector<std::pair<std::string, std::string>> kw = {
                {"ADMIN_FILE", dir_.file("Oxbar_admin")},
                {"COMM", m->file("comm")},
                {"LOG", m->folder},
                {"SPOOL", m->file("spool")},
                {"EXECUTE", m->folder},
                {"CENTRAL_MANAGER_LIST", "cm1 cm2"},
                {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "2"},
                {"CENTRAL_MANAGER_TIMEOUT", "1"},
                {"MASTER", bin + "/master/Oxbar_master"},
                {"MASTER_LOG", m->file("MasterLog")},
                {"MASTER_DEBUG", "0x20000 handlers"},
                {"OXBAR_ADMIN", CmTestConfig::user()},
                {"NEGOTIATOR", bin + "/cm/Oxbar_negotiator"},
                {"CM_LOG", m->file("NegotiatorLog")},
                {"CM_DEBUG", "handlers 0x20000"},
                {"SCHEDD", bin + "/peers/Oxbar_schedd"},
                {"SCHEDD_LOG", m->file("ScheddLog")},
                {"SCHEDD_DEBUG", "handlers"},
                {"STARTD", bin + "/peers/Oxbar_startd"},
                {"STARTER", bin + "/peers/Oxbar_startd"},
                {"STARTD_LOG", m->file("StartdLog")},
                {"STARTD_DEBUG", "handlers"},
                {"MUNGE_SOCKET", munge_},
                {"MACHINE_UPDATE_INTERVAL", "2"},
                {"NEGOTIATOR_MIN_CYCLE_DELAY", "1"},
                {"NEGOTIATOR_MAX_CYCLE_DELAY", "2"},
                {"MASTER_STREAM_PORT", std::to_string(m->master->port())},
                {"MASTER_DGRAM_PORT", std::to_string(m->dgram->port())},
                {"NEGOTIATOR_STREAM_PORT", std::to_string(m->negotiator->port())},
                {"NEGOTIATOR_COLLECTOR_PORT", std::to_string(m->collector->port())},
                {"SCHEDD_STREAM_PORT", std::to_string(m->schedd->port())},
                {"STARTD_STREAM_PORT", std::to_string(m->startd->port())},
                {"SCHEDD_STATUS_PORT", "0"},
            };
            std::map<std::string, std::string> all(kw.begin(), kw.end());
            for (const auto& [k, v] : extra_) all[k] = v;
            std::string text;
            for (const auto& [k, v] : all) text += k + " = " + v + "\n";
            write_file(m->file("Oxbar_config"), text);
        }
    }

    void start(Machine& m) {
        m.process = std::make_unique<DaemonProcess>(std::string(OX_BINARY_DIR) + "/master/Oxbar_master",
                                                    std::vector<std::string>{"-f", "-C", m.folder},
                                                    m.file("MasterLog"), m.file("master.out"));
        m.process->start();
    }

    // cm1 first, then cm2 once cm1's central manager listens; true once cm2's schedd has its queue enabled by
    // cm1's central manager and cm2's startd is available there (*why says what did not come).
    bool startBoth(std::string* why) {
        start(cm1());
        if (!cm1().waitLog("CentralManager = cm1")) return fail(why, "cm1's master", cm1().log());
        if (!DaemonProcess::wait_until([&] { return DaemonProcess::count_in(cm1().cmLog(), "Listening on port") >= 2; },
                                       60000))
            return fail(why, "cm1's central manager", cm1().log());
        start(cm2());
        if (!cm2().waitLog("CentralManager = cm1")) return fail(why, "cm2's master", cm2().log());
        if (!DaemonProcess::wait_until(
                [&] { return DaemonProcess::count_in(cm2().scheddLog(), "Got EnableNegotiatorQueue order from") >= 1; },
                90000))
            return fail(why, "cm2's schedd", cm2().scheddLog());
        if (!DaemonProcess::wait_until(
                [&] {
                    return DaemonProcess::count_in(cm1().cmLog(), "Marking startd available in machine object for cm2") >= 1;
                },
                90000))
            return fail(why, "cm2's startd", cm1().cmLog());
        return true;
    }
    // SIGKILL to cm1's master and its central manager together; false when the central manager's pid is not
    // known.
    bool killPrimary() {
        const pid_t cm = cm1().daemonPid("Oxbar_negotiator");
        if (cm <= 0) return false;
        ::kill(cm, SIGKILL);
        cm1().process->kill();
        return true;
    }

    // oxsubmit of a job command file through the schedd on cm2; the job id or "".
    std::string submit(const std::string& name, const std::string& text) {
        const std::string path = work() + "/" + name;
        write_file(path, "#!/bin/sh\n" + text);
        CommandRun run(work(), std::string(OX_BINARY_DIR) + "/commands/oxsubmit", {path});
        run.env("OXBAR_CFG", cm2().file("Oxbar.cfg")).env("TMPDIR", work());
        if (run.run() != 0) return "";
        const std::string out = run.out();
        const size_t open = out.find('"');
        const size_t close = out.find('"', open + 1);
        return open == std::string::npos || close == std::string::npos ? "" : out.substr(open + 1, close - open - 1);
    }
    // oxq of the central manager that machine m's configuration names (its own is reached on its local
    // socket); the output.
    std::string oxq(Machine& m) { return command(m, "oxq").out; }
    // A command run with machine m's configuration: its exit status and output.
    struct Ran {
        int status;
        std::string out, err;
    };
    Ran command(Machine& m, const std::string& program, const std::vector<std::string>& args = {}) {
        CommandRun run(work(), std::string(OX_BINARY_DIR) + "/commands/" + program, args);
        run.env("OXBAR_CFG", m.file("Oxbar.cfg")).env("TMPDIR", work());
        const int status = run.run();
        return {status, run.out(), run.err()};
    }

    static bool fail(std::string* why, const char* what, const std::string& log) {
        if (why) *why = std::string(what) + " did not come up:\n" + log;
        return false;
    }
    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), 0644);
    }

private:
    CmTestDir dir_;
    std::vector<std::unique_ptr<Machine>> machines_;
    std::string munge_;
    std::map<std::string, std::string> extra_;
};
