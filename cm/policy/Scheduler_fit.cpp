// Machine qualification and fit tests of the scheduling policies: the per-step qualification vector, the
// whole-machine test, the per-node resource test and free slots, and the affinity and adapter fit.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cm/Scheduler.h"
#include "cm/machines/cmMachines.h"
#include "cm/policy/PolicyHost.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/queues/cmTimedQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepScheduleResult.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/CpuUsage.h"
#include "machine/OxAdapter.h"
#include "machine/OxCluster.h"
#include "machine/OxRunpolicy.h"
#include "thread/Clock.h"
#include "util/Fatal.h"
#include "util/Ref.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kReasonFlag = D_NEGOTIATE;      // 0x100000
constexpr uint64_t kDetailFlag = D_PRIO;           // 0x20000
constexpr uint64_t kEntryFlag = D_USAGE;           // 0x40000000000
constexpr uint64_t kVectorEntryFlag = D_HANDLERS;  // 0x20000000000
constexpr uint64_t kArFlag = D_RESERVATION | D_NEGOTIATE;
constexpr const char* kSource = "cm/Scheduler_fit";
constexpr char kBroadcastTag[] = "broadcast vector map";
// Stands for no limit. It is the largest int, so a test that does not apply can take part in the
// std::min chains below without changing their result; sums must not be formed with it in int.
constexpr int kUnlimited = INT_MAX;

// Node sharing of the step variables: 3 not shared, 4 slice not shared.
constexpr int kNotShared = 3;
constexpr int kSliceNotShared = 4;

void reason(string&& text) {
    SchedulingReasons::addReason(std::move(text));
}
// A reason built only when the list keeps it.
template <class Make>
void reason_of(Make&& make) {
    // A muted list is still told that a reason was due, but the text is not put together. The
    // callable therefore must not do work that the verdict depends on, since it may not run at
    // all.
    if (SchedulingReasons::muted())
        SchedulingReasons::noteMuted();
    else
        reason(make());
}

// A reason put together without printf: the busy-machine reasons are written for every machine at every
// time the top-dog search tries, and formatting them dominated the search.
class ReasonText {
  public:
    // Room for a usual line is taken at once, so that the pieces are appended without growing the
    // buffer again and again in the search's inner loop.
    ReasonText() { text_.reserve(160); }
    ReasonText& operator<<(std::string_view s) {
        text_.append(s);
        return *this;
    }
    ReasonText& operator<<(int v) {
        // The longest int, -2147483648, takes 11 characters, so 16 are enough and to_chars cannot
        // run out of room; that is why its error code is not looked at.
        char digits[16];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
        text_.append(digits, r.ptr);
        return *this;
    }
    string str() const { return string(std::string_view(text_)); }

  private:
    std::string text_;
};

int saturating_product(int a, int b) {
    // The product is formed in 64 bits because a factor may already be kUnlimited: an unlimited
    // count of instances times 4 tasks stays at INT_MAX instead of overflowing. The cap is on the
    // upper side only, so the factors are expected to be counts of zero or more.
    const int64_t p = static_cast<int64_t>(a) * static_cast<int64_t>(b);
    return p > kUnlimited ? kUnlimited : static_cast<int>(p);
}

// Affinity asked for as a preference only: a refusal of the resource-set test does not refuse the machine.
bool affinity_is_preference(const RSetReq& r) {
    const int first = r.mcmReq.memAffinity;
    const int second = r.mcmReq.adpAffinity;
    // Worked pairs of (memAffinity, adpAffinity): (1, 0) and (2, 4) are preferences; (1, 3) is
    // not, because 3 rules out the first half, and (0, 4) is not, because the second half needs a
    // memory setting other than 0. Callers also ask that no pcore is requested before they let a
    // failed test pass.
    return (first == 1 && second != 3) || (second == 4 && first != 0);
}

bool is_dstg_class(cmStep* step) {
    return step->classRec() && step->classRec()->isDstgClass();
}

RunClassRec* runclass_of(cmStep* step, cmMachine* m) {
    ClassRec* cls = step->classRec();
    // Null has two causes: the step has no class record, or the machine does not serve its class.
    // The callers treat both as a machine that cannot run the step.
    return cls ? m->runClasses.find(cls->name().c_str()) : nullptr;
}

const char* class_name(cmStep* step) {
    // Falls back to the class name of the step's variables when no class record is bound, so
    // messages can name the class in both cases. The pointer belongs to the record or the
    // variables and must not be kept longer than they live.
    return step->classRec() ? step->classRec()->name().c_str() : step->stepVars()->class_name_.c_str();
}

bool interactive(cmStep* step) {
    return (step->stepFlags() & cmStep::kFlagImmediate) != 0;
}

}  // namespace

// ---- fit tests ----

bool Scheduler::getStartClassConstraints(StartClassRec* rule, ClassRec* cls, int& allLimit, int& classLimit) {
    // Both limits are set before anything else, so a caller may read them even when the answer is
    // false. The answer tells whether some term applied, not whether a limit is finite.
    allLimit = classLimit = kUnlimited;
    if (!rule) return false;
    bool found = false;
    for (size_t i = 0; i < rule->termNames.size(); ++i) {
        // The two vectors may differ in length: a name without a limit counts as found but
        // unlimited. With limits {4} and two matching names, the second yields INT_MAX. If a name
        // occurs twice, the later term decides.
        const int limit = i < rule->termLimits.size() ? rule->termLimits[i] : kUnlimited;
        if (rule->termNames[i] == "avuzoduzes") {
            allLimit = limit;
            found = true;
        } else if (cls && rule->termNames[i] == cls->name()) {
            classLimit = limit;
            found = true;
        }
    }
    return found;
}

std::vector<Scheduler::TopDogLimit> Scheduler::topDogLimits(cmStep*, cmMachine*) {
    // With an empty list the two top-dog loops of check_resources have nothing to test, and only
    // the machine's own limits count there.
    return {};
}

bool Scheduler::wantsAffinity(cmStep* step, cmMachine* m) {
    RSetReq& r = step->rsetReq();
    // False only when neither side cares: the machine offers no resource sets and the step asks
    // for none, nor for pcores. A machine with support sends even an undemanding step through
    // check_rset_usage, which then answers an unlimited count.
    return !(m->get_rset_support_type() == RSET_NONE && r.rsetType == RSET_NONE && r.pcoreReqCount == 0);
}

