// The reports the peer daemons send to the central manager, and the records they carry.
#pragma once

#include <functional>

#include "net/AllCommands.h"
#include "net/TransAction.h"
#include "stream/NetStream.h"

class Element;

// One report: after the header, the record in an opaque byte buffer (when it has one) and the end of the
// record; then the answer the report's code has. A report that fails is not sent again: the next one
// carries newer data (the periodic report comes within half an update interval).
class PeerReport : public OutboundTransAction {
public:
    enum class Answer {
        kNone,             // 20, 22, 24, 27
        kInteger,          // 19: the fair-share interval
        kClusterSettings,  // 120: 17038 and 17080 with an integer element each, then 4001
    };

    // A report without a record (22, 24, 27).
    explicit PeerReport(AllCommands code);
    // A report carrying record (the bytes of a complete inner record) in an opaque buffer.
    PeerReport(AllCommands code, datum record, Answer answer);

    void do_command() override;
    int reInit(int) override { return 0; }
    // Tells the waiter (the shutdown) that the report left its queue, sent or not.
    void dequeued() override;
    void setOnDequeued(std::function<void()> fn) { on_dequeued_ = std::move(fn); }

    // What the answer held: the fair-share interval (19) or the scheduler type (120); -1 before an answer.
    int answerValue() const { return answer_value_; }
    int preemptionMode() const { return preemption_mode_; }

private:
    int receiveClusterSettings();

    bool has_record_ = false;
    datum record_;
    Answer answer_ = Answer::kNone;
    int answer_value_ = -1;
    int preemption_mode_ = -1;
    std::function<void()> on_dequeued_;
};

// Encodes elements into one inner record (record marking and end of record included): what a report's
// opaque buffer holds. Answers 0 when an element could not be encoded.
int encode_inner_record(std::initializer_list<Element*> elements, datum* out);
