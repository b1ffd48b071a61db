// The peer daemons' reports to the central manager.
#include "peers/PeerReports.h"

#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/MachineQueue.h"
#include "stream/OxStream.h"

namespace {

constexpr int kSpecSchedulerType = 17038;
constexpr int kSpecPreemptionMode = 17080;
constexpr int kSpecEnd = 4001;
// The cluster settings answer holds two fields; a peer that sends more is not followed.
constexpr int kMaxSettingsFields = 16;

// queue() can be null; the log line then names the central manager in general.
const char* target_of(OutboundTransAction& t) {
    return t.queue() ? t.queue()->machineName() : "the central manager";
}

}  // namespace

PeerReport::PeerReport(AllCommands code) : OutboundTransAction(code, 1) {}

// has_record_ is kept apart from record_, so a record without bytes is still sent as a buffer.
PeerReport::PeerReport(AllCommands code, datum record, Answer answer)
    : OutboundTransAction(code, 1), has_record_(true), record_(std::move(record)), answer_(answer) {}

void PeerReport::do_command() {
    const char* name = transaction_name(command());
    OxStream& s = *stream();
    if (has_record_) {
        status_ = s.route(record_);
        if (!status_) {
            dprintfx(1, "%s: Cannot send the %s record to %s.\n", name, name, target_of(*this));
            return;
        }
    }
    status_ = s.endofrecord(TRUE);
    if (!status_) {
        dprintfx(1, "%s: Cannot send the end of record to %s.\n", name, target_of(*this));
        return;
    }
    // The answer is read only after the end of record has gone out. A failed answer clears status_
    // even though the report itself was sent.
    switch (answer_) {
        case Answer::kNone:
            break;
        case Answer::kInteger:
            status_ = receive_ack(answer_value_);
            if (!status_) dprintfx(1, "%s: No answer from %s.\n", name, target_of(*this));
            break;
        case Answer::kClusterSettings:
            status_ = receiveClusterSettings();
            if (!status_) dprintfx(1, "%s: Cannot receive the cluster settings from %s.\n", name, target_of(*this));
            break;
    }
    if (status_) dprintfx(D_HANDLERS, "%s: Sent to %s.\n", name, target_of(*this));
}

// Reads pairs of a code and an element: 17038 with 2, 17080 with 1 and then 4001 leave
// answer_value_ at 2 and preemption_mode_ at 1. Other codes, and elements that give no integer,
// are read and dropped.
int PeerReport::receiveClusterSettings() {
    OxStream& s = *stream();
    s.decode();
    // Sixteen codes are read at most, the end among them, so fifteen fields pass and a sixteenth
    // makes the answer refused.
    for (int fields = 0; fields < kMaxSettingsFields; ++fields) {
        int code = 0;
        if (!s.route(code)) return 0;
        // The end code has no element behind it, so it is tested before one is read.
        if (code == kSpecEnd) return s.skiprecord();
        Element* e = nullptr;
        if (!s.route(e)) return 0;
        int v = 0;
        if (e->to_int(v)) {
            if (code == kSpecSchedulerType) answer_value_ = v;
            if (code == kSpecPreemptionMode) preemption_mode_ = v;
            dprintfx(D_HANDLERS, "SendAllAdapters: cluster setting %d = %d.\n", code, v);
        }
        Element::discard(e);
    }
    return s.refuse("cluster settings answer without its end");
}

void PeerReport::dequeued() {
    if (on_dequeued_) on_dequeued_();
}

// The output is written only after the end of record was encoded, so on 0 it is unchanged. The
// elements are not freed here.
int encode_inner_record(std::initializer_list<Element*> elements, datum* out) {
    OxMemoryStream w;
    for (Element* e : elements) {
        Element* const& ref = e;
        if (!w.route(ref)) return 0;
    }
    if (!w.endofrecord(TRUE)) return 0;
    w.takeBytes(*out);
    return 1;
}
