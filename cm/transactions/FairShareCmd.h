// The fair-share transactions: a schedd's table (sendFairShareData 153), the query (QueryFairShare 154), the
// administrator's orders (FairShareOrder 155) and the orders they give the schedds.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "cm/orders/StepOrders.h"
#include "cm/transactions/UserCommand.h"
#include "net/TransAction.h"
#include "thread/Event.h"
#include "util/Ref.h"
#include "util/RefCounted.h"
#include "util/String.h"

class FairShareHashtable;
class OxFairShareParms;

// sendFairShareData 153: a schedd's whole table, merged as the contribution of the sending machine. Only
// root or the Oxbar user on a configured schedd machine contributes; anyone else is answered -1.
class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;

private:
    bool fromScheddMachine();
};

// QueryFairShare 154: the used and allocated shares of every user and group, or of the named ones.
class QueryFairShareInboundTransaction : public UserCommand {
public:
    QueryFairShareInboundTransaction(OxStream& stream, Machine* machine);
    void set_thread_control() override;
    void do_command() override;

private:
    int64_t current_time_;
    int fair_share_total_shares_;
    int fair_share_interval_;
};

// The orders of one RESET or RESTORE and their acknowledgements. The handler waits for them (bounded); orders
// that finish later still settle here. A RESTORE that its schedd does not take is offered to the next up
// schedd on the list.
class FairShareOrderBatch : public RefCounted {
public:
    FairShareOrderBatch(std::vector<string> schedds, FairShareHashtable* restored);
    ~FairShareOrderBatch() override;

    // Queues RESTORE to the first schedd (when there is a table) and RESET to the others. The number queued.
    int queueAll();
    // An order ended: ack 0 taken, anything else refused or never taken.
    void settle(const string& schedd, int order, int ack);
    // Waits until every order settled or ms passed on the platform clock; true when all settled in time.
    bool wait(long ms);
    // The schedds whose order is not (yet) acknowledged with 0.
    std::vector<string> unacknowledged();
    const FairShareHashtable* restored() const { return restored_.get(); }

protected:
    const char* ref_name() const override { return "FairShareOrderBatch"; }

private:
    // Queues one order; false when the schedd's machine is gone.
    bool queueTo(const string& schedd, int order);

    std::vector<string> schedds_;
    std::unique_ptr<FairShareHashtable> restored_;
    // Guards the fields below (a leaf: queueing happens after it is let go).
    std::mutex mutex_;
    std::vector<int> acks_;  // by schedd index: 1 pending, 0 acknowledged, other refused
    int pending_ = 0;
    size_t restore_at_ = 0;  // the schedd that holds (or was last offered) the RESTORE
    // A RESTORE passed on before every first order was queued waits here, so that no schedd gets its
    // RESTORE ahead of its own RESET (which would clear the restored usage again).
    bool all_queued_ = false;
    string owed_restore_;
    Event done_{"fair-share orders"};
};

// FairShareOrder 155: save the table to a file in FAIR_SHARE_DIR, restore it from one, or reset it.
class FairShareOrderInboundTransaction : public UserCommand {
public:
    using UserCommand::UserCommand;
    ~FairShareOrderInboundTransaction() override;
    // Runs without the process-wide control lock: a reset waits for the schedds.
    void set_thread_control() override;
    void do_command() override;

    // How long a RESET or RESTORE waits for the schedds' acknowledgements (ms).
    static long ackWaitMs;

private:
    int save(const OxFairShareParms& parms);
    int resetOrRestore(const OxFairShareParms& parms);
};

// One order to a schedd (code 155): RESET, or RESTORE with the restored table. Given up after the order
// resend limit; an order that ends without an acknowledgement settles as refused.
class FairShareOrderOutboundTransaction : public OutboundTransAction {
public:
    FairShareOrderOutboundTransaction(FairShareOrderBatch* batch, const string& schedd, int order);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;
    void dequeued() override;

    // The order ended with the schedd's answer (-1 when none came).
    void finish(int ack);
    int order() const { return order_; }
    const string& schedd() const { return schedd_; }

  private:
    static constexpr char kBatchTag[] = "FairShareOrderBatch";
    Ref<FairShareOrderBatch, kBatchTag> batch_;
    string schedd_;
    int order_;
    bool finished_ = false;
    OrderResends resends_;
};