// Answers 0 for a usable machine, 1 for one that fails only an "sn_single" adapter requirement,
// and -1 for a refused one. With reuse set, the state, reservation, step count, START and memory
// tests are skipped and only the adapter readiness is looked at. The callers here compare with -1,
// so 1 lets them go on.
int Scheduler::check_machine(cmStep* step, cmMachine* m, bool reuse) {
    dprintfx(kEntryFlag, "check_machine: Entered\n");
    const char* name = m->name().c_str();
    const char* id = step->id().c_str();
    int result = 0;
    if (!reuse) {
        // The text is built only when it is kept (see SchedulingReasons::muted).
        auto refuse = [&](auto&& make, bool stepPrefix) {
            // The verdict is set before the muted test, so muting changes the texts kept and not
            // the answer. The prefix argument affects the log line only; the reason filed is the
            // bare text.
            result = -1;
            if (SchedulingReasons::muted()) {
                SchedulingReasons::noteMuted();
                return;
            }
            string t = make();
            if (stepPrefix)
                dprintfx(kReasonFlag, "Step %s: %s", id, t.c_str());
            else
                dprintfx(kReasonFlag, "%s", t.c_str());
            reason(std::move(t));
        };
        // The tests form a chain: the following ones run only while result is still 0, so the
        // first refusal names the cause. The memory test is the exception, as it also runs after a
        // refusal when texts are kept.
        if (m->hasStatus(cmMachine::kServerpathPending))
            refuse([&] { return dprintfToString("Machine %s is no longer available.\n", name); }, false);
        if (result == 0 && !m->exclusiveUse.testVirtual(1, 1))
            refuse(
                [&] {
                    return dprintfToString("Machine %s is being used exclusively by another step.\n", name);
                },
                true);
        // Two ways lead to the same need for an idle machine: its run policy is exclusive, or the
        // step asks for unshared nodes or slices. If both hold, the text gives the machine's mode
        // as the cause.
        const int sharing = step->stepVars()->node_usage_;
        const bool exclusive = m->runpolicy() && m->isExclusive();
        if (result == 0 && (exclusive || sharing == kNotShared || sharing == kSliceNotShared) &&
            !m->steps_running.testVirtual(1, 1))
            refuse(
                [&] {
                    return dprintfToString("Machine %s is running steps. %s\n", name,
                                           exclusive ? "It could not run more because of its exclusive mode."
                                                     : "This step asks for not shared nodes.");
                },
                true);
        // A reservation holds the machine at some point of the range (SETUP and ACTIVE ones hold it in the
        // real book, which every point copies); the holder named is the machine's last. A machine no
        // reservation holds has nothing in its book: its points are not walked.
        if (result == 0 && m->reservedStatus != 0 && !m->reservedUse.testVirtual(1, 1))
            refuse(
                [&] {
                    return (ReasonText()
                            << "This step cannot run on machine " << name
                            << " because it would overlap with reservation "
                            << (m->reservedBy.empty() ? "" : m->reservedBy.back().c_str()) << "\n")
                        .str();
                },
                true);
        if (result == 0 && !m->reservedWindows.empty()) {
            const int64_t start = cmStep::currentTimePoint();
            const int64_t end = step->expectedEndTime(start);
            for (const cmMachine::ReservedWindow& w : m->reservedWindows) {
                // Touching ends do not overlap. For a window from 100 to 200, a step from 40 to
                // 100 and one from 200 to 260 pass, while one from 90 to 110 is refused. A window
                // given back no longer keeps the machine. One overlap is enough, so the loop stops
                // after its reason.
                if (w.givenBack || start >= w.to || end <= w.from) continue;
                // Written for every machine a window keeps, at each try: put together without printf.
                refuse(
                    [&] {
                        return (ReasonText()
                                << "This step cannot run on machine " << name
                                << " because it would overlap with reservation " << w.id.c_str() << "\n")
                            .str();
                    },
                    true);
                break;
            }
        }
        // Without a policy host there is no limit and the test falls away. Otherwise the virtual
        // count decides: with a limit of 2 and two steps counted, a third is refused.
        const int limit = PolicyHost::the() ? PolicyHost::the()->maxStepsRunningPerMachine() : kUnlimited;
        if (result == 0 && limit != kUnlimited && m->steps_running.getVirtual() >= limit)
            refuse(
                [&] {
                    return dprintfToString(
                        "Machine %s has %d steps running. Scheduling a new step would exceed the "
                        "number of allowed "
                        "steps %d.\n",
                        name, m->steps_running.getReal(), limit);
                },
                true);
        // Anything but 1 refuses, so an expression that could not be evaluated counts like one
        // that is false; the text covers both.
        if (result == 0 && m->startExpressionFor(step) != 1)
            refuse(
                [&] {
                    return dprintfToString(
                        "The START expression of machine %s could not be evaluated or evaluated to FALSE.\n",
                        name);
                },
                false);
        if (result == 0 && checkStartClass(step, m, false) != 0) result = -1;
        // Memory, as the cluster's image algorithm counts it (also after another refusal, for its text,
        // which a muted list does not keep).
        if (result == 0 || !SchedulingReasons::muted()) {
            if (string refusal =
                    m->imageSizeRefusal(step, PolicyHost::the() && PolicyHost::the()->imagePlusReal());
                !refusal.empty())
                refuse([&] { return std::move(refusal); }, false);
        }
        // Asked last, and only of a machine that passed the tests above. A hit leaves the method
        // at once, so the adapter requirements are not looked at for it. The closing log lines are
        // repeated here for that reason.
        if (result == 0) {
            UiLink<RejectedStepMach>* cur = nullptr;
            while (RejectedStepMach* r = step->rejectedMachines().next(cur)) {
                if (r->machine() != m) continue;
                reason(dprintfToString("\tStep %s was recently rejected by machine %s\n", id, name));
                dprintfx(kReasonFlag, "Machine %s has been rejected before and will not be used.\n", name);
                dprintfx(kDetailFlag, "check_machine result is %d.\n", -1);
                dprintfx(kEntryFlag, "check_machine: Exiting(%d)\n", -1);
                return -1;
            }
        }
    }
    // Adapter readiness: a failed "sn_single" requirement leaves the machine usable (1); a failure on any
    // other network refuses it, whichever requirement failed last.
    bool hardFailure = false;
    // The two failures are kept apart until all requirements were seen. Deciding inside the loop
    // would let the order of the requirements choose between 1 and -1.
    bool singleFailure = false;
    for (const cmStep::AdapterReq& req : step->adapterReqs()) {
        OxAdapter* found = nullptr;
        ContextList<OxAdapter>::cursor_t cur = nullptr;
        for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) {
            // The search stops at the first match. "sn_all" and "sn_single" match whatever adapter
            // comes first; any other name must equal the adapter's name or its network type.
            if (a->adapterName() == req.network || a->networkType() == req.network ||
                req.network == "sn_all" || req.network == "sn_single") {
                found = a;
                break;
            }
        }
        bool failed = false;
        if (!found) {
            dprintfx(D_ALWAYS,
                     "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine "
                     "will not "
                     "be used\n",
                     "int Scheduler::check_machine(cmStep*, cmMachine*, bool)", name, req.network.c_str());
            reason(
                dprintfToString("Machine %s cannot be used: cannot meet the adapter requirement.\n", name));
            failed = true;
        } else if (found->isType(kTypeSwitchAdapter) && !found->ready()) {
            // Readiness is asked of switch adapters only; an adapter of another type meets the
            // requirement by being on the machine.
            reason(dprintfToString("Machine %s cannot be used: adapter %s is not ready\n", name,
                                   found->adapterName().c_str()));
            failed = true;
        }
        // The conditional picks which of the two flags is set; both are variables, so it can stand
        // on the left of the assignment.
        if (failed) (req.network == "sn_single" ? singleFailure : hardFailure) = true;
    }
    // A hard failure outranks everything. A single failure only turns a 0 into 1, so a refusal
    // found earlier in the method stays -1.
    if (hardFailure)
        result = -1;
    else if (singleFailure && result == 0)
        result = 1;
    dprintfx(kDetailFlag, "check_machine result is %d.\n", result);
    dprintfx(kEntryFlag, "check_machine: Exiting(%d)\n", result);
    return result;
}

