// The multi-host harness (Cluster.h): namespaces made and removed with ip(8), processes entered into a host
// by the ox-cluster program's "enter" form, teardown by the pids found in each host's network namespace.
#include "cluster/Cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fakes/OtherUser.h"

#ifndef OX_BINARY_DIR
#error "OX_BINARY_DIR must name the build tree"
#endif

namespace oxcluster {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNetnsDir = "/run/netns";
// One file per live harness instance: "<owner pid> <owner start time> <manual 0|1> <base>".
constexpr const char* kRegistry = "/run/oxcluster";

std::string ox_cluster_program() { return std::string(OX_BINARY_DIR) + "/tests/cluster/ox-cluster"; }

// The start time of a process (field 22 of /proc/<pid>/stat), "" when it does not exist.
std::string start_time(pid_t pid) {
    const std::string stat = Cluster::readFile(std::string("/proc/").append(std::to_string(pid)) + "/stat");
    // The program name in field 2 may itself hold blanks and parentheses, so counting starts after
    // the last closing one. Skipping that and the blank behind it lands on field 3, and the loop
    // stops with field 22 in hand.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && in >> field; ++i) {
    }
    return field;
}

// The inner block closes the stream, and so flushes it, before the mode is set. chmod is needed
// because the umask narrows the mode of a file at creation.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

// A child's argv/envp prepared before fork (the child only calls async-signal-safe functions).
struct Exec {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv, envp;
    // The pointers lead into the strings of args and env, so both lists must be complete before
    // seal runs and stay unchanged after it; a second call would append a second list behind the
    // first null. The pointers survive a move of the struct, as in enter_exec's return, but a copy
    // would still point into its source.
    void seal() {
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

std::vector<std::string> base_env() {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
}

// Runs a program of this machine (ip, mostly) and waits, bounded; its exit status, -1 when killed.
int run_plain(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutMs = 30000) {
    Exec e;
    e.args = argv;
    e.env = base_env();
    e.seal();
    int pipefd[2];
    // O_CLOEXEC drops the pipe's own descriptors at exec while the copies on 1 and 2 stay. The
    // read loop ends when the last copy of the write end is closed, so the parent must close its
    // own one too.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The child leads a process group of its own, so that kill(-pid) at the deadline also reaches
    // what it has started.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        ::execve(e.argv[0], e.argv.data(), e.envp.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 200))) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    const int st = Cluster::reap(pid, 5000);
    if (out) *out = text;
    return st;
}

const char* ip_program() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    // With no ip found, a path is returned all the same: execve then fails and the child exits
    // with 127, so callers see an ordinary failure.
    return "/usr/sbin/ip";
}

const char* find_program(const char* name) {
    // The returned pointer leads into this string, so the next call on the same thread overwrites
    // it. startMunged fits this by spawning munged before it looks for munge.
    static thread_local std::string found;
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        found = std::string(dir) + "/" + name;
        if (::access(found.c_str(), X_OK) == 0) return found.c_str();
    }
    return nullptr;
}

int ip(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{ip_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_plain(argv, out);
}

// The namespaces of a prefix present in /run/netns.
std::vector<std::string> namespaces_of(const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
        const std::string name = e.path().filename();
        // The dash is part of the comparison, so oxc12 does not pick up oxc123-h1.
        if (name.rfind(prefix + "-", 0) == 0) out.push_back(name);
    }
    return out;
}

// The pids whose network namespace is the named one.
std::vector<pid_t> pids_in(const std::string& netns) {
    std::vector<pid_t> out;
    struct stat ns {};
    if (::stat((std::string(kNetnsDir) + "/" + netns).c_str(), &ns) != 0) return out;
    // The ns/net link of a process reads like net:[4026532008], the number being the inode of its
    // namespace, and the file under /run/netns has the same inode. Comparing the two finds the
    // processes whoever started them.
    const std::string want = std::string("net:[").append(std::to_string(ns.st_ino)) + "]";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        char link[128] = {};
        const ssize_t n = ::readlink((e.path().string() + "/ns/net").c_str(), link, sizeof link - 1);
        if (n > 0 && want == std::string(link, static_cast<size_t>(n))) out.push_back(std::stoi(name));
    }
    return out;
}

// Scans again after each round of kills, because a process may have forked between the scan and
// the signal. True means that a scan found nobody but this process; a missing namespace counts as
// empty.
bool kill_all_in(const std::string& netns, int timeoutMs) {
    const pid_t self = ::getpid();
    return Cluster::waitUntil(
        [&] {
            bool any = false;
            for (pid_t p : pids_in(netns)) {
                if (p == self) continue;
                any = true;
                ::kill(p, SIGKILL);
                int st;
                ::waitpid(p, &st, WNOHANG);  // our own children (masters, munged, spawned commands)
            }
            return !any;
        },
        timeoutMs);
}

