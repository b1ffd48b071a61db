// Cluster-wide limits a step must fit before machines are looked at (job counts, task counts, class
// initiators, floating consumables), and the consumable inventory logs.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "cm/Scheduler.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "machine/OxResource.h"
#include "util/TextHelpers.h"

namespace {
// Trace bit for the quota checks. Some calls pass wider masks that combine it with another bit,
// such as 0x400100000 or 0x400020000.
constexpr uint64_t kQuotaTrace = 0x400000000ULL;
// The largest int, so a std::min against it leaves the other operand unchanged and callers need no
// special case for "no limit".
constexpr int kUnlimited = 2147483647;

// Quota flags of the step's flag word.
constexpr int kFlagScheddMaxJobs = static_cast<int>(0x80000000u);
constexpr int kFlagUserMaxJobs = 0x08000000;
constexpr int kFlagGroupMaxJobs = 0x10000000;
constexpr int kFlagClassMaxJobs = 0x04000000;
constexpr int kFlagClassUserMaxJobs = 0x00002000;
// The union lets one call clear the whole family. A new job-count flag has to be added here too,
// or refuse() would leave it standing beside the flag it sets.
constexpr int kJobCountFlags =
    kFlagScheddMaxJobs | kFlagUserMaxJobs | kFlagGroupMaxJobs | kFlagClassMaxJobs | kFlagClassUserMaxJobs;
constexpr int kFlagUserTasks = 0x100;
constexpr int kFlagGroupTasks = 0x200;
constexpr int kFlagClassTasks = 0x400;
constexpr int kFlagClassUserTasks = 0x800;
constexpr int kTaskFlags = kFlagUserTasks | kFlagGroupTasks | kFlagClassTasks | kFlagClassUserTasks;

// True only while a Scheduler exists and its policy is 1. It decides whether the class and user
// pair limits count, and whether quota flags on a step survive a check.
bool backfill() {
    return Scheduler::current() && Scheduler::current()->policy() == 1;
}

// The attribute sits on a separate declaration and lets the compiler check the arguments against
// the format string.
string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output is cut at 1023 characters plus the terminator. A cut message also loses its closing
// newline, which the reason texts rely on as a separator.
string text(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return string(buf);
}

template <class Fn>
void forEachNode(cmStep* step, Fn fn) {
    // The list keeps no position of its own here: a null cursor starts at the head and each next()
    // moves it on until it returns null.
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes().list().next(nc); n; n = step->nodes().list().next(nc)) fn(*n);
}

Node* firstNode(cmStep* step) {
    ContextList<Node>::cursor_t nc = nullptr;
    return step->nodes().list().next(nc);
}

// Smallest task count the step can start with, summed over its nodes. Two nodes with minimum 2 and
// 1 instances and 4 and 3 initiators give 2*4 + 1*3 = 11. A step without nodes gives 0.
int minTasks(cmStep* step) {
    int m = 0;
    forEachNode(step, [&](Node& n) { m += n.min_instances_ * n.initiatorCount(0); });
    return m;
}

// Returns -1 when the step has no variables, the same value check_global_quotas() reads as "no
// wall clock limit given".
int hardLimit(cmStep* step) {
    StepVars* v = step->stepVars();
    return v ? i64toi32(v->wall_clock_limit_.hard_) : -1;
}

// The tasks the cluster's floating consumables allow the first node: against their totals (capacity) or
// what is free at the current range. Unlimited when the node asks for none of them.
int floatingTasks(cmStep* step, bool capacity) {
    OxCluster* cluster = OxConfig::this_cluster();
    Node* node = firstNode(step);
    // With no cluster or no node there is nothing to measure against, so the answer must not
    // restrict the caller.
    if (!cluster || !node) return kUnlimited;
    return cluster->resolveHowManyResources(
        *node, capacity ? OxCluster::kResolveCapacity : OxCluster::kResolveFreeInPlan, nullptr);
}

void addReason(const string& t) {
    SchedulingReasons::addReason(t);
}
}  // namespace

