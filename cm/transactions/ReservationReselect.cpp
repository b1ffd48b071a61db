// The reselection of a changed reservation's machines.
#include "cm/transactions/ReservationReselect.h"

#include <algorithm>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/machines/cmMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Reservation.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {

// Chooses the machines for a changed reservation and leaves everything in the shared
// ReservationChangeRequest: a complete set in selected_machines, additions in added_machines,
// deletions in machines_to_remove and names_to_remove, the outcome in rc.
// prepareResourceSpaceForSelectResources has to run first, since it sets the candidate tree and
// the range of time points that the selection works in. selectMachines then branches on the kind
// of change. For a recurring reservation changed as a whole it first wants one set for the entire
// plan and otherwise falls back to selectAltResourceForRecurringReservation, which goes occurrence
// by occurrence.
constexpr char kSelect[] = "RES: ChangeReservationCmd: selectMachines: ";
// How far a recurring reservation without expiration is planned ahead.
constexpr int64_t kRecurringHorizon = 31622400;  // 366 days

// The last point, in time order, before t (the current one when none is).
int lastSpaceBefore(VirtualSpaces* vs, int64_t t) {
    // The scan starts at currentSpace, so callers set that first. A point exactly at t does not
    // count: with points at 0, 100 and 200, currentSpace 0 and t = 200, the result is index 1.
    int last = vs->currentSpace;
    for (int i = vs->currentSpace; i < vs->numSpaces; ++i)
        if (vs->getTimeAtVirtualSpace(i) < t) last = i;
    return last;
}

// The host-list selection of names over the request's window, the reservation's own hold counted as free.
std::vector<cmMachine*>* hostSelection(ReservationChangeRequest& q, const Vector<string>& names,
                                       int allowedMissing, cmReservation* existing) {
    const RESPrio who = q.is_administrator ? RESPRIO_ADMIN_ONLY : RESPRIO_FREE;
    int code = 0;
    std::vector<cmMachine*>* out =
        selectMachinesForReservation(names, code, q.begin_time, q.end_time, existing, who, allowedMissing,
                                     *q.candidate_tree, string(), q.candidates);
    // The code is taken over only when nothing was selected. It can still be 0 then, which is why
    // the callers put RESERVATION_NOT_ENOUGH_RESOURCES in an rc that is still 0.
    if (!out && code != 0) q.rc = code;
    return out;
}

// Fills q.candidates for the window now in begin_time and end_time and returns how many were
// found. It has to run again whenever the window moves, before the next select.
int gather(ReservationChangeRequest& q) {
    const RESPrio who = q.is_administrator ? RESPRIO_ADMIN_ONLY : RESPRIO_FREE;
    return q.candidates.gather(q.begin_time, q.end_time, q.reservation, who, *q.candidate_tree, string());
}

// The existing nodes checked for the new window; false (rc set) when they do not all serve.
bool existingNodesServe(ReservationChangeRequest& q) {
    // No host may be missing: a single reserved node that cannot serve the new window fails the
    // check.
    q.selected_machines.reset(hostSelection(q, q.reservation->reserved_nodes_, 0, q.reservation));
    if (!q.selected_machines && q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    return q.selected_machines != nullptr;
}

// Each caller passes the id with its occurrence part cut off.
bool runsBoundSteps(cmMachine* m, const string& id) { return m->runningBoundSteps(id) != 0; }

}  // namespace

