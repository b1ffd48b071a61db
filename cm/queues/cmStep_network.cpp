// The central manager's job step: its network usages, the adapter windows it gives back and the
// preempted-window books it keeps right, also after a restart.
#include <algorithm>
#include <climits>
#include <functional>
#include <map>

#include "cm/PreemptResourcesTracker.h"
#include "cm/queues/MachineWriteLock.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kTraceFlag = 0x20000;
// buildNetworkUsage tests this bit in the step's flags_; when it is set the step gets no network
// usage at all, not even the default one for parallel steps.
constexpr int kNoNetworkUsage = 0x40;
constexpr int kVantrelFlag = 0x100;
constexpr uint64_t kWindowsFlag = 0x2000000;

// Without a queue host the answer is false, so callers then take the path for the other policies.
bool backfillPolicy() {
    return QueueHost::the() && QueueHost::the()->policy() == 1;
}

// The type test is what makes the callers' static_cast to OxSwitchAdapter valid, so it has to stay
// in this check. An adapter that is not ready is treated as if it were absent from the window
// books.
bool readySwitch(OxAdapter* a) {
    return a->isType(kAdapterTypeWindows) && a->ready();
}

// The windows one usage holds on a switch adapter for tasks tasks: exclusive usages count none.
int64_t usageWindows(const OxNetworkUsage& u, int tasks) {
    if (u.exclusive) return 0;
    // The first factor is widened so that the whole product is worked out in 64 bits. With 2
    // instances, a multiplier of 1 and 4 tasks the usage holds 8 windows.
    return int64_t{u.instances} * u.window_multiplier * tasks;
}

// A usage with network id 0 matches any switch adapter; another id has to equal the adapter's own
// network id.
bool onNetwork(const OxNetworkUsage& u, OxSwitchAdapter* a) {
    return u.network_id == 0 || u.network_id == static_cast<uint64_t>(a->networkId());
}

// The windows the step holds on the switch adapter for tasks tasks.
int64_t stepWindows(cmStep* s, OxSwitchAdapter* a, int tasks) {
    // Usages on the same adapter add up. With 4 tasks and a multiplier of 1, a usage on id 0 with
    // 2 instances and one naming this network with 1 instance give 8 + 4 = 12.
    int64_t n = 0;
    for (const auto& u : s->networkUsages())
        if (onNetwork(*u, a)) n += usageWindows(*u, tasks);
    return n;
}

// The window books hold plain ints while the sums here are 64-bit. An oversized result sticks at
// the int limit instead of wrapping to the other sign.
int clampInt(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// Every (node, machine, usage) of the step; only the given machine's when only is set.
template <class Fn>
void forEachNodeMachine(cmStep* step, cmMachine* only, Fn fn) {
    // A null usage is passed on as it is, so callbacks test it before they ask for an initiator
    // count.
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        if (!only || m == only) fn(node, m, usage);
    });
}

// The walk cannot be stopped from inside fn. Callers that want the first match keep a flag of
// their own and return early from the remaining calls.
template <class Fn>
void forEachAdapter(cmMachine* m, Fn fn) {
    UiLink<OxAdapter>* cur = nullptr;
    for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) fn(a);
}

// A step found by id, with a reference; none without the daemon. Step locks are given up around the
// lookup: the step tree's lock ranks before them.
cmStep* lookUp(const string& id) {
    // The pointer comes back with a reference that the caller has to adopt into a Ref. Because
    // step locks are given up during the lookup, values read from a locked step before the call
    // may be out of date after it.
    if (id.empty() || !cmQueues::the()) return nullptr;
    step_lock_order::Gap gap;
    return find_step_by_id(cmQueues::the()->global_steppath, id.c_str());
}

// Another step's write lock, taken in step-id order with those held, traced.
class OtherStepLock {
  public:
    // The answer of lock is kept in taken_, and the destructor unlocks only when it was true. The
    // object holds no reference of its own, so the step has to outlive it.
    OtherStepLock(cmStep* s, const char* who) : s_(s), who_(who) {
        dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who_, 0,
                 s_->id().c_str(), 0);
        taken_ = step_lock_order::lock(s_);
        dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", who_, 0);
    }
    ~OtherStepLock() {
        dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", who_, 0, s_->id().c_str(), 0);
        if (taken_) step_lock_order::unlock(s_);
    }
    // A copy would give the same lock back a second time.
    OtherStepLock(const OtherStepLock&) = delete;
    OtherStepLock& operator=(const OtherStepLock&) = delete;

  private:
    cmStep* s_;
    const char* who_;
    bool taken_ = false;
};

