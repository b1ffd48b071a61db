// The external scheduler's Start command and the start of a step on the machines it names.
#include "cm/transactions/StartCommand.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cm/Scheduler.h"
#include "cm/orders/StepOrders.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/transactions/TransactionHost.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Expr.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/MachineFields.h"
#include "machine/OxAdapter.h"
#include "machine/OxCluster.h"
#include "net/StartParms.h"
#include "stream/OxStream.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr const char* kSrc = "cm/UserCmd";
// The names declared as arrays are also template arguments of Ref. A template argument may not
// point at a string literal, so turning one of them into a const char* like its neighbours stops
// the build.
constexpr char kDoCommand[] = "virtual void StartCommand::do_command()";
constexpr const char* kCheckMach = "int StartCommand::check_mach(cmStep*, cmMachine*, Vector<cmMachine*>*)";
constexpr const char* kVerifyUsage =
    "int StartCommand::verifyUsage(cmStep*, Vector<cmMachine*>*, Vector<string>&, Vector<string>&, "
    "Vector<string>&)";
constexpr const char* kExt2 =
    "int StartCommand::start_step_ext2(cmStep*, Vector<cmMachine*>*, Vector<OxNetworkUsage*>&)";
constexpr char kVerifyNetwork[] =
    "int StartCommand::verifyNetworkUsage(cmStep*, Vector<cmMachine*>*, Vector<OxNetworkUsage*>&, unsigned "
    "long&)";
constexpr char kReassign[] = "int StartCommand::reassign_step(cmStep*)";
constexpr const char* kDecrement = "void StartCommand::decrement_preempted_initiators(cmStep*)";
constexpr uint64_t kTrace = D_PRIO;                    // bit 17
constexpr uint64_t kAdapterTrace = D_PRIO | D_HEARTBEAT;  // bits 17 and 25
constexpr uint64_t kAssignTrace = 0x2 | D_PRIO | D_NEGOTIATE;  // bits 1, 17 and 20
constexpr int kDstgFlags = 0x1800;

const char* sid(cmStep* s) {
    return s->id().c_str();
}
const char* mname(cmMachine* m) {
    return m->name().c_str();
}

// The step's nodes in list order.
std::vector<Node*> nodes_of(cmStep* step) {
    // The pointers are borrowed from the step, so the result holds while the step lives and its
    // node list stays unchanged. A null cursor starts the walk at the first node.
    std::vector<Node*> out;
    ContextList<Node>::cursor_t cur = nullptr;
    for (Node* n = step->nodes().list().next(cur); n; n = step->nodes().list().next(cur)) out.push_back(n);
    return out;
}

// Tasks of one machine instance of the node; a node without tasks still takes one entry per instance.
int tasks_per_instance(Node* node) {
    // Callers advance through the machine list by this number. With 0 the position would stand
    // still and each following instance would take the same entry again.
    return std::max(1, node->initiatorCount(0));
}

bool is_dstg_step(cmStep* step) {
    // Either of the two bits (11 or 12) is enough to make the step count against the dstg starters
    // instead of the ordinary ones.
    return (step->stepVars()->flags_ & kDstgFlags) != 0;
}

// The machine's adapter named by a device string, or null.
OxAdapter* adapter_named(cmMachine* m, const string& device) {
    UiLink<OxAdapter>* cur = nullptr;
    // A device string may give the adapter name or the interface name, and the first adapter that
    // matches either wins. The result is borrowed from the machine's list, with no reference for
    // the caller to release.
    for (OxAdapter* a = m->adapters().list().next(cur); a; a = m->adapters().list().next(cur))
        if (a->adapterName() == device || a->interfaceName() == device) return a;
    return nullptr;
}

// The machine's write lock, traced as the command's machine locks are.
class MachineLock {
  public:
    // With write false the lock is taken shared, which suits readers of counts. The guard keeps
    // plain pointers, so the machine and the who text must outlive it.
    MachineLock(cmMachine* m, const char* who, bool write = true) : m_(m), who_(who) {
        dprintfx(D_LOCKS, write ? "%s: Requesting lock for machine %s.\n" : "%s: Requesting shared lock for machine %s.\n",
                 who_, mname(m_));
        if (write)
            m_->lock().p();
        else
            m_->lock().pr();
        dprintfx(D_LOCKS, write ? "%s: Acquired lock for machine %s.\n" : "%s: Acquired shared lock for machine %s.\n",
                 who_, mname(m_));
    }
    ~MachineLock() {
        dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who_, mname(m_));
        m_->lock().v();
    }
    // A copy would unlock the same machine a second time when it is destroyed.
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

  private:
    cmMachine* m_;
    const char* who_;
};

// True when this very step object is on the system-preempted path. The find hands back a
// reference, which is released at once; after that only the address is compared, while the caller
// keeps the step alive with its own reference.
bool onSystemPreemptedQueue(cmStep* step) {
    cmQueues* queues = cmQueues::the();
    if (!queues) return false;
    cmStep* found = queues->systempreemptedpath.find(step);
    if (found) found->rel_ref(nullptr);
    return found == step;
}

// The vector owns its usages through plain pointers. Clearing it after the deletes leaves no stale
// pointer behind, so a second call on the same vector does nothing.
void release_usages(Vector<OxNetworkUsage*>& usages) {
    for (int i = 0; i < usages.size(); ++i) delete usages[i];
    usages.clear();
}

}  // namespace

// ---- the handler ----