// Builds the time points for the selection and sets currentSpace and lastSpace to the range it
// must cover. The caller must hold the collection lock, which is given up and taken again inside.
// The return for a missing backfill scheduler can come after a hold was already given back, so
// active_occurrence, not rc, tells whether that happened.
int prepareResourceSpaceForSelectResources(ReservationChangeRequest& q) {
    q.rc = 0;
    if (!q.change_machine_resources) return 0;
    cmReservation* r = q.reservation;
    cmReservations* all = cmReservations::the();
    q.candidate_tree = r->provision_flag_ ? &cmMachines::the()->Cloudserverpath : &cmMachines::the()->serverpath;
    // The occurrence that holds machines now gives its hold back for the selection.
    cmReservation* current = q.changesWholeRecurring() ? r->occurrence() : r;
    // There may be no occurrence at all, and only one in setup or active has machines to give
    // back.
    if (current && (current->state_ == RESERVATION_SETUP || current->state_ == RESERVATION_ACTIVE)) {
        q.active_occurrence = current;
        // The request now points at the occurrence, so it takes a reference of its own.
        current->get_ref("ReservationChangeRequest::active_occurrence");
        cmReservations::change_reserved_machine_status(current, 0);
        if (all) all->setIncludeFirstOccurrence(current->reservation_id_, false);
    }
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    // The cast gives null both when there is no scheduler and when it is of another type.
    if (!hard) return q.rc = RESERVATION_NOT_BACKFILL;
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    dprintfx(0x20, " LOCK: %s: Releasing lock on %s.\n", "prepareResourceSpaceForSelectResources",
             "JobStartPreemptCollection");
    // The lock is open to others while the resources are initialized, so nothing read from the
    // collection before this point may be relied on afterwards.
    collection.lock().v();
    time_t now = Clock::get().now();
    int freeInitiators = 0, freeDstg = 0, domains = 0;
    string id = r->reservation_id_;
    hard->initializeResources(now, freeInitiators, freeDstg, domains, true, &id);
    dprintfx(0x20, " LOCK: %s: Requesting write lock on %s.\n", "prepareResourceSpaceForSelectResources",
             "JobStartPreemptCollection");
    collection.lock().p();
    const string parentId = cut_occurrence_id(q.parent()->reservation_id_);
    // The other reservations in setup or active hold their machines from V0 to their end.
    ReservationBookings::addActiveReservationEvents(&parentId);
    VirtualSpaces* vs = virtual_spaces();
    const int64_t v0 = vs->getTimeAtVirtualSpace(0);
    // No time point lies before V0, so a window that began earlier is cut: with V0 at 1000, a
    // begin of 900 becomes 1000. The end stays.
    if (q.begin_time < v0) q.begin_time = v0;
    if (!q.changesWholeRecurring()) {
        // Only the request's own window matters here, so the bookings stop at end_time. The
        // parent's id is passed along so that the reservation being changed does not block itself.
        ReservationBookings::insert_reservation_virtual_space(q.begin_time, q.end_time, &parentId, 1);
        q.first_space = HardTimeline::addVirtualSpace(q.begin_time);
        vs->currentSpace = q.first_space < 0 ? 0 : q.first_space;
        // Needs the currentSpace set just above, as the search starts there.
        vs->lastSpace = lastSpaceBefore(vs, q.end_time);
        return q.rc;
    }
    // A recurring reservation changed as a whole: its machines must be free for every occurrence, so every
    // other reservation in its planned span is booked and the window runs to the end of the plan.
    int64_t horizon = q.begin_time + kRecurringHorizon;
    // A new expiration in the request goes before the one the parent already has; 0 or less means
    // none.
    const int64_t expiration = q.expiration > 0 ? q.expiration : q.parent()->expiration_;
    // An occurrence may start right at the expiration and still run its full duration, so the
    // duration is added. An expiration 10 days after begin_time with a 2 hour duration plans 10
    // days and 2 hours instead of 366 days.
    if (expiration > 0 && expiration + q.new_duration < horizon) horizon = expiration + q.new_duration;
    ReservationBookings::insert_reservation_virtual_space(q.begin_time, horizon, &parentId, 1);
    q.first_space = HardTimeline::addVirtualSpace(q.begin_time);
    vs->currentSpace = q.first_space < 0 ? 0 : q.first_space;
    // The range ends with the plan, not with the first window, so a machine must be free all the
    // way through.
    vs->lastSpace = vs->numSpaces - 1;
    return q.rc;
}

namespace {

// The machines one window of a recurring reservation changed as a whole takes, by the request's kind; null
// when it cannot have them. REQUIRES: the current and last spaces set to the window.
std::vector<cmMachine*>* selectForWindow(ReservationChangeRequest& q, bool first) {
    const int kind = q.node_kind;
    // A kind below 1 means that only the time changes, not the nodes.
    if (kind < 1) {
        // The first occurrence keeps the reserved machines if it can; a later one takes as many.
        if (first) return hostSelection(q, q.reservation->reserved_nodes_, 0, q.reservation);
        gather(q);
        return q.candidates.select(q.reservation->reserved_nodes_.size());
    }
    gather(q);
    if (kind == RESERVATION_BY_NODE || kind == RESERVATION_ADD_NUM_NODE) {
        // Too few candidates already decide the matter, without a selection.
        if (q.candidates.count() < q.new_node_count) return nullptr;
        return q.candidates.select(q.new_node_count);
    }
    // This call and the one for deleted hosts use the same counts and lists as selectMachines does
    // for the whole plan; a change to one belongs in the other too.
    if (kind == RESERVATION_ADD_HOSTS)
        return q.candidates.select(q.nodes_to_add + q.new_node_count, q.node_list_to_select, 1);
    if (kind == RESERVATION_DEL_HOSTS)
        return q.candidates.select(q.new_node_count - q.nodes_to_delete, q.node_list_input, 0);
    // Any other kind counts as having no machines. A host list does not get here, because
    // selectMachines returns for it without trying alternates.
    return nullptr;
}

// Compares the objects' addresses, not their names.
bool names(const std::vector<cmMachine*>& list, const cmMachine* m) {
    return std::find(list.begin(), list.end(), m) != list.end();
}

// Entry i of one list belongs to entry i of the other, so both are emptied together.
void dropAlternates(ReservationChangeRequest& q) {
    q.new_alternate_start_times.clear();
    q.new_alternate_machines.clear();
}

}  // namespace

