// A change of a live reservation: what the requester asked (the change list read into one record), what the
// checks worked out (the new window, the node counts), what the reselection chose, and the application of it
// all to the reservation, its time queues and the plan.
//
// REQUIRES (all): "Update Queues" held for write, serverpath held, and the start-after-preemption
// collection's lock held for write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cm/reservations/ReservationSelect.h"
#include "cm/torusline/Partition.h"  // the held partition's destructor
#include "machine/RecurringSchedule.h"
#include "net/ReservationParms.h"  // ReservationDataCode
#include "thread/BTreeManager.h"
#include "util/Ref.h"
#include "util/String.h"
#include "util/Vector.h"

class GroupRec;
class UserRec;
class cmMachine;
class cmReservation;
class cmStep;

inline constexpr char kChangedPartitionTag[] = "ReservationChangeRequest::selected_partition";

struct ReservationChangeRequest {
    ReservationChangeRequest() = default;
    ~ReservationChangeRequest();
    ReservationChangeRequest(const ReservationChangeRequest&) = delete;
    ReservationChangeRequest& operator=(const ReservationChangeRequest&) = delete;

    // ---- the request (kinds below 0: no change) ----
    string reservation_id;
    int start_time_kind = -1;  // 0 absolute start_time, 1 start_time seconds added
    int64_t start_time = 0;
    int duration_kind = -1;  // 2 absolute duration, 3 duration seconds added
    int duration = 0;
    int node_kind = -1;  // the ReservationDataCode of the node change
    int number_of_nodes = 0;
    int number_of_tl_cnodes = 0;
    Vector<string> node_list_input{0, 5};
    int allowed_missing_hosts = 0;  // a host file: all but one of its hosts may be unavailable
    string job_step;
    bool from_command_file = false;
    int shared_mode = -1;  // 0 off, 1 on
    int remove_on_idle_mode = -1;
    int user_list_kind = -1;  // Reservation::changeUsers' op: 0 replace, 1 add, 2 remove
    Vector<string> user_list{0, 5};
    int group_list_kind = -1;
    Vector<string> group_list{0, 5};
    int change_owner = -1;
    string new_owner;
    int change_group_owner = -1;
    string new_group_owner;
    int binding_method = 0;  // 0 no change, 4 firm, 8 soft
    int64_t expiration = 0;  // 0 no change
    int first_occurrence_only = 0;
    bool has_new_recurring_schedule = false;
    RecurringSchedule new_recurring_schedule;

    // ---- the requester, as the connection authenticated it ----
    string requester;
    bool is_administrator = false;

    // ---- worked out by the checks ----
    cmReservation* reservation = nullptr;            // with a reference (unless recurring_reservation holds it)
    cmReservation* recurring_reservation = nullptr;  // first_occurrence_only: the parent, with the reference
    UserRec* user_record = nullptr;
    GroupRec* group_record = nullptr;
    cmStep* step = nullptr;  // the job step whose machines the reservation takes, with a reference
    int64_t new_start_time = 0;
    int new_duration = 0;
    int new_node_count = 0;
    int64_t begin_time = 0;  // new start less the setup interval
    int64_t end_time = 0;    // new start plus the new duration
    int nodes_to_add = 0;
    int nodes_to_delete = 0;
    Vector<string> node_list_to_select{0, 5};
    int change_time_period = 1;
    int change_machine_resources = 1;
    bool tl_request = false;
    int64_t change_setup_interval = 0;
    bool expiration_changed = false;
    int rc = 0;

    // ---- the reselection's results ----
    cmReservation* active_occurrence = nullptr;  // its hold given back for the selection, taken again after
    BTreeManager<cmMachine, cmMachine>* candidate_tree = nullptr;
    int first_space = -1;
    std::unique_ptr<std::vector<cmMachine*>> selected_machines;
    std::unique_ptr<std::vector<cmMachine*>> added_machines;
    std::vector<cmMachine*> machines_to_remove;
    Vector<string> names_to_remove{0, 5};
    ReservationCandidates candidates;
    Ref<cmTlPartition, kChangedPartitionTag> selected_partition;  // the Torusline partition chosen, or null
    // Later occurrences of a recurring reservation changed as a whole that cannot have the machines chosen
    // for the first: each one's start and the names of the machines it takes instead.
    std::vector<int64_t> new_alternate_start_times;
    std::vector<Vector<string>> new_alternate_machines;

    // The reservation whose occurrence or whole the request changes: the recurring parent when only the
    // first occurrence changes, else the reservation itself.
    cmReservation* parent() const { return recurring_reservation ? recurring_reservation : reservation; }
    bool changesWholeRecurring() const;
};

// Writes the checked and reselected change into the reservation, re-queues it, takes the active
// occurrence's hold again, answers 0 through answer, sends the reservation to its schedd and asks for a cycle.
// Always 0.
int changeReservation(ReservationChangeRequest& q, const std::function<void(int)>& answer);

// Binds the job step a make or change request took its machines from (and, for a step that asked "MAKERES"
// or a recurring one, the steps of its job that asked too) to the reservation; command names the request
// in the log. REQUIRES: "Update Queues" held for write, no step lock held.
void bind_reservation_steps(cmStep* s, cmReservation* r, const char* command);

// What a failed change puts back: the active occurrence's hold and its place in the plan.
void restoreActiveOccurrence(ReservationChangeRequest& q);
