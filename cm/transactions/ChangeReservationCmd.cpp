// ChangeReservation 124.
#include "cm/transactions/ChangeReservationCmd.h"

#include "cm/torusline/Partition.h"
#include "cm/torusline/cmTlMachine.h"
#include "cm/transactions/TlReservationSelect.h"
#include "cm/transactions/ReservationRequestLocks.h"

#include <cctype>
#include <ctime>

#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/StepBinding.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/transactions/MakeReservationCmd.h"
#include "cm/transactions/ReservationReselect.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "net/ReservationParms.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/Ref.h"
#include "util/VirtualSpaces.h"

namespace {

// These prefixes are joined to messages through a leading "%s", so the text after them carries no
// prefix of its own. kCheckState differs from kCheck by a single colon before checkRequest and
// belongs to the wrong-state and recurring-start messages. kOverlapItself is a whole message with
// its newline and is printed through "%s", not used as a format.
constexpr char kDoWho[] = "RES: ChangeReservationInboundTransaction::do_command";
constexpr char kReceiveFn[] = "int ChangeReservationInboundTransaction::receiveRequestfromAPI()";
constexpr char kCheck[] = "RES: ChangeReservationInboundTransaction::checkRequest: ";
constexpr char kCheckState[] = "RES: ChangeReservationInboundTransaction:checkRequest: ";
constexpr char kLimits[] = "RES: ChangeReservationInboundTransaction::checkLimits: ";
constexpr char kOverlapItself[] =
    "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_OCCURRENCE_OVERLAP: The request "
    "duration let recurring reservation occurrence overlap with itself.\n";

// ctime_r ends its text with a newline, so a log line that finishes with this string adds none of
// its own. The fallback is a bare newline for the same reason: the log line still ends when the
// time can't be converted.
string ctime_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    return string(ctime_r(&tt, buf) ? buf : "\n");
}

// A user or group name as the configuration and the accounts write it: letters, digits and ._-@ only,
// so that no name the request carries reaches a mail line, a log or the schedd's spool as anything else.
bool valid_name(const string& name) {
    // Lengths 1 to 64 pass; an empty name is refused here, so callers that want a message of their
    // own for it test for empty first.
    if (name.empty() || name.size() > 64) return false;
    for (char c : std::string(name.c_str())) {
        // isalnum is defined only for unsigned char values and EOF; a plain char above 127 may be
        // negative, and passing it as it is would be undefined behaviour.
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '.' && c != '_' && c != '-' && c != '@') return false;
    }
    return true;
}

// Answers whether a group may own a reservation. "No_Group" passes without a lookup, and with no
// current configuration every other name is refused. The stanza is wanted only for its existence:
// its reference is given back at once, still under the read lock, and afterwards the pointer is
// compared with null but not followed.
bool configured_group(const string& group) {
    if (group == "No_Group") return true;
    ConfigReadLock config;
    OxConfig* c = OxConfig::current();
    if (!c) return false;
    Stanza* s = c->find_stanza(group, kStanzaGroup, "ChangeReservationInboundTransaction");
    if (s) s->rel_ref("ChangeReservationInboundTransaction");
    return s != nullptr;
}

bool in_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

// The wake-up waits for the destructor because do_command still holds the request locks when it
// sets wants_cycle_. They are released when do_command returns, so the negotiator is not woken by
// this code while the command still holds them. A refused request leaves the flag alone and wakes
// nobody.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    // A cycle may use what the change freed.
    if (wants_cycle_)
        if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

// Sends one return code as a record of its own. status_ keeps the outcome of the send: when the
// code can't be routed the record is not closed and status_ stays false, otherwise it holds the
// result of closing the record.
void ChangeReservationInboundTransaction::answer(int code) {
    OxStream& s = *stream_;
    s.encode();
    int v = code;
    if (!(status_ = s.route(v))) return;
    status_ = s.endofrecord(TRUE);
}

// Runs the command from start to answer: copy the settings, receive the request, take the request
// locks, check, select resources, then change the reservation or report q_.rc. The steps share
// their results through q_, so each one may rely on what the earlier ones filled in.
void ChangeReservationInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(D_HANDLERS, "@@@ ChangeReservation\n");
    string schedulerName;
    bool backfill = false;
    {
        // The settings needed later are copied into members here, so that checkRequest and
        // checkTimes need no configuration lock while the request locks are held. The block ends
        // the read lock before the request is received, and configured_group then takes its own.
        ConfigReadLock config;
        if (OxCluster* c = OxConfig::this_cluster()) {
            backfill = c->scheduler_type() == kSchedulerBackfill;
            schedulerName = c->settings().scheduler_type_text;
            setup_time_ = c->settings().reservation_setup_time;
            min_advance_ = c->settings().reservation_min_advance_time;
            torusline_ = c->torusline();
        }
    }
    if (!backfill) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_NOT_BACKFILL), schedulerName.c_str());
        // The request is still unread at this point. Its record is skipped before the stream is
        // turned round to encode the answer, so that the refusal doesn't leave an unread request
        // on the connection.
        stream_->decode();
        stream_->skiprecord();
        answer(RESERVATION_NOT_BACKFILL);
        return;
    }
    if (receiveRequestfromAPI() != 0) {
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        answer(RESERVATION_RECEIVE_FAILED);
        return;
    }
    // Taken after receiving, so a slow client or the wait for a job step doesn't hold up others,
    // and kept to the end of the function. The checks, the selection, the change and the clean-up
    // below therefore see the same reservations.
    const ReservationRequestLocks held(kDoWho);
    ReservationChangeRequest& q = q_;
    bool answered = false;
    // The order matters and the first nonzero result stops the chain. checkRequest finds the
    // reservation and works out the new window, which checkLimits and the selections read. The
    // last two selections each handle one kind of request and pass over the rest, so a plain host
    // change goes through both without effect.
    if (checkRequest() == 0 && checkLimits() == 0 && prepareResourceSpaceForSelectResources(q) == 0 &&
        selectMachines(q) == 0 && selectMachinesByStep() == 0 && selectToruslineResources() == 0) {
        // The change gets the answer function as a callback and so decides itself when the client
        // is told. Marking the request answered keeps the failure branch below from sending a
        // second code.
        changeReservation(q, [this](int code) { answer(code); });
        answered = true;
        wants_cycle_ = true;
    }
    // Runs for success and failure alike, because a selection that failed halfway may have left
    // trial bookings in the virtual spaces. It comes before the failure answer and still under the
    // request locks.
    ReservationBookings::clearReservationVirtualSpace();
    virtual_spaces()->cutBackToV0();
    if (!answered) {
        // This branch is also reached when checkRequest gave up early, for instance on a refused
        // schedule, before it had looked up any reservation.
        restoreActiveOccurrence(q);
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 q.reservation_id.c_str(), q.rc, reservation_rc(q.rc));
        answer(q.rc);
    }
}

