// Transaction bases: re-execution, acknowledgements and the outbound defaults.
#include "net/TransAction.h"

#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/MachineQueue.h"
#include "net/ConfigHold.h"
#include "net/Security.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

// Runs a transaction from either side of a connection. An inbound one waits for the peer's request
// in runOnConnection, then takes the configuration hold and repeats reExecute until do_command no
// longer asks for another run. An outbound one gets its stream in executeCommand, which runs
// do_command once and answers the status it left. Both sides share stream_, machine_ and status_,
// and the stream must be switched to encoding or decoding before values are routed.
void TransAction::gainControl() { Thread::gainControl(); }

void TransAction::loseControl() { Thread::loseControl(); }

TransAction::TransAction(OxStream* stream, Machine* machine) : stream_(stream), machine_(machine) {}

TransAction::~TransAction() = default;

int TransAction::remoteVersion() {
    // An outbound order has no stream until executeCommand or setStream gives it one, so the null
    // test comes first.
    if (stream_ && stream_->peerVersionKnown()) return stream_->peerVersion();
    return machine_ ? machine_->getLastKnownVersion() : -1;
}

void TransAction::set_thread_control() { gainControl(); }

int TransAction::reExecute() {
    // Reset before the work, so that a requestReExecute from an earlier run does not carry over
    // into this one.
    done_ = 1;
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    ++executions_;
    return done_;
}

InboundTransAction::InboundTransAction(OxStream& stream, Machine* machine) : TransAction(&stream, machine) {}

InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::routeFlag() { return static_cast<int>(stream_->routeFlag()); }

int InboundTransAction::send_ack(int value) {
    stream_->encode();
    int rc = stream_->route(value);
    if (rc < 1) return rc;
    return stream_->endofrecord(TRUE);
}

int InboundTransAction::receiveRequest() {
    return stream_->awaitRecord() < 0 ? 0 : 1;
}

bool InboundTransAction::runOnConnection() {
    if (!receiveRequest()) return false;
    HandlerHold hold;
    // Taken only after the request has arrived, so that a slow peer does not keep the
    // configuration locked.
    hold.take();
    stream_->holdOutput(&hold);
    while (reExecute() == 0) {
    }
    hold.release();
    // A peer that does not take its answer holds only this thread from here.
    stream_->releaseOutput();
    return true;
}

bool InboundTransAction::peerIsDaemon() const { return ::peerIsDaemon(*stream_); }

void InboundTransAction::logFilterRefused() {
    dprintfx(0x88, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
}

OutboundTransAction::OutboundTransAction(int command, int socketType)
    : TransAction(nullptr, nullptr), command_(command), socket_type_(socketType) {}

OutboundTransAction::~OutboundTransAction() = default;

int OutboundTransAction::routeFlag() {
    // Command 84 with second nibble 2 and high nibble 1 gives 0x12000054; the masks keep an
    // oversized value out of its neighbour's bits.
    return static_cast<int>((static_cast<unsigned>(command_) & 0xffffffu) |
                            ((static_cast<unsigned>(second_nibble_) & 0xfu) << 24) |
                            (static_cast<unsigned>(high_nibble_) << 28));
}

int OutboundTransAction::executeCommand(OxStream* stream) {
    stream_ = stream;
    stream_->encode();
    status_ = 1;
    do_command();
    return status_;
}

int OutboundTransAction::enqueued(MachineQueue* queue) {
    queue_ = queue;
    if (queue && queue->machine()) machine_ = queue->machine();
    return 0;
}

void OutboundTransAction::dequeued() {}

void OutboundTransAction::purge() {
    // The exchange lets one caller through, so the queue hears of the purge at most once.
    if (purged_.exchange(true, std::memory_order_acq_rel)) return;
    if (queue_) queue_->purged(this);
}

int OutboundTransAction::receive_ack(int& ack) {
    stream_->decode();
    int rc = stream_->route(ack);
    if (rc) return stream_->skiprecord();
    return rc;
}