// Gives the first occurrence its own machines in selected_machines, then tries every later window
// and records a start time and machine names where the choice differs. It does nothing when a
// selection exists already. The helpers read the window from q, so begin_time and end_time are
// overwritten on the way and put back before each return that follows; the current and last spaces
// stay at the last window tried.
int selectAltResourceForRecurringReservation(ReservationChangeRequest& q) {
    q.rc = 0;
    if (!q.changesWholeRecurring() || q.selected_machines) return 0;
    cmReservation* r = q.reservation;
    VirtualSpaces* vs = virtual_spaces();
    const int64_t begin = q.begin_time, end = q.end_time;
    const int64_t setup = q.change_setup_interval;
    // The first occurrence on its own: the plan cut to its window.
    vs->currentSpace = q.first_space < 0 ? 0 : q.first_space;
    vs->lastSpace = lastSpaceBefore(vs, end);
    q.selected_machines.reset(selectForWindow(q, true));
    if (!q.selected_machines) return q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    const std::vector<cmMachine*> firstChoice = *q.selected_machines;
    const RecurringSchedule& schedule =
        q.has_new_recurring_schedule ? q.new_recurring_schedule : r->recurringSchedule();
    const int64_t expiration = q.expiration > 0 ? q.expiration : r->expiration_;
    // Past the plan's last event every window looks alike: the occurrence after it answers for all later.
    const int64_t lastEvent = vs->numSpaces > 1 ? vs->getTimeAtVirtualSpace(vs->numSpaces - 2) : begin;
    // The walk goes by start times without the setup interval, which is taken off again for each
    // window.
    int64_t t = q.new_start_time;
    int previous = vs->currentSpace;
    bool pastPlan = false;
    // pastPlan is tested only at the top of the loop, so the occurrence that sets it is still
    // checked in full. With the last event at 1000, setup 100 and a start at 1200, the window
    // begins at 1100: it is selected for, and then the loop ends.
    for (int n = 0; n < RecurringSchedule::kMaxIndex && !pastPlan; ++n) {
        // The added 60 moves the search beyond the start just handled, so that it is not found
        // again.
        t = schedule.nextOccurrence(t + 60);
        if (t == RecurringSchedule::kNone || (expiration > 0 && t > expiration)) break;
        pastPlan = t - setup > lastEvent;
        // With setup 600, duration 3600 and t = 10000 the window runs from 9400 to 13600.
        q.begin_time = t - setup;
        q.end_time = t + q.new_duration;
        const int space = HardTimeline::addVirtualSpace(q.begin_time);
        // Windows come in time order, so the index of their first point may stay or grow but not
        // fall. A negative index ends here as well, because previous starts at 0 or more.
        if (space < previous) {
            dropAlternates(q);
            q.selected_machines.reset();
            q.begin_time = begin;
            q.end_time = end;
            return q.rc = RESERVATION_OCCURRENCE_ORDER;
        }
        previous = space;
        vs->currentSpace = space < 0 ? 0 : space;
        vs->lastSpace = lastSpaceBefore(vs, q.end_time);
        std::unique_ptr<std::vector<cmMachine*>> chosen(selectForWindow(q, false));
        // One occurrence without machines refuses the whole change, so the first choice and the
        // alternates recorded so far are dropped too.
        if (!chosen) {
            dprintfx(D_ALWAYS,
                     "RES: ChangeReservationInboundTransaction: selectAltResourceForRecurringReservation: No "
                     "enough resource for %d occurrence.\n",
                     schedule.indexAtTime(t));
            dropAlternates(q);
            q.selected_machines.reset();
            q.begin_time = begin;
            q.end_time = end;
            return q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        }
        // Only a machine outside the first choice makes an alternate. With a first choice of A, B
        // and C, an occurrence that gets A and B records nothing, while one that gets A and D is
        // recorded.
        bool inside = true;
        for (cmMachine* m : *chosen) inside = inside && names(firstChoice, m);
        if (inside) continue;
        // The occurrence's full list is kept by name, including the machines it shares with the
        // first choice.
        Vector<string> taken(0, 5);
        for (cmMachine* m : *chosen) taken.insert(m->name());
        q.new_alternate_start_times.push_back(t);
        q.new_alternate_machines.push_back(taken);
    }
    q.begin_time = begin;
    q.end_time = end;
    return q.rc;
}

