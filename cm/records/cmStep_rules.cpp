// Which steps a step may preempt, by the preemption rules of their classes.
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"

namespace {

// Decides whether one step may preempt another, and how, from the preemption rules of their
// classes. A coscheduled step acts as its whole set: preemptionSet lists the members, and each
// must have a rule for the victim and for each member of the victim's set. The rules found are
// merged by combine into one type and method.
bool is_coscheduled(cmStep* s) {
    StepVars* vars = s->stepVars();
    return vars && (vars->flags_ & StepVars::kCoschedule);
}

bool has_rules(cmStep* s) {
    ClassRec* c = s->classRec();
    return c && c->preemptClass() && c->preemptClass()->size() > 0;
}

void combine(int t, int m, int& type, int& method) {
    // Merging only ever tightens: kAll sticks once seen, and the stronger method wins. kEnough
    // with kSuspend merged with kAll and kSuspend gives kAll with kSuspend.
    if (t == PreemptClassRec::kAll) type = PreemptClassRec::kAll;
    if (PreemptClassRec::methodStrength(m) > PreemptClassRec::methodStrength(method)) method = m;
}

}  // namespace

std::vector<cmStep*> cmStep::preemptionSet() {
    std::vector<cmStep*> set;
    if (!is_coscheduled(this)) {
        set.push_back(this);
        return set;
    }
    cmJob* j = cm_job_ ? cm_job_.get() : dynamic_cast<cmJob*>(job());
    if (!j) return set;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = j->getFirstCoscheduleStep(cur); s; s = j->getNextCoscheduleStep(cur))
        if (auto* c = dynamic_cast<cmStep*>(s)) set.push_back(c);
    return set;
}

bool cmStep::canPreempt() {
    if (!is_coscheduled(this)) return has_rules(this);
    const std::vector<cmStep*> set = preemptionSet();
    if (set.empty()) return false;
    for (cmStep* s : set)
        if (!has_rules(s)) return false;
    return true;
}

int cmStep::getPreemptRuleForSingleStep(cmStep* victim, int& type, int& method) {
    ClassRec* mine = classRec();
    // Steps of the same class never preempt each other. On each return of 0 the outputs are left
    // untouched.
    if (!victim || !mine || mine == victim->classRec()) return 0;
    PreemptClassRec* rules = mine->preemptClass();
    if (!rules) return 0;
    const int i = rules->match(victim->classRec());
    if (i < 0) return 0;
    type = rules->types[i];
    method = rules->methods[i];
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* victim, int& type, int& method) {
    // The weakest starting values, which combine can then raise. The outputs count only when 1 is
    // returned, as a later pair may fail after earlier ones were merged.
    type = PreemptClassRec::kEnough;
    method = PreemptClassRec::kSuspend;
    if (!victim) return 0;
    const std::vector<cmStep*> mine = preemptionSet();
    // A set whose steps cannot be listed has no rules to speak for it.
    if (mine.empty()) return 0;
    const bool victim_set = is_coscheduled(victim);
    const std::vector<cmStep*> theirs = victim_set ? victim->preemptionSet() : std::vector<cmStep*>{};
    for (cmStep* p : mine) {
        int t = type, m = method;
        // One pair without a rule refuses the whole preemption, since a coscheduled set cannot
        // preempt in part.
        if (!p->getPreemptRuleForSingleStep(victim, t, m)) return 0;
        for (cmStep* v : theirs) {
            int vt = type, vm = method;
            if (!p->getPreemptRuleForSingleStep(v, vt, vm)) return 0;
            combine(vt, vm, type, method);
        }
        combine(t, m, type, method);
    }
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* victim, int& type) {
    int method = PreemptClassRec::kSuspend;
    return getPreemptRuleForStep(victim, type, method);
}

bool cmStep::canPreemptStep(cmStep* victim) {
    int type = PreemptClassRec::kEnough;
    return getPreemptRuleForStep(victim, type) == 1;
}

bool cmStep::isStepPreemptable() {
    for (cmStep* s : preemptionSet())
        if (!s->preemptable()) return false;
    return true;
}
