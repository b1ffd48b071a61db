// One fail-over transaction sent to a master as a client would send it: the tests of the fail-over and of
// the master's notices.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

// Claims to be machine `as`, by stream or by datagram; a notice carries manager. 0 when it left and, by
// stream, the master closed the connection within closeTimeoutMs (it closes once it has served the
// transaction); otherwise the step that failed.
inline int send_failover(const std::string& munge, const std::string& as, int port, int code, bool datagram,
                         const std::string& manager = "", int closeTimeoutMs = 60000) {
    ConnectionHeader h;
    h.command = code;
    h.host = as.c_str();
    string cred, why;
    if (munge_encode_credential(munge.c_str(), credential_payload(code, h.host), &cred, &why) != 0) return 2;
    h.credential.assign(cred.data(), cred.length());
    if (datagram) {
        auto buf = std::make_unique<BufferDescriptor>();
        BufferDescriptor* out = buf.get();
        OxStream s(std::move(buf), XDR_ENCODE);
        h.encode(s);
        s.endofrecord(TRUE);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const ssize_t n = ::sendto(fd, out->output().data(), out->output().size(), 0,
                                   reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        return n > 0 ? 0 : 3;
    }
    std::unique_ptr<Socket> sock(Socket::connectTcp("127.0.0.1", port, 10000, &why));
    if (!sock) return 4;
    OxStream s(std::make_unique<FdDescriptor>(sock->fd(), false), XDR_ENCODE);
    if (!h.encode(s)) return 5;
    if (!manager.empty()) {
        string name = manager.c_str();
        s.route(name);
    }
    s.endofrecord(TRUE);
    pollfd p{sock->fd(), POLLIN, 0};
    char c;
    while (::poll(&p, 1, closeTimeoutMs) == 1)
        if (::read(sock->fd(), &c, 1) <= 0) return 0;
    return 6;
}
