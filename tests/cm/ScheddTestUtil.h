// Test helpers of the schedd state and the daemon-level orders: a queue that keeps what it is given, a
// bounded wait, and a loopback listener that plays a daemon.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "machine/MachineQueue.h"
#include "net/TransAction.h"

// Keeps its orders (with the queue's reference) instead of sending them.
class RecordingQueue : public MachineQueue {
public:
    explicit RecordingQueue(Machine* m) : MachineQueue("recording queue", m) {}
    ~RecordingQueue() override { clear(); }

    int enqueue(OutboundTransAction* t) override {
        t->get_ref("MachineQueue");
        t->enqueued(this);
        orders.push_back(t);
        return 0;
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
