// NodeMachineUsage: how a node uses one of its machines (the attribute of a node's machine list).
#pragma once

#include <utility>
#include <vector>

#include "job/Context.h"
#include "job/ModelTypes.h"
#include "util/BitArray.h"
#include "util/Vector.h"

class NodeMachineUsage : public Context {
    OX_FIELDS(NodeMachineUsage)

    NodeMachineUsage() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeNodeMachineUsage); }

    int count() const { return count_; }

    // The cpus of each task instance on the machine, as the affinity placement chose them (none without
    // one); the central manager's processor books hold them while the step runs.
    const std::vector<BitArray>& cpus() const { return cpus_; }
    // Records the placement's cpus, replacing what was recorded; unassign forgets them.
    void assignAffinityUsages(std::vector<BitArray> cpus) { cpus_ = std::move(cpus); }
    void unassignAffinityUsages() { cpus_.clear(); }

    int count_ = 0;  // machine instances of the node placed on the machine
    string vip_;     // the virtual IP address the node's tasks use on the machine, when any
    // The machine's primary-adapter texts of a checkpointable parallel step (the central manager's; not
    // routed).
    string primary_adapter_;
    string secondary_adapter_;

  private:
    // Routed as the cpu numbers of each instance in turn, each followed by -1; a number outside 0 to
    // kMaxCpu - 1 is dropped.
    static constexpr int kMaxCpu = 1 << 16;
    Vector<int> routedCpus() const;
    void receiveCpus(const Vector<int>& cpus);

    std::vector<BitArray> cpus_;
};
