// The hold-and-defer pass: every machine with a free starter chooses, class by class, the best queued step
// it can serve. A step gathers its machines on the assigned queue until it has its minimum, then on the
// minimum queue until its maximum, and starts at its maximum or in the first pass that gives out nothing.
// A class that found nothing on a machine is deferred there: only steps that arrived since are looked at
// until the rescan interval has passed or the class is marked for a rescan.
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/Scheduler.h"
#include "cm/machines/cmMachines.h"
#include "cm/orders/StepOrders.h"
#include "cm/policy/PolicyHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/RecordHost.h"
#include "cm/records/Solution.h"
#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Expr.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "machine/OxResource.h"
#include "thread/Clock.h"
#include "util/Ref.h"

// What one pass works out once for both of its scans. Steps and classes stay alive through the pass:
// it holds "Update Queues" throughout, and only its own starts change the class queues.
struct HoldDeferCycle {
    // The queued idle steps of a class that arrived at or after a stamp, in the class queue's order; the
    // deferred classes of one scan share their stamp, so a pass makes few of them. too_many: so large a
    // share of the queue that the walk in priority order stops sooner.
    struct NewSteps {
        std::vector<cmStep*> steps;
        bool too_many = false;
    };
    struct NewStepsKey {
        ClassRec* cls;
        double stamp;
        bool operator==(const NewStepsKey& o) const { return cls == o.cls && stamp == o.stamp; }
    };
    struct NewStepsHash {
        size_t operator()(const NewStepsKey& k) const {
            return std::hash<const void*>()(k.cls) ^ (std::hash<double>()(k.stamp) << 1);
        }
    };
    // A step's node statement parsed once per pass; null when it has none. too_long: the statement does
    // not fit the evaluation buffer; bad: it does not parse.
    struct Statement {
        Statement() = default;
        ~Statement() { free_expr(expr); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        string text;
        EXPR* expr = nullptr;
        bool too_long = false;
        bool bad = false;
        // What the statement gives on the machine of one scan whatever the step (or kPerStep): a statement
        // whose every variable the machine answers has one value there for all steps.
        mutable uint64_t machine_scan = 0;
        mutable int machine_value = 0;
    };
    static constexpr int kPerStep = 2;

    // A class queue as the pass sees it: its steps in the queue's order, grouped by what decides their
    // tests on a machine once their own limits let them through (class, node statements, image size,
    // large pages, serial or parallel). A machine then answers once per group instead of once per step.
    // Steps whose answer is their own (rejected by some machine, holding machines, with adapter
    // requirements, schedd away) are tested alone, in their place in the order.
    struct Summary {
        static constexpr size_t kNone = SIZE_MAX;
        struct Entry {
            cmStep* step;
            int group;  // -1: tested alone
            bool gone = false;
            // The waiting reason the step's limits give, worked out once per epoch.
            uint64_t reason_epoch = 0;
            int reason = 0;
        };
        struct Group {
            cmStep* sample = nullptr;
            std::vector<size_t> at;  // positions in entries, ascending
            size_t live_from = 0;    // at[] before it are gone
            // The first position whose limits let its step run, for one epoch.
            uint64_t ready_epoch = 0;
            size_t ready = kNone;
            // The machine's answer for the group, for one machine scan.
            uint64_t verdict_scan = 0;
            int verdict = 0;
        };
        std::vector<Entry> entries;
        std::vector<Group> groups;
        std::vector<size_t> alone;  // positions, ascending
        int queued = 0;             // the class queue's count that entries not gone stand for
        size_t live_from = 0;       // entries before it are gone
        // Entries before reached had their waiting reasons set in reached_epoch.
        uint64_t reached_epoch = 0;
        size_t reached = 0;
        size_t last_chosen = kNone;
    };

    // Forgets what was worked out for the machine scanned before.
    void scanning(cmMachine* m) {
        memo_machine = m;
        start_memo = kUnknown;
        ++scan_serial;
    }
    // The pass gave a machine to the step (and may have started it): what the limits answer may change.
    void assigned(cmStep* step);

    std::unordered_map<NewStepsKey, NewSteps, NewStepsHash> new_steps;
    // The statements of the pass, one per kind and text, shared by the steps that have that text.
    std::unordered_map<std::string, std::unique_ptr<Statement>> interned[2];
    // This pass's number (cmStep::PassStatements).
    uint64_t number = 0;
    // VM_IMAGE_ALGORITHM is FREE_PAGING_SPACE_PLUS_FREE_REAL_MEMORY.
    bool image_plus_real = false;

    static constexpr int kUnknown = 3;
    cmMachine* memo_machine = nullptr;
    int start_memo = kUnknown;

