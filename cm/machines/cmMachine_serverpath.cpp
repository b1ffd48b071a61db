// The server list: availability, MACHPRIO, the update thread per change, the load-average estimate and
// the machine walkers.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "cm/machines/MachineHost.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Expr.h"
#include "job/Node.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr const char* kSource = "cm/cmMachine";
// A fixed finite key stands in when MACHPRIO is missing, fails or is not finite, so the list order
// stays defined and a second failure in a row compares equal to the first instead of looking like
// a new priority.
constexpr float kFailedMachprio = -1.0e9f;
// Lists the server list whenever it is reordered.
constexpr uint64_t kServerListTrace = D_DUMPS;
// The reference is taken in update_serverpath and given back in start_update_serverpath under this
// one tag, so both ends must name the same constant.
constexpr char kUpdateServerpathTag[] = "cmMachine::start_update_serverpath";

// Changes whose update thread could not be started, each with a reference on its machine. A leaf lock:
// nothing is taken under it.
struct DeferredUpdates {
    Semaphore lock{"serverpath deferred updates", kRankLeaf};
    std::vector<cmMachine*> machines;
};

DeferredUpdates& deferred() {
    static DeferredUpdates d;
    return d;
}

// The load average is a report field, changed under the machine's lock by the machine's own queue thread:
// each machine's lock is taken for reading while its line is written. REQUIRES: the list's lock held, no
// machine lock held.
void list_server_path(BTreeManager<cmMachine, cmMachine>& path) {
    BT_Path::Stack stack;
    path.do_scan(
        stack,
        [](cmMachine* m, void*, void*) {
            m->lock().pr();
            BTreeTraits<cmMachine>::print(m);
            m->lock().v();
        },
        nullptr, nullptr);
}

// The cloud server list holds the machine (by its current key). REQUIRES: "Cloudserverpath" held.
bool take_off_cloud(BTreeManager<cmMachine, cmMachine>& cloud, cmMachine* m) {
    // The tree is searched by the machine's present machprio, so this must run before machprio is
    // overwritten.
    if (cloud.do_dequeue(m)) return true;
    dprintfx(D_ALWAYS, "machine %s didn't on cloud server path.\n", m->name().c_str());
    return false;
}

void put_on_cloud(BTreeManager<cmMachine, cmMachine>& cloud, cmMachine* m) {
    if (cloud.do_enqueue(m, m))
        dprintfx(D_ALWAYS, "machine %s update into cloud server path.\n", m->name().c_str());
}

// Callers hold the machine's lock; once it is released the answer may be stale and has to be read
// again.
bool is_provisioning(cmMachine* m) {
    return m->get_provision_node() == 2;
}

}  // namespace

void BTreeTraits<cmMachine>::print(cmMachine* m) {
    dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", m->name().c_str(), double(m->machprio),
             m->get_load_average());
}

// Answers 1 or 0. The parsed START expression is kept with the text it came from and parsed again
// only when the policy's text differs. An empty text or no policy counts as true, while a text
// without a usable expression counts as not available.
int cmMachine::check_server_avail() {
    if (maxStarters < 1 || hasStatus(kNotVerified)) return 0;
    OxRunpolicy* policy = runpolicy();
    const string text = policy ? policy->startExpr() : string();
    // The parsed flag marks the first call apart from a cached empty text. It is also set after a
    // parse that gave no expression, so a bad text is not parsed again at each call.
    if (!start_expr_parsed_ || text != start_expr_text_) {
        start_expr_.reset(text.empty() ? nullptr : scan(text.c_str()));
        start_expr_text_ = text;
        start_expr_parsed_ = true;
    }
    int value = 1;
    if (!text.empty() &&
        (!start_expr_ || evaluate_bool(start_expr_.get(), value, ExprContextList{this}) < 0)) {
        dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name().c_str());
        return 0;
    }
    dprintfx(D_START_EXPR, "%s: %s START expression evaluates to %s\n", "int cmMachine::check_server_avail()",
             name().c_str(), value ? "TRUE" : "FALSE");
    return value ? 1 : 0;
}

