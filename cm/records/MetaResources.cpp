// The offer a LOCAL makes of its solution for a scale-across step, the cut of the solution to its share,
// and the printable form of a share.
#include "cm/records/MetaResources.h"

#include <algorithm>
#include <vector>

#include "cm/records/Solution.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

constexpr const char kCreateMap[] = "static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)";
// The reference a part holds on each machine allocation (TaskNodeAllocation's own tag).
constexpr const char kPartTag[] = "virtual TaskNodeAllocation::~TaskNodeAllocation()";
constexpr const char kNoHostLists[] = "SHOULD NOT COME HERE in 14Q: phase 1 scale across support\n";

// The step names its hosts or gives a task geometry: a share cannot say which hosts or task rows it means.
bool unsupported(cmStep* step) {
    const bool geometry = step->taskGeometryOrder().size() > 0 || !step->task_geometry_.empty();
    return !step->host_list.empty() || geometry;
}

int blocking_of(cmStep* step) {
    return step->stepVars() ? step->stepVars()->blocking_ : 0;
}

const char* machine_name(const Machine_Allocation* a) {
    return a && a->machine() ? a->machine()->name().c_str() : "";
}

// The parts of an allocation in list order, up to the first element that is not a part.
std::vector<TaskNodeAllocation*> parts_of(MetaResourceAllocation& a) {
    std::vector<TaskNodeAllocation*> parts;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    for (TaskAllocation* t = a._task_allocations.list().next(cur); t; t = a._task_allocations.list().next(cur)) {
        auto* p = dynamic_cast<TaskNodeAllocation*>(t);
        if (!p) break;
        parts.push_back(p);
    }
    return parts;
}

}  // namespace

