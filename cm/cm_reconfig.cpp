// Reconfiguration of the central manager: rereading the configuration and applying it to the running daemon.
#include <set>
#include <string>

#include "cm/Scheduler.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/cm.h"
#include "cm/records/cmFairShare.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "util/Ref.h"

namespace {

constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kSettingsFlag = D_PRIO;
constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
constexpr char kReconfig[] = "void cm::reconfig()";
// The tags of the references held on machines that reconfiguration brings down or fences.
constexpr char kBringDownTag[] = "cm::reconfig bring-down";
constexpr char kFencedTag[] = "cm::reconfig fenced";
constexpr char kLimitTag[] = "cm::reconfig schedd limit";

}  // namespace

bool cm::needsReconfig() {
    reconfig_flag_lock_.pr_traced("bool cm::needsReconfig()");
    bool on = reconfig_flag_;
    reconfig_flag_lock_.v_traced("bool cm::needsReconfig()");
    return on;
}

void cm::setReconfigFlag(bool on) {
    reconfig_flag_lock_.p_traced("void cm::setReconfigFlag(bool)");
    reconfig_flag_ = on;
    reconfig_flag_lock_.v_traced("void cm::setReconfigFlag(bool)");
}

bool cm::performPendingReconfig() {
    static constexpr const char* kWho = "bool cm::performPendingReconfig()";
    if (!needsReconfig()) return false;
    // The flag is cleared before the work starts, so that a SIGHUP arriving meanwhile leaves it set and
    // causes one more reconfiguration instead of being swallowed.
    setReconfigFlag(false);
    dprintfx(kNegotiateFlag, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    const bool held = config_lock_.held_here() > 0;
    if (held) config_lock_.v_config(kWho);
    reconfig();
    if (held) config_lock_.pr_config(kWho);
    return true;
}

void cm::reconfig() {
    // Read before the lock is taken: a configuration that cannot be read leaves the running one in force.
    Ref<OxConfigCM, kReconfig> fresh(new OxConfigCM);
    string err;
    const bool read_ok = fresh->read(config_dir_.empty() ? nullptr : config_dir_.c_str(), &err) == 0;

    config_lock_.p_config(kReconfig);
    // The data-staging mode of the configuration that was in force.
    const int old_dstg = config_ && config_->cluster() ? config_->cluster()->dstg_time() : kDstgAtSubmit;
    // The role before: a cluster that stops being a LOCAL tells the MAIN it knew, under its former name.
    const bool was_local = scale_across_local();
    Ref<OxMCluster, kReconfig> old_main(was_local ? OxConfig::this_cluster()->getMainCluster(kReconfig)
                                                  : nullptr);
    if (old_main) old_main->rel_ref(kReconfig);  // the handle holds its own
    const string old_name = OxConfig::this_cluster() ? OxConfig::this_cluster()->name() : string();
    if (read_ok) {
        // The platform's part of rereading: the new object replaces the old one for every thread.
        OxConfig::install_locked(fresh.get());
        config_ = fresh.get();
        takeNetConfig(*fresh);
        if (Printer* p = Printer::defPrinter()) p->set_debug_flags(parse_debug_flags(get_debugflags()));
        // The members are built anew: contact is made again, by every role.
        if (const OxCluster* c = OxConfig::this_cluster()) c->requestRemoteCMContacts();
        const bool is_local = scale_across_local();
        if (!was_local && is_local) requestMainCMContact();  // then LocalCMReset, once contact is made
        if (was_local && !is_local && old_main) {
            auto* t = new LocalCMShutdownOutboundTransaction(nullptr, &old_name);
            t->get_ref(kReconfig);
            old_main->queueCM(t);
            t->rel_ref(kReconfig);
        }
    } else {
        dprintfx(1, "cm::reconfig: the configuration could not be read, the running one stays in force: %s\n",
                 err.c_str());
    }
    fresh.reset();

    dprintfx(kLockFlag, " LOCK: Requested lock for serverpath in cm::reconfig\n");
    machines_.serverpath.lock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for serverpath in cm::reconfig\n");
    lockQueues("cm::reconfig");

    OxCluster* cluster = config_ ? config_->cluster() : nullptr;

    dprintfx(1, "Re reading config file\n");
    cmMachineBooks::configure(cluster);
    init_params();
    if (config_) cmFairShare::takeSettings(*config_);
    if (config_ && cmFairShare::isOn(*config_)) applyFairShareFigures("cm::reconfig");

    machines_.serverpath.lock().v();
    if (config_ && cmFairShare::isOn(*config_) && cmFairShare::table())
        cmFairShare::table()->update_ALL("cm::reconfig");
    dprintfx(kLockFlag, " LOCK: Released lock for serverpath in cm::reconfig\n\n");

    reconfig_records();

    std::vector<Ref<cmMachine, kBringDownTag>> bring_down;
    std::vector<Ref<cmMachine, kFencedTag>> fenced;
    std::vector<Ref<cmMachine, kLimitTag>> limit_changed;
    const bool check_machines = cmConfig() && cmConfig()->check_machines();
    std::set<std::string> configured;  // the machines whose processors count for fair share
    machines_.Cloudserverpath.lock().p();
    for (const CollectedMachine& held : collectMachines()) {
        cmMachine* m = held.get();
        const auto st = currentMachineStanza(m, "cm::reconfig");
        lockMachine(m, "cm::reconfig");
        if (check_machines && m->hasStatus(cmMachine::kReported) && !st) {
            m->setStatus(cmMachine::kReported, false);
            bring_down.emplace_back(m);
        }
        if (st) {
            configured.insert(m->name().c_str());
            if (st->get_bool(SKey::schedd_fenced)) {
                fenced.emplace_back(m);
            }
            const int old_limit = m->max_jobs_scheduled;
            m->max_jobs_scheduled = st->get_int(SKey::max_jobs_scheduled);
            const int new_limit = m->max_jobs_scheduled;
            // A schedd that runs fewer steps than its new limit may start some it held back.
            if (old_limit >= 0 && new_limit != old_limit &&
                !(new_limit >= 0 && m->scheddStepsRunning.getReal() >= new_limit))
                limit_changed.emplace_back(m);
            const bool exclusive = st->get_bool(SKey::master_node_exclusive);
            if (exclusive != m->hasStatus(cmMachine::kMasterNodeExclusive)) {
                // The classes deferred on the machine were judged under the old setting.
                for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) r->clearDefer();
                m->setStatus(cmMachine::kMasterNodeExclusive, exclusive);
            }
            const bool provisioned = st->get_int(SKey::provision_node) > 0;
            if (provisioned && machines_.Cloudserverpath.do_enqueue(m, m))
                dprintfx(kNegotiateFlag, "Put Machine %s into cloud server list\n", m->name().c_str());
            else if (!provisioned && machines_.Cloudserverpath.do_dequeue(m))
                dprintfx(kNegotiateFlag, "Delete Machine %s from cloud server list\n", m->name().c_str());
        } else if (machines_.Cloudserverpath.do_dequeue(m)) {
            dprintfx(kNegotiateFlag, "Delete Machine %s from cloud server list\n", m->name().c_str());
        }
        unlockMachine(m, "cm::reconfig", "\n\n");
    }
    machines_.Cloudserverpath.lock().v();
    cmFairShare::keepMachines(configured, "cm::reconfig");
    // Outside the machine's lock: each step is locked on its own.
    for (const auto& m : limit_changed) {
        dprintfx(kNegotiateFlag, "Rescanning all steps for schedd %s\n", m->name().c_str());
        cmQueues::rescanSchedd(m.get(), nullptr);
    }
    for (const auto& m : bring_down) {
        m->lock().p();
        m->machine_down();
        m->lock().v();
    }
    for (const auto& m : fenced) {
        m->lock().p();
        if (m->hasStatus(cmMachine::kScheddUp)) m->schedd_down();
        m->lock().v();
    }

    if (externalScheduler()) {
        // The machines an external scheduler assigned were chosen under the old configuration.
        cmQueues::AssignedSteps assigned;
        queues_.AssignedQueue.scan(
            [](cmStep* s, void* out, void*) { static_cast<cmQueues::AssignedSteps*>(out)->emplace_back(s); },
            &assigned, nullptr);
        cmQueues::requeue_assigned(assigned);
    }

    // SYSPRIO of every waiting step under the expression now in force, changed or not; the steps are
    // collected first because re-filing one reads the step tree.
    std::vector<Ref<cmStep, kReconfig>> steps;
    queues_.global_steppath.lock().pr();
    for (cmStep* s = queues_.global_steppath.first(); s; s = queues_.global_steppath.next())
        steps.emplace_back(s);
    queues_.global_steppath.lock().v();
    for (auto& s : steps) {
        if (queues_.rebalance.check_step(s.get())) queues_.rebalance.process_step(s.get());
        s.reset();
    }

    const int new_dstg = cluster ? cluster->dstg_time() : kDstgAtSubmit;
    if (old_dstg == kDstgJit && new_dstg == kDstgAtSubmit) {
        DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
        dprintfx(kSettingsFlag,
                 "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
                 dstg.countOfSchedWindows());
        dstg.removeAllSchedWindows();
    }

    unlockQueues("cm::reconfig");
    config_lock_.v_config(kReconfig);
    // Server-list changes of the machines taken down whose update thread could not start.
    cmMachine::run_deferred_serverpath_updates();
    reconfig_count_.fetch_add(1);
}