// The platform's primary adapter of a machine: its first ready switch adapter's name and network type;
// non-zero when the machine has none.
int getPrimaryAdapterInfo(cmMachine* m, string& first, string& second) {
    // Here rc is both the result and the found flag: once it is 0 the later adapters are passed
    // over. When no adapter qualifies, both output strings keep what they held before.
    int rc = -1;
    forEachAdapter(m, [&](OxAdapter* a) {
        if (rc == 0 || !readySwitch(a)) return;
        first = a->adapterName();
        second = a->networkType();
        rc = 0;
    });
    return rc;
}

// The first text plays no part in the result; the network type found by getPrimaryAdapterInfo
// comes back unchanged.
string EvaluateAdapterPhysnet(const string&, const string& second) {
    return second;
}

}  // namespace

// ---- network usages ----

Vector<OxNetworkUsage*>& cmStep::buildNetworkUsage(cmStep* step, Vector<OxNetworkUsage*>& out,
                                                   unsigned long singleNetworkId) {
    // The work is done on the step passed in, and new usages are appended to out without clearing
    // it. There are three outcomes: one usage per adapter requirement, one exclusive default for a
    // parallel step without requirements, or nothing. The usages are allocated here and not freed
    // here, so they belong to whoever owns the vector.
    const bool off = (step->stepVars()->flags_ & kNoNetworkUsage) != 0;
    string text;
    if (!step->adapter_reqs_.empty() && !off) {
        int index = 0;
        for (const AdapterReq& req : step->adapter_reqs_) {
            auto* u = new OxNetworkUsage;
            const char* name = req.network.c_str();
            if (strcasecmpx(name, "sn_all") == 0) {
                // Id 0 makes charging and releasing go to all the machine's switch adapters
                // instead of stopping at the first match.
                u->network_id = 0;
                u->network_kind = OxNetworkUsage::kKindOther;
            } else if (strcasecmpx(name, "sn_single") == 0) {
                u->network_id = singleNetworkId;
                u->network_kind = OxNetworkUsage::kKindOther;
            } else if (strcasecmpx(name, "multilink") == 0 || strcasecmpx(name, "ml0") == 0) {
                // The kByKind id tells the charge and release loops to pick an adapter by
                // kindMatches on its network type and not by a network id.
                u->network_id = OxNetworkUsage::kByKind;
                u->network_kind = OxNetworkUsage::kKindMultilink;
            } else if (req.network.length() > 3 && (name[0] == 'i' || name[0] == 'I') &&
                       (name[1] == 'b' || name[1] == 'B')) {
                // The name has to be longer than three characters to get here: "ib01" takes the
                // single network id, while "ib0" goes on to the Ethernet branch.
                u->network_id = singleNetworkId;
                u->network_kind = OxNetworkUsage::kKindOther;
            } else {
                u->network_id = OxNetworkUsage::kByKind;
                u->network_kind = OxNetworkUsage::kKindEthernet;
            }
            u->exclusive = req.sharing == 0 ? 1 : 0;
            // An exclusive usage gets multiplier 0. userSuspendStep relies on this, because it
            // multiplies the three factors without testing exclusive itself.
            u->window_multiplier = u->exclusive != 1 ? 1 : 0;
            // The range is forced before the value is narrowed to 16 bits. A request for 70000
            // becomes 65535 and not 4464, and -1 becomes 0 and not 65535.
            u->instances = static_cast<uint16_t>(std::clamp(req.instances, 0, 65535));
            u->index = index++;
            // Mode 2 sets the flag by which userSuspendStep recognises a usage that lends no
            // windows.
            u->mode_flag = req.mode == 2 ? 1 : 0;
            u->reserved = 0;
            u->protocol = req.protocol;
            out.insert(u);
            dprintfx(kTraceFlag, "Step %s has adapter requirement. Build network usage, %s\n",
                     step->id().c_str(), u->to_string(text).c_str());
        }
    } else if (step->job_type_ == kJobParallel && !off) {
        auto* u = new OxNetworkUsage;
        u->network_kind = OxNetworkUsage::kKindEthernet;
        // Being exclusive with multiplier 0, the default usage counts for no windows in the
        // preempted-window books.
        u->exclusive = 1;
        u->window_multiplier = 0;
        u->instances = 1;
        u->index = 0;
        u->protocol = "mpi";
        out.insert(u);
        dprintfx(kTraceFlag, "Step %s no adapter requirement. Build network usage, %s\n", step->id().c_str(),
                 u->to_string(text).c_str());
    }
    return out;
}

