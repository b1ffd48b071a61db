// The records of the startd's reports: what the central manager decodes from the opaque buffers.
#include "peers/StartdReport.h"

#include "job/Element.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroupInstance.h"
#include "peers/PeerReports.h"

int encode_startd_report(OxMachine& machine, datum* out) {
    // The central manager names the instance; the startd sends its swap space with it.
    auto* instance = new OxMachineGroupInstance;
    instance->setSwapSpace(machine.get_swap_space());
    instance->get_ref("encode_startd_report");
    const int rc = encode_inner_record({instance, &machine}, out);
    instance->rel_ref("encode_startd_report");
    return rc;
}

int encode_adapter_report(OxMachine& machine, datum* out) { return encode_inner_record({&machine}, out); }
