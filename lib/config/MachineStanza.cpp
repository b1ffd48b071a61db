// Run policy and consumable resources of a machine stanza.
#include "config/MachineStanza.h"

#include "config/ConfigParse.h"
#include "config/Stanza.h"
#include "job/ParseConsumableResourceNameCount.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"

namespace {

constexpr int64_t kBytesPerMb = int64_t{1} << 20;

// "NAME = text" for a configured expression; empty when there is none.
string statement(const char* name, const string& text) {
    if (text.empty()) return string();
    return string(name) + " = " + text;
}

}  // namespace

OxRunpolicy* runpolicy_from_stanza(const Stanza& stanza) {
    auto* policy = new OxRunpolicy();
    policy->setMachineMode(stanza.get_string(SKey::machine_mode));
    policy->setStartExpr(statement("START", stanza.get_string(SKey::start)));
    policy->setSuspendExpr(statement("SUSPEND", stanza.get_string(SKey::suspend)));
    policy->setContinueExpr(statement("CONTINUE", stanza.get_string(SKey::continue_)));
    policy->setVacateExpr(statement("VACATE", stanza.get_string(SKey::vacate)));
    policy->setKillExpr(statement("KILL", stanza.get_string(SKey::kill)));
    policy->setMaxStarters(stanza.get_int(SKey::max_starters));
    policy->setDstgMaxStarters(stanza.get_int(SKey::dstg_max_starters));
    // The reader has checked the counts (0 to the int range).
    for (const NameValue& item : stanza.get_items(SKey::class_)) {
        if (policy->get_runclass(item.name)) continue;  // the first item of a name counts
        policy->add_runclass(item.name, static_cast<int>(item.count));
    }
    return policy;
}

void fill_resources_from_stanza(const Stanza& stanza, OxResourceList& list) {
    for (const NameValue& item : stanza.get_items(SKey::resources)) {
        const bool all = equals_nocase(item.value, "ALL");
        const bool memory = isMemoryResource(item.name.c_str());
        int64_t amount = 0;
        string why;
        // The reader has checked the amounts. Machines count memory in megabytes.
        if (!all) parse_size_value(item.value.view(), memory ? "mb" : "b", false, &amount, &why);
        if (memory) amount /= kBytesPerMb;
        OxResource* r = list.getResource(item.name);
        if (!r) r = list.addResource(item.name, amount);
        r->initial(amount);
        r->setTotal(amount);
        r->setFlag(OxResource::kAll, all);
        r->markChanged();
    }
}
