// The orders of the central manager's step and job queues.
#include "cm/records/QueueOrder.h"

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "util/TextHelpers.h"

namespace {
// The step accessors the orders read are not const; the orders change nothing.
cmStep* S(const void* p) { return const_cast<cmStep*>(static_cast<const cmStep*>(p)); }
const cmJob* J(const void* p) { return static_cast<const cmJob*>(p); }

// Built on < alone, so wide or unsigned keys are never subtracted and cannot overflow: order(3, 5)
// gives -1, order(5, 3) gives 1, equal keys give 0. Both arguments must have the same type.
template <class T>
int order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}
// Cuts a text comparison down to -1, 0 or 1, which is what the header promises, whatever magnitude
// strcmpx returns.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

bool favouredJob(const cmStep* s) { return (s->stepFlags() & Step::kFlagFavored) != 0; }
// A step without a user record counts as not favoured.
bool favouredUser(const cmStep* s) {
    const UserRec* u = s->userRec();
    return u && (u->flags & UserRec::kFavored);
}
// A step without a job gets date 0 and so sorts ahead of steps whose jobs carry a real queue date.
int64_t jobDate(const cmStep* s) {
    const Job* j = s->job();
    return j ? j->queue_date_ : 0;
}
}  // namespace

int step_compare(const void* a, const void* b) {
    return sign(strcmpx(S(a)->id().c_str(), S(b)->id().c_str()));
}

// qsort hands over the addresses of array elements, so each argument is a pointer to a cmStep
// pointer and needs one more dereference than the tree's form.
int step_compare_qsort(const void* a, const void* b) {
    return step_compare(*static_cast<cmStep* const*>(a), *static_cast<cmStep* const*>(b));
}

// The fields are read afresh at each comparison: a step whose priority or favoured flag changes
// while it sits in a tree sorted this way is no longer where a search expects it, so take it out
// before the change and insert it again after.
int step_prio_compare(const void* pa, const void* pb) {
    const cmStep* a = S(pa);
    const cmStep* b = S(pb);
    if (favouredJob(a) != favouredJob(b)) return favouredJob(a) ? -1 : 1;
    if (favouredUser(a) != favouredUser(b)) return favouredUser(a) ? -1 : 1;
    if (a->sysprio_ != b->sysprio_) return a->sysprio_ > b->sysprio_ ? -1 : 1;
    if (int c = order(a->queueTime(), b->queueTime())) return c;
    // As unsigned, a number that has run past the signed range still sorts late: -1 compares as
    // 4294967295, after 5.
    return order(static_cast<unsigned>(a->arrivalSeq()), static_cast<unsigned>(b->arrivalSeq()));
}

int step_uprio_compare(const void* pa, const void* pb) {
    const cmStep* a = S(pa);
    const cmStep* b = S(pb);
    if (favouredJob(a) != favouredJob(b)) return favouredJob(a) ? -1 : 1;
    const int ua = a->stepVars()->user_priority_;
    const int ub = b->stepVars()->user_priority_;
    if (ua != ub) return ua > ub ? -1 : 1;
    // Compares the computed priority, not the sysprio_ that step_prio_compare uses, so the two
    // orders can differ for the same pair of steps.
    if (a->last_sysprio_ != b->last_sysprio_) return a->last_sysprio_ > b->last_sysprio_ ? -1 : 1;
    if (int c = order(jobDate(a), jobDate(b))) return c;
    // One schedd's jobs in the order it numbered them: by id text job 1000 would come before job 999, and
    // every job of a burst would then be moved past each earlier one of its second on the system queues.
    const Job* ja = a->job();
    const Job* jb = b->job();
    // Schedd host and job number can be read only when both steps have a job; otherwise the id
    // decides alone.
    if (!ja || !jb) return step_compare(a, b);
    if (int c = sign(strcmpx(ja->schedd_host_.c_str(), jb->schedd_host_.c_str()))) return c;
    if (int c = order(ja->number_, jb->number_)) return c;
    if (int c = order(a->number_, b->number_)) return c;
    return step_compare(a, b);
}

int job_compare(const void* a, const void* b) { return sign(strcmpx(J(a)->id().c_str(), J(b)->id().c_str())); }

int step_date_compare(const void* a, const void* b) {
    if (int c = order(S(a)->deferredDueTime(), S(b)->deferredDueTime())) return c;
    return step_compare(a, b);
}

// Only whole seconds count: steps assigned at 10.2 s and 10.9 s tie here and are ordered by id.
int step_assigned_date_compare(const void* a, const void* b) {
    if (int c = order(S(a)->assignedStamp().tv_sec, S(b)->assignedStamp().tv_sec)) return c;
    return step_compare(a, b);
}

int step_wallclock_hard_date_compare(const void* a, const void* b) {
    if (int c = order(S(a)->hardLimitEndTime(), S(b)->hardLimitEndTime())) return c;
    return step_compare(a, b);
}

int step_wallclock_soft_date_compare(const void* a, const void* b) {
    if (int c = order(S(a)->softLimitEndTime(), S(b)->softLimitEndTime())) return c;
    return step_compare(a, b);
}