// Tests whether one instance of the node fits on the allocation's machine. Answers 0 when it fits,
// -2 when check_machine refuses the machine, -1 when starters, class initiators or consumable
// resources do not suffice, 1 when only the adapters fall short, and the code of check_rset_usage
// when affinity fails. With reuse set, the starter, class and consumable counts are not tested.
int Scheduler::check_resources(Node* node, Machine_Allocation* allocation, bool reuse) {
    dprintfx(kEntryFlag, "check_resources: Entered\n");
    auto* step = static_cast<cmStep*>(node->step());
    if (!step) OX_FATAL(kSource, "Node %d is not bound to its step.", node->number_);
    cmMachine* m = allocation->machine();
    const char* name = m->name().c_str();
    auto done = [](int r) {
        dprintfx(kEntryFlag, "check_resources: Exiting(%d)\n", r);
        return r;
    };
    if (check_machine(step, m, reuse) == -1) return done(-2);
    dprintfx(kReasonFlag, "Checking resources on machine %s for step %s\n", name, step->id().c_str());
    // Tasks already planned but not yet in the machine's books are added to the node's own need. A
    // node of 4 initiators with 2 planned tasks is tested as 6.
    const int inits = node->initiatorCount(0) + planned_tasks_;
    if (!reuse) {
        const bool dstg = is_dstg_class(step);
        // Steps of a dstg class are counted against their own books and limit, so they and other
        // steps do not use up each other's starters.
        const ResourceAmount<int>& tasks = dstg ? m->dstg_tasks_running : m->tasks_running;
        const int maxStarters = dstg ? m->maxDstgStarters : m->maxStarters;
        const int inUse = tasks.getVirtual();
        // A machine may be filled exactly: with a limit of 8 and 5 tasks counted, 3 more make 8
        // and pass, while 4 make 9 and are refused. The virtual count is used; the real one
        // appears only in the texts.
        if (inits + inUse > maxStarters) {
            // The line's other books are read over the whole range: only when it is written.
            if (dprintf_flag_is_set(kReasonFlag))
                dprintfx(kReasonFlag,
                         "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) "
                         "max_starters=%d "
                         "dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
                         name, m->steps_running.getReal(), m->steps_running.getVirtual(),
                         m->tasks_running.getReal(), m->tasks_running.getVirtual(), m->maxStarters,
                         m->dstg_tasks_running.getReal(), m->dstg_tasks_running.getVirtual(),
                         m->maxDstgStarters);
            reason_of([&] {
                return (ReasonText() << "Machine " << name << " cannot be used: MAX_STARTERS = "
                                     << maxStarters << ", " << tasks.getReal() << " is in use, " << inUse
                                     << " is reserved, " << inits << " is needed\n")
                    .str();
            });
            return done(-1);
        }
        // START_CLASS of the top dogs planned here later: a step that would still run when one starts
        // must leave room under the top dog's class's limit for every class.
        const VirtualSpaces* vs = virtual_spaces();
        for (const TopDogLimit& td : topDogLimits(step, m)) {
            if (!td.foundAll) continue;
            // Counts from the space where the top dog starts up to the last one, not over the
            // range tested above: only tasks still there at that time can take its place.
            const int count = tasks.getVirtual(td.start, vs->lastSpace);
            // One place is kept below the limit. With allLimit 10 and 7 tasks counted, 2 more make
            // 9 and pass, while 3 more make 10 and are refused. The reason therefore shows
            // allLimit - 1 as the MAX_STARTERS in force.
            if (count + inits > td.allLimit - 1) {
                dprintfx(kReasonFlag,
                         "Step %s class %s delays top_dog %s class %s START_CLASS avuzoduzes: %d "
                         "(current_tasks) + %d "
                         "(step inits) >= %d (constraint)\n",
                         step->id().c_str(), class_name(step), td.step->id().c_str(), td.className, count,
                         inits, td.allLimit);
                reason(dprintfToString(
                    "Machine %s cannot be used due to START_CLASS avuzoduzes constraints.\n", name));
                if (dprintf_flag_is_set(kReasonFlag))
                    dprintfx(kReasonFlag,
                             "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) "
                             "max_starters=%d dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
                             name, m->steps_running.getReal(), m->steps_running.getVirtual(),
                             m->tasks_running.getReal(), m->tasks_running.getVirtual(), m->maxStarters,
                             m->dstg_tasks_running.getReal(), m->dstg_tasks_running.getVirtual(),
                             m->maxDstgStarters);
                reason_of([&] {
                    return (ReasonText() << "Machine " << name << " cannot be used: MAX_STARTERS = "
                                         << td.allLimit - 1 << ", " << tasks.getReal() << " is in use, "
                                         << count << " is reserved, " << inits << " is needed\n")
                        .str();
                });
                return done(-1);
            }
        }
        RunClassRec* rc = runclass_of(step, m);
        // The step may have qualified for this machine earlier, when the class was still served,
        // so the lookup is made anew and a miss is an ordinary refusal.
        if (!rc) {
            dprintfx(kReasonFlag, "Machine %s no longer has the runclass to run the job step %s\n", name,
                     step->id().c_str());
            reason(dprintfToString("Machine %s does not support job class %s.\n", name, class_name(step)));
            return done(-1);
        }
        const int classReserved = rc->count.getVirtual();
        dprintfx(kReasonFlag, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n",
                 rc->name().c_str(), rc->max, rc->count.getReal(), classReserved, 0);
        // Same rule as for the starters, now for the class on this machine: the count may reach
        // max but not pass it. Both limits must hold, as a machine can have free starters and a
        // full class, or the reverse.
        if (inits + classReserved > rc->max) {
            dprintfx(kReasonFlag, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n",
                     rc->name().c_str(), rc->count.getReal(), classReserved, rc->max);
            reason_of([&] {
                return (ReasonText() << "Machine " << name
                                     << " cannot be used: class initiators = " << rc->max << " for class "
                                     << rc->name().view() << ", " << rc->count.getReal() << " is in use, "
                                     << classReserved << " is reserved, " << inits << " is needed\n")
                    .str();
            });
            return done(-1);
        }
        // The second pass over the top dogs looks at the limit of the step's class. It stands
        // after the lookup above because it counts in the class's own book, which needs a class
        // record that exists.
        for (const TopDogLimit& td : topDogLimits(step, m)) {
            if (!td.foundClass) continue;
            const int count = rc->count.getVirtual(td.start, vs->lastSpace);
            if (count + inits > td.classLimit - 1) {
                dprintfx(
                    kReasonFlag,
                    "Step %s class %s delays top_dog %s class %s START_CLASS: %d (current_tasks) + %d (step "
                    "inits) >= %d (constraint)\n",
                    step->id().c_str(), class_name(step), td.step->id().c_str(), td.className, count, inits,
                    td.classLimit);
                reason(dprintfToString("Machine %s cannot be used due to START_CLASS constraints.\n", name));
                dprintfx(kReasonFlag, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n",
                         rc->name().c_str(), rc->count.getReal(), count, td.classLimit - 1);
                reason_of([&] {
                    return (ReasonText() << "Machine " << name << " cannot be used: class initiators = "
                                         << td.classLimit - 1 << " for class " << rc->name().view() << ", "
                                         << rc->count.getReal() << " is in use, " << count << " is reserved, "
                                         << inits << " is needed\n")
                        .str();
                });
                return done(-1);
            }
        }
    }
    if (wantsAffinity(step, m)) {
        int count = 0;
        // Called with 0 as the time, which also files the CPUs found in the allocation; a
        // successful test thus leaves its result there for the caller.
        const int rc = check_rset_usage(node, allocation, 0, count);
        // The count decides, not the code: any count above 0 goes on, even with a code other than
        // 0. A count of 0 is forgiven when affinity is a preference and no pcore is asked for;
        // otherwise the code becomes this method's answer.
        if (count == 0) {
            if (step->rsetReq().pcoreReqCount == 0 && affinity_is_preference(step->rsetReq())) {
                dprintfx(kReasonFlag,
                         "AFNT : RSET check fails on %s for %s, still returining success since affinity is "
                         "requested "
                         "as preference\n",
                         name, step->id().c_str());
            } else {
                dprintfx(kReasonFlag, "AFNT : RSET check fails on machine %s for step %s\n", name,
                         step->id().c_str());
                reason(dprintfToString("Machine %s cannot be used: cannot meet the affinity requirement.\n",
                                       name));
                return done(rc);
            }
        }
    }
    int result = 0;
    // Failing here does not return at once, since the consumable resources are still to be tested
    // and their -1 takes precedence over this 1. An adpAffinity of 3 leaves the adapter test out,
    // as it does in get_free_machine_slots.
    if (!step->adapterReqs().empty() && step->rsetReq().mcmReq.adpAffinity != 3 &&
        check_adapter_usage(step, node, allocation, 0, 2) == 0) {
        dprintfx(kReasonFlag, "Machine %s does not have free adapter to run the job step %s\n", name,
                 step->id().c_str());
        reason(dprintfToString("Machine %s cannot be used: cannot meet the adapter requirement.\n", name));
        result = 1;
    }
    if (!reuse)
        if (OxCluster* cluster = OxConfig::this_cluster();
            cluster && cluster->resolveResources(*node, OxCluster::kResolveFreeInPlan, &m->resources()) < 0) {
            reason(dprintfToString("Machine %s does not have enough consumable resources.\n", name));
            return done(-1);
        }
    return done(result);
}

