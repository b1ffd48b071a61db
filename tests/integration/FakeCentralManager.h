// The test playing the central manager towards real peer daemons: a collector port that keeps every report
// it receives (and answers as the central manager does), and a client that gives the peers orders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "integration/NegotiatorProcess.h"
#include "job/Element.h"
#include "machine/OxMachine.h"
#include "net/AllCommands.h"

// One report as it arrived: its header and the opaque buffer (empty for reports without a record).
struct ReceivedReport {
    int code = -1;
    std::string host;
    std::string credentialUser;  // who munged says made the credential
    std::vector<char> record;
};

// A loopback TCP listener on a port of the system's choice whose thread serves one connection at a time
// (serve, then the connection is closed). A subclass calls start() at the end of its constructor and
// stop() first in its destructor, so that the thread never runs serve on a half-built or dying object.
class LoopbackServer {
public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    bool listening() const { return fd_ >= 0; }
    int port() const { return port_; }

protected:
    LoopbackServer() : fd_(listen_tcp(0)) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
    virtual ~LoopbackServer() {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }
    void start() {
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    virtual void serve(int fd) = 0;

private:
    void run() {
        while (!stop_) {
            int c = accept_within(fd_, 100);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class FakeCollector : public LoopbackServer {
public:
    // Listens on a port of the system's choice (port()).
    FakeCollector() { start(); }
    ~FakeCollector() override { stop(); }

    // Reports of code (from host, when given) received so far.
    std::vector<ReceivedReport> reports(int code, const std::string& host = "") {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<ReceivedReport> out;
        for (const auto& r : reports_)
            if (r.code == code && (host.empty() || r.host == host)) out.push_back(r);
        return out;
    }
    std::vector<int> codes() {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<int> out;
        for (const auto& r : reports_) out.push_back(r.code);
        return out;
    }
    // Waits until n reports of code have arrived.
    bool waitFor(int code, int n = 1, int timeoutMs = 20000, const std::string& host = "") {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            int k = 0;
            for (const auto& r : reports_) k += r.code == code && (host.empty() || r.host == host);
            return k >= n;
        });
    }

private:
    void serve(int fd) override {
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (h.decode(s, &why) != 1) return;
        ReceivedReport r;
        r.code = h.command;
        r.host = h.host.c_str();
        uid_t uid = 0;
        gid_t gid = 0;
        string payload, err;
        std::string cred(h.credential.dptr ? h.credential.dptr : "", h.credential.dsize);
        if (munge_decode_credential(munge_socket().c_str(), cred.c_str(), &uid, &gid, &payload, &err) == 0) {
            passwd pw{};
            passwd* found = nullptr;
            char buf[4096];
            r.credentialUser = ::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found ? pw.pw_name
                                                                                            : std::to_string(uid);
        }
        const bool with_record = r.code == SCHEDD_INFO || r.code == STARTD_INFO || r.code == SEND_ALL_ADAPTERS;
        if (with_record) {
            datum d;
            if (!s.route(d)) return;
            r.record.assign(d.dptr, d.dptr + d.dsize);
        }
        if (!s.skiprecord()) return;
        s.encode();
        if (r.code == SCHEDD_INFO) {
            int interval = 0;
            s.route(interval);
            s.endofrecord(TRUE);
        } else if (r.code == SEND_ALL_ADAPTERS) {
            for (int code : {17038, 17080}) {
                s.route(code);
                Element* e = Element::allocate_int(code == 17038 ? 1 : 0);
                Element* const& ref = e;
                s.route(ref);
                Element::discard(e);
            }
            int end = 4001;
            s.route(end);
            s.endofrecord(TRUE);
        }
        std::lock_guard<std::mutex> l(mutex_);
        reports_.push_back(std::move(r));
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ReceivedReport> reports_;
};

// The elements of a report's inner record, decoded in order (the caller discards them).
inline std::vector<Element*> decode_record(const std::vector<char>& bytes) {
    std::vector<Element*> out;
    OxMemoryStream r(bytes.data(), bytes.size());
    for (;;) {
        Element* e = nullptr;
        if (!r.route(e)) break;
        out.push_back(e);
    }
    return out;
}

// An order's connection to a peer daemon on 127.0.0.1:port: the header (with a credential of this user, or
// made by the user uid) and the empty request record; then the test reads the answer on stream().
class OrderClient {
public:
    OrderClient(int port, int code, const std::string& host, uid_t asUser = ::getuid())
        : fd_(connect_tcp(port)) {
        if (fd_ < 0) return;
        stream_ = std::make_unique<OxStream>(std::make_unique<FdDescriptor>(fd_, false), XDR_ENCODE);
        ConnectionHeader h;
        h.command = code;
        h.host = host.c_str();
        string cred = credential(asUser, credential_payload(code, h.host));
        h.credential.assign(cred.data(), cred.length());
        ok_ = !cred.empty() && h.encode(*stream_) == 1;
    }
    ~OrderClient() {
        stream_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    OxStream& stream() { return *stream_; }
    // Ends the request record (flushed).
    bool endRecord() { return stream_->endofrecord(TRUE) == 1; }
    // Sends the empty request record and closes the write side (orders without an answer).
    bool sendEmpty() {
        bool rc = endRecord();
        ::shutdown(fd_, SHUT_WR);
        return rc;
    }
    // True when the daemon closes the connection within timeoutMs.
    bool closedByPeer(int timeoutMs = 20000) { return closed_by_peer(fd_, timeoutMs); }

    // A credential for payload that munged makes for the user uid (empty on failure).
    static string credential(uid_t uid, const string& payload) {
        std::string socket = munge_socket();
        char real[PATH_MAX];
        if (::realpath(socket.c_str(), real)) socket = real;
        if (uid == ::getuid()) {
            string cred, err;
            if (munge_encode_credential(socket.c_str(), payload, &cred, &err) != 0) return string();
            return cred;
        }
        // munged vouches for the user that runs the munge command.
        int out[2];
        if (::pipe(out) != 0) return string();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            ::execl("/usr/bin/munge", "munge", "-S", socket.c_str(), "-s", payload.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return string();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return string(text.c_str());
    }

private:
    int fd_ = -1;
    std::unique_ptr<OxStream> stream_;
    bool ok_ = false;
};
