// The central manager's machine record.
#include "cm/cmMachine.h"

#include "cm/cm.h"
#include "util/TextHelpers.h"

// Numbers a named machine at construction and enters it in the manager's index on the first
// cmInit, when cm::thecm is set.
cmMachine::cmMachine(const char* name) : OxMachine(name) {
    if (name && *name && cm::thecm) number_ = cm::thecm->numberMachine(this);
}

cmMachine::~cmMachine() = default;

void cmMachine::cmInit(const char* name) {
    lock().assert_held();
    if (initialised_) return;
    initialised_ = true;
    if (cm::thecm) cm::thecm->incMachineIndex(this);
}

// Higher machprio sorts first: key 5 against element 10 gives 1; equal priorities fall back to the
// name.
int machine_prio_compare(const void* key, const void* element) {
    const auto* a = static_cast<const cmMachine*>(key);
    const auto* b = static_cast<const cmMachine*>(element);
    if (b->machprio() > a->machprio()) return 1;
    if (a->machprio() > b->machprio()) return -1;
    return strcmpx(a->name().c_str(), b->name().c_str());
}
