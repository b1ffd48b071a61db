// The fit test against the requirements books: with the demand of the steps that keep running gathered
// there, does a step still fit the machines its nodes already name?
#include <algorithm>
#include <map>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/policy/PolicyHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "machine/CpuUsage.h"
#include "machine/OxAdapter.h"
#include "machine/OxResource.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"
#include "util/VirtualSpaces.h"

namespace {

// Log flag for the lines that report a verdict: which limit refused the step, or that a solution
// exists. The per-machine task counts go out under the other flag.
constexpr uint64_t kLineFlag = 0x100000;
constexpr uint64_t kTaskFlag = 0x20000;
// Either of these two values of node_usage_ makes the step exclusive in the machine test below,
// which treats them alike.
constexpr int kNotShared = 3;
constexpr int kSliceNotShared = 4;
constexpr int kConsumablePreemptable = 2;

// A step without StepVars counts as not coscheduled and is tested alone.
bool coscheduled(cmStep* s) {
    StepVars* v = s->stepVars();
    return v && (v->flags_ & StepVars::kCoschedule);
}

// Search order for the step tree: the key is plain id text, the element a step. The key must stay
// the first argument, since the sign of the result steers the descent.
int id_text_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const cmStep*>(element)->id().c_str());
}

// The step of the id, with a reference. Under the dispatcher's hold of the step tree (a step that may
// preempt or resume is dispatched with it) the tree is read without taking its lock again.
cmStep* find_preemptor(const string& id) {
    cmQueues* queues = cmQueues::the();
    if (!queues || id.empty()) return nullptr;
    BTreeManager<cmStep, cmStep>& tree = queues->global_steppath;
    // Asking who holds the lock decides the path: find_step_by_id serves a thread that does not
    // hold the tree, the direct search below one that does.
    if (!tree.lock().held_by_me()) return find_step_by_id(tree, id.c_str());
    BT_Path::Stack stack;
    auto* s = static_cast<cmStep*>(tree.path().BT_Path::locate_value(stack, id.c_str(), id_text_compare));
    // The reference is taken while the tree is still held, so the step stays valid for the caller.
    // The caller must drop it with rel_ref once it is done; a null result carries none.
    if (s) s->get_ref(nullptr);
    stack.clear();
    return s;
}

// Overbooked when limit < req + need + virt; a negative limit is no limit.
bool over(int limit, int req, int need, int virt) {
    // With limit 10, req 6 and virt 1, a need of 3 fits exactly (10 < 10 is false) and a need of 4
    // is overbooked. A limit of 0 is a real limit and refuses any positive need.
    return limit >= 0 && limit < req + need + virt;
}

// The consumable's requirement fits what is left of its total over the operation range.
bool consumable_fits(OxResource& r, uint64_t amount) {
    auto& used = r.usedBook();
    // A negative total is read as 0; cast directly, it would become a huge unsigned amount and let
    // everything fit.
    const uint64_t total = r.total() > 0 ? static_cast<uint64_t>(r.total()) : 0;
    const uint64_t inUse = used.getVirtual() + used.getAmountRequirement();
    // The order matters: inUse <= total is checked first so that the unsigned subtraction cannot
    // wrap. With total 100, virtual 30 and requirement 50, inUse is 80, so an amount of 20 fits
    // and 21 does not.
    return inUse <= total && amount <= total - inUse;
}

// The requirement of the named consumable on the step's node, per task; 0 without one.
uint64_t per_task(Node* node, const string& name) {
    // The first task that has a requirement of this name decides the amount; later tasks of the
    // node are not read.
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc))
        if (OxResourceReq* r = t->getResourceReq(name.c_str(), 0)) return r->amount() > 0 ? r->amount() : 0;
    return 0;
}

}  // namespace

// A coscheduled set fits only if every member fits, so the first refusal ends the test. Amounts
// added for members that passed are still in the books on return, with either result; a step that
// is not coscheduled adds nothing here.
bool Hard::test_schedule_with_requirements(cmStep* step, _backfill_preempt_method method) {
    if (!coscheduled(step)) return do_test_schedule_with_requirements(step, method, false);
    // The sort works on a local vector of pointers, and members with equal end times keep the
    // order they had in the set.
    std::vector<cmStep*> set = step->preemptionSet();
    // The one that ends first is tested first; each later one with those before it in the books.
    std::stable_sort(set.begin(), set.end(),
                     [](cmStep* a, cmStep* b) { return a->expectedEndTime() < b->expectedEndTime(); });
    for (cmStep* s : set) {
        if (!do_test_schedule_with_requirements(s, method, false)) return false;
        // A member is added only after its own test, because that test already counts its need on
        // top of the books. Added earlier, it would be counted twice.
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    }
    return true;
}

