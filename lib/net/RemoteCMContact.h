// Orders that concern another cluster of the multicluster, sent to that cluster's inbound schedds, and the
// first of them: RemoteCMContact 104, which learns where the member's central manager runs.
#pragma once

#include <vector>

#include "machine/OxMCluster.h"
#include "net/TransAction.h"
#include "util/String.h"

// An order about a member cluster, for one of its inbound schedds. It holds a reference on the member for
// its life. Tried kTries times; then transactionFailed() runs and the order is given up.
class RemoteOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kTries = 3;

    // usage names the member's inbound schedds (the member's own usage record when null).
    RemoteOutboundTransaction(int code, int socketType, OxMCluster* target, const OxMClusterUsage* usage);
    ~RemoteOutboundTransaction() override;

    OxMCluster* target() const { return target_; }
    // The member's inbound schedds, in the order configured.
    const std::vector<string>& inboundSchedds() const { return inbound_schedds_; }
    // The kind of remote order (job distribution 3, first contact 6), as its builder set it.
    int remoteKind() const { return remote_kind_; }
    void setRemoteKind(int kind) { remote_kind_ = kind; }

    int reInit(int failures) override;
    // The order was given up after its last try.
    virtual void transactionFailed() {}

  private:
    OxMCluster* target_;
    std::vector<string> inbound_schedds_;
    int remote_kind_ = 0;
};

// RemoteCMContact 104 to an inbound schedd of the member. Request: the requesting cluster's name
// (string), a flag word (int), a text (string), a value (int); end of record. Reply: the answering
// cluster's name (string), its central manager's host (string) and port (int); end of record. A reply
// from the member sets its contact (host and port, bit 3) and its central-manager queue, to the member's
// stanza address when it gives one, else to the host named. A reply of another cluster, or without a host
// or a port, fails the attempt.
class RemoteCMContactOutboundTransaction : public RemoteOutboundTransaction {
  public:
    explicit RemoteCMContactOutboundTransaction(OxMCluster* target, const OxMClusterUsage* usage = nullptr);
    // Ends the member's contact attempt when this order was it.
    ~RemoteCMContactOutboundTransaction() override;

    void do_command() override;
    // Given up: the member is marked down through the process object.
    void transactionFailed() override;

    string requesting_cluster_;
    int flags_ = 0;
    string text_;
    int value_ = -1;
    bool attempt_ = false;  // this order is the member's contact attempt under way
};

class OxCluster;

// The codes another cluster's daemons send to this one (first contact 104, MetaCmd 172, DistributeFailCmd
// 183, the central managers' polling, reset and shutdown notices 184-186, the peer-private job copies 247
// and 248, and a LOCAL's job maps for a job's home schedd, SendJobMap 108).
bool is_cluster_code(int command);
// Whether a daemon peer that names host, on no machine stanza of this cluster, may send command as a host
// of another member (its central-manager, inbound or outbound host): then true, with the name its
// addresses are looked up by (the member stanza's address, else host) in *connectName.
bool cluster_member_host(const OxCluster& cluster, int command, const string& host, string* connectName);

// Queues first contact with the member on its contact queue (built on first use, toward its first inbound
// schedd). False, with a log line, when the member names no inbound schedd or the order was refused; false
// at once while an earlier contact order of the member is still under way (so that a caller on an interval
// never piles orders up behind a silent schedd).
bool queueRemoteCMContact(OxMCluster* member, const string& requestingCluster);
// Queues a first-contact order built by the caller the same way (the queue takes its own reference).
bool queueRemoteCMContactOrder(OxMCluster* member, RemoteCMContactOutboundTransaction* t);
// Queues any order for the member's first inbound schedd on the same queue (built on first use). False,
// with a log line, when the member names no inbound schedd or the queue refused the order (the caller
// keeps it then).
bool queueInboundScheddOrder(OxMCluster* member, OutboundTransAction* t);
// OxMCluster's contact requester as the process object installs it: first contact in the name of this
// process's cluster.
void request_remote_cm_contact(OxMCluster* member);