// ---- giving windows back ----

void cmStep::releaseNetwork(cmMachine* machine, int tasks, bool exclusiveRelease) {
    // The work has two halves: the usages go back to the adapters, then the adapters' free
    // preempted window counts are corrected from P, R and U. releaseMachine calls it with the
    // machine locked, and the step's usages and preemption ids must still be in place. The value
    // worked out here matters only in the branch for a step that was preempted and has no
    // preemptor using its windows.
    const bool skip =
        backfillPolicy() ? (previous_state_ == PREEMPTED || resources_released_by_preemption_) : false;
    dprintfx(kTraceFlag,
             "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
             id().c_str(), machine->name().c_str(), tasks, exclusiveRelease ? 1 : 0);

    // Per ready switch adapter: the windows of this step its preemptor uses (P), the step's own windows
    // given back here (R), the lent windows this step uses as a preemptor (U).
    struct Counts {
        int64_t p = 0, r = 0, u = 0;
    };
    std::map<OxSwitchAdapter*, Counts> table;
    // P and U are read before any usage is released and before any list entry is removed or
    // transferred. Adapters that are not ready get no entry, so the second half leaves their
    // counts alone.
    if (windows_released_) {
        forEachAdapter(machine, [&](OxAdapter* a) {
            if (!readySwitch(a)) return;
            auto* sw = static_cast<OxSwitchAdapter*>(a);
            Counts& c = table[sw];
            if (preempted_step_ids_.size() > 0) c.u = sw->windowIds().getUsingPreemptedWindowCount(id());
            if (!preempting_step_id_.empty())
                c.p = sw->windowIds().getPreemptingUsingPreemptedWindowCount(preempting_step_id_, id());
        });
    }

    for (const auto& u : network_usages_) {
        dprintfx(kTraceFlag, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n", u->protocol.c_str(),
                 static_cast<unsigned long long>(u->network_id));
        // A usage matched by kind or by a named network ends at its first matching adapter; a
        // usage with id 0 leaves the flag false and reaches all switch adapters.
        bool done = false;
        forEachAdapter(machine, [&](OxAdapter* a) {
            if (done) return;
            if (u->network_id == OxNetworkUsage::kByKind) {
                if (!u->kindMatches(a->networkType())) return;
                done = true;
                // The windows_held_ test prevents a second release: preempt_used_resources clears
                // that flag once it has given the usages back.
                if (!exclusiveRelease && windows_held_) {
                    a->releaseUsage(*u, tasks);
                    dprintfx(kTraceFlag, "cmStep::releaseNetwork on adapter(%s) release task num(%d)\n",
                             a->adapterName().c_str(), tasks);
                }
                return;
            }
            if (!a->isType(kAdapterTypeWindows)) return;
            auto* sw = static_cast<OxSwitchAdapter*>(a);
            if (u->network_id != 0 && static_cast<uint64_t>(sw->networkId()) != u->network_id) return;
            if (u->network_id != 0) done = true;
            if (!exclusiveRelease && windows_held_) {
                sw->releaseUsage(*u, tasks);
                dprintfx(kTraceFlag,
                         "cmStep::releaseNetwork on adapter(%s) networkID(%llu) release task num(%d)\n",
                         sw->adapterName().c_str(), static_cast<unsigned long long>(u->network_id), tasks);
            }
            // R is counted even when the adapter was not touched above, because the books below
            // have to be corrected also for windows that preemption gave back earlier.
            if (sw->ready() && !u->exclusive && windows_released_) {
                auto it = table.find(sw);
                if (it != table.end()) it->second.r += usageWindows(*u, tasks);
            }
        });
    }

    if (!windows_released_) return;
    for (auto& [sw, c] : table) {
        OxWindowIds& ids = sw->windowIds();
        // This is a reference into the adapter's book, so the assignments below change the adapter
        // directly.
        int& free = ids.freePreemptedWindowCount();
        const char* net = sw->adapterName().c_str();
        if (c.r == 0) continue;
        // The step is only a preemptor here. The lent windows it used can be lent again: with 2
        // free and U = 3 the count becomes 5, and the step's entry goes away.
        if (c.p == 0 && c.u != 0) {
            free = clampInt(free + c.u);
            ids.removePreemptingStep(id());
            dprintfx(kTraceFlag,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, "
                     "remove step %s "
                     "from preempting using window list.\n",
                     net, clampInt(c.u), id().c_str());
        } else if (c.p == 0) {
            // The step's windows were lent while it was preempted: they are no longer free to lend.
            if (skip && !windows_held_) {
                // With 6 free and R = 4 the count falls to 2. The windows_held_ test limits this
                // to windows that were really given up.
                free = clampInt(free - c.r);
                dprintfx(
                    kTraceFlag,
                    "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count.\n",
                    net, clampInt(c.r));
            }
        } else if (c.u == 0) {
            // The step is only a victim here. What its preemptor does not use leaves the free
            // count: P = 2 and R = 5 give -3. The 2 windows in use were not in the free count, so
            // removing the preemptor's element is enough for them.
            const int64_t d = c.p < c.r ? c.p - c.r : 0;
            free = clampInt(free + d);
            ids.removePreemptingWindowElement(preempting_step_id_, id());
            dprintfx(kTraceFlag,
                     "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count, "
                     "erase step %s "
                     "from preemptor %s list.\n",
                     net, clampInt(d), id().c_str(), preempting_step_id_.c_str());
        } else {
            // The step is both a preemptor and a victim. With P = 2, U = 5 and R = 3, min gives 2
            // windows to hand to its own preemptor. The free count changes by (5 - 2) + (2 - 3) =
            // 2.
            const int64_t t = std::min(c.p, c.u);
            const int64_t d = std::max<int64_t>(c.u - c.p, 0) + (c.p < c.r ? c.p - c.r : 0);
            free = clampInt(free + d);
            ids.transferPreemptingWindowList(preempting_step_id_, id(), clampInt(t));
            dprintfx(kTraceFlag,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, "
                     "transfer %d "
                     "window count to %s\n",
                     net, clampInt(d), clampInt(t), preempting_step_id_.c_str());
        }
    }
}

