// The manager notices a master sends to other machines' masters. A master forwards a notice to every
// machine of its cluster: through each machine's own master queue that was one queue, one thread and one
// connection per machine at once, and a large machine list took every thread and descriptor the master
// had. The fan-out takes the notices at once and sends them from a thread of its own, at most kInFlight
// on their way at a time and one at a time to any one master (in the order given), each over a stream
// queue made for it on first use and destroyed once the notice has left it; the machines' registry records
// and their own queues are neither made nor used.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "machine/MachineQueue.h"
#include "net/TransAction.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class NoticeFanout;

// An order the fan-out sends: it tells the fan-out when it has left its queue.
class FanoutOrder : public OutboundTransAction {
public:
    using OutboundTransAction::OutboundTransAction;
    void dequeued() override;

private:
    friend class NoticeFanout;
    std::function<void()> left_;
};

// Locks: "notice fan-out" (a leaf) guards the list of notices to send and the ones on their way; no queue is
// made, used or destroyed under it. The fan-out's event is waited for without it.
class NoticeFanout {
public:
    // Notices on their way at once: each holds a queue thread and, while it is sent, a connection and a
    // credential's socket.
    static constexpr int kInFlight = 64;

    // Builds the queue that carries one notice to host's master (the caller of send is not waited for);
    // null when none can be had (the notice is dropped).
    using QueueMaker = std::function<std::unique_ptr<MachineQueue>(const string& host)>;

    explicit NoticeFanout(QueueMaker maker);
    // As stop.
    ~NoticeFanout();
    NoticeFanout(const NoticeFanout&) = delete;
    NoticeFanout& operator=(const NoticeFanout&) = delete;

    // Hands the order (reference count 0; the fan-out takes it over) to host's master. Returns at once.
    void send(const string& host, FanoutOrder* order);
    // Drops the notices not yet on their way (the ending master sends no more); those on their way go on.
    void dropPending();
    // Drops what is not on its way, stops the queues of the others (their notices are dropped) and ends the
    // thread. Later sends are dropped.
    void stop();

    // Notices handed over that have not left yet, and the most that were on their way at once (tests).
    int outstanding();
    int mostInFlight();

private:
    struct Slot {
        string host;
        std::unique_ptr<MachineQueue> queue;
        bool done = false;
    };
    struct Pending {
        string host;
        FanoutOrder* order;
    };

    void run();
    // Sends one notice: its queue is made and the order handed to it, outside the lock.
    void start(Pending next, Slot* slot);
    void left(Slot* slot);
    static void drop(FanoutOrder* order);

    QueueMaker maker_;
    Semaphore lock_{"notice fan-out", kRankLeaf};
    Event wake_{"notice fan-out wake"};
    std::deque<Pending> pending_;         // under lock_
    std::vector<std::unique_ptr<Slot>> slots_;  // on their way or done, not yet destroyed; under lock_
    int most_ = 0;                        // under lock_
    bool stopping_ = false;               // under lock_
    std::thread thread_;                  // started by the first send
};
