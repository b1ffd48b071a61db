// Node: the node record and its initiator counts.
#include "job/Node.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "job/ContextFactory.h"

namespace {
// Counts the task instances a node runs and keeps the usage counts of its machine list.
// addMachine() raises a count for each placed instance, and compactMachines() later drops the
// entries whose count has come down to 0. The per-machine initiatorCount() multiplies the plain
// count by that same usage count, so its answer follows the placements.
const ContextRegistration<Node> kRegisterNode{kTypeNode};
}  // namespace

const FieldTable& Node::field_table() {
    static const FieldTable table("Node", &Context::field_table(),
                                  {
                                      field<&Node::number_>(kSpecNodeNumber, "NodeNumber").key(),
                                      field<&Node::name_>(kSpecNodeName, "NodeName"),
                                      field<&Node::min_instances_>(kSpecNodeMinInstances, "MinInstances"),
                                      field<&Node::max_instances_>(kSpecNodeMaxInstances, "MaxInstances"),
                                      field<&Node::requirements_>(kSpecNodeRequirements, "Requirements"),
                                      field<&Node::preferences_>(kSpecNodePreferences, "Preferences"),
                                      field<&Node::tasks_>(kSpecNodeTasks, "Tasks"),
                                      field<&Node::resources_>(kSpecNodeResources, "NodeResources"),
                                      field<&Node::machines_>(kSpecNodeMachines, "NodeMachines"),
                                  });
    return table;
}

// Counts come from peers: sums saturate instead of wrapping.
int Node::initiatorCount(int withMaster) const {
    // The sum is capped after each addition, so n never exceeds INT_MAX before the next one and
    // the 64-bit sum cannot overflow: 2147483647 + 5 stays 2147483647.
    int64_t n = 0;
    ContextList<Task>::cursor_t cur = nullptr;
    while (Task* t = tasks_.list().next(cur)) {
        if (t->master_ && !withMaster) continue;
        // Zero and negative instance counts add nothing, so the result is never negative.
        if (t->instances_ > 0) n = std::min<int64_t>(n + t->instances_, INT_MAX);
    }
    return static_cast<int>(n);
}

int Node::initiatorCount(NodeMachineUsage& usage) const {
    // Widened before multiplying: 100000 instances times a count of 30000 is 3000000000, which is
    // then cut to 2147483647. The lower bound matters because a usage count can be negative.
    const int64_t n = int64_t{initiatorCount(0)} * usage.count();
    return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

void Node::addMachine(Context* machine) {
    AttributedAssociation* a = machines_.find(machine);
    if (!a) {
        AttributedListBase::cursor_t cur = nullptr;
        a = machines_.AttributedListBase::insert_last(machine, cur);
    }
    // A new usage record starts at 0, so one increment serves both paths: the first call for a
    // machine gives 1, the second 2.
    if (a && a->attribute()) ++static_cast<NodeMachineUsage*>(a->attribute())->count_;
}

void Node::compactMachines() {
    // Machines are gathered first and removed after the walk, so the cursor never stands on an
    // entry being taken out.
    std::vector<Context*> idle;
    AttributedListBase::cursor_t cur = nullptr;
    for (AttributedAssociation* a = machines_.list().next(cur); a; a = machines_.list().next(cur)) {
        auto* usage = static_cast<NodeMachineUsage*>(a->attribute());
        if (!usage || usage->count() <= 0) idle.push_back(a->object());
    }
    for (Context* m : idle) machines_.AttributedListBase::remove(m);
}
