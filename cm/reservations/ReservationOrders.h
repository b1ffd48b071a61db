// The orders that keep a reservation's schedd in step with the central manager: the whole reservation
// (ChangeReservation 124), its end or the end of some occurrences (RemoveReservation 125) and a step's
// binding (JobBind 126). Each queueing function only makes the order and queues it to the schedd of the
// reservation (of the step); what is sent is the content when the order runs.
#pragma once

#include "machine/Reservation.h"
#include "net/TransAction.h"
#include "util/String.h"

class cmReservation;
class cmStep;

// The base of the three: route-flag nibbles 3 and 2, and a bounded number of attempts. An attempt fails
// when the stream fails or the schedd answers -1 (it could not keep the change); after kMaxAttempts the
// order is logged and dropped: the next reset's exchange (SendAllReservations) repairs the schedd.
class ReservationOrder : public OutboundTransAction {
  public:
    static constexpr int kMaxAttempts = 5;

    ReservationOrder(int command, const char* what);
    int reInit(int failures) override;

  protected:
    // Reads the schedd's answer: 1 when one came and it is not -1; the status with it.
    int readAck(const char* failureLine);

  private:
    const char* what_;
};

class ChangeReservationOutboundTransaction : public ReservationOrder {
  public:
    explicit ChangeReservationOutboundTransaction(cmReservation* r);
    ~ChangeReservationOutboundTransaction() override;
    void do_command() override;

  private:
    cmReservation* reservation_;
};

class RemoveReservationOutboundTransaction : public ReservationOrder {
  public:
    explicit RemoveReservationOutboundTransaction(Reservation* r);
    ~RemoveReservationOutboundTransaction() override;
    void do_command() override;

  private:
    Reservation* reservation_;
};

class JobBindOutboundTransaction : public ReservationOrder {
  public:
    JobBindOutboundTransaction(const string& stepId, const string& reservationId, int method);
    void do_command() override;

  private:
    string step_id_, reservation_id_;
    int method_;
};

// Queue the orders on the schedd of the reservation's schedd_host (of the step's schedd machine). Nothing
// is queued for a reservation without a schedd.
void sendReservationData(cmReservation* r);
void sendReservationRemoveOrder(Reservation* r);
// REQUIRES (sendJobBindInfo): the step's lock held (its binding is read).
void sendJobBindInfo(cmStep* step);
