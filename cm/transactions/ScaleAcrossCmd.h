// The multicluster transactions: the Meta messages between central managers, the MAIN's polls of its
// LOCALs, the LOCALs' reset and shutdown notices, their first contact, a schedd's distribution failures,
// and job moves (MoveJobCmd.h).
#pragma once

#include <vector>

#include "cm/backfill/MetaExchange.h"
#include "cm/orders/StandInCommand.h"
#include "job/ContextList.h"
#include "machine/MetaMessages.h"
#include "net/RemoteCMContact.h"
#include "net/TransAction.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class OxMCluster;

// What both Meta transactions hold: the messages, a reference each.
class MetaTransaction {
  public:
    ContextList<MetaData> _meta_data_list;
};

// MetaCmd 172 to another member's central manager, sent on the member's central-manager queue. Tried four
// times; then the member is marked down and the messages are dropped.
class MetaOutboundTransaction : public OutboundTransAction, public MetaTransaction {
  public:
    static constexpr int kRetryLimit = 3;

    MetaOutboundTransaction();
    ~MetaOutboundTransaction() override;

    // Appends m (a reference is taken).
    void add(MetaData* m) { _meta_data_list.insert_last(m); }
    // Queues the transaction to the member's central manager (it holds a reference on the member until it
    // goes): 1 queued, 0 not (the caller still owns it).
    int queueCM(OxMCluster* member);
    // Queues it to the MAIN's central manager; nothing is queued when no member is the MAIN.
    int queueMainCM();

    void do_command() override;
    int reInit(int) override;

    int _retry_count = 0;
    int _retry_limit = kRetryLimit;
    // An acknowledgement of -1 from a peer of version 181 or later fails the send.
    int _check_ack = 0;

  private:
    Semaphore lock_;
    OxMCluster* target_ = nullptr;
};

class MetaInboundTransaction : public InboundTransAction, public MetaTransaction {
  public:
    MetaInboundTransaction(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

  private:
    void handle(MetaData* m, OxMCluster* sender);
};

// PollingLocalCMCmd 184: the MAIN asks a member it believes down whether it takes scale-across jobs.
class PollingLocalCMOutboundTransaction : public OutboundTransAction {
  public:
    explicit PollingLocalCMOutboundTransaction(OxMCluster* member);
    ~PollingLocalCMOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }

  private:
    OxMCluster* member_;
};

class PollingLocalCMInboundTransaction : public InboundTransAction {
  public:
    PollingLocalCMInboundTransaction(OxStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// LocalCMResetCmd 185: a LOCAL that (re)started tells the MAIN, which resets its view of it.
class LocalCMResetOutboundTransaction : public OutboundTransAction {
  public:
    LocalCMResetOutboundTransaction();
    void do_command() override;
    int reInit(int) override { return 0; }
};

class LocalCMResetInboundTransaction : public InboundTransAction {
  public:
    LocalCMResetInboundTransaction(OxStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// LocalCMShutdownCmd 186: a LOCAL that ends, or stops being a LOCAL, tells the MAIN, which marks it down.
// The event given is posted once when the transaction goes (sent or given up).
class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
  public:
    LocalCMShutdownOutboundTransaction(Event* done, const string* cluster);
    ~LocalCMShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }

  private:
    Event* done_;
    string cluster_;
};

class LocalCMShutdownInboundTransaction : public InboundTransAction {
  public:
    LocalCMShutdownInboundTransaction(OxStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// First contact of a LOCAL with the MAIN's central manager, through an inbound schedd of the MAIN; once it
// has gone and contact exists, the MAIN is told to reset its view of this LOCAL.
class FirstRemoteCMContactOutboundTransaction : public RemoteCMContactOutboundTransaction {
  public:
    FirstRemoteCMContactOutboundTransaction(OxMCluster* main, const OxMClusterUsage* usage)
        : RemoteCMContactOutboundTransaction(main, usage) {}
    ~FirstRemoteCMContactOutboundTransaction() override;
};

// DistributeFailCmd 183: a schedd could not send a step's copy to a member.
class DistributeFailInboundTransaction : public InboundTransAction {
  public:
    DistributeFailInboundTransaction(OxStream& stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class cmStep;

// Asks each cluster, in order, for its answer to order about step: each cluster's entry in the step's
// scheduling table becomes SENT, then a MetaCmd carrying the order wrapped for the step is queued to the
// cluster's central manager. A cluster that cannot be queued to fails at once (TIMEOUT), so that no
// collection waits for it. The caller armed the step's timer: one time-out bounds the attempt.
void request_answers(cmStep* step, MetaData* order, const std::vector<OxMCluster*>& clusters);

// The daemon's Meta exchange for the backfill scheduler: request_answers, and one MetaCmd per send.
class DaemonMetaExchange : public MetaExchange {
  public:
    void requestAnswers(cmStep* step, MetaData* order, const std::vector<OxMCluster*>& clusters) override {
        request_answers(step, order, clusters);
    }
    bool sendMeta(OxMCluster* cluster, const std::vector<MetaData*>& messages) override;
    bool sendToMain(const std::vector<MetaData*>& messages) override;
};

// The LOCAL's first contact with the MAIN (at start).
void requestMainCMContact();
// The MAIN's poll of every member it believes down (the polling timer's action).
void pollingLocalCM();
// The member that sent a cluster code on the connection: a daemon peer (root or the Oxbar user) whose
// machine is the member's central-manager machine or one of its inbound or outbound hosts. Answers it with
// a reference under tag, or null (logged) for any other sender.
OxMCluster* cluster_code_sender(const InboundTransAction& t, const char* who, const char* tag);

// ClusterDown 187 to a schedd: a member went down, and these of its steps must be sent again. Tried three
// times.
class ClusterDownOutboundTx : public OutboundTransAction {
  public:
    static constexpr int kTries = 3;

    ClusterDownOutboundTx(const string& cluster, const Vector<string>& steps);
    void do_command() override;
    int reInit(int failures) override { return failures < kTries ? 1 : 0; }

    const string& cluster() const { return cluster_; }
    const Vector<string>& steps() const { return steps_; }

  private:
    string cluster_;
    Vector<string> steps_{0, 5};
};