void StartCommand::do_command() {
    // The refusals up to the step lookup happen before any lock is taken and answer through reply.
    // From the queue lock on, errors are gathered in rc instead, so that every path passes the
    // unlocking and the one answer at the end.
    dprintfx(kTrace, "Got Start command\n");
    dprintfx(D_HANDLERS, "@@@ Start\n");
    StartParms parms(0);
    stream_->decode();
    // The decoder works through this pointer, and the test below also checks that it still points
    // at parms. A record that ended up in another object is refused with -6.
    Element* target = &parms;
    // A record that cannot be read is no request: nothing of it is used.
    if (!Element::route_decode(*stream_, target) || target != &parms || !stream_->skiprecord()) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        return reply(-6);
    }
    dprintfx(kTrace, "After route of StartParms\n");
    if (!initialize_for_usercommand(parms)) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        return reply(-6);
    }
    take_requester();

    TransactionHost* transactions = TransactionHost::the();
    cmQueues* queues = cmQueues::the();
    QueueHost* host = QueueHost::the();
    // Steps are started by request only while an external scheduler is in charge; otherwise the
    // answer is -14 and the step is not even looked up.
    if (!transactions || !transactions->externalScheduler()) {
        dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
        return reply(-14);
    }
    if (!requester_is_admin()) {
        // The configuration chooses just the wording of the log message. Both branches end in the
        // same refusal, -7.
        const OxConfig* cfg = OxConfig::current();
        if (cfg && strcasecmpx(cfg->get_string(Kw::SEC_MECHANISM).c_str(), "ZKSEC") == 0)
            dprintfx(D_ALWAYS,
                     "ZKSEC is enabled and %s is not an administrator, job start command rejected.\n",
                     requesterName_.c_str());
        else
            dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", requesterName_.c_str());
        return reply(-7);
    }

    const string stepId = parms.step_id_;
    dprintfx(kTrace, "Received Start Command for step %s\n", stepId.c_str());
    dprintfx(D_LOCKS, "%s: Attempting to acquire read lock for global_steppath\n", kDoCommand);
    // The reference that comes with the found step is adopted by held, which keeps the step alive
    // through the locking below and on every return path.
    auto held =
        Ref<cmStep, kDoCommand>::adopt(find_step_by_id(cmQueues::the()->global_steppath, stepId.c_str()));
    cmStep* step = held.get();
    dprintfx(D_LOCKS, "%s: Acquired, and released read lock for global_steppath\n", kDoCommand);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", stepId.c_str());
        return reply(-5);
    }

    // The lock order is queues, then step, then one machine at a time, with the class path
    // innermost in check_mach. Code added here must keep this order, or two threads can wait for
    // each other.
    queues->lockQueues("StartCommand::do_command");
    dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", "StartCommand::do_command", 0,
             sid(step), 0);
    const bool locked = step_lock_order::lock(step);
    dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", "StartCommand::do_command", 0);

    int rc = 0;
    const int state = step->state();
    // The state is judged here, under the locks, because the lookup ran before they were taken and
    // the step may have changed since. It must be marked as queued and be either Idle or
    // Preempted; anything else gives -9.
    if (!(step->marks() & cmStep::kMarkQueued) || (state != Step::IDLE && state != Step::PREEMPTED)) {
        dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", sid(step));
        rc = -9;
    }

    Vector<cmMachine*> accepted(0, 5);
    if (rc == 0 && state == Step::PREEMPTED) {
        // A preempted step goes back to the machines it already has, so the machine names in the
        // request are not read.
        Step::machine_cursor_t cur = nullptr;
        for (cmMachine* m = step->getFirstMachine<cmMachine>(cur); m && rc == 0;
             m = step->getNextMachine<cmMachine>(cur)) {
            MachineLock hold(m, kDoCommand);
            rc = check_mach(step, m, &accepted);
        }
    } else if (rc == 0) {
        // A name is repeated once for every task wanted on that machine, and each repeat is looked
        // up and checked again. The loop stops at the first refusal, whose code becomes the
        // answer.
        for (int i = 0; i < parms.machines_.size() && rc == 0; ++i) {
            auto found = Ref<Machine, kDoCommand>::adopt(Machine::find_machine(parms.machines_[i].c_str()));
            auto* m = dynamic_cast<cmMachine*>(found.get());
            if (!m) {
                dprintfx(D_ALWAYS, "Cannot find machine %s.\n", parms.machines_[i].c_str());
                rc = -10;
                // Leaves before the guard below, which would otherwise lock through a null
                // machine.
                break;
            }
            // Declared after the reference, so it is destroyed first: the machine is unlocked
            // before the reference to it is dropped.
            MachineLock hold(m, kDoCommand);
            rc = check_mach(step, m, &accepted);
        }
    }

    Vector<OxNetworkUsage*> usages(0, 5);
    // The machine list is checked against the step's nodes in every form (a preempted step has its own):
    // what the start books must be what check_mach counted.
    if (rc == 0 && state != Step::PREEMPTED && step->nodes().list().count() > 0) {
        // The protocol rules are the adapter-usage form's; the other forms check the list's shape only.
        const bool adapterForm = parms.network_ids_.size() == 0 && parms.devices_.size() > 0;
        // With empty lists verifyUsage checks the shape of the machine list and then returns at
        // its test for missing protocols.
        Vector<string> none(0, 5);
        rc = adapterForm ? verifyUsage(step, &accepted, parms.devices_, parms.protocols_, parms.subsystems_)
                         : verifyUsage(step, &accepted, none, none, none);
    }
    if (rc == 0) {
        // Three forms of request meet here. Network ids are converted one by one; no ids and no
        // devices leave the choice of network to start_step_ext2; devices alone are first turned
        // into a single network id, from which the usages are built.
        if (parms.network_ids_.size() > 0) {
            rc = convert_network_usages(parms, usages);
            if (rc == 0) rc = start_step_ext2(step, &accepted, usages);
        } else if (parms.devices_.size() == 0) {
            rc = start_step_ext2(step, &accepted, usages);
        } else {
            unsigned long single = 0;
            rc = pick_single_network(step, &accepted, parms.devices_, parms.protocols_, parms.subsystems_, &single);
            if (rc == 0) {
                cmStep::buildNetworkUsage(step, usages, single);
                rc = start_step_ext2(step, &accepted, usages);
            }
        }
    }
    // Runs on success and on failure alike, and also frees what a conversion that failed halfway
    // had already added. The step is not affected, since start_step_ext2 stores copies.
    release_usages(usages);

    dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", "StartCommand::do_command", 0, sid(step), 0);
    // Unlocked only if the lock was really obtained. The order is the reverse of the locking, and
    // the reference goes last because unlocking still uses the step.
    if (locked) step_lock_order::unlock(step);
    queues->unlockQueues("StartCommand::do_command");
    held.reset();

    // The answer is sent after the locks are gone, so a slow client cannot hold up the queues.
    // status_ tells whether the answer was sent, not whether the step started; that is in the
    // value rc.
    stream_->encode();
    int value = rc;
    status_ = stream_->route(value) ? stream_->endofrecord(TRUE) : 0;
    if (!status_) dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
    // A refused request changed nothing the negotiator would have to look at, so it is woken only
    // after a start.
    if (rc == 0) host->tapNegotiatorThread();
}

