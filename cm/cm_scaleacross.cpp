// Marking the multicluster's members up, down and reset, each change on a short-lived thread of its own.
#include <algorithm>
#include <vector>

#include "cm/cm.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"

namespace {

constexpr uint64_t kClusterFlag = D_SCALE_ACROSS;

constexpr char kDownTag[] = "virtual void cm::startClusterDownThread(OxMCluster*)";
constexpr char kUpTag[] = "virtual void cm::startClusterUpThread(OxMCluster*)";
constexpr char kResetTag[] = "void cm::startResetClusterThread(OxMCluster*)";
constexpr char kDownThreadTag[] = "static void cm::markClusterDownThread(void*)";
constexpr char kUpThreadTag[] = "static void cm::markClusterUpThread(void*)";
constexpr char kResetThreadTag[] = "static void cm::resetClusterThread(void*)";
constexpr char kChangeFailure[] = "%s: Can not start new thread to change cluster state. rc = %d\n";

OxMCluster* cluster_of(void* arg) {
    if (!arg) OXEXCEPT("cm/cm_scaleacross", "%s", "cluster!=__null");
    return static_cast<OxMCluster*>(arg);
}

bool idle_or_pending(int state) {
    return state == Step::IDLE || state == Step::PENDING;
}

// Every step of the tree, each with a reference, taken under the tree's read lock: the steps are locked
// only after the tree is let go, and may leave it meanwhile.
std::vector<Ref<cmStep, kRunTimeTag>> all_steps(BTreeManager<cmStep, cmStep>& tree, const char* tag) {
    std::vector<Ref<cmStep, kRunTimeTag>> out;
    tree.lock().pr();
    BT_Path::Stack stack;
    for (void* p = tree.path().BT_Path::locate_first(stack); p; p = tree.path().BT_Path::locate_next(stack))
        out.emplace_back(static_cast<cmStep*>(p), tag);
    tree.lock().v();
    return out;
}

// Runs fn(step, data) on every step of the tree that has scale-across data, holding the step's lock for
// reading and its scale-across lock for writing.
template <class Fn>
void for_scale_across_steps(BTreeManager<cmStep, cmStep>& tree, const char* tag, Fn fn) {
    for (const auto& held : all_steps(tree, tag)) {
        cmStep* step = held.get();
        ScaleAcrossStepData* data = step->scaleAcrossData();
        if (!data) continue;
        step->lock().pr();
        data->lock().p();
        fn(step, *data);
        data->lock().v();
        step->lock().v();
    }
}

}  // namespace

// The starter's reference passes to the thread, which releases it when the change is done. A thread that
// cannot be started would leave a member marked wrongly for good: the change then runs here.
void cm::startClusterThread(OxMCluster* cluster, void (*body)(void*), const char* refTag,
                            const char* threadName, const char* who, const char* failure) {
    cluster->get_ref(refTag);
    const int rc = cluster_thread_starter_(Thread::default_attrs, body, cluster, 0, threadName);
    if (rc < 0) {
        dprintfx(1, failure, who, rc);
        body(cluster);
    }
}

void cm::startClusterDownThread(OxMCluster* cluster) {
    if (!cluster || !cluster->flagIsSet(OxMCluster::kUp)) return;
    dprintfx(kClusterFlag, "SA: Starting thread to mark cluster %s to DOWN state.\n",
             cluster->name().c_str());
    startClusterThread(cluster, &cm::markClusterDownThread, kDownThreadTag, "cm::markClusterDownThread",
                       kDownTag, kChangeFailure);
}

void cm::startClusterUpThread(OxMCluster* cluster) {
    if (!cluster || cluster->flagIsSet(OxMCluster::kUp)) return;
    if (!cluster->flagIsSet(OxMCluster::kContact)) {
        if (const OxCluster* c = OxConfig::this_cluster()) c->requestRemoteCMContact(cluster);
        return;
    }
    dprintfx(kClusterFlag, "SA: Starting thread to mark cluster %s to UP state.\n", cluster->name().c_str());
    startClusterThread(cluster, &cm::markClusterUpThread, kUpThreadTag, "cm::markClusterUpThread", kUpTag,
                       kChangeFailure);
}

void cm::startResetClusterThread(OxMCluster* cluster) {
    if (!cluster) return;
    dprintfx(kClusterFlag, "SA: Starting thread to reset cluster %s state.\n", cluster->name().c_str());
    startClusterThread(cluster, &cm::resetClusterThread, kResetThreadTag, "cm::resetClusterThread", kResetTag,
                       "%s: Can not start new thread to reset cluster state. rc = %d\n");
}

void cm::markClusterDownThread(void* arg) {
    OxMCluster* cluster = cluster_of(arg);
    if (thecm) thecm->markClusterDown(cluster);
    cluster->rel_ref(kDownThreadTag);
}

void cm::markClusterUpThread(void* arg) {
    OxMCluster* cluster = cluster_of(arg);
    if (thecm) thecm->markClusterUp(cluster);
    cluster->rel_ref(kUpThreadTag);
}

