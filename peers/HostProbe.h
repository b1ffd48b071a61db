// What a startd measures of its host: processors and their topology, memory, swap, load, disks, adapter.
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

// One processor core: its cpus (SMT threads).
struct ProbedCore {
    int id = 0;
    std::vector<int> cpus;
};

// One multi-chip module (a NUMA node, or a package when the host has no NUMA nodes): its cpus.
struct ProbedModule {
    int id = 0;
    std::vector<int> cpus;
};

struct HostFacts {
    string arch;          // uname machine
    string opsys;         // uname system name
    int cpus = 0;         // cpus online
    int64_t memoryMb = 0;      // MemTotal
    int64_t freeMemoryMb = 0;  // MemAvailable (MemFree when the kernel has no MemAvailable)
    int64_t swapKb = 0;        // SwapFree
    double load = 0.0;         // the one-minute load average
    int64_t diskKb = 0;        // free space of EXECUTE for unprivileged users
    int64_t tmpKb = 0;         // free space of /tmp
    int smt = 2;               // 0 off, 1 on, 2 not supported
    std::vector<ProbedCore> cores;
    std::vector<ProbedModule> modules;
    string interfaceName;     // the adapter: a named interface, else the first one up that is not loopback
    string interfaceAddress;  // its IPv4 address, empty when it has none
};

// Reads the host through files under root ("" for the live system; tests give a folder laid out like /proc
// and /sys). Values that cannot be read stay at their defaults; the cpu count falls back to the cores found
// or to 1.
class HostProbe {
public:
    explicit HostProbe(string root = "") : root_(std::move(root)) {}

    // executeDir: the folder whose free space is the disk; interfaceName: the adapter's interface ("" to
    // choose one).
    HostFacts probe(const string& executeDir, const string& interfaceName) const;

    // Parts, public for the tests.
    // "0-3,8,10-11" into the numbers; false on a malformed list (out is then empty).
    static bool parseCpuList(const string& text, std::vector<int>* out);
    void readMemory(HostFacts* f) const;
    void readLoad(HostFacts* f) const;
    void readTopology(HostFacts* f) const;
    static void readInterface(const string& wanted, HostFacts* f);
    static int64_t freeKb(const string& dir);

private:
    string path(const char* p) const { return root_ + p; }
    // The first line of a file, trimmed; false when it cannot be read.
    bool readLine(const string& file, string* out) const;

    string root_;
};
