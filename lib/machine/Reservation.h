// Advance reservations as every side knows them: the record (context sub-type 100) the schedds keep, the
// central manager runs and the query commands list; ids, index orders and texts.
//
// Ids: a reservation is "host.number.r", an occurrence of a recurring one "host.number.r.n" (n its index
// in the schedule, from 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "job/Context.h"
#include "machine/RecurringSchedule.h"
#include "thread/LockRanks.h"
#include "util/String.h"
#include "util/Vector.h"

inline constexpr int kTypeReservation = 100;

enum reservation_state_code : int {
    RESERVATION_WAITING = 0,
    RESERVATION_SETUP = 1,
    RESERVATION_ACTIVE = 2,
    RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4,
    RESERVATION_COMPLETE = 5,
};

// Mode bits; none set is DEFAULT.
enum reservation_mode_bits : int {
    RESERVATION_SHARED = 1,
    RESERVATION_REMOVE_ON_IDLE = 2,
    RESERVATION_FIRM_BINDING = 4,
    RESERVATION_SOFT_BINDING = 8,
};

enum reservation_type_code : int {
    RESERVATION_ONE_TIME = 0,
    RESERVATION_RECURRING = 1,
};

// The result codes every reservation request answers: 0 success, negative refusals.
enum reservation_rc_code : int {
    RESERVATION_OK = 0,
    RESERVATION_LIMIT_EXCEEDED = -1,
    RESERVATION_TOO_CLOSE = -2,
    RESERVATION_CREATE_FAILED = -3,
    RESERVATION_RECEIVE_FAILED = -5,  // no answer came: the request may still have been granted
    RESERVATION_GROUP_LIMIT_EXCEEDED = -6,
    RESERVATION_USER_LIMIT_EXCEEDED = -7,
    RESERVATION_API_CANT_CONNECT = -9,  // the library could not reach the daemon: nothing was sent
    RESERVATION_HOST_NOT_FOUND = -11,
    RESERVATION_HOST_NOT_PERMITTED = -12,
    RESERVATION_NOT_ENOUGH_RESOURCES = -13,
    RESERVATION_NOT_BACKFILL = -14,
    RESERVATION_JOBSTEP_NOT_EXIST = -15,
    RESERVATION_JOBSTEP_NOT_IDLE = -16,
    RESERVATION_NOT_EXIST = -17,
    RESERVATION_REQUEST_DATA_NOT_VALID = -18,
    RESERVATION_NO_PERMISSION = -19,
    RESERVATION_TOO_LONG = -20,
    RESERVATION_WRONG_STATE = -21,
    RESERVATION_COSCHEDULED_JOBSTEP = -32,
    RESERVATION_EXPIRE_TOO_LONG = -37,
    RESERVATION_OCCURRENCE_ORDER = -38,
    RESERVATION_OCCURRENCE_OVERLAP = -39,
    RESERVATION_RECURRING_STEP_SOFT_BIND = -40,
    RESERVATION_SCALE_ACROSS_JOBSTEP = -41,
};

// Texts: of a state ("WAITING" ... "COMPLETE", "UNDEFINED"), of a mode word ("DEFAULT", "SHARED",
// "REMOVE_ON_IDLE", "SHARED REMOVE_ON_IDLE"), and of a result code ("RESERVATION_OK", ...; "UNKNOWN_RC").
const char* reservation_state(int state);
string reservation_mode(int mode);
const char* reservation_rc(int rc);

// The reservation id of an occurrence id ("node1.12.r.3" gives "node1.12.r"); any other id unchanged.
string cut_occurrence_id(const string& id);
// The same, with the occurrence number in *occurrence (-1 when the id names none).
string cut_occurrence_id(const string& id, int* occurrence);

