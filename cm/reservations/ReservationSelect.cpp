// Machine selection for reservations.
#include "cm/reservations/ReservationSelect.h"

#include <algorithm>
#include <cstring>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservation.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"

namespace {
constexpr uint64_t kRes = 0x100000000ULL;
constexpr uint64_t kLocks = 0x20;
// The holder's name for the machine references that a ReservationCandidates keeps from gather
// until clear.
constexpr char kTag[] = "ReservationCandidates";
constexpr char kAvailableWho[] =
    "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
constexpr char kGatherWho[] =
    "int gatherMachinesAvailableForReservation(int, int, cmReservation*, RESPrio, BTreeManager<cmMachine, "
    "cmMachine>*, const String&)";

// True only for a setting of exactly 1; without a cluster the answer is false.
bool reservationPriorityHigh() {
    OxCluster* c = OxConfig::this_cluster();
    return c && c->settings().reservation_priority == 1;
}
}  // namespace

// Returns the latest expected end among the running steps that count, or 0 when none does. The
// value also stays in m->latest_end_time, where the sort of the candidates reads it, so a second
// call with another subset replaces the first result. availableForReservation calls this with the
// machine's lock held.
int64_t runningStepsEndtime(cmMachine* m, StepSubset subset, cmReservation* existing) {
    m->latest_end_time = 0;
    // The occurrence part is cut from both ids before they are compared, so a step bound to
    // another occurrence of the same recurring reservation is skipped as well.
    const string existingId = existing ? cut_occurrence_id(existing->reservation_id_) : string();
    BT_Path::Stack stack;
    void* first = m->runningPath.BT_Path::locate_first(stack);
    if (!first) {
        dprintfx(
            kRes,
            "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
            m->name().c_str());
        return 0;
    }
    if (existing)
        dprintfx(kRes,
                 "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
                 existingId.c_str());
    for (void* p = first; p; p = m->runningPath.BT_Path::locate_next(stack)) {
        auto* s = static_cast<cmStep*>(p);
        // Steps bound to the reservation being changed run inside it, so they must not block its
        // own machine.
        if (existing && cut_occurrence_id(s->reservation_id_) == existingId) {
            dprintfx(kRes,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this "
                     "reservation %s.\n",
                     s->id().c_str(), existingId.c_str());
            continue;
        }
        // A preemptable step is ignored only for the narrower subset, and only when there is no
        // existing reservation or it is still WAITING. Once the reservation has left that state,
        // preemptable steps count like the others.
        if (subset == STEPSUBSET_NONPREEMPTABLE && s->preemptable() &&
            !(existing && existing->state_ != RESERVATION_WAITING)) {
            dprintfx(kRes,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
                     s->id().c_str());
            continue;
        }
        // Starting from 0, steps that end at 500, 900 and 700 leave 900.
        m->latest_end_time = std::max<int64_t>(m->latest_end_time, s->expectedEndTime());
    }
    dprintfx(kRes, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             m->name().c_str(), static_cast<int>(subset), static_cast<int>(m->latest_end_time));
    return m->latest_end_time;
}

