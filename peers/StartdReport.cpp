// The records of the startd's reports: what the central manager decodes from the opaque buffers.
#include "peers/StartdReport.h"

#include "job/Element.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroup.h"
#include "peers/PeerReports.h"

int encode_startd_report(OxMachine& machine, datum* out) {
    // The hardware class the central manager groups machines by, and the swap space, which it moves to the
    // machine; it names the instance itself.
    auto* instance = new OxMachineGroupInstance;
    instance->setSwapSpace(machine.get_swap_space());
    instance->setArch(machine.get_architecture());
    instance->setCpus(machine.get_cpus());
    instance->setRealMemory(machine.get_real_memory());
    instance->get_ref("encode_startd_report");
    const int rc = encode_inner_record({instance, &machine}, out);
    instance->rel_ref("encode_startd_report");
    return rc;
}

int encode_adapter_report(OxMachine& machine, datum* out) { return encode_inner_record({&machine}, out); }
