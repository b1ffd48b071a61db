#include "cm/backfill/TlStartRoad.h"

#include <functional>
#include <sstream>

#include "cm/backfill/BackfillHost.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/TlFlags.h"
#include "cm/torusline/cmTorusline.h"
#include "config/OxConfig.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"

namespace {

constexpr const char* kStartWho = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
constexpr const char* kEndWho = "StartingCMStepContainer* JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)";

cmTlPartitionManager* partitionManager() {
    BackfillHost* host = BackfillHost::the();
    return host ? host->tlPartitionManager() : nullptr;
}

std::vector<string> userList(const StepVars* v) {
    std::vector<string> out;
    if (!v) return out;
    std::istringstream in(v->tl_user_list_.c_str());
    for (std::string u; in >> u;)
        if (u != "ALL") out.push_back(string(u.c_str()));
    return out;
}

// The step's write lock around a change of the step (the caller holds it as read_to_promote).
void promoted(cmStep* step, const std::function<void()>& change) {
    const bool up = step->lock().promote() == 0;
    change();
    if (up) step->lock().demote();
}

enum Failure { kNone, kUser, kDefine, kBoot };

}  // namespace

bool tlStartRoad(cmStep* step) {
    cmTlPartitionManager* pm = partitionManager();
    cmTlPartition* p = step->tlPartition();
    if (!p || !pm) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: torusline step's partition is NULL!\n", kStartWho);
        return false;
    }
    p->get_ref(kStartWho);
    const string owner = step->job() ? step->job()->owner() : string();
    const StepVars* v = step->stepVars();
    const int type = v ? v->tl_partition_type_ : TL_HPC;
    const bool hpc = type == TL_HPC || type == 5;
    Failure failure = kNone;

    pm->lock().p_traced(kStartWho);
    // Our own freed partitions that overlap this one go from the control system: this one takes their parts.
    for (const string& name : step->interferingPartitions()) {
        cmTlPartition* q = pm->findPartition(name);
        if (!q || q == p || !q->own_partition || q->step || q->state_ != TL_PARTITION_FREE) continue;
        if (q->removePartition() == 0) pm->removePartition(name);
    }
    if (p->in_control_system) {
        if (p->own_partition && p->setUser(owner) != 0) failure = kUser;
    } else {
        TlStepRequest request;
        request.step_id = step->id();
        request.partition_type = type;
        if (pm->definePartition(p, request) != TlManager::kSuccess) {
            failure = kDefine;
        } else {
            // A boot that fails removes the definition itself; a failure beside it leaves it to us.
            bool bootFailed = false;
            if (hpc) {
                bootFailed = p->createPartition() != 0;
                if (bootFailed || p->addUser(owner) != 0) failure = kBoot;
            } else {
                std::vector<string> users = userList(v);
                if (users.empty()) users.push_back(owner);
                int rc = p->ClearUsers();
                for (const string& u : users) rc |= rc ? 1 : p->addUser(u);
                if (rc == 0) rc = p->setOwner(owner);
                if (rc == 0) {
                    rc = p->createPartition();
                    bootFailed = rc != 0;
                }
                if (rc != 0) failure = kBoot;
            }
            if (failure == kBoot) {
                // No definition outlives a failed start.
                if (!bootFailed) p->removePartition();
                pm->removePartition(p->id_);
            }
        }
    }
    pm->lock().v_traced(kStartWho);

    if (failure != kNone) {
        const char* line = failure == kUser     ? "TL: ERROR adding user to partition. Step returned back to idle queue\n"
                           : failure == kDefine ? "TL: ERROR adding partition to DB. Step returned back to idle queue\n"
                                                : "TL: ERROR booting partition or adding user. Step returned back to idle queue\n";
        dprintfx(D_ALWAYS, "%s", line);
        string message;
        if (failure == kUser) {
            message = "Error adding user to partition. Step returned to idle.\n";
        } else if (failure == kDefine) {
            message = "Error adding partition to DB. Step returned to idle.\n";
        } else {
            message = "Error booting partition or adding user ";
            message += p->id_;
            message += ". Step returned to idle.\n";
        }
        step->messages(message);
        p->rel_ref(kStartWho);
        return false;
    }
    promoted(step, [&] {
        step->interferingPartitions().clear();
        p->step = step;
        step->tl_partition_id_ = p->id_;
        step->tl_partition_state_ = p->state_;
        step->setTlAssigned(true);
    });
    // A booted partition taken for reuse was booked by the refresh as idle and booted: that booking is
    // given back here, as the start's real charge takes its parts for the step.
    cmTlMachine* machine = BackfillHost::the() ? BackfillHost::the()->tlMachine() : nullptr;
    if (p->state_ == TL_PARTITION_READY && machine && p->machine == machine) {
        machine->lock().p();
        machine->initializeRequirementsOnResources(p);
        machine->increaseRequirementsOnResourcesBy(p);
        if (p->reuse_weight > 0) machine->decreaseVirtualResourcesByRequirements(p);
        machine->increaseRealResourcesByRequirements(p);
        machine->lock().v();
    }
    p->rel_ref(kStartWho);
    return true;
}

