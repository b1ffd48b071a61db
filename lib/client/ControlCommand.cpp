// The client side of Control 71.
#include "client/ControlCommand.h"

#include <unistd.h>

#include <memory>

#include "config/HostUser.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

ControlCommand::ControlCommand(string host, int port, string mungeSocket, string sender)
    : host_(std::move(host)), port_(port), munge_socket_(std::move(mungeSocket)), sender_(std::move(sender)) {}

int ControlCommand::send(CtlParms& params, string* why) {
    if (params.userName.empty()) params.userName = user_name_of(::getuid());
    if (params.uid < 0) params.uid = static_cast<int>(::getuid());
    ConnectionHeader header;
    header.command = CONTROL;
    header.host = sender_.empty() ? OfficialHostname() : sender_;
    string cred;
    string err;
    if (munge_encode_credential(munge_socket_.c_str(), credential_payload(header.command, header.host), &cred,
                                &err) != 0) {
        *why = string::format("Cannot make a credential for the master: %s", err.c_str());
        return kNoAnswer;
    }
    header.credential.assign(cred.data(), cred.length());
    std::unique_ptr<Socket> socket(Socket::connectTcp(host_.c_str(), port_, timeout_ms_, &err));
    if (!socket) {
        *why = string::format("Cannot connect to the master at %s port %d: %s", host_.c_str(), port_, err.c_str());
        return kNoAnswer;
    }
    socket->setTimeouts(timeout_ms_, timeout_ms_);
    OxStream stream(std::make_unique<FdDescriptor>(socket->fd()), XDR_ENCODE);
    if (!header.encode(stream) || !params.route(stream) || !stream.endofrecord(TRUE)) {
        *why = "Cannot send the control request to the master.";
        return kNoAnswer;
    }
    stream.decode();
    int answer = 0;
    if (!stream.route(answer)) {
        *why = "The master sent no answer.";
        return kNoAnswer;
    }
    stream.skiprecord();
    return answer == 0 ? 0 : -1;
}