    std::unordered_map<ClassRec*, std::unique_ptr<Summary>> summaries;
    // Between two assignments of the pass no step's limits change: the epoch counts the assignments.
    uint64_t epoch = 1;
    uint64_t scan_serial = 0;
};

namespace {

constexpr char kSource[] = "cm/Scheduler";
constexpr char kPassFn[] = "void cm::do_negotiations()";
constexpr char kAllocTag[] = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";
constexpr char kAssignFn[] = "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";
constexpr char kStepTag[] = "cm::do_negotiations";

// The step-choice lines, and their " step skipped" endings.
constexpr uint64_t kStepFlag = 0x4000;
constexpr uint64_t kSkipFlag = 0x4002;
// The assignment line.
constexpr uint64_t kAssignFlag = 0x120000;
constexpr uint64_t kConsumableFlag = 0x400020000ULL;
// The working buffer that expression statements are formatted into.
constexpr size_t kExprBuffer = 24832;
// Why a step waits: its schedd's, its user's or its group's running limit.
constexpr int kWaitSchedd = static_cast<int>(0x80000000u);
constexpr int kWaitUser = 0x8000000;
constexpr int kWaitGroup = 0x10000000;
constexpr int kWaitMask = kWaitSchedd | kWaitUser | kWaitGroup;
// A pass looks at a deferred class's new steps through a list of them while they are this small a share of
// the class: beyond it, the walk in priority order stops sooner.
constexpr size_t kNewStepsShare = 4;

enum Verdict { kPasses, kSkip, kRefuse };

double seconds_between(const timeval& start, const timeval& end) {
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_usec - start.tv_usec) / 1e6;
}

const char* sid(const cmStep* step) {
    return step->id().c_str();
}

Node* first_node(cmStep* step) {
    UiLink<Node>* cur = nullptr;
    return step->nodes().list().next(cur);
}

void lock_machine(cmMachine* m, const char* who) {
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
    m->lock().p();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
}

void unlock_machine(cmMachine* m, const char* who) {
    m->lock().v();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

// The lock of a step that the pass assigns or starts is recorded as held, so that the queue operations
// under it know they hold it.
void lock_step(cmStep* step, const char* who) {
    dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who, 0, sid(step), 0);
    step_lock_order::lock(step);
    dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", who, 0);
}

void unlock_step(cmStep* step, const char* who) {
    dprintfx(D_LOCKS, "%s: Releasing lock on Step %s , value = %d\n", who, sid(step), 0);
    step_lock_order::unlock(step);
}

// The machines of the server list, in its order: the scans start steps, and the list must not move
// under them. REQUIRES: serverpath held.
std::vector<cmMachine*> server_list(BTreeManager<cmMachine, cmMachine>& path) {
    std::vector<cmMachine*> out;
    out.reserve(static_cast<size_t>(path.count()));
    BT_Path::Stack stack;
    for (void* p = path.path().BT_Path::locate_first(stack); p; p = path.path().BT_Path::locate_next(stack))
        out.push_back(static_cast<cmMachine*>(p));
    return out;
}

// Parses "NAME = (text)" into s once. A statement longer than the evaluation buffer is refused whole: it
// could be neither formatted nor trusted cut short.
void parse_statement(HoldDeferCycle::Statement& s, const char* name, const string& text) {
    s.text = text;
    free_expr(s.expr);
    s.expr = nullptr;
    s.too_long = false;
    s.bad = false;
    if (text.empty()) return;
    const size_t length = std::strlen(name) + text.size() + 5;  // " = (" and ")"
    if (length >= kExprBuffer) {
        s.too_long = true;
        return;
    }
    string statement(name);
    statement += " = (";
    statement += text;
    statement += ")";
    dprintfx(D_NEGOTIATE, "requirement str %s \n", statement.c_str());
    s.expr = scan(statement.c_str());
    s.bad = s.expr == nullptr;
}

// Answers nothing: whether an evaluation asked it tells whether the machine answered every variable.
class Probe final : public ExprContext {
  public:
    Element* fetch(const char*) override {
        asked = true;
        return nullptr;
    }
    bool asked = false;
};

// The node's statement of the kind, parsed once per pass and shared by the steps of the same text (parsed
// into scratch outside a pass).
const HoldDeferCycle::Statement& statement_of(HoldDeferCycle* cycle, HoldDeferCycle::Statement& scratch,
                                              cmStep* step, bool requirements, const string& text) {
    const char* name = requirements ? "REQUIREMENTS" : "PREFERENCES";
    if (!cycle) {
        parse_statement(scratch, name, text);
        return scratch;
    }
    cmStep::PassStatements& mine = step->passStatements();
    const void*& held = requirements ? mine.requirements : mine.preferences;
    if (mine.pass != cycle->number) {
        mine = cmStep::PassStatements{cycle->number, nullptr, nullptr};
    }
    if (held) {
        auto* s = static_cast<const HoldDeferCycle::Statement*>(held);
        if (s->text == text) return *s;
    }
    std::unique_ptr<HoldDeferCycle::Statement>& slot = cycle->interned[requirements ? 0 : 1][text.c_str()];
    if (!slot) {
        slot = std::make_unique<HoldDeferCycle::Statement>();
        parse_statement(*slot, name, text);
    }
    held = slot.get();
    return *slot;
}

// 1 true, 0 false, -1 when it cannot be evaluated (also when it does not fit the buffer).
// per_step, when given, is set when the value is the step's own (and then the value is not worked out).
int evaluate_statement(const HoldDeferCycle::Statement& s, cmMachine* m, cmStep* step, HoldDeferCycle* cycle,
                       bool* per_step) {
    if (s.text.empty()) return 1;
    if (s.too_long || s.bad || !s.expr) return -1;
    auto answer = [](int rc, int value) { return rc < 0 ? -1 : (value ? 1 : 0); };
    if (cycle && cycle->memo_machine == m) {
        if (s.machine_scan != cycle->scan_serial) {
            // Evaluated with the machine alone: when it answered every variable, the step cannot change
            // the value (the machine is asked first), and every step of this text gets it.
            Probe probe;
            int value = 1;
            const int rc = evaluate_bool(s.expr, value, ExprContextList{m, &probe});
            s.machine_value = probe.asked ? HoldDeferCycle::kPerStep : answer(rc, value);
            s.machine_scan = cycle->scan_serial;
        }
        if (s.machine_value != HoldDeferCycle::kPerStep) return s.machine_value;
    }
    if (per_step) {
        *per_step = true;
        return 1;
    }
    int value = 1;
    const int rc = evaluate_bool(s.expr, value, ExprContextList{m, step, step->job()});
    return answer(rc, value);
}

// The machine's START for the step, worked out once per machine scan when the machine answers it alone.
int start_for(cmMachine* m, cmStep* step, HoldDeferCycle* cycle, bool* per_step) {
    if (cycle && cycle->memo_machine == m) {
        if (cycle->start_memo == HoldDeferCycle::kUnknown) {
            Probe probe;
            const int value = m->startExpressionFor(step, &probe);
            cycle->start_memo = probe.asked ? HoldDeferCycle::kPerStep : value;
        }
        if (cycle->start_memo != HoldDeferCycle::kPerStep) return cycle->start_memo;
    }
    if (per_step) {
        *per_step = true;
        return 1;
    }
    return m->startExpressionFor(step);
}

bool holds_machine(cmStep* step, cmMachine* m) {
    const std::vector<cmMachine*>& run = step->runMachines();
    const int n = std::min(step->runMachineCount(), static_cast<int>(run.size()));
    for (int i = 0; i < n; ++i)
        if (run[static_cast<size_t>(i)] == m) return true;
    return false;
}

bool rejected_by(cmStep* step, cmMachine* m) {
    UiLink<RejectedStepMach>* cur = nullptr;
    while (RejectedStepMach* r = step->rejectedMachines().next(cur))
        if (r->machine() == m) return true;
    return false;
}

// Keeps only bit of the waiting reasons (none when bit is 0).
void set_waiting_reason(cmStep* step, int bit) {
    step->setStepFlag(kWaitMask, false);
    if (bit) step->setStepFlag(bit, true);
}

// The waiting reason that the step's schedd, user or group limit gives it now, logged; 0 when none stops
// it. It depends on the step and the records alone, never on the machine.
int waiting_reason(cmStep* step) {
    if (cmMachine* schedd = step->scheddMachine()) {
        if (schedd->max_jobs_scheduled >= 0 &&
            schedd->scheddStepsRunning.getVirtual() >= schedd->max_jobs_scheduled) {
            dprintfx(kStepFlag, "\tSchedd on machine %s running %d steps with maximum",
                     schedd->name().c_str(), schedd->scheddStepsRunning.getVirtual());
            dprintfx(kSkipFlag, " of %d; step skipped\n", schedd->max_jobs_scheduled);
            return kWaitSchedd;
        }
    }
    if (UserRec* u = step->userRec()) {
        if (u->max_steps_running >= 0 && u->steps_running.getVirtual() >= u->max_steps_running) {
            dprintfx(kStepFlag, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;",
                     u->name().c_str(), u->steps_running.getReal(), u->steps_running.getVirtual(),
                     u->max_steps_running);
            dprintfx(kSkipFlag, " step skipped\n");
            return kWaitUser;
        }
    }
    if (GroupRec* g = step->groupRec()) {
        if (g->max_steps_running >= 0 && g->steps_running.getVirtual() >= g->max_steps_running) {
            dprintfx(kStepFlag, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;",
                     g->name().c_str(), g->steps_running.getReal(), g->steps_running.getVirtual(),
                     g->max_steps_running);
            dprintfx(kSkipFlag, " step skipped\n");
            return kWaitGroup;
        }
    }
    return 0;
}

Verdict machine_tests(cmMachine* m, Machine_Allocation* allocation, cmStep* step, int pass,
                      HoldDeferCycle* cycle, bool* per_step);

// Whether the step can run on the machine now: the tests of one step after its arrival stamp, in order.
// REQUIRES: the machine's and the step's locks held for writing.
Verdict test_step(cmMachine* m, Machine_Allocation* allocation, cmStep* step, int pass,
                  HoldDeferCycle* cycle) {
    const char* name = m->name().c_str();
    dprintfx(kStepFlag, "Machine %s looking at step %s:\n", name, sid(step));
    if (rejected_by(step, m)) {
        dprintfx(kStepFlag, "\tStep %s was recently rejected by machine %s", sid(step), name);
        dprintfx(kSkipFlag, " - step skipped\n");
        return kSkip;
    }
    // A step whose schedd went away waits in the queues for it to come back; it is not the pass's to end
    // the daemon over.
    if (step->stepFlags() & Step::kFlagScheddDown) {
        dprintfx(D_ALWAYS, "Schedd for step %s is not available.\n", sid(step));
        return kSkip;
    }
    const int reason = waiting_reason(step);
    set_waiting_reason(step, reason);
    if (reason) return kSkip;
    return machine_tests(m, allocation, step, pass, cycle, nullptr);
}

// The tests of a step that its limits let through: START, the master machine, adapters, memory and the
// node's statements. With per_step given, it stops and sets it when an answer is the step's own rather
// than the same for every step alike in what is tested. REQUIRES: the machine's and the step's locks held.
Verdict machine_tests(cmMachine* m, Machine_Allocation* allocation, cmStep* step, int pass,
                      HoldDeferCycle* cycle, bool* per_step) {
    const char* name = m->name().c_str();

    const int start = start_for(m, step, cycle, per_step);
    if (per_step && *per_step) return kSkip;
    if (start != 1) {
        dprintfx(kStepFlag, "\tStart expression could not be evaluated or evaluated to FALSE\n");
        return kRefuse;
    }
    const bool master_only = m->hasStatus(cmMachine::kMasterNodeExclusive);
    if (step->runMachineCount() > 0) {
        if (master_only) {
            dprintfx(kStepFlag, "\tSkip master only machine for step with machines assigned\n");
            return kSkip;
        }
        if (holds_machine(step, m)) {
            dprintfx(kStepFlag, "\tMachine %s already assigned to step %s;", name, sid(step));
            dprintfx(kSkipFlag, " step skipped\n");
            return kSkip;
        }
    } else {
        const bool parallel = step->job_type_ == Step::kJobParallel || step->job_type_ == Step::kJobPvm;
        if (!parallel && master_only) {
            dprintfx(kStepFlag, "\tThis machine can only be used as a parallel job master\n");
            return kSkip;
        }
        ClassRec* cls = step->classRec();
        if (cls && cls->masterNodeRequired() && !master_only) {
            dprintfx(kStepFlag,
                     "\tThis machine is not reserved for master use only, and job requires a master\n");
            return kRefuse;
        }
    }
    Node* node = first_node(step);
    if (!step->adapterReqs().empty() && Scheduler::current() &&
        Scheduler::current()->check_adapter_usage(step, node, allocation, 0, 2) == 0) {
        dprintfx(kStepFlag, "\tUser space step cannot be assigned, adapter not available.\n");
        return kRefuse;
    }
    if (OxCluster* cluster = OxConfig::this_cluster();
        cluster && node &&
        (cluster->resolveResources(*node, OxCluster::kResolveFreeNow, nullptr) < 0 ||
         cluster->resolveResources(*node, OxCluster::kResolveFreeNow, &m->resources()) < 0))
        return kRefuse;
    // Stand-in: steps carry no disk requirement yet, so the disk test always passes.

    const bool plus_real = cycle ? cycle->image_plus_real : false;
    if (const string refusal = m->imageSizeRefusal(step, plus_real); !refusal.empty()) {
        dprintfx(D_NEGOTIATE, "%s", refusal.c_str());
        return kSkip;
    }

    if (!node) return kPasses;
    HoldDeferCycle::Statement scratch;
    const int requirements = evaluate_statement(statement_of(cycle, scratch, step, true, node->requirements_),
                                                m, step, cycle, per_step);
    if (per_step && *per_step) return kSkip;
    if (requirements < 0) {
        dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", sid(step));
        return kRefuse;
    }
    int fits = requirements;
    if (fits && pass == 1 && !node->preferences_.empty()) {
        HoldDeferCycle::Statement prefs_scratch;
        const int preferences = evaluate_statement(
            statement_of(cycle, prefs_scratch, step, false, node->preferences_), m, step, cycle, per_step);
        if (per_step && *per_step) return kSkip;
        if (preferences < 0)
            dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid(step));
        fits = preferences > 0;
    }
    if (!fits) {
        dprintfx(kStepFlag, "\tRequirements FALSE; step skipped\n");
        return kSkip;
    }
    return kPasses;
}