// ---- the checks ----

int StartCommand::check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* accepted) {
    // The caller must hold the machine's lock and the step's lock. The tests run from cheap to
    // costly, and the machine joins the accepted list only when all of them pass.
    if (!machine->hasStatus(cmMachine::kOnServerpath)) {
        dprintfx(D_ALWAYS, "Machine %s not available.\n", mname(machine));
        return -10;
    }
    // The entries of the list accepted before for this machine: starters the request already takes there.
    int already = 0;
    for (int i = 0; i < accepted->size(); ++i)
        if ((*accepted)[i] == machine) ++already;

    // A step without a class record finds no run class and is refused with -11, the same code as
    // for a class the machine does not run or has no free initiator for.
    ClassRec* cls = step->classRec();
    const char* className = cls ? cls->name().c_str() : "";
    RunClassRec* rec = cls ? machine->runClasses.find(className) : nullptr;
    if (!rec) {
        dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", className, mname(machine));
        return -11;
    }
    // Entries accepted earlier in this request are not booked yet, so they are added by hand. With
    // max 4, count 2 and the machine named three times, the sums are 2, 3 and 4: the third is
    // refused with -11.
    const int inUse = rec->count.getReal() + already;
    if (inUse >= rec->max) {
        dprintfx(D_ALWAYS, "count %d max_count %d.\n", inUse, rec->max);
        dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", className, mname(machine));
        return -11;
    }
    dprintfx(kTrace, "machine:%s class: %s starter_inuse=%d\n", mname(machine), className, inUse);

    std::vector<Node*> nodes = nodes_of(step);
    // Requirements are evaluated only for a step without a host list.
    if (step->host_list.empty() && !nodes.empty() && !nodes.front()->requirements_.empty()) {
        for (Node* node : nodes) {
            if (node->requirements_.empty()) continue;
            const string statement = string::format("REQUIREMENTS = %s", node->requirements_.c_str());
            // Text that cannot be parsed gives a null expression, which is treated as evaluated to
            // -1. Thus a broken requirement refuses the machine with -12 just as a false one does.
            EXPR* expr = scan(statement.c_str());
            int value = 0;
            const int evaluated =
                expr ? evaluate_bool(expr, value, ExprContextList{machine, step, step->job()}) : -1;
            free_expr(expr);
            if (evaluated < 0 || !value) {
                dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", mname(machine));
                return -12;
            }
        }
    }

    int total = 0;
    int dstgTotal = 0;
    {
        // The starters in use over the machine's classes, under "classpath" (the class records of its run
        // policy), inside the step's and the machine's locks.
        ClasspathUnderStep classes(cmQueues::the()->classpath, kCheckMach);
        // The conditional selects which of the two sums is increased, so dstg classes and ordinary
        // classes are added up apart and each kind is held against its own limit.
        for (RunClassRec* r = machine->runClasses.first(); r; r = machine->runClasses.next())
            (r->isDstgClass() ? dstgTotal : total) += r->count.getReal();
    }
    // The machine-wide limit applies on top of the class limit. With 6 dstg starters in use and a
    // maximum of 8, two entries for the machine pass (6, then 7) and a third makes 8 and is
    // refused with -10.
    if (is_dstg_step(step)) {
        dstgTotal += already;
        if (dstgTotal >= machine->maxDstgStarters) {
            dprintfx(D_ALWAYS, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n",
                     mname(machine), dstgTotal, machine->maxDstgStarters);
            return -10;
        }
    } else {
        // The same sum for ordinary starters. The test is >= because the starter now being asked
        // for is not yet in the total.
        total += already;
        if (total >= machine->maxStarters) {
            dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", mname(machine), total,
                     machine->maxStarters);
            return -10;
        }
    }
    // Repeats are kept: the list has one entry per task. The later steps read it by position, and
    // the next call counts this entry as already taken.
    accepted->insert(machine);
    return 0;
}