int availableForReservation(cmMachine* m, int64_t begin, int64_t, cmReservation* existing,
                            RESPrio whoCanReserve) {
    if (existing)
        dprintfx(kRes, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 existing->reservation_id_.c_str());
    dprintfx(kLocks, "%s: Requesting lock for machine %s.\n", kAvailableWho, m->name().c_str());
    m->lock().p();
    dprintfx(kLocks, "%s: Acquired lock for machine %s.\n", kAvailableWho, m->name().c_str());
    // The results live in the machine and would otherwise carry over from an earlier request. A
    // machine that does not permit reservations leaves with exactly these values.
    m->RESprio = RESPRIO_NOT_PERMITTED;
    m->already_reserved = 0;
    if (!m->get_reservation_permitted()) {
        dprintfx(kRes, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 m->name().c_str());
    } else {
        // Holding the machine already does not make it available; the tests below still decide
        // that. The mark only moves it to the front of the sort.
        if (existing && existing->holdsMachine(m->machineIndex)) {
            dprintfx(kRes, "RES: %s: machine %s is already reserved by reservation %s.\n", kAvailableWho,
                     m->name().c_str(), existing->reservation_id_.c_str());
            m->already_reserved = 1;
        }
        // reservedUse is only read here, so it must already describe the other reservations when
        // this is called.
        if (!m->reservedUse.testVirtual(1, 1)) {
            dprintfx(kRes, "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
                     m->name().c_str(), string(m->reservedUse).c_str());
            dprintfx(kRes,
                     "RES: cmMachine::availableForReservation: machine %s has overlap reservation in "
                     "begin_time=%d end_time=%d\n",
                     m->name().c_str(), static_cast<int>(begin), 0);
            m->RESprio = RESPRIO_OVERLAP_RESERVATION;
        } else if (runningStepsEndtime(m, STEPSUBSET_ALL, existing) <= begin) {
            // A step that ends exactly at begin does not stand in the way: end 1000 and begin 1000
            // give a free machine.
            m->RESprio = RESPRIO_FREE;
        } else if (whoCanReserve == RESPRIO_ADMIN_ONLY && reservationPriorityHigh() &&
                   runningStepsEndtime(m, STEPSUBSET_NONPREEMPTABLE, existing) <= begin) {
            // Reached when only preemptable steps run past begin. With begin at 1000, a
            // preemptable step until 2000 and another step until 800, the first test fails on 2000
            // and the second passes on 800. latest_end_time is then 800, and the sort uses that
            // value.
            dprintfx(kRes,
                     "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by OX "
                     "admin only.\n",
                     m->name().c_str());
            m->RESprio = RESPRIO_ADMIN_ONLY;
        } else {
            dprintfx(kRes,
                     "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with "
                     "running steps.\n",
                     m->name().c_str());
            m->RESprio = RESPRIO_OVERLAP_RUNNING_STEPS;
        }
    }
    // Copied before the lock is released, since another check of the same machine may overwrite
    // RESprio afterwards.
    const int prio = m->RESprio;
    m->lock().v();
    dprintfx(kLocks, "%s: Released lock for machine %s.\n", kAvailableWho, m->name().c_str());
    return prio;
}

// Orders the candidates from most to least wanted: machines the reservation already holds, then
// higher RESprio, then the earlier end of running steps, then higher machprio. The name breaks the
// remaining ties, so equal machines come out in the same order each time.
bool res_machine_prio_before(const cmMachine* a, const cmMachine* b) {
    if (a->already_reserved != b->already_reserved) return a->already_reserved > b->already_reserved;
    if (a->RESprio != b->RESprio) return a->RESprio > b->RESprio;
    if (a->latest_end_time != b->latest_end_time) return a->latest_end_time < b->latest_end_time;
    if (a->machprio != b->machprio) return a->machprio > b->machprio;
    return std::strcmp(a->name().c_str(), b->name().c_str()) < 0;
}

// Releases the references taken in gather. Pointers handed out by select rest on these references,
// so they should not be used after this.
void ReservationCandidates::clear() {
    for (cmMachine* m : machines_) m->rel_ref(kTag);
    machines_.clear();
}

