// What the schedd state and its orders use of the step queues.
#include "cm/cm.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

// Stand-in: the user, group and class queues are not built yet, so a step has no queue to leave or
// join; the moves only check that their callers hold what the queues need.
void cm::dequeue_step(cmStep* step) {
    if (thecm) thecm->updateQueuesLock().assert_held(HeldFor::kWrite);
    step->lock().assert_held(HeldFor::kWrite);
}

void cm::enqueue_step(cmStep* step) {
    if (thecm) thecm->updateQueuesLock().assert_held(HeldFor::kWrite);
    step->lock().assert_held(HeldFor::kWrite);
}

// Stand-in: there are no user and group queues to list yet.
void cm::show_queues_usergroup() {}

void cm::dump_queues(const char* title) {
    if (!dprintf_flag_is_set(D_QUEUES)) return;
    dprintfx(D_QUEUES, "\n");
    dprintfx(D_QUEUES, "%s", title);
    show_queues_usergroup();
    dprintfx(D_QUEUES, "\n");
}

// Stand-in: the queue orderings are not built yet; the indexes order their steps by step id.
int step_prio_compare(const void* key, const void* element) { return step_id_compare(key, element); }
int step_uprio_compare(const void* key, const void* element) { return step_id_compare(key, element); }