// Reads the request and does everything that must happen before the request locks are taken:
// identifying the requester, looking up the new group and waiting for a job step. Returns 0, or -1
// for a request that can't be used; do_command turns each -1 into the same code, so the detail is
// only in the log.
int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
    OxStream& s = *stream_;
    Ref<OxChangeReservationParms, kReceiveFn> parms(new OxChangeReservationParms);
    s.decode();
    Element* target = parms.get();
    // The rest of the record is skipped as part of the same test: a request counts as received
    // only when its end was reached too, which also leaves the stream ready for the answer.
    if (!Element::route_decode(s, target) || !s.skiprecord()) {
        dprintfx(
            D_ALWAYS,
            "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation "
            "request.\n");
        return -1;
    }
    // The requester is the authenticated peer, never a name the record carries for itself.
    if (!initialize_for_usercommand(*parms)) return -1;
    take_requester();
    q_.requester = requesterName_;
    q_.is_administrator = check_permission(requesterName_, string()) == kAdministrator;
    if (!takeChanges(*parms)) return -1;
    // The configuration is read before the scheduler's locks are taken.
    new_group_configured_ =
        q_.change_group_owner > 0 && valid_name(q_.new_group_owner) && configured_group(q_.new_group_owner);
    // The wait belongs here and not in checkNodes, which looks the step up later: at this point
    // the request locks are not yet held, so waiting can't block other reservation work.
    if (q_.node_kind == RESERVATION_BY_JOBSTEP) await_reservation_job_step(q_.job_step, kReceiveFn);
    dprintfx(
        D_RESERVATION,
        "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received "
        "request to change reservation %s\n",
        q_.reservation_id.c_str());
    return 0;
}

// Turns the record's parallel arrays into fields of q_. Entry i of codes_ names a change and entry
// i of ints_, times_ and texts_ gives its operand; a missing entry reads as 0 or empty. Changes
// are applied in order, so when two of them set the same field, such as node_kind, the last one
// stands. Returning false refuses the whole request.
bool ChangeReservationInboundTransaction::takeChanges(OxChangeReservationParms& p) {
    ReservationChangeRequest& q = q_;
    q.reservation_id = p.reservation_id_;
    if (p.verify_content() != 1) return false;
    int name = 0;  // the next list change's first name in names_
    for (int i = 0; i < p.codes_.size(); ++i) {
        const int code = p.codes_[i];
        const int value = i < p.ints_.size() ? p.ints_[i] : 0;
        const int64_t time = i < p.times_.size() ? p.times_[i] : 0;
        const string text = i < p.texts_.size() ? p.texts_[i] : string();
        Vector<string> names(0, 5);
        if (is_reservation_list_change(code)) {
            // List changes share names_, and each one's integer says how many names are its own.
            // With counts 2 and 3, the first takes names_[0] and [1], the second [2] to [4]. A
            // count beyond the end gives a shorter list, and a negative one an empty list, which
            // checkRequest or checkNodes refuses.
            for (int k = 0; k < value && name < p.names_.size(); ++k) names.insert(p.names_[name++]);
        }
        switch (code) {
            case RESERVATION_START_TIME:
                q.start_time_kind = 0;
                q.start_time = time;
                break;
            case RESERVATION_ADD_START_TIME:
                // Kind 1 marks a shift against the present start, kind 0 an absolute time, and a
                // negative kind no change. The shift arrives in minutes and may be negative: -30
                // becomes -1800 seconds, widened to 64 bits before it is multiplied.
                q.start_time_kind = 1;
                q.start_time = static_cast<int64_t>(value) * 60;
                break;
            case RESERVATION_DURATION:
            case RESERVATION_ADD_DURATION:
                // The code itself is kept, because checkRequest must still tell a new duration
                // from an amount to add. Minutes become seconds: 90 is stored as 5400.
                q.duration_kind = code;
                q.duration = value * 60;
                break;
            case RESERVATION_BY_NODE:
            case RESERVATION_ADD_NUM_NODE:
                // One field serves two meanings, told apart by node_kind: a new total for
                // RESERVATION_BY_NODE, a signed difference for RESERVATION_ADD_NUM_NODE.
                q.node_kind = code;
                q.number_of_nodes = value;
                break;
            case RESERVATION_BY_HOSTLIST:
            case RESERVATION_ADD_HOSTS:
            case RESERVATION_DEL_HOSTS:
                q.node_kind = code;
                q.node_list_input = names;
                break;
            case RESERVATION_BY_HOSTFILE:
                // The file's hosts replace the reserved ones; one that can be had is enough.
                q.node_kind = RESERVATION_BY_HOSTLIST;
                q.node_list_input = names;
                // With 4 hosts in the file up to 3 may be missing. An empty file gives 0 and not
                // -1, and checkNodes then refuses the empty list.
                q.allowed_missing_hosts = names.size() > 0 ? names.size() - 1 : 0;
                break;
            case RESERVATION_BY_JOBSTEP:
            case RESERVATION_BY_JCF:
                // A command file is handled as a job step from here on; from_command_file keeps
                // the difference for later use.
                q.node_kind = RESERVATION_BY_JOBSTEP;
                q.job_step = text;
                q.from_command_file = code == RESERVATION_BY_JCF;
                break;
            case RESERVATION_BY_TL_CNODE:
                q.node_kind = code;
                q.number_of_tl_cnodes = value;
                break;
            case RESERVATION_USERLIST:
            case RESERVATION_ADD_USERS:
            case RESERVATION_DEL_USERS:
                // The kind is the distance from the replacing code, so 0 means replace. The add
                // and delete codes must lie above RESERVATION_USERLIST, since checkRequest takes a
                // negative kind to mean that no list change was asked for. The group list below
                // depends on its codes in the same way.
                q.user_list_kind = code - RESERVATION_USERLIST;
                q.user_list = names;
                break;
            case RESERVATION_GROUPLIST:
            case RESERVATION_ADD_GROUPS:
            case RESERVATION_DEL_GROUPS:
                q.group_list_kind = code - RESERVATION_GROUPLIST;
                q.group_list = names;
                break;
            case RESERVATION_MODE_SHARED:
                // Brought down to 0 or 1, because the checks read a negative mode as "not
                // requested"; a raw negative value from the client would make the change
                // disappear.
                q.shared_mode = value ? 1 : 0;
                break;
            case RESERVATION_MODE_REMOVE_ON_IDLE:
                q.remove_on_idle_mode = value ? 1 : 0;
                break;
            case RESERVATION_OWNER:
                q.change_owner = 1;
                q.new_owner = text;
                break;
            case RESERVATION_GROUP:
                q.change_group_owner = 1;
                q.new_group_owner = text;
                break;
            case RESERVATION_BINDING_METHOD:
                // An unknown method fails the receive as a whole, unlike a bad schedule below,
                // which is remembered and answered by the checks with a code for invalid data.
                if (value != RESERVATION_FIRM_BINDING && value != RESERVATION_SOFT_BINDING) return false;
                q.binding_method = value;
                break;
            case RESERVATION_EXPIRATION:
                // A time in the past is refused by the checks; none (0) would read as no change.
                q.expiration = time > 0 ? time : -1;
                break;
            case RESERVATION_RECURRENCE: {
                string field;
                const ScheduleError e = RecurringSchedule::make(text, p.zone_, Clock::get().now(), -1,
                                                                &q.new_recurring_schedule, &field);
                if (e != ScheduleError::None) {
                    // A request out of range, answered -18 by the checks.
                    dprintfx(
                        D_ALWAYS,
                        "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: %s: the schedule "
                        "\"%s\" is not valid in field %s: %s.\n",
                        q.reservation_id.c_str(), text.c_str(), field.empty() ? "(none)" : field.c_str(),
                        schedule_error_text(e));
                    // Leaves the switch but not the loop: the remaining changes are still read,
                    // and checkRequest refuses the request through this flag before it looks at
                    // anything else.
                    schedule_refused_ = true;
                    break;
                }
                q.has_new_recurring_schedule = true;
                break;
            }
            case RESERVATION_OCCURRENCE_ONLY:
                q.first_occurrence_only = value ? 1 : 0;
                break;
            // An unknown code refuses the request instead of being passed over, so a client is not
            // told of success for a change that was ignored.
            default:
                return false;
        }
    }
    return true;
}

