// The reservation orders to schedds.
#include "cm/reservations/ReservationOrders.h"

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservation.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "net/AllCommands.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"

namespace {

// These texts label the holder in get_ref and rel_ref. The constructor and the destructor pass
// different texts for the same reference, so a take is matched to its release by these pairs and
// not by equal names.
constexpr char kChangeCtor[] =
    "ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)";
constexpr char kChangeDtor[] =
    "virtual ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()";
constexpr char kRemoveCtor[] =
    "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)";
constexpr char kRemoveDtor[] =
    "virtual RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()";
constexpr char kRemoveFn[] = "virtual void RemoveReservationOutboundTransaction::do_command()";

// Queues t on the schedd of host; the order is dropped (deleted) when there is none.
void queue_to_schedd(const string& host, OutboundTransAction* t) {
    // An empty host skips the lookup and ends in the same drop as a name without a machine.
    Machine* m = host.empty() ? nullptr : Machine::get_machine(host.c_str());
    auto* schedd = dynamic_cast<OxMachine*>(m);
    // Our own reference keeps t alive while it is queued, so the log line can still read its
    // command after queueSchedd has refused it. An order that nobody took goes away with the
    // rel_ref below.
    t->get_ref("queue_to_schedd");
    if (!schedd || schedd->queueSchedd(t) != 0)
        dprintfx(D_ALWAYS, "RES: No schedd queue for %s: the %s order is dropped.\n",
                 host.empty() ? "an empty schedd name" : host.c_str(), transaction_name(t->command()));
    t->rel_ref("queue_to_schedd");
    // The reference from get_machine is released through m and not through schedd: a Machine that
    // is no OxMachine gives a null schedd but still has to be released.
    if (m) m->rel_ref("queue_to_schedd");
}

}  // namespace

// Only the pointer what is kept, so the text must outlive the order. The three derived classes
// pass string literals.
ReservationOrder::ReservationOrder(int command, const char* what)
    : OutboundTransAction(command, 1), what_(what) {
    setHighRouteNibble(3);
    setSecondRouteNibble(2);
}

// Decides after a failed attempt whether the order is tried again: 1 keeps it, 0 gives it up. With
// kMaxAttempts at 5, a count of 4 returns 1, while a count of 5 logs the drop and returns 0.
int ReservationOrder::reInit(int failures) {
    if (failures < kMaxAttempts) return 1;
    dprintfx(D_ALWAYS,
             "RES: %s: %d attempts failed; the order is dropped (the schedd's next reset repairs it).\n",
             what_, failures);
    return 0;
}

int ReservationOrder::readAck(const char* failureLine) {
    // Starting from the refusal value means that an answer which never fills ack in is treated as
    // a refusal too.
    int ack = -1;
    status_ = receive_ack(ack);
    // A refusal arrives over a working stream, so status_ is 1 at this point. Clearing it makes
    // the refusal a failed attempt like a broken stream. Any answer other than -1 passes.
    if (status_ && ack == -1) status_ = 0;
    // failureLine is the format itself and ack its argument, so a caller's text needs exactly one
    // %d and no other conversion.
    if (!status_) dprintfx(D_ALWAYS, failureLine, ack);
    return status_;
}

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* r)
    : ReservationOrder(CHANGE_RESERVATION, "ChangeReservationOutboundTransaction"), reservation_(r) {
    // The order runs some time after it was queued, and the reservation may have left the queues
    // by then. This reference keeps the object until the order is destroyed.
    reservation_->get_ref(kChangeCtor);
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
    // Gives back the constructor's reference however the order ended, sent or dropped.
    reservation_->rel_ref(kChangeDtor);
}

