// Job modification: ModifyJob 35 from oxmodify (one keyword of one step, checked, applied and forwarded to
// the step's schedd) and the order that carries the change to the schedd.
#pragma once

#include <cstdint>

#include "cm/orders/StepOrders.h"
#include "cm/transactions/JobCmd.h"
#include "util/Ref.h"
#include "util/String.h"
#include "util/Vector.h"

class OxModifyParms;
class cmJob;
class cmStep;

// The tag of the references on a modify request and on the job it changes.
inline constexpr char kModifyJobTag[] = "ModifyJob";

// ModifyJob 35. Replies 0 (accepted), or -1 followed by the refusal's codes, step ids and (peers above
// protocol version 149) messages. A record that cannot be read or set up, or names no keyword 1-21, gets
// no reply. Every check runs before any change; an accepted change is forwarded to the step's schedd.
class ModifyJobInboundTransaction : public JobCmdBase {
  public:
    // How one keyword's change ended.
    enum Outcome : int { kForward = 0, kNoForward = 1, kRefused = 2 };

    using JobCmdBase::JobCmdBase;
    ~ModifyJobInboundTransaction() override;
    void do_command() override;
    // The scan operations of the user commands (the request names its one step directly).
    int check_step(cmStep* step) override;
    void process_step(cmStep*) override {}

    // The refusal reply: -1 and the end of the record, then the codes, the step ids and (peers above 149)
    // the messages, then the end of the record. The status holds the last result.
    void send_ack_vector();

    // The limit extended by seconds: limit + seconds, 2147483647 when that is above it or overflows; a
    // limit that is unlimited already (above 2147483647) stays as it is.
    static int64_t extend_wall_clock_limit(int64_t limit, int64_t seconds);
    // Extends a running step's hard (soft) limit, its original and the end time the wall-clock queue
    // watches by seconds; the queue is left alone when external. 1 when extended, 0 when the limit is
    // not set, is unlimited or (soft) has expired already. REQUIRES: "Update Queues" and the step's lock.
    enum class WallClock { kHard, kSoft };
    int extend_step_wall_clock_limit(cmStep* step, WallClock which, int64_t seconds, int external);

    // The change under "Update Queues" (for writing) and the step's write lock: the checks, then the
    // keyword's change; both locks are released before it returns. Not refused: *job is the step's job with
    // a reference (tag "ModifyJob") for the caller.
    Outcome modify_locked(cmStep* step, OxModifyParms& p, Ref<cmJob, kModifyJobTag>* job);

    // What a refused request answers.
    const Vector<int>& codes() const { return codes_; }
    const Vector<string>& stepIds() const { return step_ids_; }
    const Vector<string>& messages() const { return messages_; }

  private:
    Outcome refuse(int code, const string& id, const string& message = string());
    // The frame's checks, in order; kRefused with the reply vectors filled.
    Outcome check_request(cmStep* step, int keyword);
    Outcome apply(cmStep* step, OxModifyParms& p, int keyword);
    Outcome modify_class(cmStep* step, const string& cls);
    Outcome modify_preemptable(cmStep* step, int64_t value);
    Outcome modify_sysprio(cmStep* step, int value);
    Outcome modify_startdate(cmStep* step, int64_t when);
    Outcome modify_consumable(cmStep* step, const char* resource, int64_t amount);
    Outcome modify_cluster_option(cmStep* step, const string& value);
    Outcome modify_torusline(cmStep* step, OxModifyParms& p, int keyword);
    Outcome modify_resources(cmStep* step, const string& value, int keyword);
    Outcome modify_wall_clock(cmStep* step, OxModifyParms& p, int keyword);

    Vector<int> codes_{0, 5};
    Vector<string> step_ids_{0, 5};
    Vector<string> messages_{0, 5};
};

// ModifyJob 35 to the step's schedd: the request record as the central manager accepted it (with its
// change bits). The schedd answers one integer: 1 the change is stored with the job, 0 it is not (logged
// here always). A failed attempt is sent again, at most kOrderResendLimit times.
class ModifyJobOutboundTransaction : public OutboundStepTransAction {
  public:
    ModifyJobOutboundTransaction(cmStep* step, Ref<OxModifyParms, kModifyJobTag> parms);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

    OxModifyParms* parms() const { return parms_.get(); }

  private:
    Ref<OxModifyParms, kModifyJobTag> parms_;
    OrderResends resends_;
};