// Checks the request against the reservation it names and completes q_ for the later steps: the
// target reservation, the new start and duration, whether time or machines change, and whether
// Torusline resources are meant. Returns 0 or the reason code, which also stays in q_.rc for the
// answer.
int ChangeReservationInboundTransaction::checkRequest() {
    ReservationChangeRequest& q = q_;
    int& rc = q.rc;
    // rc is preset to the most common refusal, so a bare "return rc" in here, in checkTimes and in
    // checkNodes means invalid data. Other reasons assign their own code first. Code added in
    // between must not leave rc at another value.
    rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    if (schedule_refused_) return rc;
    cmReservations* all = cmReservations::the();
    cmReservation* found = all ? all->find(q.reservation_id) : nullptr;
    if (!found) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", kCheck,
                 q.reservation_id.c_str());
        return rc = RESERVATION_NOT_EXIST;
    }
    q.reservation = found;
    auto ended = [](const cmReservation* r) {
        return r->state_ == RESERVATION_CANCEL || r->state_ == RESERVATION_COMPLETE;
    };
    auto wrongState = [&](const cmReservation* r, const char* what) {
        rc = RESERVATION_WRONG_STATE;
        dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. %s\n", kCheckState, reservation_rc(rc),
                 r->reservation_id_.c_str(), reservation_state(r->state_), what);
        return rc;
    };
    if (ended(found)) return wrongState(found, "Reservation can't be changed.");
    // For a change to the first occurrence only, q.reservation is switched to that occurrence and
    // the recurring one is kept beside it. The state, start, duration and nodes checked from here
    // on are then the occurrence's. Both must still be alive: a finished recurring reservation was
    // already refused above.
    if (q.first_occurrence_only) {
        q.recurring_reservation = found;
        q.reservation = found->occurrence();
        if (!q.reservation) {
            dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                     kCheck, q.reservation_id.c_str());
            return rc = RESERVATION_NOT_EXIST;
        }
        if (ended(q.reservation)) return wrongState(q.reservation, "Reservation can't be changed.");
    }
    cmReservation* r = q.reservation;
    const bool whole = q.changesWholeRecurring();
    // The start can move only while the reservation is waiting. rc is set to the wrong-state code
    // by the lambda, which also returns it.
    if (q.start_time_kind >= 0 && r->state_ != RESERVATION_WAITING)
        return wrongState(r, "Can't change start_time.");
    // An absolute start fits one occurrence, not a series, whose starts come from its schedule.
    // Relative shifts of a whole series are refused further down.
    if (!q.first_occurrence_only && q.start_time_kind == 0 && r->isRecurring()) {
        dprintfx(
            D_ALWAYS,
            "%s%s: Reservation %s is recurring reservation. Could not change time as one time reservation.\n",
            kCheckState, reservation_rc(rc), r->reservation_id_.c_str());
        return rc;
    }
    // After the reservation has left the waiting state, nodes can be added or removed by name, or
    // added by number. Removing by number is not in the set: with -2 the flag is false and the
    // request is refused, as the request doesn't say which nodes to give up.
    const bool addsOnly = q.node_kind == RESERVATION_ADD_HOSTS || q.node_kind == RESERVATION_DEL_HOSTS ||
                          (q.node_kind == RESERVATION_ADD_NUM_NODE && q.number_of_nodes > 0);
    if (r->state_ != RESERVATION_WAITING && q.node_kind > 0 && !addsOnly)
        return wrongState(
            r,
            "Can't change reserved nodes except to add/delete specified nodes or to add a number "
            "of nodes.");
    {
        const string when = ctime_text(r->start_time_);
        dprintfx(D_RESERVATION, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", kCheck,
                 r->reservation_id_.c_str(), reservation_state(r->state_), r->owner_.c_str(), when.c_str());
    }
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isOXadmin=%d, securityId=%s\n",
             q.requester.c_str(), q.is_administrator ? 1 : 0, stream_->getIdentity().c_str());
    // The administrator flag was settled from the authenticated peer on receipt. Ownership is
    // compared with the present owner, so somebody who is only named as the new owner gains
    // nothing from it.
    if (!q.is_administrator && q.requester != r->owner_) {
        dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n",
                 kCheck, q.requester.c_str(), r->reservation_id_.c_str());
        return rc = RESERVATION_NO_PERMISSION;
    }
    int changes = 0;
    if (q.change_owner > 0) {
        if (q.first_occurrence_only) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence owner.\n", kCheck);
            return rc;
        }
        if (q.new_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", kCheck);
            return rc;
        }
        // Tested before the administrator rule, so an owner who names himself is not refused.
        // Setting the field to -1 also keeps checkLimits from holding him to the limits for a
        // newly gained reservation.
        if (q.new_owner == r->owner_) {
            dprintfx(D_RESERVATION,
                     "%snew owner is the same as the original owner. Owner will not be changed.\n", kCheck);
            q.change_owner = -1;
        } else if (!q.is_administrator) {
            dprintfx(
                D_ALWAYS,
                "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. Only a "
                "OX admin is allowed to do that.\n",
                kCheck, q.requester.c_str(), r->reservation_id_.c_str());
            return rc = RESERVATION_NO_PERMISSION;
        } else if (!valid_name(q.new_owner)) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: \"%s\" is not a valid user name.\n",
                     kCheck, q.new_owner.c_str());
            return rc;
        } else {
            changes = 1;
        }
    }
    if (q.change_group_owner > 0) {
        if (q.first_occurrence_only) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence group.\n", kCheck);
            return rc;
        }
        if (q.new_group_owner.empty()) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n",
                     kCheck);
            return rc;
        }
        // The comparison comes before the configuration test, so a reservation can keep a group
        // that has since left the configuration, even if the request repeats its name.
        if (q.new_group_owner == r->group_) {
            dprintfx(D_RESERVATION,
                     "%snew group owner is the same as the original group owner. Group owner will not be "
                     "changed.\n",
                     kCheck);
            q.change_group_owner = -1;
        } else if (!valid_name(q.new_group_owner) || !new_group_configured_) {
            // An owning group must be one a reservation may be made for.
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: \"%s\" is not a configured group.\n",
                     kCheck, q.new_group_owner.c_str());
            return rc;
        } else {
            ++changes;
        }
    }
    if (q.shared_mode >= 0) {
        if (r->state_ == RESERVATION_ACTIVE_SHARED) return wrongState(r, "Can't change shared mode.");
        ++changes;
    }
    if (q.remove_on_idle_mode >= 0) ++changes;
    // Lets one loop apply the same rules to the user and the group list. The list is held by
    // reference, so an entry must not outlive q.
    struct ListCheck {
        int kind;
        const Vector<string>& list;
        const char* name;
    };
    const ListCheck lists[] = {{q.user_list_kind, q.user_list, "user_list"},
                               {q.group_list_kind, q.group_list, "group_list"}};
    for (const ListCheck& l : lists) {
        if (l.kind < 0) continue;
        // This holds for replacement as well as for adding and deleting, so a replacement can't be
        // used to empty a list.
        if (l.list.size() == 0) {
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: %s.size() = %d\n", kCheck, l.name, 0);
            return rc;
        }
        for (int i = 0; i < l.list.size(); ++i)
            if (!valid_name(l.list[i])) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: \"%s\" is not a valid name.\n",
                         kCheck, l.list[i].c_str());
                return rc;
            }
        ++changes;
    }
    // A whole series has no single start to shift; its times change through a new schedule. The
    // minutes were already turned into seconds, so the log shows seconds.
    if (whole && q.start_time_kind > 0) {
        dprintfx(
            D_ALWAYS,
            "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%d to change Recurring reservation start "
            "time.\n",
            kCheck, static_cast<int>(q.start_time < 0 ? -q.start_time : q.start_time));
        return rc;
    }
    if (q.has_new_recurring_schedule) {
        if (q.first_occurrence_only) {
            dprintfx(
                D_ALWAYS,
                "%sCan NOT use crontab format to change recurring reservation's first occurrence's start "
                "time.\n",
                kCheck);
            return rc;
        }
        if (!r->isRecurring()) {
            // A one-time reservation has no occurrences to schedule.
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: reservation %s is not recurring.\n",
                     kCheck, r->reservation_id_.c_str());
            return rc;
        }
        ++changes;
    }
    // Settles the start in seconds, whichever way it was asked for. A start of 1000000 shifted by
    // -30 minutes becomes 998200, and without a change the present start is carried over. For a
    // whole recurring reservation checkTimes replaces this value with one taken from an
    // occurrence.
    if (q.start_time_kind == 0) {
        q.new_start_time = q.start_time;
        ++changes;
    } else if (q.start_time_kind == 1) {
        q.new_start_time = r->start_time_ + q.start_time;
        ++changes;
    } else {
        q.new_start_time = r->start_time_;
    }
    // The same for the duration: 3600 seconds with -15 minutes added gives 2700. It is calculated
    // even when unchanged, because the end time and the limits are worked out from it.
    if (q.duration_kind == RESERVATION_DURATION) {
        q.new_duration = q.duration;
        ++changes;
    } else if (q.duration_kind == RESERVATION_ADD_DURATION) {
        q.new_duration = r->duration_ + q.duration;
        ++changes;
    } else {
        q.new_duration = r->duration_;
    }
    // Catches what the arithmetic above can produce, such as a duration of 3600 reduced by 60
    // minutes to 0, and the -1 that takeChanges stores for an expiration that is not a positive
    // time.
    if (q.new_start_time < 1 || q.new_duration < 1 || q.expiration < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d, expiration = %d\n",
                 kCheck, static_cast<int>(q.new_start_time), q.new_duration, static_cast<int>(q.expiration));
        return rc;
    }
    // Expiration and binding are settings of the whole series, so they can't be given to a single
    // occurrence.
    if (q.first_occurrence_only) {
        if (q.expiration != 0) {
            dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's expiration.\n",
                     kCheck);
            return rc;
        }
        if (q.binding_method > 0) {
            dprintfx(D_ALWAYS,
                     "%sCan not change recurring reservation's first occurrence's binding method.\n", kCheck);
            return rc;
        }
    } else if (q.expiration > 0) {
        if (!r->isRecurring()) {
            // An expiration belongs to a recurring schedule; a one-time reservation has its end.
            dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: reservation %s is not recurring.\n",
                     kCheck, r->reservation_id_.c_str());
            return rc;
        }
        ++changes;
    }
    if (q.binding_method > 0) ++changes;
    // A new schedule or expiration counts as a time change only for a whole series, because it can
    // alter which occurrences must be reserved. Elsewhere only start and duration count.
    if (whole)
        q.change_time_period = (q.start_time_kind < 0 && !q.has_new_recurring_schedule && q.expiration == 0 &&
                                q.duration_kind < 0)
                                   ? 0
                                   : 1;
    else
        q.change_time_period = (q.start_time_kind < 0 && q.duration_kind < 0) ? 0 : 1;
    // With neither the time nor the nodes changing, the reserved machines stay as they are, and
    // selectMachinesByStep and selectToruslineResources do nothing. A change of owner alone takes
    // this way.
    if (!q.change_time_period && q.node_kind < 1) q.change_machine_resources = 0;
    dprintfx(D_RESERVATION,
             "%schange_time_period=%d, change_machine_resources=%d, start_time = %d, duration = %d\n", kCheck,
             q.change_time_period, q.change_machine_resources, static_cast<int>(q.new_start_time),
             q.new_duration);
    // Must be set before checkTimes, which subtracts it from the start to get begin_time. Machines
    // chosen anew get the setup time configured now; otherwise the reservation keeps the interval
    // it was made with.
    q.change_setup_interval = q.change_machine_resources ? setup_time_ : r->setup_interval_;
    if (checkTimes() != 0) return rc;
    // Comes after the time checks and may still change the picture: it sets tl_request, which the
    // tests below need, and withdraws a node change of 0 by setting node_kind to -1. That is why
    // node_kind is tested afresh on the following lines.
    if (q.node_kind > 0 && checkNodes() != 0) return rc;
    if (q.node_kind > 0 && q.node_kind != RESERVATION_ADD_NUM_NODE) ++changes;
    if (q.node_kind == RESERVATION_ADD_NUM_NODE) ++changes;
    // The kind of the new nodes must be the kind the reservation holds (only a change of nodes asks).
    if (q.node_kind > 0 && !q.tl_request && r->holdsTlPartition()) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: A TL reservation cannot be changed to reserve non-TL "
                 "resources.\n",
                 kCheck);
        return rc;
    }
    if (q.node_kind > 0 && q.tl_request) {
        // Both are needed: the cluster must be configured for Torusline, as copied in do_command,
        // and the machine object must exist. The answer is a lack of resources, not invalid data,
        // since the request itself is well formed.
        if (!torusline_ || !cmTlMachine::the()) {
            dprintfx(D_ALWAYS, "%sTorus Line is absent for a Torus Line reservation request.\n", kCheck);
            return rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        }
        if (!r->holdsTlPartition()) {
            dprintfx(
                D_ALWAYS,
                "%sRESERVATION_REQUEST_DATA_NOT_VALID: A non-TL reservation cannot be changed to reserve TL "
                "resources.\n",
                kCheck);
            return rc;
        }
    }
    // A Torusline reservation moved in time has its partition chosen again for the new window.
    if (q.change_time_period && r->holdsTlPartition()) q.tl_request = true;
    // No change at all is logged but not refused. A request that only repeats the present owner,
    // for example, ends here with 0 if it passed the other checks.
    if (changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", kCheck);
    return rc = 0;
}

