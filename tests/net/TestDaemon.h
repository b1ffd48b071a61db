// A small daemon for the network tests (echo, who-am-I, registry) and a raw client that speaks the connection
// protocol.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/HostUser.h"
#include "log/Log.h"
#include "net/CommandDriver.h"
#include "net/ConnectionHeader.h"
#include "net/ListenInfo.h"
#include "net/OxNetProcess.h"
#include "net/Security.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Thread.h"

namespace testnet {

constexpr int kEchoCode = 1;    // request: int n, string text; answer: int n + 1, the same text
constexpr int kWhoAmICode = 6;  // answer: user name, identity, daemon peer (int), peer version (int), machine writer
constexpr int kRegistryCode = 7;  // request: machine name; answer: records (int), its version, its connections
constexpr int kNoRecord = -2;     // the version and connections of a machine the registry does not hold
constexpr int kSideEchoCode = 8;  // as kEchoCode, served without the process-wide control lock
constexpr int kTwoRoundsCode = 9;   // request: int n; answer: n + 1; then request: int m; answer: m + 1
constexpr int kBigAnswerCode = 10;  // request: int bytes; answer: that many bytes as one opaque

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

// Runs side by side with others, as submissions do: a request that is slow to come holds only its own thread.
class SideEchoCommand : public EchoCommand {
public:
    using EchoCommand::EchoCommand;
    void set_thread_control() override { Thread::loseControl(); }
};

class WhoAmICommand : public InboundTransAction {
public:
    WhoAmICommand(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    // The daemon speaks first: the client sends nothing after its header.
    int receiveRequest() override { return 1; }
    void do_command() override {
        ++g_handled;
        stream_->encode();
        string user = stream_->userName();
        string identity = stream_->getIdentity();
        int daemon = peerIsDaemon() ? 1 : 0;
        int version = remoteVersion();
        string writer = stream_->machineWriter();
        status_ = stream_->route(user) && stream_->route(identity) && stream_->route(daemon) &&
                  stream_->route(version) && stream_->route(writer) && stream_->endofrecord(TRUE);
    }
};

// Two requests on one connection, each answered: the second is awaited with the locks given up.
class TwoRoundsCommand : public InboundTransAction {
  public:
    TwoRoundsCommand(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++g_handled;
        for (int round = 0; round < 2; ++round) {
            int n = 0;
            stream_->decode();
            if (round > 0 && stream_->awaitRecord() < 0) {
                status_ = 0;
                return;
            }
            status_ = stream_->route(n) && stream_->skiprecord();
            if (!status_) return;
            stream_->encode();
            ++n;
            status_ = stream_->route(n) && stream_->endofrecord(TRUE);
            if (!status_) return;
        }
    }
};

// An answer larger than the socket takes at once, written under the control lock.
class BigAnswerCommand : public InboundTransAction {
  public:
    BigAnswerCommand(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++g_handled;
        int bytes = 0;
        stream_->decode();
        status_ = stream_->route(bytes) && stream_->skiprecord() && bytes >= 0 && bytes <= (64 << 20);
        if (!status_) return;
        const std::vector<char> zeros(static_cast<size_t>(bytes));
        datum answer(zeros.data(), bytes);
        stream_->encode();
        status_ = stream_->route(answer) && stream_->endofrecord(TRUE);
    }
};

// What the daemon's machine registry holds, for the tests that show what connections change in it.
class RegistryCommand : public InboundTransAction {
public:
    RegistryCommand(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        string name;
        stream_->decode();
        status_ = stream_->route(name) && stream_->skiprecord();
        if (!status_) return;
        int count = Machine::machineCount();
        int version = kNoRecord;
        int connections = kNoRecord;
        if (Machine* m = Machine::find_machine(name.c_str())) {
            version = m->getLastKnownVersion();
            connections = m->transactionCounter().getData(TransActionCounter::kTotalConnections);
            m->rel_ref("RegistryCommand");
        }
        stream_->encode();
        status_ = stream_->route(count) && stream_->route(version) && stream_->route(connections) &&
                  stream_->endofrecord(TRUE);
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
        commandTable()->set(kSideEchoCode, "SideEcho", CommandDriver<SideEchoCommand>::run);
        commandTable()->set(kWhoAmICode, "WhoAmI", CommandDriver<WhoAmICommand>::run);
        commandTable()->set(kRegistryCode, "Registry", CommandDriver<RegistryCommand>::run);
        commandTable()->set(kTwoRoundsCode, "TwoRounds", CommandDriver<TwoRoundsCommand>::run);
        commandTable()->set(kBigAnswerCode, "BigAnswer", CommandDriver<BigAnswerCommand>::run);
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
    string writer;  // the machine whose own state the connection's stream may carry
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

    bool sendHeader(int code, const char* host, const string& credential, int version = kProtocolVersion) {
        ConnectionHeader h;
        h.command = code;
        h.version = version;
        h.host = host;
        h.credential.assign(credential.data(), credential.length());
        return h.encode(*stream_) == 1;
    }
    bool sendEcho(int n, const char* text) {
        stream_->encode();
        string t(text);
        return stream_->route(n) && stream_->route(t) && stream_->endofrecord(TRUE);
    }
    bool sendInt(int n) {
        stream_->encode();
        return stream_->route(n) && stream_->endofrecord(TRUE);
    }
    bool readInt(int* n) {
        stream_->decode();
        return stream_->route(*n) && stream_->skiprecord();
    }
    bool readEcho(int* n, string* text) {
        stream_->decode();
        return stream_->route(*n) && stream_->route(*text) && stream_->skiprecord();
    }
    // The registry's answer for name: records, the machine's version and connections (kNoRecord: none).
    bool askRegistry(const char* name, int* count, int* version, int* connections) {
        stream_->encode();
        string n(name);
        if (!stream_->route(n) || !stream_->endofrecord(TRUE)) return false;
        stream_->decode();
        return stream_->route(*count) && stream_->route(*version) && stream_->route(*connections);
    }
    bool readWhoAmI(WhoAmI* w) {
        stream_->decode();
        return stream_->route(w->user) && stream_->route(w->identity) && stream_->route(w->daemon) &&
               stream_->route(w->version) && stream_->route(w->writer);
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

// Writes a daemon's files into dir: Oxbar.cfg naming the running user as the Oxbar user, oxbar.config with
// the keywords given and the administration file oxbar.admin with a machine stanza of each name.
inline void write_daemon_config(const std::string& dir, const std::string& keywords,
                                const std::vector<std::string>& machines) {
    OxPasswd pw;
    std::string user = getpwuid_ox(::getuid(), &pw) == 0 ? std::string(pw.name.c_str()) : "root";
    std::ofstream(dir + "/Oxbar.cfg") << "OxbarUserid = " << user << "\nOxbarGroupid = " << user
                                      << "\nOxbarConfig = oxbar.config\n";
    std::ofstream(dir + "/oxbar.config") << "ADMIN_FILE = " << dir << "/oxbar.admin\n" << keywords;
    std::ofstream admin(dir + "/oxbar.admin");
    for (const std::string& m : machines) admin << m << ": type = machine\n";
}

// The munged socket with links resolved: the path another user can reach when the test's own path runs
// through a private folder.
inline std::string reachable_socket(const char* path) {
    char real[PATH_MAX];
    return ::realpath(path, real) ? std::string(real) : std::string(path);
}

// A credential from the munge command run as uid (so that munged vouches for that user). Empty on failure.
inline string credential_as(uid_t uid, const char* socketPath, const string& payload) {
    const std::string reachable = reachable_socket(socketPath);
    const char* socket = reachable.c_str();
    int out[2];
    if (::pipe(out) != 0) return string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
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

// Runs body in a child process as the user uid (group gid, no supplementary groups) and answers its exit
// status (body's result), or -1 when the child could not become that user or did not end normally. The
// child ends with _exit, so it runs no exit handlers of the test process.
inline int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::_exit(body());
    }
    if (pid < 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) == 126) return -1;
    return WEXITSTATUS(st);
}

}  // namespace testnet