// Evaluates MACHPRIO against the estimated load instead of the reported one, by swapping the
// estimate into the load field for the time of the evaluation. Callers need the machine's write
// lock because the field changes meanwhile. The value is set on failure too, to kFailedMachprio,
// so it can serve as a key whatever the result.
bool cmMachine::evaluate_machprio(float& value) {
    OxCluster* cluster = OxConfig::this_cluster();
    EXPR* expr = cluster ? cluster->machprio() : nullptr;
    const double reported = get_load_average();
    set_load_average(loadAvgEstimate);
    double result = 0.0;
    bool ok = expr && evaluate_float(expr, result, ExprContextList{this}) >= 0;
    // The report is put back on success and failure alike; otherwise the estimate would pass for
    // the startd's own figure.
    set_load_average(reported);
    // A key that is not a finite number would break the order of the list.
    ok = ok && std::isfinite(float(result));
    // The finite test looks at the float and not the double, as a result such as 1e40 is finite as
    // a double but does not fit the float key.
    value = ok ? float(result) : kFailedMachprio;
    return ok;
}

// Records what should happen to the machine in newMachprio and kServerpathPending and leaves the
// tree work to do_update_serverpath on another thread, because the list's lock has to be taken
// before a machine's lock and this method runs with the latter held.
void cmMachine::update_serverpath() {
    lock().assert_held(HeldFor::kWrite);
    // A provisioning node is on the cloud server list by its key as well; the update thread re-keys it
    // there, since "Cloudserverpath" ranks below the machine locks.
    const bool provisioning = is_provisioning(this);
    // Read before the flags change below. If a change is already outstanding, its update will pick
    // up the newest key and flag when it runs, so no second thread is started for it.
    const bool wanted = !hasStatus(kServerpathPending) && newMachprio == machprio;

    bool available = false;
    if (hasStatus(kStartdAvailable) && check_state_avail()) {
        float prio;
        if (!evaluate_machprio(prio))
            dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name().c_str());
        else
            dprintfx(D_PRIO, "machine %s has new MACHPRIO %f\n", name().c_str(), double(prio));
        newMachprio = prio;
        available = check_server_avail() == 1;
    }

    if (hasStatus(kOnServerpath)) {
        dprintfx(D_ALWAYS, "machine %s previously on server path \n", name().c_str());
        if (available) {
            // An available machine that is on the list stays there, so a removal asked for earlier
            // and not yet carried out is cancelled. Only a changed key still needs the thread.
            setStatus(kServerpathPending, false);
            if (newMachprio == machprio) return;
        } else {
            // For a machine on the list the pending flag asks for removal; for one off the list,
            // below, it asks for joining.
            setStatus(kServerpathPending, true);
        }
    } else {
        dprintfx(D_ALWAYS, "machine %s previously not on server path \n", name().c_str());
        // Off the server list no order depends on machprio, so it can change at once. A
        // provisioning machine is the exception, being keyed by it on the cloud list.
        if (!provisioning) machprio = newMachprio;
        if (available) {
            if (MachineHost* host = MachineHost::the()) host->informChanges(this);
            setStatus(kServerpathPending, true);
        } else {
            setStatus(kServerpathPending, false);
            // Only a provisioning machine gets past this test, since its machprio was left alone
            // above and must still be changed on the cloud list.
            if (newMachprio == machprio) return;
        }
    }
    if (!wanted) return;

    dprintfx(D_ALWAYS, "update server path thread with machine %s \n", name().c_str());
    // The thread (or the deferred list) takes the handle's reference over.
    Ref<cmMachine, kUpdateServerpathTag> held(this);
    const int rc =
        Thread::start(Thread::default_attrs, start_update_serverpath, this, 0, kUpdateServerpathTag);
    if (rc >= 0) {
        (void)held.release();
        return;
    }
    // The daemon keeps serving: the change is applied on this thread once its caller lets its locks go.
    dprintfx(D_ALWAYS, "Cannot start thread for start_update_serverpath. rc = %d\n", rc);
    // The deferred list's lock is a leaf, so it may be taken here under the machine's lock.
    DeferredUpdates& d = deferred();
    d.lock.p();
    d.machines.push_back(held.release());
    d.lock.v();
}

