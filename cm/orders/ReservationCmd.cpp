// The reservation orders.
#include "cm/orders/ReservationCmd.h"

#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "stream/OxStream.h"

namespace {
// Gates the progress lines of this exchange; failures are logged at level 1 instead.
constexpr uint64_t kResFlag = D_RESERVATION;
// An element of this type is the schedd's end marker. The receive loop tests only the type, so the
// integer's value does not matter there.
constexpr int kTypeInteger = 29;
}  // namespace

// Leaves its result in status_, with 0 for a failed step of the exchange. It takes one of three
// paths: an empty record for an older schedd, the installed exchange, or the drain loop that reads
// and drops the schedd's list.
void SendAllReservationsOutboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void SendAllReservationsOutboundTransaction::do_command()";
    const char* schedd = machine() ? machine()->name().c_str() : "";
    const int version = remoteVersion();
    // A schedd at 132 gets only an empty record and an acknowledgement is read; one at 133 goes on
    // to the exchange.
    if (version < 133) {
        dprintfx(kResFlag,
                 "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
                 "synchronize reservation data.\n",
                 kFn, version, schedd);
        status_ = stream_->endofrecord(TRUE);
        if (!status_) {
            dprintfx(1, "RES:%s: Failed to send transaction to %s\n", kFn, schedd);
            return;
        }
        // Only the arrival of the acknowledgement counts; its value is not looked at.
        int ack = 0;
        status_ = receive_ack(ack);
        if (!status_) dprintfx(1, "RES:%s: Failed to receive acknowledgement from %s\n", kFn, schedd);
        return;
    }
    dprintfx(kResFlag, "RES:%s: Synchronize reservations with schedd on %s.\n", kFn, schedd);
    status_ = stream_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(1, "RES:%s: Failed to send transaction to %s\n", kFn, schedd);
        return;
    }
    // Both paths below start by reading. The drain path must turn the stream back with encode()
    // before it writes its marker.
    stream_->decode();
    if (ReservationExchange* exchange = ReservationExchange::the()) {
        status_ = exchange->exchange(*stream_, string(schedd));
        // When the exchange fails, status_ stays 0 and no record end is written. Otherwise status_
        // takes the result of ending the record.
        if (status_ && !(status_ = stream_->endofrecord(TRUE)))
            dprintfx(1, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", schedd);
        return;
    }
    dprintfx(kResFlag, "RES_SYNC: Receiving reservations from schedd on %s.\n", schedd);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(*stream_, e)) {
            dprintfx(1, "RES_SYNC: Error receiving reservations from schedd on %s.\n", schedd);
            status_ = 0;
            return;
        }
        // The type is read before the discard, because e must not be used after it.
        const bool end = e->type() == kTypeInteger;
        Element::discard(e);
        if (end) {
            dprintfx(kResFlag, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
    }
    // The rest of the schedd's record is passed over before the stream changes direction.
    status_ = stream_->skiprecord();
    if (!status_) {
        dprintfx(1, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", schedd);
        return;
    }
    stream_->encode();
    Element* marker = Element::allocate_int(-1);
    dprintfx(kResFlag, "RES_SYNC: Sending end of reservations marker.\n");
    status_ = stream_->route(marker);
    Element::discard(marker);
    if (!status_) {
        dprintfx(1, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", schedd);
        return;
    }
    status_ = stream_->endofrecord(TRUE);
    if (!status_) dprintfx(1, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", schedd);
}
