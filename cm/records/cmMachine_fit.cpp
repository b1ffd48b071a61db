// The machine record's fit checks: whether a step's requirements and a requested machine type hold here,
// and whether its processors can hold a step's tasks with the affinity the step asks for.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Expr.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/StepScheduleResult.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Reservation.h"
#include "util/Ref.h"
#include "util/VirtualSpaces.h"

namespace {

// Answers of the requirement checks.
constexpr int kRequirementsMet = 0;
// The negative answers differ so that a caller can tell a statement that was false from one that
// could not be evaluated; a missing statement counts as met, not as an error.
constexpr int kRequirementsNotMet = -9;
constexpr int kRequirementsNotEvaluable = -8;

// Answers of the resource-set check.
constexpr int kFits = 0;
constexpr int kNotNow = -1;
// Unlike kNotNow, this also covers a type mismatch and a missing book, where no count of free
// processors would help.
constexpr int kNever = -2;
constexpr int kUnlimitedTasks = INT_MAX;
constexpr char kUsageLabel[] = "cmMachine::checkRSetUsage";

// Every cpu usage a book placed becomes an affinity placement, which takes its own reference; the book's
// reference goes.
void wrap_usages(std::vector<CpuUsage*>& found, std::vector<RSetUsage*>& usages) {
    // Leaves found empty. The new placements are appended to usages as bare pointers, so whoever
    // passed that vector owns them.
    for (CpuUsage* u : found) {
        // Adopting takes over the reference the book handed out without adding one. The handle
        // drops it at the end of each pass, after the placement has taken its own, so the usage
        // stays alive throughout.
        auto held = Ref<CpuUsage, kUsageLabel>::adopt(u);
        if (held) usages.push_back(new RSetUsage(u));
    }
    // The references are already given up here, so the pointers must not stay behind for a second
    // release.
    found.clear();
}

// Evaluates a REQUIREMENTS statement as a boolean, TRUE unless it says otherwise.
int evaluate_requirements(const string& statement, const ExprContextList& contexts) {
    dprintfx(D_NEGOTIATE, "requirement str %s \n", statement.c_str());
    EXPR* expr = scan(statement.c_str());
    int result = 1;
    // The result is meaningful only when the return code is not negative, so the code is tested
    // first below. The expression is freed before either return, which keeps the error path from
    // leaking it.
    int rc = evaluate_bool(expr, result, contexts);
    free_expr(expr);
    if (rc < 0) return kRequirementsNotEvaluable;
    return result ? kRequirementsMet : kRequirementsNotMet;
}

}  // namespace

