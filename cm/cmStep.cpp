// The central manager's job step.
#include "cm/cmStep.h"

#include "cm/cmMachine.h"
#include "util/TextHelpers.h"

int cmStep::GlobalStepCnt = 0;

cmStep::cmStep(const char* id) {
    if (id) id_ = id;
}

cmStep::~cmStep() { setScheddMachine(nullptr); }

void cmStep::setScheddMachine(cmMachine* m) {
    if (m == schedd_machine_) return;
    if (m) m->get_ref("cmStep schedd machine");
    if (schedd_machine_) schedd_machine_->rel_ref("cmStep schedd machine");
    schedd_machine_ = m;
}

int step_id_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const cmStep*>(key)->id().c_str(), static_cast<const cmStep*>(element)->id().c_str());
}
