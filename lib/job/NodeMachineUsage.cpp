// NodeMachineUsage: the node's usage record of one machine.
#include "job/NodeMachineUsage.h"

#include "job/ContextFactory.h"

namespace {
const ContextRegistration<NodeMachineUsage> kRegisterNodeMachineUsage{kTypeNodeMachineUsage};
}  // namespace

const FieldTable& NodeMachineUsage::field_table() {
    static const FieldTable table(
        "NodeMachineUsage", &Context::field_table(),
        {
            field<&NodeMachineUsage::count_>(kSpecNodeMachineUsageCount, "UsageCount"),
            field<&NodeMachineUsage::vip_>(kSpecNodeMachineUsageVip, "Vip"),
        });
    return table;
}