struct Owner {
    pid_t pid = -1;
    std::string started;
    bool manual = false;
    std::string base;
};

bool read_owner(const std::string& prefix, Owner* o) {
    std::istringstream in(Cluster::readFile(std::string(kRegistry) + "/" + prefix));
    int manual = 0;
    // The fields are read word by word, so base must hold no blank. A missing or cut-off record
    // gives false, and sweepStale then falls back on the pid in the name.
    if (!(in >> o->pid >> o->started >> manual >> o->base)) return false;
    o->manual = manual != 0;
    return true;
}

// A pid alone could by now belong to a stranger, so the start time must match too. For a process
// that is gone start_time gives an empty text, which no record read with >> can hold.
bool owner_alive(const Owner& o) { return o.pid > 0 && start_time(o.pid) == o.started; }

// Stands between a directory name and its removal: destroyPrefix builds paths from the prefix, and
// without slashes or dots it cannot lead out of the base folder. With no dash allowed, the first
// dash in a namespace name ends the prefix. oxc4194304 has 10 characters and fits the limit of 12.
bool valid_prefix(const std::string& p) {
    if (p.size() < 4 || p.size() > 12 || p.rfind("ox", 0) != 0) return false;
    for (char c : p)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Host

Host::Host(Cluster& cluster, int index, bool outsider) : cluster_(cluster), index_(index), outsider_(outsider) {
    // Host 3 of the prefix oxc512 becomes h3 in the namespace oxc512-h3 with switch port v3; an
    // outsider gets x in place of h. The port name needs no prefix, because it lives in the
    // cluster's own switch namespace. The cluster's prefix and root must be set before this runs.
    name_ = std::string(outsider ? "x" : "h").append(std::to_string(index));
    netns_ = cluster.prefix() + "-" + name_;
    address_ = cluster.options().addressBase + std::string(".").append(std::to_string(index));
    folder_ = cluster.root() + "/hosts/" + name_;
    port_ = std::string("v").append(std::to_string(index));
}

bool Host::centralManager() const { return !outsider_ && index_ <= cluster_.options_.centralManagers; }
bool Host::schedd() const {
    const auto& more = cluster_.options_.moreScheddHosts;
    return !outsider_ &&
           (index_ == cluster_.options_.scheddHost || std::find(more.begin(), more.end(), index_) != more.end());
}
bool Host::startd() const { return !outsider_ && (cluster_.options_.cmRunsStartd || !centralManager()); }

std::string Host::masterLog() const {
    return Cluster::readFile(file("log/master.out")) + Cluster::readFile(masterLogPath());
}
std::string Host::cmLog() const { return Cluster::readFile(cmLogPath()); }
std::string Host::scheddLog() const { return Cluster::readFile(scheddLogPath()); }
std::string Host::startdLog() const { return Cluster::readFile(startdLogPath()); }
std::string Host::mungeLog() const { return Cluster::readFile(mungeLogPath()); }

std::string Host::allLogs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logFolder(), ec)) {
        if (!e.is_regular_file()) continue;
        std::string text = Cluster::readFile(e.path());
        if (text.size() > 20000) text = "...\n" + text.substr(text.size() - 20000);
        out += "==== " + name_ + "/" + e.path().filename().string() + "\n" + text;
    }
    return out;
}

// The folder of a host is bind-mounted over local() inside it, so this one path leads to a
// different socket on each host. From outside, the same socket is file("munge/munge.socket").
std::string Host::mungeSocket() const { return cluster_.local() + "/munge/munge.socket"; }

bool Host::startMunged(const std::string& keyFile, std::string* why) {
    stopMunged();
    const std::string key = keyFile.empty() ? cluster_.mungeKey() : keyFile;
    const std::string local = cluster_.local();
    ::mkdir(file("munge").c_str(), 0755);
    ::unlink(file("munge/munge.socket").c_str());
    const char* munged = find_program("munged");
    if (!munged) {
        if (why) *why = "no munged";
        return false;
    }
    munged_ = spawn({munged, "--foreground", "--force", "--socket=" + local + "/munge/munge.socket",
                     "--key-file=" + key, "--log-file=" + local + "/munge/munged.log",
                     "--pid-file=" + local + "/munge/munged.pid", "--seed-file=" + local + "/munge/munged.seed"},
                    {}, file("munge/munged.out"));
    const char* munge = find_program("munge");
    const bool ok = Cluster::waitUntil(
        [&] {
            if (::kill(munged_, 0) != 0) return false;
            // Readiness is tested by a real munge run through the socket, not by the socket file,
            // which can exist before the daemon answers. One try may take 5 s of the 20 s in
            // total.
            RunOptions o;
            o.timeoutMs = 5000;
            return run({munge ? munge : "munge", "-n", "-S", mungeSocket()}, o).ok();
        },
        20000);
    if (!ok && why)
        *why = "munged of " + name_ + " did not answer:\n" + Cluster::readFile(file("munge/munged.out")) + mungeLog();
    return ok;
}

