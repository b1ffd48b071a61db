// The machine group instance record: its field table and its registration with the decoders.
#include "machine/OxMachineGroupInstance.h"

#include "job/ContextFactory.h"

namespace {
const ContextRegistration<OxMachineGroupInstance> kRegisterMgi{kTypeMachineGroupInstance};
}  // namespace

const FieldTable& OxMachineGroupInstance::field_table() {
    static const FieldTable table("OxMachineGroupInstance", &Context::field_table(),
                                  {
                                      field<&OxMachineGroupInstance::name_>(kSpecMgiName, "MgiName"),
                                      field<&OxMachineGroupInstance::swap_space_>(kSpecMgiSwapSpace,
                                                                                  "MgiSwapSpace"),
                                  });
    return table;
}