// Works out begin_time, which is the start less the setup interval, and end_time, and refuses
// windows that are past, too near or overlapping. A whole series is judged by its current and
// following occurrences, anything else by its own times. It relies on rc holding the invalid-data
// code on entry.
int ChangeReservationInboundTransaction::checkTimes() {
    ReservationChangeRequest& q = q_;
    int& rc = q.rc;
    cmReservation* r = q.reservation;
    const int64_t now = Clock::get().now();
    const int64_t M = static_cast<int64_t>(min_advance_) * 60;
    // The minimum notice binds ordinary users, and only when machines must be chosen again. With a
    // minimum of 60 minutes M is 3600, and a start exactly 3600 seconds away is accepted. Note
    // that it is the start that is compared, not begin_time.
    auto tooClose = [&]() {
        if (q.is_administrator || !q.change_machine_resources || q.new_start_time >= now + M) return false;
        rc = RESERVATION_TOO_CLOSE;
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 kCheck, static_cast<int>(M), static_cast<int>(q.change_setup_interval),
                 static_cast<int>(now), static_cast<int>(q.new_start_time));
        return true;
    };
    // Sets rc and returns it, so a caller can return the result directly. No one is exempt from
    // this rule, not even an administrator.
    auto beginInPast = [&]() {
        rc = RESERVATION_TOO_CLOSE;
        dprintfx(
            D_ALWAYS,
            "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %d, "
            "begin_time = %d\n",
            kCheck, static_cast<int>(now), static_cast<int>(q.begin_time));
        return rc;
    };
    if (q.changesWholeRecurring()) {
        cmReservation* f = r->occurrence();
        if (!f) {
            dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                     kCheck, r->reservation_id_.c_str());
            return rc = RESERVATION_NOT_EXIST;
        }
        if (q.expiration > 0) {
            q.expiration_changed = true;
            if (q.expiration <= now) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d, current_time = %d\n", kCheck,
                         static_cast<int>(q.expiration), static_cast<int>(now));
                return rc;
            }
        }
        // The expiration in force after the change: the new one if given, else the present one.
        // The tests below must use this and not q.expiration, which is 0 when no change was asked
        // for.
        const int64_t expiration = q.expiration > 0 ? q.expiration : r->expiration_;
        const RecurringSchedule& schedule =
            q.has_new_recurring_schedule ? q.new_recurring_schedule : r->recurringSchedule();
        const int i = f->occurrence_id_;
        int64_t next = RecurringSchedule::kNone;
        if (q.has_new_recurring_schedule) {
            // Worked out below from the new schedule.
        } else if (f->state_ == RESERVATION_WAITING) {
            q.new_start_time = f->start_time_;
            q.begin_time = q.new_start_time - q.change_setup_interval;
            next = schedule.timeAtIndex(i + 1);
            if (q.duration_kind > 0 && next != RecurringSchedule::kNone &&
                q.new_start_time + q.new_duration > next) {
                dprintfx(D_ALWAYS, "%s", kOverlapItself);
                return rc = RESERVATION_OCCURRENCE_OVERLAP;
            }
        } else {
            // The current occurrence has already begun and keeps its times; the change is planned
            // from the following one, which supplies both the start and next.
            next = schedule.timeAtIndex(i + 1);
            q.new_start_time = next;
            q.begin_time = next - q.change_setup_interval;
        }
        if (q.has_new_recurring_schedule) {
            RecurringSchedule& fresh = q.new_recurring_schedule;
            next = fresh.nextOccurrence(now + 1);
            if (next == RecurringSchedule::kNone) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: the schedule \"%s\" gives no occurrence.\n",
                         kCheck, fresh.text().c_str());
                return rc;
            }
            q.new_start_time = next;
            q.begin_time = next - q.change_setup_interval;
            const bool waiting = f->state_ == RESERVATION_WAITING;
            // A running occurrence must be over before setup for the new schedule begins. If it
            // started at 1000 for 3600 seconds it ends at 4600; a new start at 5000 with 600
            // seconds of setup begins at 4400 and is refused.
            if (!waiting && q.begin_time < f->start_time_ + f->duration_) {
                dprintfx(
                    D_ALWAYS,
                    "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservati      on "
                    "occurrence overlap with pre-occurrence.\n",
                    kCheck);
                return rc = RESERVATION_OCCURRENCE_OVERLAP;
            }
            // The occurrence at the new start keeps the number the waiting occurrence has, or follows the
            // running one's: the ids already given out name the same occurrences.
            const int index = waiting ? i : i + 1;
            if (index < 0 || !fresh.backOffFirst(next, index)) {
                dprintfx(
                    D_ALWAYS,
                    "%sRESERVATION_REQUEST_DATA_NOT_VALID: the schedule \"%s\" cannot number occurrence %d "
                    "at %d.\n",
                    kCheck, fresh.text().c_str(), index, static_cast<int>(next));
                return rc;
            }
        }
        q.end_time = q.new_start_time + q.new_duration;
        // The series must still have the planned occurrence in front of it; an expiration equal to
        // its start is accepted.
        if (expiration > 0 && expiration < q.new_start_time) {
            dprintfx(D_ALWAYS,
                     "%sCan not modified in a way that would cause the reservation to immediately expire.\n",
                     kCheck);
            return rc;
        }
        if (next == RecurringSchedule::kNone) {
            // No later occurrence to reserve for: only settings of the current one can change.
            q.new_start_time = f->start_time_;
            q.begin_time = f->setup_time_;
            q.end_time = q.new_start_time + q.new_duration;
        }
        if (q.begin_time < now) return beginInPast();
        if (tooClose()) return rc;
        if (q.change_time_period && next != RecurringSchedule::kNone) {
            // Compares next with the occurrence after it; the search starts a minute later so as
            // not to find next again. Here the gap must hold the duration and the setup interval:
            // with daily starts and 600 seconds of setup, 85800 is the longest duration accepted.
            // A following occurrence beyond the expiration will not take place and so can't
            // overlap.
            const int64_t t2 = schedule.nextOccurrence(next + 60);
            const bool pastExpiration = expiration != -1 && expiration > 0 && t2 > expiration;
            if (t2 != RecurringSchedule::kNone && !pastExpiration &&
                t2 - next - q.change_setup_interval < q.new_duration) {
                dprintfx(D_ALWAYS, "%s", kOverlapItself);
                return rc = RESERVATION_OCCURRENCE_OVERLAP;
            }
        }
        // The caller goes on with its checks after a success and returns rc bare for invalid data,
        // so the code has to be this one and not 0.
        rc = RESERVATION_REQUEST_DATA_NOT_VALID;
        return 0;
    }
    // Without a new start the recorded setup time is kept, even if the configured setup time has
    // changed since the reservation was made.
    q.begin_time = q.start_time_kind < 0 ? r->setup_time_ : q.new_start_time - q.change_setup_interval;
    q.end_time = q.new_start_time + q.new_duration;
    // The past is a reason to refuse only when a start was asked for; otherwise a reservation
    // already under way could not be changed at all.
    if (q.start_time_kind >= 0 && q.begin_time < now) return beginInPast();
    // Catches a duration cut too short for a reservation under way: started at 10000 and reduced
    // to 3600 it would end at 13600, which is refused if the time is now 20800.
    if (q.end_time < now) {
        rc = RESERVATION_TOO_CLOSE;
        dprintfx(
            D_ALWAYS,
            "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %d, end_time "
            "= %d\n",
            kCheck, static_cast<int>(now), static_cast<int>(q.end_time));
        return rc;
    }
    if (tooClose()) return rc;
    if (q.first_occurrence_only) {
        // A single occurrence may grow up to the start of the next one but not past it. The
        // schedule is read from the recurring reservation, the occurrence number from r, which is
        // the occurrence itself here.
        const int64_t next = q.recurring_reservation->recurringSchedule().timeAtIndex(r->occurrence_id_ + 1);
        if (next != RecurringSchedule::kNone && q.end_time > next) {
            dprintfx(D_ALWAYS, "%s", kOverlapItself);
            return rc = RESERVATION_OCCURRENCE_OVERLAP;
        }
    }
    rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    return 0;
}