void Host::stopMunged() {
    if (munged_ > 0) {
        ::kill(munged_, SIGTERM);
        if (Cluster::reap(munged_, 5000) == -1) {
            ::kill(munged_, SIGKILL);
            Cluster::reap(munged_, 5000);
        }
        munged_ = -1;
    }
}

bool Host::startMaster(std::string* why) {
    if (master_ > 0 && masterRunning()) return true;
    RunOptions o;
    o.env.push_back("OXBAR_CFG=" + cluster_.oxbarCfg());
    // A positive pid means just that the process was forked; whether the master accepted its
    // configuration shows later, through masterRunning and the logs.
    master_ = spawn({Cluster::program("master/Oxbar_master"), "-f", "-C", cluster_.local()}, o, file("log/master.out"));
    if (master_ <= 0) {
        if (why) *why = "cannot start the master of " + name_;
        return false;
    }
    return true;
}

bool Host::masterRunning() {
    if (master_ <= 0) return false;
    int st = 0;
    // WNOHANG gives 0 while the master lives. Its pid means that it has ended and was collected by
    // this very call, so master_ is cleared: the pid may be reused from then on.
    const pid_t r = ::waitpid(master_, &st, WNOHANG);
    if (r == master_) {
        master_ = -1;
        return false;
    }
    return r == 0;
}

bool Host::reapMaster() { return !masterRunning(); }

bool Host::stopMaster(int timeoutMs) {
    bool clean = true;
    if (master_ > 0) {
        ::kill(master_, SIGTERM);
        // reap answers -1 both for a timeout and for a master ended by a signal, so kill with
        // signal 0 decides whether it is still there. Just that case makes the result false.
        if (Cluster::reap(master_, timeoutMs) == -1 && ::kill(master_, 0) == 0) {
            clean = false;
            ::kill(master_, SIGKILL);
            Cluster::reap(master_, 5000);
        }
        master_ = -1;
    }
    // Whatever daemon or step is left (a master killed before, one that did not end its daemons).
    const pid_t self = ::getpid();
    Cluster::waitUntil(
        [&] {
            bool any = false;
            for (pid_t p : pids()) {
                // munged is spared, so that the host can get a new master without a new munged;
                // killAll takes it down as well.
                if (p == self || p == munged_) continue;
                any = true;
                ::kill(p, SIGKILL);
                int st;
                ::waitpid(p, &st, WNOHANG);
            }
            return !any;
        },
        10000);
    return clean;
}

pid_t Host::daemonPid(const std::string& program) const {
    const std::string all = masterLog();
    const std::string head = program + " started, pid = ";
    // The last match counts, so after a restart the newest pid is returned. stol reads the digits
    // and stops at what follows; text without a number gives 0, as does a program that has not
    // started.
    const size_t at = all.rfind(head);
    if (at == std::string::npos) return 0;
    try {
        return static_cast<pid_t>(std::stol(all.substr(at + head.size())));
    } catch (...) {
        return 0;
    }
}

std::vector<pid_t> Host::pids() const { return pids_in(netns_); }

bool Host::killAll(int timeoutMs) {
    const bool ok = kill_all_in(netns_, timeoutMs);
    if (master_ > 0) {
        Cluster::reap(master_, 1000);
        master_ = -1;
    }
    if (munged_ > 0) {
        Cluster::reap(munged_, 1000);
        munged_ = -1;
    }
    return ok;
}

