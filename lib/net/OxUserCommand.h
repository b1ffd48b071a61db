// Base of the requests of users and administrators: who the requester is and what rights it has over a step.
#pragma once

#include "net/TransAction.h"

class CmdParms;

class OxUserCommand : public InboundTransAction {
public:
    // Answers of check_permission.
    enum Permission : int { kNoRight = 0, kOwner = 1, kAdministrator = 2 };

    OxUserCommand(OxStream& stream, Machine* machine);
    ~OxUserCommand() override;

    // Sets the requester from a decoded request record: recordUser, the user name the record carries, must be
    // the authenticated user, unless the peer is root or the Oxbar user forwarding for someone (a schedd).
    // Answers 1 when the request may go on, 0 when it must end without a reply (logged).
    int initialize_for_usercommand(const string& recordUser);
    int initialize_for_usercommand(const CmdParms& record);
    // The requester: the name set by initialize_for_usercommand, else the authenticated user.
    const string& requesterName() const;

    // The right of requester over a step owned by stepOwner: kAdministrator for an administrator (OXBAR_ADMIN,
    // root, the Oxbar user), kOwner for the step's owner, kNoRight otherwise.
    static int check_permission(const string& requester, const string& stepOwner);

    // The ending integer of a query's answer: 1 when the requester is an administrator, else 0 (0 with no
    // requester). Under SEC_MECHANISM ZKSEC the test is the authenticated peer's membership of the Unix group
    // SEC_ADMIN_GROUP; otherwise requester must be an administrator (OXBAR_ADMIN, root, the Oxbar user).
    // requester is the name initialize_for_usercommand set, which comes from the connection's credentials.
    int administratorEndingValue(const string& requester) const;

private:
    string requester_;
};
