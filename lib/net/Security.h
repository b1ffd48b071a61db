// Who may give daemon orders and who administers the cluster: the rules the handlers apply to the
// authenticated peer of a connection (never to a name carried inside a record).
#pragma once

#include <sys/types.h>

#include <vector>

#include "util/String.h"

class NetRecordStream;
struct PeerIdentity;

// The configured parts of the rules. Installed by the process once its configuration is read (and again on
// reconfiguration); until then only root counts as a daemon peer and as an administrator.
struct SecurityPolicy {
    string oxbarUser;                    // OxbarUserid of Oxbar.cfg
    std::vector<string> administrators;  // OXBAR_ADMIN
};

void setSecurityPolicy(const SecurityPolicy& policy);
SecurityPolicy securityPolicy();

// Root or the Oxbar user: the peers whose daemon reports and orders are accepted.
bool isDaemonUser(uid_t uid, const string& name);
bool peerIsDaemon(const PeerIdentity& peer);
bool peerIsDaemon(const NetRecordStream& stream);

// An administrator: the name is in OXBAR_ADMIN, or is root or the Oxbar user.
bool isAdministrator(const string& name);