// Fills the list with the machines of the tree that fit the type and are available to
// whoCanReserve, best first, and returns their number. The availability check leaves its findings
// in each machine, and the sort afterwards works from those fields.
int ReservationCandidates::gather(int64_t begin, int64_t end, cmReservation* existing, RESPrio whoCanReserve,
                                  BTreeManager<cmMachine, cmMachine>& tree, const string& machineType) {
    dprintfx(
        kRes,
        "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
        static_cast<int>(whoCanReserve), static_cast<int>(begin), static_cast<int>(end));
    // Makes the object reusable: the references of an earlier gather are given back before new
    // ones are taken.
    clear();
    // The caller holds the tree (serverpath) for the whole request: walked with a stack of our own.
    BT_Path::Stack stack;
    for (void* p = tree.path().BT_Path::locate_first(stack); p; p = tree.path().BT_Path::locate_next(stack)) {
        auto* m = static_cast<cmMachine*>(p);
        // Nonzero means that the type does not fit. The test comes first, so such a machine is
        // neither locked nor has its fields reset.
        if (m->checkMachineTypeRequirements(machineType) != 0) {
            dprintfx(kRes, "RES:%s: Machine %s can not meet the machine type requirement \"%s\".\n",
                     kGatherWho, m->name().c_str(), machineType.c_str());
            continue;
        }
        // The levels are compared as numbers: a machine stays only if its level is at least the
        // one asked for.
        if (availableForReservation(m, begin, end, existing, whoCanReserve) < whoCanReserve) continue;
        m->get_ref(kTag);
        machines_.push_back(m);
        dprintfx(kRes,
                 "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
                 "RESserverpath(count=%d). rc = %d.\n",
                 m->name().c_str(), m->machineIndex, count(), 1);
    }
    // Sorting waits until the walk is over, when each kept machine has its fields set. select
    // takes from the front, so this order is the preference.
    std::stable_sort(machines_.begin(), machines_.end(), res_machine_prio_before);
    for (cmMachine* m : machines_)
        dprintfx(kRes,
                 "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, "
                 "latest_end_time=%d, machprio=%d\n",
                 m->name().c_str(), m->machineIndex, m->already_reserved, m->RESprio,
                 static_cast<int>(m->latest_end_time), static_cast<int>(m->machprio));
    dprintfx(kRes, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", count());
    return count();
}

// Without names and with keep at 0 nothing is left out, so these are simply the first n
// candidates.
std::vector<cmMachine*>* ReservationCandidates::select(int n) const {
    return select(n, Vector<string>(), 0);
}

// Returns exactly n machines in a vector the caller must delete, or null. With keep set, the names
// must be candidates and come first; otherwise they are excluded. For candidates A, B, C, D and n
// = 2, the name C with keep gives C, A, while the name A without keep gives B, C. The result takes
// no references of its own.
std::vector<cmMachine*>* ReservationCandidates::select(int n, const Vector<string>& names, int keep) const {
    if (n > count()) {
        dprintfx(kRes,
                 "RES: selectMachinesForReservation: %d machines are available for reservation but %d have "
                 "been requested.\n",
                 count(), n);
        return nullptr;
    }
    auto named = [&](const cmMachine* m) {
        for (int i = 0; i < names.size(); ++i)
            if (names[i] == m->name()) return true;
        return false;
    };
    auto out = std::make_unique<std::vector<cmMachine*>>();
    if (keep) {
        // Stops once n machines are taken; names beyond that are not looked at and cannot make the
        // call fail.
        for (int i = 0; i < names.size() && static_cast<int>(out->size()) < n; ++i) {
            auto it = std::find_if(machines_.begin(), machines_.end(),
                                   [&](const cmMachine* m) { return m->name() == names[i]; });
            // One wanted name that is no candidate fails the whole selection; the partial list is
            // freed by its unique_ptr.
            if (it == machines_.end()) return nullptr;
            if (std::find(out->begin(), out->end(), *it) == out->end()) out->push_back(*it);
        }
    }
    for (cmMachine* m : machines_) {
        if (static_cast<int>(out->size()) >= n) break;
        // With keep set, the named machines are already in out and must not be added twice.
        // Without it, the names are the ones to pass over.
        if (keep ? std::find(out->begin(), out->end(), m) != out->end() : named(m)) continue;
        out->push_back(m);
    }
    // Exclusion can leave too few although the first test passed: four candidates with two
    // excluded give 2 for an n of 3, so the result is null.
    if (static_cast<int>(out->size()) != n) return nullptr;
    for (cmMachine* m : *out)
        dprintfx(
            kRes,
            "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
            m->name().c_str(), n);
    return out.release();
}

// Handles two kinds of list. A sole "all" or "free" gathers through candidates and returns each
// machine found; otherwise the named machines are checked one by one and candidates is left alone.
// The caller owns the returned vector and must judge success by the pointer, as rc alone does not
// tell.
std::vector<cmMachine*>* selectMachinesForReservation(const Vector<string>& hostList, int& rc, int64_t begin,
                                                      int64_t end, cmReservation* existing,
                                                      RESPrio whoCanReserve, int allowedMissing,
                                                      BTreeManager<cmMachine, cmMachine>& tree,
                                                      const string& machineType,
                                                      ReservationCandidates& candidates) {
    rc = 0;
    dprintfx(kRes,
             "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(whoCanReserve), static_cast<int>(begin), static_cast<int>(end));
    if (existing)
        dprintfx(kRes, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 existing->reservation_id_.c_str());
    // Both words are treated alike, and only when they are the single entry; in a longer list they
    // are looked up as host names.
    if (hostList.size() == 1 && (hostList[0] == "all" || hostList[0] == "free")) {
        dprintfx(kRes,
                 "RES: selectMachinesForReservation: All free machines are requested: %d machines are on the "
                 "serverpath.\n",
                 tree.count());
        candidates.gather(begin, end, existing, whoCanReserve, tree, machineType);
        dprintfx(kRes, "RES: selectMachinesForReservation: %d machines are currently available.\n",
                 candidates.count());
        // Null with rc still at 0: no machine was available, and no single host is to blame.
        if (candidates.count() == 0) return nullptr;
        // A copy of the list; the references stay with candidates, which has to live as long as
        // the machines are used.
        return new std::vector<cmMachine*>(candidates.machines());
    }
    dprintfx(kRes, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
             hostList.size());
    auto out = std::make_unique<std::vector<cmMachine*>>();
    for (int i = 0; i < hostList.size(); ++i) {
        Machine* found = Machine::find_machine(hostList[i].c_str());
        auto* m = dynamic_cast<cmMachine*>(found);
        // Released through found, so that a Machine which is no cmMachine is released too.
        if (found) found->rel_ref(nullptr);
        if (!m) {
            // rc stays set when the missing host is tolerated below, so a non-null result can come
            // with this code.
            rc = RESERVATION_HOST_NOT_FOUND;
            dprintfx(kRes,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the "
                     "Oxbarrow cluster.\n",
                     hostList[i].c_str());
            // When no host may be missing, the outcome is settled and the rest is not checked.
            if (allowedMissing == 0) break;
            continue;
        }
        const int prio = availableForReservation(m, begin, end, existing, whoCanReserve);
        if (prio < whoCanReserve) {
            // An unavailable host ends the loop even when some may be missing, and the names after
            // it count as missing too. With four hosts and one allowed, failing at the second
            // leaves one machine and three missing, so the result is null; failing at the fourth
            // leaves one missing, which is accepted.
            rc = prio == RESPRIO_NOT_PERMITTED ? RESERVATION_HOST_NOT_PERMITTED
                                               : RESERVATION_NOT_ENOUGH_RESOURCES;
            dprintfx(kRes,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not available for "
                     "reservation.\n",
                     hostList[i].c_str());
            break;
        }
        // A name listed twice reserves its machine once.
        if (std::find(out->begin(), out->end(), m) == out->end()) out->push_back(m);
        dprintfx(kRes, "RES: selectMachinesForReservation: %s has been selected.\n", hostList[i].c_str());
    }
    // Counts each name once, to match the list of machines, which holds no duplicates. For A, A, B
    // there are 2 distinct names and 2 machines, so none is missing; counting all 3 entries would
    // report one missing.
    int distinct = 0;
    for (int i = 0; i < hostList.size(); ++i) {
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) seen = hostList[j] == hostList[i];
        if (!seen) ++distinct;
    }
    const int missing = distinct - static_cast<int>(out->size());
    if (missing <= allowedMissing) {
        dprintfx(kRes,
                 "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the "
                 "specified hostlist have been selected. %d not available (%d allowed).\n",
                 static_cast<int>(out->size()), missing, allowedMissing);
        return out.release();
    }
    dprintfx(1,
             "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the "
             "specified hostlist are not available (%d allowed).\n",
             missing, allowedMissing);
    return nullptr;
}