// The queued idle steps of the class that arrived at or after stamp, in the class queue's order: one walk
// of the queue per class and stamp in a pass; null when they are too many. REQUIRES: "Update Queues" held.
const std::vector<cmStep*>* new_steps_of(HoldDeferCycle& cycle, ClassRec* cls, double stamp) {
    auto [it, made] = cycle.new_steps.try_emplace(HoldDeferCycle::NewStepsKey{cls, stamp});
    HoldDeferCycle::NewSteps& found = it->second;
    if (made) {
        StepIndex::Stack stack;
        // The arrival stamp is a queue field: "Update Queues" guards it.
        for (cmStep* s = cls->class_queue.first(stack); s; s = cls->class_queue.next(stack))
            if (s->arrivalTime() >= stamp) found.steps.push_back(s);
        const size_t n = found.steps.size();
        found.too_many = n * kNewStepsShare > static_cast<size_t>(cls->class_queue.count()) && n > 64;
    }
    return found.too_many ? nullptr : &found.steps;
}

using Summary = HoldDeferCycle::Summary;

// A group's answer when it is each step's own.
constexpr int kEachStep = 3;

bool parallel_type(const cmStep* step) {
    return step->job_type_ == Step::kJobParallel || step->job_type_ == Step::kJobPvm;
}