// Upper bound on tasks judged from configured limits and resource totals alone. Current usage is
// not subtracted, so a low result means waiting for other steps to finish will not help. Reasons
// are appended to static_reasons after whatever it already holds. The result stays kUnlimited if
// nothing restricts the step.
int Scheduler::getMaxTasksPossibleOnCluster(cmStep* step) {
    const int m = minTasks(step);
    string& why = step->static_reasons;
    int r = floatingTasks(step, true);
    if (r < m) why += text("Floating consumable resources can only support %d tasks\n", r);
    UserRec* u = step->userRec();
    GroupRec* g = step->groupRec();
    ClassRec* c = step->classRec();
    AuxClassRec* uc = step->userClassRec();
    const char* un = u ? u->name().c_str() : "";
    // Whose limits apply, in the order their lines are written; a record that is not there limits nothing.
    struct Limits {
        // False takes the row out of both loops below, whatever its numbers are.
        bool applies;
        int totalTasks;
        int maxjobs;
        const char* kind;  // "user", "group", "class"; null: the class and user pair
        const char* name;
    };
    // Each initializer is evaluated even for a row that does not apply, so each one guards its own
    // pointer and falls back to -1, which reads as unset. The pair row applies only under backfill
    // and carries the class name; the user name comes from un.
    const Limits limits[] = {
        {u != nullptr, u ? u->max_total_tasks : -1, u ? u->max_steps_running : -1, "user", un},
        {g != nullptr, g ? g->max_total_tasks : -1, g ? g->max_steps_running : -1, "group",
         g ? g->name().c_str() : ""},
        {c != nullptr, c ? c->max_total_tasks : -1, c ? c->maxjobs : -1, "class", c ? c->name().c_str() : ""},
        {uc != nullptr && backfill(), uc ? uc->max_total_tasks : -1, uc ? uc->max_steps_running : -1, nullptr,
         c ? c->name().c_str() : ""},
    };
    // The texts are formatted only when they are added (most limits are unset).
    auto line = [&](const char* head, int value, const Limits& l) {
        if (l.kind) return text("%s = %d for %s %s\n", head, value, l.kind, l.name);
        return text("%s = %d for class %s and user %s\n", head, value, l.name, un);
    };
    for (const Limits& l : limits) {
        // Negative means unset, while 0 is a real limit that allows no tasks.
        if (!l.applies || l.totalTasks < 0) continue;
        // The bound drops for each limit, but a reason is written only for one below the step's
        // minimum. With a minimum of 8 and limits of 10 and 6, the bound ends at 6 and only the 6
        // is reported.
        r = std::min(r, l.totalTasks);
        if (l.totalTasks < m) why += line("max_total_tasks", l.totalTasks, l);
    }
    for (const Limits& l : limits) {
        // Only a job limit of exactly 0 matters here, since it bars the step however idle the
        // cluster is. A positive limit depends on what is running and is left to
        // check_global_quotas(). The separate loop puts these lines after the task ones.
        if (!l.applies || l.maxjobs != 0) continue;
        r = 0;
        why += line("maxjob", l.maxjobs, l);
    }
    dprintfx(0x100100000ULL,
             "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
             "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
             "getMaxTasksPossibleOnCluster", step->id().c_str(), u ? u->max_total_tasks : -1,
             g ? g->max_total_tasks : -1, c ? c->max_total_tasks : -1, uc ? uc->max_total_tasks : -1,
             u ? u->max_steps_running : -1, g ? g->max_steps_running : -1, c ? c->maxjobs : -1,
             uc ? uc->max_steps_running : -1);
    return r;
}

