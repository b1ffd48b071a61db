// The machine record: startd reports, the group instance they carry, heartbeat status and the load rule.
#include <algorithm>
#include <utility>
#include <vector>

#include "cm/NegotiatorCmd.h"
#include "cm/machines/MachineHost.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/records/cmFairShare.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxMachineGroup.h"
#include "machine/OxResource.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

// Takes in a startd's report for one machine record and turns it into group membership,
// availability, load baselines and consumable amounts. startdInfo() drives the work:
// receive_machine_group_instance() decodes the group instance first, then the machine itself is
// decoded from the same stream, so the two reads must keep that order. After a good decode,
// evalMachineStatus() applies the heartbeat result and update_from_context() decides whether the
// figures moved far enough for a rescan. Values the report must not overwrite are saved before the
// decode and put back after it. Locks nest as server path, machine, group.
constexpr const char* kSource = "cm/cmMachine";
constexpr const char* kStartdInfo = "int cmMachine::startdInfo(OxStream&)";
constexpr char kReceiveMgi[] = "int cmMachine::receive_machine_group_instance(OxStream&)";
constexpr const char* kEvalStatus = "StateChangeType_t cmMachine::evalMachineStatus()";
constexpr uint64_t kRgmFlag = D_PRIO;  // bit 17

// A switch adapter's windows before the report (AdapterState): compared with the adapter of the same name
// after it, since the report may replace the adapter objects.
struct AdapterState {
    string adapter;
    string machine;
    int windows = 0;
    float connectivity = 0.0f;

    // 1 when the machine's adapter of this name has another window count or connectivity.
    int changed(OxSwitchAdapter* now) const {
        static constexpr const char* kFn = "int AdapterState::changed(OxSwitchAdapter*)";
        // An adapter missing after the report counts as unchanged, so its disappearance does not
        // by itself make startdInfo() inform the host. The window count is compared first and ends
        // the check, so if both values differ, just the count is logged.
        if (!now) return 0;
        if (now->windowCount() != windows) {
            dprintfx(D_NEGOTIATE, "%s: Adapter window count of %s on %s has changed from %d to %d\n", kFn,
                     adapter.c_str(), machine.c_str(), windows, now->windowCount());
            return 1;
        }
        // The live value is narrowed because the snapshot holds a float. Compared as a double, a
        // steady value such as 0.1 would look changed, since its float and double forms differ.
        if (float(now->windowConnectivity()) != connectivity) {
            dprintfx(D_NEGOTIATE, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n", kFn,
                     adapter.c_str(), machine.c_str(), double(connectivity), now->windowConnectivity());
            return 1;
        }
        return 0;
    }
};

// Returns the first match, or null if there is none. The type test guards the static_cast: an
// adapter of another kind with the same name is passed over. The pointer is borrowed from the
// machine's list, so look it up after a decode rather than carry it across one.
OxSwitchAdapter* switch_adapter_named(OxMachine& m, const string& name) {
    UiList<OxAdapter>::cursor_t cur = nullptr;
    for (OxAdapter* a = m.adapters().list().next(cur); a; a = m.adapters().list().next(cur))
        if (a->isType(kTypeSwitchAdapter) && a->adapterName() == name) return static_cast<OxSwitchAdapter*>(a);
    return nullptr;
}

// Names match without regard to case, so "consumablecpus" in the configuration enforces
// ConsumableCpus. Without a cluster nothing is enforced.
bool enforced(const OxCluster* cluster, const char* resource) {
    if (!cluster) return false;
    for (const string& r : cluster->settings().enforce_resource_usage)
        if (strcasecmpx(r.c_str(), resource) == 0) return true;
    return false;
}

void inform(cmMachine* m) {
    if (MachineHost* host = MachineHost::the()) host->informChanges(m);
}

}  // namespace

// ---- the group instance ----

