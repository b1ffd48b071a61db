// The reservation query and removal handlers.
#include "cm/transactions/ReservationCmds.h"

#include "client/QueryParms.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/reservations/ReservationRequests.h"
#include "cm/reservations/ReservationSync.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "net/ReservationParms.h"
#include "stream/OxStream.h"
#include "util/Ref.h"

namespace {

// Serves three requests on a stream: a reservation query, a reservation removal and a schedd's
// reservation exchange. The query and removal handlers decode a record, copy its lists into a
// separate request object, pass that to the reservation functions and turn the stream to encoding
// for the answer. The exchange handler checks who is sending and then hands over the stream
// itself. In each case status_ ends up saying whether the traffic on the stream went through.
constexpr char kQueryFn[] = "virtual void QueryReservationsInboundTransaction::do_command()";
constexpr char kRemoveFn[] = "virtual void RemoveReservationInboundTransaction::do_command()";

// The target is emptied first, so old entries never mix with the new ones. The two arguments must
// be different lists, or the clear would empty the source as well.
void copy_list(Vector<string>& to, const Vector<string>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

const char* scheduler_name(int policy) {
    switch (policy) {
        case kSchedulerBackfill:
            return "BACKFILL";
        case kSchedulerApi:
            return "API";
        // Any other value lands here, including the -1 the removal handler uses when there is no
        // QueueHost.
        default:
            return "HOLD_AND_DEFER";
    }
}

}  // namespace

void QueryReservationsInboundTransaction::do_command() {
    OxStream& s = *stream_;
    dprintfx(D_RESERVATION | 0x20000, "RES: Got QueryReservationsCmd\n");
    dprintfx(D_HANDLERS, "@@@ QueryReservations\n");
    Ref<QueryParms, kQueryFn> parms(new QueryParms(0));
    s.decode();
    Element* target = parms.get();
    ReservationQuery q;
    // A request that does not read is not refused: its empty record selects through the filter.
    if (Element::route_decode(s, target) && s.skiprecord()) {
        q.flags = parms->query_flags_;
        copy_list(q.users, parms->users_);
        copy_list(q.hosts, parms->hosts_);
        copy_list(q.groups, parms->groups_);
        copy_list(q.ids, parms->reservations_);
        copy_list(q.basePartitions, parms->base_partitions_);
    }
    // The flags are bits and this chain affects only the log. 0x1 hides the rest and 0x800 hides
    // the four below, which are independent: 0x48 logs both the host line and the user line.
    if (q.flags & 0x1) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (q.flags & 0x800) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n", q.ids.size());
    } else {
        if (q.flags & 0x40)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                     q.hosts.size(), q.hosts.size() ? q.hosts[0].c_str() : "");
        if (q.flags & 0x8)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
                     q.users.size());
        if (q.flags & 0x10)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     q.groups.size());
        if (q.flags & 0x4000)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_TL_BASE_PARTITION: %d TL BPs are on the list; first "
                     "one is %s\n",
                     q.basePartitions.size(), q.basePartitions.size() ? q.basePartitions[0].c_str() : "");
    }
    // Encoded before the count is sent, so that the count is what follows.
    std::vector<cmReservation*> chosen = encodable_reservations(select_reservations(q, kQueryFn), kQueryFn);
    // A vector of derived pointers does not convert to one of base pointers, so the pointers are
    // copied. The references stay with chosen.
    std::vector<Reservation*> list(chosen.begin(), chosen.end());
    for (Reservation* r : list)
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n",
                 r->reservation_id_.c_str());
    s.encode();
    status_ = write_reservation_answer(s, list);
    if (!status_) dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
    // Cleared whether or not the answer was sent, so the stream does not keep a form flag.
    s.setRouteFlag(0);
    // Released only now, because list holds the same pointers and the answer was written from
    // them.
    for (cmReservation* r : chosen) r->rel_ref(kQueryFn);
}

// Runs at every end of the transaction, so a refused removal wakes the negotiator too.
RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    // A cycle may use what the removal freed.
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

// Turns the stream to encoding itself, so it can be called before or after the request was
// decoded. When the code cannot be routed, no end of record is tried and the result is 0.
int RemoveReservationInboundTransaction::answer(int code) {
    OxStream& s = *stream_;
    s.encode();
    return s.route(code) && s.endofrecord(TRUE);
}

void RemoveReservationInboundTransaction::do_command() {
    OxStream& s = *stream_;
    dprintfx(D_ALWAYS, "RES: Got RemoveReservationCmd from API\n");
    dprintfx(D_HANDLERS, "@@@ RemoveReservation\n");
    QueueHost* host = QueueHost::the();
    const int policy = host ? host->policy() : -1;
    // This refusal is sent without decoding the request's record.
    if (policy != kSchedulerBackfill) {
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_NOT_BACKFILL), scheduler_name(policy));
        status_ = answer(RESERVATION_NOT_BACKFILL);
        return;
    }
    Ref<OxRemoveReservationParms, kRemoveFn> parms(new OxRemoveReservationParms);
    s.decode();
    Element* target = parms.get();
    // Every request is answered: one that cannot be read, or whose requester is refused, with -5.
    if (!Element::route_decode(s, target) || !s.skiprecord() || !initialize_for_usercommand(*parms)) {
        dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
        status_ = answer(RESERVATION_RECEIVE_FAILED);
        return;
    }
    take_requester();
    ReservationRemoval q;
    copy_list(q.ids, parms->ids_);
    copy_list(q.users, parms->users_);
    copy_list(q.groups, parms->groups_);
    copy_list(q.hosts, parms->hosts_);
    copy_list(q.basePartitions, parms->base_partitions_);
    q.begin = parms->begin_;
    q.end = parms->end_;
    q.requester = requesterName_;
    q.administrator = check_permission(requesterName_, string()) == kAdministrator;
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: requestor=%s, isOXadmin=%d, securityId=%s\n",
             q.requester.c_str(), q.administrator ? 1 : 0, s.getIdentity().c_str());
    // A refusal is still a normal answer: status_ tells whether the code was sent, not whether
    // anything was removed.
    const int rc = remove_reservations(q);
    if (rc != RESERVATION_OK)
        dprintfx(D_ALWAYS,
                 "RES: RemoveReservationCmd: the request is refused: %d(%s); nothing was removed.\n", rc,
                 reservation_rc(rc));
    status_ = answer(rc);
}

void ReservationSyncInboundTransaction::do_command() {
    OxStream& s = *stream_;
    const string from = machine_ ? string(machine_->name()) : string();
    // The name the stream reports as its writer must equal the connection's machine, so one schedd
    // cannot send for another. A refused sender gets no answer, and nothing is read from it.
    if (!peerIsDaemon() || from.empty() || s.machineWriter() != from || !cmQueues::scheddConfigured(from)) {
        dprintfx(
            D_ALWAYS,
            "ReservationSync from user %s on %s is refused: only the daemons of a configured schedd machine "
            "send it.\n",
            s.userName().empty() ? "(unauthenticated)" : s.userName().c_str(),
            from.empty() ? "an unknown machine" : from.c_str());
        status_ = 0;
        return;
    }
    s.decode();
    if (!(status_ = syncReservations(s, from))) return;
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    dprintfx(D_HANDLERS, "@@@ ReservationSync\n");
    // Our half must be closed before the stream turns to decoding for the acknowledgement.
    if (!(status_ = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", from.c_str());
        return;
    }
    s.decode();
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    int ack = 0;
    if (!(status_ = s.route(ack)))
        dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", from.c_str());
}
