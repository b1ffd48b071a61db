// A member's queues: apart from the record, so that only the processes that queue to other clusters bring
// the queue classes in.
#include <thread>

#include "machine/MachineQueue.h"
#include "machine/OxMCluster.h"

namespace {
// A member's last reference may go on the thread of one of its own queues (an order holding the member was
// the last to let go): that queue cannot stop and free itself from there, so another thread does it.
void delete_queue(MachineQueue* q) {
    if (q && q->onOwnThread()) {
        std::thread([q] { delete q; }).detach();
        return;
    }
    delete q;
}
}  // namespace

void OxMCluster::setQueue(MachineQueue* queue) {
    queue_deleter_ = &delete_queue;
    if (MachineQueue* old = queue_.exchange(queue, std::memory_order_acq_rel); old && old != queue)
        retired_queues_.push_back(old);
}

void OxMCluster::setContactQueue(MachineQueue* queue) {
    queue_deleter_ = &delete_queue;
    if (MachineQueue* old = contact_queue_.exchange(queue, std::memory_order_acq_rel); old && old != queue)
        retired_queues_.push_back(old);
}

int OxMCluster::queueCM(OutboundTransAction* t) {
    if (!flagIsSet(kContact)) return 0;
    return forceQueueCM(t);
}

int OxMCluster::forceQueueCM(OutboundTransAction* t) {
    MachineQueue* q = queue();
    if (!q || !t) return 0;
    return q->enqueue(t) == 0 ? 1 : 0;
}

void OxMCluster::stopQueues() {
    // The contact queue first: its thread is the one that replaces the central-manager queue, so once it has
    // ended the queues and the retired list stay as they are.
    if (MachineQueue* q = contactQueue()) q->stop();
    if (MachineQueue* q = queue()) q->stop();
    for (MachineQueue* q : retired_queues_) q->stop();
}
