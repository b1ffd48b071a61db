// What the schedd state and its orders use of the step queues and of job arrival.
#include "cm/cm.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"

namespace {
constexpr uint64_t kHandlersFlag = D_HANDLERS;
constexpr int kTypeInteger = 29;
constexpr int kTypeContext = 17;
}  // namespace

// Stand-in: a job is kept as it arrived; whether its schedd host is a known machine and the job maps
// of a remote send-all (181) are not looked at yet.
int cm::receive_steps(OxStream& stream, Vector<cmJob*>& jobs, int code) {
    (void)code;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e)) {
            dprintfx(1, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e->type() == kTypeContext && static_cast<int>(e->sub_type()) == kTypeJob) {
            auto* job = dynamic_cast<cmJob*>(e);
            if (!job) {
                Element::discard(e);
                dprintfx(1, "Cannot receive Job from schedd\n");
                return 0;
            }
            wantNegotiation();
            job->get_ref("cm::receive_steps");
            jobs[jobs.size()] = job;
            dprintfx(kHandlersFlag, "@@@ JobNew jobid %s\n", job->id().c_str());
            continue;
        }
        const bool end = e->type() == kTypeInteger;
        Element::discard(e);
        if (!end) {
            dprintfx(1, "Encountered unrecognized element type attempting to receive Job from schedd\n");
            return 0;
        }
        return 1;
    }
}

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
