// JobBind 126: binds job steps to a reservation, or unbinds them from theirs.
#pragma once

#include "cm/transactions/JobCmd.h"
#include "util/String.h"

class cmReservation;

// All or nothing: the reservation and every named step are checked under "Update Queues" for write; a
// refusal (a step already bound as asked is none) changes nothing and is answered with its code; otherwise
// every step is changed, then 0 answered.
class JobBindInboundTransaction : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    ~JobBindInboundTransaction() override;
    void do_command() override;
    // 1 when the step may be bound or unbound, else 0 with a log line (and, unless the step is already as
    // asked, the refusal's code kept for the answer).
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

  private:
    // The reservation's refusals: 0, or the code to answer.
    int check_reservation();
    void refuse(int code) {
        if (refusal_ == 0) refusal_ = code;
    }

    string reservation_id_;
    int unbind_ = 0;
    int binding_method_ = 0;
    bool admin_ = false;
    cmReservation* reservation_ = nullptr;  // one reference, held until the handler ends
    int refusal_ = 0;
};
