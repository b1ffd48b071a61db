// The records of the reservation requests.
#include "net/ReservationParms.h"

#include "job/ContextFactory.h"
#include "stream/OxStream.h"

namespace {

// Gives the make, change, remove and bind requests their field tables and ties each record class
// to its sub-type number. A table pairs members with numeric field codes and labels on top of the
// CmdParms table. The change record has rules of its own: its parallel lists are filled through
// add() and checked by verify_content() once a record has been decoded. Both sides depend on
// is_reservation_list_change() to tell whether an entry of ints_ is a plain value or a count of
// names.
const ContextRegistration<OxMakeReservationParms> kRegisterMake{kTypeMakeReservationParms};
const ContextRegistration<OxChangeReservationParms> kRegisterChange{kTypeChangeReservationParms};
const ContextRegistration<OxRemoveReservationParms> kRegisterRemove{kTypeRemoveReservationParms};
const ContextRegistration<OxBindParms> kRegisterBind{kTypeBindParms};

// The field codes are plain enum values, so this makes the explicit conversion to OX_Specification
// that the rows below need.
constexpr OX_Specification spec(int code) {
    return OX_Specification(code);
}

}  // namespace

const FieldTable& OxMakeReservationParms::field_table() {
    using P = OxMakeReservationParms;
    // A function-local static is built on the first call, and C++ lets only one thread build it.
    // Callers can therefore keep the reference for the life of the process.
    static const FieldTable table(
        "OxMakeReservationParms", &CmdParms::field_table(),
        {
            field<&P::start_time_>(spec(kSpecMakeStartTime), "StartTime"),
            field<&P::duration_>(spec(kSpecMakeDuration), "Duration"),
            field<&P::data_type_>(spec(kSpecMakeDataType), "DataType"),
            field<&P::number_of_nodes_>(spec(kSpecMakeNodeCount), "NumberOfNodes"),
            field<&P::number_of_tl_cnodes_>(spec(kSpecMakeTlCnodes), "NumberOfTlCnodes"),
            field<&P::node_list_>(spec(kSpecMakeNodeList), "NodeList"),
            field<&P::job_step_>(spec(kSpecMakeJobStep), "JobStep"),
            field<&P::mode_>(spec(kSpecMakeMode), "Mode"),
            field<&P::users_>(spec(kSpecMakeUsers), "Users"),
            field<&P::groups_>(spec(kSpecMakeGroups), "Groups"),
            field<&P::group_>(spec(kSpecMakeGroup), "Group"),
            field<&P::owner_>(spec(kSpecMakeOwner), "Owner"),
            field<&P::is_administrator_>(spec(kSpecMakeIsAdministrator), "IsAdministrator"),
            field<&P::schedd_host_>(spec(kSpecMakeScheddHost), "ScheddHost"),
            field<&P::submit_host_>(spec(kSpecMakeSubmitHost), "SubmitHost"),
            field<&P::reservation_number_>(spec(kSpecMakeNumber), "ReservationNumber"),
            field<&P::expiration_>(spec(kSpecMakeExpiration), "Expiration"),
            field<&P::recurrence_>(spec(kSpecMakeRecurrence), "Recurrence"),
            field<&P::recurrence_zone_>(spec(kSpecMakeRecurrenceZone), "RecurrenceZone"),
            field<&P::provision_flag_>(spec(kSpecMakeProvision), "Provision"),
            field<&P::machine_type_>(spec(kSpecMakeMachineType), "MachineType"),
            // The job of a job command file request (CmdParms::object_).
            field<&P::object_>(spec(kSpecMakeJob), "Job"),
        });
    return table;
}

const FieldTable& OxChangeReservationParms::field_table() {
    using P = OxChangeReservationParms;
    // codes_, ints_, times_ and texts_ are parallel lists, but each is a field of its own. Nothing
    // in the table ties their lengths together, which is why this record also overrides route()
    // and routeFastPath().
    static const FieldTable table("OxChangeReservationParms", &CmdParms::field_table(),
                                  {
                                      field<&P::reservation_id_>(spec(kSpecChangeId), "ReservationId"),
                                      field<&P::codes_>(spec(kSpecChangeCodes), "Codes"),
                                      field<&P::ints_>(spec(kSpecChangeInts), "Ints"),
                                      field<&P::times_>(spec(kSpecChangeTimes), "Times"),
                                      field<&P::texts_>(spec(kSpecChangeTexts), "Texts"),
                                      field<&P::names_>(spec(kSpecChangeNames), "Names"),
                                      field<&P::zone_>(spec(kSpecChangeZone), "Zone"),
                                  });
    return table;
}