// Runs as the thread's body and also for deferred entries. It adopts the reference taken by
// update_serverpath, which keeps the machine alive until the update has returned.
void cmMachine::start_update_serverpath(void* machine) {
    auto m = Ref<cmMachine, kUpdateServerpathTag>::adopt(static_cast<cmMachine*>(machine));
    m->do_update_serverpath();
}

int cmMachine::run_deferred_serverpath_updates() {
    DeferredUpdates& d = deferred();
    d.lock.p();
    std::vector<cmMachine*> machines;
    // The list is swapped out so that the updates run without the leaf lock, as they take list,
    // machine and queue locks. The caller must hold none of these. Changes deferred during the
    // pass wait for the next call.
    machines.swap(d.machines);
    d.lock.v();
    for (cmMachine* m : machines) start_update_serverpath(m);
    return int(machines.size());
}

// Applies the recorded change. Locks are taken in the order serverpath, Cloudserverpath, machine,
// and the key and flag are read afresh, so several requests may collapse into one update and a
// late one may find nothing to do.
void cmMachine::do_update_serverpath() {
    cmMachines* machines = cmMachines::the();
    if (!machines) return;
    BTreeManager<cmMachine, cmMachine>& path = machines->serverpath;
    BTreeManager<cmMachine, cmMachine>& cloud = machines->Cloudserverpath;
    dprintfx(D_LOCKS, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
    path.lock().p();
    dprintfx(D_LOCKS, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
    // Whether the machine is a provisioning node is read under its lock; the cloud list's lock ranks above
    // it, so a provisioning node is locked again with the cloud list held.
    lock().p();
    bool provisioning = is_provisioning(this);
    bool cloud_held = false;
    bool off_cloud = false;
    if (provisioning) {
        lock().v();
        cloud.lock().p();
        cloud_held = true;
        lock().p();
        // The machine was unlocked while the cloud list's lock was taken, so its provisioning
        // state is read again.
        provisioning = is_provisioning(this);
        if (provisioning && newMachprio != machprio) off_cloud = take_off_cloud(cloud, this);
        // For a machine off the server list, update_serverpath left the key unchanged. It is
        // copied now that the cloud entry is out, which also keeps the state check below from
        // failing.
        if (!hasStatus(kOnServerpath)) machprio = newMachprio;
    }

    if (hasStatus(kServerpathPending) || newMachprio != machprio) {
        // The removal finds the machine by its old key, so it has to come before machprio takes
        // the new value.
        const bool was_on = path.do_dequeue(this) == 1;
        if (was_on) {
            if (!hasStatus(kOnServerpath))
                OXEXCEPT(kSource, "Machine %s on serverpath and ON_SERVERPATH=OFF.", name().c_str());
            setStatus(kOnServerpath, false);
            dprintfx(D_ALWAYS, "Deleting machine %s from server list \n", name().c_str());
            machprio = newMachprio;
        } else if (newMachprio != machprio) {
            OXEXCEPT(kSource, "Invalid state for machine %s, not on server list and %f != %f.",
                     name().c_str(), double(newMachprio), double(machprio));
        }
        // The pending flag toggles membership. On the list with the flag off and a key going from
        // 5 to 8, the machine is taken out and put back at 8; on with the flag set, it stays out;
        // off with the flag set, it joins.
        const bool join = hasStatus(kServerpathPending);
        if (was_on == join) {
            // On and to be removed: it stays off. Off and nothing asked: nothing changes.
            setStatus(kServerpathPending, false);
        } else {
            if (hasStatus(kOnServerpath) || path.do_enqueue(this, this) != 1)
                OXEXCEPT(kSource, "Machine %s already in server list.", name().c_str());
            setStatus(kOnServerpath, true);
            dprintfx(D_ALWAYS, "Adding machine %s to server list with priority %f\n", name().c_str(),
                     double(machprio));
            // Only a machine that joins causes a rescan and may request a negotiation cycle; one
            // that was merely re-keyed does not.
            if (join) {
                dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name().c_str());
                if (MachineHost* host = MachineHost::the()) host->informChanges(this);
                rescan_machine();
                dprintfx(D_NEGOTIATE, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                QueueHost* queues = QueueHost::the();
                if (queues && queues->maxCycleDelay() > 0) queues->requestCycle();
                setStatus(kServerpathPending, false);
            }
        }
    }
    if (off_cloud) put_on_cloud(cloud, this);
    // Taken while the machine is still locked, for use after the lock is gone.
    const bool on_list = hasStatus(kOnServerpath);
    lock().v();
    if (cloud_held) cloud.lock().v();

    // The listing read-locks each machine in turn, so it has to wait until this machine's write
    // lock is released.
    if (dprintf_flag_is_set(kServerListTrace)) {
        dprintfx(D_ALWAYS, "\n");
        dprintfx(D_ALWAYS, "Server list reordered\n");
        list_server_path(path);
        dprintfx(D_ALWAYS, "\n");
    }
    // Steps assigned to a machine that is off the list go back through the queues. This needs
    // serverpath still held and the machine unlocked.
    if (!on_list) machines->release_assigned(this);
    path.lock().v();
    dprintfx(D_LOCKS, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
}

void cmMachine::adjust_loadavg(int tasks) {
    lock().assert_held(HeldFor::kWrite);
    const double increment = MachineHost::the() ? MachineHost::the()->loadavgIncrement() : 0.0;
    // The first adjustment starts from the reported load and later ones build on the estimate.
    // With a report of 1.0 and an increment of 0.5, two tasks give 2.0 and one more task gives
    // 2.5.
    const double base = loadAvgAdjustments <= 0 ? get_load_average() : double(loadAvgEstimate);
    loadAvgEstimate = float(base + double(tasks) * increment);
    ++loadAvgAdjustments;
    float prio;
    if (!evaluate_machprio(prio))
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().c_str());
    else
        dprintfx(D_ALWAYS, "MACHPRIO for machine %s is %f\n", name().c_str(), double(prio));
    // The key is overwritten in place, so the machine must be off the trees ordered by it;
    // adjust_loadavg_machs takes it out first. Setting newMachprio to the same value leaves no key
    // change outstanding.
    machprio = prio;
    newMachprio = machprio;
}

// Sorts the higher index first: 3 against 7 gives 1, so 7 comes before 3. The arguments are the
// machines themselves, unlike in mach_compare_qsort, which gets pointers to array slots holding
// machine pointers.
int machine_index_compare(const void* a, const void* b) {
    const int x = static_cast<const cmMachine*>(a)->machineIndex;
    const int y = static_cast<const cmMachine*>(b)->machineIndex;
    if (x < y) return 1;
    if (x > y) return -1;
    return 0;
}

int mach_compare_qsort(const void* a, const void* b) {
    const auto* x = *static_cast<const cmMachine* const*>(a);
    const auto* y = *static_cast<const cmMachine* const*>(b);
    return strcmpx(x->name().c_str(), y->name().c_str());
}

// ---- the daemon's side ----

void cmMachines::adjust_loadavg(cmStep* step) {
    if (!step) return;
    Vector<cmMachine*> machines{0, 5};
    Vector<int> counts{0, 5};
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = step->nodes().list().next(nc); node; node = step->nodes().list().next(nc)) {
        AttributedListBase::cursor_t uc = nullptr;
        for (AttributedAssociation* a = node->machines().list().next(uc); a;
             a = node->machines().list().next(uc)) {
            auto* m = dynamic_cast<cmMachine*>(a->object());
            auto* usage = dynamic_cast<NodeMachineUsage*>(a->attribute());
            if (!m) continue;
            // Both vectors grow together, so index n pairs a machine with its task count. A
            // machine used by two nodes gets two entries.
            const int n = machines.size();
            machines[n] = m;
            counts[n] = usage ? node->initiatorCount(*usage) : node->initiatorCount(0);
        }
    }
    adjust_loadavg_machs(&machines, &counts);
}

void cmMachines::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* tasks) {
    if (!machines) return;
    serverpath.lock().assert_held(HeldFor::kWrite);
    const bool trace = dprintf_flag_is_set(kServerListTrace);
    if (trace) {
        dprintfx(D_ALWAYS, "\n");
        dprintfx(D_ALWAYS, "Server list order before update\n");
        list_server_path(serverpath);
    }
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        if (!m) continue;
        // A provisioning node's key changes on the cloud server list too; its lock ranks above the machine's.
        m->lock().p();
        // A first look under the machine's lock tells whether the cloud list is needed; the lock
        // is then dropped so that both can be taken in the right order.
        const bool provisioning = is_provisioning(m);
        m->lock().v();
        if (provisioning) Cloudserverpath.lock().p();
        m->lock().p();
        // Both trees give the machine up under its old key before adjust_loadavg changes it.
        const bool off_cloud = provisioning && Cloudserverpath.do_dequeue(m) == 1;
        if (!m->hasStatus(cmMachine::kOnServerpath) || serverpath.do_dequeue(m) != 1)
            OXEXCEPT(kSource, "Machine %s not found in server list.", m->name().c_str());
        m->setStatus(cmMachine::kOnServerpath, false);
        m->adjust_loadavg(tasks && i < tasks->size() ? (*tasks)[i] : 1);
        // A pending flag on a listed machine asks for its removal, and it has just been taken out,
        // so it stays out. The outstanding update then finds no change to make but still sees the
        // machine off the list and releases its assigned steps.
        if (m->hasStatus(cmMachine::kServerpathPending)) {
            m->setStatus(cmMachine::kServerpathPending, false);
        } else {
            if (serverpath.do_enqueue(m, m) != 1)
                OXEXCEPT(kSource, "Machine %s already on server list.", m->name().c_str());
            m->setStatus(cmMachine::kOnServerpath, true);
        }
        if (off_cloud) Cloudserverpath.do_enqueue(m, m);
        m->lock().v();
        if (provisioning) Cloudserverpath.lock().v();
    }
    if (trace) {
        dprintfx(D_ALWAYS, "Server list order after update\n");
        list_server_path(serverpath);
        dprintfx(D_ALWAYS, "\n");
    }
}