// Checks the node part of the request and prepares the selection: the new count for numbers, the
// list of hosts to select for names, the step for a job step. Returns 0 or a reason code, and
// expects rc to hold the invalid-data code on entry.
int ChangeReservationInboundTransaction::checkNodes() {
    ReservationChangeRequest& q = q_;
    int& rc = q.rc;
    cmReservation* r = q.reservation;
    const bool whole = q.changesWholeRecurring();
    q.new_node_count = r->reserved_nodes_.size();
    const string& id = r->reservation_id_;
    switch (q.node_kind) {
        case RESERVATION_BY_NODE:
            q.new_node_count = q.number_of_nodes;
            if (q.new_node_count < 1) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n",
                         kCheck, q.number_of_nodes);
                return rc;
            }
            return 0;
        case RESERVATION_ADD_NUM_NODE:
            if (q.number_of_nodes == 0) {
                dprintfx(D_RESERVATION,
                         "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n",
                         kCheck);
                // Adding 0 nodes is treated as no node change. The machines need no new selection
                // either, unless the time changes and the present count has to be found for the
                // new window.
                q.node_kind = -1;
                if (!q.change_time_period) q.change_machine_resources = 0;
                return 0;
            }
            // Signed arithmetic covers both directions. From 5 nodes, -2 gives a count of 3 and 2
            // to delete; +2 gives a count of 7 and -2 to delete, a negative number standing for
            // nodes to gain. At least one node must remain.
            q.new_node_count += q.number_of_nodes;
            q.nodes_to_delete = -q.number_of_nodes;
            if (q.new_node_count < 1) {
                dprintfx(
                    D_ALWAYS,
                    "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = %d, "
                    "number changed = %d\n",
                    kCheck, r->reserved_nodes_.size(), q.number_of_nodes);
                return rc;
            }
            return 0;
        case RESERVATION_BY_HOSTLIST:
        case RESERVATION_ADD_HOSTS:
        case RESERVATION_DEL_HOSTS: {
            const Vector<string>& in = q.node_list_input;
            if (in.size() == 0) {
                dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n",
                         kCheck, 0);
                return rc;
            }
            if (q.node_kind == RESERVATION_ADD_HOSTS) {
                for (int i = 0; i < in.size(); ++i) {
                    bool reserved = in_list(r->reserved_nodes_, in[i]);
                    // For a whole series the machines differ by occurrence, so a host to be added
                    // must be absent from the present nodes and from each alternate set. The loop
                    // stops as soon as one of them has it.
                    for (int k = 0; whole && !reserved && k < r->alternate_start_times_.size(); ++k)
                        reserved = in_list(r->alternateMachines(k), in[i]);
                    if (reserved) {
                        dprintfx(D_ALWAYS,
                                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a "
                                 "reserved node "
                                 "already.\n",
                                 kCheck);
                        return rc;
                    }
                }
                // The list to select is the full set wanted after the change, not just the
                // additions: the new hosts first, then those already reserved.
                q.node_list_to_select = in;
                for (int i = 0; i < r->reserved_nodes_.size(); ++i)
                    q.node_list_to_select.insert(r->reserved_nodes_[i]);
                q.nodes_to_add = in.size();
            } else if (q.node_kind == RESERVATION_DEL_HOSTS) {
                // Deleting must leave at least one node, so a list as long as the reservation is
                // refused before its names are compared.
                if (in.size() >= r->reserved_nodes_.size()) {
                    dprintfx(D_ALWAYS,
                             "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of "
                             "nodes to "
                             "be deleted is not less than the total number of reserved nodes(%d)\n",
                             kCheck, in.size(), r->reserved_nodes_.size());
                    return rc;
                }
                for (int i = 0; i < in.size(); ++i) {
                    bool reserved = in_list(r->reserved_nodes_, in[i]);
                    // The reverse of the test for adding: for a whole series the host must be in
                    // the present nodes and in each alternate set, and the loop stops at the first
                    // set without it. Otherwise it could not be removed from every occurrence.
                    for (int k = 0; whole && reserved && k < r->alternate_start_times_.size(); ++k)
                        reserved = in_list(r->alternateMachines(k), in[i]);
                    if (!reserved) {
                        dprintfx(
                            D_ALWAYS,
                            "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved "
                            "node of reservation %s already.\n",
                            kCheck, in[i].c_str(), id.c_str());
                        return rc;
                    }
                }
                q.node_list_to_select.clear();
                for (int i = 0; i < r->reserved_nodes_.size(); ++i)
                    if (!in_list(in, r->reserved_nodes_[i]))
                        q.node_list_to_select.insert(r->reserved_nodes_[i]);
                q.nodes_to_delete = in.size();
            } else {
                q.node_list_to_select = in;
                for (int i = 0; i < in.size(); ++i)
                    if (!in_list(r->reserved_nodes_, in[i])) {
                        dprintfx(
                            D_RESERVATION,
                            "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation %s.\n",
                            kCheck, in[i].c_str(), id.c_str());
                        ++q.nodes_to_add;
                    }
                // The hosts kept are those listed less those new, and the rest of the present
                // nodes go. With a, b, c, d, e reserved and d, e, f listed, 1 is to be added and 5
                // + 1 - 3 = 3 are to be deleted: a, b and c.
                q.nodes_to_delete = r->reserved_nodes_.size() + q.nodes_to_add - in.size();
            }
            dprintfx(D_RESERVATION,
                     "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n",
                     kCheck, id.c_str(), q.nodes_to_add, q.nodes_to_delete, q.node_list_to_select.size());
            return 0;
        }
        case RESERVATION_BY_JOBSTEP:
            if (q.job_step.empty()) {
                dprintfx(
                    D_ALWAYS,
                    "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                    kCheck, 0);
                return rc;
            }
            // Permission and binding are judged along with the step, so the refusal may carry any
            // code the check returns, and it is passed on unchanged. On success q.step is the step
            // the selections use later.
            if (int code = check_reservation_job_step(q.job_step, q.requester, q.is_administrator,
                                                      q.binding_method, &q.step);
                code != 0) {
                dprintfx(D_ALWAYS, "%s%s: job step %s.\n", kCheck, reservation_rc(code), q.job_step.c_str());
                return rc = code;
            }
            // The job type is read under the step's own lock and copied to tl_request, which
            // decides between selectMachinesByStep and selectToruslineResources without locking
            // the step again.
            q.step->lock().pr();
            q.tl_request = q.step->job_type_ == Step::kJobTorusline;
            q.step->lock().v();
            if (q.tl_request)
                dprintfx(D_RESERVATION, "RES: ChangeReservationInboundTransaction::checkRequest: %s is a torusline "
                         "job step.\n", q.job_step.c_str());
            return 0;
        case RESERVATION_BY_TL_CNODE:
            if (q.number_of_tl_cnodes < 1) {
                dprintfx(D_ALWAYS,
                         "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_TL_CNODE: number_of_tl_cnodes "
                         "= %d\n",
                         kCheck, q.number_of_tl_cnodes);
                return rc;
            }
            q.tl_request = true;
            return 0;
        default:
            return 0;
    }
}