void tlFreeInterfering(cmStep* step) {
    cmTlPartitionManager* pm = partitionManager();
    if (!pm || !step->tlPartition() || step->interferingPartitions().empty()) return;
    static constexpr const char* kWho = "void JobStartPreemptCollection::addStartingCMStep(cmStep*)";
    string text = "Step waiting on following partitions to become FREE:\n";
    pm->lock().p_traced(kWho);
    for (const string& name : step->interferingPartitions()) {
        cmTlPartition* p = pm->findPartition(name);
        if (!p) continue;
        if (p->state_ == TL_PARTITION_READY && !p->destroyed) {
            p->reuse_weight = 1;
            p->update_reuse_weights();
            p->destroyPartition();
        }
        text += name;
        text += "\n";
    }
    pm->lock().v_traced(kWho);
    step->messages(text);
}

void tlEndRoad(cmStep* step, bool victim) {
    const OxCluster* cluster = OxConfig::this_cluster();
    cmTlPartitionManager* pm = partitionManager();
    // The partition the step gave back with its machines, or the one it still holds (our reference now).
    cmTlPartition* p = step->takeEndedTlPartition();
    if (!p && (p = step->tlPartition())) p->get_ref("cmStep::setEndedTlPartition");
    // The step is done with it: its machines' release does not hand it on again.
    if (p && p->step == step) p->step = nullptr;
    if (!cluster || !cluster->torusline() || !pm || step->job_type_ != Step::kJobTorusline) {
        if (p) p->rel_ref("cmStep::setEndedTlPartition");
        return;
    }
    std::vector<string> interfering = step->interferingPartitions();
    pm->lock().p_traced(kEndWho);
    for (const string& name : interfering) pm->addTerminatingAndAvailablePartition(name);
    pm->lock().v_traced(kEndWho);
    if (!p) return;
    const StepVars* v = step->stepVars();
    const bool hpc = !v || v->tl_partition_type_ == TL_HPC;
    bool freed = true;
    if (cluster->tl_partition_reuse() && !victim && hpc && p->state_ == TL_PARTITION_READY && p->isReusable()) {
        // Stays booted: the next step that fits it takes it as it is.
        dprintfx(tlflags::kTlTrace, "TL: PT: Partition %s is kept booted for reuse.\n", p->id_.c_str());
        freed = false;
    } else {
        // A partition that does not free stays booked as the bridge reports it.
        freed = p->destroyPartition() == 0;
    }
    if (freed) {
        pm->lock().p_traced(kEndWho);
        pm->addTerminatingAndAvailablePartition(p->id_);
        pm->lock().v_traced(kEndWho);
    }
    p->rel_ref("cmStep::setEndedTlPartition");
}
