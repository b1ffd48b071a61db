// The fan-out of the manager notices to other machines' masters.
#include "master/NoticeFanout.h"

#include <system_error>
#include <utility>

#include "log/Log.h"
#include "net/AllCommands.h"

void FanoutOrder::dequeued() {
    if (left_) left_();
}

NoticeFanout::NoticeFanout(QueueMaker maker) : maker_(std::move(maker)) {}

NoticeFanout::~NoticeFanout() { stop(); }

void NoticeFanout::drop(FanoutOrder* order) {
    order->get_ref("NoticeFanout");
    order->purge();
    order->rel_ref("NoticeFanout");
}

void NoticeFanout::send(const string& host, FanoutOrder* order) {
    if (!order) return;
    lock_.p();
    bool refused = stopping_;
    if (!refused && !thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            dprintfx(1, "%s: Cannot start the thread of the notices to other masters: %s\n", "Oxbar_master", e.what());
            refused = true;
        }
    }
    if (!refused) pending_.push_back({host, order});
    lock_.v();
    if (refused) {
        dprintfx(1, "%s: %s to %s is not sent.\n", "Oxbar_master", transaction_name(order->command()), host.c_str());
        drop(order);
        return;
    }
    wake_.post_ready();
}

void NoticeFanout::run() {
    for (;;) {
        // Armed before the state is read: whatever changes it afterwards posts again.
        wake_.lock().p();
        wake_.clear();
        wake_.lock().v();
        std::vector<std::unique_ptr<Slot>> finished;
        Pending next{};
        Slot* slot = nullptr;
        lock_.p();
        for (auto it = slots_.begin(); it != slots_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
        const bool stopping = stopping_;
        if (!stopping && static_cast<int>(slots_.size()) < kInFlight) {
            // The first notice whose master has none on its way: one master hears its notices in order.
            auto busy = [this](const string& host) {
                for (const auto& s : slots_)
                    if (s->host == host) return true;
                return false;
            };
            auto it = pending_.begin();
            while (it != pending_.end() && busy(it->host)) ++it;
            if (it != pending_.end()) {
                next = std::move(*it);
                pending_.erase(it);
                slots_.push_back(std::make_unique<Slot>());
                slot = slots_.back().get();
                slot->host = next.host;
                if (static_cast<int>(slots_.size()) > most_) most_ = static_cast<int>(slots_.size());
            }
        }
        lock_.v();
        // A finished queue's thread is joined here, outside the lock: its notice has left it.
        for (auto& f : finished) f->queue.reset();
        finished.clear();
        if (stopping) return;
        if (slot) {
            start(std::move(next), slot);
            continue;
        }
        wake_.wait();
    }
}

void NoticeFanout::start(Pending next, Slot* slot) {
    // Only this thread (and stop, once it has joined this thread) touches a slot's queue.
    std::unique_ptr<MachineQueue> q = maker_ ? maker_(next.host) : nullptr;
    if (!q) {
        dprintfx(1, "%s: %s to %s is not sent: no queue reaches that master.\n", "Oxbar_master",
                 transaction_name(next.order->command()), next.host.c_str());
        drop(next.order);
        left(slot);
        return;
    }
    next.order->left_ = [this, slot] { left(slot); };
    slot->queue = std::move(q);
    // A queue that refuses drops the order, with or without its dequeued.
    if (slot->queue->enqueue(next.order) != 0) left(slot);
}

void NoticeFanout::left(Slot* slot) {
    lock_.p();
    slot->done = true;
    lock_.v();
    wake_.post_ready();
}

void NoticeFanout::dropPending() {
    std::deque<Pending> gone;
    lock_.p();
    gone.swap(pending_);
    lock_.v();
    for (Pending& p : gone) drop(p.order);
}

void NoticeFanout::stop() {
    std::deque<Pending> gone;
    lock_.p();
    stopping_ = true;
    gone.swap(pending_);
    lock_.v();
    wake_.post_ready();
    for (Pending& p : gone) drop(p.order);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::vector<std::unique_ptr<Slot>> rest;
    lock_.p();
    rest.swap(slots_);
    lock_.v();
    // Each stopped queue drops its notice, which reports to its slot: the slot outlives its queue.
    for (auto& s : rest) s->queue.reset();
}

int NoticeFanout::outstanding() {
    lock_.p();
    int n = static_cast<int>(pending_.size());
    for (const auto& s : slots_)
        if (!s->done) ++n;
    lock_.v();
    return n;
}

int NoticeFanout::mostInFlight() {
    lock_.p();
    const int n = most_;
    lock_.v();
    return n;
}