// Chooses a partition for a reservation that holds one and leaves other reservations to the
// machine selection. The result goes into q.selected_partition. It returns 0 when there is nothing
// to choose, and a lack of resources when no partition fits the window.
int ChangeReservationInboundTransaction::selectToruslineResources() {
    static const char kWho[] = "RES: ChangeReservationCmd: selectToruslineResources: ";
    ReservationChangeRequest& q = q_;
    cmReservation* r = q.reservation;
    if (!r->holdsTlPartition()) return 0;
    q.rc = 0;
    if (!q.change_machine_resources) {
        dprintfx(D_RESERVATION,
                 "%sTL resources are not requested to be changed for reservation %s: return code = %d(%s).\n",
                 kWho, r->reservation_id_.c_str(), q.rc, reservation_rc(q.rc));
        return 0;
    }
    TlReserver who;
    who.who_can_reserve = q.is_administrator ? RESPRIO_ADMIN_ONLY : RESPRIO_FREE;
    // The reservation is for its owner (the new one when the change names one).
    who.owner = q.change_owner > 0 && !q.new_owner.empty() ? q.new_owner : r->owner_;
    int kind = q.node_kind;
    int cnodes = q.number_of_tl_cnodes;
    // Moved in time only: the present partition is tried at the new times.
    if (q.change_time_period && kind < 1) {
        kind = RESERVATION_BY_TL_CNODE;
        cnodes = 0;
    }
    cmTlPartition* p = nullptr;
    bool selected = true;
    if (kind == RESERVATION_BY_JOBSTEP && q.step)
        p = selectToruslineResourcesForReservation(q.step, q.begin_time, q.end_time, r, who);
    else if (kind == RESERVATION_BY_TL_CNODE)
        p = selectToruslineResourcesForReservation(cnodes, q.begin_time, q.end_time, r, who);
    else
        selected = false;
    if (selected) {
        // The selection hands over p with a reference, which is released only after
        // selected_partition has been given p. A null p is stored too, and that is how the failure
        // is recognised below.
        q.selected_partition.reset(p);
        if (p) p->rel_ref("cmTlPartition* selectToruslineResourcesForReservation(cmStep*, int, int, cmReservation*, RESPrio)");
    }
    // Drops the virtual space opened for this request, whether or not a partition was found.
    // Setting first_space to -1 marks it as gone, so it is not removed a second time.
    if (q.first_space > 0) HardTimeline::removeVirtualSpace(q.first_space);
    q.first_space = -1;
    if (selected && !q.selected_partition) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    dprintfx(D_ALWAYS, "%sreturn code = %d(%s).\n", kWho, q.rc, reservation_rc(q.rc));
    return q.rc;
}

