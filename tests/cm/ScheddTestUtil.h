// Test helpers of the schedd state and the daemon-level orders: a queue that keeps what it is given, a
// bounded wait, and a loopback listener that plays a daemon.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "machine/MachineQueue.h"
#include "net/TransAction.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

// Keeps its orders (with the queue's reference) instead of sending them.
class RecordingQueue : public MachineQueue {
public:
    explicit RecordingQueue(Machine* m) : MachineQueue("recording queue", m) {}
    ~RecordingQueue() override { clear(); }

    int enqueue(OutboundTransAction* t) override {
        if (refuse != 0) return refuse;  // a queue that takes nothing: the caller ends the order
        t->get_ref("MachineQueue");
        t->enqueued(this);
        lock_.p();
        orders.push_back(t);
        lock_.v();
        return 0;
    }
    // For a test that reads the orders while a handler on another thread queues them.
    size_t count() {
        lock_.p();
        const size_t n = orders.size();
        lock_.v();
        return n;
    }
    OutboundTransAction* at(size_t i) {
        lock_.p();
        OutboundTransAction* t = orders[i];
        lock_.v();
        return t;
    }
    int drain() override { return 0; }
    void purged(OutboundTransAction*) override {}
    int pending() const override { return static_cast<int>(orders.size()); }

    std::vector<int> codes() const {
        std::vector<int> out;
        for (OutboundTransAction* t : orders) out.push_back(t->command());
        return out;
    }
    void clear() {
        for (OutboundTransAction* t : orders) {
            t->dequeued();
            t->rel_ref("MachineQueue");
        }
        orders.clear();
    }

    std::vector<OutboundTransAction*> orders;
    int refuse = 0;  // set before the queue is used
    Semaphore lock_{"recording queue", kRankLeaf};
};

// Polls cond until it holds or realTimeoutMs of real time passed; answers whether it held.
inline bool wait_for(const std::function<bool()>& cond, int realTimeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

#include <atomic>
#include <memory>
#include <mutex>

#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

// A daemon on a loopback port: reads each connection's header, then plays its part of the order on the
// stream (the role answers what the connection's outcome should be; it may simply return to close it).
class PeerListener {
public:
    using Role = std::function<void(int connection, int code, OxStream& s)>;

    explicit PeerListener(Role role) : role_(std::move(role)) {
        string err;
        listen_.reset(Socket::listenTcp(0, 8, &err));
        if (!listen_) return;
        port_ = listen_->boundPort();
        thread_ = std::thread([this] { run(); });
    }
    ~PeerListener() {
        if (listen_) listen_->shutdownListening();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // Connections whose part is played out; what the role wrote is visible once they are counted.
    int connections() const { return connections_.load(); }
    std::vector<int> codes() const {
        std::lock_guard<std::mutex> l(mutex_);
        return codes_;
    }

private:
    void run() {
        for (;;) {
            std::unique_ptr<Socket> c(listen_->accept());
            if (!c) return;
            c->setTimeouts(10000, 10000);
            const int n = connections_.load();
            {
                OxStream s(std::make_unique<FdDescriptor>(c->fd(), false), XDR_DECODE);
                ConnectionHeader h;
                string why;
                if (h.decode(s, &why)) {
                    {
                        std::lock_guard<std::mutex> l(mutex_);
                        codes_.push_back(h.command);
                    }
                    role_(n, h.command, s);
                }
            }
            c.reset();
            connections_.fetch_add(1);
        }
    }

    Role role_;
    std::unique_ptr<Socket> listen_;
    int port_ = -1;
    std::thread thread_;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<int> codes_;
};