// Returns the text of the refusal, or an empty string when the image fits. Without plusReal only
// swap space counts; with it, free real memory counts too, and large pages according to the step's
// setting. An image exactly as large as the space is accepted in every branch.
string cmMachine::imageSizeRefusal(cmStep* step, bool plusReal) {
    constexpr int kLargePageYes = 1;
    constexpr int kLargePageMandatory = 2;
    const int64_t image = step->stepVars()->image_size_;
    const int large = step->stepVars()->large_page_;
    // In KB, a negative value counting as none.
    const long long swap = std::max<int64_t>(get_swap_space(), 0);
    // Each amount is raised to zero before it is scaled, so that one unknown value cannot reduce
    // the sum of the others. Real memory is converted here: 2 becomes 2048 KB.
    const long long real = std::max<int64_t>(get_free_real_memory(), 0) * 1024;
    // The product is divided last, so no fraction of a page is lost: 4 free pages of 16777216 make
    // 65536 KB.
    const long long pages =
        std::max<int64_t>(get_large_page_size(), 0) * std::max<int64_t>(get_large_page_free(), 0) / 1024;
    const char* m = name().c_str();
    const char* id = step->id().c_str();
    if (!plusReal) {
        // This refusal does not depend on any amount: swap space alone can never satisfy a step
        // that insists on large pages.
        if (large == kLargePageMandatory)
            return string::format(
                "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                id, m);
        if (swap < image)
            return string::format(
                "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                swap, m, static_cast<long long>(image), id);
        return string();
    }
    // A mandatory request is measured against the large pages alone, however much swap and real
    // memory is free.
    if (large == kLargePageMandatory) {
        if (pages < image)
            return string::format(
                "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is "
                "less than the image_size requirement (%lld KB) of step.\n",
                id, pages, m, static_cast<long long>(image));
        return string();
    }
    // Here large pages add to the sum. With swap 1000, real 2048 and pages 4096 the total is 7144
    // KB, so an image of 7000 fits; a step without the large page setting gets only 3048 and is
    // refused below.
    if (large == kLargePageYes) {
        if (swap + real + pages < image)
            return string::format(
                "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory "
                "(%lld KB) of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                swap, real, pages, m, static_cast<long long>(image), id);
        return string();
    }
    if (swap + real < image)
        return string::format(
            "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
            "image_size requirement (%lld KB) of Step %s.\n",
            swap, real, m, static_cast<long long>(image), id);
    return string();
}

// Only the first node's requirements are looked at. No step, no node or an empty requirement all
// count as met.
int cmMachine::checkStepRequirements(cmStep* step) {
    if (!step) return kRequirementsMet;
    UiLink<Node>* cur = nullptr;
    Node* first = step->nodes().list().next(cur);
    if (!first || first->requirements_.empty()) return kRequirementsMet;
    // The parentheses keep the user's whole expression on the right of the assignment. Names in it
    // are resolved against the machine, the step and its job, whereas the machine type check
    // offers the machine alone.
    return evaluate_requirements(string::format("REQUIREMENTS = (%s)", first->requirements_.c_str()),
                                 ExprContextList{this, step, step->job()});
}

int cmMachine::checkMachineTypeRequirements(const string& feature) {
    if (feature.empty()) return kRequirementsMet;
    // The feature is a name from outside: quoted, it stays inside its literal.
    string statement("REQUIREMENTS = ((Feature == ");
    statement += quote_expr_string(feature.c_str());
    statement += "))";
    return evaluate_requirements(statement, ExprContextList{this});
}

// Chooses one of the checks below from the requested type and the machine's support type, and
// returns kFits, kNotNow or kNever. tasksMet receives the number of tasks that can be placed, and
// new placements are appended to usages, for the caller to own. prefLevel is handed only to the
// core and module books, so a caller must not expect it to be set on the other paths.
int cmMachine::checkRSetUsage(const RSetReq& req, int tasksNeeded, int tasksWanted, std::vector<RSetUsage*>& usages,
                              int when, int& tasksMet, int& prefLevel) {
    const char* me = name().c_str();
    dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", me);
    // Taken as a copy because mcmCheck adjusts the affinity fields before it asks the book, while
    // the caller's request must stay as it is.
    McmReq mcmReq = req.mcmReq;
    PCoreReq pcoreReq = req.pcoreReq;
    const int support = get_rset_support_type();

    // A processor-core request needs a machine that places by modules; any other request a machine of
    // its own type, unless it asks for none.
    if ((req.pcoreReqCount && support != RSET_MCM_AFFINITY) ||
        (!req.pcoreReqCount && req.rsetType != support && req.rsetType != RSET_NONE)) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match "
                 "with this machine's rset support type\n");
        if (req.pcoreReqCount)
            StepScheduleResult::storeMachineResult(
                815,
                "This machine cannot not meet the %s request of this step. The number of tasks meeting the "
                "requirement = %d, needed = %d .\n",
                "Task Affinity", 0, tasksNeeded);
        else
            StepScheduleResult::storeMachineResult(
                720,
                "This step cannot run on this machine since the step's rset request type %s does not match with "
                "this machine's rset support type %s\n",
                enum_to_string(RSetSupportType(req.rsetType)), enum_to_string(RSetSupportType(support)));
        // This return comes before the tasks-met figure is stored at the end; the stored result is
        // the mismatch message above.
        tasksMet = 0;
        return kNever;
    }

    // A cast yields null when the machine has no such book or one of another kind. Each check
    // turns the null of the book it places with into kNever; a missing cpu book merely skips the
    // count in mcmCheck.
    auto* cpus = dynamic_cast<cmCpuManager*>(cpuManager());
    auto* pcores = dynamic_cast<cmPCoreManager*>(pcoreManager());
    auto* mcms = dynamic_cast<cmMcmManager*>(mcmManager());
    const int siblings = pcores ? pcores->getSiblingCnt() : 0;

    // Nothing is reserved on this path: usages stays untouched and INT_MAX stands for no limit, so
    // callers should not do plain int arithmetic on tasksMet.
    auto unlimited = [&tasksMet]() {
        tasksMet = kUnlimitedTasks;
        return kFits;
    };
    auto cpuCheck = [&]() {
        if (!cpus) {
            tasksMet = 0;
            return kNever;
        }
        std::vector<CpuUsage*> found;
        tasksMet = cpus->check_usage(req.cpuReq(siblings), tasksNeeded, tasksWanted, found, nullptr, when);
        wrap_usages(found, usages);
        // Any count other than zero is reported as kFits; how many tasks were placed is told by
        // tasksMet alone.
        return tasksMet != 0 ? kFits : kNotNow;
    };
    auto pcoreCheck = [&]() {
        if (!pcores) {
            tasksMet = 0;
            return kNever;
        }
        std::vector<CpuUsage*> found;
        tasksMet = pcores->check_usage(pcoreReq, tasksNeeded, tasksWanted, found, nullptr, when, prefLevel);
        wrap_usages(found, usages);
        return tasksMet != 0 ? kFits : kNotNow;
    };
    // Runs from the cheap tests to the costly one: configuration first, then a plain count of
    // processors, and only then the placement by modules, which may still refuse.
    auto mcmCheck = [&]() {
        // Core affinity is refused outright without ConsumableCpus. The same reason goes to the
        // schedule result, the step's messages and the log.
        if (req.pcoreReqCount && !isConsumableCpusEnabled()) {
            string reason = string::format(
                "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the "
                "following reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d "
                "tasks requested.\n",
                "processor core affinity", ("ConsumableCpus is not configured on machine " + name()).c_str(), 0,
                tasksNeeded);
            StepScheduleResult::storeMachineResult(796, "%s", reason.c_str());
            if (req.step) req.step->messages(reason);
            dprintfx(D_ALWAYS, "%s.\n", reason.c_str());
            tasksMet = 0;
            return kNever;
        }
        if (cpus) {
            const BitArray& avail = cpus->availCpusBArray();
            int available = avail.ones();
            // With when equal to 1 the processors in use are ignored and the whole available set
            // counts. Otherwise a processor used in any virtual space, from 0 to the last, is
            // taken off.
            if (when != 1) {
                BitArray used = cpus->usedCpus().usedOver(0, virtual_spaces()->numSpaces - 1);
                // A used processor outside the available set was never counted and must not be
                // subtracted. With 0 to 3 available and 3 and 4 in use, this leaves 3 free;
                // without it the result would be 2.
                used &= avail;
                available -= used.ones();
            }
            int perTask = 0;
            const int smt = get_smt_state();
            if (smt == 1 || smt == 3) {
                perTask = req.cpuReq(siblings);
            } else {
                perTask = req.cpusPerTask;
                // Each parallel thread needs a processor of its own here: a task with 2 processors
                // and 4 threads is refused before any counting.
                if (perTask < req.parallelThreadsPerTask) {
                    string text = string::format(
                        "Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n", me,
                        perTask, req.parallelThreadsPerTask);
                    if (req.step) req.step->messages(text);
                    dprintfx(D_ALWAYS, "%s", text.c_str());
                    tasksMet = 0;
                    return kNever;
                }
            }
            // Multiplied in 64 bits because the product can exceed an int: 70000 per task for
            // 40000 tasks is 2800000000. The clamped value serves the log lines only; the
            // comparison uses the full one.
            const int64_t wanted = int64_t(perTask) * tasksNeeded;
            const int needed = wanted > INT_MAX ? INT_MAX : int(wanted);
            dprintfx(D_NEGOTIATE, "Machine %s req_cpus %d machine_total_cpus %d.\n", me, needed, available);
            // The count is all or nothing for the tasks needed: with 4 per task and 3 tasks, 12
            // are wanted, and 8 free processors give tasksMet 0 although two tasks would fit.
            if (available < wanted) {
                tasksMet = 0;
                const int rc = available >= perTask ? kNotNow : kNever;
                dprintfx(D_NEGOTIATE, "Machine %s has only %d cpus, needed %d, reason %d.\n", me, available, needed,
                         rc);
                return rc;
            }
        }
        // Must come before the next test, which reads the value set here: with more than one
        // adapter instance, a memAffinity of 2 becomes 1 unless taskPlacement is 8.
        if (req.adapterInstances > 1) mcmReq.adpAffinity = 5;
        if (mcmReq.memAffinity == 2 && mcmReq.adpAffinity == 5 && mcmReq.taskPlacement != 8) mcmReq.memAffinity = 1;
        if (!mcms) {
            tasksMet = 0;
            return kNever;
        }
        // This book fills usages, tasksMet and prefLevel itself, so no wrapping is needed as for
        // the other two.
        return mcms->check_usage(mcmReq, tasksNeeded, tasksWanted, usages, nullptr, when, tasksMet, prefLevel);
    };

    int rc = kNever;
    switch (req.rsetType) {
        case RSET_CONSUMABLE_CPUS:
            rc = cpuCheck();
            break;
        case RSET_USER_DEFINED:
            rc = unlimited();
            break;
        // With no type requested, the machine's support type decides. A core request can reach
        // this case only on a module machine, since the test at the top has turned away the rest,
        // so it is looked at only after the support type.
        case RSET_NONE:
            if (support == RSET_USER_DEFINED)
                rc = unlimited();
            else if (support != RSET_MCM_AFFINITY)
                rc = cpuCheck();
            else if (req.pcoreReqCount)
                rc = pcoreCheck();
            else if (!isConsumableCpusEnabled() || req.cpuReq(siblings) < 1)
                rc = unlimited();
            else
                rc = cpuCheck();
            break;
        case RSET_MCM_AFFINITY:
            rc = mcmCheck();
            break;
        default:
            tasksMet = 0;
            rc = kNever;
            break;
    }
    dprintfx(D_NEGOTIATE, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n",
             me, tasksMet, rc);
    // Stored for refusals as well as fits, so the schedule result carries the same count that the
    // caller receives.
    StepScheduleResult::storeMachineTasksMet(tasksMet);
    return rc;
}

// Answers 1 or 0, not a number of steps: the search stops at the first match. It takes the
// machine's lock itself, unlike the run class methods, which expect it to be held.
int cmMachine::runningBoundSteps(const string& reservationId) {
    lock().p();
    int found = 0;
    if (assignedSteps.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
                 name().c_str());
    } else {
        // Both ids pass through the same cut before they are compared, so ids that differ only in
        // the part it removes count as the same reservation.
        const string wanted = cut_occurrence_id(reservationId);
        for (cmStep* step = assignedPath.locate_first(); step; step = assignedPath.locate_next()) {
            // A step bound to no reservation matches no id, not even an empty one.
            if (step->reservation_id_.empty() || cut_occurrence_id(step->reservation_id_) != wanted) continue;
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                     step->id().c_str(), step->reservation_id_.c_str(), name().c_str());
            found = 1;
            // Leaves the loop rather than the function, because the lock is released by hand at
            // the end and every path must get there.
            break;
        }
        if (!found)
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
                     reservationId.c_str(), name().c_str());
    }
    lock().v();
    return found;
}
