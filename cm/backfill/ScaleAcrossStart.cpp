// On the MAIN: sending each cluster of a split its share of a scale-across step, and the step's main node
// (the central manager's own machine), which the MAIN itself starts.
#include <algorithm>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/MetaExchange.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/records/MetaResources.h"
#include "cm/records/Solution.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/StepSplit.h"
#include "job/Node.h"
#include "log/Log.h"
#include "net/OxNetProcess.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kErrorFlag = 1;
constexpr uint64_t kExchangeFlag = 0x20000;
constexpr uint64_t kShareFlag = 0x120000;

constexpr char kAssignTag[] =
    "void MetaScheduler::assign_and_start_step_main(cmStep*, ContextList<MetaResourceAllocation>&, int)";
constexpr char kMainNodeTag[] = "void MetaScheduler::assign_step_main_node(cmStep*)";

// The central manager's own machine record, or null outside a daemon.
cmMachine* own_machine() {
    OxNetProcess* p = OxNetProcess::theOxNetProcess;
    return p ? dynamic_cast<cmMachine*>(p->localMachine()) : nullptr;
}

// The arrival entry of the share's cluster, or null.
StepCluster* entry_of(ScaleAcrossClusterStates& arrival, const string& cluster) {
    for (const auto& e : arrival.entries())
        if (e->cluster() && e->cluster()->name() == cluster) return e.get();
    return nullptr;
}

// One share to send: its allocation and the arrival entry of its cluster.
struct Share {
    MetaResourceAllocation* allocation;
    OxMCluster* cluster;
};

}  // namespace

bool MetaScheduler::assign_and_start_step_main(cmStep* step, Offers& allocations, int start_delta) {
    ScaleAcrossStepData* data = step->getScaleAcross();
    const bool now = start_delta == 0;

    // The shares and their clusters, found under the step's scale-across lock. A share whose cluster the
    // step never arrived at is passed over.
    std::vector<Share> shares;
    data->lock().p();
    Offers::cursor_t cur = nullptr;
    for (MetaResourceAllocation* a = allocations.list().next(cur); a; a = allocations.list().next(cur)) {
        StepCluster* e = entry_of(data->_arrival_states, a->_cluster_name);
        if (!e) {
            dprintfx(
                kErrorFlag,
                "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s in step_clusters\n",
                a->_cluster_name.c_str());
            continue;
        }
        shares.push_back({a, e->cluster()});
    }
    // A start now is all or nothing: a share that cannot leave would start the step short, with tasks
    // that never run. Such a cluster is named, as the distribution names it, and nothing is sent.
    if (now) {
        for (const Share& s : shares) {
            if (s.cluster->flagIsSet(OxMCluster::kUp) && s.cluster->flagIsSet(OxMCluster::kContact)) continue;
            string reason = "Cluster ";
            reason += s.cluster->name();
            reason +=
                s.cluster->flagIsSet(OxMCluster::kUp) ? ": CM contact is unknown.\n" : ": cluster is down\n";
            dprintfx(kErrorFlag, "SA: %s: step %s is not started. %s", kAssignTag, step->id().c_str(),
                     reason.c_str());
            data->lock().v();
            SchedulingReasons::addReason(reason);
            return false;
        }
    }
    data->lock().v();

    if (now) step->dispatched(static_cast<int64_t>(virtual_spaces()->getTimeAtVirtualSpace(0)));

    auto* start = new MetaOrderStartStep();
    start->_dispatch_time = step->dispatch_time_;
    auto* startWrapper = new MetaOrderForScheduling();
    startWrapper->get_ref(kAssignTag);
    startWrapper->_step_id = step->id();
    startWrapper->setMetaData(start);

    MetaExchange* exchange = MetaExchange::the();
    int totalNodes = 0;
    int totalTasks = 0;
    data->lock().p();
    if (now) {
        for (const auto& e : data->_arrival_states.entries())
            data->_arrival_states.state(e->cluster(), ScaleAcross::NOT_SENT);
        // The clusters of this start only: a step started again after a vacate runs on its new split.
        data->_assigned_clusters.clear();
    }
    for (const Share& s : shares) {
        MetaResourceAllocation* a = s.allocation;
        const int nodes = a->getNodeCount();
        const int tasks = a->computeTotalTasks();
        totalNodes += nodes;
        totalTasks += tasks;
        a->_start_time_delta = start_delta;

        auto* assign = new MetaOrderAssignResources();
        assign->setAllocation(a);
        auto* wrapper = new MetaOrderForScheduling();
        wrapper->get_ref(kAssignTag);
        wrapper->_step_id = step->id();
        wrapper->setMetaData(assign);
        std::vector<MetaData*> messages{wrapper};
        if (now) {
            data->_assigned_clusters.push_back(a->_cluster_name);
            data->_arrival_states.state(s.cluster, ScaleAcross::RECEIVED);
            messages.push_back(startWrapper);
        }
        // Contact was there a moment ago; a queue that refuses now leaves this share unsent, and the
        // home schedd's bound on the shares of a start vacates the step.
        if (!exchange || !exchange->sendMeta(s.cluster, messages))
            dprintfx(kErrorFlag, "SA: %s: MetaCmd to cluster %s could not be queued.\n", kAssignTag,
                     a->_cluster_name.c_str());
        wrapper->rel_ref(kAssignTag);
        dprintfx(kExchangeFlag,
                 "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster %s, "
                 "tasks/nodes [%d/%d], start_time_delta %d\n",
                 a->_cluster_name.c_str(), tasks, nodes, start_delta);
        if (dprintf_flag_is_set(kShareFlag)) {
            string text;
            string prefix("\t>>");
            MetaResources::format(*a, text, prefix);
            dprintfx(kShareFlag, "%s:\nResource Allocation is\n%s\n", kAssignTag, text.c_str());
        }
    }
    data->lock().v();
    startWrapper->rel_ref(kAssignTag);

    data->_total_nodes = totalNodes;
    data->_total_tasks = totalTasks;
    if (now) {
        dprintfx(kExchangeFlag, "SA: start order for step %s queued to %d clusters at %lld ms\n",
                 step->id().c_str(), static_cast<int>(shares.size()),
                 static_cast<long long>(Clock::get().now_ms()));
        assign_step_main_node(step);
        JobStartPreemptCollection::theInstance().addStartingCMStep(step);
    }
    return true;
}

void MetaScheduler::assign_step_main_node(cmStep* step) {
    const int nodes = std::max(1, step->nodes().count());
    auto* acc = new Accumulator(nodes);
    acc->get_ref(kMainNodeTag);
    if (cmMachine* self = own_machine()) {
        auto* alloc = new Machine_Allocation(self);
        alloc->get_ref(kMainNodeTag);
        acc->addRunAllocation(0, alloc);
        alloc->rel_ref(kMainNodeTag);
    }
    step->lock().promote();
    if (auto* hard = dynamic_cast<Hard*>(Scheduler::current())) hard->virtual_assign_single_step(step, acc);
    step->setAccForJobStart(acc);
    step->refreshMachineList();
    step->lock().demote();
    acc->rel_ref(kMainNodeTag);
}

void MetaScheduler::reassign_step_main_node(cmStep* step) {
    ContextList<Node>::cursor_t cur = nullptr;
    Node* first = step->nodes().list().next(cur);
    if (first) {
        if (cmMachine* self = own_machine()) first->addMachine(self);
    }
    step->refreshMachineList();
}
