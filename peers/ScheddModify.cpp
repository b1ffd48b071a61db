// Oxbar_schedd: the central manager's job modifications and the modify hold of a submission.
#include "peers/ScheddModify.h"

#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "net/ModifyParms.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

// Carries out a modification order on one kept job, and marks the steps of a new submission that
// lack enforced resources. The order is decoded completely before the job table is touched;
// changeStep then finds the step, runs the change and stores the job. The acknowledgement goes out
// last, so it can report the result of the store.
void ScheddModifyJob::set_thread_control() {
    Thread::loseControl();
}

void ScheddModifyJob::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    Element* e = nullptr;
    if (!(status_ = Element::route_decode(s, e)) || !e) {
        dprintfx(1, "ModifyJob from %s: cannot read the order.\n", from());
        status_ = 0;
        return;
    }
    auto* p = dynamic_cast<OxModifyParms*>(e);
    // Until get_ref below no reference is held, so an element of another type or a failed
    // skiprecord ends in discard.
    if (!p || !(status_ = s.skiprecord())) {
        dprintfx(1, "ModifyJob from %s: the order holds no modification.\n", from());
        Element::discard(e);
        status_ = 0;
        return;
    }
    p->get_ref("ScheddModifyJob");
    // Only the first step id of the order is used; an order without steps leaves it empty.
    const string stepId = p->steps_.size() > 0 ? p->steps_[0] : string();
    bool applied = false;
    bool stored = false;
    const bool found = schedd.jobs().changeStep(
        stepId,
        [&](Job&, Step& st) {
            // changeStep already holds the table lock here, so taking the step lock inside it
            // keeps the lock order.
            st.stepLock().p();
            applied = apply_modify_to_step(st, *p);
            st.stepLock().v();
        },
        &stored);
    // All three must hold: a step found and changed whose spool write failed gives 0, and the
    // change in memory is not taken back here.
    const int answer = found && applied && stored ? 1 : 0;
    if (answer)
        dprintfx(1, "Got ModifyJob order from %s: %s of step %s stored.\n", from(),
                 modify_keyword_name(p->keyword()), stepId.c_str());
    else if (!found)
        dprintfx(1, "Got ModifyJob order from %s for step %s, which this schedd does not have.\n", from(),
                 stepId.c_str());
    else
        dprintfx(1, "Got ModifyJob order from %s: %s of step %s is not stored.\n", from(),
                 modify_keyword_name(p->keyword()), stepId.c_str());
    // Released only now because the log lines above still read the keyword.
    p->rel_ref("ScheddModifyJob");
    status_ = send_ack(answer);
    if (!status_) dprintfx(1, "ModifyJob: cannot answer %s.\n", from());
}

// Takes no job or step lock, so no other thread may be using the job yet. Without a configuration
// or with enforcement off it returns 0 and leaves the flags alone.
int hold_steps_lacking_resources(Schedd& schedd, Job& job) {
    OxConfig* cfg = schedd.oxConfig();
    OxCluster* cluster = cfg ? cfg->cluster() : nullptr;
    if (!cluster || !cluster->settings().enforce_resource_submission) return 0;
    const std::vector<string>& enforced = cluster->settings().enforce_resource_usage;
    int held = 0;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* step = job.getFirstJobStep(cur); step; step = job.getNextJobStep(cur)) {
        string missing;
        // With three steps, one of them requesting everything enforced, the other two are flagged
        // and 2 is returned.
        if (step_requests_enforced(*step, enforced, &missing)) continue;
        step->flags_ |= Step::kFlagModifyHold;
        ++held;
        dprintfx(
            1,
            "Step %d of the job does not request the enforced resource %s: it is held until its resources "
            "are modified.\n",
            step->number_, missing.c_str());
    }
    return held;
}