// Picks machines that suit a job step. Torusline steps are left to selectToruslineResources, and
// requests of another kind, or without a change of machines, return the rc the previous step left.
int ChangeReservationInboundTransaction::selectMachinesByStep() {
    ReservationChangeRequest& q = q_;
    if (q.node_kind != RESERVATION_BY_JOBSTEP || !q.step || !q.change_machine_resources || q.tl_request)
        return q.rc;
    cmStep* step = q.step;
    const string& id = q.reservation->reservation_id_;
    // The lock is held from reading the state to the end of the selection, so the step can't
    // change state between the test and the choice made for it. Both branches meet at the one
    // release below.
    step->lock().pr_promote();
    const int state = step->state();
    if (!step_idle_like(state)) {
        q.rc = RESERVATION_JOBSTEP_NOT_IDLE;
    } else {
        const RESPrio who = q.is_administrator ? RESPRIO_ADMIN_ONLY : RESPRIO_FREE;
        // Candidates are gathered for the whole window from begin_time, so setup is included, and
        // with the reservation itself passed in. The step then chooses among them; no list and an
        // empty list both mean that there are not enough resources.
        const int n =
            q.candidates.gather(q.begin_time, q.end_time, q.reservation, who, *q.candidate_tree, string());
        dprintfx(
            D_RESERVATION,
            "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
            "returned %d\n",
            n);
        q.selected_machines.reset(select_machines_for_step(step, q.candidates));
        if (!q.selected_machines || q.selected_machines->empty()) q.rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    }
    step->lock().v();
    dprintfx(
        D_RESERVATION,
        "RES: ChangeReservationCmd: selectMachines: Use step %s to select new reserved nodes for reservation "
        "%s: return code = %d(%s).\n",
        step->id().c_str(), id.c_str(), q.rc, reservation_rc(q.rc));
    return q.rc;
}

