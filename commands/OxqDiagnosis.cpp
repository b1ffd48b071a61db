// oxq -s: the diagnosis of idle steps.
#include "commands/OxqDiagnosis.h"

#include <strings.h>

#include <cstdlib>
#include <memory>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "commands/OxqListing.h"
#include "config/OxConfig.h"
#include "job/FieldCodes.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "log/TextFormat.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "thread/Clock.h"

namespace oxq {

// Turns the flags word, scheduler messages and reservation data that the central manager sent for
// each step into printed reasons for its not having started. Process_OXQDS_Query sets
// scheduler_is_api, fetches the jobs, wraps each in a record and hands its steps to diagnose_step,
// which picks a path by state. Idle and Not Queued steps go through NegotiatorFlagCheck, and its
// return value decides whether the closing "waiting to be scheduled" line is still due. Both the
// flag masks and the field code lists below must keep pace with what the diagnosis reads.
int scheduler_is_api = 0;
std::function<void(const _oxq_step&, Job*)> diagnosis_long_listing;

namespace {

constexpr unsigned bit(int n) { return 1u << n; }

// The flags the central manager sets while a queue limit or the schedd keeps a step Not Queued.
constexpr unsigned kQueueBits = bit(5) | bit(6) | bit(7) | bit(25) | bit(29) | bit(30);
// The running limits that keep an Idle step waiting. They pass the gate too: an Idle step held by one is
// told the limit, not merely "waiting to be scheduled".
constexpr unsigned kRunningBits = bit(31) | bit(26) | bit(27) | bit(28) | bit(13) | bit(8) | bit(9) | bit(10) |
                                  bit(11);
// Read by PrintConsResModifyHold alone. It stays out of the two masks above because it explains a
// held step, not an Idle or Not Queued one.
constexpr unsigned kConsumablesMissing = bit(15);

enum : int { kIdle = 0, kRunning = 3, kDeferred = 18, kNotQueued = 19 };

// The step data the diagnosis reads, after the list the answer is narrowed to.
constexpr int kDiagnosisSpecs[] = {22013, 22001, 22009, 23003, 22010, 6001,  40006, 23004, 40007, 40091, 40010,
                                   40034, 40075, 40076, 40078, 40107, 40108, 40109, 42073, 42045, 42025};
// The fields of our records that the diagnosis and its banner read, which the list above does not name (the
// banner's job number among them: only the job's id travels as its key).
constexpr OX_Specification kDiagnosedFields[] = {
    kSpecJobNumber,           kSpecJobQueueDate,        kSpecStepQueryState,         kSpecStepDependency,
    kSpecStepMessages,        kSpecStepEstimatedStartTime, kSpecStepConsideredAt,
    kSpecStepTopDog,          kSpecStepReservationId,      kSpecStepVictimWaitList,
    kSpecStepVarsClassName,   kSpecStepVarsGroupName,      kSpecStepVarsDstgDependency,
    kSpecStepVarsReservationId, kSpecStepVarsClusterOption, kSpecStepVarsFlags,
    kSpecStepVarsStartDate,
};

// The unsigned view lets bit 31 be tested like the other bits, with no sign involved.
unsigned flags_of(const Step& step) { return static_cast<unsigned>(step.flags_); }

// Both the flag and a non-empty expression are needed. A true result also proves that stepVars()
// is not null, which NegotiatorFlagCheck relies on when it prints the expression.
bool has_dstg_dependency(const Step& step) {
    const StepVars* v = step.stepVars();
    return v && (v->flags_ & StepVars::kDstgDependent) && !v->dstg_dependency_.empty();
}

// This and the next two helpers give an empty text when the job or the step variables are absent,
// so a "%s" in the messages is not handed a null pointer.
const char* owner_of(const Step& step) {
    return step.job() ? step.job()->owner().c_str() : "";
}
const char* class_of(const Step& step) {
    return step.stepVars() ? step.stepVars()->class_name_.c_str() : "";
}
const char* group_of(const Step& step) {
    return step.stepVars() ? step.stepVars()->group_name_.c_str() : "";
}

// The call wants somewhere to put its two counts; only the returned state text is used here.
const char* long_state(const _oxq_step& s) {
    int active = 0, idle = 0;
    return GetStepStatus(s.state, s.flags, 1, &active, &idle, s.preempt_reason);
}

void print_state_line(const _oxq_step& s) {
    dprintfx(3, "Step state                       : %s\n", long_state(s));
}

// The text is copied into the returned string before buf goes out of scope, so the caller may keep
// it.
string time_text(int64_t t) {
    char buf[kNlsTimeSize];
    return string(NLS_Time_r(buf, static_cast<time_t>(t)));
}

// The scale-across hint: whether this cluster takes part as a LOCAL one (not the MAIN) and the MAIN's
// name when a member is marked MAIN.
struct ScaleAcrossView {
    bool local_not_main = false;
    bool main_known = false;
    string main_name;
};
// The main cluster is looked up only when this one takes part as a LOCAL cluster. If the lookup
// gives nothing, main_known stays false and diagnose_step ends without naming a cluster.
ScaleAcrossView scale_across_view(const OxCluster& cluster) {
    static constexpr const char* kTag = "ShowIdleDiag";
    ScaleAcrossView view;
    view.local_not_main = cluster.isScaleAcrossLocal();
    if (!view.local_not_main) return view;
    if (OxMCluster* main = cluster.getMainCluster(kTag)) {
        view.main_known = true;
        view.main_name = main->name();
        // Pairs with the getMainCluster call under the same tag. The name is copied first, since
        // main is not to be used once the reference is given back.
        main->rel_ref(kTag);
    }
    return view;
}

// Null when there is no API process, no configuration or no cluster in it, so both callers test
// the result before using it.
OxCluster* local_cluster() {
    ApiProcess* p = ApiProcess::theApiProcess;
    OxConfig* config = p ? p->config() : nullptr;
    return config ? config->cluster() : nullptr;
}

}  // namespace

// The state picks one of two chains, and in each the first matching test wins, so the order of the
// tests is the priority of the reasons. A Not Queued step with bits 5 and 30 set is told of its
// dependency, not of the user's queue limit. A flag from the other chain has no effect: an Idle
// step with only bit 30 gets the bare "\n", which NegotiatorFlagCheck takes to mean that there is
// no reason.
string GetNegotiatorMessage(Step* step) {
    string out("\n");
    if (!step) return out;
    const unsigned f = flags_of(*step);
    const int state = step->query_state_;
    if (state == kNotQueued) {
        if (f & bit(25))
            dprintfToBuf(&out, 0x82, 14, 182,
                         "The Oxbar_schedd daemon of the machine that schedules this job step is down.\n");
        else if (f & bit(30))
            dprintfToBuf(&out, 0x82, 14, 184, "This job step has a dependency which is not yet resolved.\n");
        else if (has_dstg_dependency(*step))
            dprintfToBuf(&out, 0x82, 14, 184,
                         "This job step has a data staging dependency which is not yet resolved.\n");
        else if (f & bit(5))
            dprintfToBuf(&out, 0x82, 14, 722,
                         "User = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                         owner_of(*step));
        else if (f & bit(6))
            dprintfToBuf(&out, 0x82, 14, 723,
                         "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                         group_of(*step));
        else if (f & bit(7))
            dprintfToBuf(&out, 0x82, 14, 724,
                         "User = %1$s has reached the maximum number of job steps allowed in the queue for class "
                         "%2$s.\n",
                         owner_of(*step), class_of(*step));
        else if (f & bit(29))
            dprintfToBuf(&out, 0x82, 14, 186,
                         "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
                         owner_of(*step), group_of(*step));
    } else if (state == kIdle) {
        // The scheduling machine's limit comes first, then the limits on running jobs, then those
        // on total tasks. With bits 27 and 10 both set, the user's running limit is reported and
        // the class's task limit is not.
        if (f & bit(31))
            dprintfToBuf(&out, 0x82, 14, 189,
                         "The scheduling machine associated with this job step is at the max_jobs_scheduled "
                         "limit.\n");
        else if (f & bit(26))
            dprintfToBuf(&out, 0x82, 14, 188, "Class = %1$s has reached the maximum number jobs allowed running.\n",
                         class_of(*step));
        else if (f & bit(27))
            dprintfToBuf(&out, 0x82, 14, 190, "User = %1$s has reached the maximum number jobs allowed running.\n",
                         owner_of(*step));
        else if (f & bit(28))
            dprintfToBuf(&out, 0x82, 14, 191, "Group = %1$s has reached the maximum number jobs allowed running.\n",
                         group_of(*step));
        else if (f & bit(13))
            dprintfToBuf(&out, 0x82, 14, 725,
                         "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n",
                         owner_of(*step), class_of(*step));
        else if (f & bit(10))
            dprintfToBuf(&out, 0x82, 14, 726,
                         "Class = %1$s has reached the maximum number of total tasks allowed running.\n",
                         class_of(*step));
        else if (f & bit(8))
            dprintfToBuf(&out, 0x82, 14, 727,
                         "User = %1$s has reached the maximum number of total tasks allowed running.\n",
                         owner_of(*step));
        else if (f & bit(9))
            dprintfToBuf(&out, 0x82, 14, 728,
                         "Group = %1$s has reached the maximum number of total tasks allowed running.\n",
                         group_of(*step));
        else if (f & bit(11))
            dprintfToBuf(&out, 0x82, 14, 729,
                         "User = %1$s has reached the maximum number of total tasks allowed running in class "
                         "%2$s.\n",
                         owner_of(*step), class_of(*step));
    }
    return out;
}

void Print_OXQDS_SimpleBanner(const _oxq_step* step) {
    if (!step) return;
    NewLine();
    dprintfx(0x83, 14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n", step->host.c_str(),
             step->job_number, step->step_number);
}

int NegotiatorFlagCheck(const _oxq_step* record) {
    if (!record) return -1;
    // Comes before the null test on the Step and before the flag gate, so that the state is shown
    // even when there is no reason to give.
    print_state_line(*record);
    Step* step = record->step.get();
    if (!step) return 0;
    const unsigned f = flags_of(*step);
    const Vector<string>& waits = step->victim_wait_list_;
    // A bit tested in GetNegotiatorMessage must also be in one of the two masks. Otherwise a step
    // with that bit alone returns here and its message is never reached.
    if (!(f & (kQueueBits | kRunningBits)) && !has_dstg_dependency(*step) && waits.size() == 0) return 0;

    int printed = 0;
    const string reason = GetNegotiatorMessage(step);
    // Passing the gate does not guarantee a reason. An Idle step whose only mark is a data staging
    // dependency gets here and still has "\n", so nothing is printed and the result stays 0.
    if (reason != "\n") {
        dprintfx(3, "%s", reason.c_str());
        // Depends on the flag, not on which reason was printed. A Not Queued step with bits 25 and
        // 30 is told that the schedd is down and then also sees its dependency expression.
        if ((f & bit(30)) && !step->dependency_.empty())
            dprintfx(0x83, 14, 185, "The following dependency expression is associated with this job step: %1$s\n",
                     step->dependency_.c_str());
        if (has_dstg_dependency(*step))
            dprintfx(0x83, 14, 808,
                     "The following data staging dependency expression is associated with this job step: %1$s\n",
                     step->stepVars()->dstg_dependency_.c_str());
        printed = 1;
    }
    // The wait list follows the reason: a step may wait for a limit and for victims at once.
    if (waits.size() > 0) {
        dprintfx(0x83, 14, 629,
                 "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
        for (int i = 0; i < waits.size(); ++i) dprintfx(3, "\t%s\n", waits[i].c_str());
        printed = 1;
    }
    return printed;
}

void ShowDeferredDiag(const _oxq_step* step) {
    if (!step) return;
    print_state_line(*step);
    // The hold time must lie strictly in the future. Zero, a past time or the current second leads
    // to the "unable to determine" text.
    if (step->hold_until > 0 && step->hold_until > static_cast<int64_t>(Clock::get().now()))
        dprintfx(0x83, 14, 181, "The job is being held until %1$s\n", time_text(step->hold_until).c_str());
    else
        dprintfx(0x83, 14, 179,
                 "The oxq command is unable to determine the reason why this job step is in this state.\n");
}

void ShowNonWaitingDiag(const _oxq_step* step) {
    if (!step) return;
    print_state_line(*step);
    dprintfx(0x83, 14, 178,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine "
             "why this job step has not been started.\n");
}

// Needs the Step object as well as the record, because bit 15 is read from the Step's own flags.
// On 0 nothing has been printed, and diagnose_step goes on to the general text.
int PrintConsResModifyHold(const _oxq_step* record) {
    if (!record || !record->step || !(flags_of(*record->step) & kConsumablesMissing)) return 0;
    dprintfx(0x83, 14, 177, "The status of job step is : %1$s\n", long_state(*record));
    NewLine();
    dprintfx(0x83, 14, 810,
             "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the required "
             "consumable resources defined in either the\nresources or node_resources job command file "
             "keywords.\n\nIssue the oxmodify -k command to define the required consumable resources for those "
             "keywords.\n");
    NewLine();
    return 1;
}

void diagnose_step(const _oxq_step& s, bool long_flag, Job* job) {
    const bool waiting = s.state == kIdle || s.state == kDeferred || s.state == kNotQueued;
    // The test of the hook is required: calling an empty std::function throws.
    if (long_flag && diagnosis_long_listing) diagnosis_long_listing(s, job);
    Print_OXQDS_SimpleBanner(&s);
    if (!waiting) {
        // Two flag words take part: the record's must show the system hold and the Step's must
        // have bit 15. A system hold for another reason falls through to ShowNonWaitingDiag.
        if ((s.flags & kOxqSystemHold) && PrintConsResModifyHold(&s)) return;
        ShowNonWaitingDiag(&s);
        return;
    }
    if (s.state == kDeferred) {
        ShowDeferredDiag(&s);
        return;
    }
    // Only Idle and Not Queued steps get this far, so the warning does not appear for deferred or
    // non-waiting ones.
    if (scheduler_is_api) {
        NewLine();
        dprintfx(0x83, 14, 688,
                 "The configuration keyword SCHEDULER_TYPE is set to API. oxq -s analysis may not be able to provide "
                 "valid diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    Step* step = s.step.get();
    string messages;
    // Without a Step, messages stays empty. The branch below that prints them can therefore use
    // step without a null test of its own.
    if (step) step->getMessages(messages);
    // Called for its output as well as its result: the state line and any flag reason come before
    // the scheduler's messages and the reservation text, whichever of those follows.
    const int flagged = NegotiatorFlagCheck(&s);

    OxCluster* cluster = local_cluster();
    const StepVars* vars = step ? step->stepVars() : nullptr;
    // The step must ask for scale_across, in any letter case, and be marked distributed, and the
    // local cluster must belong to a multicluster. On the main cluster itself the view is not
    // local, so the diagnosis goes on below.
    if (strcasecmp(s.cluster_option.c_str(), "scale_across") == 0 && cluster && cluster->multicluster() && vars &&
        (vars->flags_ & StepVars::kDistributed)) {
        const ScaleAcrossView view = scale_across_view(*cluster);
        if (view.local_not_main) {
            if (view.main_known)
                dprintfx(0x83, 14, 812, "This is a scale-across step: look on the main cluster %s for more information.\n",
                         view.main_name.c_str());
            // Ends the diagnosis even when the main cluster's name is unknown, so a local
            // cluster's messages and reservation data are not shown for such a step.
            return;
        }
    }

    // One branch at most prints, in order of precedence: messages, requested reservation,
    // reservation, then the waiting line. A step held by bit 27 with no messages and no
    // reservation has flagged 1, so nothing is added to the limit already printed.
    if (!messages.empty()) {
        dprintfx(3, "Considered for scheduling at     : %s\n", time_text(step->consideredAt()).c_str());
        if (step->top_dog_)
            dprintfx(3, "Top dog estimated start time     : %s\n", time_text(step->estimatedStartTime()).c_str());
        dprintfx(3, "\n%s\n", messages.c_str());
    } else if (!s.requested_reservation_id.empty()) {
        dprintfx(3, "Requested reservation ID         : %s\n", s.requested_reservation_id.c_str());
        dprintfx(3, "The reservation does not exist or cannot be used by the step due to permission or resource type "
                    "mismatch related to Torus Line.\n");
    } else if (!s.reservation_id.empty()) {
        dprintfx(3, "Reservation ID                   : %s\n", s.reservation_id.c_str());
        dprintfx(3, "The step can only start after the reservation becomes active.\n");
    } else if (flagged == 0) {
        dprintfx(0x83, 14, 821, "This step is waiting to be scheduled.\n");
    }
}

void Process_OXQDS_Query(char** jobs, int job_count, char** steps, int step_count, int long_flag) {
    OxCluster* cluster = local_cluster();
    // Must be set before the loop below, because diagnose_step reads it for each Idle or Not
    // Queued step.
    scheduler_is_api = cluster && cluster->scheduler_type() == kSchedulerApi ? 1 : 0;

    std::unique_ptr<OxQueryJobs> query;
    // In force only while the query object is built. Both ways out put out_printer back, and the
    // failure path does so before explain, so that its text goes there.
    Printer::setDefPrinter(severe_printer);
    try {
        query = std::make_unique<OxQueryJobs>();
    } catch (const OxError& e) {
        Printer::setDefPrinter(out_printer);
        e.explain(1);
        std::exit(1);
    }
    Printer::setDefPrinter(out_printer);
    // The records take their own references: one decoded job at a time suffices.
    query->setHandOver(true);
    // Jobs and steps may both be named; each kind is a request of its own on the same query.
    if (job_count > 0) query->setRequest(QUERY_JOBID, jobs, OX_ALL_DATA, 0);
    if (step_count > 0) query->setRequest(QUERY_STEPID, steps, OX_ALL_DATA, 0);
    // A field that the diagnosis newly reads needs its code in one of the two lists, or the answer
    // without -l will lack it. Under -l no codes are added, since the long listing is handed the
    // whole job.
    if (!long_flag) {
        Vector<int>& codes = query->specifications();
        for (int code : kDiagnosisSpecs) codes.insert(code);
        for (int code : kDiagnosedFields) codes.insert(code);
    }

    int count = 0, status = 0;
    // What getObjs itself prints goes to null_printer where there is one. The outcome is reported
    // below from job and status instead, once out_printer is back.
    Printer::setDefPrinter(null_printer ? null_printer : out_printer);
    Job* job = query->getObjs(OX_CM, nullptr, &count, &status);
    Printer::setDefPrinter(out_printer);
    if (!job) {
        // No job together with a non-negative status, or with the no-objects code, is an empty
        // answer and not an error. Other negative values go on to the daemon message and status 1.
        if (status >= 0 || status == OX_QUERY_NO_OBJECTS) {
            dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
            command_exit();
        }
        const string host = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->centralManagerHost() : string();
        dprintfx(0x83, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                 "Oxbar_negotiator", host.c_str());
        set_rc(1);
        command_exit();
    }
    if (count <= 0) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        command_exit();
    }
    // Stops at count or at the first null from nextObj, whichever comes first. The record is
    // destroyed at the end of each pass, before nextObj moves on to the next job.
    for (int i = 0; i < count && job; ++i, job = query->nextObj()) {
        std::unique_ptr<_oxq_job> record = Create_OXQ_JOB(job);
        if (!record) continue;
        for (const auto& step : record->steps)
            if (step) diagnose_step(*step, long_flag != 0, job);
    }
}

}  // namespace oxq
