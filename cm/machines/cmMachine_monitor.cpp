// Machine monitoring: machines that stop reporting go down, the steps of machines that stay down are
// reported to their schedds, and startds with unaccounted initiators are asked to verify their jobs.
#include <unordered_map>
#include <vector>

#include "cm/NegotiatorCmd.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "util/Ref.h"

namespace {

// Finds machines that have gone silent and tells schedds which machines their steps have lost.
// IntervalAction() starts a pass; it surveys machines under shared locks, then acts on the
// findings under write locks, testing the state again because it may have changed in between. A
// machine goes onto machine_down_list in one pass and has its steps reported in the next, if its
// startd is still not available. The queue lock is taken before the machine locks of that second
// half, and one machine lock is held at a time.
constexpr const char* kWho = "cm::monitor_machines";
constexpr char kStepTag[] = "cm::monitor_machines";

void lock_shared(cmMachine* m) {
    dprintfx(D_LOCKS, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n", m->name().c_str(),
             kWho);
    m->lock().pr();
    dprintfx(D_LOCKS, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n", m->name().c_str(),
             kWho);
}

void unlock_shared(cmMachine* m) {
    m->lock().v();
    dprintfx(D_LOCKS, " LOCK: Released shared lock for cm_machine for machine %s in %s\n\n",
             m->name().c_str(), kWho);
}

void lock_write(cmMachine* m) {
    dprintfx(D_LOCKS, " LOCK: Requested lock for cm_machine for machine %s in %s\n", m->name().c_str(), kWho);
    m->lock().p();
    dprintfx(D_LOCKS, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", m->name().c_str(), kWho);
}

void unlock_write(cmMachine* m) {
    m->lock().v();
    dprintfx(D_LOCKS, " LOCK: Released lock for cm_machine for machine %s in %s\n", m->name().c_str(), kWho);
}

bool daemon_marked_up(cmMachine* m) {
    return m->hasStatus(cmMachine::kScheddConnected | cmMachine::kStartdAvailable);
}

// Whether a machine's schedd is up, read once per pass under that machine's own lock: the pass never
// holds two machine locks.
class ScheddUp {
  public:
    bool operator()(cmMachine* m) {
        if (!m) return false;
        auto it = known_.find(m);
        if (it != known_.end()) return it->second;
        m->lock().pr();
        const bool up = m->hasStatus(cmMachine::kScheddUp);
        m->lock().v();
        known_.emplace(m, up);
        return up;
    }

  private:
    // The first answer for a machine holds for the whole pass, so its steps are treated alike even
    // if the schedd's state changes meanwhile. monitor_machines() builds a new object on each pass
    // that needs one, so answers do not carry over.
    std::unordered_map<cmMachine*, bool> known_;
};

// Stand-in: steps carry no mode value yet; the line prints 0.
int step_mode(cmStep*) {
    return 0;
}

}  // namespace

void MonitorMachines::IntervalAction() {
    dprintfx(D_HANDLERS, "MonitorMachines::IntervalAction: Entered\n");
    // The interval is divided down to the seconds that time stamps are counted in: 120000 gives a
    // limit of 120.
    if (cmMachines* machines = cmMachines::the()) machines->monitor_machines(interval() / 1000);
    dprintfx(D_HANDLERS, "MonitorMachines::IntervalAction: Exiting\n");
}

void cmMachines::monitor_machines(int seconds) {
    // Read once, so the whole pass judges silence against the same instant.
    const int64_t now = Clock::get().now();
    dprintfx(D_PRIO, "Entering Monitor Machines interval - %d secs \n", seconds);

    // The survey: one machine lock (read) at a time. Changes of the status word wait for the write lock.
    std::vector<CollectedMachine> machines;
    // The lists below hold plain pointers taken from these handles, so this vector must outlive
    // them.
    if (QueueHost* host = QueueHost::the()) machines = host->currentMachines();
    std::vector<cmMachine*> suspects;
    std::vector<cmMachine*> verify;
    std::vector<cmMachine*> mark_verify;
    for (const CollectedMachine& held : machines) {
        cmMachine* m = held.get();
        lock_shared(m);
        bool suspect = false;
        if (daemon_marked_up(m)) {
            const int64_t silent = now - m->get_time_stamp();
            dprintfx(D_PRIO, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n",
                     m->name().c_str(), int(silent), seconds);
            // The limit itself is still allowed: with 120 seconds, a silence of 120 passes and 121
            // makes a suspect.
            if (silent > seconds) suspect = true;
        }
        // Unaccounted initiators get a pass of grace. The first pass that sees them sets
        // kVerifyAtMonitor, and the next one finds that flag and sends the order.
        if (m->hasStatus(cmMachine::kVerifyAtMonitor))
            verify.push_back(m);
        else if (m->hasStatus(cmMachine::kInitiatorsUnaccounted))
            mark_verify.push_back(m);
        // A stamp of 0 means that no report has arrived. Such a machine need not be marked up, so
        // the silence test can miss it; assigned steps make it a suspect here.
        if (m->get_time_stamp() == 0 && m->assignedSteps.count() > 0) {
            dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n",
                     m->name().c_str());
            suspect = true;
        }
        unlock_shared(m);
        if (suspect) suspects.push_back(m);
    }
    for (cmMachine* m : verify) {
        lock_write(m);
        // Tested again because the shared lock was given up since the survey. The flag is cleared
        // under the lock and the order queued after it, so one mark gives one order.
        const bool send = m->hasStatus(cmMachine::kVerifyAtMonitor);
        m->setStatus(cmMachine::kVerifyAtMonitor, false);
        unlock_write(m);
        if (!send) continue;
        dprintfx(D_PRIO, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", m->name().c_str());
        m->queueStartd(new VerifyJobsOutboundTransaction);
    }
    for (cmMachine* m : mark_verify) {
        lock_write(m);
        if (m->hasStatus(cmMachine::kInitiatorsUnaccounted)) m->setStatus(cmMachine::kVerifyAtMonitor, true);
        unlock_write(m);
    }

    // Only the monitoring pass changes the machine-down list, so its count is read without the lock.
    if (suspects.empty() && machine_down_list.empty()) {
        cmMachine::run_deferred_serverpath_updates();
        return;
    }

    cmQueues* queues = cmQueues::the();
    queues->lockQueues("monitor_machines");
    std::vector<cmMachine*> candidates;
    for (cmMachine* m : suspects) {
        lock_write(m);
        // A report may have come in since the survey. Its newer stamp makes the difference small
        // or negative, and the machine then matches neither branch and is left alone.
        if (daemon_marked_up(m) && now - m->get_time_stamp() > seconds) {
            if (m->hasStatus(cmMachine::kStartdAvailable) && m->assignedSteps.count() > 0) {
                dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", m->name().c_str());
                candidates.push_back(m);
            }
            dprintfx(D_ALWAYS, "cm_machine %s down\n", m->name().c_str());
            m->machine_down();
        } else if (m->get_time_stamp() == 0) {
            dprintfx(D_ALWAYS,
                     "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
                     m->name().c_str());
            candidates.push_back(m);
        }
        unlock_write(m);
    }

    // Machines that stayed down since the last pass: their steps collect their names. The list empties.
    ScheddUp schedd_up;
    std::vector<Ref<cmStep, kStepTag>> notify;
    std::vector<Ref<cmMachine, kDownListTag>> stayed_down;
    // Swapping empties the list before the new candidates are added further down, so a machine
    // found silent in this pass is not reported until the next. One whose startd has returned
    // simply drops off.
    stayed_down.swap(machine_down_list);
    for (auto& held : stayed_down) {
        cmMachine* m = held.get();
        m->onMachineDownList = false;
        std::vector<Ref<cmStep, kStepTag>> steps;
        lock_write(m);
        if (!m->hasStatus(cmMachine::kStartdAvailable)) {
            ++m->downCount;
            dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", m->name().c_str(), m->downCount);
            BT_Path::Stack stack;
            for (void* p = m->assignedPath.BT_Path::locate_first(stack); p;
                 p = m->assignedPath.BT_Path::locate_next(stack)) {
                auto* step = static_cast<cmStep*>(p);
                dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", step->id().c_str(),
                         step_mode(step));
                Vector<string>& down = step->downMachines();
                // Writing at index size() appends. A step running on two down machines collects
                // both names but enters notify once, when its list reaches 1, so its schedd gets a
                // single command naming both. This relies on the list being empty when the pass
                // begins.
                down[down.size()] = m->name();
                // The reference keeps the step alive once the machine lock is released.
                steps.emplace_back(step);
                if (down.size() == 1) notify.emplace_back(step);
            }
        }
        unlock_write(m);
        // The schedds' states are read after this machine's lock is given up.
        bool reported = false;
        for (const auto& step : steps)
            if (schedd_up(step->scheddMachine())) reported = true;
        steps.clear();
        if (reported) {
            lock_write(m);
            m->setStatus(cmMachine::kStepsReportedDown, true);
            unlock_write(m);
        }
        held.reset();
    }

    for (cmMachine* m : candidates) {
        const bool found = m->onMachineDownList;
        dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n", m->name().c_str(),
                 found ? 1 : 0);
        // onMachineDownList mirrors membership: it was cleared as the old list was worked off, so
        // a machine that appears twice among the candidates is added once.
        if (found) continue;
        m->onMachineDownList = true;
        machine_down_list.emplace_back(m);
    }

    for (auto& held : notify) {
        cmStep* step = held.get();
        cmMachine* schedd = step->scheddMachine();
        if (schedd && schedd_up(schedd)) {
            schedd->queueSchedd(new MachineDownCommand(step, step->downMachines()));
            dprintfx(D_PRIO, "Queued command MachineMayBeDown for step %s to %s\n", step->id().c_str(),
                     schedd->name().c_str());
        }
        // Cleared even if the schedd was down and nothing was queued. Names left behind would keep
        // the next pass from seeing a count of 1, and the step would not be notified.
        step->downMachines().clear();
        held.reset();
    }
    queues->unlockQueues("monitor_machines");
    // Server-list changes whose thread could not start are applied now that no lock is held.
    cmMachine::run_deferred_serverpath_updates();
}