int cmMachine::receive_machine_group_instance(OxStream& stream) {
    // A good decode ends in one of three ways: the machine stays in its present instance, joins a
    // similar one already in the group, or brings the decoded one in as a new instance. candidate
    // and similar carry the choice: both null means stay, and at most one of them is set by the
    // time the membership changes. A failed decode returns 0 with the membership untouched.
    static constexpr char kGroupTag[] = "OxMachine::get_machine_group";
    static constexpr char kCurrentTag[] = "OxMachine::get_machine_group_instance";
    static constexpr char kSimilarTag[] = "OxMachineGroup::find_similar_machine_group_instance";
    auto group = Ref<OxMachineGroup, kGroupTag>::adopt(get_machine_group());
    if (!group) {
        OXEXCEPT(kSource, "Machine %s has a NULL machine group.\n", name().c_str());
        return 0;
    }
    // The shared lock covers just this fetch. It has to be given back before lock().p() below,
    // because a thread asking for the exclusive lock while holding the shared one would wait for
    // itself.
    lock().pr();
    auto current = Ref<OxMachineGroupInstance, kCurrentTag>::adopt(get_machine_group_instance());
    lock().v();
    // Decoding goes into a private copy, so the instance that other machines share stays as it
    // was, whatever the stream brings. Starting from the current instance means that values the
    // report does not carry keep their present setting; a machine without an instance starts from
    // the defaults.
    Ref<OxMachineGroupInstance, kReceiveMgi> candidate(current ? new OxMachineGroupInstance(*current)
                                                               : new OxMachineGroupInstance());
    Ref<OxMachineGroupInstance, kSimilarTag> similar;
    stream.decode();
    Element* target = candidate.get();
    int rc = Element::route_decode(stream, target);
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive OxMachineGroupInstance update info from startd at %s\n",
                 name().c_str());
        candidate.reset();
    } else {
        lock().p();
        // A positive swap space is moved to the machine, and the candidate is left with -1 before
        // the similarity tests, so machines that differ in swap space show the same marker there.
        // A value of 0 or less leaves the machine's own figure alone.
        if (candidate->swapSpace() > 0) {
            set_swap_space(candidate->swapSpace());
            candidate->setSwapSpace(-1);
        }
        bool keep_current = false;
        if (current) {
            current->memberMachinesLock().pr();
            keep_current = current->isSimilar(*candidate);
            current->memberMachinesLock().v();
        }
        if (keep_current) {
            candidate.reset();
        } else {
            similar = Ref<OxMachineGroupInstance, kSimilarTag>::adopt(
                group->find_similar_machine_group_instance(*candidate));
            // An instance already in the group wins over the decoded copy, which keeps the group
            // from collecting duplicates.
            if (similar) candidate.reset();
        }
        // The machine leaves its old instance before it enters the next one, and leaves only when
        // there is a next one. If it was the last member, size() drops to 0 and the group gives
        // the instance up; the reference in current keeps the object usable until this method
        // returns.
        if (current && (candidate || similar)) {
            dprintfx(D_START_EXPR | D_PRIO, "%s: removing machine %s from cur_mgi %s.\n", kReceiveMgi,
                     name().c_str(), current->name().c_str());
            set_machine_group_instance(nullptr);
            current->removeMachine(this);
            if (current->size() == 0) group->delete_machine_group_instance(current.get());
        }
        if (candidate) {
            // The instance gets its name before it is listed in the group. The local reference is
            // dropped last, after the group and the machine have both been given the instance.
            group->generate_machine_group_instance_name(*candidate);
            dprintfx(D_START_EXPR | D_PRIO, "%s: adding machine %s to new_mgi %s.\n", kReceiveMgi,
                     name().c_str(), candidate->name().c_str());
            group->add_machine_group_instance(candidate.get());
            set_machine_group_instance(candidate.get());
            candidate->addMachine(this);
            candidate.reset();
        } else if (similar) {
            dprintfx(D_START_EXPR | D_PRIO, "%s: adding machine %s to similar_mgi %s.\n", kReceiveMgi,
                     name().c_str(), similar->name().c_str());
            set_machine_group_instance(similar.get());
            similar->addMachine(this);
        }
        lock().v();
    }
    return rc;
}

// ---- heartbeat status ----

