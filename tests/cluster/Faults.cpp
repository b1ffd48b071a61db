// The fault primitives of the namespace cluster (Faults.h).
#include "cluster/Faults.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace oxcluster {

namespace {

// The table of the drop rules in a host's namespace (the namespace is the harness's, so is the table).
constexpr const char* kTable = "oxfault";
// Bound in milliseconds on each nft and tc command run below, so a hung tool holds a test up for
// 15 seconds at most.
constexpr int kCommandMs = 15000;

// OX_FAULT_SEED is read as decimal; text that is not a number, or a plain 0, parses to 0 and falls
// through to a random seed.
uint64_t fresh_seed() {
    if (const char* s = std::getenv("OX_FAULT_SEED"); s && *s) {
        const uint64_t v = std::strtoull(s, nullptr, 10);
        if (v) return v;
    }
    std::random_device rd;
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // Two draws fill the upper and lower 32 bits and the clock is mixed in. The final | 1 keeps
    // the result from being 0, which the constructor takes as "no seed given".
    return ((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(t)) | 1;
}

std::string text_of(const RunResult& r) { return r.out + r.err + " (status " + std::to_string(r.status) + ")"; }

}  // namespace

// The kernel separates the arguments in cmdline with NUL bytes, so reading up to the first one
// gives argv[0] alone: "/opt/bin/Oxbar_schedd" becomes "Oxbar_schedd".
std::string process_program(pid_t pid) {
    std::ifstream in(std::string("/proc/").append(std::to_string(pid)).append("/cmdline"), std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    const size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

pid_t process_parent(pid_t pid) {
    std::ifstream in(std::string("/proc/").append(std::to_string(pid)).append("/stat"));
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the last ')' ends it.
    const size_t close = all.rfind(')');
    // A process that is gone has no stat file, so the text is empty and the parent is reported as
    // 0.
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

// rng_ is seeded from seed_, which works because the class declares seed_ first and members are
// initialized in that order.
Faults::Faults(Cluster& cluster, uint64_t seed)
    : cluster_(cluster), seed_(seed ? seed : fresh_seed()), rng_(seed_) {
    std::printf("fault seed = %llu (OX_FAULT_SEED=%llu repeats the choices)\n", static_cast<unsigned long long>(seed_),
                static_cast<unsigned long long>(seed_));
    std::fflush(stdout);
}

// Undoing runs commands on the hosts, so the Cluster must outlive this object; the fixture resets
// faults_ before it takes the cluster down.
Faults::~Faults() { undoAll(); }

// Compares addresses, not names: a host of another Cluster is turned down even when it is also
// called h1.
bool Faults::ours(const Host& host) const {
    for (Host* h : cluster_.hosts())
        if (h == &host) return true;
    for (Host* h : cluster_.outsiders())
        if (h == &host) return true;
    return false;
}

pid_t Faults::daemonPid(Host& host, const std::string& program) const {
    if (!ours(host)) return 0;
    const std::vector<pid_t> all = host.pids();
    // The masters are gathered in a pass of their own, so the result does not depend on a master
    // being listed before its daemons.
    std::set<pid_t> masters;
    for (pid_t p : all)
        if (process_program(p) == "Oxbar_master") masters.insert(p);
    for (pid_t p : all)
        if (process_program(p) == program && masters.count(process_parent(p))) return p;
    return 0;
}

pid_t Faults::killDaemon(Host& host, const std::string& program) {
    const pid_t p = daemonPid(host, program);
    // The check on p must come first, because kill with pid 0 would signal the test's own process
    // group.
    if (p <= 0 || ::kill(p, SIGKILL) != 0) return 0;
    std::printf("fault: kill -9 of %s (pid %d) on %s\n", program.c_str(), static_cast<int>(p), host.name().c_str());
    std::fflush(stdout);
    return p;
}

bool Faults::killHost(Host& host) {
    if (!ours(host)) return false;
    // Counted before the kill, for the message only.
    const size_t n = host.pids().size();
    const bool ok = host.killAll(10000);
    std::printf("fault: kill -9 of host %s (%zu processes)%s\n", host.name().c_str(), n, ok ? "" : ", some left");
    std::fflush(stdout);
    return ok;
}

bool Faults::cutOff(Host& host, std::string* why) {
    if (!ours(host)) {
        if (why) *why = host.name() + " is not a host of this cluster";
        return false;
    }
    // One batch from standard input: the table comes whole or not at all. The loopback keeps the host's own
    // daemons talking to one another and to its munged.
    const std::string t = kTable;
    RunOptions o;
    o.timeoutMs = kCommandMs;
    o.input = "add table inet " + t + "\n" +
              "add chain inet " + t + " inbound { type filter hook input priority -10; policy drop; }\n" +
              "add chain inet " + t + " outbound { type filter hook output priority -10; policy drop; }\n" +
              "add rule inet " + t + " inbound iif lo accept\n" +
              "add rule inet " + t + " outbound oif lo accept\n";
    const RunResult r = host.run({"nft", "-f", "-"}, o);
    if (!r.ok()) {
        if (why) *why = "nft on " + host.name() + ": " + text_of(r);
        return false;
    }
    // Recorded only once the rules are in, so undoAll deletes just the tables that were made. The
    // set holds plain pointers and owns nothing.
    cut_.insert(&host);
    std::printf("fault: %s cut off\n", host.name().c_str());
    std::fflush(stdout);
    return true;
}

bool Faults::rejoin(Host& host, std::string* why) {
    if (!ours(host)) return false;
    RunOptions o;
    o.timeoutMs = kCommandMs;
    // Deleting the table takes its chains and rules with it. On a host that was not cut off nft
    // finds no table, and the call returns false.
    const RunResult r = host.run({"nft", "delete", "table", "inet", kTable}, o);
    if (!r.ok()) {
        if (why) *why = "nft on " + host.name() + ": " + text_of(r);
        return false;
    }
    cut_.erase(&host);
    std::printf("fault: %s rejoined\n", host.name().c_str());
    std::fflush(stdout);
    return true;
}

bool Faults::delay(Host& host, int ms, std::string* why) {
    if (!ours(host)) {
        if (why) *why = host.name() + " is not a host of this cluster";
        return false;
    }
    RunOptions o;
    o.timeoutMs = kCommandMs;
    // With replace, a second call sets a new delay instead of failing or adding up: 50 and then
    // 200 leaves 200 ms.
    const RunResult r = host.run(
        {"tc", "qdisc", "replace", "dev", host.interface(), "root", "netem", "delay", std::to_string(ms) + "ms"}, o);
    if (!r.ok()) {
        if (why) *why = "tc netem on " + host.name() + ": " + text_of(r);
        return false;
    }
    delayed_.insert(&host);
    std::printf("fault: %s's link delayed by %d ms\n", host.name().c_str(), ms);
    std::fflush(stdout);
    return true;
}

bool Faults::undelay(Host& host) {
    if (!ours(host)) return false;
    RunOptions o;
    o.timeoutMs = kCommandMs;
    delayed_.erase(&host);
    return host.run({"tc", "qdisc", "del", "dev", host.interface(), "root"}, o).ok();
}

int64_t Faults::randomMs(int64_t loMs, int64_t hiMs) {
    // An empty or reversed range gives loMs without a draw, as the distribution needs its bounds
    // in order.
    if (hiMs <= loMs) return loMs;
    return std::uniform_int_distribution<int64_t>(loMs, hiMs)(rng_);
}

// For n = 3 the result is 0, 1 or 2. With n = 0 the bound n - 1 would wrap around, so 0 comes
// back, which is no valid index into an empty list.
size_t Faults::pick(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

void Faults::undoAll() {
    // Loops over a copy because rejoin erases the host from cut_, which would invalidate the
    // iterator in use. A host whose rejoin fails is dropped by the clear, so a second undoAll
    // finds nothing to do.
    for (Host* h : std::set<Host*>(cut_)) rejoin(*h);
    cut_.clear();
    for (Host* h : std::set<Host*>(delayed_)) undelay(*h);
    delayed_.clear();
}

}  // namespace oxcluster
