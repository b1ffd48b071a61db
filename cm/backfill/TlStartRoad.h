// A Torusline step's partition at its start and at its end: defined and booted (or taken booted) through the
// bridge before the start order goes out; freed, or kept booted for reuse, when the step ends.
#pragma once

class cmStep;

// Readies the step's partition: true to go on with the start; false (logged, the step's messages told) when
// the step must go back to idle.
bool tlStartRoad(cmStep* step);
// A Torusline step that waits to start: the booted partitions that share its parts are freed (weight 1, so
// that no search takes them again meanwhile) and named in its messages.
void tlFreeInterfering(cmStep* step);
// The end of a Torusline step (victim: it was preempted for another).
void tlEndRoad(cmStep* step, bool victim);
