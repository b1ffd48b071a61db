// The peer daemons as real processes: Oxbar_schedd and Oxbar_startd started in private folders beside a
// central manager (the real Oxbar_negotiator, or a collector the test plays), each with its own log.
#pragma once

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "integration/NegotiatorProcess.h"

// One daemon process: its binary, arguments, log file and (optionally) the user it runs as.
class DaemonProcess {
public:
    DaemonProcess(std::string binary, std::vector<std::string> args, std::string logPath, std::string outPath)
        : binary_(std::move(binary)), args_(std::move(args)), log_(std::move(logPath)), out_(std::move(outPath)) {}
    ~DaemonProcess() { kill(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Runs as uid/gid (no supplementary groups), its program the copy given, one that user can reach
    // (fakes/OtherUser.h).
    void runAs(uid_t uid, gid_t gid, std::string binary) {
        binary_ = std::move(binary);
        uid_ = uid;
        gid_ = gid;
        as_other_ = true;
    }
    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (as_other_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
                ::_exit(126);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(binary_.c_str()));
            for (std::string& a : args_) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary_.c_str(), argv.data());
            ::_exit(127);
        }
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }
    // Never once reaped: pid -1 would signal every process the test may signal.
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        return ::waitpid(pid_, &st, WNOHANG) == 0;
    }
    // The exit status once the process ended within timeoutMs; -1 when it still runs (or was killed).
    int waitExit(int timeoutMs = 20000) { return wait_exit(pid_, timeoutMs); }

    // The port the daemon bound for service, from its line "<daemon>: Listening on port <n> (<service>)."
    // in the log; -1 when the line did not come within timeoutMs.
    int boundPort(const std::string& service, int timeoutMs = 20000) const {
        int port = -1;
        wait_until([&] { return (port = listening_port(log(), service)) > 0; }, timeoutMs);
        return port;
    }
    // The port of the newest such line: the log goes on across restarts.
    int newestBoundPort(const std::string& service) const { return listening_port(log(), service, true); }

    std::string log() const { return read_file(log_); }
    std::string output() const { return read_file(out_); }
    int count(const std::string& text) const { return count_in(log(), text); }
    // Polls the log until text appears at least n times or timeoutMs has passed.
    bool waitFor(const std::string& text, int n = 1, int timeoutMs = 20000) const {
        return wait_until([&] { return count(text) >= n; }, timeoutMs);
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static int count_in(const std::string& all, const std::string& text) {
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
        return n;
    }
    static bool wait_until(const std::function<bool()>& ok, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ok()) return true;
            ::poll(nullptr, 0, 20);
        }
        return ok();
    }

private:
    std::string binary_;
    std::vector<std::string> args_;
    std::string log_;
    std::string out_;
    pid_t pid_ = -1;
    bool as_other_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A TCP port kept for a daemon that is started (and restarted) later: a socket bound to it, never listening,
// with SO_REUSEADDR like the daemons' listeners. The daemon's listen on the port succeeds beside it, and no
// socket bound to port 0 elsewhere is given the port meanwhile, so a daemon restarted after a kill finds its
// port free.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1, zero = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin6_port);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// The files of a small cluster in one private folder: the central manager's configuration (the folder's own
// Oxbar.cfg) and one sub-folder per machine whose peers run, with its own Oxbar.cfg (OxbarHostname for a
// simulated machine), configuration, log and ports. Every daemon listens on port 0 and tells the port it
// bound in its log; the peers learn the central manager's ports from setCentralManagerPorts, so a test
// writes the peers' files once the central manager listens (writePeers). The schedd and the startd of this
// host share the central manager's COMM, where it reaches them; a simulated machine has a COMM of its own.
//
// Machines: this host (schedd and startd, classes small(2) large(1)) and "node2" (a startd, class
// small(1)). Reports come every second (MACHINE_UPDATE_INTERVAL 2).
class PeerCluster {
public:
    static constexpr const char* kSecondMachine = "node2";

    PeerCluster() {
        keywords_["COMM"] = dir_.file("comm");
        keywords_["LOG"] = dir_.path();
        keywords_["SPOOL"] = dir_.file("spool");
        keywords_["EXECUTE"] = dir_.path();
        keywords_["ADMIN_FILE"] = dir_.file("Oxbar_admin");
        keywords_["CENTRAL_MANAGER_LIST"] = host_name();
        keywords_["MUNGE_SOCKET"] = reachable(munge_socket());
        keywords_["MACHINE_UPDATE_INTERVAL"] = "2";
        keywords_["NEGOTIATOR_MIN_CYCLE_DELAY"] = "1";
        keywords_["NEGOTIATOR_MAX_CYCLE_DELAY"] = "2";
        keywords_["CM_LOG"] = dir_.file("NegotiatorLog");
        keywords_["CM_DEBUG"] = "handlers 0x20000";
        keywords_["SCHEDD_DEBUG"] = "handlers";
        keywords_["STARTD_DEBUG"] = "handlers";
        for (const char* k : {"NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "MASTER_STREAM_PORT",
                              "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT"})
            keywords_[k] = std::string("0");  // a move: the optimiser's -Wrestrict misreads the literal's copy
        admin_ = host_name() + ": type = machine\n"
                 "          schedd_host = true\n"
                 "          class = small(2) large(1)\n"
                 "          max_starters = 3\n"
                 "          resources = ConsumableCpus(ALL) ConsumableMemory(512 mb)\n" +
                 std::string(kSecondMachine) + ": type = machine\n"
                 "          class = small(1)\n"
                 "          max_starters = 1\n";
    }

