// The walk over a step's machines, node by node.
#pragma once

#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "job/AttributedList.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"

#include <unordered_set>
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

// Tells each machine once. Most steps name a few machines: those are searched in place, and only a step
// naming many of them pays for a hash set.
class MachineOnce {
  public:
    // True the first time m is asked about.
    bool first(cmMachine* m) {
        if (!many_.empty()) return many_.insert(m).second;
        for (int i = 0; i < count_; ++i)
            if (few_[i] == m) return false;
        if (count_ < kFew) {
            few_[count_++] = m;
            return true;
        }
        many_.insert(few_, few_ + count_);
        return many_.insert(m).second;
    }

  private:
    static constexpr int kFew = 32;
    cmMachine* few_[kFew];
    int count_ = 0;
    std::unordered_set<cmMachine*> many_;
};