// Field codes of the record (100001-100099; wire numbers: only add).
enum ReservationSpec : int {
    kSpecResId = 100001,
    kSpecResReservedNodes = 100002,
    kSpecResBoundStepIds = 100003,
    kSpecResBoundStepOccurrences = 100004,
    kSpecResScheddHost = 100005,
    kSpecResOwner = 100006,
    kSpecResGroup = 100007,
    kSpecResStartTime = 100008,
    kSpecResSetupTime = 100009,
    kSpecResSetupInterval = 100010,
    kSpecResDuration = 100011,
    kSpecResMode = 100012,
    kSpecResState = 100013,
    kSpecResCreationTime = 100014,
    kSpecResUsers = 100015,
    kSpecResGroups = 100016,
    kSpecResLastModifiedBy = 100017,
    kSpecResModificationTime = 100018,
    kSpecResUpdateCount = 100019,
    kSpecResActualStartTime = 100020,
    kSpecResActualEndTime = 100021,
    kSpecResTlPartition = 100022,
    kSpecResOccurrenceId = 100023,
    kSpecResIsOccurrence = 100024,
    kSpecResAlternateStartTimes = 100025,
    kSpecResAlternateMachineCounts = 100026,
    kSpecResAlternateMachineNames = 100027,
    kSpecResAlternateTlPartitions = 100028,
    kSpecResExpiration = 100029,
    kSpecResRecurrence = 100030,
    kSpecResRecurrenceZone = 100031,
    kSpecResRecurrenceStart = 100032,
    kSpecResCancelledOccurrences = 100033,
    kSpecResFirstOccurrence = 100034,
    kSpecResHistoryPendingOccurrences = 100035,
    kSpecResType = 100036,
    kSpecResProvision = 100037,
    kSpecResTlCnodes = 100038,
    kSpecResTlConnection = 100039,
    kSpecResTlShape = 100040,
    kSpecResTlBasePartitions = 100041,
    kSpecResMachineType = 100042,
    kSpecResTlParts = 100043,
    kSpecResTlPartitionState = 100044,
    kSpecResTlWires = 100045,
    kSpecResTlNodeCards = 100046,
    kSpecResTlIONodes = 100047,
    kSpecResTlIONodeCount = 100048,
    kSpecResTlSwitches = 100049,
    kSpecResTlSmall = 100050,
    kSpecResTlPartitionType = 100051,
    kSpecResTlPartitionOwner = 100052,
    kSpecResTlPartitionUsers = 100053,
};

class Reservation : public Context {
    OX_FIELDS(Reservation)

    Reservation();
    ~Reservation() override;
    OX_Type sub_type() const override { return OX_Type(kTypeReservation); }
    // A decoded record must carry a schedule that reads (recurring) and lists that agree.
    int verify_content() override;
    int route(OxStream& stream) override;
    int routeFastPath(OxStream& stream) override;

    // Copies the other's data: all but the lock, the count, is_occurrence and first_occurrence.
    virtual void setData(const Reservation& other);

    bool isRecurring() const { return reservation_type_ == RESERVATION_RECURRING; }
    int64_t endTime() const { return start_time_ + duration_; }
    // The current occurrence: first_occurrence when there is one, else the record itself.
    Reservation* current() { return first_occurrence_ ? first_occurrence_.get() : this; }

    // ---- setters: each takes reservation_lock for write around the change (setFirstOccurrence not) ----
    void setReservationStatus(int state);
    void setModeShared(bool on);
    void setModeRemoveOnIdle(bool on);
    void setReservationDuration(int seconds);
    void setReservationExpiration(int64_t t);
    void setReservationModificationTime(int64_t t);
    void incrementReservationUpdateCount();
    void reservationLastModifiedBy(const string& user);
    void setActualReservationStartTime(int64_t t);
    void setActualReservationEndTime(int64_t t);
    void setOccurrenceID(int n);
    // The partition's name alone; the parts below are dropped when it names another partition.
    void setReservationTlPartition(const string& partition);
    // Sets start_time and, from setup_interval, setup_time.
    void setReservationStartTime(int64_t t, int unused = 0);
    void addAlternate(int64_t start, const Vector<string>& machines);
    void addAlternate(int64_t start, const string& tlPartition);
    // The alternate entry (machines or partition) of start leaves the lists; nothing when there is none.
    void removeAlternate(int64_t start);
    void setFirstOccurrence(Reservation* occurrence);
    // The schedule of a recurring reservation (type RECURRING); an empty one makes it one-time.
    void setRecurringSchedule(const RecurringSchedule& schedule);
    const RecurringSchedule& recurringSchedule() const { return schedule_; }

    // Who may use it besides the owner. op 0 replaces, 1 adds, 2 removes (names kept once, in order).
    void changeUsers(int op, const Vector<string>& names);
    void changeGroups(int op, const Vector<string>& names);
    void removeReservedNodes(const Vector<string>& names);
    // The owner, a listed user, or a member of a listed group (the user's groups as the caller knows them).
    bool canUse(const string& user, const Vector<string>& userGroups) const;
    // The query filter: each non-empty list must match (users: owner; groups: group; hosts: a reserved
    // node, "all" any; base partitions: one of the partition's, "all" any). With every list empty: true.
    bool selectReservation(const Vector<string>& users, const Vector<string>& groups,
                           const Vector<string>& hosts, const Vector<string>& basePartitions) const;

    // Made when first asked for: the copies a query answer holds never take it.
    Semaphore& reservation_lock() { return lazy_semaphore(lock_, "Reservation", kRankReservation); }

