// The central manager's job step.
#include "cm/cmStep.h"

#include "util/TextHelpers.h"

int cmStep::GlobalStepCnt = 0;

cmStep::cmStep(const char* id) : lock_("step", kRankStep) {
    if (id) id_ = id;
}

cmStep::~cmStep() = default;

int step_id_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const cmStep*>(key)->id().c_str(), static_cast<const cmStep*>(element)->id().c_str());
}
