// The walk over a step's machines, node by node.
#pragma once

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/AttributedList.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "machine/OxAdapter.h"

#include <cstdint>
#include <utility>
#include <vector>

// Calls fn(node, machine, usage) for every machine of every node of the step, in node order, as many
// machines of a node as its list holds (an entry without a machine ends that node's list).
template <class Fn>
void for_each_node_machine(cmStep* step, Fn fn) {
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = step->nodes().list().next(nc); node; node = step->nodes().list().next(nc)) {
        AttributedListBase::cursor_t mc = nullptr;
        for (AttributedAssociation* a = node->machines().list().next(mc); a;
             a = node->machines().list().next(mc)) {
            if (!a->object()) break;
            fn(node, static_cast<cmMachine*>(a->object()), static_cast<NodeMachineUsage*>(a->attribute()));
        }
    }
}

// The windows one network usage of a step takes on one machine of a node: the node's task instances
// there times the usage's instances and windows per instance.
inline int usage_windows(const OxNetworkUsage& u, Node* node, NodeMachineUsage* usage) {
    const int tasks = usage ? node->initiatorCount(*usage) : 0;
    return static_cast<int>(int64_t{u.instances} * u.window_multiplier * tasks);
}

// Whether one of the step's network usages takes adapter windows (mode 0; mode 1 takes none).
inline bool takes_windows(cmStep* step) {
    for (const auto& u : step->networkUsages())
        if (u->mode_flag == 0) return true;
    return false;
}

// Calls fn(switch adapter) for the ready switch adapters of the machine that a usage's windows lie on (and
// are lent or recorded on): every one for network id 0, the first of that network for another id, none
// for an id chosen by network kind.
template <class Fn>
void for_window_adapters(cmMachine* m, const OxNetworkUsage& u, Fn fn) {
    if (u.network_id == OxNetworkUsage::kByKind) return;
    UiLink<OxAdapter>* cur = nullptr;
    for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) {
        if (!a->isType(kAdapterTypeWindows) || !a->ready()) continue;
        auto* sw = static_cast<OxSwitchAdapter*>(a);
        if (u.network_id == 0) {
            fn(sw);
        } else if (static_cast<uint64_t>(sw->networkId()) == u.network_id) {
            fn(sw);
            return;
        }
    }
}

// Calls fn(node, machine, switch adapter, windows) for every machine of every node of the step, every
// network usage of it that takes windows and every adapter those windows lie on (for_window_adapters).
template <class Fn>
void for_each_window_adapter(cmStep* step, Fn fn) {
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        for (const auto& u : step->networkUsages()) {
            if (u->mode_flag == 1) continue;
            const int windows = usage_windows(*u, node, usage);
            for_window_adapters(m, *u, [&](OxSwitchAdapter* sw) { fn(node, m, sw, windows); });
        }
    });
}

// The step's machines, each once in the order first met, with the tasks of every node that names it
// (node initiators times the usage's instances). A machine that two nodes name is charged once.
std::vector<std::pair<cmMachine*, int>> machineTasks(cmStep* step);

// Tells each machine once, in constant time and without allocating once warm: each thread keeps, per
// nesting depth, a stamp per machine number, and every MachineOnce marks with a stamp of its own.
// Detached records (no number) are searched in a short list.
class MachineOnce {
  public:
    MachineOnce();
    ~MachineOnce();
    MachineOnce(const MachineOnce&) = delete;
    MachineOnce& operator=(const MachineOnce&) = delete;

    // True the first time m is asked about.
    bool first(cmMachine* m);

    struct Stamps;  // one thread's table of one depth

  private:
    Stamps* stamps_;
    uint32_t stamp_;
    std::vector<cmMachine*> detached_;
};
