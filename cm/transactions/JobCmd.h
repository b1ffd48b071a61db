// The users' and administrators' step requests: Hold 40, Remove 39, Prio 38, OrderJob 42, OrderUser 41.
#pragma once

#include "cm/transactions/UserCommand.h"

class CmdParms;

// What the step requests share: the decoding of their record, the requester's rights and the reply.
class JobCmdBase : public UserCommand {
  public:
    using UserCommand::UserCommand;
    // Takes a waiting step out of its user's and group's class queues (or their not-queued queues); answers
    // whether it was in either, so that add_to_user files it again. REQUIRES: "Update Queues" held.
    static bool leave_user_queues(cmStep* step);

  protected:
    // Decodes the record and sets the requester from the authenticated peer. false when the record cannot
    // be read or its user is not the peer's (unless a daemon forwards it); errorLine is logged.
    bool decode_record(CmdParms& parms, const char* errorLine);
    // The administrator test: under SEC_MECHANISM ZKSEC the authenticated peer's membership of the Unix
    // group SEC_ADMIN_GROUP; otherwise the requester is root, the Oxbar user or on OXBAR_ADMIN.
    bool requester_is_admin();
    // Whether the requester may act on the step: always when the authenticated peer is root or the Oxbar
    // user (a daemon forwarding a request), else check_permission on the step's owner. Nothing in the
    // record can skip the test.
    bool permitted_on(cmStep* step);
    // One XDR int and the end of the record; the result becomes the status.
    void reply(int value);
    // A copy another cluster distributed here is changed by its main cluster: the request is handed on
    // there by running tool for the step.
    void process_scale_across_step(cmStep* step, const char* tool);
    // A step in one of the ended or leaving states no request changes.
    static bool completed_or_removed(cmStep* step);
};

// Hold 40: user hold, system hold, release, clearing the move hold. Answers one integer: 0 when steps were
// found, -1 for every refusal (a record that cannot be read, a type outside 0-3, a system hold by a
// non-administrator, no list, no step found, or only steps the requester has no right over or may not
// release from system hold).
class HoldCommand : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    ~HoldCommand() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

  private:
    bool daemon_peer_ = false;  // the move hold may be cleared only for a daemon
    bool admin_ = false;
    int refused_ = 0;  // a step the requester has no right over (or may not release) was named
    int found_ = 0;    // a step got past the host filter (stepFound_ tells only of the last job)
};

// Remove 39. All or nothing: every selected step is checked first; a step the requester may not cancel
// answers -1 and changes nothing; otherwise every selected step is cancelled and 0 answered.
class RemoveCommand : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

  private:
    // An idle interactive step that the external scheduler cancels did not start: it goes to Not Run at
    // once, with the scheduler's message (or a line saying who cancelled it) for its schedd.
    void cancel_not_started(cmStep* step, const string& message);

    int refused_ = 0;
};

// Prio 38, all or nothing as Remove.
class PrioCommand : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    ~PrioCommand() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
    // Mode 0 gives commandValue_, mode 1 old plus commandValue_; clamped to 0-100.
    int calc_new_prio(int old) const;

  private:
    int refused_ = 0;
};

// OrderJob 42 (administrators): favours (type 0) or unfavours (type 1) steps.
class OrderJobCommand : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    ~OrderJobCommand() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
};

// OrderUser 41 (administrators): favours or unfavours users; their waiting steps are filed again.
class OrderUserCommand : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    ~OrderUserCommand() override;
    void do_command() override;
    int order_user_dequeue(Vector<cmStep*>* list, const char* user);
    int order_user_enqueue(Vector<cmStep*>* list, const char* user);
};