// A step whose preemptor can no longer be found may go ahead. With one found, it must be running,
// starting or pending, and be due to end by the time of the current virtual space; any other state
// refuses the step.
bool Hard::preemptedStepMayFitNow(cmStep* step) {
    if (step->preemptedStepStartable()) return true;
    cmStep* preemptor = find_preemptor(step->preemptingStepId());
    if (!preemptor) return true;
    const int state = preemptor->state();
    bool fits = state == Step::RUNNING || state == Step::STARTING || state == Step::PENDING;
    if (fits) {
        // Summed in 64 bits. With an expected end of 1000 and a fudge of 60, end is 1065: a
        // virtual space time of 1065 fits, 1064 does not. The casts to int below serve only the
        // log line.
        const int64_t end = int64_t{preemptor->expectedEndTime()} + preemptor->topDogFudge() + 5;
        VirtualSpaces* vs = virtual_spaces();
        const int64_t t = vs->getTimeAtVirtualSpace(vs->currentSpace);
        dprintfx(
            kLineFlag,
            "PMPT LOG: test_schedule_with_requirements() - schedule preempted step to top dog, preemptor %s "
            "expect end time %d, current virtual sapce time %d\n",
            preemptor->id().c_str(), static_cast<int>(end), static_cast<int>(t));
        fits = end <= t;
    }
    // Pays back the reference from find_preemptor. It comes after the log line, which still reads
    // the preemptor's id, and both verdicts pass through it.
    preemptor->rel_ref(nullptr);
    return fits;
}