// Checks the accepted list against the step's nodes, then the adapter lists against the machine
// list. It changes nothing, so a refusal needs no undoing.
int StartCommand::verifyUsage(cmStep* step, Vector<cmMachine*>* accepted, Vector<string>& devices,
                              Vector<string>& protocols, Vector<string>& subsystems) {
    const int n = accepted->size();
    // The number of devices given per task. Four entries and eight devices give 2, and task 1 then
    // owns devices 2 and 3. It stays 0 when no devices came, which skips the device check.
    const int d = n > 0 ? devices.size() / n : 0;
    const std::vector<Node*> nodes = nodes_of(step);
    int minTasks = 0, maxTasks = 0, minInstances = 0, maxInstances = 0;
    for (Node* node : nodes) {
        // The list must lie between the tasks of the fewest and of the most instances. A node of 1
        // to 2 instances with 4 tasks each accepts 4 to 8 entries; 3 or 9 give -13.
        const int t = node->initiatorCount(0);
        minTasks += node->min_instances_ * t;
        maxTasks += node->max_instances_ * t;
        minInstances += node->min_instances_;
        maxInstances += node->max_instances_;
    }
    if (n < minTasks || n > maxTasks) {
        dprintfx(kTrace, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", kVerifyUsage, minTasks, n, maxTasks);
        return -13;
    }

    auto at = [&](int i) { return (*accepted)[i]; };
    const int blocking = step->stepVars()->blocking_;
    // Without blocking, all entries of a machine must stand together. A A B B passes, while A B A
    // is refused with -15, because A has been seen and does not follow itself.
    if (blocking == 0) {
        std::set<cmMachine*> seen;
        for (int i = 0; i < n; ++i) {
            cmMachine* m = at(i);
            if (i > 0 && m != at(i - 1) && seen.count(m)) {
                dprintfx(kTrace, "%s: Out of order node %s (follows %s)\n", kVerifyUsage, mname(m), mname(at(i - 1)));
                return -15;
            }
            seen.insert(m);
        }
        // Repeats are folded here, so this compares machines with instances, whereas the check
        // above compared entries with tasks.
        const int distinct = static_cast<int>(seen.size());
        if (distinct < minInstances || distinct > maxInstances) {
            dprintfx(kTrace, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", kVerifyUsage,
                     minInstances, distinct, maxInstances);
            return -13;
        }
        // Each instance is one machine, named once per task, and the next instance is another machine.
        int pos = 0;
        // Carried over from one node to the next, so the first machine of a node must also differ
        // from the last machine of the node before it.
        cmMachine* previous = nullptr;
        for (Node* node : nodes) {
            const int t = node->initiatorCount(0);
            for (int inst = 0; inst < node->max_instances_ && pos < n; ++inst) {
                cmMachine* m = at(pos);
                // With 2 tasks per instance, A A A A fails here: the first instance takes two
                // entries, and the second one starts on A again.
                if (m == previous) {
                    dprintfx(kTrace, "%s: Machine %s assigned to node after  %s\n", kVerifyUsage, mname(m),
                             mname(previous));
                    return -13;
                }
                ++pos;
                // Consumes the remaining entries of the instance. A list that ends in the middle
                // of an instance is refused like one that names another machine there.
                for (int k = 1; k < t; ++k, ++pos) {
                    if (pos >= n || at(pos) != m) {
                        dprintfx(kTrace, "%s: Found Machine %s instead of %d occurances of %s\n", kVerifyUsage,
                                 pos < n ? mname(at(pos)) : "(none)", t, mname(m));
                        return -13;
                    }
                }
                previous = m;
            }
        }
    } else if (blocking != 1) {
        // Blocks of the blocking factor's tasks, each on one machine.
        int pos = 0;
        for (Node* node : nodes) {
            for (int inst = 0; inst < node->max_instances_ && pos < n; ++inst) {
                cmMachine* m = at(pos++);
                // The last block may be short. With a factor of 3, A A A B B passes: the second
                // block starts at position 3, and the list ends after position 4.
                for (int inBlock = 1; inBlock < blocking && pos < n; ++inBlock, ++pos) {
                    if (at(pos) != m) {
                        dprintfx(kTrace, "%s: Found Machine %s instead of %d occurances of %s\n", kVerifyUsage,
                                 mname(at(pos)), node->max_instances_, mname(m));
                        return -13;
                    }
                }
            }
        }
    }
    // Every task's block of devices names adapters of that task's machine.
    for (int i = 0; i < n && d > 0; ++i) {
        for (int k = 0; k < d; ++k) {
            const string& device = devices[i * d + k];
            if (!adapter_named(at(i), device)) {
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", device.c_str(), mname(at(i)));
                return -21;
            }
        }
    }

    // Reached after the machine and device checks have passed. Without protocols there are no
    // windows to assign, and the rules below have nothing to judge.
    if (protocols.size() == 0) {
        dprintfx(D_ALWAYS, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n",
                 kVerifyUsage);
        return 0;
    }
    dprintfx(kTrace, "%s: Protocols = %d, Machines = %d\n", kVerifyUsage, protocols.size(), n);
    // The protocol list is read in rows of d entries, one row per task, so d must not be 0 and
    // must divide its length evenly.
    if (d == 0 || protocols.size() % d != 0) return -22;
    // Every later row must repeat the first. With d = 2, entry 3 is window 1 of task 1 and is
    // compared with entry 1; a difference gives -1.
    for (int i = d; i < protocols.size(); ++i) {
        const int k = i % d;
        if (protocols[i] != protocols[k]) {
            dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", k, i / d,
                     protocols[i].c_str(), protocols[k].c_str());
            return -1;
        }
    }
    // The subsystem of each protocol kind's first entry.
    static const char* const kKinds[] = {"MPI", "LAPI", "MPI_LAPI", "PVM"};
    // Records one subsystem per protocol kind, so that a kind asked for with two different
    // subsystems is noticed (-23). The keys are the positions in kKinds, which the tests by number
    // below rely on.
    std::map<int, string> subsystemOf;
    for (int i = 0; i < protocols.size(); ++i) {
        int kind = -1;
        for (int k = 0; k < 4; ++k)
            if (strcasecmpx(protocols[i].c_str(), kKinds[k]) == 0) kind = k;
        if (kind < 0) return -24;
        // A protocol without a matching subsystem entry gets an empty text. It is refused with -23
        // if its kind already has a subsystem, or else by the final check with -26.
        const string sub = i < subsystems.size() ? subsystems[i] : string();
        auto found = subsystemOf.find(kind);
        if (found == subsystemOf.end()) {
            subsystemOf[kind] = sub;
        } else if (found->second != sub) {
            dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n", kKinds[kind]);
            return -23;
        }
    }
    // Taken together, the two tests that follow leave MPI with LAPI as the only mix that passes.
    // MPI_LAPI and PVM must each stand alone.
    const bool mpi = subsystemOf.count(0), lapi = subsystemOf.count(1), mpiLapi = subsystemOf.count(2),
               pvm = subsystemOf.count(3);
    if (mpiLapi && (mpi || lapi || pvm)) {
        dprintfx(D_ALWAYS, "MPI_LAPI cannot be specified with any other protocol\n");
        return -25;
    }
    if (pvm && (mpi || lapi || mpiLapi)) {
        dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
        return -25;
    }
    // One entry per kind is enough here, because differing entries of the same kind were refused
    // above.
    for (const auto& [kind, sub] : subsystemOf) {
        if (strcasecmpx(sub.c_str(), "US") != 0 && strcasecmpx(sub.c_str(), "IP") != 0) {
            dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", sub.c_str());
            return -26;
        }
    }
    dprintfx(D_ALWAYS, "%s successful\n", kVerifyUsage);
    return 0;
}

