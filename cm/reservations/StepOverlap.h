// Whether a step that holds machines, now or until its expected end (plus add seconds), collides with
// reservations it is not bound to.
#pragma once

class cmReservation;
class cmStep;

// A running-like step against every live reservation (an idle one never collides). Takes
// global_reservation_path's lock only to copy the index.
bool overlapWithReservation(cmStep* step, int add);
// The step (its assigned machines, also while it is only starting) against one reservation; a setup that
// starts just at the step's end collides here.
bool overlapWith(cmStep* step, cmReservation* r, int add);
