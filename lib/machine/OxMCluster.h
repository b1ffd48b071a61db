// The record of one member cluster of a multicluster.
#pragma once

#include "job/ChangeBits.h"
#include "job/Context.h"
#include "machine/MachineFields.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Element;
class MachineQueue;
class OutboundTransAction;

// Skeleton: carries only what is routed now (name, flags) and the flag tests, not yet members or contacts.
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
    ~OxMCluster() override;

    OX_Type sub_type() const override { return OX_Type(kTypeMCluster); }

    const string& name() const { return name_; }
    unsigned flags() const { return flags_; }
    void setFlags(unsigned f) { flags_ = f; }

    // Under "cluster_cm_lock" (read): whether any bit of mask is set.
    bool flagIsSet(unsigned mask) const;
    // Under "cluster_cm_lock" (write): sets or clears the up bit and marks the flags changed; answers 1 when
    // the bit changed, 0 when it already had that value.
    int set_cluster_up(bool up);
    const ChangeBits& changes() const { return changes_; }
    ChangeBits& changeBits() { return changes_; }

    // The member's central-manager queue; the record owns it.
    void setQueue(MachineQueue* queue);
    // Hands the order to the central-manager queue: 1 queued, 0 not (no queue: the caller keeps the order; a
    // queue that refused it has dropped it).
    int queueCM(OutboundTransAction* t);

    // The known member that a key names, with a reference; none until the multicluster subsystem keeps them.
    static OxMCluster* locate(Element& key);

private:
    int routedFlags() const { return static_cast<int>(flags_); }
    void receiveFlags(int f) { flags_ = static_cast<unsigned>(f); }

    string name_;
    unsigned flags_ = 0;
    mutable Semaphore cluster_cm_lock_;
    ChangeBits changes_;
    MachineQueue* queue_ = nullptr;
};