// Builds one usage per network id; the other lists run parallel to it. On an error the usages
// already added stay in the vector, and the caller must release them.
int StartCommand::convert_network_usages(StartParms& parms, Vector<OxNetworkUsage*>& usages) {
    // A parallel list may be shorter than the list of ids. Missing texts read as empty and missing
    // numbers as 0, so a missing type is refused with -48 and a missing exclusive flag means not
    // exclusive.
    auto text = [](const Vector<string>& v, int i) { return i < v.size() ? v[i] : string(); };
    auto number = [](const Vector<int>& v, int i) { return i < v.size() ? v[i] : 0; };
    for (int i = 0; i < parms.network_ids_.size(); ++i) {
        const string type = text(parms.network_types_, i);
        const string sub = text(parms.subsystems_, i);
        dprintfx(kTrace,
                 "NetworkId = %llu, NetworkType = %s, Protocol = %s, Subsystem = %s, WindowPerInstance = %d, "
                 "InstancePerTask = %d, exclusive = %d\n",
                 static_cast<unsigned long long>(parms.network_ids_[i]), type.c_str(),
                 text(parms.protocols_, i).c_str(), sub.c_str(), number(parms.windows_, i),
                 number(parms.instances_, i), number(parms.exclusive_, i));
        // Owned here until it is complete, so the early returns free the unfinished usage. Only
        // release, at the insertion, passes it on to the vector.
        auto u = std::make_unique<OxNetworkUsage>();
        if (strcasecmpx(type.c_str(), "switch") == 0) {
            u->network_id = static_cast<uint64_t>(parms.network_ids_[i]);
            u->network_kind = OxNetworkUsage::kKindOther;
        } else if (strcasecmpx(type.c_str(), "multilink") == 0) {
            // Multilink and ethernet are chosen by kind, so the id in the request is replaced by
            // kByKind. verifyNetworkUsage then does not look for it among the cluster's networks.
            u->network_id = OxNetworkUsage::kByKind;
            u->network_kind = OxNetworkUsage::kKindMultilink;
        } else if (strcasecmpx(type.c_str(), "ethernet") == 0) {
            u->network_id = OxNetworkUsage::kByKind;
            u->network_kind = OxNetworkUsage::kKindEthernet;
        } else {
            return -48;
        }
        // The flag is 1 for IP and 0 for user space. verifyNetworkUsage later demands 1 for a
        // parallel step that made no adapter request.
        if (strcasecmpx(sub.c_str(), "ip") == 0)
            u->mode_flag = 1;
        else if (strcasecmpx(sub.c_str(), "us") == 0)
            u->mode_flag = 0;
        else
            return -26;
        u->protocol = text(parms.protocols_, i);
        u->window_multiplier = static_cast<uint16_t>(number(parms.windows_, i));
        u->instances = static_cast<uint16_t>(number(parms.instances_, i));
        u->index = i;
        u->exclusive = number(parms.exclusive_, i) != 0 ? 1 : 0;
        string shown;
        dprintfx(kTrace, "convert No.[%d] OX_NETWORK_USAGE into OxNetworkUsage object:\n%s\n\n", i,
                 u->to_string(shown).c_str());
        usages.insert(u.release());
    }
    return 0;
}