void cm::resetClusterThread(void* arg) {
    OxMCluster* cluster = cluster_of(arg);
    if (thecm) {
        if (cluster->flagIsSet(OxMCluster::kUp)) thecm->markClusterDown(cluster);
        thecm->markClusterUp(cluster);
    }
    cluster->rel_ref(kResetThreadTag);
}

void cm::markClusterDown(OxMCluster* cluster) {
    static constexpr const char* kFn = "void cm::markClusterDown(OxMCluster*)";
    const char* name = cluster->name().c_str();
    dprintfx(kClusterFlag, "%s: Attempting to mark cluster %s DOWN.\n", kFn, name);
    if (cluster->set_cluster_up(false) == 0) {
        dprintfx(kClusterFlag, "%s: Cluster %s is already down. No action taken.\n", kFn, name);
        return;
    }
    dprintfx(kClusterFlag, "%s: Cluster %s is marked DOWN.\n", kFn, name);
    if (!scale_across_main()) return;

    // The steps whose answers from the member must come again, grouped by schedd in the order the schedds
    // first appear.
    struct Group {
        cmMachine* schedd;
        Vector<string> steps{0, 5};
    };
    std::vector<Group> groups;
    const int timeout = scale_across_timeout();
    for_scale_across_steps(queues_.global_steppath, kFn, [&](cmStep* step, ScaleAcrossStepData& data) {
        ScaleAcrossClusterStates& arrival = data._arrival_states;
        const ScaleAcross::ArrivalState own = arrival.stateOf(cluster);
        bool resend = false;
        if (own != ScaleAcross::NOT_SENT && own != ScaleAcross::NOT_FOUND) {
            for (const auto& entry : arrival.entries()) {
                OxMCluster* member = entry->cluster();
                if (member == cluster) {
                    if (idle_or_pending(step->state())) arrival.state(member, ScaleAcross::TIMEOUT);
                } else if (step->state() == Step::PENDING && entry->state() == ScaleAcross::RECEIVED) {
                    arrival.state(member, ScaleAcross::SENT);
                    resend = true;
                }
            }
        }
        if (resend) {
            cmMachine* schedd = step->scheddMachine();
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const Group& g) { return g.schedd == schedd; });
            if (it == groups.end()) it = groups.insert(groups.end(), Group{schedd});
            it->steps[it->steps.size()] = step->id();
            arrival.startTimer(timeout);
        }
    });
    for (Group& g : groups)
        if (g.schedd) g.schedd->queueSchedd(new ClusterDownOutboundTx(cluster->name(), g.steps));
}

void cm::markClusterUp(OxMCluster* cluster) {
    static constexpr const char* kFn = "void cm::markClusterUp(OxMCluster*)";
    const char* name = cluster->name().c_str();
    dprintfx(kClusterFlag, "%s: Attempting to mark cluster %s UP.\n", kFn, name);
    if (cluster->set_cluster_up(true) == 0) {
        dprintfx(kClusterFlag, "%s: Cluster %s is already up. No action taken.\n", kFn, name);
        return;
    }
    dprintfx(kClusterFlag, "%s: Cluster %s is marked UP.\n", kFn, name);
    if (scale_across_main()) {
        const int timeout = scale_across_timeout();
        for_scale_across_steps(queues_.global_steppath, kFn, [&](cmStep* step, ScaleAcrossStepData& data) {
            ScaleAcrossClusterStates& arrival = data._arrival_states;
            const ScaleAcross::ArrivalState state = arrival.stateOf(cluster);
            const bool idle = step->state() == Step::IDLE;
            if (!cluster->flagIsSet(OxMCluster::kContact)) {
                // Sent there by a later distribution, once the member is up and in contact.
                if (idle) arrival.state(cluster, ScaleAcross::NOT_SENT);
            } else if (state == ScaleAcross::SENT || state == ScaleAcross::RECEIVED ||
                       state == ScaleAcross::TIMEOUT) {
                if (idle) arrival.state(cluster, ScaleAcross::SENT);
                arrival.startTimer(timeout);
            }
        });
        if (cluster->flagIsSet(OxMCluster::kContact)) send_status(&cm::sendRefetchTx, cluster);
    }
    if (const OxCluster* c = OxConfig::this_cluster()) c->requestRemoteCMContact(cluster);
}

void cm::stopMemberQueues() {
    static constexpr const char* kTag = "void cm::stopMemberQueues()";
    // The members are taken under the configuration lock and their queues stopped without it: a queue's
    // thread may need the lock to finish the attempt it is in.
    std::vector<OxMCluster*> members;
    SemaphoreConfig& config = OxConfig::config_lock();
    const bool take = config.held_here() == 0;
    if (take) config.pr();
    if (const OxCluster* cluster = OxConfig::this_cluster())
        if (OxMCluster* own = cluster->getMCluster(kTag)) {
            members = own->members(kTag);
            own->rel_ref(kTag);
        }
    if (take) config.v();
    for (OxMCluster* m : members) {
        m->stopQueues();
        m->rel_ref(kTag);
    }
}
