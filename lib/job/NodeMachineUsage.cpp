// NodeMachineUsage: the node's usage record of one machine.
#include "job/NodeMachineUsage.h"

#include "job/ContextFactory.h"

namespace {
// Carries a node's use of one machine between peers, flattening the cpu sets of the task instances
// into one list of ints and rebuilding them on receipt. routedCpus() and receiveCpus() must agree
// on the -1 that ends each instance.
const ContextRegistration<NodeMachineUsage> kRegisterNodeMachineUsage{kTypeNodeMachineUsage};
}  // namespace

const FieldTable& NodeMachineUsage::field_table() {
    static const FieldTable table(
        "NodeMachineUsage", &Context::field_table(),
        {
            field<&NodeMachineUsage::count_>(kSpecNodeMachineUsageCount, "UsageCount"),
            field<&NodeMachineUsage::vip_>(kSpecNodeMachineUsageVip, "Vip"),
            accessor<&NodeMachineUsage::routedCpus, &NodeMachineUsage::receiveCpus>(kSpecNodeMachineUsageCpus,
                                                                                    "UsageCpus"),
        });
    return table;
}

Vector<int> NodeMachineUsage::routedCpus() const {
    Vector<int> out;
    for (const BitArray& task : cpus_) {
        for (int c = 0; c < task.size(); ++c)
            if (task[c]) out.insert(c);
        // Written for an instance without cpus too, so positions survive: {0,2}, {}, {5} becomes
        // 0, 2, -1, -1, 5, -1.
        out.insert(-1);
    }
    return out;
}

void NodeMachineUsage::receiveCpus(const Vector<int>& cpus) {
    cpus_.clear();
    BitArray task;
    bool open = false;
    for (int i = 0; i < cpus.size(); ++i) {
        const int c = cpus[i];
        if (c == -1) {
            cpus_.push_back(task);
            task = BitArray();
            open = false;
            continue;
        }
        // Checked before the resize, so a received number can never grow the array past kMaxCpu
        // bits.
        if (c < 0 || c >= kMaxCpu) continue;
        if (c >= task.size()) task.resize(c + 1);
        task += c;
        open = true;
    }
    // Keeps a last instance that lacks its closing -1, but only if at least one of its numbers was
    // accepted.
    if (open) cpus_.push_back(task);
}