// Whether the first node asks for consumable resources, for itself or for its tasks.
bool asks_consumables(cmStep* step) {
    Node* node = first_node(step);
    if (!node) return false;
    if (node->resourceReqs().list().count() > 0) return true;
    ContextList<Task>::cursor_t cur = nullptr;
    for (Task* t = node->tasks().list().next(cur); t; t = node->tasks().list().next(cur))
        if (t->resourceReqs().list().count() > 0) return true;
    return false;
}

// What one machine instance of the node asks of the machine's consumables (of the floating ones where the
// machine has none of the name), consumed for the step: held from the machine's assignment until the
// start charges the step or the step lets the machine go. REQUIRES: the machine's lock held.
void hold_consumables(cmStep* step, Node* node, cmMachine* m) {
    OxCluster* cluster = OxConfig::this_cluster();
    auto hold = [&](ResourceReqList& reqs, int64_t times) {
        ResourceReqList::cursor_t cur = nullptr;
        for (OxResourceReq* q = reqs.list().next(cur); q; q = reqs.list().next(cur)) {
            OxResource* r = m->resources().getResource(q->name());
            const bool onMachine = r != nullptr;
            if (!r && cluster) r = cluster->resources().getResource(q->name(), 0);
            if (r) r->consume(resource_units(r->name(), q->amount(), onMachine) * times, step->id());
        }
    };
    hold(node->resourceReqs(), 1);
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc))
        hold(t->resourceReqs(), std::max(t->instances_, 0));
}

void release_consumables(const string& stepId, OxResourceList& list) {
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) r->deleteUsage(stepId);
    list.scrubResourceList();
}

// Whether the step's answer on a machine is its own: anything machine_tests reads of it beyond what
// groups it, or a test before them that is not about its limits.
bool tested_alone(cmStep* step, ClassRec* cls) {
    return step->classRec() != cls || step->rejectedMachines().count() != 0 ||
           (step->stepFlags() & Step::kFlagScheddDown) || step->runMachineCount() > 0 ||
           !step->adapterReqs().empty() || !step->stepVars() || step->arrivalTime() < 0.0 ||
           asks_consumables(step);
}

// Whether two steps not tested alone get the same answer from every machine once their limits let them.
bool tested_alike(cmStep* a, cmStep* b) {
    Node* na = first_node(a);
    Node* nb = first_node(b);
    if (!na != !nb) return false;
    if (na && (na->requirements_ != nb->requirements_ || na->preferences_ != nb->preferences_)) return false;
    return parallel_type(a) == parallel_type(b) && a->stepVars()->image_size_ == b->stepVars()->image_size_ &&
           a->stepVars()->large_page_ == b->stepVars()->large_page_;
}

std::string group_key(cmStep* step) {
    std::string key;
    if (Node* node = first_node(step)) {
        key += 'n';
        Scheduler::append_key_field(key, node->requirements_.view());
        Scheduler::append_key_field(key, node->preferences_.view());
    }
    key += parallel_type(step) ? 'p' : 's';
    key += std::to_string(step->stepVars()->image_size_);
    key += ',';
    key += std::to_string(step->stepVars()->large_page_);
    return key;
}

// REQUIRES: "Update Queues" held.
void build_summary(Summary& s, ClassRec* cls) {
    std::vector<cmStep*> steps;
    steps.reserve(static_cast<size_t>(cls->class_queue.count()));
    StepIndex::Stack stack;
    for (cmStep* step = cls->class_queue.first(stack); step; step = cls->class_queue.next(stack))
        steps.push_back(step);

    std::unordered_map<std::string, int> by_key;
    int last = -1;
    s.entries.reserve(steps.size());
    // The steps lie apart in memory: what is read of each is fetched a few steps ahead.
    constexpr size_t kAhead = 8;
    for (size_t pos = 0; pos < steps.size(); ++pos) {
        if (pos + kAhead < steps.size()) {
            cmStep* ahead = steps[pos + kAhead];
            __builtin_prefetch(ahead);
            __builtin_prefetch(&ahead->rejectedMachines());
            __builtin_prefetch(&ahead->adapterReqs());
            __builtin_prefetch(&ahead->nodes());
        }
        if (pos + kAhead / 2 < steps.size()) {
            cmStep* ahead = steps[pos + kAhead / 2];
            __builtin_prefetch(ahead->stepVars());
            if (Node* node = first_node(ahead)) __builtin_prefetch(node->requirements_.c_str());
        }
        cmStep* step = steps[pos];
        int group = -1;
        if (!tested_alone(step, cls)) {
            if (last >= 0 && tested_alike(s.groups[static_cast<size_t>(last)].sample, step)) {
                group = last;
            } else {
                auto [it, made] = by_key.try_emplace(group_key(step), static_cast<int>(s.groups.size()));
                if (made) {
                    s.groups.emplace_back();
                    s.groups.back().sample = step;
                }
                group = it->second;
            }
            last = group;
            s.groups[static_cast<size_t>(group)].at.push_back(pos);
        } else {
            s.alone.push_back(pos);
        }
        s.entries.push_back(Summary::Entry{step, group});
    }
    s.queued = cls->class_queue.count();
}

