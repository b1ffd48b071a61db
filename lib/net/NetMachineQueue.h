// The queues that run a machine's orders: one thread per queue delivering over TCP or a local socket, and the
// local queue that runs its transactions inside the process.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "machine/MachineQueue.h"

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

    // Stops the thread: orders still queued are dropped (purged and dequeued). Later enqueues are refused.
    void stop();
    // Attempts made and failed so far (for tests and statistics).
    int attempts() const;
    int failures() const;

protected:
    ThreadedMachineQueue(const char* name, Machine* machine);
    // One attempt to run t; true when it succeeded.
    virtual bool attempt(OutboundTransAction* t) = 0;
    // Whether a failed order is retried, and after how long: asks t->reInit(failures); -1 to drop it.
    virtual int retryDelayMs(OutboundTransAction* t, int failures);
    void startThread();

private:
    void run();
    // Removes t from the list, calls dequeued and releases the queue's reference.
    void finish(OutboundTransAction* t);
    bool waitRetry(int delayMs, OutboundTransAction* t);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<OutboundTransAction*> orders_;
    bool stopping_ = false;
    bool started_ = false;
    int attempts_ = 0;
    int failures_ = 0;
    std::thread thread_;
};

// Delivers its orders to a daemon over TCP (host and port, with a MUNGE credential) or over a local socket
// (with an empty credential). Each order gets its own connection: header, then do_command. After a failed
// attempt the order's reInit(n) decides: 1 retries after min(2^n, 60) seconds by the platform clock, 0 drops it.
class StreamMachineQueue : public ThreadedMachineQueue {
public:
    StreamMachineQueue(const char* name, Machine* machine, const char* host, int port);
    StreamMachineQueue(const char* name, Machine* machine, const char* unixPath);
    ~StreamMachineQueue() override;

    // Back-off before retry n (1, 2, ...): min(2^n, 60) seconds, in milliseconds.
    static int retryBackoffMs(int failures);

protected:
    bool attempt(OutboundTransAction* t) override;
    int retryDelayMs(OutboundTransAction* t, int failures) override;

private:
    // An open connection with the header written, or null (logged).
    Socket* connect(OutboundTransAction* t, string* why);

    string host_;
    int port_ = 0;
    string unix_path_;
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
