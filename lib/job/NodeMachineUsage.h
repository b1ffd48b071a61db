// NodeMachineUsage: how a node uses one of its machines (the attribute of a node's machine list).
#pragma once

#include "job/Context.h"
#include "job/ModelTypes.h"

class NodeMachineUsage : public Context {
    OX_FIELDS(NodeMachineUsage)

    NodeMachineUsage() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeNodeMachineUsage); }

    int count() const { return count_; }

    int count_ = 0;  // machine instances of the node placed on the machine
    string vip_;     // the virtual IP address the node's tasks use on the machine, when any
    // The machine's primary-adapter texts of a checkpointable parallel step (the central manager's; not
    // routed).
    string primary_adapter_;
    string secondary_adapter_;
};