// ---- recovery after a restart ----

void cmStep::recoverWindows(cmMachine* only) {
    // A null machine means the whole step, and this function then locks the machines itself. With
    // one machine given it takes no machine lock, so the caller has to hold it. Window totals are
    // first gathered per adapter, then applied to the free counts in one pass at the end.
    static constexpr const char* kWho = "void cmStep::recoveryStepWindowResources()";
    OxCluster* cluster = OxConfig::this_cluster();
    // With this support value a preempted step keeps its windows, as preempt_used_resources shows,
    // so there are no lent windows to rebuild.
    if (cluster && cluster->preemption_support() == 3) return;
    const bool preempted = state_ == PREEMPTED || state_ == PREEMPT_PENDING;
    if (!preempted && preempted_step_ids_.size() == 0) return;
    if (network_usages_.empty()) return;
    // Exclusive usages count no windows, so a step that has nothing else would add zero
    // everywhere.
    if (std::all_of(network_usages_.begin(), network_usages_.end(),
                    [](const auto& u) { return u->exclusive != 0; }))
        return;

    // The Ref takes over the reference that lookUp returns. It stays empty when the step is not
    // preempted or its preemptor cannot be found, and the need part is then left out.
    auto preemptor = Ref<cmStep, nullptr>::adopt(preempted ? lookUp(preempting_step_id_) : nullptr);
    const bool provider = !preempted && preempted_step_ids_.size() > 0;
    // All early returns of the function lie above this line. A return added further down would
    // have to unlock the machines first.
    if (!only) PreemptResourcesTracker::lockMachinesOf(this, nullptr, false);

    struct Counts {
        // using_ is what the step itself holds on the adapter, need is what its preemptor still
        // lacks, and provide is what the steps it preempted hold there.
        int64_t using_ = 0, need = 0, provide = 0;
    };
    std::map<OxSwitchAdapter*, Counts> table;
    forEachNodeMachine(this, only, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        const int tasks = usage ? node->initiatorCount(*usage) : 0;
        // In the pass over the whole step, a machine that has not recovered yet only notes the
        // step on its list, and its adapters stay out of the table. The pass for one machine does
        // not test the status.
        if (!only && !m->hasStatus(cmMachine::kRecovered)) {
            dprintfx(kTraceFlag, "Adding step %s to preemption_recovery_steps_list.\n", id().c_str());
            m->preemption_recovery_steps_list.emplace_back(this);
            return;
        }
        forEachAdapter(m, [&](OxAdapter* a) {
            if (!readySwitch(a)) return;
            auto* sw = static_cast<OxSwitchAdapter*>(a);
            const int64_t w = stepWindows(this, sw, tasks);
            // The amount is added and not assigned, since the same machine may come up under more
            // than one node.
            table[sw].using_ += w;
            dprintfx(kTraceFlag, "%s: Step %s, add %d window to USING on machine %s network %s.\n", kWho,
                     id().c_str(), clampInt(w), m->name().c_str(), sw->adapterName().c_str());
        });
    });

    // Windows on this step's adapters that the other step holds there.
    auto windowsOfOther = [&](cmStep* other,
                              const std::function<void(OxSwitchAdapter*, cmMachine*, int64_t)>& add) {
        forEachNodeMachine(other, only, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
            if (!only && !m->hasStatus(cmMachine::kRecovered)) return;
            const int tasks = usage ? node->initiatorCount(*usage) : 0;
            forEachAdapter(m, [&](OxAdapter* a) {
                if (!readySwitch(a)) return;
                auto* sw = static_cast<OxSwitchAdapter*>(a);
                // Only adapters already in the table count. Without this test the callbacks'
                // table[sw] would create entries for machines this step does not use.
                if (!table.count(sw)) return;
                add(sw, m, stepWindows(other, sw, tasks));
            });
        });
    };

    if (preemptor) {
        OtherStepLock hold(preemptor.get(), kWho);
        windowsOfOther(preemptor.get(), [&](OxSwitchAdapter* sw, cmMachine* m, int64_t w) {
            Counts& c = table[sw];
            // Windows the preemptor is already recorded as borrowing are taken off. If it holds 6
            // here and 4 are recorded, 2 remain to be covered.
            c.need += w - sw->windowIds().getUsingPreemptedWindowCount(preempting_step_id_);
            dprintfx(kTraceFlag,
                     "%s: Step %s's Preemptor %s, residual %d window need Step %s to fill in on machine %s "
                     "network %s.\n",
                     kWho, id().c_str(), preemptor->id().c_str(), clampInt(c.need), id().c_str(),
                     m->name().c_str(), sw->adapterName().c_str());
        });
    }
    if (provider) {
        for (int i = 0; i < preempted_step_ids_.size(); ++i) {
            auto victim = Ref<cmStep, nullptr>::adopt(lookUp(preempted_step_ids_[i]));
            // A preempted step that can no longer be found provides nothing, and the others are
            // still counted.
            if (!victim) continue;
            // The lock is declared after the Ref, so it is released first and the step is still
            // alive when the destructor reads its id.
            OtherStepLock hold(victim.get(), kWho);
            windowsOfOther(victim.get(), [&](OxSwitchAdapter* sw, cmMachine* m, int64_t w) {
                table[sw].provide += w;
                dprintfx(kTraceFlag,
                         "%s: Step %s's preempted step provide %d window on machine %s network %s\n", kWho,
                         id().c_str(), clampInt(w), m->name().c_str(), sw->adapterName().c_str());
            });
        }
    }

    for (auto& [sw, c] : table) {
        if (c.using_ == 0) continue;
        // A preempted step has provide 0. With 5 windows held and 2 needed by its preemptor, the
        // free count rises by 5 - 2 = 3.
        const int64_t d = std::max<int64_t>(c.using_ - c.provide, 0) - std::min(c.using_, c.need);
        int& free = sw->windowIds().freePreemptedWindowCount();
        free = clampInt(free + d);
        dprintfx(kTraceFlag, "%s: Step %s free %d window on preempted free window conut on network %s\n",
                 kWho, id().c_str(), clampInt(d), sw->adapterName().c_str());
        if (c.need > 0) {
            // The preemptor cannot borrow more than the step holds: a need of 7 against 5 held is
            // recorded as 5.
            const int used = clampInt(std::min(c.need, c.using_));
            sw->windowIds().setPreemptingStepUsedPreemptedWindow(preempting_step_id_, id(), used);
            dprintfx(kTraceFlag,
                     "%s: Step %s using %d preempted free count from it's preempted step on network %s\n",
                     kWho, id().c_str(), used, sw->adapterName().c_str());
        }
    }

    if (!only) PreemptResourcesTracker::unlockMachinesOf(this);
}

