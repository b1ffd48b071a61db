// Run policy and run classes: their field tables and look-ups.
#include "machine/OxRunpolicy.h"

#include "job/ContextFactory.h"
#include "util/TextHelpers.h"

namespace {
// Describes run policies and their run classes to the routing code through field tables, and looks
// up classes inside a policy. The policy's table lists its run classes as one of its fields, so
// they belong to the same record. Both types are registered under their sub-type codes.
const ContextRegistration<OxRunclass> kRegisterRunclass{kTypeRunclass};
const ContextRegistration<OxRunpolicy> kRegisterRunpolicy{kTypeRunpolicy};
}  // namespace

const FieldTable& OxRunclass::field_table() {
    static const FieldTable table(
        "OxRunclass", &Context::field_table(),
        {
            field<&OxRunclass::name_>(kSpecRunclassName, "RunclassName").key(),
            field<&OxRunclass::max_starters_>(kSpecRunclassMaxStarters, "RunclassMaxStarters"),
            field<&OxRunclass::flags_>(kSpecRunclassFlags, "RunclassFlags"),
            field<&OxRunclass::starters_in_use_>(kSpecRunclassStartersInUse, "RunclassStartersInUse"),
            field<&OxRunclass::step_ids_>(kSpecRunclassStepIds, "RunclassStepIds"),
        });
    return table;
}

const FieldTable& OxRunpolicy::field_table() {
    static const FieldTable table(
        "OxRunpolicy", &Context::field_table(),
        {
            field<&OxRunpolicy::machine_mode_>(kSpecRunpolicyMachineMode, "MachineMode"),
            field<&OxRunpolicy::start_>(kSpecRunpolicyStart, "START"),
            field<&OxRunpolicy::suspend_>(kSpecRunpolicySuspend, "SUSPEND"),
            field<&OxRunpolicy::continue_>(kSpecRunpolicyContinue, "CONTINUE"),
            field<&OxRunpolicy::vacate_>(kSpecRunpolicyVacate, "VACATE"),
            field<&OxRunpolicy::kill_>(kSpecRunpolicyKill, "KILL"),
            field<&OxRunpolicy::max_starters_>(kSpecRunpolicyMaxStarters, "MaxStarters"),
            field<&OxRunpolicy::dstg_max_starters_>(kSpecRunpolicyDstgMaxStarters, "DstgMaxStarters"),
            field<&OxRunpolicy::prestarted_starters_>(kSpecRunpolicyPrestartedStarters, "PrestartedStarters"),
            field<&OxRunpolicy::runclasses_>(kSpecRunpolicyRunclasses, "Runclasses"),
        });
    return table;
}

// Case does not matter here, so "Exclusive" counts too; get_runclass, by contrast, compares names
// exactly.
bool OxRunpolicy::isExclusive() const { return strcasecmpx(machine_mode_.c_str(), "exclusive") == 0; }

// Walks the list from its start, which the null cursor stands for, and answers the first match.
// The list keeps its reference; the caller gets none of its own.
OxRunclass* OxRunpolicy::get_runclass(const string& name) {
    UiLink<OxRunclass>* cur = nullptr;
    while (OxRunclass* rc = runclasses_.list().next(cur))
        if (rc->name() == name) return rc;
    return nullptr;
}

// Does not look for an existing class of that name. After a second add of the same name,
// get_runclass still answers the first one, so a caller that wants one class per name has to look
// it up before adding.
OxRunclass* OxRunpolicy::add_runclass(const string& name, int maxStarters) {
    auto* rc = new OxRunclass(name, maxStarters);
    runclasses_.insert_last(rc);
    return rc;
}