namespace {

// The ox-cluster "enter" command line that runs argv as a process of host h.
Exec enter_exec(const Host& h, const Cluster& c, const std::vector<std::string>& argv, const RunOptions& opts,
                bool session) {
    Exec e;
    // The two binds give the process its view of the host: the cluster's hosts file covers
    // /etc/hosts, and the host's folder covers the local path. The hosts can therefore share one
    // configuration with the same path names and still write to folders of their own.
    e.args = {ox_cluster_program(), "enter", "--netns", h.netns(), "--hostname", h.name(), "--bind",
              c.hostsFile(), "/etc/hosts", "--bind", h.folder(), c.local(), "--cwd",
              opts.cwd.empty() ? c.work() : opts.cwd};
    if (!opts.user.empty() && opts.user != "root") e.args.insert(e.args.end(), {"--user", opts.user});
    if (session) e.args.push_back("--setsid");
    e.args.push_back("--");
    e.args.insert(e.args.end(), argv.begin(), argv.end());
    e.env = base_env();
    e.env.push_back("TMPDIR=" + c.work());
    e.env.push_back("OXBAR_CFG=" + c.oxbarCfg());
    e.env.push_back("HOME=" + c.work());
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) e.env.push_back(std::string(keep) + "=" + v);
    for (const std::string& kv : opts.env) {
        // The key keeps its '=', so HOME= replaces the HOME entry but leaves one such as HOMEDIR=
        // alone. Entries of opts.env must have the form KEY=value.
        const std::string key = kv.substr(0, kv.find('=') + 1);
        std::erase_if(e.env, [&](const std::string& have) { return have.rfind(key, 0) == 0; });
        e.env.push_back(kv);
    }
    e.seal();
    return e;
}

}  // namespace

RunResult Host::run(const std::vector<std::string>& argv, const RunOptions& opts) const {
    RunResult r;
    Exec e = enter_exec(*this, cluster_, argv, opts, false);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return r;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(e.argv[0], e.argv.data(), e.envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = in[1];
    if (opts.input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
    // Both outputs are drained in one loop while the input is fed, since a program that fills one
    // pipe would block if the harness was busy with the other.
    while (outOpen || errOpen) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p[3] = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                       {err[0], static_cast<short>(errOpen ? POLLIN : 0), 0},
                       {inFd, POLLOUT, 0}};
        if (::poll(p, inFd >= 0 ? 3 : 2, static_cast<int>(std::min<long>(left, 200))) <= 0) continue;
        char buf[8192];
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable too: read first delivers what is still in the pipe and
            // then returns 0, which closes that side.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0)
                (i == 0 ? outOpen : errOpen) = false;
            else
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
        if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A write may take part of the text, so written marks where the next one goes on.
            // SIGPIPE is ignored above, so a program that closed its input makes write return -1,
            // and the rest of the text is dropped.
            const ssize_t n = ::write(inFd, opts.input.data() + written, opts.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written >= opts.input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) ::close(inFd);
    ::close(out[0]);
    ::close(err[0]);
    // Closed outputs do not mean that the process has ended, so it gets time to exit before its
    // group is killed. A run cut off by the deadline reports -1 whatever reap returned.
    const int st = Cluster::reap(pid, killed ? 5000 : opts.timeoutMs);
    if (st == -1) {
        ::kill(-pid, SIGKILL);
        Cluster::reap(pid, 5000);
    }
    r.status = killed ? -1 : st;
    return r;
}

pid_t Host::spawn(const std::vector<std::string>& argv, const RunOptions& opts, const std::string& outFile) const {
    Exec e = enter_exec(*this, cluster_, argv, opts, true);
    const std::string out = outFile.empty() ? "/dev/null" : outFile;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        // O_APPEND keeps the output of an earlier start of the same daemon, so daemonPid has to
        // look for the last match.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execve(e.argv[0], e.argv.data(), e.envp.data());
        ::_exit(127);
    }
    return pid;
}

// ---------------------------------------------------------------------------------------------------------
// Cluster

std::string Cluster::unavailable() {
    if (::geteuid() != 0) return "the cluster tests need root (network, UTS and mount namespaces)";
    if (!find_program("ip")) return "no ip(8) (iproute2)";
    if (!find_program("munged") || !find_program("munge")) return "no munged/munge";
    if (::access(ox_cluster_program().c_str(), X_OK) != 0) return "no " + ox_cluster_program();
    // A throw-away namespace says whether this kernel and this process may make them.
    const std::string probe = std::string("oxp").append(std::to_string(::getpid())) + "-probe";
    std::string out;
    if (ip({"netns", "add", probe}, &out) != 0) return "cannot create a network namespace: " + out;
    // Both ends of the pair stay inside the probe, so deleting the namespace removes them, and
    // that happens before the result is looked at. The name starts with oxp and the pid, so
    // sweepStale can clear a probe that was cut short.
    const int veth = ip({"-n", probe, "link", "add", "a0", "type", "veth", "peer", "name", "b0"}, &out);
    ip({"netns", "del", probe});
    if (veth != 0) return "cannot create a veth pair: " + out;
    return "";
}

