// Stand-ins for members of cmMachine that another concern builds (the run classes): the least the intake
// and the configuration passes need. The file goes when the real ones are merged.
#include "cm/cmMachine.h"

// Stand-in: the run-class records are not built here yet; the starter totals follow the run policy.
void cmMachine::set_initiators() {
    OxRunpolicy* policy = runpolicy();
    maxStarters = policy ? policy->maxStarters() : 0;
}

// Stand-in: initiators are not counted yet, so every machine counts as accounted for.
void cmMachine::check_initiators() {
    setStatus(kNotVerified | kInitiatorsUnaccounted | kVerifyAtMonitor | kVerifySent, false);
}

// Stand-in: there are no run-class defer marks to clear yet.
void cmMachine::rescan_machine() {}
