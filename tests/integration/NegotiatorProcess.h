// A real Oxbar_negotiator started in a private folder, its log read by polling with a deadline, and the
// client side of the connection protocol.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "cm/CmTestConfig.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

// The exit status of child pid once it ended within timeoutMs (pid becomes -1); -1 when it still runs or was
// killed.
inline int wait_exit(pid_t& pid, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        ::poll(nullptr, 0, 20);
    }
    return -1;
}

// The port a daemon's log says it listens on for service ("<daemon>: Listening on port <n> (<service>).");
// the first such line, or the newest (a log that goes on across restarts); -1 when there is none.
inline int listening_port(const std::string& log, const std::string& service, bool newest = false) {
    const std::string head = ": Listening on port ";
    const std::string tail = " (" + service + ").\n";
    int port = -1;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        size_t end = at + head.size();
        while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
        if (end > at + head.size() && log.compare(end, tail.size(), tail) == 0) {
            port = std::stoi(log.substr(at + head.size(), end - at - head.size()));
            if (!newest) break;
        }
    }
    return port;
}

inline std::string munge_socket() {
    const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
    return s ? s : "";
}

inline std::string host_name() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Connects to 127.0.0.1:port; -1 when nobody accepts.
inline int connect_tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP listener on 127.0.0.1:port (the test's stand-in for a peer daemon; 0: a port the system chooses,
// told by bound_port).
inline int listen_tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local port of a socket; -1 when unknown.
inline int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

// A listener on the local socket path (the test's stand-in for a peer daemon of this host).
inline int listen_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts one connection within timeoutMs; -1 when none came.
inline int accept_within(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept(listenFd, nullptr, nullptr);
}

// True when the peer closes the connection within timeoutMs (what a refused connection sees).
inline bool closed_by_peer(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[256];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return true;
        }
    }
    return false;
}

// Sends a connection header for code on fd: with a MUNGE credential made for payloadCode (the header's
// own code normally), or with none. The write side is closed afterwards unless keepOpen is set.
inline bool send_header(int fd, int code, bool withCredential, int payloadCode = -1, bool keepOpen = false) {
    OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_ENCODE);
    ConnectionHeader h;
    h.command = code;
    h.host = host_name().c_str();
    if (withCredential) {
        string cred, err;
        if (munge_encode_credential(munge_socket().c_str(),
                                    credential_payload(payloadCode < 0 ? code : payloadCode, h.host), &cred,
                                    &err) != 0)
            return false;
        h.credential.assign(cred.data(), cred.length());
    }
    bool ok = h.encode(s) == 1;
    if (!keepOpen) ::shutdown(fd, SHUT_WR);
    return ok;
}

// Sends a report on fd: a connection header for code with a MUNGE credential of this user, then one record
// holding buffer. The write side is closed afterwards.
inline bool send_report(int fd, int code, const datum& buffer) {
    OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_ENCODE);
    ConnectionHeader h;
    h.command = code;
    h.host = host_name().c_str();
    string cred, err;
    if (munge_encode_credential(munge_socket().c_str(), credential_payload(code, h.host), &cred, &err) != 0)
        return false;
    h.credential.assign(cred.data(), cred.length());
    if (h.encode(s) != 1) return false;
    datum copy(buffer);
    const bool ok = s.route(copy) && s.endofrecord(TRUE);
    ::shutdown(fd, SHUT_WR);
    return ok;
}

// One Oxbar_negotiator started with -C dir; its standard output and error go to the file out in dir.
class NegotiatorProcess {
public:
    explicit NegotiatorProcess(const CmTestDir& dir, std::string out = "stdout.txt")
        : dir_(dir), out_(std::move(out)) {}
    ~NegotiatorProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

    static std::string binary() { return std::string(OX_BINARY_DIR) + "/cm/Oxbar_negotiator"; }
    std::string logPath() const { return dir_.file("NegotiatorLog"); }

    void start() {
        started_ = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(dir_.file(out_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::string bin = binary();
            ::execl(bin.c_str(), "Oxbar_negotiator", "-C", dir_.path().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point startedAt() const { return started_; }

    std::string log() const { return read_file(logPath()); }
    // What the process wrote on its standard output and error.
    std::string output() const { return read_file(dir_.file(out_)); }
    int count(const std::string& text) const {
        std::string all = log();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
        return n;
    }
    // Polls the log until text appears at least n times or timeoutMs has passed.
    bool waitFor(const std::string& text, int n = 1, int timeoutMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(text) >= n) return true;
            ::poll(nullptr, 0, 20);
        }
        return count(text) >= n;
    }

    // The port the daemon bound for service, read from its line "Oxbar_negotiator: Listening on port <n>
    // (<service>)." in the log; -1 when the line did not come within timeoutMs.
    int boundPort(const std::string& service, int timeoutMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const int port = listening_port(log(), service); port > 0) return port;
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::poll(nullptr, 0, 20);
        }
    }
    int streamPort() const { return boundPort("Oxbar_negotiator"); }
    int collectorPort() const { return boundPort("Oxbar_negotiator_collector"); }

    // Never once reaped: pid -1 would signal every process the test may signal.
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // The exit status once the process ended within timeoutMs; -1 when it still runs (or was killed).
    int waitExit(int timeoutMs = 20000) { return wait_exit(pid_, timeoutMs); }

private:
    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    const CmTestDir& dir_;
    std::string out_;
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
};