// Returns the value it leaves in q.rc, 0 meaning that the change can be made. Nothing is applied
// to the reservation here; the result fields only say what would be taken or given up.
int selectMachines(ReservationChangeRequest& q) {
    cmReservation* r = q.reservation;
    const string& id = r->reservation_id_;
    if (!q.change_machine_resources) {
        dprintfx(D_RESERVATION,
                 "%sMachine resources are not requested to be changed for reservation %s: return code = "
                 "%d(%s).\n",
                 kSelect, id.c_str(), 0, reservation_rc(0));
        return q.rc = 0;
    }
    // Torusline requests have no Torusline machine to select from: checkRequest refused them.
    if (q.tl_request) return q.rc;
    // Starts from 0 so that the tests for rc == 0 below can tell whether a selection reported a
    // code of its own.
    q.rc = 0;
    const bool whole = q.changesWholeRecurring();
    const int kind = q.node_kind;
    // A more specific code already in rc is kept. The text must take the prefix, the id, the code
    // and the code's name, in that order.
    auto fail = [&](const char* text) {
        if (q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        dprintfx(D_ALWAYS, text, kSelect, id.c_str(), q.rc, reservation_rc(q.rc));
    };
    // A recurring reservation's selection must fit every occurrence; when none does, the first takes its
    // own and the later ones that cannot have the same machines take others.
    auto alternates = [&]() {
        // Another error than missing resources must stay as it is, and the fallback would begin by
        // clearing it.
        if (!whole || q.selected_machines || (q.rc != 0 && q.rc != RESERVATION_NOT_ENOUGH_RESOURCES)) return;
        selectAltResourceForRecurringReservation(q);
        // The order code is not passed on: the requester sees it as missing resources.
        if (q.rc == RESERVATION_OCCURRENCE_ORDER) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    };
    if (kind < 1) {
        if (whole)
            dprintfx(D_RESERVATION,
                     "%sCheck existing reserved nodes of reservation %s with time period change.\n", kSelect,
                     id.c_str());
        if (whole) {
            existingNodesServe(q);
            alternates();
        }
        // For a whole recurring reservation the selection was made above and is only looked at
        // here; checking again would replace the alternates' first choice.
        if (whole ? q.selected_machines != nullptr : existingNodesServe(q))
            dprintfx(D_RESERVATION, "%sOkay to change time period of reservation %s: return code = %d(%s).\n",
                     kSelect, id.c_str(), q.rc, reservation_rc(q.rc));
        else
            fail("%sUnable to change time period of reservation %s: return code = %d(%s).\n");
        return q.rc;
    }
    if (kind == RESERVATION_BY_HOSTLIST) {
        // Up to allowed_missing_hosts of the named hosts may be unavailable. There is no fallback
        // to alternates, even for a recurring reservation.
        q.selected_machines.reset(hostSelection(q, q.node_list_to_select, q.allowed_missing_hosts, r));
        if (!q.selected_machines && q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        dprintfx(D_RESERVATION,
                 "%sSelect %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                 kSelect, q.node_list_to_select.size(), id.c_str(), q.rc, reservation_rc(q.rc));
        return q.rc;
    }
    // When a whole recurring reservation changes its number of nodes, the full new count is
    // selected afresh, just as for a request by node count.
    if (kind == RESERVATION_BY_NODE || (whole && kind == RESERVATION_ADD_NUM_NODE)) {
        const int n = gather(q);
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                 "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                 n, q.new_node_count);
        q.selected_machines.reset(q.candidates.select(q.new_node_count));
        alternates();
        if (!q.selected_machines && q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        dprintfx(D_RESERVATION, "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n",
                 kSelect, q.new_node_count, id.c_str(), q.rc, reservation_rc(q.rc));
        return q.rc;
    }
    // The outcome is again a complete set in selected_machines, not a difference, because each
    // occurrence may need other machines.
    if (whole && (kind == RESERVATION_ADD_HOSTS || kind == RESERVATION_DEL_HOSTS)) {
        gather(q);
        if (kind == RESERVATION_ADD_HOSTS) {
            q.selected_machines.reset(
                q.candidates.select(q.nodes_to_add + q.new_node_count, q.node_list_to_select, 1));
        } else {
            q.selected_machines.reset(
                q.candidates.select(q.new_node_count - q.nodes_to_delete, q.node_list_input, 0));
        }
        alternates();
        if (!q.selected_machines && q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        dprintfx(D_RESERVATION,
                 kind == RESERVATION_ADD_HOSTS
                     ? "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n"
                     : "%sDelete %d specified hosts from reserved nodes for reservation %s: Check remaining "
                       "nodes with new time period: return code = %d(%s).\n",
                 kSelect, q.node_list_input.size(), id.c_str(), q.rc, reservation_rc(q.rc));
        return q.rc;
    }
    // One-time reservation, or the first occurrence only.
    const bool adding =
        kind == RESERVATION_ADD_HOSTS || (kind == RESERVATION_ADD_NUM_NODE && q.number_of_nodes > 0);
    // The nodes already held must serve the new window before any are added. They stay in
    // selected_machines, while the new ones go to added_machines.
    if (adding && q.change_time_period) {
        if (!existingNodesServe(q)) {
            fail("%sUnable to change time period of reservation %s: return code = %d(%s).\n");
            return q.rc;
        }
        dprintfx(D_RESERVATION,
                 "%sChange time period of reservation %s and adding new nodes: Existing nodes are still "
                 "good.\n",
                 kSelect, id.c_str());
    }
    if (kind == RESERVATION_ADD_NUM_NODE && q.number_of_nodes > 0) {
        const int n = gather(q);
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
                 "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                 n, q.number_of_nodes);
        // The nodes already reserved are handed to the selection, and the result holds the
        // additions alone.
        q.added_machines.reset(q.candidates.select(q.number_of_nodes, r->reserved_nodes_, 0));
        if (!q.added_machines) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        dprintfx(D_ALWAYS,
                 "%sFailed to select %d new reserved nodes to add to reservation %s: return code = %d(%s).\n",
                 kSelect, q.number_of_nodes, id.c_str(), q.rc, reservation_rc(q.rc));
        return q.rc;
    }
    if (kind == RESERVATION_ADD_HOSTS) {
        // The new hosts must be free of every reservation, this one's hold included.
        q.added_machines.reset(hostSelection(q, q.node_list_input, 0, nullptr));
        if (!q.added_machines && q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        dprintfx(D_RESERVATION,
                 "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                 kSelect, q.node_list_input.size(), id.c_str(), q.rc, reservation_rc(q.rc));
        return q.rc;
    }
    // Reached only with a number_of_nodes of 0 or less, as the positive case has returned above.
    if (kind == RESERVATION_ADD_NUM_NODE) {
        // Deleting d nodes; machines running steps bound to the reservation stay.
        const int d = q.nodes_to_delete;
        dprintfx(D_RESERVATION, "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n",
                 kSelect, d, id.c_str());
        std::vector<cmMachine*> candidates;
        int remain = d;
        // With the window unchanged it is enough to note which nodes go. With a new window the
        // nodes must be selected again, and the list is then trimmed to the new count.
        if (!q.change_time_period) {
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need to be "
                     "deleted.\n",
                     kSelect, r->reserved_nodes_.size(), id.c_str(), d);
            // Works from the end of the list, so the nodes reserved first are the last to go.
            for (int i = r->reserved_nodes_.size() - 1; i >= 0 && remain > 0; --i) {
                const string name = r->reserved_nodes_[i];
                Machine* found = Machine::find_machine(name.c_str());
                auto* m = dynamic_cast<cmMachine*>(found);
                // The cast is null for an unknown name and for a machine of another type, and only
                // the latter has a reference to give back. Either way no bound step can be
                // checked, so the node goes by name and counts as deleted.
                if (!m) {
                    if (found) found->rel_ref(nullptr);
                    q.names_to_remove.insert(name);
                    --remain;
                    dprintfx(D_RESERVATION,
                             "%sRESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d remain "
                             "to be deleted.\n",
                             kSelect, name.c_str(), remain);
                    continue;
                }
                if (!runsBoundSteps(m, cut_occurrence_id(id))) {
                    q.machines_to_remove.push_back(m);
                    --remain;
                    dprintfx(D_RESERVATION,
                             "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain "
                             "to be deleted.\n",
                             kSelect, m->name().c_str(), remain);
                }
                m->rel_ref(nullptr);
            }
        } else {
            // As d nodes are leaving anyway, up to d of them may be unavailable in the new window.
            q.selected_machines.reset(hostSelection(q, r->reserved_nodes_, d, r));
            if (!q.selected_machines) {
                if (q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are available "
                         "during the requested time period: return code = %d(%s).\n",
                         kSelect, id.c_str(), q.rc, reservation_rc(q.rc));
                return q.rc;
            }
            std::vector<cmMachine*>& list = *q.selected_machines;
            // Nodes that dropped out count toward the deletion. With 8 reserved, d = 3 and a new
            // count of 5, 6 nodes still available leave 1 to delete, and 5 leave none.
            remain = static_cast<int>(list.size()) - q.new_node_count;
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, %d "
                     "remain to be deleted.\n",
                     kSelect, static_cast<int>(list.size()), id.c_str(), remain);
            // Going backward keeps the indexes still to be visited valid after an erase.
            for (int i = static_cast<int>(list.size()) - 1; i >= 0 && remain > 0; --i) {
                if (runsBoundSteps(list[i], cut_occurrence_id(id))) continue;
                --remain;
                dprintfx(D_RESERVATION,
                         "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be "
                         "deleted.\n",
                         kSelect, list[i]->name().c_str(), remain);
                list.erase(list.begin() + i);
            }
        }
        // Nodes with bound steps were passed over, so the count may not be reached: with d = 3 and
        // only two nodes free of such steps, 1 remains and the request is refused.
        if (remain > 0) {
            q.rc = RESERVATION_NO_PERMISSION;
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: Can't "
                     "find enough nodes with no bound steps running: return code = %d(%s).\n",
                     kSelect, d, id.c_str(), q.rc, reservation_rc(q.rc));
        } else {
            dprintfx(D_RESERVATION,
                     "%sRESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: return "
                     "code = %d(%s).\n",
                     kSelect, d, id.c_str(), q.rc, reservation_rc(q.rc));
        }
        return q.rc;
    }
    if (kind == RESERVATION_DEL_HOSTS) {
        const int n = q.node_list_input.size();
        if (q.change_time_period) {
            // node_list_to_select is what the reservation keeps, and every one of those hosts must
            // serve the new window before the deletions are looked at.
            q.selected_machines.reset(hostSelection(q, q.node_list_to_select, 0, r));
            if (!q.selected_machines && q.rc == 0) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
            dprintfx(D_RESERVATION,
                     "%sDelete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes "
                     "with new time period: return code = %d(%s).\n",
                     kSelect, n, id.c_str(), q.rc, reservation_rc(q.rc));
            if (q.rc != 0) return q.rc;
        }
        for (int i = 0; i < n; ++i) {
            const string& name = q.node_list_input[i];
            Machine* found = Machine::find_machine(name.c_str());
            auto* m = dynamic_cast<cmMachine*>(found);
            // A host without a cmMachine object is deleted by name, with no check for bound steps.
            if (!m) {
                if (found) found->rel_ref(nullptr);
                q.names_to_remove.insert(name);
                dprintfx(D_RESERVATION,
                         "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine "
                         "object in the CM.\n",
                         kSelect, n, id.c_str(), name.c_str());
                continue;
            }
            const bool runs = runsBoundSteps(m, cut_occurrence_id(id));
            m->rel_ref(nullptr);
            // One host with bound steps refuses the whole deletion, so the machines collected
            // before it are dropped from the list.
            if (runs) {
                q.rc = RESERVATION_NO_PERMISSION;
                dprintfx(D_ALWAYS,
                         "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is running bound "
                         "steps: return code = %d(%s).\n",
                         kSelect, n, id.c_str(), name.c_str(), q.rc, reservation_rc(q.rc));
                q.machines_to_remove.clear();
                return q.rc;
            }
            q.machines_to_remove.push_back(m);
        }
        dprintfx(D_RESERVATION,
                 "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n",
                 kSelect, n, id.c_str(), q.rc, reservation_rc(q.rc));
        return q.rc;
    }
    // A job step's machines are chosen by the request's handler, with the make request's step selection.
    return q.rc;
}
