// The queue interface of a machine's orders.
#include "machine/MachineQueue.h"

#include "machine/Machine.h"

MachineQueue::MachineQueue(const char* name, Machine* machine) : name_(name ? name : ""), machine_(machine) {
    if (machine_) machine_->get_ref("MachineQueue");
}

MachineQueue::~MachineQueue() {
    if (machine_) machine_->rel_ref("MachineQueue");
}

const char* MachineQueue::machineName() const { return machine_ ? machine_->name().c_str() : name_.c_str(); }

const char* machine_queue_kind_name(MachineQueueKind kind) {
    switch (kind) {
        case kScheddQueue: return "schedd";
        case kStartdQueue: return "startd";
        case kStreamMasterQueue: return "master";
        case kDgramMasterQueue: return "master datagram";
        case kLocalQueue: return "local";
        case kMachineQueueKinds: break;
    }
    return "unknown";
}