void cmStep::recoveryStepWindowResources() {
    recoverWindows(nullptr);
}

// This catches up, for one machine, on what chargeMachine put off while the machine was not
// recovered: processors first, then adapters, then the preempted-window books.
void cmStep::chargeRecoveredMachine(cmMachine* machine) {
    // The step's lock ranks after the machine's: the step cannot give its usages up meanwhile.
    OtherStepLock hold(this, "void cmStep::chargeRecoveredMachine(cmMachine*)");
    moveCpus(machine, true);
    OxCluster* cluster = OxConfig::this_cluster();
    if (state_ == PREEMPTED && !(cluster && cluster->preemption_support() == 3)) return;
    forEachNodeMachine(this, machine, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        chargeNetwork(m, usage ? node->initiatorCount(*usage) : 0);
    });
    recoveryStepWindowResourcesOnMachine(machine);
}

void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine* machine) {
    // A null machine has to be stopped here, because recoverWindows would take it as an order to
    // handle the whole step and lock all its machines.
    if (machine) recoverWindows(machine);
}

// ---- user suspension ----

void cmStep::userSuspendStep() {
    static constexpr const char* kWho = "void cmStep::userSuspendStep()";
    // Only user-space usages hold windows; a step whose usages all go over IP (the mode flag) lends none.
    const bool anyUserSpace = std::any_of(network_usages_.begin(), network_usages_.end(),
                                          [](const auto& u) { return u->mode_flag == 0; });
    if (!anyUserSpace) return;
    forEachNodeMachine(this, nullptr, [&](Node* node, cmMachine* m, NodeMachineUsage* usage) {
        // The free counts belong to the machine's adapters, so its write lock is held while they
        // change, one machine at a time.
        MachineWriteLock hold(m, kWho);
        const int tasks = usage ? node->initiatorCount(*usage) : 0;
        for (const auto& u : network_usages_) {
            // A usage matched by kind names no switch network, so it has no window count to
            // credit.
            if (u->mode_flag != 0 || u->network_id == OxNetworkUsage::kByKind) continue;
            // With 4 tasks, 2 instances and a multiplier of 1 this is 8. An exclusive usage comes
            // out as 0 through its multiplier.
            const int windows = clampInt(int64_t{tasks} * u->instances * u->window_multiplier);
            bool credited = false;
            forEachAdapter(m, [&](OxAdapter* a) {
                if (credited || !readySwitch(a)) return;
                auto* sw = static_cast<OxSwitchAdapter*>(a);
                if (!onNetwork(*u, sw)) return;
                sw->windowIds().freePreemptedWindowCount() += windows;
                dprintfx(
                    kWindowsFlag,
                    "cmStep::userSuspendStep: Step %s, free %d window to free preempted list on network %s\n",
                    id().c_str(), windows, sw->adapterName().c_str());
                // A usage that names one network credits its first adapter only.
                credited = u->network_id != 0;
            });
        }
    });
}

