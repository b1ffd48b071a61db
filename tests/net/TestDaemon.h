// A small daemon for the network tests (two codes) and a raw client that speaks the connection protocol.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "log/Log.h"
#include "net/CommandDriver.h"
#include "net/ConnectionHeader.h"
#include "net/ListenInfo.h"
#include "net/OxNetProcess.h"
#include "net/Security.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace testnet {

constexpr int kEchoCode = 1;    // request: int n, string text; answer: int n + 1, the same text
constexpr int kWhoAmICode = 6;  // answer: user name, identity, daemon peer (int), peer version (int)

inline std::atomic<int> g_handled{0};

class EchoCommand : public InboundTransAction {
public:
    EchoCommand(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++g_handled;
        int n = 0;
        string text;
        stream_->decode();
        status_ = stream_->route(n) && stream_->route(text) && stream_->skiprecord();
        if (!status_) {
            dprintfx(1, "EchoCommand: cannot read the request.\n");
            return;
        }
        stream_->encode();
        int answer = n + 1;
        status_ = stream_->route(answer) && stream_->route(text) && stream_->endofrecord(TRUE);
    }
};

class WhoAmICommand : public InboundTransAction {
public:
    WhoAmICommand(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++g_handled;
        stream_->encode();
        string user = stream_->userName();
        string identity = stream_->getIdentity();
        int daemon = peerIsDaemon() ? 1 : 0;
        int version = remoteVersion();
        status_ = stream_->route(user) && stream_->route(identity) && stream_->route(daemon) &&
                  stream_->route(version) && stream_->endofrecord(TRUE);
    }
};

class TestDaemon : public OxNetProcess {
public:
    ~TestDaemon() override {
        stopListeners();
        waitForConnections();
    }

    void initialize(int argc, char** argv) override {
        OxNetProcess::initialize(argc, argv);
        commandTable()->set(kEchoCode, "Echo", CommandDriver<EchoCommand>::run);
        commandTable()->set(kWhoAmICode, "WhoAmI", CommandDriver<WhoAmICommand>::run);
    }
    const char* myName() override { return "ox_test_netd"; }
    int netprocessStreamPort() override { return stream_port_; }
    const char* netprocessUnixPath() override { return unix_path_.empty() ? nullptr : unix_path_.c_str(); }

    void setStreamPort(int port) { stream_port_ = port; }
    void setUnixPath(const char* path) { unix_path_ = path; }

private:
    int stream_port_ = 0;
    string unix_path_;
};

// The answer of kWhoAmICode.
struct WhoAmI {
    string user, identity;
    int daemon = -1, version = -1;
};

// A client connection: writes records, reads records.
class RawClient {
public:
    static std::unique_ptr<RawClient> tcp(int port) {
        string err;
        Socket* s = Socket::connectTcp("127.0.0.1", port, 5000, &err);
        return s ? std::unique_ptr<RawClient>(new RawClient(s)) : nullptr;
    }
    static std::unique_ptr<RawClient> local(const char* path) {
        string err;
        Socket* s = Socket::connectUnix(path, &err);
        return s ? std::unique_ptr<RawClient>(new RawClient(s)) : nullptr;
    }

    OxStream& stream() { return *stream_; }
    int fd() const { return socket_->fd(); }

    bool sendHeader(int code, const char* host, const string& credential) {
        ConnectionHeader h;
        h.command = code;
        h.host = host;
        h.credential.assign(credential.data(), credential.length());
        return h.encode(*stream_) == 1;
    }
    bool sendEcho(int n, const char* text) {
        stream_->encode();
        string t(text);
        return stream_->route(n) && stream_->route(t) && stream_->endofrecord(TRUE);
    }
    bool readEcho(int* n, string* text) {
        stream_->decode();
        return stream_->route(*n) && stream_->route(*text) && stream_->skiprecord();
    }
    bool readWhoAmI(WhoAmI* w) {
        stream_->decode();
        return stream_->route(w->user) && stream_->route(w->identity) && stream_->route(w->daemon) &&
               stream_->route(w->version);
    }
    void sendRaw(const void* bytes, size_t n) { ::send(socket_->fd(), bytes, n, MSG_NOSIGNAL); }
    void closeWrite() { ::shutdown(socket_->fd(), SHUT_WR); }
    // Waits until the daemon closes the connection (reading and dropping what it sends); false after
    // realTimeoutMs.
    bool waitClosed(int realTimeoutMs) {
        char buf[512];
        socket_->setTimeouts(realTimeoutMs, realTimeoutMs);
        for (;;) {
            ssize_t n = ::recv(socket_->fd(), buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    explicit RawClient(Socket* s)
        : socket_(s), stream_(std::make_unique<OxStream>(std::make_unique<FdDescriptor>(s->fd(), false),
                                                         XDR_ENCODE)) {
        socket_->setTimeouts(10000, 10000);
    }
    std::unique_ptr<Socket> socket_;
    std::unique_ptr<OxStream> stream_;
};

// A credential from the munge command run as uid (so that munged vouches for that user). Empty on failure.
inline string credential_as(uid_t uid, const char* socket, const string& payload) {
    int out[2];
    if (::pipe(out) != 0) return string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
        ::execl("/usr/bin/munge", "munge", "-S", socket, "-s", payload.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    string cred;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) cred.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return string();
    // The command ends its output with a line end.
    while (!cred.empty() && (cred[cred.length() - 1] == '\n')) cred = cred.substr(0, cred.length() - 1);
    return cred;
}

}  // namespace testnet
