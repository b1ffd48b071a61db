// The peer daemons as real processes: Oxbar_schedd and Oxbar_startd started in private folders beside a
// central manager (the real Oxbar_negotiator, or a collector the test plays), each with its own log.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "integration/NegotiatorProcess.h"

// One daemon process: its binary, arguments, log file and (optionally) the user it runs as.
class DaemonProcess {
public:
    DaemonProcess(std::string binary, std::vector<std::string> args, std::string logPath, std::string outPath)
        : binary_(std::move(binary)), args_(std::move(args)), log_(std::move(logPath)), out_(std::move(outPath)) {}
    ~DaemonProcess() { kill(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Runs as uid/gid (no supplementary groups) when set.
    void runAs(uid_t uid, gid_t gid) {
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
    void signal(int sig) const { ::kill(pid_, sig); }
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
        const std::string head = ": Listening on port ";
        const std::string tail = " (" + service + ").\n";
        int port = -1;
        wait_until(
            [&] {
                const std::string all = log();
                for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
                    size_t end = at + head.size();
                    while (end < all.size() && all[end] >= '0' && all[end] <= '9') ++end;
                    if (end > at + head.size() && all.compare(end, tail.size(), tail) == 0) {
                        port = std::stoi(all.substr(at + head.size(), end - at - head.size()));
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return port;
    }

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
            keywords_[k] = "0";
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
    // Where the peers find the central manager (the ports it bound, or the test's own collector).
    void setCentralManagerPorts(int collector, int stream) {
        cm_ports_ = {{"NEGOTIATOR_COLLECTOR_PORT", std::to_string(collector)},
                     {"NEGOTIATOR_STREAM_PORT", std::to_string(stream)}};
    }
    // The central manager's files, with the ports given (a restart on the ports it had) or 0.
    void writeCentralManager(int collector = 0, int stream = 0) {
        ::chmod(dir_.path().c_str(), 0755);
        dir_.write("Oxbar.cfg", oxbar_cfg(""));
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

    static std::string bin(const char* folder, const char* program) {
        return std::string(OX_BINARY_DIR) + "/" + folder + "/" + program;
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
        write_file(folder + "/Oxbar.cfg", oxbar_cfg(machine));
        write_file(folder + "/Oxbar_config", config_text(own));
    }
    std::string oxbar_cfg(const std::string& machine) const {
        std::string text = "OxbarUserid = " + CmTestConfig::user() + "\nOxbarGroupid = " + CmTestConfig::group() +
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
    std::vector<std::string> machines_;
};