MetaResourceAllocation* MetaResources::createMap(cmStep* step, Accumulator* solution) {
    if (!step || !solution) return nullptr;
    // The step came from the MAIN: refusing it must not end this daemon.
    if (unsupported(step)) {
        dprintfx(D_ALWAYS, "SA: %s: %s", step->id().c_str(), kNoHostLists);
        return nullptr;
    }
    auto* offer = new MetaResourceAllocation();
    if (OxMCluster* own = local_mcluster(kCreateMap)) {
        offer->_cluster_name = own->name();
        own->rel_ref(kCreateMap);
    }
    const std::vector<Node*> nodes = step_nodes(step);
    const bool byBlocks = blocking_of(step) != 0;
    const int entries = std::min<int>(static_cast<int>(nodes.size()), solution->count());
    for (int n = 0; n < entries; ++n) {
        UiList<Machine_Allocation>& run = solution->runList(n);
        UiLink<Machine_Allocation>* cur = nullptr;
        for (Machine_Allocation* m = run.next(cur); m; m = run.next(cur)) {
            const int t = byBlocks ? m->num_tasks : nodes[n]->initiatorCount(0);
            dprintfx(D_PRIO, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", kCreateMap, n, machine_name(m), t);
            TaskNodeAllocation* part = nullptr;
            for (TaskNodeAllocation* p : parts_of(*offer))
                if (p->_tasks_per_node == t) {
                    part = p;
                    break;
                }
            if (!part) {
                part = new TaskNodeAllocation();
                part->_tasks_per_node = t;
                part->_node_set_id = t;
                offer->_task_allocations.insert_last(part);
            }
            part->addMachineAllocation(m);
            ++part->_node_count;
        }
    }
    solution->setMetaResourceAllocation(offer);
    return offer;
}

Accumulator* MetaResources::trim(MetaResourceAllocation& share, cmStep* step, Accumulator* offered) {
    if (!step || !offered) return nullptr;
    if (unsupported(step)) {
        dprintfx(D_ALWAYS, "SA: %s: %s", step->id().c_str(), kNoHostLists);
        return nullptr;
    }
    MetaResourceAllocation* offer = offered->metaResourceAllocation();
    if (!offer) {
        dprintfx(D_ALWAYS, "SA: %s: the solution kept for the step carries no offer; nothing is assigned.\n",
                 step->id().c_str());
        return nullptr;
    }
    const std::vector<Node*> nodes = step_nodes(step);
    // Sized as node selection sizes a solution of the step: one entry per node requirement.
    auto* cut = new Accumulator(std::max<int>(1, static_cast<int>(nodes.size())));
    cut->get_ref("trim");
    cut->fabric = offered->fabric;
    cut->setTaskCount(0);
    const bool byBlocks = blocking_of(step) != 0;
    const int firstTasks = nodes.empty() ? 0 : nodes[0]->initiatorCount(0);
    std::vector<TaskNodeAllocation*> offered_parts = parts_of(*offer);
    for (TaskNodeAllocation* p : parts_of(share)) {
        TaskNodeAllocation* q = nullptr;
        for (TaskNodeAllocation* o : offered_parts)
            if (o->_node_set_id == p->_node_set_id) {
                q = o;
                break;
            }
        if (!q) {
            dprintfx(D_PRIO, "SA: CONFUSED! We did not find required node_set_id!\n");
            continue;
        }
        const int has = static_cast<int>(q->machineAllocations().size());
        if (has < p->_node_count) {
            dprintfx(D_PRIO, "SA: CONFUSED! We did not find sufficient machine for node set id[%d], req[%d], has[%d]!\n",
                     p->_node_set_id, p->_node_count, has);
            continue;
        }
        // Without a blocking factor a machine runs what its node requirement gives a node: the first
        // requirement's tasks per node send it to the first entry, any other to the second.
        const int entry = byBlocks || p->_tasks_per_node == firstTasks ? 0 : 1;
        if (entry >= cut->count()) {
            dprintfx(D_ALWAYS,
                     "SA: %s: the share's part of node set id %d asks %d tasks per node, which no node requirement "
                     "of the step has; it is not assigned.\n",
                     step->id().c_str(), p->_node_set_id, p->_tasks_per_node);
            continue;
        }
        for (int i = 0; i < p->_node_count; ++i) {
            auto* m = static_cast<Machine_Allocation*>(q->takeFirstMachineAllocation());
            dprintfx(D_PRIO, "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n", machine_name(m),
                     p->_node_set_id);
            if (byBlocks) m->num_tasks = p->_tasks_per_node;
            cut->addRunAllocation(entry, m);
            m->rel_ref(kPartTag);  // the offer's reference, now the run list's
            cut->incrementTaskCount(m->num_tasks);
        }
    }
    cut->setMetaResourceAllocation(&share);
    return cut;
}

string& MetaResources::format(MetaResourceAllocation& allocation, string& out, string& prefix) {
    const string p = prefix;
    out = p;
    out += ">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n";
    out += p;
    out += "Cluster Name          = ";
    out += allocation._cluster_name;
    out += "\n";
    out += p;
    out += "Start time            = ";
    out += allocation._start_time_delta;
    out += "\n";
    out += p;
    out += "Index start time      = ";
    out += allocation._index_start_time_delta;
    out += "\n";
    prefix += "\t>>>";
    const string& q = prefix;
    for (TaskNodeAllocation* part : parts_of(allocation)) {
        out += q;
        out += "NodeSetId    = ";
        out += part->_node_set_id;
        out += "\n";
        out += q;
        out += "TasksPerNode = ";
        out += part->_tasks_per_node;
        out += "\n";
        out += q;
        out += "NodeCount    = ";
        out += part->_node_count;
        out += "\n";
        int i = 0;
        for (RefCounted* r : part->machineAllocations()) {
            out += "\t";
            out += q;
            out += ">> [";
            out += ++i;
            out += "] \"";
            out += machine_name(static_cast<Machine_Allocation*>(r));
            out += "\" <<\n";
        }
        out += "\n";
    }
    return out;
}