// Finds how much room the machine has for the step instead of testing one fixed need. slots starts
// at the starter limit and each test can only lower it. It is meaningful only when the answer is
// 0: after -2 it was not written at all, and after another failure it holds whatever the last test
// left.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* allocation, int& slots,
                                      bool reuse) {
    cmMachine* m = allocation->machine();
    const char* name = m->name().c_str();
    const char* id = step->id().c_str();
    if (check_machine(step, m, reuse) == -1) return -2;
    const bool dstg = is_dstg_class(step);
    const int maxStarters = dstg ? m->maxDstgStarters : m->maxStarters;
    slots = maxStarters;
    RunClassRec* rc = runclass_of(step, m);
    if (!rc) {
        dprintfx(kReasonFlag,
                 "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
                 name, id);
        reason(dprintfToString("Machine %s does not support job class %s.\n", name, class_name(step)));
        return -1;
    }
    const int classCount = rc->count.getVirtual() + planned_tasks_;
    // Equality refuses here, unlike in check_resources: no place would be left, while there the
    // node's need is already part of the sum.
    if (classCount >= rc->max) {
        dprintfx(
            kReasonFlag,
            "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
            rc->name().c_str(), rc->count.getReal(), rc->count.getVirtual(), rc->max);
        reason(dprintfToString(
            "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved.\n",
            name, rc->max, rc->name().c_str(), rc->count.getReal(), rc->count.getVirtual()));
        return -1;
    }
    // Example with nothing planned: a starter limit of 8, a class limit of 6 with 2 counted gives
    // min(8, 6 - 2) = 4. If 5 tasks are counted on the machine, the starter test below lowers this
    // to min(4, 8 - 5) = 3.
    slots = std::min(slots, rc->max - classCount);
    const ResourceAmount<int>& tasks = dstg ? m->dstg_tasks_running : m->tasks_running;
    const int taskCount = tasks.getVirtual() + planned_tasks_;
    if (taskCount >= maxStarters) {
        dprintfx(kReasonFlag,
                 "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots "
                 "available\n",
                 name, tasks.getReal(), tasks.getVirtual(), maxStarters);
        reason(dprintfToString("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n",
                               name, maxStarters, tasks.getReal(), tasks.getVirtual()));
        return -1;
    }
    slots = std::min(slots, maxStarters - taskCount);
    if (OxCluster* cluster = OxConfig::this_cluster()) {
        // The question is put twice, once without a resource list and once with the machine's own,
        // and the smaller answer counts, because a need must be met on both sides. Without a
        // cluster the test falls away.
        const int n =
            std::min(cluster->resolveHowManyResources(*node, OxCluster::kResolveFreeInPlan, nullptr),
                     cluster->resolveHowManyResources(*node, OxCluster::kResolveFreeInPlan, &m->resources()));
        if (n < 1) {
            dprintfx(kReasonFlag,
                     "CONS: Consumable resource check failed in machine %s for step %s : "
                     "Scheduler::get_free_machine_slots().\n",
                     name, id);
            reason(dprintfToString("Machine %s does not have enough consumable resources.\n", name));
            return -1;
        }
        slots = std::min(slots, n);
    }
    if (wantsAffinity(step, m)) {
        // Starts as unlimited, so a test that leaves the count alone does not lower slots.
        int count = kUnlimited;
        const int rcRset = check_rset_usage(node, allocation, 0, count);
        if (count == 0 && step->rsetReq().pcoreReqCount == 0) {
            if (affinity_is_preference(step->rsetReq())) {
                dprintfx(kReasonFlag,
                         "AFNT : RSET check fails on %s for %s. still returining success since affinity is "
                         "requested "
                         "as preference\n",
                         name, id);
            } else {
                dprintfx(kReasonFlag, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
                reason(dprintfToString("Machine %s cannot be used: cannot meet the affinity requirement.\n",
                                       name));
            }
        }
        slots = std::min(slots, count);
        if (rcRset != 0) return rcRset;
    }
    if (step->adapterReqs().empty()) return 0;
    // With an adpAffinity of 3 no separate adapter count is made: the slots found so far stand in
    // for it, and the test below then fails only if none are left.
    const int adapters =
        step->rsetReq().mcmReq.adpAffinity == 3 ? slots : check_adapter_usage(step, node, allocation, 0, 2);
    if (adapters < 1) {
        dprintfx(kReasonFlag, "Adapter check fails in machine %s for step %s\n", name, id);
        reason(dprintfToString("Machine %s cannot be used: adapter requirement cannot be met.\n", name));
        return 1;
    }
    slots = std::min(slots, adapters);
    return 0;
}

// Asks the machine how often the step's resource-set request fits. count receives the number and
// the answer is the machine's code, where 0 means no objection. The time argument is passed on to
// the machine and also decides whether the CPUs found are kept.
int Scheduler::check_rset_usage(Node* node, Machine_Allocation* allocation, int when, int& count) {
    dprintfx(kEntryFlag, "check_rset_usage: Entered\n");
    auto* step = static_cast<cmStep*>(node->step());
    if (!step) OX_FATAL(kSource, "Node %d is not bound to its step.", node->number_);
    RSetReq& req = step->rsetReq();
    // Any other type has nothing to fit: the count is unlimited and the machine is not asked. The
    // callers take this count as a pass, so a step without a request costs almost nothing here.
    if (req.rsetType != RSET_USER_DEFINED && req.rsetType != RSET_MCM_AFFINITY &&
        req.rsetType != RSET_CONSUMABLE_CPUS) {
        count = kUnlimited;
        dprintfx(kEntryFlag, "check_rset_usage: Exiting(%d)\n", 0);
        return 0;
    }
    const int needed = node->initiatorCount(0);
    // A blocking factor above 1 replaces the node's initiators as the number wanted, while needed
    // stays. With 8 initiators and a blocking of 4, needed is 8 and wanted is 4; with a blocking
    // of 0 or 1 both are 8.
    const int wanted = step->stepVars()->blocking_ > 1 ? step->stepVars()->blocking_ : needed;
    std::vector<RSetUsage*> usages;
    int prefLevel = 0;
    // The request must know its step before the machine is asked with it. The link stays set after
    // the call, as the request belongs to the step.
    req.step = step;
    const int rc = allocation->machine()->checkRSetUsage(req, needed, wanted, usages, when, count, prefLevel);
    // Only time 0 writes into the allocation. The qualification walk asks with 1 and wants the
    // count alone, so nothing is filed for it.
    if (when == 0 && !usages.empty()) {
        std::vector<CpuUsage*> cpus;
        for (RSetUsage* u : usages)
            if (u->cpuUsage()) cpus.push_back(u->cpuUsage());
        allocation->addUsages(cpus.data(), cpus.data() + cpus.size(), count, prefLevel);
        if ((req.mcmReq.memAffinity == 1 || req.mcmReq.adpAffinity == 4) && prefLevel < -1)
            dprintfx(kReasonFlag, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", prefLevel);
    }
    // The usage objects are this method's to delete, whatever the result was. They must outlive
    // the addUsages call above, which is given pointers obtained from them.
    for (RSetUsage* u : usages) delete u;
    dprintfx(kReasonFlag, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             needed <= count ? "PASSES" : "FAILS", count, rc);
    dprintfx(kEntryFlag, "check_rset_usage: Exiting(%d)\n", rc);
    return rc;
}

// Answers how many instances the machine's adapters can serve, and below 1 means none. Callers
// must pass an allocation, as a null one is fatal.
int Scheduler::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation, int when, int) {
    if (!allocation) OX_FATAL(kSource, "mach_alloc!=__null");
    cmMachine* m = allocation->machine();
    dprintfx(kEntryFlag, "check_adapter_usage: Entered\n");
    dprintfx(kReasonFlag, " checking adapters on machine %s to service step %s for mpl %d \n",
             m->name().c_str(), step->id().c_str(), 0);
    int result;
    // A step whose resources were released by preemption is not measured against the adapters at
    // all and counts as unlimited.
    if (step->resourcesReleasedByPreemption()) {
        result = kUnlimited;
    } else {
        OxCluster* cluster = OxConfig::this_cluster();
        if (when == 4 && cluster && cluster->preemption_support() == 3) when = 0;
        // Times 1, 2 and 3 judge the step as if it had not started, whatever its state. The
        // qualification walk uses 1, so running steps can be qualified too; the fit tests pass 0,
        // and there the state decides. A step that is not Idle then goes to
        // check_au_for_started_job, which answers 0.
        if (step->state() == Step::IDLE || when == 1 || when == 2 || when == 3)
            result = check_au_for_nonstarted_job(step, node, allocation, when, 0);
        else
            result = check_au_for_started_job(step, node, allocation, when, 0);
    }
    if (result < 1) {
        reason(dprintfToString("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                               m->name().c_str()));
        dprintfx(kReasonFlag, "adapter on machine %s cannot service step %s for mpl %d \n", m->name().c_str(),
                 step->id().c_str(), 0);
        dprintfx(kReasonFlag, "check_adapter_usage FAILS \n");
    } else {
        dprintfx(kReasonFlag, " adapter on machine %s can service step %s for mpl %d \n", m->name().c_str(),
                 step->id().c_str(), 0);
        dprintfx(kReasonFlag, "check_adapter_usage PASSES \n");
    }
    dprintfx(kEntryFlag, "check_adapter_usage: Exiting(%d)\n", result);
    return result;
}

namespace {

// How many instances of the node the adapter can serve for the requirements it matches: windows for a
// switch adapter (the requirement's instances per task, windows already in use counted), any number for
// another adapter. The requirements it served are counted in the allocation.
int can_service(cmStep* step, Node* node, OxAdapter& adapter, OxAdapter_Allocation& alloc) {
    int satisfied = 0;
    int instances = kUnlimited;
    // At least one task is assumed, and likewise at least one instance per task below, so the
    // division by perInstance cannot meet a zero.
    const int tasks = std::max(1, node->initiatorCount(0));
    for (const cmStep::AdapterReq& req : step->adapterReqs()) {
        const bool matches = req.network == "sn_all" || req.network == "sn_single" ||
                             req.network == adapter.adapterName() || req.network == adapter.networkType();
        if (!matches) continue;
        if (auto* sw = dynamic_cast<OxSwitchAdapter*>(&adapter)) {
            const int perInstance = std::max(1, req.instances) * tasks;
            // Example: 16 windows with 4 in use leave 12. A requirement of 2 instances for a node
            // of 2 tasks takes 4 windows for one node instance, so 12 / 4 = 3 instances fit. Of
            // several matching requirements the tightest one sets the number.
            const int freeWindows = sw->windowCount() - sw->windowsInUse();
            if (freeWindows < perInstance) return 0;
            instances = std::min(instances, freeWindows / perInstance);
        }
        // A requirement with sharing 0 cannot go on an adapter that already has an exclusive use.
        // The early 0 leaves the allocation's count as it was; the caller adds that count only for
        // an answer above 0.
        if (req.sharing == 0 && adapter.exclusiveUses() > 0) return 0;
        ++satisfied;
    }
    alloc.setSatisfiedReqs(satisfied);
    // An adapter that matches no requirement answers 0 and not unlimited; otherwise it would look
    // like one that can serve the step.
    return satisfied > 0 ? instances : 0;
}

}  // namespace

// Walks the machine's adapters and adds up the requirements they serve until there are as many as
// the step has. The answer is the smallest instance count among the adapters used, since a node
// instance needs all of them. For two requirements, one served 3 times and one 5 times, it is 3.
int Scheduler::check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* allocation, int,
                                           int mpl) {
    if (!allocation) OX_FATAL(kSource, "mach_alloc!=__null");
    cmMachine* m = allocation->machine();
    const int needed = static_cast<int>(step->adapterReqs().size());
    int satisfied = 0;
    int result = kUnlimited;
    ContextList<OxAdapter>::cursor_t cur = nullptr;
    for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur)) {
        OxAdapter_Allocation* alloc = allocation->getAdapterAllocation(*a);
        if (!alloc) OX_FATAL(kSource, "adpAlloc!=__null");
        // Once the requirements are covered, the remaining adapters get their count cleared, so a
        // number left by an earlier try does not make them look used. A step without requirements
        // comes here at the first adapter and ends with an unlimited answer.
        if (satisfied >= needed) {
            alloc->clearSatisfiedReqs();
            continue;
        }
        dprintfx(kReasonFlag, "calling canService for step %s on  adapter %s  with mpl %d  \n",
                 step->id().c_str(), a->adapterName().c_str(), mpl);
        const int n = can_service(step, node, *a, *alloc);
        if (n > 0) {
            satisfied += alloc->satisfiedReqs();
            result = std::min(result, n);
        }
    }
    if (satisfied >= needed) {
        dprintfx(kReasonFlag,
                 "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
                 step->id().c_str(), m->name().c_str(), mpl);
        return result;
    }
    reason(dprintfToString("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                           m->name().c_str()));
    dprintfx(kReasonFlag,
             "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
             step->id().c_str(), m->name().c_str(), mpl);
    return 0;
}

int Scheduler::check_au_for_started_job(cmStep*, Node*, Machine_Allocation* allocation, int, int) {
    if (!allocation) OX_FATAL(kSource, "mach_alloc!=__null");
    // A started step keeps its windows; only one whose network preemption released passes (see
    // check_adapter_usage).
    return 0;
}

// ---- the qualification vector ----

void Scheduler::create_vector_map(cmStep* step) {
    // A step without a job, or one that is not coscheduled, is qualified alone. For a coscheduled
    // one the whole group is done in one call, so that its members have maps made at about the
    // same time.
    cmJob* job = step->cmjob();
    if (!job || !(step->stepVars()->flags_ & StepVars::kCoschedule)) {
        do_create_vector_map(step);
        return;
    }
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur)) {
        auto* member = static_cast<cmStep*>(s);
        if (member == step) {
            // The caller already holds this step's lock, so it is promoted for the writing and
            // demoted afterwards, which leaves the caller with the hold it came with. The other
            // members' locks are not held yet and are taken just for their own pass.
            step->stepLock().promote();
            do_create_vector_map(member);
            step->stepLock().demote();
        } else {
            member->stepLock().p();
            do_create_vector_map(member);
            member->stepLock().v();
        }
    }
}