// Holds the changed reservation to the limits of its user and group. The owner and group come from
// q.parent(), while the duration is the new one. The records found are left in q for the later
// steps. Each refusal sets its own code, and the end sets rc to 0.
int ChangeReservationInboundTransaction::checkLimits() {
    ReservationChangeRequest& q = q_;
    int& rc = q.rc;
    cmReservation* r = q.reservation;
    cmReservation* p = q.parent();
    cmQueues* queues = cmQueues::the();
    // A new owner, group or duration is held to the record's longest reservation.
    auto tooLong = [&](bool changed, int max, const char* kind, const string& name) {
        // A negative maximum means no limit, and reaching it exactly is allowed: with 7200, a
        // duration of 7200 passes and 7201 is refused. Nothing is tested unless the owner, group
        // or duration changes, so a lowered limit doesn't block unrelated changes.
        if (!changed || max < 0 || max >= q.new_duration) return false;
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration "
                 "(%d seconds) allowed for %s %s\n",
                 kLimits, q.new_duration, max, kind, name.c_str());
        return true;
    };
    if (q.change_owner > 0) {
        q.user_record = queues->do_get_user(q.new_owner.c_str());
        // Counted only for a new owner, since other changes add no reservation to anyone. With a
        // maximum of 2 and 2 already held the request is refused; a maximum of 0 refuses each
        // transfer, and a negative one skips the count.
        if (q.user_record->max_reservations >= 0 &&
            q.user_record->max_reservations <= q.user_record->cur_total_reservations) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
                     "cur_total_reservations = "
                     "%d\n",
                     kLimits, q.new_owner.c_str(), q.user_record->max_reservations,
                     q.user_record->cur_total_reservations);
            return rc = RESERVATION_USER_LIMIT_EXCEEDED;
        }
    } else {
        // The record the reservation already holds is preferred; the queues are asked by name when
        // it has none. Either way user_record is set before the limits below read it.
        q.user_record = p->ownerRecord();
        if (!q.user_record) q.user_record = queues->do_get_user(p->owner_.c_str());
    }
    const string userName = q.change_owner > 0 ? q.new_owner : p->owner_;
    if (tooLong(q.change_owner > 0 || q.duration_kind > 0, q.user_record->max_reservation_duration, "user", userName))
        return rc = RESERVATION_TOO_LONG;
    if (q.change_group_owner > 0) {
        q.group_record = queues->do_get_group(q.new_group_owner.c_str());
        // The same count for the group gaining the reservation. It is separate from the owner's,
        // so a change of both must pass both.
        if (q.group_record->max_reservations >= 0 &&
            q.group_record->max_reservations <= q.group_record->cur_total_reservations) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
                     "cur_total_reservations "
                     "= %d\n",
                     kLimits, q.new_group_owner.c_str(), q.group_record->max_reservations,
                     q.group_record->cur_total_reservations);
            return rc = RESERVATION_GROUP_LIMIT_EXCEEDED;
        }
    } else {
        q.group_record = p->groupRecord();
        if (!q.group_record) q.group_record = queues->do_get_group(p->group_.c_str());
    }
    const string groupName = q.change_group_owner > 0 ? q.new_group_owner : p->group_;
    if (tooLong(q.change_group_owner > 0 || q.duration_kind > 0, q.group_record->max_reservation_duration, "group",
                groupName))
        return rc = RESERVATION_TOO_LONG;
    // A negative maximum passes the counts above as "not set", but somebody has to allow
    // reservations: a new combination needs a number in at least one of the two records. With -1
    // for the user and 5 for the group it is accepted, with -1 for both refused.
    if ((q.change_owner > 0 || q.change_group_owner > 0) && q.user_record->max_reservations < 0 &&
        q.group_record->max_reservations < 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation: "
                 "UserRec %s, "
                 "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 kLimits, userName.c_str(), q.user_record->max_reservations, groupName.c_str(),
                 q.group_record->max_reservations);
        return rc = RESERVATION_NO_PERMISSION;
    }
    if (q.expiration > 0 && r->isRecurring()) {
        int64_t limit = -1;
        // The stricter of the limits that are set applies, and a negative one is passed over. With
        // -1 for the user and 2592000 seconds for the group, the limit is 2592000, or 30 days. It
        // is measured from the start of the schedule and not from now, and an expiration exactly
        // at the limit is accepted.
        for (int64_t l :
             {q.user_record->max_reservation_expiration, q.group_record->max_reservation_expiration})
            if (l >= 0 && (limit < 0 || l < limit)) limit = l;
        if (limit != -1 && q.expiration - r->recurringSchedule().start() > limit) {
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                     "max_reservation_expiration "
                     "(%d days) allowed\n",
                     kLimits, static_cast<int>(limit / 86400));
            return rc = RESERVATION_EXPIRE_TOO_LONG;
        }
    }
    // Takes in command files too, because takeChanges turns them into the job step kind.
    if (r->provision_flag_ && q.node_kind == RESERVATION_BY_JOBSTEP) {
        dprintfx(
            D_ALWAYS,
            "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot "
            "reserve nodes by JCF or jobstep.\n",
            "int ChangeReservationInboundTransaction::checkLimits()");
        return rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // Clears the invalid-data code that checkRequest's preset or an earlier step may have left, so
    // the selections that follow start from 0 and can return q.rc as their own result.
    return rc = 0;
}
