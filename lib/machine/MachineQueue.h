// The queue interface through which a machine's orders reach its daemons; the network layer runs the queues.
#pragma once

#include "util/String.h"

class Machine;
class OutboundTransAction;

// The queues of a machine's orders: to its schedd, to its startd, to its master over a stream or a datagram,
// and the local queue that runs transactions inside this process.
enum MachineQueueKind : int {
    kScheddQueue = 0,
    kStartdQueue = 1,
    kStreamMasterQueue = 2,
    kDgramMasterQueue = 3,
    kLocalQueue = 4,
    kMachineQueueKinds = 5,
};

// "schedd", "startd", "master", "master datagram", "local".
const char* machine_queue_kind_name(MachineQueueKind kind);

// A queue of outbound transactions with its own thread. The queue owns what it is given: enqueue takes the
// queue's reference and calls the order's enqueued(); when the order leaves (sent, dropped or purged) the
// queue calls its dequeued() and releases that reference.
class MachineQueue {
public:
    MachineQueue(const char* name, Machine* machine);
    virtual ~MachineQueue();
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // 0 when the order was queued. A queue that no longer accepts orders answers -1; the order is then purged
    // and the caller's pointer must not be used again unless it holds a reference of its own.
    virtual int enqueue(OutboundTransAction* t) = 0;
    // Drops every order still queued (each is purged and dequeued). Answers how many were dropped.
    virtual int drain() = 0;
    // An order of this queue was purged: the queue drops it without sending it again.
    virtual void purged(OutboundTransAction* t) = 0;
    // Orders waiting, the one being sent included.
    virtual int pending() const = 0;
    // Whether the calling thread is the queue's own (a queue is never destroyed from there).
    virtual bool onOwnThread() const { return false; }
    // Ends the queue's thread (joined) and drops the orders still queued; later orders are refused. A queue
    // without a thread of its own has nothing to end.
    virtual void stop() {}

    // The queue's own name ("schedd queue of node7"), shown in retry messages.
    const string& name() const { return name_; }
    // The target machine (whose name orders show as "schedd on %s"); may be null.
    Machine* machine() const { return machine_; }
    // The target machine's name, or the queue's name when it has none.
    const char* machineName() const;

private:
    string name_;
    Machine* machine_;
};