void Cluster::sweepStale() {
    // Prefixes are gathered from the namespaces and from the registry, because a harness that died
    // may have left traces in just one of the two.
    std::set<std::string> prefixes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
        const std::string name = e.path().filename();
        const size_t dash = name.find('-');
        if (dash != std::string::npos && valid_prefix(name.substr(0, dash))) prefixes.insert(name.substr(0, dash));
    }
    for (const auto& e : fs::directory_iterator(kRegistry, ec))
        if (valid_prefix(e.path().filename())) prefixes.insert(e.path().filename());
    int budget = 64;
    for (const std::string& p : prefixes) {
        if (--budget < 0) break;
        Owner o;
        if (read_owner(p, &o)) {
            if (o.manual || owner_alive(o)) continue;
            destroyPrefix(p, o.base);
        } else if (p.rfind("oxc", 0) == 0 || p.rfind("oxp", 0) == 0) {
            // No record (a harness that died while it wrote it): its pid is in its name.
            const pid_t pid = static_cast<pid_t>(std::atol(p.c_str() + 3));
            // oxc512 gives pid 512. There is no start time to compare, so a stranger that now has
            // the pid keeps the leftovers in place. The base is unknown too, and /tmp is taken.
            if (pid > 0 && ::kill(pid, 0) == 0) continue;
            destroyPrefix(p, "/tmp");
        }
    }
}

void Cluster::destroyPrefix(const std::string& prefix, const std::string& base) {
    if (!valid_prefix(prefix)) return;
    // Host namespaces first (their processes), the switch last.
    std::vector<std::string> names = namespaces_of(prefix);
    // Names are listed again after each round, so a namespace whose deletion failed gets up to
    // three tries.
    for (int round = 0; round < 3 && !names.empty(); ++round) {
        // Processes are killed before the names go: a namespace lives on as long as a process is
        // in it, and without its name pids_in could no longer find them.
        for (const std::string& n : names) kill_all_in(n, 10000);
        for (const std::string& n : names) ip({"netns", "del", n});
        names = namespaces_of(prefix);
    }
    // The registry record is removed after the folder, so a teardown that is cut short can still
    // be found with its right base.
    const std::string root = base + "/" + prefix;
    // Only a folder this harness made (it holds its marker).
    if (::access((root + "/.oxcluster").c_str(), F_OK) == 0) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    ::unlink((std::string(kRegistry) + "/" + prefix).c_str());
}

std::vector<std::string> Cluster::namespacesOf(const std::string& prefix) { return namespaces_of(prefix); }

std::vector<pid_t> Cluster::pidsIn(const std::string& netns) { return pids_in(netns); }

Cluster::Cluster(ClusterOptions options) : options_(std::move(options)) {
    owner_ = ::getpid();
    prefix_ = options_.prefix.empty() ? std::string("oxc").append(std::to_string(owner_)) : options_.prefix;
    root_ = options_.base + "/" + prefix_;
    // hosts is clamped before centralManagers, which it limits. With at most 32 hosts and 8
    // outsiders the indexes end at 40, so they fit the last part of an address in the /24.
    options_.hosts = std::clamp(options_.hosts, 2, 32);
    options_.outsiders = std::clamp(options_.outsiders, 0, 8);
    options_.centralManagers = std::clamp(options_.centralManagers, 1, options_.hosts);
    for (int i = 1; i <= options_.hosts; ++i) hosts_.push_back(std::make_unique<Host>(*this, i, false));
    for (int i = 1; i <= options_.outsiders; ++i)
        outsiders_.push_back(std::make_unique<Host>(*this, options_.hosts + i, true));
}

Cluster::~Cluster() { down(); }

Host& Cluster::host(int index) {
    if (index >= 1 && index <= size()) return *hosts_[static_cast<size_t>(index - 1)];
    // With 4 hosts, index 5 is the first outsider, x5, at position 5 - 4 - 1 = 0. An index of 0 or
    // less wraps to a huge position, so at() throws for it just as for one past the end.
    return *outsiders_.at(static_cast<size_t>(index - size() - 1));
}

Host& Cluster::host(const std::string& name) {
    for (auto& h : hosts_)
        if (h->name() == name) return *h;
    for (auto& h : outsiders_)
        if (h->name() == name) return *h;
    throw std::out_of_range("no host " + name);
}

std::vector<Host*> Cluster::hosts() {
    std::vector<Host*> out;
    for (auto& h : hosts_) out.push_back(h.get());
    return out;
}

std::vector<Host*> Cluster::outsiders() {
    std::vector<Host*> out;
    for (auto& h : outsiders_) out.push_back(h.get());
    return out;
}

std::vector<Host*> Cluster::startdHosts() {
    std::vector<Host*> out;
    for (auto& h : hosts_)
        if (h->startd()) out.push_back(h.get());
    return out;
}

std::string Cluster::program(const std::string& rel) { return std::string(OX_BINARY_DIR) + "/" + rel; }