// Tests job-count limits in a fixed order: schedd machine, user, group, class and user pair,
// class. The first one reached ends the check, so a step gets one reason and one flag. Returns 0
// if the step passes and -1 if not.
int Scheduler::check_global_quotas(cmStep* step) {
    const int limit = hardLimit(step);
    dprintfx(kQuotaTrace, "Job step %s limit is %d\n", step->id().c_str(), limit);
    // This exit comes before any job-count flag is touched, so flags from an earlier check stay as
    // they were.
    if (limit == -1) {
        string t("Step is not scheduled because wall_clock_limit is not specified.\n");
        addReason(t);
        dprintfx(kQuotaTrace, "Step %s: check_global_quotas: %s", step->id().c_str(), t.c_str());
        return -1;
    }
    auto refuse = [&](int flag, const string& t) {
        addReason(t);
        dprintfx(kQuotaTrace, "check_global_quotas: Step %s: %s", step->id().c_str(), t.c_str());
        // The other job-count flags go first, so that just the current cause remains. A step
        // flagged earlier for its user and now stopped by its group ends with the group flag
        // alone.
        step->setStepFlag(kJobCountFlags & ~flag, false);
        step->setStepFlag(flag, true);
        return -1;
    };
    if (cmMachine* schedd = step->scheddMachine();
        schedd && schedd->max_jobs_scheduled >= 0 &&
        schedd->scheduledSteps.getVirtual() >= schedd->max_jobs_scheduled)
        return refuse(
            kFlagScheddMaxJobs,
            text("max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                 schedd->max_jobs_scheduled, schedd->name().c_str(), schedd->scheduledSteps.getReal(),
                 schedd->scheduledSteps.getVirtual()));
    if (UserRec* u = step->userRec();
        u && u->max_steps_running >= 0 && u->steps_running.getVirtual() >= u->max_steps_running)
        return refuse(
            kFlagUserMaxJobs,
            text("maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n", u->max_steps_running,
                 u->name().c_str(), u->steps_running.getReal(), u->steps_running.getVirtual()));
    if (GroupRec* g = step->groupRec();
        g && g->max_steps_running >= 0 && g->steps_running.getVirtual() >= g->max_steps_running)
        return refuse(kFlagGroupMaxJobs,
                      text("maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n",
                           g->max_steps_running, g->name().c_str(), g->steps_running.getReal(),
                           g->steps_running.getVirtual()));
    // Pair limits count only under backfill, as in getMaxTasksPossibleOnCluster().
    if (AuxClassRec* a = step->userClassRec();
        backfill() && a && a->max_steps_running >= 0 && a->steps_running.getVirtual() >= a->max_steps_running)
        return refuse(kFlagClassUserMaxJobs,
                      text("maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n",
                           a->max_steps_running, a->classRec() ? a->classRec()->name().c_str() : "",
                           a->owner() ? a->owner()->name().c_str() : "", a->steps_running.getReal(),
                           a->steps_running.getVirtual()));
    if (ClassRec* c = step->classRec(); c && c->maxjobs >= 0 && c->steps_running.getVirtual() >= c->maxjobs)
        return refuse(
            kFlagClassMaxJobs,
            text("maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n", c->maxjobs,
                 c->name().c_str(), c->steps_running.getReal(), c->steps_running.getVirtual()));
    // Outside backfill a pass wipes marks left by earlier refusals. Under backfill they are left
    // untouched.
    if (!backfill()) step->setStepFlag(kJobCountFlags, false);
    return 0;
}

