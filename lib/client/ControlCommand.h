// Control 71 as a command sends it: one request to a machine's master over its stream port, with a MUNGE
// credential that tells the master who asks.
#pragma once

#include "net/CtlParms.h"
#include "util/String.h"

class ControlCommand {
public:
    // Answers of send beside the master's own (0 accepted, -1 refused).
    static constexpr int kNoAnswer = -2;

    // The master of host at its stream port; mungeSocket empty: munged's default socket. sender is the
    // machine name the header gives (empty: this host's official name).
    ControlCommand(string host, int port, string mungeSocket, string sender = string());

    // Sends params (its user name and uid are filled from this process when empty) and reads the answer:
    // 0 accepted, -1 refused, kNoAnswer when the master could not be reached or answered nothing (*why says
    // why).
    int send(CtlParms& params, string* why);

    // Connect and read time-out of the exchange.
    void setTimeoutMs(int ms) { timeout_ms_ = ms; }

private:
    string host_;
    int port_;
    string munge_socket_;
    string sender_;
    int timeout_ms_ = 30000;
};
