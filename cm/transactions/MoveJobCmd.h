// MoveJob 143: an administrator moves a waiting job to another cluster of the multicluster. The central
// manager checks who asks and every step of the job, holds the steps while they are moved and orders the
// job's schedd to move the job; when the schedd cannot be reached the steps go back to their queues.
#pragma once

#include <memory>

#include "cm/transactions/UserCommand.h"
#include "net/TransAction.h"
#include "util/String.h"
#include "util/Vector.h"

class cmMachine;
class cmStep;
class OxMoveJobParms;

class MoveJobInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~MoveJobInboundTransaction() override;

    void do_command() override;
    // Takes every step of the named job; the move's tests are process_step_list's.
    int check_step(cmStep* step) override;

    // Checks every step (the first refusal is sent to the request's remote-command record and answered),
    // then holds them all as being moved. 0 when the move goes ahead. REQUIRES: "Update Queues" held.
    static int process_step_list(Vector<cmStep*>* steps, const OxMoveJobParms& request);
    // The first refusal among the steps (0 when there is none) and its text for the requester.
    static int check_steps(Vector<cmStep*>* steps, const OxMoveJobParms& request, string* text);

  private:
    Vector<cmStep*> steps_{0, 5};
};

// MoveJob 143 to the job's schedd: the request record; the schedd answers one integer. Tried again while
// the schedd is up, up to kRetryLimit times; then the move is undone: the steps lose their move hold and
// go back to the queues they came from.
class MoveJobOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kRetryLimit = 3;

    // Owns request; takes a reference on every step.
    MoveJobOutboundTransaction(OxMoveJobParms* request, cmMachine* schedd, Vector<cmStep*>& steps);
    ~MoveJobOutboundTransaction() override;

    void do_command() override;
    int reInit(int) override;

    // Clears the move hold of each step and files it again: an idle step with no other hold back with
    // its user, group and class. Takes "Update Queues" and each step's lock.
    void undo();

  private:
    std::unique_ptr<OxMoveJobParms> request_;
    cmMachine* schedd_;
    int retry_count_ = 0;
    int retry_limit_ = kRetryLimit;
    Vector<cmStep*> steps_{0, 5};
};