// Finds the network id for a step whose adapter request is for a single network. The id stays 0,
// with a good return, when no request is of that sort.
int StartCommand::pick_single_network(cmStep* step, Vector<cmMachine*>* accepted, Vector<string>& devices,
                                      Vector<string>& protocols, Vector<string>& subsystems, unsigned long* id) {
    *id = 0;
    const int n = accepted->size();
    // The protocols of one task. The lookup uses the first task's entries and the first machine
    // only, as verifyUsage has already made sure that all tasks repeat the same protocols.
    const int p = n > 0 ? protocols.size() / n : 0;
    cmMachine* first = n > 0 ? (*accepted)[0] : nullptr;
    bool takesPart = false;
    for (const cmStep::AdapterReq& req : step->adapterReqs()) {
        dprintfx(kTrace, "processing adapter request [%s] and pick up network id from input adapter usages.\n",
                 req.network.c_str());
        const char* name = req.network.c_str();
        const bool single = strcasecmpx(name, "sn_single") == 0 ||
                            (req.network.length() > 3 && strncasecmp(name, "ib", 2) == 0);
        // Once an id is found, later single-network requests are passed over: the first one
        // decides for the step.
        if (!single || *id != 0) continue;
        takesPart = true;
        for (int e = 0; e < p && first; ++e) {
            dprintfx(kAdapterTrace, "Device = %s, Protocol = %s, Subsystem = %s\n",
                     e < devices.size() ? devices[e].c_str() : "", protocols[e].c_str(),
                     e < subsystems.size() ? subsystems[e].c_str() : "");
            // An entry counts only if its protocol is the one requested and there is a device at
            // the same position.
            if (strcasecmpx(protocols[e].c_str(), req.protocol.c_str()) != 0 || e >= devices.size()) continue;
            OxAdapter* a = adapter_named(first, devices[e]);
            // The type test must come before the cast below, since only a switch adapter has a
            // network id. The search goes on after a match, so the last matching entry sets the
            // id.
            if (!a || !a->isType(kTypeSwitchAdapter)) continue;
            *id = static_cast<unsigned long>(static_cast<OxSwitchAdapter*>(a)->networkId());
            dprintfx(kAdapterTrace, "The network id of adapter %s on machine %s is %llu.\n", devices[e].c_str(),
                     mname(first), static_cast<unsigned long long>(*id));
        }
        // A request that needs one network but found none, or found an adapter whose id is 0,
        // refuses the start with -20.
        if (*id == 0) {
            dprintfx(kAdapterTrace,
                     "Invalid input adapter usage! Could not find valid network id for sn_single job on machine %s.\n",
                     first ? mname(first) : "");
            return -20;
        }
    }
    (void)takesPart;
    return 0;
}

// ---- the start ----

int StartCommand::start_step_ext2(cmStep* step, Vector<cmMachine*>* machines, Vector<OxNetworkUsage*>& usages) {
    // Runs under the queue and step locks taken by do_command. For an Idle step nothing is changed
    // until verifyNetworkUsage has passed, so a refusal leaves the nodes and the stored usages as
    // they were.
    dprintfx(kTrace, "%s: %s\n", kExt2, sid(step));
    dprintfx(kTrace, "network usage size is %d\n", usages.size());
    for (int i = 0; i < machines->size(); ++i) dprintfx(kTrace, "mach_list[%d] = %s\n", i, mname((*machines)[i]));

    // A preempted step keeps its nodes' machines and its usages; the ones in the request are not
    // used. The schedd is told to resume only after reassign_step has succeeded.
    if (step->state() == Step::PREEMPTED) {
        if (int rc = reassign_step(step)) return rc;
        if (cmMachine* schedd = step->scheddMachine()) schedd->queueSchedd(new ResumeJobOutboundTransaction(step->id()));
        return 0;
    }
    std::vector<Node*> nodes = nodes_of(step);
    if (nodes.empty()) return 0;

    unsigned long networkId = 0;
    if (int rc = verifyNetworkUsage(step, machines, usages, networkId)) return rc;
    Vector<OxNetworkUsage*> built(0, 5);
    // When the request brought no usages they are built from the network verifyNetworkUsage
    // picked, or from id 0 when it had none to pick.
    if (usages.size() == 0) cmStep::buildNetworkUsage(step, built, networkId);
    Vector<OxNetworkUsage*>& chosen = usages.size() > 0 ? usages : built;
    step->networkUsages().clear();
    // The step gets its own copies, because built is released just below and the caller releases
    // usages after this method returns.
    for (int i = 0; i < chosen.size(); ++i) step->networkUsages().push_back(std::make_unique<OxNetworkUsage>(*chosen[i]));
    release_usages(built);

    // Every check passed: the nodes' machine lists lose their stale entries and take the new machines.
    for (Node* node : nodes) node->compactMachines();
    // The walk takes the first entry of each instance and jumps over its other tasks. With 2
    // instances of 2 tasks and the list A A B B, positions 0 and 2 add A and B once each.
    int pos = 0;
    for (Node* node : nodes) {
        const int t = tasks_per_instance(node);
        for (int inst = 0; inst < node->max_instances_ && pos < machines->size(); ++inst) {
            cmMachine* m = (*machines)[pos];
            {
                // The inner block ends the lock as soon as the machine is added, so this method
                // holds no machine lock when the next machine is locked or when start_step runs.
                MachineLock hold(m, kExt2, true);
                node->addMachine(m);
                m->setStatus(cmMachine::kStepAssigned, true);
            }
            dprintfx(kAssignTrace, "mach_list[%d] = %s added to node\n", pos, mname(m));
            dprintfx(kTrace, "(%d) %s (%s)\n", pos, mname(m),
                     step->stepVars()->node_usage_ == 3 ? "NOT SHARED" : "SHARED");
            pos += t;
        }
    }

    // The ordinary start books every machine once with the tasks of every node placed there (run class,
    // task and step counts, exclusive use, consumables and the usages' adapter windows) and sends the
    // start order.
    step->refreshMachineList();
    ::start_step(step);
    // From here on the counts are only read for the trace, so a shared lock is enough, and the set
    // keeps a machine named for several tasks from being reported more than once.
    std::set<cmMachine*> booked;
    ClassRec* cls = step->classRec();
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        if (!booked.insert(m).second) continue;
        MachineLock hold(m, kExt2, false);
        RunClassRec* rec = cls ? m->runClasses.find(cls->name().c_str()) : nullptr;
        dprintfx(kAssignTrace, "Runclass count %d, machine steps running %d, machine tasks running %d\n",
                 rec ? rec->count.getReal() : 0, m->steps_running.getReal(), m->tasks_running.getReal());
    }
    dprintfx(kTrace, "Started step %s\n", sid(step));
    return 0;
}

