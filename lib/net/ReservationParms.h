// The records of the reservation requests: make (MakeReservation 123, command -> schedd -> central
// manager), change (124), remove (125) and bind (JobBind 126). Times are UTC seconds.
#pragma once

#include <cstdint>

#include "net/CmdParms.h"

// Context sub-types.
inline constexpr int kTypeMakeReservationParms = 220;
inline constexpr int kTypeChangeReservationParms = 221;
inline constexpr int kTypeRemoveReservationParms = 222;
inline constexpr int kTypeBindParms = 223;

// How the resources of a make request are named, and the change codes (the same numbers where they
// overlap).
enum ReservationDataCode : int {
    RESERVATION_START_TIME = 0,
    RESERVATION_ADD_START_TIME = 1,
    RESERVATION_DURATION = 2,
    RESERVATION_ADD_DURATION = 3,
    RESERVATION_BY_NODE = 4,
    RESERVATION_ADD_NUM_NODE = 5,
    RESERVATION_BY_HOSTLIST = 6,
    RESERVATION_ADD_HOSTS = 7,
    RESERVATION_DEL_HOSTS = 8,
    RESERVATION_BY_JOBSTEP = 9,
    RESERVATION_BY_JCF = 10,
    RESERVATION_USERLIST = 11,
    RESERVATION_ADD_USERS = 12,
    RESERVATION_DEL_USERS = 13,
    RESERVATION_GROUPLIST = 14,
    RESERVATION_ADD_GROUPS = 15,
    RESERVATION_DEL_GROUPS = 16,
    RESERVATION_MODE_SHARED = 17,
    RESERVATION_MODE_REMOVE_ON_IDLE = 18,
    RESERVATION_OWNER = 19,
    RESERVATION_GROUP = 20,
    RESERVATION_BY_TL_CNODE = 21,
    RESERVATION_BY_HOSTFILE = 22,
    RESERVATION_BINDING_METHOD = 23,
    RESERVATION_EXPIRATION = 24,
    RESERVATION_RECURRENCE = 25,
    RESERVATION_OCCURRENCE_ONLY = 26,
};

// Whether a change code carries a list of names (host, user and group lists, and the hosts of a host file).
bool is_reservation_list_change(int code);

// Field codes: make 102101-102199, change 102201-102299, remove 102301-102399, bind 102401-102499 (wire
// numbers: only add).
enum ReservationParmsSpec : int {
    kSpecMakeStartTime = 102101,
    kSpecMakeDuration = 102102,
    kSpecMakeDataType = 102103,
    kSpecMakeNodeCount = 102104,
    kSpecMakeTlCnodes = 102105,
    kSpecMakeNodeList = 102106,
    kSpecMakeJobStep = 102107,
    kSpecMakeMode = 102108,
    kSpecMakeUsers = 102109,
    kSpecMakeGroups = 102110,
    kSpecMakeGroup = 102111,
    kSpecMakeOwner = 102112,
    kSpecMakeIsAdministrator = 102113,
    kSpecMakeScheddHost = 102114,
    kSpecMakeSubmitHost = 102115,
    kSpecMakeNumber = 102116,
    kSpecMakeExpiration = 102117,
    kSpecMakeRecurrence = 102118,
    kSpecMakeRecurrenceZone = 102119,
    kSpecMakeProvision = 102120,
    kSpecMakeMachineType = 102121,
    kSpecMakeJob = 102122,
    kSpecChangeId = 102201,
    kSpecChangeCodes = 102202,
    kSpecChangeInts = 102203,
    kSpecChangeTimes = 102204,
    kSpecChangeTexts = 102205,
    kSpecChangeNames = 102206,
    kSpecChangeZone = 102207,
    kSpecRemoveIds = 102301,
    kSpecRemoveUsers = 102302,
    kSpecRemoveGroups = 102303,
    kSpecRemoveHosts = 102304,
    kSpecRemoveBasePartitions = 102305,
    kSpecRemoveBegin = 102306,
    kSpecRemoveEnd = 102307,
    kSpecBindSteps = 102401,
    kSpecBindReservationId = 102402,
    kSpecBindUnbind = 102403,
    kSpecBindMethod = 102404,
};

