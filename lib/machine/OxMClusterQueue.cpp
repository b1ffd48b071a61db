// A member's central-manager queue: apart from the record, so that only the processes that queue to other
// clusters bring the queue classes in.
#include "machine/MachineQueue.h"
#include "machine/OxMCluster.h"

void OxMCluster::setQueue(MachineQueue* queue) {
    if (queue == queue_) return;
    if (queue_) queue_deleter_(queue_);
    queue_ = queue;
    queue_deleter_ = [](MachineQueue* q) { delete q; };
}

int OxMCluster::queueCM(OutboundTransAction* t) {
    if (!flagIsSet(kContact)) return 0;
    return forceQueueCM(t);
}

int OxMCluster::forceQueueCM(OutboundTransAction* t) {
    if (!queue_ || !t) return 0;
    return queue_->enqueue(t) == 0 ? 1 : 0;
}