// ---- the records' limits (cm::reconfig_records) ----

namespace {

// After a user's or group's limits were read again: a changed running limit rescans its waiting steps
// (unless it already runs at least the new limit), and a record at its queued or idle limit promotes the
// Not Queued steps the new limits allow.
template <class R>
void apply_new_limits(R& rec, const char* kind, int old_max_running) {
    dprintfx(D_PRIO, "reconfig:: %s %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n",
             kind, rec.name().c_str(), rec.max_steps_queued, rec.max_steps_idle, rec.max_steps_running,
             rec.max_total_tasks);
    const int now_max = rec.max_steps_running;
    if (old_max_running >= 0 && now_max != old_max_running &&
        !(now_max >= 0 && rec.steps_running.getReal() >= now_max)) {
        dprintfx(D_NEGOTIATE, "Rescanning all steps for %s %s\n", kind[0] == 'U' ? "user" : "group", rec.name().c_str());
        BT_Path::Stack cs;
        for (AuxClassRec* aux = rec.classes.first(cs); aux; aux = rec.classes.next(cs)) {
            StepIndex::Stack stack;
            for (cmStep* step = aux->queue.first(stack); step; step = aux->queue.next(stack))
                cm::set_rescan_on(step, nullptr, nullptr);
        }
    }
}

}  // namespace