// MakeReservation 123. The command fills what it was asked; the schedd sets owner_, is_administrator_
// (from the authenticated caller), schedd_host_ and reservation_number_ before it forwards the record.
// A recurring request carries its crontab text and the maker's zone; start_time_ is then its first
// occurrence's start, or 0 for the first the schedule gives. A job command file (RESERVATION_BY_JCF) travels
// as its Job in CmdParms' object_; a host file (RESERVATION_BY_HOSTFILE) as the names read from it.
class OxMakeReservationParms : public CmdParms {
    OX_FIELDS(OxMakeReservationParms)

    OxMakeReservationParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeMakeReservationParms); }

    int64_t start_time_ = 0;
    int duration_ = 0;  // seconds
    int data_type_ = RESERVATION_BY_NODE;
    int number_of_nodes_ = 0;
    int number_of_tl_cnodes_ = 0;
    Vector<string> node_list_{0, 5};
    string job_step_;
    int mode_ = 0;
    Vector<string> users_{0, 5}, groups_{0, 5};
    string group_;
    string owner_;
    bool is_administrator_ = false;
    string schedd_host_;
    string submit_host_;
    int reservation_number_ = 0;
    int64_t expiration_ = -1;  // -1 none
    string recurrence_;
    string recurrence_zone_;
    bool provision_flag_ = false;
    string machine_type_;
};

// ChangeReservation 124: the changes in command-line order, one entry of codes_ each. Per change, ints_
// holds its number (minutes, counts, 0/1 switches, binding bits; for a list change the count of its names,
// which follow in names_ in order), times_ its time (codes 0 and 24), texts_ its text (owner, group, job
// step, crontab text); entries a code does not use are 0 or empty. A crontab change (25) is read in zone_.
class OxChangeReservationParms : public CmdParms {
    OX_FIELDS(OxChangeReservationParms)

    OxChangeReservationParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeChangeReservationParms); }
    // The lists must agree (one entry per change, as many names as the list changes count).
    int verify_content() override;
    int route(OxStream& stream) override;
    int routeFastPath(OxStream& stream) override;

    // Appends one change (the ints, times, texts entries together); names is appended after the others.
    void add(int code, int value, int64_t time, const string& text, const Vector<string>* names = nullptr);
    int count() const { return codes_.size(); }

    string reservation_id_;
    Vector<int> codes_{0, 5};
    Vector<int> ints_{0, 5};
    Vector<int64_t> times_{0, 5};
    Vector<string> texts_{0, 5};
    Vector<string> names_{0, 5};
    string zone_;
};

// RemoveReservation 125: the reservations of the ids ("all": every one the requester may remove) or of
// the filters; begin_ and end_ (-1 absent) narrow a recurring reservation to its occurrences in that window.
class OxRemoveReservationParms : public CmdParms {
    OX_FIELDS(OxRemoveReservationParms)

    OxRemoveReservationParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeRemoveReservationParms); }

    Vector<string> ids_{0, 5}, users_{0, 5}, groups_{0, 5}, hosts_{0, 5}, base_partitions_{0, 5};
    int64_t begin_ = -1;
    int64_t end_ = -1;
};

// JobBind 126: steps ([host.]job[.step] as typed) to bind to reservation_id_, or with unbind_ 1 to unbind;
// binding_method_ 4 firm, 8 soft, 0 the reservation's.
class OxBindParms : public CmdParms {
    OX_FIELDS(OxBindParms)

    OxBindParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeBindParms); }

    Vector<string> steps_{0, 5};
    string reservation_id_;
    int unbind_ = 0;
    int binding_method_ = 0;
};