// ---- checkpointable parallel steps ----

int cmStep::vantrelAddPexPxdAdapterInfo() {
    // The result is 0 both when the step needs no adapter information and when all of it was
    // filled in. It is -1 when there is no host, or when some machine lacks a usage or a ready
    // switch adapter.
    StepVars* v = stepVars();
    if (v->checkpoint_ == 2 || job_type_ != kJobParallel || !(v->flags_ & kVantrelFlag)) return 0;

    // Stand-in: jobs carry no host-selection value yet, so the partition-manager host is always the first
    // machine of the first node.
    ContextList<Node>::cursor_t nc = nullptr;
    Node* first = nodes().list().next(nc);
    AttributedListBase::cursor_t mc = nullptr;
    AttributedAssociation* a = first ? first->machines().list().next(mc) : nullptr;
    auto* host = a ? static_cast<cmMachine*>(a->object()) : nullptr;
    // This covers a step without nodes and a first node without machines.
    if (!host) return -1;
    string p1, p2;
    if (getPrimaryAdapterInfo(host, p1, p2) != 0) return -1;
    // The step's own fields are written only after the host's adapter was found, so a failure up
    // to here leaves them unchanged.
    pex_host_ = host->name();
    pex_adapter1_ = p1;
    pex_adapter2_ = p2;
    // Stand-in: the cluster has no default physical-network text yet; without both texts it stays empty.
    physnet_ = (!p1.empty() && !p2.empty()) ? EvaluateAdapterPhysnet(p1, p2) : string();

    int rc = 0;
    forEachNodeMachine(this, nullptr, [&](Node*, cmMachine* m, NodeMachineUsage* usage) {
        // The walk goes on after a failure but does nothing more. Usages filled in before the
        // failing machine keep their texts.
        if (rc != 0) return;
        string first_text, second_text;
        if (!usage || getPrimaryAdapterInfo(m, first_text, second_text) != 0) {
            rc = -1;
            return;
        }
        usage->primary_adapter_ = first_text;
        usage->secondary_adapter_ = second_text;
    });
    return rc;
}
