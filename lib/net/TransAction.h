// Transaction bases: the reference-counted TransAction with its re-execution step, the inbound base that a
// command-table handler derives from, and the outbound base of the orders a process sends through its queues.
#pragma once

#include <atomic>

#include "util/RefCounted.h"
#include "util/String.h"

class Element;
class Machine;
class MachineQueue;
class OxStream;

// One conversation with a peer. Reference counted: the count starts at 0, whoever keeps the transaction takes a
// reference (get_ref) and gives it back (rel_ref); the last release deletes it, a release below 0 aborts.
class TransAction : public RefCounted {
public:
    ~TransAction() override;

    virtual int enableRoute(Element*) { return 1; }
    // The peer's protocol version: the stream's when known, else the peer machine's last known one; -1 when
    // neither is known.
    virtual int remoteVersion();
    // Takes the process-wide control lock before the work (Thread::gainControl); classes that run without it
    // override this with Thread::loseControl.
    virtual void set_thread_control();
    virtual void* specificationVector() { return nullptr; }
    int display_ref() const { return ref_count(); }
    // What the records of this transaction are for (read by the encoders).
    virtual int routeFlag() = 0;
    // The transaction's work: reads and writes its records on stream() and stores the result of its stream
    // operations in the status (0: failed).
    virtual void do_command() = 0;
    virtual void log_trans_start() {}
    virtual void log_trans_end() {}

    // One run: set_thread_control, log_trans_start, do_command, log_trans_end. Answers 0 when the work asked to
    // be run again (requestReExecute), else 1; callers loop while it answers 0.
    int reExecute();

    // The process-wide control lock, as the drivers and queue threads take and give it up.
    static void gainControl();
    static void loseControl();

    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }
    OxStream* stream() const { return stream_; }
    Machine* machine() const { return machine_; }
    void* argument() const { return argument_; }
    void setArgument(void* arg) { argument_ = arg; }
    // Times reExecute has run the work.
    int executions() const { return executions_; }

protected:
    TransAction(OxStream* stream, Machine* machine);
    const char* ref_name() const override { return "TransAction"; }
    // From do_command: run the work once more before the transaction ends.
    void requestReExecute() { done_ = 0; }

    int status_ = 1;
    OxStream* stream_;
    Machine* machine_;
    void* argument_ = nullptr;

private:
    int done_ = 1;
    int executions_ = 0;
};

// A request served by a command-table handler on an accepted connection. The stream and the peer machine
// belong to the connection; the transaction only uses them.
class InboundTransAction : public TransAction {
public:
    InboundTransAction(OxStream& stream, Machine* machine);
    ~InboundTransAction() override;

    // 0 lets the handler run.
    virtual int commandFilter() { return 0; }
    virtual int validateFailure() {
        status_ = 1;
        return 1;
    }
    // What the peer sends before the handler works, read whole with no lock held: by default the request's
    // first record (a peer that ended its side leaves the handler to fail on what came). 0 when it did not
    // come (a time-out, an error): the handler is not run. A transaction whose daemon speaks first answers 1
    // at once.
    virtual int receiveRequest();
    // The route flag word of the connection's stream.
    int routeFlag() override;

    // Writes value as one XDR int and ends the record, flushed. Answers the encoding result when it is below 1,
    // else the end-of-record result.
    int send_ack(int value);
    // True when the authenticated peer may give daemon orders (root or the Oxbar user). Handlers of daemon
    // reports and orders refuse the others.
    bool peerIsDaemon() const;

    // Logs that a command filter kept a handler from running (catalogue set 28, number 1).
    static void logFilterRefused();

    // One run on a served connection (the command driver's): receiveRequest, then reExecute until the work is
    // done, holding the configuration lock for read and keeping what the handler writes from waiting for the
    // peer; the control lock and the configuration lock are given up before what was kept is sent. A handler
    // that reads a further record of its peer awaits it first (OxStream::awaitRecord) where it holds no other
    // lock: its two are given up for the wait. False when the request did not come.
    bool runOnConnection();
};

// An order sent by a queue thread (MachineQueue). The queue connects, writes the connection header with the
// command code, sets the status to 1 and the stream to encoding and calls do_command; after a failed attempt
// (no connection, or status 0) it asks reInit whether to try again.
class OutboundTransAction : public TransAction {
public:
    // socketType: 1 stream, 2 datagram.
    OutboundTransAction(int command, int socketType);
    ~OutboundTransAction() override;

    int command() const { return command_; }
    int socketType() const { return socket_type_; }
    // The command code in bits 0-23, the second route nibble in bits 24-27, the high route nibble above.
    int routeFlag() override;
    void setHighRouteNibble(int n) { high_nibble_ = n; }
    void setSecondRouteNibble(int n) { second_nibble_ = n; }

    // One attempt on an open stream: the stream is set to encoding, the status to 1, then do_command runs
    // (without the process-wide control lock). Answers the status.
    virtual int executeCommand(OxStream* stream);
    // The queue took the order (and a reference on it). Answers 0.
    virtual int enqueued(MachineQueue* queue);
    // The order left its queue; the queue releases its reference right after.
    virtual void dequeued();
    // The order must not be sent (again): its queue drops it.
    virtual void purge();
    virtual void cancel() {}
    // After a failed attempt: 1 tries again (after the queue's back-off), 0 gives the order up. failures is
    // the number of failed attempts so far.
    virtual int reInit(int) { return 1; }

    // Reads a one-integer answer: the stream switches to decoding, reads one XDR int into ack and, when that
    // succeeded, skips to the end of the record and answers the skip result; otherwise the decoding result.
    int receive_ack(int& ack);

    MachineQueue* queue() const { return queue_; }
    bool purged() const { return purged_.load(std::memory_order_acquire); }

    // Runs the work on a memory stream (a local queue's transactions read from and write to no peer).
    void setStream(OxStream* stream) { stream_ = stream; }

private:
    int command_;
    int socket_type_;
    int high_nibble_ = 0;
    int second_nibble_ = 0;
    MachineQueue* queue_ = nullptr;
    std::atomic<bool> purged_{false};
};
