// A real Oxbar_master started in a private folder (ports 0, its own COMM and log), its output and log read
// by polling with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cm/CmTestConfig.h"
#include "fakes/OtherUser.h"

// The files of a master's cluster: CmTestConfig with the master's keywords, every port 0 and COMM a folder
// that only its owner can write.
class MasterTestConfig : public CmTestConfig {
public:
    explicit MasterTestConfig(const CmTestDir& dir) : CmTestConfig(dir), dir_(dir) {
        set("MASTER", binary());
        set("MASTER_LOG", dir.file("MasterLog"));
        set("OXBAR_ADMIN", user());
        // No daemon of this machine by its configuration: the central manager is elsewhere and no startd
        // runs here (tests of the daemon set configure their own).
        set("CENTRAL_MANAGER_LIST", "cm.invalid");
        admin("            startd = false\n");
        for (const char* port : {"MASTER_DGRAM_PORT", "STARTD_STREAM_PORT", "SCHEDD_STREAM_PORT",
                                 "SCHEDD_STATUS_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT",
                                 "MASTER_CONFIG_PORT", "RESOURCE_MGR_STREAM_PORT", "REGION_MGR_STREAM_PORT"})
            set(port, "0");
        ::mkdir(dir_.file("comm").c_str(), 0755);
        ::chmod(dir_.file("comm").c_str(), 0755);
#ifdef OX_FAKE_DAEMON
        // The daemons are the fake daemon, which writes its log into COMM and waits for signals.
        for (const char* program : {"NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"}) set(program, OX_FAKE_DAEMON);
        set("CM_LOG", dir_.file("comm/Oxbar_negotiator.log"));
        set("SCHEDD_LOG", dir_.file("comm/Oxbar_schedd.log"));
        set("STARTD_LOG", dir_.file("comm/Oxbar_startd.log"));
#endif
    }
    static std::string binary() { return std::string(OX_BINARY_DIR) + "/master/Oxbar_master"; }
    static std::string host() {
        char h[256] = {};
        ::gethostname(h, sizeof h - 1);
        return h;
    }

private:
    const CmTestDir& dir_;
};

// A private folder (mode 0755) under TMPDIR, else /tmp, removed with everything in it at the end: COMM for a
// master and its daemons, whose local socket paths must stay short wherever the build folder is.
class ShortFolder {
public:
    ShortFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/oxm.XXXXXX";
        const char* made = ::mkdtemp(tmpl.data());
        path_ = made ? made : "";
        if (made) ::chmod(made, 0755);
    }
    ~ShortFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ShortFolder(const ShortFolder&) = delete;
    ShortFolder& operator=(const ShortFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One Oxbar_master run with the arguments given (then -C dir); standard output and error go to files in
// dir. asUid, when not -1, is the real and effective user of the program (the caller must be root).
class MasterProcess {
public:
    explicit MasterProcess(const CmTestDir& dir) : dir_(dir) {}
    ~MasterProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

    void start(const std::vector<std::string>& args, uid_t asUid = static_cast<uid_t>(-1),
               const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::string& program = MasterTestConfig::binary()) {
        // Each run reads its own log lines only.
        ::unlink(dir_.file("MasterLog").c_str());
        // Another user runs the copy it can reach.
        const std::string path = asUid != static_cast<uid_t>(-1) && program == MasterTestConfig::binary()
                                     ? for_others(program)
                                     : program;
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            int out = ::open(dir_.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (asUid != static_cast<uid_t>(-1)) {
                const passwd* pw = ::getpwuid(asUid);
                if (!pw || ::setgid(pw->pw_gid) != 0 || ::setgroups(0, nullptr) != 0 || ::setuid(asUid) != 0)
                    ::_exit(126);
            }
            if (fileLimit_ > 0) {
                const rlimit lim{fileLimit_, fileLimit_};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
            }
            // The arguments first: -f keeps the master in the foreground only as the first one.
            std::vector<std::string> all{"Oxbar_master"};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back("-C");
            all.push_back(dir_.path());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
    }
    pid_t pid() const { return pid_; }
    // Never once reaped: pid -1 would signal every process the test may signal.
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // RLIMIT_NOFILE of the next start (0: the test's own), which its daemons inherit.
    void limitFiles(rlim_t n) { fileLimit_ = n; }
    // Whether the process runs (it is reaped when it has ended).
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

    // The exit status once the process ended within timeoutMs (-1: still running, or killed by a signal).
    int waitExit(int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            ::poll(nullptr, 0, 20);
        }
        return -1;
    }

    std::string out() const { return read_file(dir_.file("stdout.txt")); }
    std::string err() const { return read_file(dir_.file("stderr.txt")); }
    std::string log() const { return read_file(dir_.file("MasterLog")); }

    // Polls source until it holds text or timeoutMs has passed.
    static bool waitFor(const std::function<std::string()>& source, const std::string& text, int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (source().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::poll(nullptr, 0, 20);
        }
    }
    bool waitLog(const std::string& text, int timeoutMs = 20000) const {
        return waitFor([this] { return log(); }, text, timeoutMs);
    }
    // The port of the master's stream listener, from "Oxbar_master: Listening on port <n> (Oxbar_master)."; -1
    // when the line did not come within timeoutMs.
    int streamPort(int timeoutMs = 20000) const {
        const std::string head = "Oxbar_master: Listening on port ";
        const std::string tail = " (Oxbar_master).\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::string all = log();
            for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
                size_t end = at + head.size();
                while (end < all.size() && all[end] >= '0' && all[end] <= '9') ++end;
                if (end > at + head.size() && all.compare(end, tail.size(), tail) == 0)
                    return std::stoi(all.substr(at + head.size(), end - at - head.size()));
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::poll(nullptr, 0, 20);
        }
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    const CmTestDir& dir_;
    pid_t pid_ = -1;
    rlim_t fileLimit_ = 0;
};
