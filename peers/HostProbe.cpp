// The startd's measurements of its host, from /proc, /sys, uname, statvfs and the interface list.
#include "peers/HostProbe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

// Bounds on what a topology file may claim, so a bad file cannot make the startd build huge books.
constexpr int kMaxCpu = 1 << 16;
constexpr int kMaxCpuDirs = 1 << 16;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The whole text must be a number: "12x" and "" fail. On failure *out keeps its value, which
// readTopology relies on for its defaults. A number too large for a long saturates and passes
// here; the range check in parseCpuList refuses it.
bool parse_int(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (!end || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

// An empty file fails, while a blank first line succeeds with empty text. On failure *out is left
// untouched.
bool HostProbe::readLine(const string& file, string* out) const {
    std::ifstream in(file.c_str());
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    *out = trim(line).c_str();
    return true;
}

// Each part between commas is a number or a range, so "8,0-2,2" gives 0, 1, 2, 8. The result is
// sorted and free of duplicates, which the binary search in readTopology needs. Blank text is a
// valid empty list.
bool HostProbe::parseCpuList(const string& text, std::vector<int>* out) {
    out->clear();
    std::string all = trim(text.c_str());
    if (all.empty()) return true;
    size_t at = 0;
    // The loop also runs when at equals the size, so the empty part after a trailing comma is seen
    // and "0-3," is refused.
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string part = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = part.find('-');
        long lo = 0, hi = 0;
        bool ok = dash == std::string::npos ? parse_int(part, &lo) && (hi = lo, true)
                                            : parse_int(part.substr(0, dash), &lo) &&
                                                  parse_int(part.substr(dash + 1), &hi);
        // Tested before the range is expanded, so "0-999999999" is refused without filling the
        // vector.
        if (!ok || lo < 0 || hi < lo || hi >= kMaxCpu) {
            out->clear();
            return false;
        }
        for (long c = lo; c <= hi; ++c) out->push_back(static_cast<int>(c));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return true;
}

// The choice between MemAvailable and MemFree waits until the whole file is read, so the order of
// its lines does not matter. -1 marks a line not seen, which keeps a real 0 distinct. 16384000 kB
// gives 16000 MB.
void HostProbe::readMemory(HostFacts* f) const {
    std::ifstream in(path("/proc/meminfo").c_str());
    std::string line;
    int64_t mem_free = -1, available = -1;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const int64_t kb = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
        if (key == "MemTotal") f->memoryMb = kb / 1024;
        else if (key == "MemFree") mem_free = kb;
        else if (key == "MemAvailable") available = kb;
        else if (key == "SwapFree") f->swapKb = kb;
    }
    if (available >= 0) f->freeMemoryMb = available / 1024;
    else if (mem_free >= 0) f->freeMemoryMb = mem_free / 1024;
}

void HostProbe::readLoad(HostFacts* f) const {
    string line;
    if (!readLine(path("/proc/loadavg"), &line)) return;
    // strtod stops at the first blank, so "0.42 0.30 0.25 1/200 99" gives 0.42.
    f->load = std::strtod(line.c_str(), nullptr);
    if (f->load < 0) f->load = 0;
}

// Everything here derives from the online cpus. With cpus 0-3 in one package and core ids 0, 1, 0,
// 1, the cores are {0,2} and {1,3}, numbered 0 and 1. An unreadable online list leaves cpus at 0,
// which makes probe build its fallback.
void HostProbe::readTopology(HostFacts* f) const {
    const string cpu_dir = path("/sys/devices/system/cpu");
    string text;
    std::vector<int> online;
    if (!readLine(cpu_dir + "/online", &text) || !parseCpuList(text, &online)) online.clear();

    // Cores by (package, core id), in the order of their first cpu.
    std::map<std::pair<long, long>, std::vector<int>> cores;
    std::map<long, std::vector<int>> packages;
    for (int cpu : online) {
        if (cpu >= kMaxCpuDirs) break;
        const string topo = cpu_dir + string::format("/cpu%d/topology", cpu);
        // A cpu without topology files counts as a core of its own in package 0. The package is
        // part of the key because core ids can repeat from one package to the next.
        long core = cpu, package = 0;
        string v;
        if (readLine(topo + "/core_id", &v)) parse_int(v.c_str(), &core);
        if (readLine(topo + "/physical_package_id", &v)) parse_int(v.c_str(), &package);
        cores[{package, core}].push_back(cpu);
        packages[package].push_back(cpu);
    }
    std::vector<ProbedCore> by_first;
    for (auto& [key, cpus] : cores) by_first.push_back(ProbedCore{0, cpus});
    std::sort(by_first.begin(), by_first.end(),
              [](const ProbedCore& a, const ProbedCore& b) { return a.cpus.front() < b.cpus.front(); });
    for (size_t i = 0; i < by_first.size(); ++i) by_first[i].id = static_cast<int>(i);
    f->cores = std::move(by_first);

    // Modules: the NUMA nodes that hold online cpus, else the packages.
    f->modules.clear();
    const string node_dir = path("/sys/devices/system/node");
    string nodes_text;
    std::vector<int> nodes;
    if (readLine(node_dir + "/online", &nodes_text) && parseCpuList(nodes_text, &nodes)) {
        for (int node : nodes) {
            std::vector<int> cpus, kept;
            if (!readLine(node_dir + string::format("/node%d/cpulist", node), &text) || !parseCpuList(text, &cpus))
                continue;
            for (int c : cpus)
                if (std::binary_search(online.begin(), online.end(), c)) kept.push_back(c);
            // A node with memory but no online cpus makes no module.
            if (!kept.empty()) f->modules.push_back(ProbedModule{node, kept});
        }
    }
    if (f->modules.empty())
        for (auto& [package, cpus] : packages) f->modules.push_back(ProbedModule{static_cast<int>(package), cpus});

    // Judged from the cores, for when smt/control is missing or holds something other than on, off
    // or forceoff.
    bool threads = false;
    for (const ProbedCore& c : f->cores) threads = threads || c.cpus.size() > 1;
    string smt;
    if (readLine(cpu_dir + "/smt/control", &smt)) {
        if (smt == "on") f->smt = 1;
        else if (smt == "off" || smt == "forceoff") f->smt = 0;
        else f->smt = threads ? 1 : 2;
    } else {
        f->smt = threads ? 1 : 2;
    }
    f->cpus = static_cast<int>(online.size());
}

// getifaddrs gives an entry per address, so one interface can appear several times. The first
// match fixes chosen, and later entries of that name can still supply the IPv4 address. A wanted
// interface is taken even when it is down; if it is absent, its name is reported with an empty
// address.
void HostProbe::readInterface(const string& wanted, HostFacts* f) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    string chosen;
    string address;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        const bool named = !wanted.empty() && wanted == a->ifa_name;
        const bool candidate = wanted.empty() && (a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK);
        if (!named && !candidate) continue;
        if (!chosen.empty() && chosen != a->ifa_name) continue;
        chosen = a->ifa_name;
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && address.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
        }
    }
    ::freeifaddrs(list);
    // A host with nothing but loopback reports loopback.
    f->interfaceName = chosen.empty() ? (wanted.empty() ? string("lo") : wanted) : chosen;
    f->interfaceAddress = chosen.empty() && wanted.empty() ? string("127.0.0.1") : address;
}

