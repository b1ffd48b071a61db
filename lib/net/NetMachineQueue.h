// The queues that run a machine's orders: one thread per queue delivering over TCP or a local socket, and the
// local queue that runs its transactions inside the process.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "machine/MachineQueue.h"

class Event;
class OxMachine;
class OxStream;
class Socket;

// Shared by both kinds: the order list, the thread and its stop.
class ThreadedMachineQueue : public MachineQueue {
public:
    ~ThreadedMachineQueue() override;

    int enqueue(OutboundTransAction* t) override;
    int drain() override;
    void purged(OutboundTransAction* t) override;
    int pending() const override;
    bool onOwnThread() const override { return thread_.get_id() == std::this_thread::get_id(); }

    // Called on the queue's thread after every attempt with whether it delivered; set before the first order.
    void setAttemptObserver(std::function<void(bool delivered)> fn) { observer_ = std::move(fn); }
    // Stops the thread: orders still queued are dropped (purged and dequeued). Later enqueues are refused.
    void stop() override;
    // Attempts made and failed so far, and back-off waits begun (for tests and statistics).
    int attempts() const;
    int failures() const;
    int retryWaits() const;
    // Blocks until at least n back-off waits have begun or, failing that, realTimeoutMs of real time has
    // passed; answers whether they had. Lets a test advance a fake clock only once the queue waits on it.
    bool waitForRetryWaits(int n, int realTimeoutMs) const;
    // Blocks until the queue holds no order and every order that left has been dequeued (or realTimeoutMs
    // has passed); answers whether it is empty.
    bool waitUntilEmpty(int realTimeoutMs) const;

protected:
    ThreadedMachineQueue(const char* name, Machine* machine);
    // One attempt to run t; true when it succeeded.
    virtual bool attempt(OutboundTransAction* t) = 0;
    // Whether a failed order is retried, and after how long: asks t->reInit(failures); -1 to drop it, else
    // min(2^failures, 60) seconds.
    virtual int retryDelayMs(OutboundTransAction* t, int failures);

private:
    void run();
    // Removes t from the list, calls dequeued and releases the queue's reference.
    void finish(OutboundTransAction* t);
    // Waits delayMs of the platform clock; false when the queue is stopping.
    bool waitRetry(int delayMs, OutboundTransAction* t);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<OutboundTransAction*> orders_;
    OutboundTransAction* current_ = nullptr;  // the order being sent or waiting to be retried
    Event* current_wait_ = nullptr;          // the back-off wait in progress
    bool stopping_ = false;
    int attempts_ = 0;
    int failures_ = 0;
    int retry_waits_ = 0;
    int leaving_ = 0;  // orders taken off the list whose dequeued has not returned yet
    std::thread thread_;
    std::function<void(bool)> observer_;
};

// Delivers its orders to a daemon over TCP (host and port, with a MUNGE credential) or over a local socket
// (with an empty credential). Each order gets its own connection: header, then do_command, without the
// process-wide control lock. After a failed attempt the order's reInit(n) decides: 1 retries after
// min(2^n, 60) seconds of the platform clock, 0 drops it. Orders go out one at a time, in queue order.
class StreamMachineQueue : public ThreadedMachineQueue {
public:
    StreamMachineQueue(const char* name, Machine* machine, const char* host, int port);
    StreamMachineQueue(const char* name, Machine* machine, const char* unixPath);
    ~StreamMachineQueue() override;

    // Back-off before retry n (1, 2, ...): min(2^n, 60) seconds, in milliseconds.
    static int retryBackoffMs(int failures);

    // Who the headers name as the sender, which munged makes the credentials and the time-outs; taken from
    // the process's network configuration when the queue is built.
    void setSenderName(const char* host) { sender_ = host; }
    void setMungeSocket(const char* path) { munge_socket_ = path; }
    void setTimeouts(int connectMs, int readMs) {
        connect_timeout_ms_ = connectMs;
        read_timeout_ms_ = readMs;
    }
    // "host port n" or "unix socket path".
    const string& target() const { return target_; }

protected:
    bool attempt(OutboundTransAction* t) override;

private:
    void takeProcessSettings();

    string host_;
    int port_ = 0;
    string unix_path_;
    string target_;
    string sender_;
    string munge_socket_;
    int connect_timeout_ms_ = 30000;
    int read_timeout_ms_ = 60000;
};

// Delivers its orders as datagrams to a master's datagram port: the connection header (with a MUNGE
// credential) and the order's records in one datagram. Nothing is answered and nothing is resent: the
// order's reInit decides as for a stream order, but a datagram that left counts as delivered.
class DgramMachineQueue : public ThreadedMachineQueue {
public:
    DgramMachineQueue(const char* name, Machine* machine, const char* host, int port);
    ~DgramMachineQueue() override;
    static constexpr size_t kMaxDatagramBytes = 65000;

protected:
    bool attempt(OutboundTransAction* t) override;

private:
    string host_;
    int port_;
    string sender_;
    string munge_socket_;
};

// Runs its transactions in-process on its own thread: each runs through reExecute (so it takes or gives up
// the process-wide control lock as its class says) on no peer stream.
class LocalMachineQueue : public ThreadedMachineQueue {
public:
    LocalMachineQueue(const char* name, Machine* machine);
    ~LocalMachineQueue() override;

protected:
    bool attempt(OutboundTransAction* t) override;
};

// A queue that carries nothing: every order is refused (purged, answer -1) with one log line.
class RefusingMachineQueue : public MachineQueue {
public:
    RefusingMachineQueue(const char* name, Machine* machine, const char* why);

    int enqueue(OutboundTransAction* t) override;
    int drain() override { return 0; }
    void purged(OutboundTransAction*) override {}
    int pending() const override { return 0; }

private:
    string why_;
};

// Local socket names in COMM of the daemons the stream queues reach.
inline constexpr const char* kScheddUnixStreamFileName = "Oxbar_schedd_stream";
inline constexpr const char* kStartdUnixStreamFileName = "Oxbar_startd_stream";
inline constexpr const char* kMasterUnixStreamFileName = "Oxbar_master_stream";
// The local sockets of the resource and region managers.
inline constexpr const char* kResdUnixStreamFileName = "Oxbar_resd_stream";
inline constexpr const char* kRegMgrUnixStreamFileName = "Oxbar_regmgr_stream";

// The network layer's queue maker, which NetProcess installs for every daemon. The local queue runs in
// this process; the schedd, startd and master queues reach their daemon over its local socket in COMM when
// the machine is this host (and COMM is set), else over TCP at the machine's endpoint for the daemon
// (machine_endpoint); the datagram master queue sends to the master's datagram endpoint.
MachineQueue* make_machine_queue(OxMachine& machine, MachineQueueKind kind);
// The same for a machine by name, apart from its record's queues: the caller owns the queue. record (may be
// null) is the machine's registry record, whose counters and protocol version the queue uses.
MachineQueue* make_machine_queue(const string& machineName, Machine* record, MachineQueueKind kind);
