// The central manager's job step: job keys, SYSPRIO and step times.
#include <climits>
#include <ctime>

#include "cm/records/ClassRec.h"
#include "cm/records/RecordHost.h"
#include "cm/records/cmFairShare.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Expr.h"
#include "job/ExprValue.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"
#include "util/VirtualSpaces.h"

namespace {

// Manages a step's job key, its SYSPRIO and its time estimates. dispatched gives back an old job
// key and obtains a new one, while recordJobKey registers a key the step already has.
// calculate_sysprio fills the step's variable table first and then evaluates the cluster's
// expression, which reads that table through StepExprClass. The time methods work in 64 bits and
// narrow or cap the result for the 32-bit fields.
constexpr uint64_t kKeyFlag = 0x20000;

// The step's hard wall-clock limit narrowed to 32 bits (seconds).
int hard_wall_clock_limit(cmStep* step) {
    StepVars* vars = step->stepVars();
    return vars ? i64toi32(vars->wall_clock_limit_.hard_) : 0;
}

bool step_var_flag(cmStep* step, int bit) {
    StepVars* vars = step->stepVars();
    return vars && (vars->flags_ & bit);
}

// A 32-bit time plus seconds in 64 bits, capped at never: sums never wrap.
int saturating_add(int base, int seconds) {
    int64_t sum = int64_t(base) + int64_t(seconds);
    if (sum > cmStep::kNever) return static_cast<int>(cmStep::kNever);
    // A negative adjustment can take the sum below the int range, so it is held at the bottom as
    // well.
    if (sum < INT_MIN) return INT_MIN;
    return static_cast<int>(sum);
}

// The SYSPRIO variables read straight from the step; every other name is the platform step's.
class StepExprClass final : public ExprClass {
public:
    ExprBinding bind(const char* name) const override {
        for (int i = 0; i < cmStep::kSysprioVarCount; ++i) {
            // The SYSPRIO names are tried first, so one of them hides a platform variable of the
            // same name.
            if (strcasecmpx(name, cmStep::sysprioVarName(i)) == 0) {
                ExprBinding b;
                b.kind = ExprBinding::kRead;
                b.read = &read;
                // The binding keeps a pointer that is used after bind has returned, so it must
                // point into static storage and not at the loop variable.
                b.arg = &kIndexes[i];
                return b;
            }
        }
        return Step::field_table().variables().bind(name);
    }

private:
    static bool read(ExprContext& context, const void* arg, const char*, ExprValue& out) {
        // The downcast holds only for a cmStep context, so expressions bound through this class
        // must be evaluated with one.
        out.set_integer(static_cast<cmStep&>(static_cast<Context&>(context)).sysprioVar(*static_cast<const int*>(arg)));
        return true;
    }
    // Entry i must hold i. If kSysprioVarCount grows, this list must grow with it: the missing
    // entries would be 0 and read variable 0.
    static constexpr int kIndexes[cmStep::kSysprioVarCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
};

const StepExprClass kStepExprClass;

}  // namespace

const ExprClass* cmStep::expr_class() const { return &kStepExprClass; }

// ---- job keys ----

void cmStep::dispatched(int64_t t) {
    // The old key goes back before a new one is stored over it; otherwise the pool would never get
    // it back.
    if (static_cast<unsigned>(job_key_) != kNoJobKey) returnJobKey();
    dispatch_time_ = t;
    // 0 is how the destructor and the end of a run give the key back.
    if (static_cast<int>(t) == 0) return;
    // Set for a real dispatch only, so the last routed time survives a call with 0.
    routed_dispatch_time_ = t;
    createJobKey();
}

// Returns the key as the pool gave it, not the shifted form that is stored, or -1 when the step is
// distributed or there is no daemon.
int cmStep::createJobKey() {
    static constexpr const char* kWhere = "int cmStep::createJobKey()";
    if (step_var_flag(this, StepVars::kDistributed) || !RecordHost::the()) return -1;
    unsigned key = RecordHost::the()->createJobKey();
    dprintfx(kKeyFlag, "%s: Job Key %x is obtained for step %s.\n", kWhere, key, id_.c_str());
    bool adjusted = scaleAcross() != 0;
    // A scale-across step keeps its key in the upper half: 0x12 is stored as 0x120000, and
    // returnJobKey shifts it down to 0x12 again. This round trip needs pool keys that fit in 16
    // bits.
    unsigned stored = adjusted ? key << 16 : key;
    job_key_ = static_cast<int>(stored);
    job_key_held_ = true;
    dprintfx(kKeyFlag, "%s: %sJob Key %x assigned to step %s.\n", kWhere, adjusted ? "Adjusted " : "", stored,
             id_.c_str());
    // An accounting key is made once and kept, so a step dispatched again gets a new job key under
    // the same accounting key.
    if (acct_key_ == 0) {
        createAcctKey();
        dprintfx(kKeyFlag, "Accounting Key %llu assigned to step %s.\n", static_cast<unsigned long long>(acct_key_),
                 id_.c_str());
    }
    return static_cast<int>(key);
}

void cmStep::returnJobKey() {
    static constexpr const char* kWhere = "void cmStep::returnJobKey()";
    unsigned key = static_cast<unsigned>(job_key_);
    if (key == kNoJobKey) return;
    unsigned pool = scaleAcross() ? key >> 16 : key;
    const char* prefix = pool != key ? "Adjusted " : "";
    dprintfx(kKeyFlag, "%s: %sJob Key %x is removed from step %s.\n", kWhere, prefix, key, id_.c_str());
    job_key_ = static_cast<int>(kNoJobKey);
    // The step forgets its key in any case, but the pool gets it back only if createJobKey or
    // recordJobKey marked it as held.
    if (!job_key_held_) return;
    job_key_held_ = false;
    dprintfx(kKeyFlag, "%s: Job Key %x is returned for re-use.\n", kWhere, pool);
    // A step that outlives the daemon has no pool to give its key to.
    if (RecordHost* daemon = RecordHost::the()) daemon->returnJobKey(this, pool);
}

// Tells the pool that the key already stored in the step is in use, so that it can later be
// returned like a created one. Without a daemon the key stays unheld.
void cmStep::recordJobKey() {
    static constexpr const char* kWhere = "void cmStep::recordJobKey()";
    unsigned key = static_cast<unsigned>(job_key_);
    if (key == kNoJobKey || step_var_flag(this, StepVars::kDistributed)) return;
    unsigned pool = scaleAcross() ? key >> 16 : key;
    const char* prefix = pool != key ? "Adjusted " : "";
    dprintfx(kKeyFlag, "%s: %sJob Key %x was previously assigned to step %s.\n", kWhere, prefix, key, id_.c_str());
    dprintfx(kKeyFlag, "%s: Job Key %x is recorded as in-use for step %s.\n", kWhere, pool, id_.c_str());
    if (RecordHost* daemon = RecordHost::the()) {
        daemon->recordJobKey(this, pool);
        job_key_held_ = true;
    }
}

// ---- SYSPRIO ----

void cmStep::get_fair_share_values() {
    // Zeroed first, so that a step without a table, user or group is not evaluated with shares
    // from an earlier calculation.
    sysprio_vars_[kUserTotalShares] = 0;
    sysprio_vars_[kUserUsedShares] = 0;
    sysprio_vars_[kUserUsedTlShares] = 0;
    sysprio_vars_[kGroupTotalShares] = 0;
    sysprio_vars_[kGroupUsedShares] = 0;
    sysprio_vars_[kGroupUsedTlShares] = 0;
    cmFairShareHashtable* table = cmFairShare::table();
    if (!table || !cmFairShare::sharesApply()) return;
    // The step's user and group records carry the names, so the look-up builds no key text, and keep the
    // counts, so the steps of one owner look them up once while the table and the second stay.
    int shares[4] = {0, 0, 0, 0};
    table->get_step_shares(user_ ? user_->name().view() : std::string_view(),
                           user_ ? &user_->fair_share_counts : nullptr,
                           group_ ? group_->name().view() : std::string_view(),
                           group_ ? &group_->fair_share_counts : nullptr, shares);
    // The look-up fills shares in the order user used, user Torusline, group used, group
    // Torusline. The totals come from the records themselves.
    if (user_) {
        sysprio_vars_[kUserUsedShares] = shares[0];
        sysprio_vars_[kUserUsedTlShares] = shares[1];
        sysprio_vars_[kUserTotalShares] = user_->fair_shares;
    }
    if (group_) {
        sysprio_vars_[kGroupUsedShares] = shares[2];
        sysprio_vars_[kGroupUsedTlShares] = shares[3];
        sysprio_vars_[kGroupTotalShares] = group_->fair_shares;
    }
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_tl_shares = %d; %s: "
                 "total_shares = %d, used_shares = %d, used_tl_shares = %d\n",
                 "void cmStep::get_fair_share_values()", id_.c_str(), user_ ? user_->name().c_str() : "",
                 sysprio_vars_[kUserTotalShares], sysprio_vars_[kUserUsedShares], sysprio_vars_[kUserUsedTlShares],
                 group_ ? group_->name().c_str() : "", sysprio_vars_[kGroupTotalShares],
                 sysprio_vars_[kGroupUsedShares], sysprio_vars_[kGroupUsedTlShares]);
}