// The class's summary for this pass, made again when the queue changed other than by the pass's own
// assignments. REQUIRES: "Update Queues" held.
Summary& summary_of(HoldDeferCycle& cycle, ClassRec* cls) {
    std::unique_ptr<Summary>& slot = cycle.summaries[cls];
    if (!slot || slot->queued != cls->class_queue.count()) {
        slot = std::make_unique<Summary>();
        build_summary(*slot, cls);
    }
    return *slot;
}

int reason_of(Summary::Entry& e, uint64_t epoch) {
    if (e.reason_epoch != epoch) {
        e.reason = waiting_reason(e.step);
        e.reason_epoch = epoch;
    }
    return e.reason;
}

bool in_group(const Summary& s, size_t pos, size_t group) {
    const Summary::Entry& e = s.entries[pos];
    return !e.gone && e.group == static_cast<int>(group);
}

// A live step of the group to stand for it, or null when none is left.
cmStep* sample_of(Summary& s, size_t group) {
    Summary::Group& g = s.groups[group];
    while (g.live_from < g.at.size() && s.entries[g.at[g.live_from]].gone) ++g.live_from;
    for (size_t i = g.live_from; i < g.at.size(); ++i)
        if (in_group(s, g.at[i], group)) return s.entries[g.at[i]].step;
    return nullptr;
}

// The position of the group's first step still queued, or kNone.
size_t live_front(Summary& s, size_t group) {
    Summary::Group& g = s.groups[group];
    while (g.live_from < g.at.size() && s.entries[g.at[g.live_from]].gone) ++g.live_from;
    return g.live_from < g.at.size() ? g.at[g.live_from] : Summary::kNone;
}

// The machine's answer for every step of the group whose limits let it through: kPasses, kSkip, kRefuse
// or kEachStep. REQUIRES: the machine's lock held for writing.
int group_verdict(HoldDeferCycle& cycle, Summary& s, size_t group, cmMachine* m, Machine_Allocation* allocation,
                  int pass) {
    Summary::Group& g = s.groups[group];
    if (g.verdict_scan != cycle.scan_serial) {
        g.verdict_scan = cycle.scan_serial;
        cmStep* sample = sample_of(s, group);
        if (!sample) {
            g.verdict = kSkip;
        } else {
            bool per_step = false;
            sample->lock().p();
            const Verdict v = machine_tests(m, allocation, sample, pass, &cycle, &per_step);
            sample->lock().v();
            g.verdict = per_step ? kEachStep : v;
        }
    }
    return g.verdict;
}

// The position of the group's first step that its limits let run, or kNone.
size_t first_ready(HoldDeferCycle& cycle, Summary& s, size_t group) {
    Summary::Group& g = s.groups[group];
    if (g.ready_epoch != cycle.epoch) {
        g.ready_epoch = cycle.epoch;
        g.ready = Summary::kNone;
        sample_of(s, group);
        for (size_t i = g.live_from; i < g.at.size(); ++i) {
            const size_t pos = g.at[i];
            if (in_group(s, pos, group) && reason_of(s.entries[pos], cycle.epoch) == 0) {
                g.ready = pos;
                break;
            }
        }
    }
    return g.ready;
}

// The grouped steps before end were looked at: each gets its waiting reason, as its own test would have
// set it; once per epoch, for that is when the reasons may change.
void set_reasons_before(HoldDeferCycle& cycle, Summary& s, size_t end) {
    if (s.reached_epoch != cycle.epoch) {
        s.reached_epoch = cycle.epoch;
        s.reached = 0;
    }
    for (size_t pos = std::max(s.reached, s.live_from); pos < end; ++pos) {
        if (pos + 8 < end) __builtin_prefetch(s.entries[pos + 8].step);
        Summary::Entry& e = s.entries[pos];
        if (e.gone || e.group < 0) continue;
        // The flags word is read under "Update Queues", as the queues read it; the step's lock is taken
        // only to change it.
        const int reason = reason_of(e, cycle.epoch);
        if ((e.step->stepFlags() & kWaitMask) == reason) continue;
        e.step->lock().p();
        set_waiting_reason(e.step, reason);
        e.step->lock().v();
    }
    s.reached = std::max(s.reached, end);
}

// One step tested as the walk of the class queue tests it. REQUIRES: the machine's lock held for writing.
Verdict test_in_walk(cmMachine* m, Machine_Allocation* allocation, cmStep* step, int pass,
                     HoldDeferCycle* cycle) {
    step->lock().p();
    const Verdict v = test_step(m, allocation, step, pass, cycle);
    step->lock().v();
    return v;
}

// A walk over an undeferred class's queue tests this many steps one by one before it summarises the
// queue: most walks end within them when steps fit.
constexpr size_t kDirectWalk = 64;