cmMachine::StateChangeType_t cmMachine::evalMachineStatus() {
    // A pending adapter reset outranks a startd change: if both occur, kAdapterReset is returned,
    // although the startd flag has been switched as well. startdInfo() treats the two alike and
    // informs the host on whatever is not kNoChange. The status word is written here, so the
    // caller must hold the machine's write lock.
    StateChangeType_t result = kNoChange;
    const HeartbeatStatus_t hb = machineHeartbeatStatusValue();
    switch (int(hb)) {
        case HB_UP:
            // Only a transition counts. HB_UP on a startd already marked available yields
            // kNoChange, so steady heartbeats do not inform the host again and again; HB_DOWN
            // works the same way in reverse.
            if (!hasStatus(kStartdAvailable)) {
                dprintfx(D_PRIO | D_HEARTBEAT, "HB: %s: %s startd machine status is set from \"%s\" to \"Idle\"\n",
                         kEvalStatus, name().c_str(), get_startd_state().c_str());
                setStatus(kStartdAvailable, true);
                result = kStartdStateChanged;
            }
            break;
        case HB_DOWN:
            if (hasStatus(kStartdAvailable)) {
                dprintfx(D_PRIO | D_HEARTBEAT, "HB: %s: %s startd machine status is set from \"%s\" to \"Down\"\n",
                         kEvalStatus, name().c_str(), get_startd_state().c_str());
                setStatus(kStartdAvailable, false);
                result = kStartdStateChanged;
            }
            break;
        // An unknown heartbeat leaves the startd flag as it stands, and so does a value outside
        // the enum, which the switch over int sends to the default branch.
        case HB_UNKNOWN:
            dprintfx(D_PRIO | D_HEARTBEAT, "HB: %s: machineHeartbeatStatusValue was HB_UNKNOWN\n", kEvalStatus);
            break;
        default:
            dprintfx(D_ALWAYS, "HB: %s: machineHeartbeatStatusValue was UNDEFINED(%d)\n", kEvalStatus, int(hb));
            break;
    }
    if (adapterStateChanged() == 1) {
        dprintfx(D_ALWAYS, "%s: Adapter state changed. Reset of machine %s needed.\n", kEvalStatus,
                 name().c_str());
        // The flag is cleared as it is reported, so one adapter change gives one kAdapterReset.
        setAdapterStateChanged(0);
        return kAdapterReset;
    }
    return result;
}

// ---- the load-average and resource rule ----

int cmMachine::update_from_context(int changed) {
    // Passing 1 forces the refresh whatever the figures say; startdInfo() does so after it rebuilt
    // the run classes. A result of 1 makes it rescan the machine.
    dprintfx(D_START_EXPR, "Updating from context for %s\n", name().c_str());
    // Growth is measured from baselines that move only when a change is accepted, so small steps
    // add up. From a swap baseline of 10000, a report of 13000 is ignored, yet a following 15121
    // counts, though it grew by just 2121 since the last report. A shrinking value gives a
    // negative difference and does not count.
    if (get_swap_space() - lastSwapSpace >= 5121 || get_disk() - lastDisk >= 5121) changed = 1;
    const float now = float(get_load_average());
    const float old = loadAvgEstimate;
    const float inc = MachineHost::the() ? float(MachineHost::the()->loadavgIncrement()) : 0.0f;
    // A rise above the increment counts at once, a fall only when no adjustments are outstanding.
    // With an increment of 0.5 and an old value of 2.0, a load of 2.6 is accepted and 2.5 is not,
    // as the test is strict; 1.4 is accepted if loadAvgAdjustments is 0 and ignored if it is 2.
    // Without a MachineHost the increment is 0, so the smallest rise counts.
    if (now - old > inc || (old - now > inc && loadAvgAdjustments == 0)) {
        dprintfx(D_START_EXPR, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name().c_str(), double(now), double(old), double(inc));
        loadAvgEstimate = now;
        changed = 1;
    } else {
        dprintfx(D_START_EXPR,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name().c_str(), double(now), double(old), double(inc));
    }
    // An accepted change renews both baselines, whichever figure caused it. The load estimate
    // follows even for a difference within the increment, unless adjustments are outstanding.
    if (changed == 1) {
        lastSwapSpace = get_swap_space();
        lastDisk = get_disk();
        if (loadAvgAdjustments == 0) loadAvgEstimate = now;
    }
    // One adjustment expires per call, after the tests above have used it. A count of 2 therefore
    // shields the estimate from falls during two reports, and the third may lower it.
    if (loadAvgAdjustments > 0) --loadAvgAdjustments;
    return changed;
}

// ---- the startd report ----

