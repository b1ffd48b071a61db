// ChangeReservation 124: a user's change of one live reservation (start, duration, machines, users and
// groups, modes, owner and group, binding, expiration; or only the current occurrence of a recurring one).
// The handler checks the request in a chain of result codes, has the machines chosen again for a new window
// or node change, applies the change and answers one integer.
#pragma once

#include "cm/transactions/ReservationChange.h"
#include "cm/transactions/UserCommand.h"

class OxChangeReservationParms;

class ChangeReservationInboundTransaction : public UserCommand {
  public:
    ChangeReservationInboundTransaction(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~ChangeReservationInboundTransaction() override;

    void do_command() override;

    // Reads the change list into the request; 0, or -1 when it cannot be read or is refused.
    int receiveRequestfromAPI();
    // The chain's checks: 0 passes, else the result code (kept in the request).
    int checkRequest();
    int checkLimits();
    // The machines of the job step a change names, over the new window (the make request's selection).
    int selectMachinesByStep();
    // The partition of a Torusline reservation for the changed window or request: 0, or -13 when none.
    int selectToruslineResources();

    ReservationChangeRequest& request() { return q_; }

  private:
    void answer(int code);
    // The change list into the request's fields; false for a list that names no valid change.
    bool takeChanges(OxChangeReservationParms& parms);
    int checkTimes();
    int checkNodes();

    ReservationChangeRequest q_;
    // The cluster's settings, read once.
    int setup_time_ = 60;
    int min_advance_ = 0;  // minutes
    bool torusline_ = false;
    bool wants_cycle_ = false;
    bool new_group_configured_ = false;
    bool schedule_refused_ = false;  // the new schedule gives no occurrence: refused with -18
};
