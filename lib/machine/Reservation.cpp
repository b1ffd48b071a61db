// The reservation record, its ids, orders and texts.
#include "machine/Reservation.h"

#include <cstring>
#include <string_view>

#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/LockRanks.h"

namespace {

const ContextRegistration<Reservation> kRegisterReservation{kTypeReservation};

// The limit of nine digits lets cut_occurrence_id build the number in an int without overflow: the
// largest text accepted, 999999999, lies below 2147483647. Empty text is no number, so an id
// ending in a dot is left whole.
bool all_digits(std::string_view v) {
    if (v.empty() || v.size() > 9) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

bool contains(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// op 0 replaces the list, op 2 takes names out and any other value adds them. With list {a, b} and
// names {b, c}, op 0 gives {b, c}, op 1 gives {a, b, c} and op 2 gives {a}. names must not be the
// list itself, since op 0 empties the list before names is read.
void change_list(Vector<string>& list, int op, const Vector<string>& names) {
    if (op == 0) list.clear();
    // The names that stay are gathered in a second list, which keeps their order and avoids
    // removing from the list under the loop's index. A name to remove that is not in the list is
    // passed over.
    if (op == 2) {
        Vector<string> kept(0, 5);
        for (int i = 0; i < list.size(); ++i)
            if (!contains(names, list[i])) kept.insert(list[i]);
        list = kept;
        return;
    }
    // Each name is looked up in the growing list, so a name given twice is added once.
    for (int i = 0; i < names.size(); ++i)
        if (!contains(list, names[i])) list.insert(names[i]);
}

}  // namespace

// ---- ids ----

string cut_occurrence_id(const string& id, int* occurrence) {
    // Set before the first return, so a caller that passes a pointer finds -1 whenever the id
    // carries no occurrence number.
    if (occurrence) *occurrence = -1;
    std::string_view v = id.view();
    const size_t dot = v.rfind('.');
    // Only the text after the last dot can be the number. "h.12.r.3" is cut to "h.12.r" with
    // occurrence 3; "h.12.r" ends in "r" and comes back whole; "h.12" ends in digits, but what
    // precedes them does not end in ".r", so it comes back whole too.
    if (dot == std::string_view::npos || !all_digits(v.substr(dot + 1))) return id;
    std::string_view base = v.substr(0, dot);
    // An occurrence number follows the reservation's own ".r".
    if (base.size() < 2 || base.substr(base.size() - 2) != std::string_view(".r")) return id;
    if (occurrence) {
        int n = 0;
        for (char c : v.substr(dot + 1)) n = n * 10 + (c - '0');
        *occurrence = n;
    }
    return string(base);
}

string cut_occurrence_id(const string& id) {
    return cut_occurrence_id(id, nullptr);
}

// Both arguments point at Reservation objects themselves, not at pointers to them. The occurrence
// number is cut from either side, so "h.12.r.3" and "h.12.r.7" compare equal and an id with a
// number finds its reservation. The order is that of the characters, not of the numbers: "h.10.r"
// comes before "h.9.r".
int reservation_id_compare(const void* key, const void* element) {
    const string a = cut_occurrence_id(static_cast<const Reservation*>(key)->reservation_id_);
    const string b = cut_occurrence_id(static_cast<const Reservation*>(element)->reservation_id_);
    return std::strcmp(a.c_str(), b.c_str());
}

namespace {
// The times are compared rather than subtracted, because a 64-bit difference need not fit the int
// result. Equal times fall back to the whole id, occurrence number included, so two records tie
// only when both time and id are the same.
int by_time_then_id(int64_t a, int64_t b, const Reservation* ra, const Reservation* rb) {
    if (a != b) return a < b ? -1 : 1;
    return std::strcmp(ra->reservation_id_.c_str(), rb->reservation_id_.c_str());
}
}  // namespace

int reservation_start_time_compare(const void* key, const void* element) {
    const auto* a = static_cast<const Reservation*>(key);
    const auto* b = static_cast<const Reservation*>(element);
    return by_time_then_id(a->start_time_, b->start_time_, a, b);
}

// Takes its arguments as reservation_start_time_compare does, but orders by the computed
// endTime(), so a change of whatever that is computed from can make an already sorted list stale.
int reservation_end_time_compare(const void* key, const void* element) {
    const auto* a = static_cast<const Reservation*>(key);
    const auto* b = static_cast<const Reservation*>(element);
    return by_time_then_id(a->endTime(), b->endTime(), a, b);
}

// ---- texts ----

const char* reservation_state(int state) {
    // A value outside the known states still yields a text, never null, so the result can go
    // straight into a "%s" of a log line. reservation_rc does the same with "UNKNOWN_RC".
    switch (state) {
        case RESERVATION_WAITING:
            return "WAITING";
        case RESERVATION_SETUP:
            return "SETUP";
        case RESERVATION_ACTIVE:
            return "ACTIVE";
        case RESERVATION_ACTIVE_SHARED:
            return "ACTIVE_SHARED";
        case RESERVATION_CANCEL:
            return "CANCEL";
        case RESERVATION_COMPLETE:
            return "COMPLETE";
        default:
            return "UNDEFINED";
    }
}

string reservation_mode(int mode) {
    // The two bits are tested independently and other bits are ignored, so a mode with neither of
    // them reads as "DEFAULT" even when it is not zero.
    const bool shared = mode & RESERVATION_SHARED, idle = mode & RESERVATION_REMOVE_ON_IDLE;
    if (shared && idle) return "SHARED REMOVE_ON_IDLE";
    if (shared) return "SHARED";
    if (idle) return "REMOVE_ON_IDLE";
    return "DEFAULT";
}

const char* reservation_rc(int rc) {
    switch (rc) {
        case RESERVATION_OK:
            return "RESERVATION_OK";
        case RESERVATION_LIMIT_EXCEEDED:
            return "RESERVATION_LIMIT_EXCEEDED";
        case RESERVATION_TOO_CLOSE:
            return "RESERVATION_TOO_CLOSE";
        case RESERVATION_CREATE_FAILED:
            return "RESERVATION_CREATE_FAILED";
        case RESERVATION_RECEIVE_FAILED:
            return "RESERVATION_RECEIVE_FAILED";
        case RESERVATION_GROUP_LIMIT_EXCEEDED:
            return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case RESERVATION_USER_LIMIT_EXCEEDED:
            return "RESERVATION_USER_LIMIT_EXCEEDED";
        case RESERVATION_API_CANT_CONNECT:
            return "RESERVATION_API_CANT_CONNECT";
        case RESERVATION_HOST_NOT_FOUND:
            return "RESERVATION_HOST_NOT_FOUND";
        case RESERVATION_HOST_NOT_PERMITTED:
            return "RESERVATION_HOST_NOT_PERMITTED";
        case RESERVATION_NOT_ENOUGH_RESOURCES:
            return "RESERVATION_NOT_ENOUGH_RESOURCES";
        case RESERVATION_NOT_BACKFILL:
            return "RESERVATION_NOT_BACKFILL";
        case RESERVATION_JOBSTEP_NOT_EXIST:
            return "RESERVATION_JOBSTEP_NOT_EXIST";
        case RESERVATION_JOBSTEP_NOT_IDLE:
            return "RESERVATION_JOBSTEP_NOT_IDLE";
        case RESERVATION_NOT_EXIST:
            return "RESERVATION_NOT_EXIST";
        case RESERVATION_REQUEST_DATA_NOT_VALID:
            return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case RESERVATION_NO_PERMISSION:
            return "RESERVATION_NO_PERMISSION";
        case RESERVATION_TOO_LONG:
            return "RESERVATION_TOO_LONG";
        case RESERVATION_WRONG_STATE:
            return "RESERVATION_WRONG_STATE";
        case RESERVATION_COSCHEDULED_JOBSTEP:
            return "RESERVATION_COSCHEDULED_JOBSTEP";
        case RESERVATION_EXPIRE_TOO_LONG:
            return "RESERVATION_EXPIRE_TOO_LONG";
        case RESERVATION_OCCURRENCE_ORDER:
            return "RESERVATION_OCCURRENCE_ORDER";
        case RESERVATION_OCCURRENCE_OVERLAP:
            return "RESERVATION_OCCURRENCE_OVERLAP";
        case RESERVATION_RECURRING_STEP_SOFT_BIND:
            return "RESERVATION_RECURRING_STEP_SOFT_BIND";
        case RESERVATION_SCALE_ACROSS_JOBSTEP:
            return "RESERVATION_SCALE_ACROSS_JOBSTEP";
        default:
            return "UNKNOWN_RC";
    }
}

// ---- the record ----

const FieldTable& Reservation::field_table() {
    using R = Reservation;
    // Built once, on the first call, and shared by all records after that; the language makes this
    // first initialization safe between threads. The recurrence text, zone and start go through
    // accessor pairs instead of plain fields, because the schedule travels as these three values
    // and verify_content builds schedule_ from them on the receiving side.
    static const FieldTable table(
        "Reservation", &Context::field_table(),
        {
            field<&R::reservation_id_>(OX_Specification(kSpecResId), "ReservationId").key(),
            field<&R::reserved_nodes_>(OX_Specification(kSpecResReservedNodes), "ReservedNodes"),
            field<&R::bound_step_ids_>(OX_Specification(kSpecResBoundStepIds), "BoundSteps"),
            field<&R::bound_step_occurrences_>(OX_Specification(kSpecResBoundStepOccurrences),
                                               "BoundStepOccurrences"),
            field<&R::schedd_host_>(OX_Specification(kSpecResScheddHost), "ScheddHost"),
            field<&R::owner_>(OX_Specification(kSpecResOwner), "Owner"),
            field<&R::group_>(OX_Specification(kSpecResGroup), "Group"),
            field<&R::start_time_>(OX_Specification(kSpecResStartTime), "StartTime"),
            field<&R::setup_time_>(OX_Specification(kSpecResSetupTime), "SetupTime"),
            field<&R::setup_interval_>(OX_Specification(kSpecResSetupInterval), "SetupInterval"),
            field<&R::duration_>(OX_Specification(kSpecResDuration), "Duration"),
            field<&R::mode_>(OX_Specification(kSpecResMode), "Mode"),
            field<&R::state_>(OX_Specification(kSpecResState), "State"),
            field<&R::creation_time_>(OX_Specification(kSpecResCreationTime), "CreationTime"),
            field<&R::users_>(OX_Specification(kSpecResUsers), "Users"),
            field<&R::groups_>(OX_Specification(kSpecResGroups), "Groups"),
            field<&R::last_modified_by_>(OX_Specification(kSpecResLastModifiedBy), "LastModifiedBy"),
            field<&R::modification_time_>(OX_Specification(kSpecResModificationTime), "ModificationTime"),
            field<&R::update_count_>(OX_Specification(kSpecResUpdateCount), "UpdateCount"),
            field<&R::actual_start_time_>(OX_Specification(kSpecResActualStartTime), "ActualStartTime"),
            field<&R::actual_end_time_>(OX_Specification(kSpecResActualEndTime), "ActualEndTime"),
            field<&R::tl_partition_>(OX_Specification(kSpecResTlPartition), "TlPartition"),
            field<&R::occurrence_id_>(OX_Specification(kSpecResOccurrenceId), "OccurrenceId"),
            field<&R::is_occurrence_>(OX_Specification(kSpecResIsOccurrence), "IsOccurrence"),
            field<&R::alternate_start_times_>(OX_Specification(kSpecResAlternateStartTimes),
                                              "AlternateStartTimes"),
            field<&R::alternate_machine_counts_>(OX_Specification(kSpecResAlternateMachineCounts),
                                                 "AlternateMachineCounts"),
            field<&R::alternate_machine_names_>(OX_Specification(kSpecResAlternateMachineNames),
                                                "AlternateMachines"),
            field<&R::alternate_tl_partitions_>(OX_Specification(kSpecResAlternateTlPartitions),
                                                "AlternateTlPartitions"),
            field<&R::expiration_>(OX_Specification(kSpecResExpiration), "Expiration"),
            accessor<&R::routedRecurrence, &R::setRoutedRecurrence>(OX_Specification(kSpecResRecurrence),
                                                                    "Recurrence"),
            accessor<&R::routedZone, &R::setRoutedZone>(OX_Specification(kSpecResRecurrenceZone),
                                                        "RecurrenceZone"),
            accessor<&R::routedStart, &R::setRoutedStart>(OX_Specification(kSpecResRecurrenceStart),
                                                          "RecurrenceStart"),
            field<&R::cancelled_occurrences_>(OX_Specification(kSpecResCancelledOccurrences),
                                              "CancelledOccurrences"),
            field<&R::first_occurrence_>(OX_Specification(kSpecResFirstOccurrence), "FirstOccurrence"),
            field<&R::history_pending_occurrences_>(OX_Specification(kSpecResHistoryPendingOccurrences),
                                                    "HistoryPendingOccurrences"),
            field<&R::reservation_type_>(OX_Specification(kSpecResType), "ReservationType"),
            field<&R::provision_flag_>(OX_Specification(kSpecResProvision), "Provision"),
            field<&R::tl_cnodes_>(OX_Specification(kSpecResTlCnodes), "TlCnodes"),
            field<&R::tl_connection_>(OX_Specification(kSpecResTlConnection), "TlConnection"),
            field<&R::tl_shape_>(OX_Specification(kSpecResTlShape), "TlShape"),
            field<&R::tl_base_partitions_>(OX_Specification(kSpecResTlBasePartitions), "TlBasePartitions"),
            field<&R::machine_type_>(OX_Specification(kSpecResMachineType), "MachineType"),
            field<&R::tl_parts_>(OX_Specification(kSpecResTlParts), "TlParts"),
            field<&R::tl_partition_state_>(OX_Specification(kSpecResTlPartitionState), "TlPartitionState"),
            field<&R::tl_wires_>(OX_Specification(kSpecResTlWires), "TlWires"),
            field<&R::tl_node_cards_>(OX_Specification(kSpecResTlNodeCards), "TlNodeCards"),
            field<&R::tl_ionodes_>(OX_Specification(kSpecResTlIONodes), "TlIONodes"),
            field<&R::tl_ionode_count_>(OX_Specification(kSpecResTlIONodeCount), "TlIONodeCount"),
            field<&R::tl_switches_>(OX_Specification(kSpecResTlSwitches), "TlSwitches"),
            field<&R::tl_small_>(OX_Specification(kSpecResTlSmall), "TlSmall"),
            field<&R::tl_partition_type_>(OX_Specification(kSpecResTlPartitionType), "TlPartitionType"),
            field<&R::tl_partition_owner_>(OX_Specification(kSpecResTlPartitionOwner), "TlPartitionOwner"),
            field<&R::tl_partition_users_>(OX_Specification(kSpecResTlPartitionUsers), "TlPartitionUsers"),
        });
    return table;
}

Reservation::Reservation() = default;

// No thread may hold or wait for the lock at this point. The pointer may be null, which delete
// accepts.
Reservation::~Reservation() {
    delete lock_.load(std::memory_order_acquire);
}

// The check runs only after a successful decode. It is more than a check, since it also rebuilds
// schedule_, and a refusal is returned as 0, just like a failed transfer.
int Reservation::route(OxStream& s) {
    int rc = Context::route(s);
    if (rc && s.decoding()) rc = verify_content();
    return rc;
}

// The fast path needs the same step as route: without it a record decoded this way would keep
// whatever schedule_ it had before.
int Reservation::routeFastPath(OxStream& s) {
    int rc = Context::routeFastPath(s);
    if (rc && s.decoding()) rc = verify_content();
    return rc;
}

// Returns 1 for a usable record and 0 for a refused one. A refusal does not undo the decode: the
// received fields stay in the record, so the caller has to give it up. The lock is not taken here.
int Reservation::verify_content() {
    // What a peer sends is checked here, so that no later use meets a record that cannot be.
    if (bound_step_ids_.size() != bound_step_occurrences_.size()) return 0;
    // Entry k of these lists belongs to start time k. They may be shorter than the list of start
    // times, which is why removeAlternate tests k against each size, but an entry beyond the last
    // start time would belong to no alternate.
    if (alternate_machine_counts_.size() > alternate_start_times_.size() ||
        alternate_tl_partitions_.size() > alternate_start_times_.size())
        return 0;
    // Summed in 64 bits so that large counts cannot wrap round to the right total: two counts of
    // 2000000000 make 4000000000, which 32 bits would turn into a negative number.
    int64_t names = 0;
    for (int i = 0; i < alternate_machine_counts_.size(); ++i) {
        // The total alone would not catch this: counts {3, -1} add up to 2 and would match two
        // names, yet the offsets summed from them would be wrong.
        if (alternate_machine_counts_[i] < 0) return 0;
        names += alternate_machine_counts_[i];
    }
    if (names != alternate_machine_names_.size()) return 0;
    // -1 is the lowest occurrence id accepted. The state test relies on WAITING being the lowest
    // and COMPLETE the highest state value, so a new state has to lie between them to pass.
    if (occurrence_id_ < -1 || duration_ < 0 || state_ < RESERVATION_WAITING || state_ > RESERVATION_COMPLETE)
        return 0;
    // A first occurrence must be marked as an occurrence and may not carry a first occurrence of
    // its own, which keeps the nesting one level deep.
    if (first_occurrence_ && (first_occurrence_->first_occurrence_ || !first_occurrence_->is_occurrence_))
        return 0;
    if (reservation_type_ == RESERVATION_RECURRING) {
        RecurringSchedule s;
        string field;
        // restore also refuses a start that is no occurrence of the text in its zone, so index 0
        // of an accepted schedule is a real occurrence. field receives the name of the field at
        // fault for the log line below.
        const ScheduleError e =
            RecurringSchedule::restore(routed_text_, routed_zone_, routed_start_, &s, &field);
        if (e != ScheduleError::None) {
            dprintfx(D_ALWAYS, "RES: Reservation %s: its schedule is refused (%s: %s).\n",
                     reservation_id_.c_str(), field.c_str(), schedule_error_text(e));
            return 0;
        }
        // Assigned only once restore has succeeded, so a refused text never replaces the schedule
        // held before.
        schedule_ = s;
    } else if (reservation_type_ == RESERVATION_ONE_TIME) {
        // Empties the schedule, so that decoding a one-time reservation into a record that was
        // recurring leaves no old schedule behind. The routed text, zone and start are not looked
        // at in this case.
        schedule_ = RecurringSchedule();
    } else {
        return 0;
    }
    return 1;
}

// Copies the values field by field, so a field added to the record has to be added here as well.
// is_occurrence_ and first_occurrence_ are not copied and keep what this record had. update_count_
// is taken over as it stands, not raised. Neither record's lock is taken, so the locking is up to
// the caller.
void Reservation::setData(const Reservation& o) {
    reservation_id_ = o.reservation_id_;
    reserved_nodes_ = o.reserved_nodes_;
    bound_step_ids_ = o.bound_step_ids_;
    bound_step_occurrences_ = o.bound_step_occurrences_;
    schedd_host_ = o.schedd_host_;
    owner_ = o.owner_;
    group_ = o.group_;
    start_time_ = o.start_time_;
    setup_time_ = o.setup_time_;
    setup_interval_ = o.setup_interval_;
    duration_ = o.duration_;
    mode_ = o.mode_;
    state_ = o.state_;
    creation_time_ = o.creation_time_;
    users_ = o.users_;
    groups_ = o.groups_;
    last_modified_by_ = o.last_modified_by_;
    modification_time_ = o.modification_time_;
    update_count_ = o.update_count_;
    actual_start_time_ = o.actual_start_time_;
    actual_end_time_ = o.actual_end_time_;
    tl_partition_ = o.tl_partition_;
    occurrence_id_ = o.occurrence_id_;
    alternate_start_times_ = o.alternate_start_times_;
    alternate_machine_counts_ = o.alternate_machine_counts_;
    alternate_machine_names_ = o.alternate_machine_names_;
    alternate_tl_partitions_ = o.alternate_tl_partitions_;
    expiration_ = o.expiration_;
    cancelled_occurrences_ = o.cancelled_occurrences_;
    history_pending_occurrences_ = o.history_pending_occurrences_;
    reservation_type_ = o.reservation_type_;
    provision_flag_ = o.provision_flag_;
    tl_cnodes_ = o.tl_cnodes_;
    tl_connection_ = o.tl_connection_;
    tl_shape_ = o.tl_shape_;
    tl_base_partitions_ = o.tl_base_partitions_;
    machine_type_ = o.machine_type_;
    tl_parts_ = o.tl_parts_;
    tl_partition_state_ = o.tl_partition_state_;
    tl_wires_ = o.tl_wires_;
    tl_node_cards_ = o.tl_node_cards_;
    tl_ionodes_ = o.tl_ionodes_;
    tl_ionode_count_ = o.tl_ionode_count_;
    tl_switches_ = o.tl_switches_;
    tl_small_ = o.tl_small_;
    tl_partition_type_ = o.tl_partition_type_;
    tl_partition_owner_ = o.tl_partition_owner_;
    tl_partition_users_ = o.tl_partition_users_;
    schedule_ = o.schedule_;
}

// Resets the details that go with one particular partition. The partition name, compute nodes,
// connection, shape, base partitions and machine type stay. It takes no lock itself, because
// setReservationTlPartition calls it with the write lock already held.
void Reservation::clearTlParts() {
    tl_parts_ = false;
    tl_partition_state_ = 0;
    tl_wires_.clear();
    tl_node_cards_.clear();
    tl_ionodes_.clear();
    tl_ionode_count_ = 0;
    tl_switches_.clear();
    tl_small_ = 0;
    tl_partition_type_ = 0;
    tl_partition_owner_ = string();
    tl_partition_users_.clear();
}

// Waits until the lock is granted; each call needs an unlock by the same path. who only labels the
// log lines. The flag is tested first so that the reader count is not fetched for a message nobody
// will see.
void Reservation::lockForWrite(const char* who) {
    if (dprintf_flag_is_set(D_LOCKS))
        dprintfx(D_LOCKS, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", who,
                 reservation_id_.c_str(), reservation_lock().reader_count());
    reservation_lock().p();
    if (dprintf_flag_is_set(D_LOCKS))
        dprintfx(D_LOCKS, "RES: %s: Got Reservation write lock, value = %d\n", who,
                 reservation_lock().reader_count());
}

// The message is written before v(), while the lock is still held, so the id and the count in it
// are read under the lock.
void Reservation::unlock(const char* who) {
    if (dprintf_flag_is_set(D_LOCKS))
        dprintfx(D_LOCKS, "RES: %s: Releasing lock on Reservation %s , value = %d\n", who,
                 reservation_id_.c_str(), reservation_lock().reader_count());
    reservation_lock().v();
}

// Runs body under the write lock. body must not return, or the lock would stay held, and must not
// call another of these setters, which would ask for the same lock again. A comma in body has to
// stand inside parentheses, since braces do not keep the preprocessor from splitting the argument
// there. The do/while makes the macro one statement that takes a semicolon.
#define OX_RES_SETTER(signature, body) \
    do {                               \
        lockForWrite(signature);       \
        body;                          \
        unlock(signature);             \
    } while (0)

// Stores the state as given, without checking the transition. A value outside WAITING to COMPLETE
// would make verify_content refuse the record at the receiving end.
void Reservation::setReservationStatus(int state) {
    OX_RES_SETTER("void Reservation::setReservationStatus(reservation_state_code)", state_ = state);
}
// Changes one bit and leaves the others, so switching sharing on or off keeps REMOVE_ON_IDLE as it
// was.
void Reservation::setModeShared(bool on) {
    OX_RES_SETTER("void Reservation::setModeShared(Boolean)",
                  mode_ = on ? (mode_ | RESERVATION_SHARED) : (mode_ & ~RESERVATION_SHARED));
}
void Reservation::setModeRemoveOnIdle(bool on) {
    OX_RES_SETTER("void Reservation::setModeRemoveOnIdle(Boolean)",
                  mode_ = on ? (mode_ | RESERVATION_REMOVE_ON_IDLE) : (mode_ & ~RESERVATION_REMOVE_ON_IDLE));
}
void Reservation::setReservationDuration(int seconds) {
    OX_RES_SETTER("void Reservation::setReservationDuration(int)", duration_ = seconds);
}
void Reservation::setReservationExpiration(int64_t t) {
    OX_RES_SETTER("void Reservation::setReservationExpiration(time_t)", expiration_ = t);
}
// Also counts the update, under the same hold of the lock, so time and count change together. A
// caller that calls incrementReservationUpdateCount for the same change counts it twice.
void Reservation::setReservationModificationTime(int64_t t) {
    OX_RES_SETTER("void Reservation::setReservationModificationTime(time_t)", ++update_count_;
                  modification_time_ = t);
}
void Reservation::incrementReservationUpdateCount() {
    OX_RES_SETTER("void Reservation::incrementReservationUpdateCount()", ++update_count_);
}
void Reservation::reservationLastModifiedBy(const string& user) {
    OX_RES_SETTER("void Reservation::reservationLastModifiedBy(const String&)", last_modified_by_ = user);
}
void Reservation::setActualReservationStartTime(int64_t t) {
    OX_RES_SETTER("void Reservation::setActualReservationStartTime(time_t)", actual_start_time_ = t);
}
void Reservation::setActualReservationEndTime(int64_t t) {
    OX_RES_SETTER("void Reservation::setActualReservationEndTime(time_t)", actual_end_time_ = t);
}
void Reservation::setOccurrenceID(int n) {
    OX_RES_SETTER("void Reservation::setOccurrenceID(int)", occurrence_id_ = n);
}
// The details are cleared only when the name really changes, so setting the same partition again
// keeps them. The comparison has to come before the assignment, after which the two names would be
// equal.
void Reservation::setReservationTlPartition(const string& partition) {
    OX_RES_SETTER("void Reservation::setReservationTlPartition(TlPartition*)", {
        if (partition != tl_partition_) clearTlParts();
        tl_partition_ = partition;
    });
}
// The setup time follows the start: with a setup interval of 900, a start of 10000 gives a setup
// time of 9100. The second argument is not used.
void Reservation::setReservationStartTime(int64_t t, int) {
    OX_RES_SETTER("void Reservation::setReservationStartTime(time_t, int)", start_time_ = t;
                  setup_time_ = t - setup_interval_);
}
// The machine names of all alternates lie in one flat list, cut up by the counts: adding {a, b}
// and then {c} gives counts {2, 1} and names {a, b, c}. A partition entry is added too, though
// this kind of alternate has none, to keep that list in step with the start times.
void Reservation::addAlternate(int64_t start, const Vector<string>& machines) {
    OX_RES_SETTER("void Reservation::addAlternate(time_t, Vector<String>&)", {
        alternate_start_times_.insert(start);
        alternate_machine_counts_.insert(machines.size());
        for (int i = 0; i < machines.size(); ++i) alternate_machine_names_.insert(machines[i]);
        alternate_tl_partitions_.insert(string());
    });
}
// An alternate by partition has a machine count of 0, so it takes no room in the flat name list
// and does not move the offsets of the others.
void Reservation::addAlternate(int64_t start, const string& tlPartition) {
    OX_RES_SETTER("void Reservation::addAlternate(time_t, TlPartition*)", {
        alternate_start_times_.insert(start);
        alternate_machine_counts_.insert(0);
        alternate_tl_partitions_.insert(tlPartition);
    });
}
// Removes each alternate with this start, not just one. The walk goes from the last to the first,
// so a removal does not shift the entries still to be visited.
void Reservation::removeAlternate(int64_t start) {
    OX_RES_SETTER("void Reservation::removeAlternate(time_t)", {
        for (int k = alternate_start_times_.size() - 1; k >= 0; --k) {
            if (alternate_start_times_[k] != start) continue;
            // The offset of alternate k's names is the sum of the counts before it. With counts
            // {2, 1, 3} and k = 2, at is 3 and n is 3, so names 3 to 5 go. Both are worked out
            // before the count itself is removed.
            int at = 0;
            for (int i = 0; i < k && i < alternate_machine_counts_.size(); ++i) at += alternate_machine_counts_[i];
            const int n = k < alternate_machine_counts_.size() ? alternate_machine_counts_[k] : 0;
            // The index stays at the same place, because after each removal the next name has
            // moved into it.
            for (int i = 0; i < n && at < alternate_machine_names_.size(); ++i) alternate_machine_names_.remove(at);
            if (k < alternate_machine_counts_.size()) alternate_machine_counts_.remove(k);
            if (k < alternate_tl_partitions_.size()) alternate_tl_partitions_.remove(k);
            alternate_start_times_.remove(k);
        }
    });
}
// The type is derived from the schedule and set under the same hold of the lock, so a reader
// holding the lock never sees one without the other. Passing an empty schedule turns the
// reservation into a one-time one. The start time is not touched.
void Reservation::setRecurringSchedule(const RecurringSchedule& schedule) {
    OX_RES_SETTER("void Reservation::setRecurringSchedule(RecurringSchedule&)", {
        schedule_ = schedule;
        reservation_type_ = schedule.empty() ? RESERVATION_ONE_TIME : RESERVATION_RECURRING;
    });
}
// op has the meaning it has in change_list. The owner needs no entry here: canUse admits the owner
// even when the list is empty.
void Reservation::changeUsers(int op, const Vector<string>& names) {
    OX_RES_SETTER("void Reservation::changeUsers(int, Vector<String>&)", change_list(users_, op, names));
}
void Reservation::changeGroups(int op, const Vector<string>& names) {
    OX_RES_SETTER("void Reservation::changeGroups(int, Vector<String>&)", change_list(groups_, op, names));
}
// Always a removal (op 2 of change_list); names that are not reserved are ignored. Steps bound to
// the reservation are not touched.
void Reservation::removeReservedNodes(const Vector<string>& names) {
    OX_RES_SETTER("void Reservation::removeReservedNodes(Vector<String>&)",
                  change_list(reserved_nodes_, 2, names));
}

#undef OX_RES_SETTER

// Replaces the first occurrence held so far; null leaves none. Unlike the setters above it takes
// no lock. For the record to pass verify_content after routing, the occurrence must have
// is_occurrence_ set and no first occurrence of its own.
void Reservation::setFirstOccurrence(Reservation* occurrence) {
    first_occurrence_.reset(occurrence);
}

// With counts {2, 0, 1} and names {a, b, c}, k = 2 starts at offset 2 and gives {c}. The result is
// empty for k out of range and also for an alternate by partition, so an empty list does not tell
// the two apart. No lock is taken here.
Vector<string> Reservation::alternateMachines(int k) const {
    Vector<string> out(0, 5);
    if (k < 0 || k >= alternate_machine_counts_.size()) return out;
    int at = 0;
    for (int i = 0; i < k; ++i) at += alternate_machine_counts_[i];
    for (int i = 0; i < alternate_machine_counts_[k] && at + i < alternate_machine_names_.size(); ++i)
        out.insert(alternate_machine_names_[at + i]);
    return out;
}

// Passes for the owner, for a listed user, or when one of userGroups is a listed group. The
// reservation's own group_ plays no part, so with both lists empty only the owner passes.
bool Reservation::canUse(const string& user, const Vector<string>& userGroups) const {
    if (user == owner_ || contains(users_, user)) return true;
    for (int i = 0; i < userGroups.size(); ++i)
        if (contains(groups_, userGroups[i])) return true;
    return false;
}

bool Reservation::selectReservation(const Vector<string>& users, const Vector<string>& groups,
                                    const Vector<string>& hosts, const Vector<string>& basePartitions) const {
    // An empty filter lets everything through, and the filters given must all match. Users and
    // groups are compared with the owner and the owning group, not with the lists of who may use
    // the reservation.
    if (users.size() > 0 && !contains(users, owner_)) return false;
    if (groups.size() > 0 && !contains(groups, group_)) return false;
    // One match is enough within a filter. The word "all" matches a reservation that holds at
    // least one entry: hosts {"all"} selects one with reserved nodes and passes over one without.
    auto any = [](const Vector<string>& wanted, const Vector<string>& held) {
        for (int i = 0; i < wanted.size(); ++i)
            if (wanted[i] == "all" ? held.size() > 0 : contains(held, wanted[i])) return true;
        return false;
    };
    if (hosts.size() > 0 && !any(hosts, reserved_nodes_)) return false;
    if (basePartitions.size() > 0 && !any(basePartitions, tl_base_partitions_)) return false;
    return true;
}

// ---- the query's answer ----

int write_reservation_answer(OxStream& s, const std::vector<Reservation*>& list) {
    // The count travels first, in a record of its own, and read_reservation_answer relies on this
    // layout. The list may hold no null pointer and no more than kMaxReservationAnswer entries, or
    // the reader refuses the answer.
    int count = static_cast<int>(list.size());
    if (!s.route(count) || !s.endofrecord(TRUE)) return 0;
    s.setRouteFlag(kRouteReservationQuery);
    int ok = 1;
    for (Reservation* r : list) {
        // Each reservation is locked for reading only while it is being routed, so a record is
        // consistent in itself, but two records of one answer may show different moments.
        r->reservation_lock().pr();
        Element* e = r;
        ok = s.route(e);
        r->reservation_lock().v();
        // Leaves the loop instead of returning, so that the route flag is reset on the stream
        // after a failure as well.
        if (!ok) break;
    }
    s.setRouteFlag(0);
    return ok && s.endofrecord(TRUE);
}

// All or nothing: out is left as it was unless the whole answer was read, and new entries are
// appended behind those it already holds. The caller gets one reference under tag for each added
// reservation and has to release it with rel_ref and the same tag.
int read_reservation_answer(OxStream& s, std::vector<Reservation*>* out, const char* tag) {
    int count = 0;
    // The count comes from the peer, so it is bounded before the loop trusts it. A count of 0 is a
    // valid answer that adds nothing.
    if (!s.route(count) || count < 0 || count > kMaxReservationAnswer) return 0;
    s.skiprecord();
    std::vector<Reservation*> got;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        Element* e = nullptr;
        if (!s.route(e) || !e) {
            ok = false;
        } else if (e->type() != OX_CONTEXT || e->sub_type() != kTypeReservation) {
            // An element of another type is given back at once, since it never enters got and the
            // clean-up below would not reach it. The type test is also what makes the static_cast
            // in the other branch valid.
            Element::discard(e);
            ok = false;
        } else {
            auto* r = static_cast<Reservation*>(e);
            // The reference is taken before the reservation enters got, so each entry there holds
            // exactly one and the failure path can release them evenly.
            r->get_ref(tag);
            got.push_back(r);
        }
    }
    if (!ok) {
        for (Reservation* r : got) r->rel_ref(tag);
        return 0;
    }
    // Steps past the end of the record that the writer closed after the last reservation, leaving
    // the stream ready for what follows.
    s.skiprecord();
    out->insert(out->end(), got.begin(), got.end());
    return 1;
}
