// Requester and step rights of the user commands.
#include "net/OxUserCommand.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

#include "config/HostUser.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "net/CmdParms.h"
#include "net/NetProcess.h"
#include "util/TextHelpers.h"
#include "machine/Machine.h"
#include "net/Security.h"
#include "stream/OxStream.h"

// Settles in whose name a user request runs and what that name may do. A handler first passes the
// record's user name to initialize_for_usercommand, which checks it against the stream's peer
// identity and keeps the accepted name in requester_. The rights checks take the requester as an
// argument, so they judge whatever name the caller hands them.
OxUserCommand::OxUserCommand(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

OxUserCommand::~OxUserCommand() = default;

int OxUserCommand::initialize_for_usercommand(const string& recordUser) {
    const PeerIdentity& peer = stream_->peerIdentity();
    if (!peer.authenticated) {
        dprintfx(1, "User command from %s refused: the connection is not authenticated.\n",
                 machine_ ? machine_->name().c_str() : "an unknown machine");
        // A refusal leaves requester_ as it was, and requesterName still answers a name then, so
        // the caller must stop on 0.
        return 0;
    }
    // An empty record name means the peer itself, even when the peer is a daemon user.
    if (recordUser.empty() || recordUser == peer.userName) {
        requester_ = peer.userName;
        return 1;
    }
    // A schedd (root or the Oxbar user) forwards requests on behalf of their users.
    if (isDaemonUser(peer.uid, peer.userName)) {
        requester_ = recordUser;
        return 1;
    }
    dprintfx(1, "User command refused: request for user %s sent by user %s from %s.\n", recordUser.c_str(),
             peer.userName.c_str(), machine_ ? machine_->name().c_str() : "an unknown machine");
    return 0;
}

int OxUserCommand::initialize_for_usercommand(const CmdParms& record) {
    return initialize_for_usercommand(record.userName());
}

const string& OxUserCommand::requesterName() const {
    return requester_.empty() ? stream_->userName() : requester_;
}

int OxUserCommand::check_permission(const string& requester, const string& stepOwner) {
    if (requester.empty()) return kNoRight;
    // Tested before ownership, so an administrator who owns the step gets kAdministrator (2), not
    // kOwner (1).
    if (isAdministrator(requester)) return kAdministrator;
    if (requester == stepOwner) return kOwner;
    return kNoRight;
}

namespace {

// Whether the authenticated peer is in the Unix group: its primary group, or a member by name.
bool peer_in_group(const PeerIdentity& peer, const string& group) {
    if (!peer.authenticated || group.empty()) return false;
    OxGroup g;
    if (getgrnam_ox(group.c_str(), &g) != 0) return false;
    if (peer.gid == g.gid) return true;
    for (const string& member : g.members)
        if (member == peer.userName) return true;
    // A group's member list usually omits users who have it as primary group, so the password
    // entry is consulted last; a failed lookup counts as not a member.
    OxPasswd pw;
    return getpwnam_ox(peer.userName.c_str(), &pw) == 0 && pw.gid == g.gid;
}

}  // namespace

int OxUserCommand::administratorEndingValue(const string& requester) const {
    if (requester.empty()) return 0;
    const OxConfig* cfg = NetProcess::theNetProcess ? NetProcess::theNetProcess->oxConfig() : nullptr;
    // Without a process or configuration the administrator test below decides.
    if (cfg && strcasecmpx(cfg->get_string(Kw::SEC_MECHANISM).c_str(), "ZKSEC") == 0)
        return peer_in_group(stream_->peerIdentity(), cfg->get_string(Kw::SEC_ADMIN_GROUP)) ? 1 : 0;
    return isAdministrator(requester) ? 1 : 0;
}
