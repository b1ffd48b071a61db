// Credential: who owns a job (user and group names and ids), and the switch of a child process to them.
#pragma once

#include <sys/types.h>

#include <vector>

#include "job/Context.h"
#include "job/ModelTypes.h"

struct PeerIdentity;

// The schedd fills a job's credential from the authenticated submitter; the names and ids travel
// with the job. A process that runs a task as the owner resolves the credential against the local
// user database before it forks (resolve) and switches the child to it (setProcessCredentials),
// which calls nothing that allocates or locks.
class Credential : public Context {
    OX_FIELDS(Credential)

    // Results of resolve and setProcessCredentials.
    enum Result : int {
        kOk = 0,
        kUnknownUser = -1,       // the owner is not in the user database
        kIdMismatch = -2,        // the record's uid or gid is not the owner's
        kNotResolved = -3,       // setProcessCredentials before a successful resolve
        kGroupsFailed = -4,      // setgroups refused
        kGidFailed = -5,         // setgid refused
        kUidFailed = -6,         // setuid refused
        kRootRegained = -7,      // the process could become root again after the switch
        kNotPermitted = -8,      // not running as root, and not already the owner
    };

    Credential() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeCredential); }

    const string& owner() const { return owner_; }

    // Replaces the record with the authenticated submitter: its user name, uid and gid, and the name of
    // that gid in the group database (empty when it has none; a name found is kept for
    // kLookupCacheLifetimeMs). Whatever the record claimed before is dropped. kOk, or kUnknownUser for a
    // peer that is not authenticated or has no user name.
    int fillFromSubmitter(const PeerIdentity& peer);

    // Looks the owner up: uid, primary gid and supplementary groups. A record uid or gid that is not
    // -1 must agree with the user database. kOk or a refusal.
    int resolve();
    // In a child before exec: as root, takes the owner's supplementary groups, gid and uid, in that
    // order, and checks that root cannot be regained; not as root, succeeds only when the process
    // already runs as the owner (and changes nothing). kOk or a refusal; on a refusal the caller must
    // not exec.
    int setProcessCredentials() const;
    // The uid resolve found; -1 before a successful resolve.
    int resolvedUid() const { return resolved_ ? static_cast<int>(resolved_uid_) : -1; }
    int resolvedGid() const { return resolved_ ? static_cast<int>(resolved_gid_) : -1; }

    string owner_;
    int uid_ = -1;
    string group_;
    int gid_ = -1;

private:
    bool resolved_ = false;
    uid_t resolved_uid_ = 0;
    gid_t resolved_gid_ = 0;
    std::vector<gid_t> groups_;
};