// Returns 0 if the step's minimum fits the cluster-wide limits and 1 if not. The two references
// are pure outputs: they start from the step's own maximum and are narrowed by each limit.
// Narrowing goes on after a failure, so the closing message shows what all the limits leave. The
// call also adds reasons and changes flags on the step.
int Scheduler::globalResource_check(cmStep* step, int& maxNodes, int& maxTasks) {
    const char* id = step->id().c_str();
    int n = 0;
    int m = 0;
    // The sums below add onto these, so values passed in by the caller must not leak through.
    maxNodes = maxTasks = 0;
    // A scale-across step needs no node of the MAIN's own, and on a LOCAL at least the smallest share.
    const bool scaleAcross = step->scaleAcross() && step->host_list.empty() && step->task_geometry_.empty();
    const bool onMain = step->scaleAcross() && scale_across_main();
    // Holds only when the step names no hosts and no task geometry, and this cluster is not acting
    // as the main one.
    const bool onLocal = scaleAcross && !onMain && scale_across_local();
    Node* first = nullptr;
    Node* last = nullptr;
    // A node with 2 to 4 instances and 4 initiators adds 2 to n, 8 to m, 4 to maxNodes and 16 to
    // maxTasks. The first and last nodes are remembered for the scale-across case below.
    forEachNode(step, [&](Node& nd) {
        if (!first) first = &nd;
        last = &nd;
        n += nd.min_instances_;
        m += nd.min_instances_ * nd.initiatorCount(0);
        maxNodes += nd.max_instances_;
        maxTasks += nd.max_instances_ * nd.initiatorCount(0);
    });
    if (onMain) {
        // Only the node requirement is dropped; m keeps the full task sum.
        n = 0;
    } else if (onLocal) {
        const int factor = step->stepVars() ? step->stepVars()->blocking_ : 0;
        n = 1;
        // Smallest share by blocking factor: 0 takes one instance of the last node, 1 takes a
        // single task, and otherwise it is the remainder block. With factor 4, 10 minimum
        // instances give 10 % 4 = 2 tasks, while 8 divide evenly and give a full block of 4.
        if (factor == 0)
            m = last ? last->initiatorCount(0) : 0;
        else if (factor == 1)
            m = 1;
        else
            m = first && first->min_instances_ % factor != 0 ? first->min_instances_ % factor : factor;
    }
    dprintfx(kQuotaTrace,
             "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = "
             "%d/%d.\n",
             id, n, maxNodes, m, maxTasks);
    bool failed = false;
    // Records the failure without leaving the function. The later tests look at failed first, so
    // only the first obstacle gets its specific reason.
    auto fail = [&](const string& t, const char* tag) {
        failed = true;
        addReason(t);
        dprintfx(0x100000, "%s: %s", tag, t.c_str());
    };
    StepVars* vars = step->stepVars();
    const int blocking = vars ? vars->blocking_ : 0;
    if (ClassRec* c = step->classRec()) {
        const int machines = c->num_node_avail.getVirtual();
        dprintfx(kQuotaTrace, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n",
                 c->name().c_str(), machines);
        // The machine count is compared only for a step without a blocking factor, but the cap on
        // maxNodes below holds either way.
        if (blocking == 0 && n > machines)
            fail(text("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id,
                      machines, n),
                 "do_schedule_step");
        maxNodes = std::min(maxNodes, machines);
        const int inits = c->numInitAvail.getVirtual();
        dprintfx(kQuotaTrace, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n",
                 c->name().c_str(), inits);
        maxTasks = std::min(maxTasks, inits);
        // Job-count quotas are checked only once machines and initiators suffice, so a step short
        // of those keeps its job-count flags and gets no second reason.
        if (!failed) {
            if (m > inits) {
                fail(
                    text(
                        "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                        "class initiators", id, inits, m),
                    "do_schedule_step");
            } else if (check_global_quotas(step) != 0) {
                // A quota refusal means the step cannot start at all, so both maxima become 0. A
                // shortage of machines or initiators leaves them at what is available.
                maxNodes = maxTasks = 0;
                failed = true;
            }
        }
    } else if (check_global_quotas(step) != 0) {
        maxNodes = maxTasks = 0;
        failed = true;
    }

    const bool bf = backfill();
    // Shared test for the task limits. With a limit of 20, 14 in use and a minimum of 8, 20 < 22
    // fails and the cap becomes 6; a minimum of 6 would just fit. The cap is applied even if the
    // step has already failed.
    auto taskLimit = [&](int limit, int current, int flag, const string& reason) {
        if (limit < 0) return;
        if (!failed && limit < current + m) {
            step->setStepFlag(flag, true);
            fail(reason, "globalResource_check");
        }
        maxTasks = std::min(maxTasks, limit - current);
    };
    if (UserRec* u = step->userRec()) {
        const int cur = u->cur_total_tasks.getVirtual();
        dprintfx(kQuotaTrace,
                 "globalResource_check:: UserRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 u->name().c_str(), u->max_total_tasks, cur);
        taskLimit(u->max_total_tasks, cur, kFlagUserTasks,
                  text("max_total_tasks(%d) exceeded for user %s. %d in use, %d needed for this step.\n",
                       u->max_total_tasks, u->name().c_str(), cur, m));
    }
    if (GroupRec* g = step->groupRec()) {
        const int cur = g->cur_total_tasks.getVirtual();
        dprintfx(kQuotaTrace,
                 "globalResource_check:: GroupRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 g->name().c_str(), g->max_total_tasks, cur);
        taskLimit(g->max_total_tasks, cur, kFlagGroupTasks,
                  text("max_total_tasks(%d) exceeded for group %s. %d in use, %d needed for this step.\n",
                       g->max_total_tasks, g->name().c_str(), cur, m));
    }
    if (ClassRec* c = step->classRec()) {
        const int cur = c->cur_total_tasks.getVirtual();
        dprintfx(kQuotaTrace,
                 "globalResource_check:: ClassRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 c->name().c_str(), c->max_total_tasks, cur);
        taskLimit(c->max_total_tasks, cur, kFlagClassTasks,
                  text("max_total_tasks(%d) exceeded for class %s. %d in use, %d needed for this step.\n",
                       c->max_total_tasks, c->name().c_str(), cur, m));
    }
    // Unlike the three records above, the pair is looked at only under backfill.
    if (AuxClassRec* a = step->userClassRec(); a && bf) {
        const int cur = a->cur_total_tasks.getVirtual();
        const char* cn = a->classRec() ? a->classRec()->name().c_str() : "";
        const char* un = a->owner() ? a->owner()->name().c_str() : "";
        dprintfx(0x20000,
                 "globalResource_check:: UClassRec %s-%s, max_total_tasks = %d, cur_total_tasks = %d.\n", cn,
                 un, a->max_total_tasks, cur);
        taskLimit(
            a->max_total_tasks, cur, kFlagClassUserTasks,
            text("max_total_tasks(%d) exceeded for class-user %s-%s. %d in use, %d needed for this step.\n",
                 a->max_total_tasks, cn, un, cur, m));
    }
    // Placed after the tests, so outside backfill it also clears a task flag set just above. Such
    // flags therefore last beyond this call only under backfill.
    if (!bf) step->setStepFlag(kTaskFlags, false);

    // Asks for what is free now, where getMaxTasksPossibleOnCluster() asks for totals, so a step
    // can pass there and fail here.
    const int floating = floatingTasks(step, false);
    dprintfx(
        kQuotaTrace,
        "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, "
        "required = %d.\n",
        id, Step::stateName(step->state()), floating, m);
    if (!failed && floating < m)
        fail(text("Floating resources allow %d tasks now, %d needed for this step.\n", floating, m),
             "globalResource_check");
    // A negative answer is not used as a cap, and kUnlimited changes nothing.
    if (floating >= 0) maxTasks = std::min(maxTasks, floating);

    dprintfx(0x400100000ULL,
             "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = "
             "%d, max "
             "possible tasks = %d\n\n",
             id, maxNodes, maxTasks);
    if (failed) {
        // Built last so that the figures include each cap. It follows the specific reason in the
        // step's reasons.
        string t = text(
            "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible "
            "nodes = %d, max possible tasks = %d\n",
            maxNodes, maxTasks);
        addReason(t);
        dprintfx(0x120000, "globalResource_check:: The step %s will be bypassed: %s\n", id, t.c_str());
    }
    return failed ? 1 : 0;
}

// ---- inventories ----

namespace {
// Both inventories use this; the caller supplies the used amount because machines and the cluster
// keep it differently.
void resourceLine(OxResource& r, int64_t used) {
    const int64_t total = r.total();
    // More can be in use than the total: 6 used of 4 logs 0, not -2.
    const int64_t avail = used > total ? 0 : total - used;
    OxCluster* cluster = OxConfig::this_cluster();
    const bool scheduledBy = cluster && cluster->schedulesBy(r.name());
    dprintfx(0x400020000ULL, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r.name().c_str(),
             static_cast<long long>(avail), static_cast<long long>(total),
             scheduledBy ? " " : "(NOT scheduling by)");
}
}  // namespace

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
    // Skips the walk over the resources when the output would not be logged.
    if (!dprintf_flag_is_set(0x400020000ULL)) return;
    dprintfx(0x400020000ULL, "CONS| Consumable Resource inventory for machine %s: \n",
             machine->name().c_str());
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = machine->resources().getFirstResource(cur); r;
         r = machine->resources().getNextResource(cur))
        resourceLine(*r, r->used());
}

void Scheduler::consumableResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(0x400020000ULL)) return;
    dprintfx(0x400020000ULL, "CONS| Consumable Resource inventory for cluster:\n");
    OxCluster* cluster = OxConfig::this_cluster();
    if (!cluster) return;
    OxResourceList::cursor_t cur = nullptr;
    // Takes the real figure from the usage book, not the virtual one the quota checks compare with
    // for their counters.
    for (OxResource* r = cluster->resources().getFirstResource(cur); r;
         r = cluster->resources().getNextResource(cur))
        resourceLine(*r, static_cast<int64_t>(r->usedBook().getReal()));
}

