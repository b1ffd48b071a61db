// QueryClasses 119: the class slots summed over the machines' run classes, or the classes' own task limits
// on the scale-across MAIN cluster.
#include "cm/transactions/ClassQueryCmd.h"

#include <algorithm>
#include <climits>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/Scheduler.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxRunpolicy.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "util/Ref.h"

namespace {

constexpr char kDoCommandFn[] = "virtual void QueryClassesInboundTransaction::do_command()";
constexpr char kAddClusterFn[] = "void QueryClassesInboundTransaction::AddClusterClasses()";
constexpr char kReadLimitsFn[] = "void QueryClassesInboundTransaction::readClassLimits()";
constexpr unsigned kRouteClasses = 0x38000077u;
// The drain bit of a run class's flag word.
constexpr int kRunclassDrained = 0x2;

// A negative limit means no limit; turned into INT_MAX it works in the plain comparisons and
// std::min calls below without a special case. Zero stays zero and means that nothing may start.
int unlimited_if_negative(int n) {
    return n < 0 ? INT_MAX : n;
}

// Three ranges count here: a negative maxjobs is never reached, 0 is reached even with no step
// running, and a positive one is reached at equality, so maxjobs 3 with 3 running steps leaves no
// room.
bool class_limit_reached(int maxjobs, int stepsRunning) {
    return maxjobs == 0 || (maxjobs > 0 && stepsRunning >= maxjobs);
}

// The two vectors must be distinct objects, since the target is emptied before the source is read.
void copy_list(Vector<string>& to, const Vector<string>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// The machine walk takes a function and an untyped argument, so self must be the transaction that
// do_command() passes along with this callback.
int add_machine(cmMachine* m, void* self) {
    static_cast<QueryClassesInboundTransaction*>(self)->AddMachineClasses(m);
    return 1;
}

}  // namespace

// Works on plain figures without locks or records. For example, with a limit of 10, 7 running,
// classMax 5 and 1 in use, the class has 4 left but the machine only 3: free is 3 with
// kFreeByStarters, and maximum is 5.
ClassSlotShare machine_class_slots(const ClassSlotMachine& m, const ClassSlotClass& c) {
    ClassSlotShare out;
    const int maxStarters = unlimited_if_negative(m.maxStarters);
    const int dstgMaxStarters = unlimited_if_negative(m.dstgMaxStarters);
    const int limit = c.dstg ? dstgMaxStarters : maxStarters;
    const int running = c.dstg ? m.dstgRunning : m.running;
    // A limit of 0 is full even when nothing runs.
    const bool full = limit <= running;
    // Set from the configured limits alone, before the load is looked at. With limit 4 and
    // classMax 6 both bits are set even if the class's own use then decides the free count.
    if (limit < c.classMax) out.constraint = kFreeByStarters | kMaximumByStarters;
    // These states take away only the free slots; the maximum is still worked out below. The
    // starter bit is added only when the machine is full, not for a drained class or an
    // unavailable machine.
    if (c.drained || m.unavailable || full) {
        out.free = 0;
        if (full) out.constraint |= kFreeByStarters;
    } else {
        // A class running more than its starters counts as having none left, so one machine's
        // excess cannot reduce the sum over the others.
        const int free0 = std::max(0, c.classMax - c.inUse);
        const int room = limit - running;
        if (room < 0) {
            out.free = 0;
            out.constraint |= kFreeByStarters;
        } else if (room > 0 && room >= free0) {
            // The machine has room for all the class has left, equality included, so the starter
            // limit cut nothing and no bit is added.
            out.free = free0;
        } else {
            out.free = std::min(free0, room);
            out.constraint |= kFreeByStarters;
        }
    }
    // stepsRunning is the count from the class record, not this machine's. Once the limit is
    // reached, each machine's share drops to 0 and so does the class's sum. This comes last
    // because it overrides whatever the starters left free.
    if (c.known && class_limit_reached(c.maxjobs, c.stepsRunning)) {
        out.constraint |= kFreeByMaxjobs;
        out.free = 0;
    }
    out.maximum = std::min(limit, c.classMax);
    return out;
}

ClassSlotShare cluster_class_slots(int maxTotalTasks, int tasksUsed, int maxjobs, int stepsRunning) {
    ClassSlotShare out;
    out.maximum = maxTotalTasks;
    if (class_limit_reached(maxjobs, stepsRunning)) {
        out.free = 0;
        out.constraint = kFreeByMaxjobs;
    } else {
        // More in use than the limit (a limit lowered under running steps) leaves nothing free.
        out.free = std::max(0, maxTotalTasks - tasksUsed);
    }
    return out;
}

QueryClassesInboundTransaction::QueryClassesInboundTransaction(OxStream& stream, Machine* machine)
    : UserCommand(stream, machine) {}

QueryClassesInboundTransaction::~QueryClassesInboundTransaction() {
    constraints_.clear();
    maximum_slots_.clear();
    free_slots_.clear();
    class_names_.clear();
}

// Without QUERY_CLASS in the flags every class passes. With it only listed names do, so an empty
// list selects nothing.
bool QueryClassesInboundTransaction::selected(const string& name) const {
    if (!(commandType_ & QUERY_CLASS)) return true;
    Vector<string>& list = const_cast<QueryClassesInboundTransaction*>(this)->classList();
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// The four answer vectors grow together here and nowhere else, so one position is valid in all of
// them. New entries start at 0 because the caller on the machine path adds and ORs into them.
// scaleAcross affects only the log line.
int QueryClassesInboundTransaction::indexOf(const string& name, bool scaleAcross) {
    auto it = index_.find(name.c_str());
    if (it != index_.end()) return it->second;
    const int at = class_names_.size();
    class_names_.insert(name);
    free_slots_.insert(0);
    maximum_slots_.insert(0);
    constraints_.insert(0);
    index_.emplace(name.c_str(), at);
    if (scaleAcross)
        dprintfx(D_PRIO, "SA: QueryClasses: %s added to class_names\n", name.c_str());
    else
        dprintfx(D_ALWAYS, "QueryClasses: %s added to class_names\n", name.c_str());
    return at;
}

void QueryClassesInboundTransaction::readClassLimits() {
    limits_.clear();
    ClassTree& classes = cmQueues::the()->classpath;
    dprintfx(D_LOCKS, " LOCK: Requested shared lock for classpath in %s\n", kReadLimitsFn);
    BT_Path::Stack stack;
    classes.scan(
        stack,
        [](ClassRec* rec, void* map, void*) {
            auto& limits = *static_cast<std::unordered_map<std::string, ClassLimit>*>(map);
            // The values are copied out, so AddMachineClasses() can use them later without
            // touching a class record.
            limits[rec->name().c_str()] =
                ClassLimit{rec->isDstgClass(), rec->maxjobs, rec->steps_running.getReal()};
        },
        &limits_, nullptr);
    dprintfx(D_LOCKS, " LOCK: Released shared lock for classpath in %s\n", kReadLimitsFn);
}

void QueryClassesInboundTransaction::AddMachineClasses(cmMachine* m) {
    if (!m) return;
    OxRunpolicy* policy = m->runpolicy();
    const string& state = m->get_startd_state();
    // Such a machine adds nothing, not even class names: a class found only on machines that are
    // down is absent from the answer.
    if (state == "Down" || !policy) return;

    ClassSlotMachine mach;
    mach.unavailable = state == "Drain" || state == "Suspend" || state == "Flush";
    const Scheduler* scheduler = Scheduler::current();
    if (scheduler && scheduler->policy() == kSchedulerHoldAndDefer) {
        // Under hold-and-defer a starter is a step; data-staging steps are counted in the data-staging
        // task book.
        mach.running = m->steps_running.getReal();
        mach.dstgRunning = m->dstg_tasks_running.getReal();
    } else {
        mach.running = m->tasks_running.getReal();
        mach.dstgRunning = m->dstg_tasks_running.getReal();
    }
    mach.maxStarters = policy->maxStarters();
    mach.dstgMaxStarters = policy->dstgMaxStarters();

    BT_Path::Stack stack;
    ContextList<OxRunclass>::cursor_t cur = nullptr;
    for (OxRunclass* rcl = policy->runclasses().list().next(cur); rcl;
         rcl = policy->runclasses().list().next(cur)) {
        const string& name = rcl->name();
        // Filtering comes before indexOf(), which would otherwise create an entry for an unwanted
        // class.
        if (!selected(name)) continue;
        // The machine's record of the class, looked up on a stack of our own: readers share the lock.
        RunClassRec* rc = m->runClasses.find(stack, name.c_str());
        ClassSlotClass cls;
        cls.classMax = rcl->maxStarters();
        // Without a record on this machine the class counts as having nothing in use.
        cls.inUse = rc ? rc->running() : 0;
        cls.drained = (rcl->flags() & kRunclassDrained) != 0;
        auto limit = limits_.find(name.c_str());
        // Without a record on the machine, even a data-staging class is measured against the
        // ordinary starters.
        cls.dstg = rc && limit != limits_.end() && limit->second.dstg;
        if (limit != limits_.end()) {
            cls.known = true;
            cls.maxjobs = limit->second.maxjobs;
            cls.stepsRunning = limit->second.stepsRunning;
        }
        const ClassSlotShare share = machine_class_slots(mach, cls);
        if (share.constraint & kFreeByMaxjobs)
            dprintfx(D_ALWAYS, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                     name.c_str(), cls.stepsRunning, cls.maxjobs);
        // The entry is made even when the share is all zeros, so a drained class is still listed.
        const int at = indexOf(name, false);
        // Shares add up over machines, 3 and 2 free giving 5, while the constraint bits are ORed:
        // a set bit says that at least one machine was cut, not all.
        free_slots_[at] += share.free;
        maximum_slots_[at] += share.maximum;
        constraints_[at] |= share.constraint;
    }
}

void QueryClassesInboundTransaction::AddClusterClasses() {
    ClassTree& classes = cmQueues::the()->classpath;
    dprintfx(D_LOCKS, " LOCK: Requesting shared lock for classpath in %s\n", kAddClusterFn);
    // Held over the whole walk, because the stack's position and the record pointers refer into
    // the tree.
    classes.lock().pr();
    BT_Path::Stack stack;
    for (void* p = classes.path().BT_Path::locate_first(stack); p;
         p = classes.path().BT_Path::locate_next(stack)) {
        auto* rec = static_cast<ClassRec*>(p);
        if (!selected(rec->name())) continue;
        // Read once, so that the check and the log line show the same number.
        const int steps = rec->steps_running.getReal();
        const ClassSlotShare share =
            cluster_class_slots(rec->max_total_tasks, rec->cur_total_tasks.getReal(), rec->maxjobs, steps);
        if (share.constraint & kFreeByMaxjobs)
            dprintfx(D_PRIO, "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                     rec->name().c_str(), steps, rec->maxjobs);
        const int at = indexOf(rec->name(), true);
        // Assigned rather than added: the record's figures already cover the whole class.
        free_slots_[at] = share.free;
        maximum_slots_[at] = share.maximum;
        constraints_[at] = share.constraint;
    }
    classes.lock().v();
    dprintfx(D_LOCKS, " LOCK: Released shared lock for classpath in %s\n", kAddClusterFn);
}

void QueryClassesInboundTransaction::do_command() {
    OxStream& s = *stream_;
    dprintfx(D_PRIO, "Got Query classes command\n");
    dprintfx(D_HANDLERS, "@@@ QueryClasses\n");
    Ref<QueryParms, kDoCommandFn> parms(new QueryParms(0));
    s.decode();
    Element* target = parms.get();
    if (!Element::route_decode(s, target) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "QueryClasses cannot receive QueryParms.\n");
        status_ = 0;
        return;
    }
    initialize_for_usercommand(*parms);
    take_requester();
    // The list and the flags must both be in place before either collecting path runs, since
    // selected() reads them.
    copy_list(classList(), parms->classes_);
    commandType_ = parms->query_flags_;
    s.setRouteFlag(kRouteClasses);
    s.encode();

    const OxCluster* cluster = OxConfig::this_cluster();
    // With no cluster configured the machine path is taken.
    if (cluster && cluster->isScaleAcrossMain()) {
        AddClusterClasses();
    } else {
        // "classpath" ranks above a machine's lock: the class limits are read first, then each machine is
        // read under its own lock alone.
        readClassLimits();
        cmMachines::the()->send_status(&add_machine, this);
    }

    // The lists go out as names, maximum, free, constraints, and the receiver must read them in
    // that order. A failed send is logged and the remaining lists are still tried.
    if (!class_names_.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send class_names\n");
    if (!maximum_slots_.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send maximum_slots\n");
    if (!free_slots_.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send free_slots\n");
    if (!constraints_.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send constraints\n");
    send_ending_integer();
    s.setRouteFlag(0);
}