    const CmTestDir& dir() const { return dir_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    PeerCluster& set(const std::string& keyword, const std::string& value) {
        keywords_[keyword] = value;
        return *this;
    }
    PeerCluster& admin(const std::string& more) {
        admin_ += more;
        return *this;
    }
    // Replaces the whole administration file.
    PeerCluster& replaceAdmin(const std::string& text) {
        admin_ = text;
        return *this;
    }
    // The central manager runs as a simulated machine (OxbarHostname of its folder), which every peer
    // names in CENTRAL_MANAGER_LIST.
    PeerCluster& setCentralManagerHost(const std::string& machine) {
        cm_host_ = machine;
        keywords_["CENTRAL_MANAGER_LIST"] = machine;
        return *this;
    }
    // Where the peers find the central manager (the ports it bound, or the test's own collector).
    void setCentralManagerPorts(int collector, int stream) {
        cm_ports_ = {{"NEGOTIATOR_COLLECTOR_PORT", std::to_string(collector)},
                     {"NEGOTIATOR_STREAM_PORT", std::to_string(stream)}};
    }
    // The central manager's files, with the ports given (a restart on the ports it had) or 0.
    void writeCentralManager(int collector = 0, int stream = 0) {
        ::chmod(dir_.path().c_str(), 0755);
        dir_.write("Oxbar.cfg", oxbar_cfg(cm_host_));
        dir_.write("Oxbar_config", config_text({{"NEGOTIATOR_COLLECTOR_PORT", std::to_string(collector)},
                                                {"NEGOTIATOR_STREAM_PORT", std::to_string(stream)}}));
        dir_.write("Oxbar_admin", admin_);
        ::chmod(dir_.file("Oxbar_admin").c_str(), 0644);
    }
    // The peers' folders: this host's ("local") and one per simulated machine. Readable by every user, so
    // that a daemon run as another user reads them.
    void writePeers() {
        writeFolder("", localFolder(), dir_.file("comm"));
        for (const std::string& name : machines_) {
            const std::string folder = machineFolder(name);
            writeFolder(name, folder, folder + "/comm");
        }
    }
    std::string localFolder() const { return dir_.file("local"); }
    // A command of the build run in the local folder on its configuration, its temporary files there too.
    std::unique_ptr<CommandRun> command(const char* program, std::vector<std::string> words,
                                        const std::string& input = "") const {
        const std::string folder = localFolder();
        auto run = std::make_unique<CommandRun>(folder, std::string(OX_BINARY_DIR) + "/commands/" + program,
                                                std::move(words));
        run->env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", folder).name(program);
        run->input(input);
        return run;
    }
    // A simulated machine's folder (registered for writePeers on first use).
    std::string machineFolder(const std::string& machine) {
        if (std::find(machines_.begin(), machines_.end(), machine) == machines_.end()) machines_.push_back(machine);
        return dir_.file(machine);
    }
    // Lets uid write in a machine's folder (a daemon run as another user keeps its log and sockets there).
    void giveFolder(const std::string& machine, uid_t uid, gid_t gid) {
        const std::string folder = machineFolder(machine);
        ::mkdir(folder.c_str(), 0755);
        ::chown(folder.c_str(), uid, gid);
    }

    // ---- steps that run: fixed peer ports, settings of one machine, the Oxbar user ----
    // Gives the schedd and every startd (this host's and each simulated machine's registered so far) a
    // port of its own, held for the cluster's life: STARTD_STREAM_PORT and SCHEDD_STREAM_PORT in the peers'
    // configurations and `startd_port` in each machine stanza, where the schedd finds the startd of a
    // machine. Call before the files are written.
    void holdPeerPorts() {
        schedd_port_ = std::make_unique<HeldPort>();
        keywords_["SCHEDD_STREAM_PORT"] = std::to_string(schedd_port_->port());
        std::vector<std::string> all{""};
        all.insert(all.end(), machines_.begin(), machines_.end());
        for (const std::string& machine : all) {
            auto held = std::make_unique<HeldPort>();
            const std::string port = std::to_string(held->port());
            startd_ports_[machine] = std::move(held);
            machine_keywords_[machine]["STARTD_STREAM_PORT"] = port;
            const std::string head = (machine.empty() ? host_name() : machine) + ": type = machine\n";
            const size_t at = admin_.find(head);
            if (at != std::string::npos) admin_.insert(at + head.size(), "          startd_port = " + port + "\n");
        }
    }
    // The startd port held for a machine ("" or this host's name: this host's), -1 when none.
    int startdPort(const std::string& machine) const {
        auto it = startd_ports_.find(machine == host_name() ? std::string() : machine);
        return it == startd_ports_.end() ? -1 : it->second->port();
    }
    int scheddPort() const { return schedd_port_ ? schedd_port_->port() : -1; }
    // A keyword of one machine's peers only ("": this host's).
    PeerCluster& setFor(const std::string& machine, const std::string& keyword, const std::string& value) {
        machine_keywords_[machine][keyword] = value;
        return *this;
    }
    // OxbarUserid and OxbarGroupid of every file written after (the running user's by default).
    void setOxbarUser(const std::string& user, const std::string& group) {
        oxbar_user_ = user;
        oxbar_group_ = group;
    }
    // Replaces the first occurrence of from in the administration file's text; false when there is none.
    bool editAdmin(const std::string& from, const std::string& to) {
        const size_t at = admin_.find(from);
        if (at == std::string::npos) return false;
        admin_.replace(at, from.size(), to);
        return true;
    }

    // OX_PEER_BINARY_DIR runs the daemons of another build (benchmarks compare a branch with main's).
    static std::string bin(const char* folder, const char* program) {
        const char* other = std::getenv("OX_PEER_BINARY_DIR");
        return std::string(other && *other ? other : OX_BINARY_DIR) + "/" + folder + "/" + program;
    }
    std::unique_ptr<DaemonProcess> negotiator() const {
        return std::make_unique<DaemonProcess>(bin("cm", "Oxbar_negotiator"),
                                               std::vector<std::string>{"-C", dir_.path()}, file("NegotiatorLog"),
                                               file("negotiator.out"));
    }
    std::unique_ptr<DaemonProcess> schedd() const {
        const std::string f = localFolder();
        return std::make_unique<DaemonProcess>(bin("peers", "Oxbar_schedd"), std::vector<std::string>{"-f", "-C", f},
                                               f + "/ScheddLog", f + "/schedd.out");
    }
    std::unique_ptr<DaemonProcess> startd() const {
        const std::string f = localFolder();
        return std::make_unique<DaemonProcess>(bin("peers", "Oxbar_startd"), std::vector<std::string>{"-C", f},
                                               f + "/StartdLog", f + "/startd.out");
    }
    // The schedd of a simulated machine, in that machine's folder.
    std::unique_ptr<DaemonProcess> scheddOf(const std::string& machine) {
        const std::string f = machineFolder(machine);
        return std::make_unique<DaemonProcess>(bin("peers", "Oxbar_schedd"), std::vector<std::string>{"-f", "-C", f},
                                               f + "/ScheddLog", f + "/schedd.out");
    }
    std::unique_ptr<DaemonProcess> startdOf(const std::string& machine) {
        const std::string f = machineFolder(machine);
        return std::make_unique<DaemonProcess>(bin("peers", "Oxbar_startd"), std::vector<std::string>{"-C", f},
                                               f + "/StartdLog", f + "/startd.out");
    }

    static std::string reachable(const std::string& path) {
        char real[PATH_MAX];
        return ::realpath(path.c_str(), real) ? std::string(real) : path;
    }

private:
    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        ::chmod(path.c_str(), 0644);
    }
    void writeFolder(const std::string& machine, const std::string& folder, const std::string& comm) {
        ::mkdir(folder.c_str(), 0755);
        std::map<std::string, std::string> own = cm_ports_;
        own["COMM"] = comm;
        own["STARTD_LOG"] = folder + "/StartdLog";
        own["SCHEDD_LOG"] = folder + "/ScheddLog";
        own["SPOOL"] = folder + "/spool";
        if (auto it = machine_keywords_.find(machine); it != machine_keywords_.end())
            for (const auto& [k, v] : it->second) own[k] = v;
        write_file(folder + "/Oxbar.cfg", oxbar_cfg(machine));
        write_file(folder + "/Oxbar_config", config_text(own));
    }
    std::string oxbar_cfg(const std::string& machine) const {
        std::string text = "OxbarUserid = " + (oxbar_user_.empty() ? CmTestConfig::user() : oxbar_user_) +
                           "\nOxbarGroupid = " + (oxbar_group_.empty() ? CmTestConfig::group() : oxbar_group_) +
                           "\nOxbarConfig = Oxbar_config\nOxbarDB = none\n";
        if (!machine.empty()) text += "OxbarHostname = " + machine + "\n";
        return text;
    }
    std::string config_text(const std::map<std::string, std::string>& own) const {
        std::map<std::string, std::string> all = keywords_;
        for (const auto& [k, v] : own) all[k] = v;
        std::string text;
        for (const auto& [k, v] : all) text += k + " = " + v + "\n";
        return text;
    }

    CmTestDir dir_;
    std::map<std::string, std::string> keywords_;
    std::map<std::string, std::string> cm_ports_;
    std::string admin_;
    std::string cm_host_;
    std::vector<std::string> machines_;
    // Steps that run (holdPeerPorts, setFor, setOxbarUser).
    std::unique_ptr<HeldPort> schedd_port_;
    std::map<std::string, std::unique_ptr<HeldPort>> startd_ports_;
    std::map<std::string, std::map<std::string, std::string>> machine_keywords_;
    std::string oxbar_user_, oxbar_group_;
};
