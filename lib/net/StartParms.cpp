// The Start request's record: its fields and its registration.
#include "net/StartParms.h"

#include "job/ContextFactory.h"

namespace {
// Ties the Start request's record to its sub-type number and lists its fields, each with a numeric
// code and a label, on top of those of CmdParms.
const ContextRegistration<StartParms> kRegisterStart{kTypeStartParms};
}  // namespace

const FieldTable& StartParms::field_table() {
    using P = StartParms;
    // Built once, on the first call, even if several threads arrive together. The CmdParms table
    // is passed in as the base, so the rows name only what StartParms adds. Each row binds a
    // member through its pointer, so renaming a member breaks the build here, not the record.
    static const FieldTable table("StartParms", &CmdParms::field_table(),
                                  {
                                      field<&P::step_id_>(kSpecStartStepId, "StepId"),
                                      field<&P::machines_>(kSpecStartMachines, "Machines"),
                                      field<&P::protocols_>(kSpecStartProtocols, "Protocols"),
                                      field<&P::subsystems_>(kSpecStartSubsystems, "Subsystems"),
                                      field<&P::devices_>(kSpecStartDevices, "Devices"),
                                      field<&P::ints_>(kSpecStartInts, "Ints"),
                                      field<&P::longs_>(kSpecStartLongs, "Longs"),
                                      field<&P::network_ids_>(kSpecStartNetworkIds, "NetworkIds"),
                                      field<&P::network_types_>(kSpecStartNetworkTypes, "NetworkTypes"),
                                      field<&P::windows_>(kSpecStartWindows, "Windows"),
                                      field<&P::instances_>(kSpecStartInstances, "Instances"),
                                      field<&P::exclusive_>(kSpecStartExclusive, "Exclusive"),
                                  });
    // The table is static, so the reference stays valid after the return.
    return table;
}
