// Stream sockets: TCP and local (AF_UNIX) listening, accepting and connecting, with time-outs.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "util/String.h"

struct IpAddress;

// Owns one socket descriptor; closes it when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();
    // Hands the descriptor over to the caller; the object no longer closes it.
    int release();

    // A TCP socket listening on every address at port (0: a port the system chooses; boundPort() tells which).
    // Null with *err on failure.
    static Socket* listenTcp(int port, int backlog, string* err);
    // A local stream socket at path, mode 0600. A stale socket file (nobody accepts on it) is removed first;
    // a live one, or a path that is not a socket, fails. Null with *err on failure.
    static Socket* listenUnix(const char* path, int backlog, string* err);
    // A datagram socket bound to port on every address (0: a port the system chooses). Null with *err.
    static Socket* listenUdp(int port, string* err);
    // Whether a TCP listener holds port on this host: 1 in use, 0 free (and for port 0, which is never
    // taken), -1 when it cannot be told (errno set).
    static int portInUse(int port);
    // Connects within timeoutMs (0: the system's own limit). Null with *err on failure.
    static Socket* connectTcp(const char* host, int port, int timeoutMs, string* err);
    static Socket* connectUnix(const char* path, string* err);

    // The next connection (restarted on EINTR); null when the socket failed or was shut down.
    Socket* accept();
    // The local port of a TCP socket; -1 when unknown.
    int boundPort() const;
    // Read and write time-outs: a transfer that waits longer fails (0: none).
    int setTimeouts(int readMs, int writeMs);
    // Wakes a thread blocked in accept(): later accepts fail.
    void shutdownListening();

    // Reads n bytes, unless the steady time deadlineMs (Clock::steady_ms) passes first, however the peer
    // spreads them out. Answers n; the count read when the peer closed first; -1 on error or time-out (errno
    // ETIMEDOUT).
    int readWithin(void* buf, int n, int64_t deadlineMs);

    // The peer's address as text ("127.0.0.1", "local socket"); "unknown" when it cannot be told.
    string peerName() const;

    // The peer's IP address. -1 when the peer has none (the local socket) or it cannot be told.
    int peerAddress(IpAddress* out) const;

    // The peer's kernel credentials on a local socket. -1 when unavailable.
    int peerCredentials(uid_t* uid, gid_t* gid, pid_t* pid) const;

private:
    int fd_ = -1;
};
