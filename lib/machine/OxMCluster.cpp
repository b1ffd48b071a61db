// Multicluster member record: field table, flags under the cluster's lock, its central-manager queue.
#include "machine/OxMCluster.h"

#include "job/ContextFactory.h"
#include "machine/MachineQueue.h"

namespace {
const ContextRegistration<OxMCluster> kRegisterMCluster{kTypeMCluster};
}  // namespace

const FieldTable& OxMCluster::field_table() {
    static const FieldTable table("OxMCluster", &Context::field_table(),
                                  {
                                      field<&OxMCluster::name_>(kSpecMClusterName, "MClusterName").key(),
                                      accessor<&OxMCluster::routedFlags, &OxMCluster::receiveFlags>(
                                          kSpecMClusterFlags, "MClusterFlags"),
                                  });
    return table;
}

OxMCluster::OxMCluster() : OxMCluster(string()) {}

OxMCluster::OxMCluster(const string& name)
    : name_(name),
      cluster_cm_lock_("cluster_cm_lock", kRankLeaf),
      changes_(kSpecRangeClusterRecord, kMClusterChangeBits) {}

OxMCluster::~OxMCluster() { delete queue_; }

bool OxMCluster::flagIsSet(unsigned mask) const {
    cluster_cm_lock_.pr();
    bool set = (flags_ & mask) != 0;
    cluster_cm_lock_.v();
    return set;
}

int OxMCluster::set_cluster_up(bool up) {
    cluster_cm_lock_.p();
    int changed = 0;
    if (up && !(flags_ & kUp)) {
        flags_ |= kUp;
        changed = 1;
    } else if (!up && (flags_ & kUp)) {
        flags_ &= ~kUp;
        changed = 1;
    }
    changes_.setChangeBit(kSpecMClusterFlags);
    cluster_cm_lock_.v();
    return changed;
}

void OxMCluster::setQueue(MachineQueue* queue) {
    if (queue == queue_) return;
    delete queue_;
    queue_ = queue;
}

int OxMCluster::queueCM(OutboundTransAction* t) {
    if (!queue_ || !t) return 0;
    return queue_->enqueue(t) == 0 ? 1 : 0;
}

OxMCluster* OxMCluster::locate(Element&) { return nullptr; }
