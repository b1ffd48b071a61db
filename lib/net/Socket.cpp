// Stream sockets over TCP and AF_UNIX.
#include "net/Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "net/PeerHost.h"
#include "thread/Clock.h"

namespace {

// Opens, accepts and reads stream and datagram sockets, each held by a Socket that owns its
// descriptor. The static listen and connect functions and accept() return a new Socket that the
// caller must delete, or null. The TCP and datagram listeners and the port test share bind_any(),
// while both connect functions go through connect_within(). Errors travel in errno between the
// helpers, so it is saved wherever a cleanup call could overwrite it before the message is built.
string errtext(const char* what, int err) { return string::format("%s: %s", what, std::strerror(err)); }

bool fill_unix_address(const char* path, sockaddr_un* addr, string* err) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    // The path must leave room for its terminating zero. Where sun_path has 108 bytes, 107
    // characters fit and 108 are refused.
    if (n == 0 || n >= sizeof addr->sun_path) {
        if (err) *err = string::format("local socket path \"%s\" is empty or too long", path);
        return false;
    }
    std::memcpy(addr->sun_path, path, n + 1);
    return true;
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Connects fd to addr within timeoutMs (0: blocking).
int connect_within(int fd, const sockaddr* addr, socklen_t len, int timeoutMs) {
    if (timeoutMs <= 0) {
        while (::connect(fd, addr, len) < 0) {
            if (errno != EINTR) return -1;
        }
        return 0;
    }
    // With a limit, the descriptor is made non-blocking for the connect alone, and its former
    // flags are put back at the end.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, addr, len);
    // EINPROGRESS means the connect goes on in the background, and poll reports the socket
    // writable once it has ended, well or badly. Any other result of connect is already final.
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do {
            rc = ::poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            errno = ETIMEDOUT;
            rc = -1;
        } else if (rc > 0) {
            // Writable does not mean connected: SO_ERROR holds the real outcome, for example
            // ECONNREFUSED. It is copied to errno so that callers see it as if connect itself had
            // failed.
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
            if (soerr != 0) {
                errno = soerr;
                rc = -1;
            } else {
                rc = 0;
            }
        }
    }
    // The fcntl call that restores the flags may change errno, which the callers still have to
    // read.
    int saved = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc;
}

}  // namespace

Socket::~Socket() { close(); }

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Clearing fd_ keeps the destructor from closing a descriptor that now belongs to the caller.
int Socket::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// A socket of type bound to port on every address (both families where the system allows it); -1 with
// errno set.
int bind_any(int type, int port) {
    // IPv6 is tried first because one such socket can serve both families. A host without IPv6
    // falls back to IPv4.
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a restarted daemon bind while old connections on the port are still in TIME_WAIT. It is
    // left off for datagram sockets, where Linux would let two sockets that both set it share the
    // port.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        // Turning IPV6_V6ONLY off lets IPv4 peers in as well. They then show up with IPv4-mapped
        // addresses, which peerName() turns back into the plain form.
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc < 0) {
        // portInUse() decides by this errno, so close must not replace it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

Socket* Socket::listenTcp(int port, int backlog, string* err) {
    if (port < 0 || port > 65535) {
        if (err) *err = string::format("port %d is out of range", port);
        return nullptr;
    }
    int fd = bind_any(SOCK_STREAM, port);
    // When the bind failed, listen is not tried, and errno is still the one from bind_any().
    if (fd < 0 || ::listen(fd, backlog) < 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (err) *err = errtext(string::format("listen on port %d", port).c_str(), e);
        return nullptr;
    }
    return new Socket(fd);
}

Socket* Socket::listenUdp(int port, string* err) {
    if (port < 0 || port > 65535) {
        if (err) *err = string::format("port %d is out of range", port);
        return nullptr;
    }
    int fd = bind_any(SOCK_DGRAM, port);
    if (fd < 0) {
        if (err) *err = errtext(string::format("bind datagram port %d", port).c_str(), errno);
        return nullptr;
    }
    return new Socket(fd);
}

// Tests the port by binding it for a moment and closing it again, without listening. The answer
// holds only for that moment.
int Socket::portInUse(int port) {
    if (port <= 0 || port > 65535) return 0;
    int fd = bind_any(SOCK_STREAM, port);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // Only EADDRINUSE proves that the port is taken. A privileged port, for instance, may fail
    // with EACCES, which says nothing about a listener and gives -1.
    return errno == EADDRINUSE ? 1 : -1;
}

Socket* Socket::listenUnix(const char* path, int backlog, string* err) {
    sockaddr_un addr;
    if (!fill_unix_address(path, &addr, err)) return nullptr;
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is refused.
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            if (err) *err = string::format("%s exists and is not a socket", path);
            return nullptr;
        }
        // A socket file that nobody accepts on is left over from an earlier run.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            if (err) *err = errtext("socket", errno);
            return nullptr;
        }
        // Connecting is the test for a live owner: it succeeds only if some process is listening
        // behind the file.
        int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int cerr = errno;
        ::close(probe);
        if (rc == 0) {
            if (err) *err = string::format("%s is in use by another process", path);
            return nullptr;
        }
        // ECONNREFUSED means the file has no listener, and ENOENT that it vanished after the
        // lstat. Any other error leaves the question open, so the file is not removed.
        if (cerr != ECONNREFUSED && cerr != ENOENT) {
            if (err) *err = errtext(string::format("probe of %s", path).c_str(), cerr);
            return nullptr;
        }
        // bind fails on a path that already exists, so the stale file has to go first. Finding it
        // already gone is just as good.
        if (::unlink(path) < 0 && errno != ENOENT) {
            if (err) *err = errtext(string::format("remove stale %s", path).c_str(), errno);
            return nullptr;
        }
    } else if (errno != ENOENT) {
        if (err) *err = errtext(path, errno);
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = errtext("socket", errno);
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        if (err) *err = errtext(string::format("bind %s", path).c_str(), errno);
        ::close(fd);
        return nullptr;
    }
    // Only the daemon's own user (and root) may connect; the peer is still checked with SO_PEERCRED.
    if (::chmod(path, 0600) < 0 || ::listen(fd, backlog) < 0) {
        if (err) *err = errtext(string::format("listen on %s", path).c_str(), errno);
        ::close(fd);
        ::unlink(path);
        return nullptr;
    }
    return new Socket(fd);
}