// The list codes are not one range: they are 6 to 8, 11 to 16 and 22. Codes 9 and 10 lie between
// them but carry no names. A new list code must be added here, or add() drops its names and
// verify_content() does not count them.
bool is_reservation_list_change(int code) {
    switch (code) {
        case RESERVATION_BY_HOSTLIST:
        case RESERVATION_ADD_HOSTS:
        case RESERVATION_DEL_HOSTS:
        case RESERVATION_USERLIST:
        case RESERVATION_ADD_USERS:
        case RESERVATION_DEL_USERS:
        case RESERVATION_GROUPLIST:
        case RESERVATION_ADD_GROUPS:
        case RESERVATION_DEL_GROUPS:
        case RESERVATION_BY_HOSTFILE:
            return true;
        default:
            return false;
    }
}

// Answers 1 when the lists agree and 0 otherwise, so the result can stand in for a route result.
// For example, codes_ {7, 2} with ints_ {2, 30} needs exactly two names: the 2 counts hosts to
// add, while the 30 is a duration and is not summed. A record without changes passes if names_ is
// empty too.
int OxChangeReservationParms::verify_content() {
    const int n = codes_.size();
    if (ints_.size() != n || times_.size() != n || texts_.size() != n) return 0;
    // The sum is 64 bits wide because the counts come from the decoded record. Counts of
    // 2147483647, 2147483647 and 2 add up to 4294967296, which 32 bits would wrap to 0 and so
    // match an empty names_.
    int64_t names = 0;
    for (int i = 0; i < n; ++i) {
        // The bounds are the first and last change codes, 0 and 26. A code added after the last
        // one is refused until the upper bound moves with it.
        if (codes_[i] < RESERVATION_START_TIME || codes_[i] > RESERVATION_OCCURRENCE_ONLY) return 0;
        if (is_reservation_list_change(codes_[i])) {
            // A negative count could cancel a positive one and leave the total looking right.
            if (ints_[i] < 0) return 0;
            names += ints_[i];
        }
    }
    return names == names_.size() ? 1 : 0;
}

int OxChangeReservationParms::route(OxStream& s) {
    int rc = CmdParms::route(s);
    // Only a decoded record is checked, and only after the base class has routed it successfully,
    // since the lists are not filled before that. A mismatch turns the result into 0, the same as
    // a failed route.
    if (rc && s.decoding()) rc = verify_content();
    return rc;
}

int OxChangeReservationParms::routeFastPath(OxStream& s) {
    int rc = CmdParms::routeFastPath(s);
    // The fast path needs the same check, as it does not pass through route() above.
    if (rc && s.decoding()) rc = verify_content();
    return rc;
}

// Adds one entry to each parallel list, so they stay equal in length. With code 7 and two names,
// ints_ gets 2 and both names go to the end of names_. A reader finds the names of a change by
// summing the counts of the list changes before it. Names given with a code that is not a list
// change are ignored.
void OxChangeReservationParms::add(int code, int value, int64_t time, const string& text,
                                   const Vector<string>* names) {
    codes_.insert(code);
    times_.insert(time);
    texts_.insert(text);
    if (names && is_reservation_list_change(code)) {
        ints_.insert(names->size());
        for (int i = 0; i < names->size(); ++i) names_.insert((*names)[i]);
    } else {
        // A list change without names counts 0, whatever value holds; storing value would promise
        // names that are not there.
        ints_.insert(is_reservation_list_change(code) ? 0 : value);
    }
}

const FieldTable& OxRemoveReservationParms::field_table() {
    using P = OxRemoveReservationParms;
    // The rows use the 1023xx codes, apart from those of the other requests, even where a label
    // such as Users is the same.
    static const FieldTable table(
        "OxRemoveReservationParms", &CmdParms::field_table(),
        {
            field<&P::ids_>(spec(kSpecRemoveIds), "ReservationIds"),
            field<&P::users_>(spec(kSpecRemoveUsers), "Users"),
            field<&P::groups_>(spec(kSpecRemoveGroups), "Groups"),
            field<&P::hosts_>(spec(kSpecRemoveHosts), "Hosts"),
            field<&P::base_partitions_>(spec(kSpecRemoveBasePartitions), "BasePartitions"),
            field<&P::begin_>(spec(kSpecRemoveBegin), "Begin"),
            field<&P::end_>(spec(kSpecRemoveEnd), "End"),
        });
    return table;
}

const FieldTable& OxBindParms::field_table() {
    using P = OxBindParms;
    // unbind_ is an int field here, not a bool like the switches of the make request.
    static const FieldTable table(
        "OxBindParms", &CmdParms::field_table(),
        {
            field<&P::steps_>(spec(kSpecBindSteps), "Steps"),
            field<&P::reservation_id_>(spec(kSpecBindReservationId), "ReservationId"),
            field<&P::unbind_>(spec(kSpecBindUnbind), "Unbind"),
            field<&P::binding_method_>(spec(kSpecBindMethod), "BindingMethod"),
        });
    return table;
}