// Compares the usages given with the step's adapter requests. When no usages are given, it looks
// for one network that can serve all the machines and returns it in networkId, which otherwise
// keeps the caller's 0.
int StartCommand::verifyNetworkUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<OxNetworkUsage*>& usages,
                                     unsigned long& networkId) {
    const int r = static_cast<int>(step->adapterReqs().size());
    const int u = usages.size();
    Vector<unsigned long> networks(0, 5);
    if (OxCluster* cluster = OxConfig::this_cluster()) cluster->get_networkid_list_copy(networks);
    const bool parallel = step->job_type_ == Step::kJobParallel;
    if (u > 0 && r > 0) {
        // Usages and adapter requests are expected one for one, so a surplus is refused with -45
        // just like a shortage.
        if (u != r) {
            dprintfx(kAdapterTrace, "rc = %d, Input network usages are not sufficient. has %d, requires %d\n", -45, u, r);
            return -45;
        }
        for (int i = 0; i < u; ++i) {
            OxNetworkUsage* nu = usages[i];
            // Usages chosen by kind, or without an id, name no particular network. The others must
            // carry an id from the cluster's list, or the start is refused with -47.
            if (nu->network_kind != OxNetworkUsage::kKindOther || nu->network_id == 0 ||
                nu->network_id == OxNetworkUsage::kByKind)
                continue;
            bool known = false;
            for (int k = 0; k < networks.size(); ++k)
                if (networks[k] == nu->network_id) known = true;
            if (!known) {
                dprintfx(kAdapterTrace, "rc = %d. Do not find required fabric %llu in this cluster.\n", -47,
                         static_cast<unsigned long long>(nu->network_id));
                return -47;
            }
        }
        return 0;
    }
    if (u > 0) {
        // Usages without adapter requests are accepted as they are for a step that is not
        // parallel. A parallel one must bring exactly one, in IP mode: two give -45, and a
        // user-space one gives -46.
        if (!parallel) return 0;
        if (u != 1) {
            dprintfx(kAdapterTrace,
                     "rc = %d, Input network usages are not sufficient: has %d, requires 1 for implicit parallel IP.\n",
                     -45, u);
            return -45;
        }
        if (usages[0]->mode_flag != 1) {
            dprintfx(kAdapterTrace, "rc = %d, Input network usages for implicit parallel IP are not correct.\n", -46);
            return -46;
        }
        return 0;
    }
    if (r == 0 && !parallel) return 0;
    // With no network known there is nothing to try: networkId stays 0 and the start goes on. This
    // also guarantees that networks[0] exists for the sn_all case below.
    if (networks.size() == 0) return 0;
    const bool snAll = r > 0 && step->adapterReqs().front().network == "sn_all";
    // For sn_all a single pass is made, with the first network as the candidate; otherwise the
    // networks are tried in list order until one fits.
    const int candidates = snAll ? 1 : networks.size();
    Scheduler* scheduler = Scheduler::current();
    const std::vector<Node*> nodes = nodes_of(step);
    for (int c = 0; c < candidates; ++c) {
        const unsigned long candidate = networks[c];
        int result = 0;
        // The position starts again for every candidate, as a network must satisfy all machines by
        // itself. One that fails on the second machine is dropped, and the next is tried from the
        // first machine on.
        int pos = 0;
        for (Node* node : nodes) {
            const int t = tasks_per_instance(node);
            for (int inst = 0; inst < node->max_instances_ && pos < machines->size() && result == 0; ++inst) {
                cmMachine* m = (*machines)[pos];
                MachineLock hold(m, kVerifyNetwork, false);
                // The adapter check takes its network from this class-wide value, not from an
                // argument. It must be set before the check and put back to 0 afterwards, or later
                // checks elsewhere would stay tied to this candidate.
                OxSwitchAdapter::_use_fabric_global = candidate;
                {
                    // The inner block drops the allocation while the machine is still locked and
                    // the candidate network is still set.
                    Ref<Machine_Allocation, kVerifyNetwork> allocation(new Machine_Allocation(m));
                    if (scheduler &&
                        scheduler->check_adapter_usage(step, node, allocation.get(), 0, step->mpl_id_) <= 0)
                        result = -12;
                }
                OxSwitchAdapter::_use_fabric_global = 0;
                pos += t;
            }
            // The inner loop's condition ends just that loop; this also skips the remaining nodes,
            // since one failing machine rules the network out.
            if (result != 0) break;
        }
        if (result == 0) {
            dprintfx(kTrace, "%s: network %llu could satisfy.\n", kVerifyNetwork,
                     static_cast<unsigned long long>(candidate));
            networkId = candidate;
            return 0;
        }
    }
    // Every candidate failed on some machine. The code is the same -12 that check_mach gives for
    // unmet requirements.
    return -12;
}

