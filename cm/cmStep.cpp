// The central manager's job step: construction, the set-up of an arrived step and destruction.
#include "cm/cmStep.h"

#include "cm/cm.h"
#include "cm/cmAccumulator.h"
#include "cm/cmJob.h"
#include "cm/cmMachine.h"
#include "cm/cmMulticluster.h"
#include "cm/cmTorusline.h"
#include "job/FieldCodes.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"
#include "util/TextHelpers.h"

// Carries a step's manager-side state on top of Step: routed values come in through insert and go
// out through fetch, and verify_content then notes the state a schedd reported. The step holds
// counted references to its schedd machine, job, Torusline partition and job-start accumulator,
// which the destructor gives back. Scale-across data is made on demand, either by an inserted
// setting or from the step's flags, and getScaleAcross requires that one of these has happened.
int cmStep::GlobalStepCnt = 0;

namespace {

// The position of a name here is also its index in sysprio_vars_, so reordering one without the
// other makes fetch by name return the wrong variable.
constexpr const char* kSysprioVarNames[cmStep::kSysprioVarCount] = {
    "GroupQueuedJobs", "GroupRunningJobs", "GroupTotalJobs", "GroupTotalShares", "GroupUsedShares",
    "GroupUsedTlShares", "UserQueuedJobs", "UserRunningJobs", "UserTotalJobs", "UserTotalShares",
    "UserUsedShares", "UserUsedTlShares", "JobIsTorusline", "QDate",
};

// The route code of a step sent on to the other clusters, and the transaction code of a schedd's job
// report whose state the queries show at once.
constexpr unsigned kRouteScaleAcrossSend = 0x3100001fu;
constexpr unsigned kScheddStateReport = 0x32000019u;
constexpr OX_Specification kSpecScaleAcrossSetting1 = OX_Specification(40123);
constexpr OX_Specification kSpecScaleAcrossSetting2 = OX_Specification(40124);

}  // namespace

const char* cmStep::sysprioVarName(int var) {
    return var >= 0 && var < kSysprioVarCount ? kSysprioVarNames[var] : "";
}

cmStep::cmStep(const char* id)
    : scale_across_lock_("_scale_across_lock", kRankLeaf),
      active_transactions_lock_("activeTransactions", kRankLeaf) {
    if (id) id_ = id;
}

// Passing null to the setters releases what they hold without taking anything new; the accumulator
// has no setter here, so its reference is released directly.
cmStep::~cmStep() {
    setScheddMachine(nullptr);
    setCmjob(nullptr);
    tlPartition(nullptr);
    if (acc_for_job_start_) acc_for_job_start_->rel_ref("adjust accForJobStart");
}

int cmStep::encode(OxStream& stream) {
    int rc = Step::encode(stream);
    // A failed encoding is not reported as a success.
    if (!rc) return rc;
    if (stream.routeFlag() != kRouteScaleAcrossSend || !scale_across_main() || !scaleAcross()) return 1;
    // Stand-in: the distribution table does not record which clusters received the step yet, so no
    // cluster list follows.
    return 1;
}

Element* cmStep::fetch(OX_Specification spec) {
    static constexpr const char* kWhere = "virtual Element* cmStep::fetch(OX_Specification)";
    Element* e = nullptr;
    switch (spec) {
    case kSpecStepDispatchTime:
        e = Element::allocate_int(static_cast<int>(routed_dispatch_time_));
        break;
    case kSpecStepVictimWaitList: {
        std::vector<string> names;
        // The names are copied into a temporary vector because the array element is built from a
        // vector of strings.
        for (int i = 0; i < victim_wait_list_.size(); ++i) names.push_back(victim_wait_list_[i]);
        e = Element::allocate_array(names);
        break;
    }
    default:
        e = Step::fetch(spec);
        if (!e)
            dprintfx(0x81, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                     kWhere, specification_name(spec), long(spec));
        break;
    }
    // This check covers every branch above, so a specification that Step::fetch does not recognise
    // logs two messages: that one and this.
    if (!e)
        dprintfx(0x81, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), kWhere, specification_name(spec), long(spec));
    return e;
}

