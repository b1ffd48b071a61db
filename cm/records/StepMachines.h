// The walk over a step's machines, node by node.
#pragma once

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/AttributedList.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"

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