void ChangeReservationOutboundTransaction::do_command() {
    OxStream& s = *stream_;
    // The whole object is encoded under its lock, so the schedd never gets a half-changed
    // reservation. The lock goes before the end of the record and the wait for the answer, so a
    // slow schedd does not hold up those who need the reservation.
    reservation_->reservation_lock().pr();
    dprintfx(
        D_RESERVATION,
        "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
        "Schedd.\n",
        reservation_->reservation_id_.c_str());
    Element* e = reservation_;
    Element* const& ref = e;
    status_ = s.route(ref);
    reservation_->reservation_lock().v();
    // After a failed send no answer is waited for; the 0 in status_ marks the attempt as failed.
    if (!status_) {
        dprintfx(
            D_ALWAYS,
            "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
            "Schedd.\n");
        return;
    }
    if (!(status_ = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
        return;
    }
    readAck(
        "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n");
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* r)
    : ReservationOrder(REMOVE_RESERVATION, "RemoveReservationOutboundTransaction"), reservation_(r) {
    // Taken for the same reason as in the change order. The parameter is the base type
    // Reservation, as nothing beyond its fields is sent.
    reservation_->get_ref(kRemoveCtor);
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
    reservation_->rel_ref(kRemoveDtor);
}

void RemoveReservationOutboundTransaction::do_command() {
    OxStream& s = *stream_;
    Reservation& r = *reservation_;
    r.reservation_lock().pr();
    dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", kRemoveFn,
             r.reservation_id_.c_str());
    // The four values are copied under the lock and routed after its release, so no stream call is
    // made with the lock held. They still belong together, as they were read in one hold.
    string id = r.reservation_id_;
    int end = static_cast<int>(r.actual_end_time_);
    int type = r.reservation_type_;
    // The occurrences that ended are read here, when the order runs, and not when it was queued.
    // remove_reservations therefore fills this list before it queues the order.
    Vector<int> pending = r.history_pending_occurrences_;
    r.reservation_lock().v();
    // The chain routes id, end time, type and occurrences in this fixed order and stops at the
    // first failure, so failed names the field that broke. Each text is a format with one %s for
    // kRemoveFn.
    const char* failed = nullptr;
    if (!s.route(id))
        failed = "RES: %s: failed to send the reservation_id to Schedd.\n";
    else if (!s.route(end))
        failed = "RES: %s: failed to send the actual end time to Schedd.\n";
    else if (!s.route(type))
        failed = "RES: %s: failed to send the reservation type to Schedd.\n";
    else if (!pending.route(s))
        failed = "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n";
    if (failed) {
        status_ = 0;
        dprintfx(D_ALWAYS, failed, kRemoveFn);
        return;
    }
    if (!(status_ = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", kRemoveFn);
        return;
    }
    // The same rule as in readAck, written out because this log line takes the method name and not
    // the ack value.
    int ack = -1;
    status_ = receive_ack(ack);
    if (status_ && ack == -1) status_ = 0;
    if (!status_) dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", kRemoveFn);
}

// Unlike the other two orders this one copies its values and holds no reference to the step. What
// is sent is the binding as it was when the order was made; a later change of the step needs a new
// order.
JobBindOutboundTransaction::JobBindOutboundTransaction(const string& stepId, const string& reservationId,
                                                       int method)
    : ReservationOrder(JOB_BIND, "JobBindOutboundTransaction"),
      step_id_(stepId),
      reservation_id_(reservationId),
      method_(method) {}

void JobBindOutboundTransaction::do_command() {
    OxStream& s = *stream_;
    dprintfx(D_RESERVATION,
             "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
             step_id_.c_str(), reservation_id_.c_str());
    // Step id, reservation id and binding method go out in this order, and the first failure ends
    // the chain, as in the remove order.
    const char* failed = nullptr;
    if (!s.route(step_id_))
        failed = "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n";
    else if (!s.route(reservation_id_))
        failed = "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n";
    else if (!s.route(method_))
        failed =
            "RES: JobBindOutboundTransaction::do_command: Error routing step reservation_binding_method.\n";
    if (failed) {
        status_ = 0;
        dprintfx(D_ALWAYS, "%s", failed);
        return;
    }
    if (!(status_ = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
        return;
    }
    readAck("RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n");
}

void sendReservationData(cmReservation* r) {
    if (!r) return;
    queue_to_schedd(r->schedd_host_, new ChangeReservationOutboundTransaction(r));
}

void sendReservationRemoveOrder(Reservation* r) {
    if (!r) return;
    queue_to_schedd(r->schedd_host_, new RemoveReservationOutboundTransaction(r));
}

void sendJobBindInfo(cmStep* step) {
    if (!step) return;
    // The step supplies its schedd machine directly, so there is no lookup by name here and no
    // machine reference to give back.
    cmMachine* schedd = step->scheddMachine();
    auto* t = new JobBindOutboundTransaction(step->id(), step->reservation_id_, step->reservation_binding_);
    // Held across queueSchedd for the same reason as in queue_to_schedd: a refused order is then
    // deleted by the rel_ref at the end.
    t->get_ref("sendJobBindInfo");
    if (!schedd || schedd->queueSchedd(t) != 0)
        dprintfx(D_ALWAYS, "RES: Step %s has no schedd queue: its JobBind order is dropped.\n",
                 step->id().c_str());
    t->rel_ref("sendJobBindInfo");
}