int64_t HostProbe::freeKb(const string& dir) {
    struct statvfs st;
    if (dir.empty() || ::statvfs(dir.c_str(), &st) != 0) return 0;
    // The product comes before the division: 10 fragments of 512 bytes make 5 kB, while 512 / 1024
    // alone would be 0.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) / 1024;
}

// Only the /proc and /sys reads go through root_; uname, disk space and interfaces describe the
// live host.
HostFacts HostProbe::probe(const string& executeDir, const string& interfaceName) const {
    HostFacts f;
    utsname u;
    if (::uname(&u) == 0) {
        f.arch = u.machine;
        f.opsys = u.sysname;
    }
    readMemory(&f);
    readLoad(&f);
    readTopology(&f);
    if (f.cpus <= 0) {
        // Without the topology files every cpu is a core of its own, all on one module.
        long n = root_.empty() ? ::sysconf(_SC_NPROCESSORS_ONLN) : 1;
        // sysconf returns -1 on error. With root_ set the live host is not asked, and the count is
        // 1.
        if (n < 1) n = 1;
        if (n > kMaxCpu) n = kMaxCpu;
        f.cpus = static_cast<int>(n);
        // Cores and modules are rebuilt together so that they name the same cpus: a count of 2
        // gives cores {0} and {1} and one module {0,1}.
        f.cores.clear();
        ProbedModule all{0, {}};
        for (int c = 0; c < f.cpus; ++c) {
            f.cores.push_back(ProbedCore{c, {c}});
            all.cpus.push_back(c);
        }
        f.modules.assign(1, all);
    }
    f.diskKb = freeKb(executeDir);
    f.tmpKb = freeKb("/tmp");
    readInterface(interfaceName, &f);
    return f;
}