void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
    if (!dprintf_flag_is_set(0x402020000ULL)) return;
    dprintfx(0x402020000ULL, "Running steps = %d, Running tasks/dstg = %d/%d, exclusiveUse = %c\n",
             machine->steps_running.getReal(), machine->tasks_running.getReal(),
             machine->dstg_tasks_running.getReal(), machine->exclusiveUse.getReal() >= 1 ? 'T' : 'F');
    // The called function makes its own flag test before it prints.
    consumableResourceInventoryForMachine(machine);
}

void Scheduler::printResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(0x400120000ULL)) return;
    consumableResourceInventoryForCluster();
    dprintfx(1, "OX: Resource inventory: \n");
    cmQueues* queues = cmQueues::the();
    // The consumables are already logged by now, so without queues only the class list is missing.
    if (!queues) return;
    // Held for the whole walk over the class tree. Any return added before the matching v() must
    // release it first.
    queues->classpath.lock().p();
    // Holds the position in the tree between locate_first() and locate_next(), so both must be
    // given the same stack.
    BT_Path::Stack stack;
    for (auto* c = static_cast<ClassRec*>(queues->classpath.path().BT_Path::locate_first(stack)); c;
         c = static_cast<ClassRec*>(queues->classpath.path().BT_Path::locate_next(stack)))
        dprintfx(0x100000, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->name().c_str(),
                 c->num_node_avail.getReal(), c->numInitAvail.getReal());
    queues->classpath.lock().v();
}