int cmMachine::startdInfo(OxStream& stream) {
    dprintfx(D_PRIO | D_HANDLERS, "STARTD update for \"%s\"\n", name().c_str());
    Semaphore* serverpath = cmMachines::the() ? &cmMachines::the()->serverpath.lock() : nullptr;
    // Held in shared mode from before the first decode until the machine lock has been given back.
    // Code that needs both locks has to take this one first.
    if (serverpath) serverpath->pr();
    bool verify = false;
    int result = receive_machine_group_instance(stream);
    // The machine's part follows the group instance in the stream, so it is not read after a
    // failed first decode. Everything under the machine lock is then skipped, while groupMachine()
    // below still runs.
    if (result) {
        lock().p();
        if (machineGroup) {
            static constexpr const char* kFn = kStartdInfo;
            dprintfx(D_LOCKS, "%s: Requesting lock for machine group %p.\n", kFn, static_cast<void*>(machineGroup));
            machineGroup->groupLock.p();
            dprintfx(D_LOCKS, "%s: Acquired lock for machine group %p.\n", kFn, static_cast<void*>(machineGroup));
            machineGroup->setPending(this);
            machineGroup->groupLock.v();
            dprintfx(D_LOCKS, "%s: Released lock for machine group %p.\n", kFn, static_cast<void*>(machineGroup));
        }
        // The order is queued once every lock is given back.
        if (!hasStatus(kStartdAvailable) && hasStatus(kStepsReportedDown)) {
            // This has to be settled before the decode: further down the startd is marked
            // available, and the condition could no longer hold. monitor_machines() set
            // kStepsReportedDown while the machine was down, and clearing it here makes one return
            // give one verify order.
            verify = true;
            setStatus(kStepsReportedDown, false);
            setStatus(kVerifySent, true);
        }
        std::vector<AdapterState> snapshots;
        UiList<OxAdapter>::cursor_t cur = nullptr;
        for (OxAdapter* a = adapters().list().next(cur); a; a = adapters().list().next(cur)) {
            if (!a->isType(kTypeSwitchAdapter)) continue;
            auto* sw = static_cast<OxSwitchAdapter*>(a);
            // Values are copied instead of keeping the adapter pointer, which may no longer be
            // valid after the decode.
            snapshots.push_back({sw->adapterName(), name(), sw->windowCount(), float(sw->windowConnectivity())});
        }
        const int smt_before = get_smt_state();

        // The startd's report carries the schedd's part at its defaults: the schedd's last word is kept.
        OxMachine schedd_part;
        schedd_part.takeScheddReport(*this);
        Element* target = this;
        // What steps use of the consumables is this daemon's account: the report, which routes what the
        // startd saw used and may bring resources anew, keeps it.
        std::vector<std::pair<string, std::vector<OxResource::Usage>>> usages;
        OxResourceList::cursor_t rc = nullptr;
        for (OxResource* r = resources().getFirstResource(rc); r; r = resources().getNextResource(rc))
            usages.emplace_back(r->name(), r->usages());
        result = Element::route_decode(stream, target);
        // Put back before the result is looked at, because a decode that fails midway may already
        // have overwritten these values.
        takeScheddReport(schedd_part);
        for (OxResource* r = resources().getFirstResource(rc); r; r = resources().getNextResource(rc)) {
            // A resource that was not there before the report ends up with an empty list, so usage
            // the startd sent for it is dropped. Names are matched without regard to case.
            std::vector<OxResource::Usage> kept;
            for (auto& [name, list] : usages)
                if (strcasecmpx(name.c_str(), r->name().c_str()) == 0) {
                    kept = std::move(list);
                    break;
                }
            r->keepUsages(std::move(kept));
        }
        if (!result) {
            // A report about another machine was refused with its own line.
            if (!reportRefused())
                dprintfx(D_ALWAYS, "Cannot receive machine update info from startd at %s\n", name().c_str());
        } else {
            // monitor_machines() measures a machine's silence from this stamp. A failed decode
            // leaves it old, so a machine whose reports cannot be read drifts towards being taken
            // down.
            set_time_stamp(Clock::get().now());
            if (evalMachineStatus() != kNoChange) inform(this);
            bool became_available = false;
            if (!hasStatus(kStartdAvailable)) {
                // A decoded report shows that the startd is alive, even if the heartbeat has just
                // cleared the flag. The down count and adjustments start afresh, and the estimate
                // takes the reported load outright, so update_from_context() sees no load
                // difference on this report.
                setStatus(kStartdAvailable, true);
                downCount = 0;
                loadAvgAdjustments = 0;
                loadAvgEstimate = float(get_load_average());
                dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().c_str());
                became_available = true;
            }
            // The run classes are rebuilt only when the startd runs another configuration.
            if (get_startd_configtime() == 0) {
                // A configuration time of 0 gives nothing to compare. Storing -1 makes the test
                // below fail (-1 against 0), so such a startd gets its run classes rebuilt on each
                // report.
                lastConfigTime = -1;
                lastConfigMicrosec = -1;
            }
            int rebuild = 0;
            if (lastConfigTime == get_startd_configtime() && lastConfigMicrosec == get_startd_microsec_time()) {
                // One changed adapter is enough, because inform() names the machine and not the
                // adapter. The other branch informs anyway and needs no comparison.
                for (const AdapterState& s : snapshots)
                    if (s.changed(switch_adapter_named(*this, s.adapter))) {
                        inform(this);
                        break;
                    }
            } else {
                lastConfigTime = get_startd_configtime();
                lastConfigMicrosec = get_startd_microsec_time();
                set_initiators();
                inform(this);
                rebuild = 1;
            }
            if (hasStatus(kNotVerified | kVerifySent)) check_initiators();
            bool machine_changed = false;
            if (update_from_context(rebuild) == 1) {
                rescan_machine();
                machine_changed = true;
            }
            update_serverpath();
            // A cycle is requested when the machine has something new to offer, but not while its
            // server path is pending. The flag is read after update_serverpath() has run.
            if ((became_available || machine_changed) && !hasStatus(kServerpathPending)) {
                dprintfx(D_NEGOTIATE, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
                QueueHost* host = QueueHost::the();
                if (host && host->maxCycleDelay() > 0) host->requestCycle();
            }
            // The flag is set at the end of this block, so while it stays set, later reports
            // neither charge the steps again nor add the processors to the fair share a second
            // time.
            if (!hasStatus(kRecovered)) {
                // Stand-in: the central manager keeps no reservations yet, so no reservation names the
                // machine. The steps charged before the startd reported get their windows here.
                RecoverySteps& preempted = preemption_recovery_steps_list;
                for (const auto& step : unaccounted_recovery_steps_list) {
                    step->chargeRecoveredMachine(this);
                    // Steps are matched by object identity. Erasing one from this list leaves the
                    // reference in unaccounted_recovery_steps_list, which is cleared after the
                    // loop, so the step can still be logged below.
                    auto at = std::find_if(preempted.begin(), preempted.end(),
                                           [&](const auto& s) { return s.get() == step.get(); });
                    if (at != preempted.end()) {
                        dprintfx(D_ALWAYS, "Removing step %s from preemption_recovery_steps_list.\n",
                                 step->id().c_str());
                        preempted.erase(at);
                    }
                    dprintfx(D_PRIO, "Removing step %s from unaccounted_recovery_steps_list.\n",
                             step->id().c_str());
                }
                unaccounted_recovery_steps_list.clear();
                setStatus(kRecovered, true);
                cmFairShare::addProcessors(get_cpus(), name(), kStartdInfo);
            }
        }

        // Consumable amounts, also on the values held after a failed decode.
        OxCluster* cluster = OxConfig::this_cluster();
        OxResource* cpus = getResource("ConsumableCpus");
        if (get_consumable_cpus_all() && cpus && (cpus->flags() & OxResource::kAll)) {
            dprintfx(kRgmFlag,
                     "RGM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                     "ConsumableCpus to %d.\n",
                     get_cpus());
            dprintfx(kRgmFlag, "RGM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                     int(cpus->initial()), get_cpus());
            // Compared before the initial value is overwritten, or no difference would be left to
            // see. consumableCpus takes the reported count too, so the enforcement below arrives
            // at the same target and makes no second reset.
            if (int64_t(get_cpus()) != cpus->initial()) inform(this);
            cpus->initial(get_cpus());
            cpus->setTotal(get_cpus());
            cpus->markChanged();
            consumableCpus = get_cpus();
        }
        if (cluster && !cluster->settings().enforce_resource_usage.empty() && enforceResources()) {
            if (cpus && enforced(cluster, "ConsumableCpus")) {
                // The CPU amount follows the report both ways, up to the configured count. With
                // consumableCpus at 8, a report of 6 CPUs gives 6, and a later report of 16 gives
                // 8 again. The memory amounts below are only ever lowered here.
                const unsigned target_cpus = std::min(unsigned(consumableCpus), unsigned(get_cpus()));
                if (int64_t(target_cpus) != cpus->initial()) {
                    dprintfx(kRgmFlag,
                             "RGM(startdInfo): ConsumableCpus current value %d is different with the actual "
                             "available value Startd reported. Resetting to %d.\n",
                             int(cpus->initial()), int(target_cpus));
                    inform(this);
                    cpus->initial(target_cpus);
                    cpus->setTotal(target_cpus);
                    cpus->markChanged();
                }
            }
            OxResource* mem = getResource("ConsumableMemory");
            if (mem && enforced(cluster, "ConsumableMemory")) {
                // Where large pages count as real memory, the memory to consume is the total with them.
                const int64_t reported = cluster->settings().large_pages_count_as_real_memory
                                             ? get_total_real_memory()
                                             : get_real_memory();
                // A report equal to or above the initial value changes nothing, so an amount
                // configured below the real memory stands.
                if (reported < mem->initial()) {
                    dprintfx(kRgmFlag,
                             "RGM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported "
                             "value. Resetting to %lld.\n",
                             (long long)mem->initial(), (long long)reported);
                    mem->initial(reported);
                    mem->markChanged();
                }
            }
            OxResource* vmem = getResource("ConsumableVirtualMemory");
            if (vmem && enforced(cluster, "ConsumableVirtualMemory")) {
                int64_t max_vmem = get_total_real_memory();
                if (get_swap_space() > 0) {
                    // Swap space is divided by 1024 to bring it to the unit of the memory total:
                    // 4096 of memory and 2097152 of swap give 4096 + 2048 = 6144. Without swap the
                    // limit is the memory total alone.
                    max_vmem += get_swap_space() / 1024;
                    dprintfx(kRgmFlag, "RGM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                             (long long)get_total_real_memory(), (long long)get_swap_space());
                } else {
                    dprintfx(kRgmFlag, "RGM(startdInfo): total real memory+large page(%lld)\n",
                             (long long)get_total_real_memory());
                }
                dprintfx(kRgmFlag, "RGM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                         (long long)vmem->initial(), (long long)max_vmem);
                if (max_vmem < vmem->initial()) {
                    dprintfx(kRgmFlag,
                             "RGM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd "
                             "reported value.  Resetting to %lld.\n",
                             (long long)vmem->initial(), (long long)max_vmem);
                    vmem->initial(max_vmem);
                    vmem->markChanged();
                }
            }
            OxResource* lpmem = getResource("ConsumableLargePageMemory");
            if (lpmem && enforced(cluster, "ConsumableLargePageMemory")) {
                // Widened to 64 bits before multiplying, since the byte count can pass 32 bits:
                // 256 pages of 16777216 bytes make 4294967296, and the shift by 20 turns that into
                // 4096 megabytes.
                const int64_t max_lp = int64_t((uint64_t(get_large_page_count()) * uint64_t(get_large_page_size())) >> 20);
                dprintfx(kRgmFlag,
                         "RGM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                         (long long)lpmem->initial(), (long long)max_lp);
                if (max_lp < lpmem->initial()) {
                    dprintfx(kRgmFlag,
                             "RGM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd "
                             "reported value.  Resetting to %lld.\n",
                             (long long)lpmem->initial(), (long long)max_lp);
                    lpmem->initial(max_lp);
                    lpmem->markChanged();
                }
            }
        }
        // Compared with the value taken before the decode, and also reached after a decode that
        // failed, since part of the report may have been stored by then.
        if (get_smt_state() != smt_before) {
            dprintfx(D_PRIO, "smt status was changed on %s\n", name().c_str());
            inform(this);
        }
        lock().v();
    }
    if (serverpath) serverpath->v();
    // Under the backfill policy the machine is regrouped by what it reported, also after a report that failed
    // to decode: a group instance taken before the failure marked it pending in its group.
    if (MachineHost* host = MachineHost::the()) host->groupMachine(this);
    // Sent even if the decode failed: the status flags were already switched above, so holding the
    // order back would lose it.
    if (verify) queueStartd(new VerifyJobsOutboundTransaction);
    return result;
}
