// Serving one record through the central manager's command table as an authenticated peer: the record
// is written into one end of a socket pair, the table's entry runs on the other, and the one-integer
// answer, if any, is read back.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>
#include "cm/cm.h"
#include "config/OxConfig.h"
#include "net/CommandTable.h"
#include "net/Security.h"
#include "stream/StreamDescriptor.h"

struct Peer {
    const char* user;
    uid_t uid;
};

// The stream speaks for peer, as an authenticated connection does.
inline void authenticate(OxStream& r, const Peer& peer) {
    PeerIdentity id;
    id.authenticated = true;
    id.userName = peer.user;
    id.uid = peer.uid;
    r.setPeerIdentity(id);
}

struct ServedRecord {
    int code = 84;
    int version = 212;
    cmMachine* machine = nullptr;  // the machine the connection comes from
    const char* writer = nullptr;  // the verified sending machine of a daemon peer, or none
    bool configLock = true;        // whether the entry runs under the configuration's read lock, as served
};

// The one-integer answer waiting on fd, or "none".
inline std::string read_int_reply(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return "none";
    OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
    int v = -99;
    if (!s.route(v)) return "none";
    return std::to_string(v);
}

inline std::string serve_record(cm& daemon, const std::vector<char>& record, const Peer& peer,
                                const ServedRecord& how) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return "none";
    }
    EXPECT_EQ(::write(fds[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
    ::shutdown(fds[1], SHUT_WR);
    {
        OxStream r(std::make_unique<FdDescriptor>(fds[0], false), XDR_DECODE);
        authenticate(r, peer);
        r.setPeerVersion(how.version);
        r.setRouteFlag(how.code);
        if (how.writer) r.setMachineWriter(how.writer);
        if (how.configLock) {
            ConfigReadLock config;
            daemon.commandTable()->entry(how.code)->run(r, how.machine, nullptr);
        } else {
            daemon.commandTable()->entry(how.code)->run(r, how.machine, nullptr);
        }
    }
    std::string reply = read_int_reply(fds[1]);
    ::close(fds[0]);
    ::close(fds[1]);
    return reply;
}