namespace {

struct CodeTexts {
    // The negative verdict as evaluate_machine_ or the requirements test gives it. The walk counts
    // verdicts under the negated code, so codes must stay between -1 and -9.
    int code;
    // Null for -2, whose wording depends on whether the step is interactive; summary_line writes
    // that one itself and must do so before it uses this field.
    const char* summary;
};

// Summary lines in their order; the %s pairs make noun and verb agree with the count.
const CodeTexts kSummaries[] = {
    {-1, "%d machine%s not support job class %s.\n"},
    {-2, nullptr},
    {-3, "%d machine%s not have enough consumable resources.\n"},
    {-5, "%d machine%s not have enough initiators for class %s.\n"},
    {-6, "%d machine%s cannot meet the affinity requirement.\n"},
    {-7, "%d machine%s cannot meet the adapter requirement.\n"},
    {-8, "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n"},
    {-9, "%d machine%s cannot be used: REQUIREMENTS not met.\n"},
};

string first_machine_text(int code, cmStep* step, const char* machine) {
    switch (code) {
        case -1:
            return dprintfToString("Machine %s does not support job class %s.\n", machine, class_name(step));
        case -2:
            return interactive(step) ? dprintfToString("Machine %s cannot run a interactive job.\n", machine)
                                     : dprintfToString("Machine %s cannot run a batch job.\n", machine);
        case -3:
            return dprintfToString("Machine %s does not have enough consumable resources.\n", machine);
        case -5:
            return dprintfToString(
                "Machine %s cannot be used: not enough class initiators in job class %s.\n", machine,
                class_name(step));
        case -6:
            return dprintfToString("Machine %s cannot be used: cannot meet the affinity requirement.\n",
                                   machine);
        case -7:
            return dprintfToString("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                                   machine);
        case -8:
            return dprintfToString("Machine %s cannot be used: REQUIREMENTS cannot be determined.\n",
                                   machine);
        case -9:
            return dprintfToString("Machine %s cannot be used: REQUIREMENTS not met.\n", machine);
        default:
            // A code without a text adds nothing to the reasons.
            return string();
    }
}

// Noun and verb of a summary line: "%d machine%s not ..." reads "1 machine does not" or "2 machines do not".
string summary_line(const CodeTexts& c, int count, cmStep* step) {
    const bool one = count == 1;
    if (c.code == -2)
        return dprintfToString(interactive(step) ? "%d machine%s cannot run a interactive job.\n"
                                                 : "%d machine%s cannot run a batch job.\n",
                               count, one ? "" : "s");
    // These three texts go on with "not", so the verb has to come with the noun. The others say
    // "cannot" and need just the plural: code -9 with a count of 3 gives "3 machines cannot be
    // used: REQUIREMENTS not met."
    const bool verb = c.code == -1 || c.code == -3 || c.code == -5;
    const char* noun = verb ? (one ? " does" : "s do") : (one ? "" : "s");
    // Only these two formats have a third place, for the class name; the argument lists must
    // follow the table above.
    if (c.code == -1 || c.code == -5) return dprintfToString(c.summary, count, noun, class_name(step));
    return dprintfToString(c.summary, count, noun);
}

}  // namespace

// Makes the step's qualification: a bit set of machines for each node, the tasks each machine
// could run, and the texts that explain it. It goes one of three ways: the cluster as a whole is
// too small and the sets are emptied, the result of a like step is copied, or the machines are
// walked.
void Scheduler::do_create_vector_map(cmStep* step) {
    dprintfx(kVectorEntryFlag, "do_create_vector_map: Entered\n");
    cmMachines* machines = cmMachines::the();
    // Reset here because the walk counts it up from the value it finds.
    step->machine_usable = 0;
    OxCluster* cluster = OxConfig::this_cluster();
    // Stand-in: no multicluster, so this cluster is never the scale-across main cluster.
    const std::vector<Node*> nodes = step_nodes(step);
    const bool geometry = !step->task_geometry_.empty();
    // A step with a task geometry gets one set for all its nodes; which part of the geometry a
    // machine serves is kept in node_qualified instead.
    const int vectorCount = geometry ? 1 : static_cast<int>(nodes.size());
    const int machineNumber = machines ? machines->machineCount() : 0;
    auto& sets = step->machineMaps();
    int existing = 0;
    for (auto& s : sets)
        if (s) ++existing;
    bool fresh = false;
    // New sets are needed when there are none or too few, when a rebuild was asked for, or when
    // the machines outgrew the width. They start empty, and fresh then tells the walk not to rely
    // on verdicts of an earlier one.
    if (existing == 0 || existing < vectorCount || step->recreate_step_vector > 0 ||
        machineNumber > number_of_bits_) {
        if (existing > 0 && existing < vectorCount)
            dprintfx(kDetailFlag,
                     "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                     existing, vectorCount);
        else if (existing > 0)
            dprintfx(kDetailFlag, "create_vector_map: recreate_step_vector = %d\n",
                     step->recreate_step_vector);
        // The width below grows in steps of 32 until it is above the machine count: 70 machines at
        // a width of 64 give 96. It is kept in the scheduler, so later steps start with it.
        dprintfx(kDetailFlag, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 machines ? machines->serverpath.count() : 0, machineNumber, number_of_bits_);
        while (number_of_bits_ <= machineNumber) number_of_bits_ += 32;
        sets.clear();
        for (int i = 0; i < vectorCount; ++i) sets.push_back(std::make_unique<BitVector>(number_of_bits_, 0));
        fresh = true;
    }
    if (static_cast<int>(sets.size()) > vectorCount && vectorCount > 0) {
        // Sets beyond the nodes (a step that lost nodes) are dropped.
        sets.resize(static_cast<size_t>(vectorCount));
    }
    step->vector_machine_count = machineNumber;
    // The need per machine is taken from the last node, the total from all of them. Nodes of 2 x 4
    // and 1 x 1 initiators give 1 per machine and 9 in total.
    const int perMachine = nodes.empty() ? 0 : nodes.back()->initiatorCount(0);
    int minTasks = 0;
    for (Node* n : nodes) minTasks += n->min_instances_ * n->initiatorCount(0);
    step->static_reasons = string();
    step->static_reasons +=
        dprintfToString("Minimum initiators needed: %d per machine, %d total.\n", perMachine, minTasks);
    step->max_cluster_tasks = getMaxTasksPossibleOnCluster(step);
    step->max_cluster_tasks_virtual = step->max_cluster_tasks;
    dprintfx(kArFlag, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
             step->id().c_str(), minTasks, step->max_cluster_tasks);
    const int now = static_cast<int>(Clock::get().now());
    // Indexed by machine number. -1 means the machine does not qualify; otherwise the entry is the
    // position in the geometry order that the machine can serve.
    if (geometry && static_cast<int>(step->node_qualified.size()) < number_of_bits_)
        step->node_qualified.resize(static_cast<size_t>(number_of_bits_), -1);

    // If even the cluster's upper bound is below the minimum, no machine needs to be looked at.
    // The sets are emptied so that bits from an earlier qualification do not survive, and the
    // reasons go to the step's messages at once.
    if (step->max_cluster_tasks < minTasks) {
        dprintfx(kArFlag,
                 "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will "
                 "not be "
                 "created.\n",
                 step->id().c_str());
        step->static_reasons += "The total resources in the cluster is not enough to run this step.\n";
        step->setMessages(step->static_reasons);
        for (auto& s : sets)
            if (s) s->reset(0);
        if (geometry) std::fill(step->node_qualified.begin(), step->node_qualified.end(), -1);
        step->setMachineMapTime(now);
    } else {
        // A walk of a step alike since the last machine change stands for this one's.
        std::string key;
        const bool share = sharing_qualifications_ && qualification_key_(step, nodes, key);
        // Read before the walk and stored with its result. If a machine changes while the walk
        // runs, the stored count is already behind and the next step does not reuse the result.
        const uint64_t changes = machine_changes_.load(std::memory_order_relaxed);
        auto kept = share ? shared_qualifications_.find(key) : shared_qualifications_.end();
        if (kept != shared_qualifications_.end() &&
            (kept->second.changes != changes || kept->second.machines != machineNumber ||
             kept->second.bits != number_of_bits_ || kept->second.sets.size() != sets.size())) {
            // A kept result is of use only with the same change count, machine count, width and
            // number of sets, since the sets are copied whole. A stale one is erased here, and the
            // walk below may put a new one under the same key.
            shared_qualifications_.erase(kept);
            kept = shared_qualifications_.end();
        }
        // Marks where the walk's own text begins. Only the stretch from here to the closing line
        // is shared; the line above it and the closing line are written for each step.
        const size_t from = step->static_reasons.size();
        if (kept != shared_qualifications_.end()) {
            const SharedQualification& q = kept->second;
#ifndef __OPTIMIZE__
            // Unoptimised builds (the tests) also walk and stop when the step's own walk differs.
            std::vector<BitVector> ownSets;
            // The step's own sets and task counts are saved before the copy, so that the check
            // below can walk from the state the step came with.
            for (auto& set : sets) ownSets.push_back(set ? *set : BitVector(0, 0));
            const std::vector<int> ownTasks = step->max_machine_tasks;
#endif
            for (size_t i = 0; i < sets.size(); ++i)
                if (sets[i]) *sets[i] = q.sets[i];
            step->max_machine_tasks = q.maxTasks;
            step->static_reasons += q.reasons;
            step->machine_usable = q.usable;
            // The closing line is made anew from the kept total, because it is capped by this
            // step's own cluster maximum.
            add_qualification_tail_(step, perMachine, q.total);
            step->setMachineMapTime(now);
            ++qualifications_shared_;
#ifndef __OPTIMIZE__
            std::vector<BitVector> sharedSets;
            for (auto& set : sets) sharedSets.push_back(set ? *set : BitVector(0, 0));
            const std::vector<int> sharedTasks = step->max_machine_tasks;
            const string sharedReasons = step->static_reasons;
            // Puts the saved state back, cuts the text at the mark and sets the usable count to 0
            // before walking; without that the walk would add to the copied results and the
            // comparison would fail for equal ones.
            for (size_t i = 0; i < sets.size(); ++i)
                if (sets[i]) *sets[i] = ownSets[i];
            step->max_machine_tasks = ownTasks;
            step->static_reasons = string(step->static_reasons.view().substr(0, from));
            step->machine_usable = 0;
            walk_vector_machines_(step, nodes, fresh);
            for (size_t i = 0; i < sets.size(); ++i)
                if (sets[i] && !(*sets[i] == sharedSets[i]))
                    OX_FATAL(kSource, "A shared qualification does not hold for step %s.",
                             step->id().c_str());
            if (step->max_machine_tasks != sharedTasks || step->static_reasons != sharedReasons ||
                step->machine_usable != q.usable)
                OX_FATAL(kSource, "A shared qualification does not hold for step %s.", step->id().c_str());
#endif
        } else {
            int64_t total = 0;
            // Stays 0 when the walk returns early for want of a machine list. As text was written
            // before the mark, 0 is below from, and such an empty result is not kept.
            size_t tailAt = 0;
            walk_vector_machines_(step, nodes, fresh, &total, &tailAt);
            // A walk that could not determine every requirement is made again by each step.
            // Nor is one whose texts name the step (a machine provisioned in full says so).
            if (share && step->machineMapTime() != 0 && tailAt >= from &&
                step->static_reasons.view().substr(from, tailAt - from).find(step->id().view()) ==
                    std::string_view::npos) {
                // The text is stored without the closing line, and the change count is the one
                // read before the walk. The bit sets are copies, so later changes to this step's
                // sets do not reach them.
                SharedQualification& q = shared_qualifications_[key];
                q.sets.clear();
                for (auto& set : sets) q.sets.push_back(set ? *set : BitVector(0, 0));
                q.maxTasks = step->max_machine_tasks;
                q.reasons = string(step->static_reasons.view().substr(from, tailAt - from));
                q.usable = step->machine_usable;
                q.total = total;
                q.changes = changes;
                q.machines = machineNumber;
                q.bits = number_of_bits_;
            }
        }
    }

    for (size_t i = 0; i < sets.size(); ++i)
        if (sets[i])
            dprintfx(kArFlag, "AR: Step %s vector[%d]: %s\n", step->id().c_str(), static_cast<int>(i),
                     sets[i]->toString().c_str());
    if (geometry && dprintf_flag_is_set(kReasonFlag)) {
        dprintfx(kReasonFlag, "Step %s node_qualified array:\n", step->id().c_str());
        for (int i = 0; i < machineNumber && i < static_cast<int>(step->node_qualified.size()); ++i)
            dprintfx(kReasonFlag, i + 1 == machineNumber ? "%d \n" : "%d ",
                     step->node_qualified[static_cast<size_t>(i)]);
    }
    if (dprintf_flag_is_set(kReasonFlag)) {
        dprintfx(kReasonFlag, "step machine_usable = %d\n", step->machine_usable);
        dprintfx(kReasonFlag, "step %s static_reasons:\n%s\n", step->id().c_str(),
                 step->static_reasons.c_str());
    }
    // Cleared only now, because the walk reads it to decide whether earlier verdicts may be used.
    if (step->recreate_step_vector > 0) {
        step->recreate_step_vector = 0;
        dprintfx(kReasonFlag, "Resetting recreate_step_vector to 0\n");
    }
    dprintfx(kVectorEntryFlag, "do_create_vector_map: Exiting(%d)\n", step->machine_usable);
    (void)cluster;
}

// Judges one machine for the step. Above 0 is the number of tasks it could run, a negative value
// is a code of the summary table, and 0 means unusable without a code. On the way it sets the
// machine's bit in the sets of the nodes that fit; it does not clear bits, which the walk does
// beforehand. REQUIRES: the machine's lock held.
int Scheduler::evaluate_machine_(cmStep* step, const std::vector<Node*>& nodes, cmMachine* m, int perMachine,
                                 int& seq) {
    seq = -1;
    StepScheduleResult::setupMachineScheduleResult(m->number(), m->name());
    RunClassRec* rc = runclass_of(step, m);
    if (!rc) return -1;
    dprintfx(kReasonFlag, "create_vector_map: pass runclass check\n");
    OxRunpolicy* policy = m->runpolicy();
    const string mode = policy ? policy->machineMode() : string("general");
    dprintfx(kReasonFlag, "create_vector_map: machine %s mode is %s\n", m->name().c_str(), mode.c_str());
    const bool inter = interactive(step);
    // Only the two opposite pairs are refused: a batch step on an interactive machine and an
    // interactive step on a batch one. Any other mode, such as the "general" used without a run
    // policy, takes both kinds.
    const bool modeRefused = (!inter && mode == "interactive") || (inter && mode == "batch");
    // Provisioning: a step of a provision job class runs only where nothing is provisioned, and a machine
    // provisioned in full takes only steps bound to a reservation (Stand-in: none is bound yet).
    constexpr int kProvisionFull = 1;
    if (step->isProvisioning() && m->get_provision_node() != 0) {
        step->static_reasons += dprintfToString(
            "Step %s cannot run on machine %s because it requires running on provision_node=NONE nodes.\n",
            step->id().c_str(), m->name().c_str());
        // The sentence about provisioning is written either way. Where the mode refuses as well,
        // -2 lets the machine be counted in the summary; otherwise 0 leaves it out of the counts.
        return modeRefused ? -2 : 0;
    }
    if (modeRefused) return -2;
    if (m->get_provision_node() == kProvisionFull) {
        step->static_reasons +=
            dprintfToString("Step %s cannot run on machine %s because it is a provision_node=FULL node.\n",
                            step->id().c_str(), m->name().c_str());
        return 0;
    }
    dprintfx(kReasonFlag, "create_vector_map: pass machine mode check\n");
    // Asked with kResolveCapacity, while the fit tests ask with kResolveFreeInPlan. With no
    // cluster or no nodes there is nothing to measure and the number is unlimited.
    const int consumable = OxConfig::this_cluster() && !nodes.empty()
                               ? OxConfig::this_cluster()->resolveHowManyResources(
                                     *nodes.front(), OxCluster::kResolveCapacity, &m->resources())
                               : kUnlimited;
    if (consumable < perMachine) return -3;
    int starters = is_dstg_class(step) ? m->maxDstgStarters : m->maxStarters;
    // A negative starter limit means none, so it must be replaced before the minimum is taken.
    if (starters < 0) starters = kUnlimited;
    const int classInits = rc->max;
    if (classInits < perMachine) return -5;
    dprintfx(kArFlag, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n",
             "do_create_vector_map", starters, rc->name().c_str(), classInits);
    // Example: consumables for 12, a class limit of 6 and 8 starters give 6. A node that needs
    // more than this is passed over in the loop.
    const int candidate = std::min({consumable, classInits, starters});
    const bool geometry = !step->task_geometry_.empty();
    const bool noAffinity = step->rsetReq().rsetType == RSET_NONE && step->rsetReq().pcoreReqCount == 0;
    int affinityCount = kUnlimited;
    int adapterCount = kUnlimited;
    int stored = 0;
    auto& sets = step->machineMaps();
    const int count = geometry ? step->taskGeometryOrder().size() : static_cast<int>(nodes.size());
    for (int k = 0; k < count; ++k) {
        // For a geometry the nodes are tried in the geometry's order and k is the position there,
        // not the node's index; the two must not be mixed up, as k is what goes into seq.
        const int index = geometry ? step->taskGeometryOrder()[k] : k;
        if (index < 0 || index >= static_cast<int>(nodes.size())) continue;
        Node* node = nodes[static_cast<size_t>(index)];
        const bool last = k + 1 == count;
        // With a host list a node may go only to the host it is tied to. A node without a valid
        // host index fits no machine, so a missing entry cannot turn into a free choice.
        if (!step->host_list.empty()) {
            const int h = index < static_cast<int>(step->node_host_index.size())
                              ? step->node_host_index[static_cast<size_t>(index)]
                              : -1;
            if (h < 0 || h >= static_cast<int>(step->host_list.size()) ||
                m->name() != step->host_list[static_cast<size_t>(h)])
                continue;
        }
        if (node->initiatorCount(0) > candidate) continue;
        dprintfx(kReasonFlag, "passed checking max count,consumable resource and MAX_STARTERS\n");
        affinityCount = kUnlimited;
        if (!(m->get_rset_support_type() == RSET_NONE && noAffinity)) {
            // The trial uses an allocation of its own that ends with the block, so nothing found
            // here reaches a real placement.
            Machine_Allocation scratch(m);
            const int r = check_rset_usage(node, &scratch, 1, affinityCount);
            if (r != 0) {
                // A refusal becomes the machine's code only at the last node; for an earlier one
                // the loop can still find a node that fits. Code -1 goes on to the next node, -2
                // ends the loop, and any other value goes on to the adapter test.
                if (last) stored = -6;
                if (r == -1) continue;
                if (r == -2) break;
            }
        }
        {
            Machine_Allocation scratch(m);
            adapterCount = check_adapter_usage(step, node, &scratch, 1, 2);
        }
        if (adapterCount == 0) {
            if (last) stored = -7;
            continue;
        }
        dprintfx(kReasonFlag, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", step->id().c_str(),
                 adapterCount);
        // The counts so far are node instances; times the node's initiators they become tasks and
        // can be compared with candidate. 3 instances of 4 initiators are 12 tasks, and an
        // unlimited count stays at INT_MAX.
        affinityCount = saturating_product(affinityCount, node->initiatorCount(0));
        adapterCount = saturating_product(adapterCount, node->initiatorCount(0));
        dprintfx(kArFlag, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapterCount);
        // The first entry of the geometry that fits is enough: the machine gets its bit in the
        // single set, the position is reported, and the rest is not tried. Without a geometry the
        // loop goes on, as every node has its own set.
        if (geometry) {
            if (sets.size() > 0 && sets[0]) *sets[0] += m->number();
            seq = k;
            dprintfx(kReasonFlag, "Step %s seq = %d, n = %d, machine index = %d\n", step->id().c_str(), k,
                     index, m->number());
            break;
        }
        if (static_cast<size_t>(index) < sets.size() && sets[static_cast<size_t>(index)])
            *sets[static_cast<size_t>(index)] += m->number();
    }
    // A stored code outranks the number. The walk then also takes out the bits that earlier nodes
    // of this loop had set for the machine.
    if (stored != 0) return stored;
    // The affinity count matters only if the step asks for affinity. With a candidate of 6, 12
    // adapter tasks and 4 affinity tasks the value is 4; for a step without affinity it is 6.
    int value = std::min(candidate, adapterCount);
    if (!noAffinity) value = std::min(value, affinityCount);
    return value;
}

void Scheduler::add_qualification_tail_(cmStep* step, int perMachine, int64_t total) {
    if (step->machine_usable == 0) {
        step->static_reasons += "No machine can be used to run this job step.\n";
    } else {
        // The sum over the machines can exceed what the cluster as a whole allows: a total of 40
        // with a maximum of 32 is shown as 32. The minimum with an int also makes the later cast
        // lossless.
        const int64_t shown = std::min<int64_t>(total, step->max_cluster_tasks);
        step->static_reasons += dprintfToString(
            "%d machine%s can run at least %d tasks per machine, %d tasks total.\n", step->machine_usable,
            step->machine_usable == 1 ? "" : "s", perMachine, static_cast<int>(shown));
    }
}

namespace {

void append_reqs(std::string& key, ResourceReqList& reqs) {
    ResourceReqList::cursor_t cur = nullptr;
    for (OxResourceReq* q = reqs.list().next(cur); q; q = reqs.list().next(cur)) {
        Scheduler::append_key_field(key, q->name().view());
        key += std::to_string(q->amount());
        key += ';';
    }
    // Closes the list even when it is empty, so that a requirement of one node or task cannot be
    // read as part of the next one's list.
    key += '|';
}

}  // namespace

void Scheduler::append_key_field(std::string& key, std::string_view text) {
    // The length in front keeps neighbouring texts apart whatever they contain: "ab" and "c" give
    // 2:ab1:c, while "a" and "bc" give 1:a2:bc. Plain joining would make both the same key and let
    // unlike steps share a result.
    key += std::to_string(text.size());
    key += ':';
    key.append(text);
}

void Scheduler::append_step_key(cmStep* step, const std::vector<Node*>& nodes, std::string& key) {
    // What the machine walk reads from the step must either be in this key or make
    // walk_reads_the_steps_own answer true. A new field used in evaluate_machine_ without one of
    // the two would let unlike steps share a verdict; the comparison in unoptimised builds stops
    // on it, an optimised build goes on with the wrong sets.
    StepVars* vars = step->stepVars();
    // The record's address serves as its identity, so keys have a meaning only within the running
    // process.
    key += std::to_string(reinterpret_cast<uintptr_t>(step->classRec()));
    key += ',';
    append_key_field(key, vars->class_name_.view());
    for (int v : {vars->node_usage_, vars->large_page_, step->job_type_,
                  step->stepFlags() & cmStep::kFlagImmediate, static_cast<int>(nodes.size())}) {
        key += std::to_string(v);
        key += ',';
    }
    key += std::to_string(vars->image_size_);
    key += ',';
    // The requirements are evaluated per machine by their text, as the hold-and-defer pass groups steps.
    for (Node* n : nodes) {
        for (int v : {n->min_instances_, n->max_instances_, n->initiatorCount(0)}) {
            key += std::to_string(v);
            key += ',';
        }
        append_key_field(key, n->requirements_.view());
        append_key_field(key, n->preferences_.view());
        append_reqs(key, n->resourceReqs());
        // Tasks are written in list order with their number of instances, so two nodes with the
        // same tasks in another order get different keys. That costs a walk but cannot give a
        // wrong match.
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().list().next(tc); t; t = n->tasks().list().next(tc)) {
            key += std::to_string(t->instances_);
            key += ':';
            append_reqs(key, t->resourceReqs());
        }
        key += '/';
    }
}

bool Scheduler::walk_reads_the_steps_own(cmStep* step) {
    // Debug lines name the step and are written per machine: a walk that writes them is made in full.
    if (dprintf_flag_is_set(~D_ALWAYS)) return true;
    StepVars* vars = step->stepVars();
    const RSetReq& rset = step->rsetReq();
    // These make the walk depend on the single step: a coscheduled group, named hosts, a geometry,
    // resource sets, pcores or adapters. Such a step is walked on its own, so none of them has to
    // be in the key.
    return !vars || (vars->flags_ & StepVars::kCoschedule) || !step->host_list.empty() ||
           !step->task_geometry_.empty() || rset.rsetType != RSET_NONE || rset.pcoreReqCount != 0 ||
           !step->adapterReqs().empty();
}

bool Scheduler::qualification_key_(cmStep* step, const std::vector<Node*>& nodes, std::string& key) const {
    // Provisioning steps are left out as well, since their refusals name the step. On false the
    // key is not written and must not be used.
    if (walk_reads_the_steps_own(step) || step->isProvisioning()) return false;
    key.clear();
    append_step_key(step, nodes, key);
    return true;
}

void Scheduler::walk_vector_machines_(cmStep* step, const std::vector<Node*>& nodes, bool fresh,
                                      int64_t* totalOut, size_t* tailAt) {
    cmMachines* daemon = cmMachines::the();
    // Without the machine list nothing is written: no closing line, no new map time, and the two
    // out values stay as the caller set them.
    if (!daemon) return;
    auto& sets = step->machineMaps();
    const bool geometry = !step->task_geometry_.empty();
    const int perMachine = nodes.empty() ? 0 : nodes.back()->initiatorCount(0);
    const int mapTime = step->machineMapTime();
    // Earlier verdicts count only if the sets were kept too: in new, empty sets a machine taken
    // from the cache would lack its bits, because a reused verdict does not set them again.
    const bool useCache = !fresh && step->recreate_step_vector == 0;
    // Indexed by the negated code, 1 to 9; place 0 is not used.
    int codeCounts[10] = {};
    bool undetermined = false;
    int64_t total = 0;
    // Holds the machines that have their verdict. A group member served by an earlier machine is
    // marked here and passed over when the walk reaches it, so it is not counted twice.
    BitVector visited(number_of_bits_, 0);
    std::vector<cmMachine*> machines;
    BT_Path::Stack stack;
    for (auto* m = static_cast<cmMachine*>(daemon->serverpath.path().BT_Path::locate_first(stack)); m;
         m = static_cast<cmMachine*>(daemon->serverpath.path().BT_Path::locate_next(stack)))
        machines.push_back(m);
    // The verdict goes only to group members that are on the server list too.
    BitVector onPath(number_of_bits_, 0);
    for (cmMachine* m : machines)
        if (m->number() >= 0 && m->number() < number_of_bits_) onPath += m->number();
    for (cmMachine* m : machines) {
        const int index = m->number();
        // A number outside the width has no bit in the sets, so the machine cannot be recorded and
        // is left out.
        if (index < 0 || index >= number_of_bits_ || visited[index]) continue;
        m->lock().p();
        dprintfx(kReasonFlag | kDetailFlag, "create_vector_map is looking at machine %s.\n",
                 m->name().c_str());
        int value = 0;
        int seq = -1;
        bool evaluated = false;
        // The change must lie strictly before the last walk. Times are whole seconds, so a machine
        // changed in the same second might have changed after it was looked at and is evaluated
        // again. A map time of 0, left by an undetermined walk, makes the test fail for the
        // machines and thus has them evaluated anew.
        if (useCache && m->changeTime < mapTime) {
            if (static_cast<size_t>(index) < step->max_machine_tasks.size())
                value = step->max_machine_tasks[static_cast<size_t>(index)];
        }
        // A 0 means either that no earlier verdict may be used or that the earlier one was 0; both
        // lead to a new evaluation. A reused negative code skips it but is still counted and
        // worded below.
        if (value == 0) {
            evaluated = true;
            if (geometry) step->node_qualified[static_cast<size_t>(index)] = -1;
            // Old bits are taken out first, because evaluate_machine_ only adds them.
            for (auto& s : sets)
                if (s) *s -= index;
            value = evaluate_machine_(step, nodes, m, perMachine, seq);
        }
        // The verdict of an evaluated machine goes to the idle members of its group, which are equal.
        std::vector<cmMachine*> members{m};
        Ref<cmMachineGroup, kBroadcastTag> g;
        if (evaluated && step->host_list.empty() && m->machineGroup && m->machineGroup->standsFor(m)) {
            // The group is held by a reference of its own, since the evaluated machine's lock is
            // given up during the loop and the machine could leave the group then.
            g.reset(m->machineGroup);
            for (cmMachine* other : g->memberList()) {
                if (other == m) continue;
                const int oi = other->number();
                // Left out are members without a bit in the sets, those not on the server list,
                // and those that already have a verdict.
                if (oi < 0 || oi >= number_of_bits_ || !onPath[oi] || visited[oi]) continue;
                members.push_back(other);
            }
        }
        std::vector<bool> flags;
        // The bits of the evaluated machine are copied before the loop. It is the first member,
        // and if its own REQUIREMENTS fail its bits are taken out, which must not carry over to
        // the others.
        for (auto& s : sets) flags.push_back(s && (*s)[index]);
        // One machine lock at a time: the evaluated machine's is given up before a member's is taken.
        bool ownLock = true;
        for (cmMachine* member : members) {
            if (member != m) {
                if (ownLock) {
                    m->lock().v();
                    ownLock = false;
                }
                member->lock().p();
                // It may have left the group or turned pending since the list was read: then it is
                // evaluated on its own when the walk reaches it.
                if (member->machineGroup != g.get() || !g->standsFor(member)) {
                    // Left without being marked as visited, which is what brings it up again later
                    // in the walk.
                    member->lock().v();
                    continue;
                }
                dprintfx(kDetailFlag, "broadcast map result to machine %s\n", member->name().c_str());
            }
            const int mi = member->number();
            visited += mi;
            // A copy for this member, because REQUIREMENTS are evaluated for each machine. If the
            // group's value is 4 and one member fails them, that member gets -9 while the next one
            // starts from 4 again.
            int v = value;
            if (evaluated && v > 0) {
                const int req = member->checkStepRequirements(step);
                if (req == -8 || req == -9) {
                    v = req;
                    if (geometry) step->node_qualified[static_cast<size_t>(mi)] = -1;
                }
            }
            if (v < 0 && v >= -9) {
                // The first machine with a code gets a sentence with its name; the later ones are
                // only counted, which keeps the text short on a large cluster. The summary lines
                // after the loop give the numbers.
                if (codeCounts[-v]++ == 0)
                    step->static_reasons += first_machine_text(v, step, member->name().c_str());
                if (v == -8) {
                    dprintfx(kReasonFlag,
                             "\tRequirements cannot yet be determined for step %s on machine %s\n",
                             step->id().c_str(), member->name().c_str());
                    // One undetermined machine is enough to make the whole map provisional; see
                    // the map time at the end.
                    undetermined = true;
                } else if (v == -9) {
                    dprintfx(kReasonFlag, "\tRequirements fails for step %s\n on machine %s\n",
                             step->id().c_str(), member->name().c_str());
                }
            }
            if (evaluated) {
                if (step->max_machine_tasks.size() <= static_cast<size_t>(mi))
                    step->max_machine_tasks.resize(
                        static_cast<size_t>(number_of_bits_ > mi ? number_of_bits_ : mi + 1), 0);
                // Kept as the verdict for later walks, refusals included. For a member it is the
                // value after its own REQUIREMENTS test, not the group's.
                step->max_machine_tasks[static_cast<size_t>(mi)] = v;
                for (size_t i = 0; i < sets.size(); ++i) {
                    if (!sets[i]) continue;
                    // A bit needs both: the node fitted the evaluated machine, and this member's
                    // verdict is positive. In all other cases it is taken out, so that no bit of
                    // an earlier walk stays behind.
                    if (flags[i] && v >= 1)
                        *sets[i] += mi;
                    else
                        *sets[i] -= mi;
                }
                if (geometry) step->node_qualified[static_cast<size_t>(mi)] = v >= 1 ? seq : -1;
            }
            // Reused verdicts count here too, so the totals cover the whole walk. A verdict of 0
            // adds neither to the usable machines nor to the refusals.
            if (v > 0) {
                total += v;
                ++step->machine_usable;
                if (evaluated) {
                    dprintfx(kArFlag, "AR: cm_step->max_machine_tasks[%d] = %d\n", mi, v);
                    StepScheduleResult::storeMachineTasksMet(v);
                }
            }
            if (member != m) member->lock().v();
        }
        g.reset();
        // Given up here only if no other member made the loop do so earlier; a second release
        // would be one too many.
        if (ownLock) m->lock().v();
    }
    for (const CodeTexts& c : kSummaries) {
        const int n = codeCounts[-c.code];
        if (n > 0) step->static_reasons += summary_line(c, n, step);
    }
    // Taken before the closing line is added: up to here the text depends on the machines and can
    // be shared, while the closing line depends on the step's own cluster maximum.
    if (tailAt) *tailAt = step->static_reasons.size();
    if (totalOut) *totalOut = total;
    add_qualification_tail_(step, perMachine, total);
    // A map time of 0 marks the map as not final: the next walk then reuses no verdict, and
    // do_create_vector_map does not keep the result for other steps.
    step->setMachineMapTime(undetermined ? 0 : static_cast<int>(Clock::get().now()));
}