// Runs from the widest limits to the narrowest and back out: preemptor and start class, step
// counts, total tasks, each machine, then the cluster's consumables. The first limit that does not
// hold returns false, so the log names one cause, not all of them.
bool Hard::do_test_schedule_with_requirements(cmStep* step, _backfill_preempt_method method,
                                              bool windowTest) {
    const char* id = step->id().c_str();
    if (!preemptedStepMayFitNow(step)) return false;
    if (checkStartClass(step, true) != 0) return false;

    // The format is put together at run time, so the compiler cannot check the arguments against
    // it. Both what and fmt become part of the format: what must hold no percent sign, and the
    // arguments must match fmt in number and type.
    auto line = [](const char* what, const char* fmt, auto... args) {
        dprintfx(kLineFlag, (string("PMPT LOG: test_schedule_with_requirements() - ") + what + fmt).c_str(),
                 args...);
    };
    const char* countFmt = " overbooked (step needs 1 req=%d virt=%d max=%d)\n";
    // A step counts as 1 whatever its size. With max 5, req 3 and virt 1 it fits; with virt 2 it
    // is refused.
    auto steps = [&](const char* what, ResourceAmount<int>& b, int limit) {
        const int req = b.getAmountRequirement(), virt = b.getVirtual();
        if (!over(limit, req, 1, virt)) return true;
        line(what, countFmt, req, virt, limit);
        return false;
    };
    // Each of these records may be null, and a null one simply drops its limits from the test.
    UserRec* user = step->userRec();
    GroupRec* group = step->groupRec();
    AuxClassRec* aux = step->userClassRec();
    ClassRec* cls = step->classRec();
    if (cmMachine* schedd = step->scheddMachine())
        if (!steps("cmMachine::steps_scheduled", schedd->scheduledSteps, schedd->max_jobs_scheduled))
            return false;
    if (user && !steps("UserRec::steps_running", user->steps_running, user->max_steps_running)) return false;
    if (group && !steps("GroupRec::steps_running", group->steps_running, group->max_steps_running))
        return false;
    if (aux && !steps("AuxClassRec::steps_running (user)", aux->steps_running, aux->max_steps_running))
        return false;
    if (cls && !steps("ClassRec::steps_running", cls->steps_running, cls->maxjobs)) return false;

    // Total tasks of the step over all its machines: two machines with a usage count of 1 and 4
    // initiators each give 8. A machine without usage adds 0. It must be complete before the tasks
    // lambda runs, which reads it by reference.
    int T = 0;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* u) {
        const int n = (u ? u->count() : 0) * node->initiatorCount(0);
        dprintfx(kTaskFlag,
                 "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n",
                 id, n, m->name().c_str());
        T += n;
    });
    dprintfx(kTaskFlag, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n", id,
             T);
    const char* taskFmt = " overbooked (step needs %d req=%d virt=%d max=%d)\n";
    auto tasks = [&](const char* what, ResourceAmount<int>& b, int limit) {
        const int req = b.getAmountRequirement(), virt = b.getVirtual();
        if (!over(limit, req, T, virt)) return true;
        line(what, taskFmt, T, req, virt, limit);
        return false;
    };
    if (user && !tasks("UserRec::cur_total_steps", user->cur_total_tasks, user->max_total_tasks))
        return false;
    if (group && !tasks("GroupRec::cur_total_steps", group->cur_total_tasks, group->max_total_tasks))
        return false;
    if (aux && !tasks("AuxClassRec::cur_total_tasks (user)", aux->cur_total_tasks, aux->max_total_tasks))
        return false;
    if (cls && !tasks("ClassRec::cur_total_steps", cls->cur_total_tasks, cls->max_total_tasks)) return false;
    if (cls) {
        // Here the virtual amount is itself the limit, not a part of the demand, so over() does
        // not apply. With virt 10 and req 6, a T of 4 fits and 5 is refused; a negative virt skips
        // the test.
        const int virt = cls->numInitAvail.getVirtual(), req = cls->numInitAvail.getAmountRequirement();
        if (virt >= 0 && virt < req + T) {
            line("ClassRec::num_init_avail", " overbooked (step needs %d req=%d max=%d)\n", T, req, virt);
            return false;
        }
    }

    const int sharing = step->stepVars()->node_usage_;
    const bool stepExclusive = sharing == kNotShared || sharing == kSliceNotShared;
    // Without a PolicyHost the limit is -1, which the machine test takes as no limit.
    const int perMachineLimit = PolicyHost::the() ? PolicyHost::the()->maxStepsRunningPerMachine() : -1;
    // The callback returns nothing and so cannot end the walk itself. Once ok is false, each
    // remaining call returns at once, and the verdict is read after the walk.
    bool ok = true;
    for_each_node_machine(step, [&](Node* node, cmMachine* m, NodeMachineUsage* u) {
        if (!ok) return;
        const char* mname = m->name().c_str();
        // Tasks on this one machine, taken from its usage; the limits below use this count, not
        // the step's total T.
        const int n = u ? node->initiatorCount(*u) : 0;
        if (!m->hasStatus(cmMachine::kOnServerpath)) {
            dprintfx(kLineFlag,
                     "PMPT LOG: test_schedule_with_requirements() - machine %s is not on serverpath\n",
                     mname);
            ok = false;
            return;
        }
        ResourceAmount<int>& E = m->exclusiveUse;
        ResourceAmount<int>& S = m->steps_running;
        // Exclusive demand already in the machine's books refuses any step, even one that shares.
        // If instead the step or the machine is the exclusive one, it is refused only when some
        // step is counted there: with one step in the books, a sharing step on a sharing machine
        // passes and an exclusive step does not.
        const bool x = m->runpolicy() && m->isExclusive();
        if (E.getAmountRequirement() > 0 ||
            ((stepExclusive || x) && S.getVirtual() + S.getAmountRequirement() > 0) || E.getVirtual() > 0) {
            dprintfx(
                kLineFlag,
                "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step "
                "needs exclusive=%s mach needs exclusive=%s req=%d virt=%d step_running_req=%d "
                "steps_running_virtual=%d)\n",
                mname, stepExclusive ? "TRUE" : "FALSE", x ? "TRUE" : "FALSE", E.getAmountRequirement(),
                E.getVirtual(), S.getAmountRequirement(), S.getVirtual());
            ok = false;
            return;
        }
        // The per-machine step limit binds every machine here (no machine is exempt from it).
        if (perMachineLimit >= 0 && perMachineLimit < S.getAmountRequirement() + 1 + S.getVirtual()) {
            dprintfx(kLineFlag,
                     "PMPT LOG: test_schedule_with_requirements() - machine::steps_running overbooked "
                     "(mach=%s step "
                     "needs 1 req=%d virt=%d max=%d)\n",
                     mname, S.getAmountRequirement(), S.getVirtual(), perMachineLimit);
            ok = false;
            return;
        }
        ResourceAmount<int>& tr = m->tasks_running;
        if (over(m->maxStarters, tr.getAmountRequirement(), n, tr.getVirtual())) {
            dprintfx(kLineFlag,
                     "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked "
                     "(mach=%s step "
                     "needs %d req=%d virt=%d max=%d)\n",
                     mname, n, tr.getAmountRequirement(), tr.getVirtual(), m->maxStarters);
            ok = false;
            return;
        }
        if (cls) {
            RunClassRec* r = m->get_runclass(cls);
            // A machine with no record for the step's class sets no class limit here.
            if (r && over(r->max, r->count.getAmountRequirement(), n, r->count.getVirtual())) {
                dprintfx(kLineFlag,
                         "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s "
                         "rcr=%s "
                         "step needs %d req=%d virt=%d max=%d)\n",
                         mname, r->name().c_str(), n, r->count.getAmountRequirement(), r->count.getVirtual(),
                         r->max);
                ok = false;
                return;
            }
        }
        // Stand-in: no reservation holds a machine, so the reservation book always accepts.
        if (!adaptersFit_(step, m, n, windowTest)) {
            ok = false;
            return;
        }
        if (u && !u->cpus().empty()) {
            cmMachineBooks books(*m);
            for (const BitArray& cpus : u->cpus()) {
                // Static because its address is a template argument of Ref, which needs an object
                // of static storage duration.
                static constexpr char kTag[] = "Hard::do_test_schedule_with_requirements";
                Ref<CpuUsage, kTag> cu(new CpuUsage(cpus));
                if (!books.cpu().test_schedule_with_requirements(cu.get())) {
                    dprintfx(kLineFlag,
                             "PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
                    ok = false;
                    return;
                }
            }
        }
        OxResourceList::cursor_t rc = nullptr;
        for (OxResource* r = m->resources().getFirstResource(rc); r; r = m->resources().getNextResource(rc)) {
            // For suspension only this one resource type is tested; any other method tests all of
            // them.
            if (method == PREEMPT_SUSPEND && r->resourceType() != kConsumablePreemptable) continue;
            // 512 per task with 4 tasks on the machine asks for 2048. A need of 0, from no
            // requirement or no tasks here, skips the test.
            const uint64_t need = per_task(node, r->name()) * static_cast<uint64_t>(n);
            if (need && !consumable_fits(*r, need)) {
                dprintfx(kLineFlag, "PMPT LOG: test_schedule_with_requirements() - mach->llres overbooked\n");
                ok = false;
                return;
            }
        }
    });
    if (!ok) return false;
    if (OxCluster* cluster = OxConfig::this_cluster()) {
        OxResourceList::cursor_t rc = nullptr;
        for (OxResource* r = cluster->resources().getFirstResource(rc); r;
             r = cluster->resources().getNextResource(rc)) {
            if (method == PREEMPT_SUSPEND && r->resourceType() != kConsumablePreemptable) continue;
            uint64_t need = 0;
            ContextList<Node>::cursor_t nc = nullptr;
            // The first node with a nonzero amount sets the per-task need, which is then charged
            // for all T tasks of the step: nodes asking 0 and 3 with T of 8 give 24.
            for (Node* node = step->nodes().list().next(nc); node; node = step->nodes().list().next(nc)) {
                need = per_task(node, r->name());
                if (need) break;
            }
            need *= static_cast<uint64_t>(T);
            if (need && !consumable_fits(*r, need)) {
                dprintfx(kLineFlag, "PMPT LOG: test_schedule_with_requirements() - llres overbooked\n");
                return false;
            }
        }
    }
    // Stand-in: no Torusline job, so no partition is tested.
    dprintfx(kLineFlag, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", id);
    return true;
}

// Checks each network usage of the step against the machine's adapters, and the first adapter that
// cannot serve refuses the machine. A machine with no adapter that a usage concerns passes.
bool Hard::adaptersFit_(cmStep* step, cmMachine* m, int tasks, bool windowTest) {
    (void)tasks;
    (void)windowTest;
    for (const auto& u : step->networkUsages()) {
        if (!u || u->mode_flag == 1) continue;
        if (u->network_id != OxNetworkUsage::kByKind) {
            // Stand-in: adapters keep no window books, so a ready adapter serves any window need; one on a
            // named network must be ready.
            if (u->network_id == 0) continue;
            ContextList<OxAdapter>::cursor_t ac = nullptr;
            for (OxAdapter* a = m->adapters().list().next(ac); a; a = m->adapters().list().next(ac))
                if (a->isType(67) && !a->ready()) return false;
            // Keeps a usage with a network id out of the match by network type below.
            continue;
        }
        // By network type: every adapter of the type must serve the step; one that cannot fails it.
        ContextList<OxAdapter>::cursor_t ac = nullptr;
        for (OxAdapter* a = m->adapters().list().next(ac); a; a = m->adapters().list().next(ac)) {
            if (!u->kindMatches(a->networkType())) continue;
            // A step that holds its windows passes even on an adapter that is not ready.
            if (step->windowsHeld() || a->ready()) continue;
            dprintfx(kLineFlag,
                     "PMPT LOG: test_schedule_with_requirements() - ethernet/multilink network overbooked\n");
            return false;
        }
    }
    return true;
}
