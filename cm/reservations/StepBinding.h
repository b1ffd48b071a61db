// Steps bound to reservations: the reservation paths a bound step waits and runs on, the orphan steps whose
// reservation is missing or not theirs to use, the messages that tell why a bound step waits, unbinding,
// the look-ups from a step to its reservation and the widening of a step list to whole recurring jobs.
//
// Locks: the step queues call in holding "Update Queues" for write and the step's write lock; a
// reservation's lock and its step paths rank above the step's and are held only around one change.
#pragma once

#include "util/String.h"
#include "util/Vector.h"

class cmReservation;
class cmStep;
class Reservation;
class ScanSteps;

// The policy's name as the central manager names it (0 hold-and-defer, 1 backfill, 2 the external one).
const char* scheduler_name(int policy);

// The waiting states (the step holds no machines and may still start) and the running ones.
bool step_idle_like(int state);
bool step_running_like(int state);

// Whether the user may use the reservation: its owner, a listed user, or a member (primary or listed) of
// a listed group.
bool reservation_can_use(const Reservation& r, const string& user);

// The step queues' part: every enqueue binds or parks a step that names a reservation, every dequeue takes
// it out of its reservation's paths or off the orphan path. REQUIRES: "Update Queues" held for write and
// the step's write lock.
void enqueue_step_reservation(cmStep* step);
void dequeue_step_reservation(cmStep* step);
// Plugs the two into the step queues (on) or takes them out.
void install_step_binding(bool on);

// Unbinds a step from whatever it is bound to or asks for (the reservation paths are left: the caller
// dequeues the step first and enqueues it afterwards).
void unbind_step(cmStep* step);

// The reservation named by the step's reservation id, with a reference for the caller (tag), or null; the
// current form answers a recurring reservation's occurrence object instead.
cmReservation* step_reservation(cmStep* step, const char* tag);
cmReservation* step_current_reservation(cmStep* step, const char* tag);

// The step's message of why a bound step cannot start yet (id: the id the step names). REQUIRES: as the
// enqueue.
void setStepBindMessage(const string& id, cmStep* step, cmReservation* r);

// The orphan steps that name the reservation are filed again (and so bound). REQUIRES: "Update Queues" held
// for write, no step lock.
void bind_orphan_steps(cmReservation* r);

// Widens a scan result so that a step of a recurring job comes only together with every step of its job,
// each offered to the selector's check_step; a job with a refused step is left out whole.
void check_for_recurring_steps(ScanSteps& selector, Vector<cmStep*>* list);