// What the walk of the whole class queue in its order decides (the first step that passes, whether a step
// was refused before it) and sets (each step's waiting reason), worked out from the summary. Only for an
// undeferred class, and with the walk's per-step lines off. The walk tested the steps before position
// from itself already (refused_before: one of them was refused). REQUIRES: the machine's lock held for
// writing, "Update Queues" held.
int summary_walk(HoldDeferCycle& cycle, Summary& s, cmMachine* m, Machine_Allocation* allocation,
                 cmStep*& best, int pass, size_t from, bool refused_before) {
    while (s.live_from < s.entries.size() && s.entries[s.live_from].gone) ++s.live_from;
    size_t stop = Summary::kNone;
    bool refused = refused_before;
    // The first step that passes is the first ready step of a passing group, unless a step tested alone
    // passes before it. The groups are in the order of their first steps: those that begin after a
    // passing step found so far need no answer.
    bool each_step = false;
    for (size_t g = 0; g < s.groups.size() && s.groups[g].at.front() < stop; ++g) {
        // A group whose first steps the pass started may begin after it now.
        if (live_front(s, g) >= stop) continue;
        const int v = group_verdict(cycle, s, g, m, allocation, pass);
        if (v == kEachStep) {
            each_step = true;
            break;
        }
        if (v == kPasses) stop = std::min(stop, first_ready(cycle, s, g));
    }
    if (!each_step) {
        for (size_t pos : s.alone) {
            if (pos >= stop) break;
            if (pos < from || s.entries[pos].gone) continue;
            const Verdict v = test_in_walk(m, allocation, s.entries[pos].step, pass, &cycle);
            if (v == kPasses) {
                stop = pos;
                break;
            }
            refused |= v == kRefuse;
        }
        // Nothing passes: every group has its answer, and one that refuses does so for each step its
        // limits let through.
        if (stop == Summary::kNone)
            for (size_t g = 0; g < s.groups.size() && !refused; ++g)
                refused = s.groups[g].verdict == kRefuse && first_ready(cycle, s, g) != Summary::kNone;
    } else {
        stop = Summary::kNone;
        for (size_t pos = std::max(s.live_from, from); pos < s.entries.size(); ++pos) {
            Summary::Entry& e = s.entries[pos];
            if (e.gone) continue;
            const int group = e.group < 0 ? kEachStep
                                          : group_verdict(cycle, s, static_cast<size_t>(e.group), m,
                                                          allocation, pass);
            Verdict v = kSkip;
            if (group == kEachStep)
                v = test_in_walk(m, allocation, e.step, pass, &cycle);
            else if (reason_of(e, cycle.epoch) == 0)
                v = static_cast<Verdict>(group);
            if (v == kPasses) {
                stop = pos;
                break;
            }
            refused |= v == kRefuse;
        }
    }
    set_reasons_before(cycle, s, stop == Summary::kNone ? s.entries.size() : stop + 1);
    if (stop == Summary::kNone) return refused ? -1 : 0;
    cmStep* step = s.entries[stop].step;
    s.last_chosen = stop;
    if (!best || step_prio_compare(best, step) > 0) best = step;
    return 1;
}

}  // namespace

void HoldDeferCycle::assigned(cmStep* step) {
    ++epoch;
    ClassRec* cls = step->classRec();
    auto it = cls ? summaries.find(cls) : summaries.end();
    if (it == summaries.end()) return;
    Summary& s = *it->second;
    size_t pos = s.last_chosen;
    if (pos >= s.entries.size() || s.entries[pos].step != step) {
        pos = Summary::kNone;
        for (size_t i = s.live_from; i < s.entries.size(); ++i)
            if (s.entries[i].step == step) {
                pos = i;
                break;
            }
        if (pos == Summary::kNone) return;
    }
    Summary::Entry& e = s.entries[pos];
    if (e.gone) return;
    if (!cls->class_queue.contains(step)) {
        e.gone = true;
        --s.queued;
    } else if (e.group >= 0) {
        // Holding machines now: its answers are its own.
        e.group = -1;
        s.alone.insert(std::upper_bound(s.alone.begin(), s.alone.end(), pos), pos);
    }
}

int cmMachine::startExpressionFor(cmStep* step, ExprContext* probe) {
    lock().assert_held(HeldFor::kWrite);
    OxRunpolicy* policy = runpolicy();
    if (!policy || policy->startExpr().empty()) return 1;
    const string& text = policy->startExpr();
    if (!start_expr_parsed_ || text != start_expr_text_) {
        start_expr_.reset(scan(text.c_str()));
        start_expr_text_ = text;
        start_expr_parsed_ = true;
    }
    if (!start_expr_) return -1;
    int value = 1;
    const int rc = probe ? evaluate_bool(start_expr_.get(), value, ExprContextList{this, probe})
                         : evaluate_bool(start_expr_.get(), value, ExprContextList{this, step, step->job()});
    if (rc < 0) return -1;
    return value ? 1 : 0;
}

bool cmMachine::startIsTheMachines() {
    Probe probe;
    startExpressionFor(nullptr, &probe);
    return !probe.asked;
}

void HoldandDefer::do_dispatching() {
    if (cmQueues::the() && cmMachines::the()) do_negotiations();
}