    // ---- the fields ----
    string reservation_id_;
    Vector<string> reserved_nodes_{0, 5};
    Vector<string> bound_step_ids_{0, 5};
    Vector<int> bound_step_occurrences_{0, 5};  // parallel to bound_step_ids_; -1 none
    string schedd_host_;
    string owner_;
    string group_;
    int64_t start_time_ = 0;
    int64_t setup_time_ = 0;
    int64_t setup_interval_ = 0;
    int duration_ = 0;  // seconds
    int mode_ = 0;
    int state_ = RESERVATION_WAITING;
    int64_t creation_time_ = 0;
    Vector<string> users_{0, 5};
    Vector<string> groups_{0, 5};
    string last_modified_by_;
    int64_t modification_time_ = 0;
    int update_count_ = 0;
    int64_t actual_start_time_ = 0;
    int64_t actual_end_time_ = 0;
    string tl_partition_;
    int occurrence_id_ = -1;
    bool is_occurrence_ = false;
    Vector<int64_t> alternate_start_times_{0, 5};
    Vector<int> alternate_machine_counts_{0, 5};  // one per alternate start: its names in the list below
    Vector<string> alternate_machine_names_{0, 5};
    Vector<string> alternate_tl_partitions_{0, 5};
    int64_t expiration_ = -1;
    Vector<int> cancelled_occurrences_{0, 5};
    ContextRef<Reservation> first_occurrence_;
    Vector<int> history_pending_occurrences_{0, 5};
    int reservation_type_ = RESERVATION_ONE_TIME;
    bool provision_flag_ = false;
    int tl_cnodes_ = 0;
    int tl_connection_ = 2;
    Vector<int> tl_shape_{0, 5};
    Vector<string> tl_base_partitions_{0, 5};
    string machine_type_;
    // The parts of the partition named by tl_partition_, as the central manager chose them, so that it can
    // book them again from a schedd's copy. tl_parts_ tells that they travel: a record written before
    // they did has it false and names its partition and BPs only. The parts are those of the partition
    // record: the c-nodes, connection, shape and BPs above, and these.
    bool tl_parts_ = false;
    int tl_partition_state_ = 0;  // tl_partition_state_t
    Vector<string> tl_wires_{0, 5};
    Vector<string> tl_node_cards_{0, 5};  // a partition inside one BP
    Vector<string> tl_ionodes_{0, 5};     // the I/O nodes per BP ("N04-J00")
    int tl_ionode_count_ = 0;
    Vector<string> tl_switches_{0, 5};
    int tl_small_ = 0;
    int tl_partition_type_ = 0;  // tl_partition_type_t
    string tl_partition_owner_;
    Vector<string> tl_partition_users_{0, 5};
    // Drops the parts (tl_parts_ false, the lists above empty); the name, c-nodes, shape and BPs stay.
    void clearTlParts();

    // The alternate machines of entry k of alternate_start_times_ (empty when it has none).
    Vector<string> alternateMachines(int k) const;

  protected:
    const char* ref_kind() const override { return "RES"; }
    string ref_who() const override { return reservation_id_; }

  private:
    // The schedule as it travels: its text, its maker's zone, its first start.
    string routedRecurrence() const { return schedule_.text(); }
    void setRoutedRecurrence(const string& t) { routed_text_ = t; }
    string routedZone() const { return schedule_.zone(); }
    void setRoutedZone(const string& z) { routed_zone_ = z; }
    int64_t routedStart() const { return schedule_.start(); }
    void setRoutedStart(int64_t s) { routed_start_ = s; }
    void lockForWrite(const char* who);
    void unlock(const char* who);

    RecurringSchedule schedule_;
    string routed_text_, routed_zone_;
    int64_t routed_start_ = 0;
    std::atomic<Semaphore*> lock_{nullptr};
};

// Index orders (key and element are Reservations). By id, an occurrence's id equal to its reservation's;
// by start time, then id; by end time (start + duration), then id.
int reservation_id_compare(const void* key, const void* element);
int reservation_start_time_compare(const void* key, const void* element);
int reservation_end_time_compare(const void* key, const void* element);

// The answer of QueryReservations 127: XDR int count, end of record, that many reservation elements (full
// form, sub-type 100, routed with the stream's route-flag word 0x3800007f), end of record. The writer routes
// each under its reservation_lock for reading; 1, or 0 when the stream failed.
inline constexpr int kRouteReservationQuery = 0x3800007f;
int write_reservation_answer(OxStream& s, const std::vector<Reservation*>& list);
// Reads that answer into *out, each reservation with one reference under tag; at most kMaxReservationAnswer.
// 1, or 0 for a broken answer (a count out of bounds, an element that is no reservation, a short stream):
// then nothing is kept.
inline constexpr int kMaxReservationAnswer = 1000000;
int read_reservation_answer(OxStream& s, std::vector<Reservation*>* out, const char* tag);
