// Requester and step rights of the user commands.
#include "net/OxUserCommand.h"

#include "log/Log.h"
#include "machine/Machine.h"
#include "net/Security.h"
#include "stream/OxStream.h"

OxUserCommand::OxUserCommand(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

OxUserCommand::~OxUserCommand() = default;

int OxUserCommand::initialize_for_usercommand(const string& recordUser) {
    const PeerIdentity& peer = stream_->peerIdentity();
    if (!peer.authenticated) {
        dprintfx(1, "User command from %s refused: the connection is not authenticated.\n",
                 machine_ ? machine_->name().c_str() : "an unknown machine");
        return 0;
    }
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

const string& OxUserCommand::requesterName() const {
    return requester_.empty() ? stream_->userName() : requester_;
}

int OxUserCommand::check_permission(const string& requester, const string& stepOwner) {
    if (requester.empty()) return kNoRight;
    if (isAdministrator(requester)) return kAdministrator;
    if (requester == stepOwner) return kOwner;
    return kNoRight;
}
