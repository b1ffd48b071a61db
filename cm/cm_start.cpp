// The start of a step whose machines are chosen.
#include "cm/cm.h"
#include "cm/cmStep.h"
#include "log/Log.h"

void cm::start_step(cmStep* step) {
    // Stand-in: starting a step does not do its work yet.
    dprintfx(1, "start_step: step %s is not started yet\n", step->id().c_str());
}
