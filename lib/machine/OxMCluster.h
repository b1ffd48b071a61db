// The record of one member cluster of a multicluster.
#pragma once

#include <atomic>
#include <vector>

#include "job/ChangeBits.h"
#include "job/Context.h"
#include "machine/MachineFields.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Element;
class MachineQueue;
class OutboundTransAction;

// How this cluster reaches a member, from the member's cluster stanza: its inbound schedds (which take
// jobs and the first contact from other clusters), its outbound schedds (which send jobs out), the port of
// its inbound schedds, and the address to connect to for hosts whose names do not resolve.
struct OxMClusterUsage {
    std::vector<string> inbound_hosts;
    std::vector<string> outbound_hosts;
    int inbound_schedd_port = 9605;
    string address;  // empty: connect to the host's own name
    bool allow_scale_across_jobs = false;

    // The host to connect to for one of the member's hosts.
    const string& connectHost(const string& host) const { return address.empty() ? host : address; }
    // True when host (compared without regard to case) is one of the inbound or outbound hosts.
    bool namesHost(const string& host) const;
};

// A member record is reference counted; the cluster object holds one reference on each of its members.
// Its name, usage and the MAIN and LOCAL bits come from the configuration and never change; the up bit,
// the contact bit and the central manager's place change under "cluster_cm_lock" (a leaf).
class OxMCluster : public Context {
    OX_FIELDS(OxMCluster)

    // Flag bits.
    enum : unsigned {
        kMain = 0x1,     // the scale-across MAIN cluster
        kLocal = 0x2,    // takes part in scale-across as a LOCAL cluster
        kUp = 0x4,       // its central manager is believed reachable (set and cleared by the central manager)
        kContact = 0x8,  // contact with its central manager is established
    };

    OxMCluster();
    explicit OxMCluster(const string& name);
    OxMCluster(const string& name, unsigned flags, OxMClusterUsage usage);
    ~OxMCluster() override;

    OX_Type sub_type() const override { return OX_Type(kTypeMCluster); }

    const string& name() const { return name_; }
    // The flags word read without the lock (the role tests); flagIsSet takes it.
    unsigned flags() const { return flags_; }
    void setFlags(unsigned f) { flags_ = f; }
    const OxMClusterUsage& usage() const { return usage_; }

    // Under "cluster_cm_lock" (read): whether any bit of mask is set.
    bool flagIsSet(unsigned mask) const;
    // Under "cluster_cm_lock" (write): sets or clears the up bit and marks the flags changed; answers 1 when
    // the bit changed, 0 when it already had that value.
    int set_cluster_up(bool up);
    const ChangeBits& changes() const { return changes_; }
    ChangeBits& changeBits() { return changes_; }

    // Contact with the member's central manager: its machine and port, as the member's inbound schedd
    // told them. Setting it sets the contact bit; clearing it clears the bit and forgets the place.
    void setContact(const string& cmHost, int cmPort);
    void clearContact();
    // The member's central-manager machine (empty before contact) and port (0 before contact).
    string cmHost() const;
    int cmPort() const;
    // One contact order at a time per member: true (and the attempt is this caller's) when none was under
    // way; endContactAttempt when the order is gone.
    bool beginContactAttempt() { return !contact_attempt_.exchange(true); }
    void endContactAttempt() { contact_attempt_ = false; }

    // The member's central-manager queue, which the record owns. A new queue (the central manager moved)
    // takes the place of the old one, which is kept until the record goes: a thread may be queueing to it.
    // REQUIRES: one caller at a time (the member's contact queue thread; a test).
    void setQueue(MachineQueue* queue);
    MachineQueue* queue() const { return queue_.load(std::memory_order_acquire); }
    // The queue of the orders to the member's inbound schedds (first contact), owned the same way.
    void setContactQueue(MachineQueue* queue);
    MachineQueue* contactQueue() const { return contact_queue_.load(std::memory_order_acquire); }
    // Hand the order to the central-manager queue, which owns it from then on when it took it: 1 queued,
    // 0 not. queueCM queues only while contact is established; forceQueueCM whenever there is a queue (a
    // poll of a member believed down). Without a queue, or refused, the caller keeps its order.
    int queueCM(OutboundTransAction* t);
    int forceQueueCM(OutboundTransAction* t);
    // Ends the member's queues, their threads joined and the orders still queued dropped (none given up):
    // the process object that their orders call back goes. Later orders to the member are refused.
    // REQUIRES: not on one of the member's queue threads.
    void stopQueues();

    // ---- the multicluster (this cluster's own record) ----
    // The members, this one included, by name; each entry holds a reference except the
    // record's own (a record holding itself would never be freed). Empty on the other members' records.
    void setMembers(const std::vector<OxMCluster*>& members);
    // The members in order, each with a reference taken under tag for the caller.
    std::vector<OxMCluster*> members(const char* tag) const;
    // Makes contact with every other member's central manager, or with one member's.
    void requestRemoteCMContacts();
    static void requestRemoteCMContact(OxMCluster* cluster);
    // What makes contact (the network layer installs it: it sends RemoteCMContact to the member's inbound
    // schedd). Answers the requester it replaces; none installed: contact requests do nothing.
    using ContactRequester = void (*)(OxMCluster* member);
    static ContactRequester setContactRequester(ContactRequester requester);

    // The known member that a key names, with a reference; none until the multicluster subsystem keeps them.
    static OxMCluster* locate(Element& key);

  private:
    int routedFlags() const { return static_cast<int>(flags_); }
    void receiveFlags(int f) { flags_ = static_cast<unsigned>(f); }

    string name_;
    std::atomic<unsigned> flags_{0};  // read without the lock by the roles' checks while marks change it
    OxMClusterUsage usage_;
    mutable Semaphore cluster_cm_lock_;
    ChangeBits changes_;
    string cm_host_;
    int cm_port_ = 0;
    std::atomic<bool> contact_attempt_{false};
    std::atomic<MachineQueue*> queue_{nullptr};
    std::atomic<MachineQueue*> contact_queue_{nullptr};
    std::vector<MachineQueue*> retired_queues_;
    // Set with a queue, in its own file: a record that never gets a queue (a tool's, a test's) keeps the
    // queue classes out of the program.
    void (*queue_deleter_)(MachineQueue*) = nullptr;
    std::vector<OxMCluster*> members_;  // a reference on each except this record itself
};