void Cluster::startWatchdog() {
    int fds[2];
    // The watchdog reads the pipe as its standard input, and the harness holds the write end until
    // down() closes it. However the harness ends, the kernel closes that end and the watchdog sees
    // the end of input. O_CLOEXEC keeps daemons from inheriting the write end, which would hold
    // the pipe open after the harness is gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    Exec e;
    e.args = {ox_cluster_program(), "watch", prefix_, options_.base};
    e.env = base_env();
    e.seal();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A session of its own: a signal to the test's process group does not reach it.
        ::setsid();
        ::dup2(fds[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(e.argv[0], e.argv.data(), e.envp.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    watchdog_ = pid;
    watchdog_fd_ = fds[1];
}

bool Cluster::create(std::string* why) {
    if (created_) return true;
    sweepStale();
    destroyPrefix(prefix_, options_.base);  // a leftover of our own pid's earlier life
    ::mkdir(kRegistry, 0755);
    // Written before the first namespace is made, so a crash later on leaves a record that
    // sweepStale can act on. The order of the fields must match read_owner.
    write_file(std::string(kRegistry) + "/" + prefix_,
               std::to_string(owner_) + " " + start_time(owner_) + " " + (options_.manual ? "1" : "0") + " " +
                   options_.base + "\n");
    // Set before the steps that can fail, so that down() also clears a half-built cluster.
    created_ = true;
    if (!options_.manual) startWatchdog();
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) {
        if (why) *why = "cannot make " + root_ + ": " + ec.message();
        return false;
    }
    ::chmod(root_.c_str(), 0755);
    write_file(root_ + "/.oxcluster", prefix_ + "\n");
    if (!buildNetwork(why)) return false;
    if (!writeFiles(why)) return false;
    for (auto& h : hosts_)
        if (!h->startMunged("", why)) return false;
    for (auto& h : outsiders_)
        if (!h->startMunged("", why)) return false;
    return true;
}

bool Cluster::buildNetwork(std::string* why) {
    std::string out;
    auto step = [&](const std::vector<std::string>& args) {
        if (ip(args, &out) == 0) return true;
        if (why) {
            *why = "ip";
            for (const auto& a : args) *why += " " + a;
            *why += ": " + out;
        }
        return false;
    };
    const std::string sw = switchNetns();
    if (!step({"netns", "add", sw}) || !step({"-n", sw, "link", "add", "br0", "type", "bridge"}) ||
        !step({"-n", sw, "link", "set", "br0", "up"}) || !step({"-n", sw, "link", "set", "lo", "up"}))
        return false;
    std::vector<Host*> all = hosts();
    for (Host* h : outsiders()) all.push_back(h);
    // Each host gets a veth pair: the port stays in the switch namespace on the bridge, and the
    // other end is created straight in the host's namespace as eth0. The addresses lie in one /24
    // on one bridge, so no routes have to be added.
    for (Host* h : all) {
        if (!step({"netns", "add", h->netns()}) ||
            !step({"-n", sw, "link", "add", h->switchPort(), "type", "veth", "peer", "name", "eth0", "netns",
                   h->netns()}) ||
            !step({"-n", sw, "link", "set", h->switchPort(), "master", "br0"}) ||
            !step({"-n", sw, "link", "set", h->switchPort(), "up"}) ||
            !step({"-n", h->netns(), "addr", "add", h->address() + "/24", "dev", "eth0"}) ||
            !step({"-n", h->netns(), "link", "set", "eth0", "up"}) ||
            !step({"-n", h->netns(), "link", "set", "lo", "up"}))
            return false;
    }
    return true;
}

std::string Cluster::hostsText() const {
    std::string text = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    for (const auto& h : hosts_) text += h->address() + " " + h->name() + "\n";
    // Outsiders are listed here but get no machine entry in the administration file, so they can
    // reach the cluster by name without being part of it.
    for (const auto& h : outsiders_) text += h->address() + " " + h->name() + "\n";
    return text;
}

bool Cluster::writeFiles(std::string* why) {
    // L is the path as seen inside a host, where the host's own folder is mounted, so one
    // configuration file with these names serves them all. Files written from out here go through
    // h->file() instead.
    const std::string L = local();
    for (const char* d : {"local", "work", "hosts"}) ::mkdir((root_ + "/" + d).c_str(), 0755);
    ::chmod(work().c_str(), 01777);
    write_file(hostsFile(), hostsText());
    // The shared MUNGE key, and a second one for a host whose key differs.
    const char* mungekey = find_program("mungekey");
    for (const std::string& key : {mungeKey(), otherMungeKey()}) {
        int rc = mungekey ? run_plain({mungekey, "--create", "--keyfile=" + key}) : -1;
        if (rc != 0) {
            std::ifstream rnd("/dev/urandom", std::ios::binary);
            std::string bytes(1024, '\0');
            rnd.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            write_file(key, bytes, 0600);
        }
        ::chmod(key.c_str(), 0600);
    }
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    const std::string user = pw ? pw->pw_name : "root";
    const std::string grp = gr ? gr->gr_name : "root";

    std::string cms;
    for (auto& h : hosts_)
        if (h->centralManager()) cms += (cms.empty() ? "" : " ") + h->name();
    std::map<std::string, std::string> kw = {
        {"ADMIN_FILE", adminFile()},
        {"COMM", L + "/comm"},
        {"LOG", L + "/log"},
        {"SPOOL", L + "/spool"},
        {"EXECUTE", L + "/execute"},
        {"CENTRAL_MANAGER_LIST", cms},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", std::to_string(options_.heartbeat)},
        {"CENTRAL_MANAGER_TIMEOUT", "1"},
        {"MASTER", program("master/Oxbar_master")},
        {"MASTER_LOG", L + "/log/MasterLog"},
        {"MASTER_DEBUG", "0x20000 handlers"},
        {"OXBAR_ADMIN", user},
        {"NEGOTIATOR", program("cm/Oxbar_negotiator")},
        {"CM_LOG", L + "/log/NegotiatorLog"},
        {"CM_DEBUG", "handlers 0x20000"},
        {"SCHEDD", program("peers/Oxbar_schedd")},
        {"SCHEDD_LOG", L + "/log/ScheddLog"},
        {"SCHEDD_DEBUG", "handlers"},
        {"STARTD", program("peers/Oxbar_startd")},
        {"STARTER", program("peers/Oxbar_startd")},
        {"STARTD_LOG", L + "/log/StartdLog"},
        {"STARTD_DEBUG", "handlers"},
        {"MUNGE_SOCKET", L + "/munge/munge.socket"},
        {"MACHINE_UPDATE_INTERVAL", "2"},
        {"NEGOTIATOR_MIN_CYCLE_DELAY", "1"},
        {"NEGOTIATOR_MAX_CYCLE_DELAY", "2"},
    };
    // options_.config comes after the defaults and replaces a default of the same name. As kw is a
    // map, a keyword ends up in the file once.
    for (const auto& [k, v] : options_.config) kw[k] = v;
    std::string config;
    for (const auto& [k, v] : kw) config += k + " = " + v + "\n";
    write_file(configFile(), config);

    std::string admin;
    for (auto& h : hosts_) {
        admin += h->name() + ": type = machine\n";
        if (!h->startd()) admin += "          startd = false\n";
        if (h->schedd()) admin += "          schedd_host = true\n";
        if (h->startd())
            admin += std::string("          class = small(").append(std::to_string(options_.maxStarters)) + ")\n          max_starters = " +
                     std::to_string(options_.maxStarters) + "\n";
    }
    admin += "small: type = class\n";
    admin += options_.adminExtra;
    write_file(adminFile(), admin);

    std::vector<Host*> all = hosts();
    for (Host* h : outsiders()) all.push_back(h);
    for (Host* h : all) {
        std::error_code ec;
        for (const char* d : {"", "/log", "/spool", "/execute", "/munge"})
            fs::create_directories(h->folder() + d, ec);
        ::mkdir(h->file("comm").c_str(), 0755);
        ::chmod(h->folder().c_str(), 0755);
        ::chmod(h->file("comm").c_str(), 0755);
        ::chmod(h->file("execute").c_str(), 01777);
        write_file(h->file("Oxbar.cfg"), "OxbarUserid = " + user + "\nOxbarGroupid = " + grp +
                                             "\nOxbarConfig = " + configFile() + "\nOxbarDB = none\n");
        if (ec) {
            if (why) *why = "cannot make " + h->folder() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

bool Cluster::start(std::string* why, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // One deadline covers the whole start, so a slow stage leaves less for the next ones. The
    // minimum of 1 ms still lets a condition that already holds pass.
    auto left = [&] {
        return static_cast<int>(std::max<long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    auto fail = [&](const std::string& what) {
        if (why) *why = what + "\n" + allLogs();
        return false;
    };
    Host& cm = primaryCentralManager();
    // The primary central manager comes up alone; the other masters follow once its log shows two
    // listening ports, so their daemons find it ready.
    if (!cm.startMaster(why)) return false;
    // A master that ended (a configuration it refused) fails the start at once.
    if (!waitUntil([&] { return countIn(cm.cmLog(), "Listening on port") >= 2 || !cm.masterRunning(); }, left()) ||
        !cm.masterRunning())
        return fail("the central manager of " + cm.name() + " did not come up");
    for (auto& h : hosts_)
        if (h.get() != &cm && !h->startMaster(why)) return false;
    // Progress is read from the daemons' log texts, so a changed wording there makes these waits
    // run into the deadline.
    for (auto& sd : hosts_)
        if (sd->schedd() &&
            !waitUntil([&] { return countIn(sd->scheddLog(), "Got EnableNegotiatorQueue order from") >= 1; }, left()))
            return fail("the schedd of " + sd->name() + " was not enabled");
    for (Host* h : startdHosts()) {
        const std::string line = "Marking startd available in machine object for " + h->name();
        if (!waitUntil([&] { return countIn(cm.cmLog(), line) >= 1; }, left()))
            return fail("the startd of " + h->name() + " did not report");
    }
    return true;
}

bool Cluster::up(std::string* why, int timeoutMs) { return create(why) && start(why, timeoutMs); }

void Cluster::down() {
    if (!created_) return;
    // Masters are stopped first and get 20 s to end their daemons; killAll then takes what is
    // left, munged included, on the outsiders too.
    for (auto& h : hosts_)
        if (h->master_ > 0) h->stopMaster(20000);
    for (auto& h : hosts_) h->killAll(10000);
    for (auto& h : outsiders_) h->killAll(10000);
    destroyPrefix(prefix_, options_.base);
    // The pipe is closed after the teardown, so the watchdog meets its end of input once the
    // prefix has been dealt with here.
    if (watchdog_fd_ >= 0) {
        ::close(watchdog_fd_);
        watchdog_fd_ = -1;
    }
    if (watchdog_ > 0) {
        if (reap(watchdog_, 30000) == -1 && ::kill(watchdog_, 0) == 0) {
            ::kill(watchdog_, SIGKILL);
            reap(watchdog_, 5000);
        }
        watchdog_ = -1;
    }
    created_ = false;
}

RunResult Cluster::command(Host& on, const std::string& prog, const std::vector<std::string>& args, RunOptions opts) {
    // Another user cannot reach the build inside a private folder: they run a copy under the test root.
    const bool other = !opts.user.empty() && opts.user != "root";
    std::vector<std::string> argv{other ? program_for_others(prog) : program(prog)};
    argv.insert(argv.end(), args.begin(), args.end());
    return on.run(argv, opts);
}

std::string Cluster::submit(Host& on, const std::string& name, const std::string& text, const std::string& user,
                            std::string* out) {
    const std::string path = work() + "/" + name;
    write_file(path, "#!/bin/sh\n" + text, 0755);
    RunOptions o;
    o.user = user;
    const RunResult r = command(on, "commands/oxsubmit", {path}, o);
    if (out) *out = r.out + r.err;
    if (!r.ok()) return "";
    // The result is the first quoted text of the output: one that holds "h1.5" gives h1.5. Without
    // a quote, open + 1 wraps to 0, so the second search is still valid and the check returns an
    // empty text.
    const size_t open = r.out.find('"');
    const size_t close = r.out.find('"', open + 1);
    return open == std::string::npos || close == std::string::npos ? "" : r.out.substr(open + 1, close - open - 1);
}

bool Cluster::waitUntil(const std::function<bool()>& ok, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int rounds = 0; std::chrono::steady_clock::now() < deadline && rounds < 1000000; ++rounds) {
        if (ok()) return true;
        ::poll(nullptr, 0, 50);
    }
    // One more look after the deadline, so a condition is tested at least once even with a timeout
    // of 0, and one that came true during the last sleep still counts.
    return ok();
}

std::string Cluster::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Cluster::countIn(const std::string& all, const std::string& text) {
    int n = 0;
    // Matches do not overlap, as the search goes on behind the last one. text must not be empty,
    // or the position would not advance.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

int Cluster::reap(pid_t pid, int timeoutMs) {
    // waitpid takes 0 and -1 as wildcards, so an unset pid would collect some other child.
    if (pid <= 0) return -1;
    int status = -1;
    const bool done = waitUntil(
        [&] {
            int st = 0;
            const pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            }
            return r < 0;  // not our child (any more)
        },
        timeoutMs);
    // -1 stands for three things: ended by a signal, still running at the deadline, and not a
    // child of this process. Callers that must know the difference ask kill with signal 0, as
    // stopMaster does.
    return done ? status : -1;
}

std::string Cluster::allLogs() {
    std::string out;
    for (auto& h : hosts_) out += h->allLogs();
    for (auto& h : outsiders_) out += h->allLogs();
    return out;
}

}  // namespace oxcluster