// SYSPRIO variables are matched first, ignoring case, so they hide a JobStep variable of the same
// name: "qdate" matches the last entry, index 13, and returns sysprio_vars_[13]. A null name goes
// straight to JobStep.
Element* cmStep::fetch(const char* name) {
    if (name) {
        for (int i = 0; i < kSysprioVarCount; ++i)
            if (strcasecmpx(name, kSysprioVarNames[i]) == 0) return Element::allocate_int(sysprio_vars_[i]);
    }
    return JobStep::fetch(name);
}

int cmStep::insert(OX_Specification spec, Element* value) {
    if (spec == kSpecScaleAcrossSetting1 || spec == kSpecScaleAcrossSetting2) {
        // Either setting may arrive first, so whichever comes creates the shared data and the
        // other finds it there.
        if (!scale_across_data_) scale_across_data_ = std::make_unique<ScaleAcrossStepData>(this, scale_across_lock_);
        int v = 0;
        if (value) value->to_int(v);
        (spec == kSpecScaleAcrossSetting1 ? scale_across_data_->setting1 : scale_across_data_->setting2) = v;
        // This branch returns before Step::insert, so it disposes of the element itself.
        if (value) value->deallocate();
        return 1;
    }
    if (spec == kSpecStepDispatchTime && value) {
        int v = 0;
        // A zero or unconvertible time leaves the earlier dispatch time in place; the element
        // still goes on to Step::insert below.
        if (value->to_int(v) && v != 0) routed_dispatch_time_ = v;
    }
    Step::insert(spec, value);
    return 1;
}

// The base check runs first and its result is returned unchanged. query_state_ follows state_ only
// when the current thread's transaction carries the schedd report code; with no thread or no
// transaction it keeps its earlier value.
int cmStep::verify_content() {
    int rc = Step::verify_content();
    Thread* self = Thread::origin_thread;
    TransAction* t = self ? self->transaction() : nullptr;
    if (t && static_cast<unsigned>(t->routeFlag()) == kScheddStateReport) {
        query_state_ = state_;
        dprintfx(0x1, "OX: Step %s: %s from Schedd\n", id_.c_str(), stateName(state_));
    }
    return rc;
}

// Existing data is left alone, so settings that insert has already stored survive this call.
void cmStep::initializeScaleAcrossStepData() {
    StepVars* vars = stepVars();
    if (!scale_across_data_ && vars && (vars->flags_ & StepVars::kScaleAcross))
        scale_across_data_ = std::make_unique<ScaleAcrossStepData>(this, scale_across_lock_);
}

ScaleAcrossStepData* cmStep::getScaleAcross() {
    if (!scale_across_data_) OXEXCEPT("cm/cmStep", "%s", "_scale_across_step_data != __null");
    return scale_across_data_.get();
}

// The same pointer returns early with the counts untouched. Otherwise the new machine is
// referenced before the old one is released, and null simply clears the link.
void cmStep::setScheddMachine(cmMachine* m) {
    if (m == schedd_machine_) return;
    if (m) m->get_ref("cmStep schedd machine");
    if (schedd_machine_) schedd_machine_->rel_ref("cmStep schedd machine");
    schedd_machine_ = m;
}

void cmStep::setCmjob(cmJob* job) {
    if (job == cm_job_) return;
    if (job) job->get_ref("cmStep job");
    if (cm_job_) cm_job_->rel_ref("cmStep job");
    cm_job_ = job;
}

void cmStep::tlPartition(cmTlPartition* p) {
    if (tl_partition_) tl_partition_->rel_ref();
    tl_partition_ = p;
    if (p) p->get_ref();
}

int step_id_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const cmStep*>(key)->id().c_str(), static_cast<const cmStep*>(element)->id().c_str());
}

Step* cm::allocStep() { return new cmStep; }
