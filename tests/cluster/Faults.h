// Faults for the namespace cluster (Cluster.h): kill -9 of one daemon or of a whole host, a host cut off from
// the bridge and rejoined (nftables drop rules inside its own namespace), a delayed link (tc netem, where the
// kernel has it). A Faults object acts only on the hosts of its cluster, bounds every command and loop in
// count and time, and takes its rules out again when it goes; the kills are not undone (a test restarts what
// it needs, and the cluster's teardown ends the rest).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cluster/Cluster.h"

namespace oxcluster {

class Faults {
public:
    // seed: the random moments and choices; 0 takes OX_FAULT_SEED or, without it, a fresh one. The seed is
    // printed either way, so that a failed run can be repeated.
    explicit Faults(Cluster& cluster, uint64_t seed = 0);
    ~Faults();
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

    uint64_t seed() const { return seed_; }

    // ---- kills (SIGKILL) ----
    // The pid of a daemon the host's master started (program: "Oxbar_negotiator", "Oxbar_schedd",
    // "Oxbar_startd"), or 0: the process of that program in the host whose parent is its master (a starter is
    // the startd's own child under the same program name and never counts).
    pid_t daemonPid(Host& host, const std::string& program) const;
    // kill -9 of that daemon; its pid, or 0 when it does not run.
    pid_t killDaemon(Host& host, const std::string& program);
    // kill -9 of every process of the host (master, daemons, starters, jobs, munged), repeated until none is
    // left; false when some still lived after the bound.
    bool killHost(Host& host);

    // ---- the network ----
    // Drops every packet into and out of the host except on its loopback, so that its daemons go on and
    // only the network is gone; true once the rules are in.
    bool cutOff(Host& host, std::string* why = nullptr);
    // Takes the drop rules out again.
    bool rejoin(Host& host, std::string* why = nullptr);
    // Delays every packet leaving the host's interface by ms (netem); false with *why when the kernel has
    // no netem (the caller skips).
    bool delay(Host& host, int ms, std::string* why = nullptr);
    bool undelay(Host& host);

    // ---- random moments and choices, from the seed ----
    int64_t randomMs(int64_t loMs, int64_t hiMs);  // in [loMs, hiMs]
    size_t pick(size_t n);                          // in [0, n)

    // Takes out every rule still in (cut-offs, delays); the destructor runs it too.
    void undoAll();

private:
    bool ours(const Host& host) const;

    Cluster& cluster_;
    uint64_t seed_;
    std::mt19937_64 rng_;
    std::set<Host*> cut_;
    std::set<Host*> delayed_;
};

// The program name of a pid (the base name of its argv[0]; "" once it is gone) and its parent's pid.
std::string process_program(pid_t pid);
pid_t process_parent(pid_t pid);

}  // namespace oxcluster