void HoldandDefer::do_negotiations() {
    cmMachines* servers = cmMachines::the();
    cmQueues* queues = cmQueues::the();
    PolicyHost* host = PolicyHost::the();
    dprintfx(D_LOCKS, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    servers->serverpath.lock().p();
    dprintfx(D_LOCKS, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    queues->lockQueues("do_negotiations");
    const int64_t now = Clock::get().now();
    const timeval start = Clock::get().time_of_day();

    HoldDeferCycle cycle;
    static uint64_t passes = 0;  // "Update Queues" serialises the passes
    cycle.number = ++passes;
    cycle.image_plus_real = host && host->imagePlusReal();
    cycle_ = &cycle;

    const std::vector<cmMachine*> machines = server_list(servers->serverpath);
    for (cmMachine* m : machines) {
        lock_machine(m, kPassFn);
        for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) {
            if (r->deferValue == 0.0) continue;
            if (r->deferTime != 0 && now - r->deferTime > (host ? host->rescanInterval() : 0)) {
                dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n",
                         m->name().c_str(), r->name().c_str());
                r->clearDefer();
            } else if (r->classRec() && r->classRec()->needsRescan()) {
                r->flags |= RunClassRec::kDeferred;
            }
        }
        if (Scheduler* policy = Scheduler::current()) policy->consumableResourceInventoryForMachine(m);
        unlock_machine(m, kPassFn);
    }
    queues->classpath.scan(&ClassRec::set_scan_off, nullptr, nullptr);
    if (Scheduler* policy = Scheduler::current()) policy->consumableResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", servers->serverpath.count());

    Vector<cmMachine*> raised(0, 5);
    const int first = negotiate_machs(&raised, 1);
    const int second = negotiate_machs(&raised, 0);
    if (raised.size() > 0) {
        servers->adjust_loadavg_machs(&raised, nullptr);
        raised.clear();
    }

    if (first == 1 || second == 1) {
        dprintfx(D_NEGOTIATE, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        if (host) host->postNegotiation();
    } else {
        // Nothing more was given out: every step at its minimum starts with what it holds.
        while (Ref<cmStep, kStepTag> held{queues->minimumpath.first()}) {
            cmStep* step = held.get();
            lock_step(step, "do_negotiations");
            cmQueues::dequeue_minimum(step);
            // A step that left its idle queues meanwhile gave its machines back when it left them.
            if (step->state() == Step::IDLE) {
                release_held_starters(step, true);
                ::start_step(step);
            }
            unlock_step(step, "do_negotiations");
        }
    }

    cycle_ = nullptr;
    servers->serverpath.lock().v();
    dprintfx(D_LOCKS, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
    if (host) host->negotiationDone();
    queues->unlockQueues("do_negotiations");

    const double duration = seconds_between(start, Clock::get().time_of_day());
    const double cumulative = host ? host->addDispatchingTime(duration) : duration;
    dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", duration, cumulative);
}

int HoldandDefer::negotiate_machs(Vector<cmMachine*>* raised, int pass) {
    const double run_stamp = RecordHost::the()->get_based_time();
    int result = 0;
    const std::vector<cmMachine*> machines = server_list(cmMachines::the()->serverpath);
    for (cmMachine* m : machines) {
        const char* name = m->name().c_str();
        Ref<Machine_Allocation, kAllocTag> held{new Machine_Allocation};
        Machine_Allocation* allocation = held.get();
        allocation->setMachine(m);
        dprintfx(D_LOCKS, " LOCK: Requested lock for cm_machine for machine %s in cm::negotiate_machs\n",
                 name);
        m->lock().p();
        dprintfx(D_LOCKS, " LOCK: Acquired lock for cm_machine for machine %s in cm::negotiate_machs\n",
                 name);

        if (cycle_) cycle_->scanning(m);
        cmStep* best = nullptr;
        bool scan = true;
        if (m->hasStatus(cmMachine::kServerpathPending)) {
            dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", name);
            scan = false;
        } else if (pass == 1) {
            m->setStatus(cmMachine::kStepAssigned, false);
        } else if (m->hasStatus(cmMachine::kStepAssigned)) {
            scan = false;
        }
        if (scan && m->steps_running.getVirtual() >= m->maxStarters + m->maxDstgStarters) {
            dprintfx(D_NEGOTIATE,
                     "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, "
                     "dstg_max_starters=%d\n",
                     name, m->steps_running.getReal(), m->steps_running.getVirtual(), m->maxStarters,
                     m->maxDstgStarters);
            scan = false;
        }
        if (scan) {
            dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", name, pass);
            for (RunClassRec* r = m->runClasses.first(); r; r = m->runClasses.next()) {
                ClassRec* cls = r->classRec();
                dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", r->name().c_str(),
                         r->max, r->count.getVirtual(), cls ? cls->class_queue.count() : 0);
                if (!cls) continue;
                if (r->count.getVirtual() >= r->max) {
                    dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n",
                             r->name().c_str(), r->count.getVirtual(), r->max);
                    continue;
                }
                if (cls->maxjobs >= 0 && cls->steps_running.getVirtual() >= cls->maxjobs) {
                    dprintfx(D_NEGOTIATE,
                             "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                             cls->name().c_str(), cls->steps_running.getReal(),
                             cls->steps_running.getVirtual(), cls->maxjobs);
                    continue;
                }
                if (r->deferValue != 0.0 && !(r->flags & RunClassRec::kDeferred)) continue;
                const int found = negotiate_steps(allocation, r, &cls->class_queue.path(), best, pass);
                if (pass == 0 && found != 1) {
                    if (r->deferValue == 0.0) r->deferTime = 0;
                    if (r->deferTime == 0 && found == -1) r->deferTime = Clock::get().now();
                    r->flags &= ~unsigned(RunClassRec::kDeferred);
                    r->deferValue = run_stamp;
                    dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n",
                             run_stamp, static_cast<int>(r->deferTime));
                }
            }
        }

        if (best) {
            lock_step(best, "cm::negotiate_machs");
            if (assign_step(allocation, best, raised) == 1) {
                m->lock().v();
                dprintfx(D_LOCKS,
                         " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
                release_held_starters(best, true);
                ::start_step(best);
                unlock_step(best, "cm::negotiate_machs");
                // The machine's lock ranks before a step's: it is taken back once the step's is given up.
                dprintfx(
                    D_LOCKS,
                    " LOCK: Requested shared lock for cm_machine for machine %s in cm::negotiate_machs\n",
                    name);
                m->lock().pr();
                dprintfx(D_LOCKS,
                         " LOCK: Acquired shared lock for cm_machine for machine %s in cm::negotiate_machs\n",
                         name);
            } else {
                unlock_step(best, "cm::negotiate_machs");
            }
            if (cycle_) cycle_->assigned(best);
            result = 1;
        }

        held.reset();  // the allocation goes while the machine is still locked
        m->lock().v();
        dprintfx(D_LOCKS, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n",
                 name);
    }
    return result;
}

int HoldandDefer::negotiate_steps(Machine_Allocation* allocation, RunClassRec* record,
                                  BTreePath<cmStep, cmStep>* index, cmStep*& best, int pass) {
    if (!allocation) OXEXCEPT(kSource, "allocation != NULL");
    cmMachine* m = allocation->machine();
    HoldDeferCycle* cycle = cycle_;
    const double stamp = record->deferValue;

    // A deferred class looks only at the steps that arrived since its last full scan. The pass lists them
    // once for all the machines deferred at that stamp, instead of a walk of the whole queue per machine,
    // unless the walk is to log every step it passes over.
    ClassRec* cls = record->classRec();
    // An undeferred class's walk over its whole queue is worked out from the pass's summary of the queue,
    // unless the walk is to log what it does with each step. The summary is made by the first walk of the
    // pass that goes far into the queue; until then the walks test step by step.
    bool summarise = false;
    if (stamp == 0.0 && cycle && cls && &cls->class_queue.path() == index &&
        !dprintf_flag_is_set(kStepFlag | kSkipFlag | D_NEGOTIATE | D_LOCKS)) {
        auto made = cycle->summaries.find(cls);
        if (made != cycle->summaries.end())
            return summary_walk(*cycle, summary_of(*cycle, cls), m, allocation, best, pass, 0, false);
        summarise = true;
    }
    const std::vector<cmStep*>* fresh = nullptr;
    if (stamp != 0.0 && cycle && cls && &cls->class_queue.path() == index && !dprintf_flag_is_set(kStepFlag))
        fresh = new_steps_of(*cycle, cls, stamp);
    const bool by_arrival = fresh != nullptr;

    int result = 0;
    size_t next = 0;
    BT_Path::Stack stack;
    cmStep* step = nullptr;
    auto advance = [&]() -> cmStep* {
        if (by_arrival) {
            while (next < fresh->size()) {
                cmStep* s = (*fresh)[next++];
                // The pass's own starts took some of them off the queue since the order was made.
                if (cls->class_queue.contains(s)) return s;
            }
            return nullptr;
        }
        return static_cast<cmStep*>(step ? index->BT_Path::locate_next(stack)
                                         : index->BT_Path::locate_first(stack));
    };
    size_t walked = 0;
    for (step = advance(); step; step = advance(), ++walked) {
        // The steps before this one in the queue's order are tested: the summary answers for the rest.
        if (summarise && walked == kDirectWalk)
            return summary_walk(*cycle, summary_of(*cycle, cls), m, allocation, best, pass, walked,
                                result == -1);
        // The arrival stamp is a queue field: "Update Queues" guards it, so it is read before the lock.
        if (stamp > step->arrivalTime()) {
            dprintfx(kStepFlag, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", sid(step),
                     m->name().c_str(), stamp, step->arrivalTime());
            continue;
        }
        step->lock().p();
        const Verdict v = test_step(m, allocation, step, pass, cycle);
        if (v == kPasses) {
            if (!best || step_prio_compare(best, step) > 0) best = step;
            result = 1;
        } else if (v == kRefuse) {
            result = -1;
        }
        dprintfx(D_LOCKS, "%s: Releasing lock on Step %s , value = %d\n", "cm::negotiate_steps", sid(step),
                 0);
        step->lock().v();
        if (v == kPasses) break;
    }
    return result;
}