void cm::reconfig_records() {
    updateQueuesLock().assert_held(HeldFor::kWrite);
    // Promotion files steps, which looks records up on the indexes' shared paths: walk copies.
    std::vector<UserRec*> users;
    for (UserRec* u = queues_.userpath.first(); u; u = queues_.userpath.next()) users.push_back(u);
    std::vector<GroupRec*> groups;
    for (GroupRec* g = queues_.grouppath.first(); g; g = queues_.grouppath.next()) groups.push_back(g);
    for (UserRec* u : users) {
        const int old_max_running = u->max_steps_running;
        u->readStanza("cm::reconfig");
        std::vector<AuxClassRec*> classes;
        BT_Path::Stack cs;
        for (AuxClassRec* aux = u->classes.first(cs); aux; aux = u->classes.next(cs)) classes.push_back(aux);
        for (AuxClassRec* aux : classes) {
            aux->initialize(u);
            dprintfx(D_PRIO,
                     "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
                     "max_steps_running=%d, max_total_tasks=%d\n",
                     u->name().c_str(), aux->classRec()->name().c_str(), aux->max_steps_queued, aux->max_steps_idle,
                     aux->max_steps_running, aux->max_total_tasks);
            if (aux->at_max) aux->check_maxqueued();
        }
        apply_new_limits(*u, "UserRec", old_max_running);
        if (u->atMax()) u->check_maxqueued_user();
    }
    for (GroupRec* g : groups) {
        const int old_max_running = g->max_steps_running;
        g->readStanza("cm::reconfig");
        apply_new_limits(*g, "GroupRec", old_max_running);
        if (g->atMax()) g->check_maxqueued_group();
    }
    queues_.classpath.scan(&ClassRec::reconfig, nullptr, nullptr);
    // The classes whose master-node requirement changed, stamped outside "classpath".
    std::vector<ClassRec*> rescan;
    queues_.classpath.lock().p();
    for (ClassRec* c = queues_.classpath.first(); c; c = queues_.classpath.next())
        if (c->rescan_pending_) {
            c->rescan_pending_ = false;
            rescan.push_back(c);
        }
    queues_.classpath.lock().v();
    for (ClassRec* c : rescan) c->rescan_class();
}