void cmMachines::check_machine_assigned(cmStep* step, void* vector, void* machine) {
    if (!step || !vector || !machine)
        OXEXCEPT(kSource, "Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(step),
                 vector, machine);
    auto* out = static_cast<cmQueues::AssignedSteps*>(vector);
    auto* m = static_cast<cmMachine*>(machine);
    step->lock().pr();
    const bool uses = step->machines().find(m) != nullptr;
    step->lock().v();
    if (!uses) return;
    out->emplace_back(step);
}

void cmMachines::release_assigned(cmMachine* machine) {
    if (!machine) return;
    cmQueues* queues = cmQueues::the();
    queues->lockQueues("cm::release_assigned");
    cmQueues::AssignedSteps steps;
    // The scan only collects the steps; they are requeued after it ends, so the tree is not
    // changed during the walk. The queues stay locked across both.
    queues->AssignedQueue.scan([](cmStep* s, void* v, void* m) { check_machine_assigned(s, v, m); }, &steps,
                               machine);
    cmQueues::requeue_assigned(steps);
    queues->unlockQueues("cm::release_assigned");
}

int cmMachines::send_status(int (*callback)(cmMachine*, void*), void* arg) {
    if (!callback) return 1;
    int rc = 1;
    QueueHost* host = QueueHost::the();
    if (!host) return rc;
    for (const CollectedMachine& held : host->currentMachines()) {
        cmMachine* m = held.get();
        dprintfx(D_LOCKS, " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n",
                 m->name().c_str());
        m->lock().pr();
        dprintfx(D_LOCKS, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n",
                 m->name().c_str());
        // A machine that has not reported is skipped and leaves the last result as it was.
        if (m->hasStatus(cmMachine::kReported)) rc = callback(m, arg);
        m->lock().v();
        dprintfx(D_LOCKS, " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n",
                 m->name().c_str());
        if (rc == 0) break;
    }
    return rc;
}

int cmMachines::send_cluster_status(int (*callback)(cmMachine*, void*), void* arg) {
    return callback ? callback(nullptr, arg) : 1;
}
