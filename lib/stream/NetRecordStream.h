// A record stream over a descriptor that knows its peer: the authenticated identity and the datagram address.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "stream/NetStream.h"
#include "util/String.h"

// Who is at the other end, as the connection's authentication established it (never as a record claims).
struct PeerIdentity {
    bool authenticated = false;
    string userName;
    string identity;  // the security identity ("uid:gid@host" style text, set by whoever authenticates)
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;  // the peer process on the local socket (SO_PEERCRED); 0 on TCP
};

class NetRecordStream : public NetStream {
public:
    // Decides whether an authenticated peer is an administrator; installed by the network layer once the
    // configuration is known.
    using AdministratorCheck = bool (*)(const PeerIdentity& peer);

    explicit NetRecordStream(StreamDescriptor* desc = nullptr, xdr_op op = XDR_ENCODE)
        : NetStream(desc, op) {}
    NetRecordStream(std::unique_ptr<StreamDescriptor> desc, xdr_op op) : NetStream(std::move(desc), op) {}

    // The descriptor's number and transfers; -1 when the stream has no descriptor.
    int get_fd() override;
    int read(void* buf, unsigned len) override;
    int write(void* buf, unsigned len) override;
    int send(void* buf, unsigned len) override;
    // Receives into the stream's peer address (and updates its length); sendto sends to it.
    int recvfrom(void* buf, unsigned len) override;
    int sendto(void* buf, unsigned len) override;

    void setPeerIdentity(const PeerIdentity& peer) { peer_ = peer; }
    const PeerIdentity& peerIdentity() const { return peer_; }
    // The authenticated user name; empty when the peer is not authenticated.
    const string& userName() const;
    const string& getIdentity() const;
    // 1 when the authenticated peer passes the installed administrator check; 0 for an unauthenticated peer
    // or when no check is installed.
    int isOxbarrowAdministrator() const;
    // Answers the check it replaces.
    static AdministratorCheck setAdministratorCheck(AdministratorCheck check);

    void setPeerAddress(const sockaddr* addr, socklen_t len);
    const sockaddr* peerAddress() const { return reinterpret_cast<const sockaddr*>(&peer_addr_); }
    socklen_t peerAddressLength() const { return peer_addr_len_; }

private:
    PeerIdentity peer_;
    sockaddr_storage peer_addr_{};
    socklen_t peer_addr_len_ = 0;
};