Socket* Socket::connectTcp(const char* host, int port, int timeoutMs, string* err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    string service(port);
    int gai = ::getaddrinfo(host, service.c_str(), &hints, &res);
    if (gai != 0) {
        if (err) *err = string::format("%s: %s", host, ::gai_strerror(gai));
        return nullptr;
    }
    // Reported if the loop never runs; otherwise it holds the error of the last address tried.
    int last = ECONNREFUSED;
    // Tries the resolved addresses in order and keeps the first that connects. Each attempt gets
    // the whole of timeoutMs.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        if (connect_within(fd, ai->ai_addr, ai->ai_addrlen, timeoutMs) == 0) {
            ::freeaddrinfo(res);
            // TCP_NODELAY sends small writes at once instead of holding them back until earlier
            // data is acknowledged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return new Socket(fd);
        }
        last = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    if (err) *err = errtext(string::format("connect to %s port %d", host, port).c_str(), last);
    return nullptr;
}

Socket* Socket::connectUnix(const char* path, string* err) {
    sockaddr_un addr;
    if (!fill_unix_address(path, &addr, err)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = errtext("socket", errno);
        return nullptr;
    }
    if (connect_within(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, 0) < 0) {
        if (err) *err = errtext(string::format("connect to %s", path).c_str(), errno);
        ::close(fd);
        return nullptr;
    }
    return new Socket(fd);
}

Socket* Socket::accept() {
    for (;;) {
        int fd = ::accept(fd_, nullptr, nullptr);
        if (fd >= 0) {
            set_cloexec(fd);
            return new Socket(fd);
        }
        // A connection that went away before it was taken is not the listener's failure.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        return nullptr;
    }
}

// After listening on port 0 this is how the chosen port is learned. A local socket has no port and
// gives -1.
int Socket::boundPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return -1;
}

// timeval wants seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
int Socket::setTimeouts(int readMs, int writeMs) {
    timeval r{readMs / 1000, (readMs % 1000) * 1000};
    timeval w{writeMs / 1000, (writeMs % 1000) * 1000};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) < 0) return -1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) < 0) return -1;
    return 0;
}

void Socket::shutdownListening() {
    // Shutting down, unlike closing, keeps the descriptor number reserved, so a thread still in
    // accept() cannot end up on an unrelated new socket. The descriptor stays open until close().
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int Socket::peerCredentials(uid_t* uid, gid_t* gid, pid_t* pid) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) return -1;
    // Each output may be null if the caller does not need it, and none is written on failure.
    if (uid) *uid = cred.uid;
    if (gid) *gid = cred.gid;
    if (pid) *pid = cred.pid;
    return 0;
}

string Socket::peerName() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) return "unknown";
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
        return text;
    }
    if (a.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        // A mapped address carries the IPv4 address in the last four of its 16 bytes, so those are
        // printed in the IPv4 form.
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
            ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        return text;
    }
    if (a.ss_family == AF_UNIX) return "local socket";
    return "unknown";
}

int Socket::peerAddress(IpAddress* out) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) return -1;
    return IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&a), out) ? 0 : -1;
}

// The deadline covers the whole read, so a peer that sends one byte at a time cannot extend it. If
// 10 bytes are wanted and the peer closes after 4, the answer is 4. On -1 the bytes already taken
// are lost to the stream, and their count is not reported.
int Socket::readWithin(void* buf, int n, int64_t deadlineMs) {
    char* p = static_cast<char*>(buf);
    int got = 0;
    while (got < n) {
        // Worked out anew on each pass, so earlier waits and interrupted polls use up the same
        // allowance.
        const int64_t left = deadlineMs - Clock::get().steady_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // poll takes an int, so a longer wait is cut to INT_MAX milliseconds.
        int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        // A wait that ran its whole length ends the read even on a clock that does not move by itself.
        if (rc == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // poll can report data that is then not there. MSG_DONTWAIT makes recv return EAGAIN in
        // that case, and the loop waits again instead of blocking past the deadline.
        ssize_t r = ::recv(fd_, p + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
        if (r == 0) return got;
        if (r > 0)
            got += static_cast<int>(r);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
    return n;
}