// Returns the new priority without storing it, which is up to the caller. A fixed SYSPRIO is
// returned as it stands, and a missing or failing expression gives 0.
int cmStep::calculate_sysprio() {
    if (flags_ & kFlagSysprioFixed) return sysprio_;
    if (user_) {
        sysprio_vars_[kUserQueuedJobs] = user_->steps_queued;
        sysprio_vars_[kUserRunningJobs] = user_->steps_running.getReal();
        sysprio_vars_[kUserTotalJobs] = user_->total_steps;
    }
    if (group_) {
        sysprio_vars_[kGroupQueuedJobs] = group_->steps_queued;
        sysprio_vars_[kGroupRunningJobs] = group_->steps_running.getReal();
        sysprio_vars_[kGroupTotalJobs] = group_->total_steps;
    }
    if (job_type_ == kJobTorusline) sysprio_vars_[kJobIsTorusline] = 1;
    // Must come before the evaluation, like the counters above, because the expression reads these
    // variables from the step.
    get_fair_share_values();

    OxCluster* cluster = OxConfig::this_cluster();
    EXPR* expr = cluster ? cluster->sysprio() : nullptr;
    int value = 0;
    if (!expr || evaluate_int(expr, value, {this}) < 0) {
        dprintfx(0x1, "Cannot evaluate \"SYSPRIO\" for step %s\n", id_.c_str());
        return 0;
    }
    // Every waiting step comes through here on each recalculation: the fair-share setting is looked at
    // only when the line is logged at all.
    if (dprintf_flag_is_set(0x20000)) {
        OxConfig* cfg = OxConfig::current();
        if (cfg && cmFairShare::isOn(*cfg))
            dprintfx(0x2000020000ULL, "FAIRSHARE: SYSPRIO for step %s is %d \n", id_.c_str(), value);
        else
            dprintfx(0x20000, "SYSPRIO for step %s is %d \n", id_.c_str(), value);
    }
    return value;
}