// ---- a preempted step ----

int StartCommand::reassign_step(cmStep* step) {
    // The checks come first, so that a refusal leaves the step Preempted with its counts as they were.
    if (!onSystemPreemptedQueue(step)) {
        dprintfx(D_ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                 sid(step));
        return -5;
    }
    const std::vector<Node*> nodes = nodes_of(step);
    Scheduler* scheduler = Scheduler::current();
    // Without adapter requests there are no windows to win back, so the machines need no further
    // check here.
    if (step->adapterReqs().empty()) {
        dprintfx(kTrace, "%s: No adapter resources need to be assigned. \n", kReassign);
    } else {
        for (Node* node : nodes) {
            AttributedListBase::cursor_t cur = nullptr;
            for (AttributedAssociation* a = node->machines().list().next(cur); a; a = node->machines().list().next(cur)) {
                // Each association pairs a machine (its object) with the node's usage of it (its
                // attribute). The casts rely on that pairing, which is the same in the walks
                // further down.
                auto* m = static_cast<cmMachine*>(a->object());
                MachineLock hold(m, kReassign);
                auto* fresh = new (std::nothrow) Machine_Allocation(m);
                if (!fresh) OXEXCEPT(kSrc, "No storage for a Machine_Allocation.");
                // Starts as passed, so without a current scheduler the machine is accepted
                // unchecked.
                int ok = 1;
                {
                    Ref<Machine_Allocation, kReassign> allocation(fresh);
                    // The last argument is 0, the value mpl_id_ is given further down, and not the
                    // one the step still has at this point.
                    if (scheduler) ok = scheduler->check_adapter_usage(step, node, allocation.get(), 0, 0);
                }
                if (ok <= 0) return -12;
            }
        }
    }

    // Taking the step off its queue uncounts its preempted initiators too.
    step->preemptingStepId() = string();
    cmQueues::dequeue_step(step);
    // The state is changed while the step is off the queues: the filing below goes by it, and no
    // queue holds the step under its former state.
    step->state(Step::RESUME_PENDING);
    step->mpl_id_ = 0;
    // The filing of a Resume Pending step books its machines from the nodes (as a start does), once.
    std::fill(step->runMachines().begin(), step->runMachines().end(), nullptr);
    // The list and its count are reset together. A count left over from before the preemption
    // would not match the emptied entries when the step is filed.
    step->setRunMachineCount(0);
    cmQueues::enqueue_step(step);
    // This walk is for the trace alone. The machine number starts again at 0 for each node.
    for (Node* node : nodes) {
        int index = 0;
        AttributedListBase::cursor_t cur = nullptr;
        for (AttributedAssociation* a = node->machines().list().next(cur); a; a = node->machines().list().next(cur)) {
            auto* m = static_cast<cmMachine*>(a->object());
            auto* usage = static_cast<NodeMachineUsage*>(a->attribute());
            dprintfx(kAssignTrace, "Machine %s reassigned to step %s as machine %d with %d processors\n", mname(m),
                     sid(step), index++, usage ? node->initiatorCount(*usage) : 0);
        }
    }
    return 0;
}

// Takes the step's tasks off the preempted counts of its machines. The dequeue in reassign_step
// already does this for a resumed step, so using both for the same step would subtract its tasks
// twice.
void StartCommand::decrement_preempted_initiators(cmStep* step) {
    const bool dstg = is_dstg_step(step);
    for (Node* node : nodes_of(step)) {
        const int perInstance = node->initiatorCount(0);
        AttributedListBase::cursor_t cur = nullptr;
        for (AttributedAssociation* a = node->machines().list().next(cur); a; a = node->machines().list().next(cur)) {
            auto* m = static_cast<cmMachine*>(a->object());
            auto* usage = static_cast<NodeMachineUsage*>(a->attribute());
            // The tasks per instance times the instances on this machine: 4 tasks and 2 instances
            // take off 8. An association without a usage counts as 0 and leaves the machine's
            // count alone.
            const int tasks = perInstance * (usage ? usage->count() : 0);
            MachineLock hold(m, kDecrement);
            if (dstg) {
                m->preemptedDstgInitiators -= tasks;
                dprintfx(kTrace, "decrement_preempted_initiators: preempted_dstg_initiators decremented to %d on machine %s\n",
                         m->preemptedDstgInitiators, mname(m));
            } else {
                m->preemptedInitiators -= tasks;
                dprintfx(kTrace, "decrement_preempted_initiators: preempted_initiators decremented to %d on machine %s\n",
                         m->preemptedInitiators, mname(m));
            }
        }
    }
}