int HoldandDefer::assign_step(Machine_Allocation* allocation, cmStep* step, Vector<cmMachine*>* raised) {
    if (!allocation) OXEXCEPT(kSource, "allocation != NULL");
    cmMachine* m = allocation->machine();
    Node* node = first_node(step);
    const int min = node ? node->min_instances_ : 1;
    const int max = node ? node->max_instances_ : 1;
    // Stand-in: multiclusters are not built, so this cluster is never the scale-across main cluster and
    // no step is a scale-across step.

    if (node) {
        // One machine instance of the node on the machine: what the start charges it.
        AttributedAssociation* a = node->machines().find(m);
        AttributedListBase::cursor_t cur = nullptr;
        if (!a) a = node->machines().AttributedListBase::insert_last(m, cur);
        if (a && a->attribute()) static_cast<NodeMachineUsage*>(a->attribute())->count_ = 1;
    }
    Step::machine_cursor_t mcur = nullptr;
    if (!step->machines().find(m)) step->machines().insert_last(m, mcur);
    m->setStatus(cmMachine::kStepAssigned, true);
    std::vector<cmMachine*>& run = step->runMachines();
    const int c = step->runMachineCount();
    if (static_cast<size_t>(c) < run.size())
        run[static_cast<size_t>(c)] = m;
    else
        run.push_back(m);
    if (c == 0) step->setFirstMachine(m);
    step->setRunMachineCount(c + 1);
    const int count = c + 1;
    dprintfx(kAssignFlag, "Machine %s assigned to step %s as processor %d.\n", m->name().c_str(), sid(step),
             count);

    RunClassRec* rec = step->classRec() ? m->runClasses.find(step->classRec()->name().c_str()) : nullptr;
    if (!rec)
        OXEXCEPT(kSource, "Server run class record not found for class %s on machine %s, for step %s",
                 step->classRec() ? step->classRec()->name().c_str() : "", m->name().c_str(), sid(step));
    // The starter is held for the step until it starts (the start charges it then) or lets it go.
    rec->count.increaseReal(1);
    m->steps_running.increaseReal(1);
    step->heldStarters().push_back(m);
    // Stand-in: the allocation's adapter usages (network ids given to usable adapters) are not built; the
    // start charges the step's windows.
    if (node) hold_consumables(step, node, m);
    dprintfx(kConsumableFlag, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
             kAssignFn, m->name().c_str(), sid(step), Step::stateName(step->state()), 0);

    if (max == 1) {
        raised->insert(m);
        return 1;
    }
    if (count == max && min == max) {
        if (!cmQueues::the()->AssignedQueue.dequeue(step))
            OXEXCEPT(kSource, "Step %s not in assigned servers queue.", sid(step));
        for (int i = 0; i < count; ++i) raised->insert(run[static_cast<size_t>(i)]);
        return 1;
    }
    if (count == max) {
        if (!cmQueues::dequeue_minimum(step))
            OXEXCEPT(kSource, "Step %s not in minimum servers queue.", sid(step));
        raised->insert(m);
        return 1;
    }
    if (count == min) {
        if (min != 1 && !cmQueues::the()->AssignedQueue.dequeue(step))
            OXEXCEPT(kSource, "Step %s not in assigned servers queue.", sid(step));
        if (!cmQueues::enqueue_minimum(step))
            OXEXCEPT(kSource, "Step %s already in minimum servers queue.", sid(step));
        for (int i = 0; i < count; ++i) raised->insert(run[static_cast<size_t>(i)]);
        return 0;
    }
    if (count == 1) {
        if (!cmQueues::the()->AssignedQueue.enqueue(step))
            dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", kSource, __LINE__,
                     sid(step));
        return 0;
    }
    if (count > min) raised->insert(m);
    return 0;
}

void HoldandDefer::release_held_starters(cmStep* step, bool keep_machines) {
    std::vector<cmMachine*> held;
    held.swap(step->heldStarters());
    if (held.empty()) return;
    ClassRec* cls = step->classRec();
    {
        // The machines' locks rank before the step's: the step's is given up while they are taken.
        step_lock_order::Held mine(step);
        step_lock_order::Gap gap;
        for (cmMachine* m : held) {
            lock_machine(m, "cm::release_held_starters");
            if (RunClassRec* rec = cls ? m->runClasses.find(cls->name().c_str()) : nullptr)
                rec->count.decreaseReal(1);
            m->steps_running.decreaseReal(1);
            release_consumables(step->id(), m->resources());
            unlock_machine(m, "cm::release_held_starters");
        }
    }
    if (OxCluster* cluster = OxConfig::this_cluster()) release_consumables(step->id(), cluster->resources());
    // The start charges the machines from the step's machine list; the run-machine array is rebuilt then.
    std::vector<cmMachine*>& run = step->runMachines();
    std::fill(run.begin(), run.end(), nullptr);
    step->setFirstMachine(nullptr);
    step->setRunMachineCount(0);
    if (keep_machines) return;
    for (cmMachine* m : held) {
        if (Node* node = first_node(step)) node->machines().remove(m);
        step->machines().remove(m);
    }
}