// ---- step times ----

int cmStep::expectedWallClockRemaining() {
    int64_t left;
    // A suspended step has left what remained when it was stopped: an expected end of 10000 and a
    // suspension at 9400 give 600. Other steps count their full hard limit, even while running.
    if (state_ == PREEMPTED || state_ == RESUME_PENDING)
        left = int64_t(expected_end_time_) - suspend_time_;
    else
        left = hard_wall_clock_limit(this);
    // Five seconds are added on top of the adjustment, so the 600 above becomes 605 when the
    // adjustment is 0.
    left += int64_t(wall_clock_adjustment_) + 5;
    return i64toi32(left);
}

int64_t cmStep::expectedEndTime(int64_t start) {
    int64_t end = start + expectedWallClockRemaining();
    // A sum that passes kNever, or falls before start, is reported as kNever.
    return end > kNever || end < start ? kNever : end;
}

void cmStep::adj_expected_end_time(int seconds) { expected_end_time_ = saturating_add(expected_end_time_, seconds); }

void cmStep::adj_soft_limit_end_time(int seconds) {
    soft_limit_end_time_ = saturating_add(soft_limit_end_time_, seconds);
}

void cmStep::adj_hard_limit_end_time(int seconds) {
    // A hard limit end time of zero or less is not a time to shift and stays as it is.
    if (hard_limit_end_time_ > 0) hard_limit_end_time_ = saturating_add(hard_limit_end_time_, seconds);
}

// The time used is the hard limit less what is left: a limit of 3600, an expected end of 10000 and
// a clock at 8000 leave 2000, so 1600 are used. A step that is not running-like has used 0.
void cmStep::updateWallClockUsed() {
    if (!isRunningLike()) {
        wall_clock_used_ = 0;
        return;
    }
    int64_t left;
    if (state_ == PREEMPTED || state_ == RESUME_PENDING)
        left = int64_t(expected_end_time_) - suspend_time_;
    else if (clock_mode_ != 1)
        left = int64_t(expected_end_time_) - Clock::get().now();
    else
        left = int64_t(expected_end_time_) - clock_stamp_;
    wall_clock_used_ = i64toi32(int64_t(hard_wall_clock_limit(this)) - left);
}

// The "now" of the tests below is the time of the current virtual space, not the wall clock, so
// their answers change as that space moves.
int64_t cmStep::currentTimePoint() {
    VirtualSpaces* points = virtual_spaces();
    return points->getTimeAtVirtualSpace(points->currentSpace);
}

bool cmStep::willEndBy(int64_t t) {
    int64_t end = currentTimePoint() + expectedWallClockRemaining();
    if (end > kNever) return false;
    // Ending exactly at t counts. With a time point of 1000 and 605 remaining the step ends at
    // 1605: true for 1605, false for 1604.
    return end <= t;
}

bool cmStep::overlapsTimeRegion(int64_t start, int64_t end) {
    int64_t v = currentTimePoint();
    // Both comparisons are strict, so regions that merely touch do not overlap. For a step from
    // 1000 to 1605, a region from 1605 to 2000 is clear, and so is one from 500 to 1000.
    return end > v && v + expectedWallClockRemaining() > start;
}

