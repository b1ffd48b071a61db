// Building oxq's record tree from the library's jobs.
#include "commands/OxqRecords.h"

#include <strings.h>

#include <climits>
#include <iterator>

#include "job/AdapterReq.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "log/Log.h"
#include "log/TextFormat.h"
#include "machine/OxMachine.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

namespace oxq {

extern int Cmd_Debug;

namespace {

// The counters are copied by index, so both counter arrays must keep the same order, and the
// record's must have room for Rusage::kCounters entries.
rusage64 copy_rusage(const Rusage& r) {
    rusage64 out;
    out.utime_sec = r.user_seconds_;
    out.utime_usec = r.user_microseconds_;
    out.stime_sec = r.system_seconds_;
    out.stime_usec = r.system_microseconds_;
    for (int i = 0; i < Rusage::kCounters; ++i) out.counters[i] = r.counters_[static_cast<size_t>(i)];
    return out;
}

// An empty list gives an empty text. The names are not quoted, so a name that holds a blank can't
// be told from two names afterwards.
string join(const Vector<string>& names) {
    string out;
    for (int i = 0; i < names.size(); ++i) {
        if (i) out += ' ';
        out += names[i];
    }
    return out;
}

// Items joined by single blanks, each whole item once.
void add_item(string& text, std::vector<string>& seen, const string& item) {
    // The whole items are compared, not the joined text: a search in the text would take "mem(1)"
    // as present once "bigmem(1)" is there. Items that differ only in amount, such as "a(1)" and
    // "a(2)", are both kept.
    for (const string& s : seen)
        if (s == item) return;
    seen.push_back(item);
    if (!text.empty()) text += ' ';
    text += item;
}

// Chooses the amounts that Create_OXQ_TASK writes in abbreviated byte form. The comparison ignores
// case.
bool is_memory_resource(const char* name) {
    return strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name, "ConsumableLargePageMemory") == 0;
}

// Most bits come from the record s and not from the step, so the record's checkpoint, type, node
// usage and restart fields must be filled before this is called. The step gives the hold and
// favored bits, and vars, which may be null, the data staging bits.
unsigned step_flags(const _oxq_step& s, const Step& step, const StepVars* vars) {
    unsigned f = 0;
    if (step.flags_ & Step::kFlagUserHold) f |= kOxqUserHold;
    // A move hold counts as a system hold too: kFlagMoveHold alone sets both kOxqSystemHold and
    // kOxqMoveJobHold.
    if (step.flags_ & (Step::kFlagSystemHold | Step::kFlagMoveHold)) f |= kOxqSystemHold;
    if (step.flags_ & Step::kFlagMoveHold) f |= kOxqMoveJobHold;
    if (step.flags_ & Step::kFlagFavored) f |= kOxqFavored;
    // Here and in the switches below, a value without a case sets no bit, so a reader of the flags
    // must allow for none of the group being set.
    switch (s.checkpoint) {
        case 2: f |= kOxqCkptNo; break;
        case 3: f |= kOxqCkptYes; break;
        case 5: f |= kOxqCkptInterval; break;
        default: break;
    }
    switch (s.step_type) {
        case 0: f |= kOxqSerial; break;
        case 1: f |= kOxqParallel; break;
        case 2: f |= kOxqPvm; break;
        case 4: f |= kOxqTorusline; break;
        default: break;
    }
    f |= s.job_kind == 1 ? kOxqInteractive : (s.job_kind == 0 ? kOxqBatch : 0u);
    switch (s.node_usage) {
        case 0: f |= kOxqNodeUsage0; break;
        case 1: f |= kOxqNodeUsage1; break;
        case 2: f |= kOxqNodeUsage2; break;
        case 3: f |= kOxqNotShared; break;
        case 4: f |= kOxqSliceNotShared; break;
        default: break;
    }
    // Zero alone means no restart; every other value, negative ones included, sets kOxqRestart.
    f |= s.restart == 0 ? kOxqNoRestart : kOxqRestart;
    if (vars) {
        // The two directions exclude each other in the record: inbound wins when the step has both
        // flags.
        if (vars->flags_ & StepVars::kDstgInbound) f |= kOxqDstgInbound;
        else if (vars->flags_ & StepVars::kDstgOutbound) f |= kOxqDstgOutbound;
    }
    return f;
}

// The names of the multi-chip-module options, in the order of their codes.
const char* const kMcmOptionNames[] = {"mcm_accumulate", "mcm_distribute", "mcm_mem_none", "mcm_mem_pref",
                                       "mcm_mem_req",    "mcm_sni_none",   "mcm_sni_pref", "mcm_sni_req"};

// Each code is an index into kMcmOptionNames, so that table's order must not change. Codes 0, 9, 3
// give "mcm_accumulate mcm_mem_pref": 9 is out of range and is dropped without a trace. Repeated
// codes are repeated in the text.
string mcm_affinity_text(const Vector<int>& codes) {
    string out;
    for (int i = 0; i < codes.size(); ++i) {
        const int code = codes[i];
        if (code < 0 || code >= static_cast<int>(std::size(kMcmOptionNames))) continue;
        if (!out.empty()) out += ' ';
        out += kMcmOptionNames[code];
    }
    return out;
}

// The task instances of the node's tasks, as the step's host file places them: machine by machine, on
// each the instances of each task (its instances per machine instance times the machine's instances).
// The ids go on from first, the instances of the step's earlier nodes.
void add_task_instances(Node* node, _oxq_node& record, int first) {
    int next_id = first;
    AttributedList<OxMachine, NodeMachineUsage>::cursor_t mc = nullptr;
    for (OxMachine* m = node->machines().first(mc); m; m = node->machines().next(mc)) {
        NodeMachineUsage* usage = AttributedList<OxMachine, NodeMachineUsage>::attribute_at(mc);
        // A machine without usage counts as zero instances, so only a master task can still be
        // placed on it.
        const int machine_instances = usage ? usage->count() : 0;
        ContextList<Task>::cursor_t tcur = nullptr;
        // The slot runs in parallel with the node's task list and indexes record.tasks. This works
        // because Create_OXQ_NODE pushes one entry per task in list order, null ones included, and
        // because the loop header advances the slot even after a continue.
        size_t slot = 0;
        for (Task* task = node->tasks().list().next(tcur); task;
             task = node->tasks().list().next(tcur), ++slot) {
            if (slot >= record.tasks.size() || !record.tasks[slot]) continue;
            _oxq_task& t = *record.tasks[slot];
            // A master task runs once, on the node's first machine.
            const int64_t count =
                task->master_ ? (t.instances.empty() ? 1 : 0) : int64_t{task->instances_} * machine_instances;
            // With first 0, tasks of 2 and 1 instances, and machines counting 1 and 2, the first
            // machine gets ids 0-1 for the first task and 2 for the second; the second machine
            // gets 3-6 and 7-8. A task's ids are therefore not contiguous across machines. The
            // count is computed in 64 bits so that the product can't overflow an int.
            for (int64_t k = 0; k < count; ++k) {
                auto inst = std::make_unique<_oxq_task_inst>();
                inst->task_id = next_id++;
                // Without step and node the machine record carries the name only: no state, vip or
                // cpus.
                inst->machine = Create_OXQ_MACH(m, nullptr, nullptr);
                inst->task = &t;
                t.instances.push_back(std::move(inst));
            }
        }
    }
}

// Create_OXQ_NODE sums this over the nodes already in the step record to find where the next
// node's task ids begin.
int instances_of(const _oxq_node& node) {
    int n = 0;
    for (const auto& t : node.tasks)
        if (t) n += static_cast<int>(t->instances.size());
    return n;
}

}  // namespace

// A negative value stands for unlimited. With a hard limit of 100, a soft limit of -1 or 500
// becomes 100 and one of 50 stays; with a hard limit of -1 the soft limit is left as it is.
void AdjustSoftLimit64(int64_t* hard, int64_t* soft) {
    if (*hard >= 0 && (*soft < 0 || *soft > *hard)) *soft = *hard;
}

// The same rule in 32 bits, for the checkpoint pair.
void AdjustSoftLimit32(int* hard, int* soft) {
    if (*hard >= 0 && (*soft < 0 || *soft > *hard)) *soft = *hard;
}

// Gives null for null vars, so a step record without step variables has no limits object and its
// reader must check for that.
std::unique_ptr<_oxq_limits> Create_OXQ_LIMITS(const StepVars* vars) {
    if (!vars) return nullptr;
    auto l = std::make_unique<_oxq_limits>();
    // Copies one limit and caps its soft value at once, so a pair filled through here can't show a
    // soft limit above a finite hard one.
    auto pair = [](const OxLimit& limit, int64_t& hard, int64_t& soft) {
        hard = limit.hard_;
        soft = limit.soft_;
        AdjustSoftLimit64(&hard, &soft);
    };
    pair(vars->cpu_limit_, l->cpu_hard, l->cpu_soft);
    pair(vars->data_limit_, l->data_hard, l->data_soft);
    pair(vars->core_limit_, l->core_hard, l->core_soft);
    pair(vars->file_limit_, l->file_hard, l->file_soft);
    pair(vars->rss_limit_, l->rss_hard, l->rss_soft);
    pair(vars->stack_limit_, l->stack_hard, l->stack_soft);
    pair(vars->job_cpu_limit_, l->step_cpu_hard, l->step_cpu_soft);
    pair(vars->wall_clock_limit_, l->wall_clock_hard, l->wall_clock_soft);
    pair(vars->as_limit_, l->as_hard, l->as_soft);
    pair(vars->nproc_limit_, l->nproc_hard, l->nproc_soft);
    pair(vars->memlock_limit_, l->memlock_hard, l->memlock_soft);
    pair(vars->locks_limit_, l->locks_hard, l->locks_soft);
    pair(vars->nofile_limit_, l->nofile_hard, l->nofile_soft);
    // The checkpoint pair is kept in 32 bits: a value beyond them is unlimited.
    auto narrow = [](int64_t v) { return v < 0 || v > INT32_MAX ? -1 : static_cast<int>(v); };
    l->ckpt_hard = narrow(vars->ckpt_time_limit_.hard_);
    l->ckpt_soft = narrow(vars->ckpt_time_limit_.soft_);
    // The capping has to follow the narrowing. A soft value of 5000000000 first becomes -1, and
    // with a hard limit of 3600 is then brought down to 3600.
    AdjustSoftLimit32(&l->ckpt_hard, &l->ckpt_soft);
    return l;
}

// Lists each requirement as name(amount) with the plain number, unlike Create_OXQ_TASK, which
// abbreviates memory amounts.
string node_resources_text(Node* node) {
    string text;
    std::vector<string> seen;
    // A local struct can't use the function's local variables directly, so it gets pointers to
    // them, which must be set before the traversal starts.
    struct Collect : ResourceReqFunctor {
        string* text;
        std::vector<string>* seen;
        int operator()(OxResourceReq* req) override {
            string item = req->name();
            item += '(';
            item += string(req->amount());
            item += ')';
            add_item(*text, *seen, item);
            return 1;
        }
    } collect;
    collect.text = &text;
    collect.seen = &seen;
    node->resourceReqs().traverse(collect);
    return text;
}

// The two optional arguments decide how much is filled: step adds the state, node adds the cpus,
// and the vip needs both. A null machine gives null.
std::unique_ptr<_oxq_mach> Create_OXQ_MACH(OxMachine* machine, Step* step, Node* node) {
    if (!machine) return nullptr;
    auto m = std::make_unique<_oxq_mach>();
    m->name = machine->name();
    // A step that has no machines leaves the state unset, which differs from "IDLE": that is given
    // when the step has machines but this one is not among them or has no status.
    if (step && step->machines().list().count() != 0) {
        // The step's association of this machine: decoded lists hold machines of their own, so the same
        // machine may be another object here than in the node's list; its name tells.
        Status* status = nullptr;
        Step::machine_cursor_t cur = nullptr;
        for (OxMachine* sm = step->machines().first(cur); sm; sm = step->machines().next(cur)) {
            if (sm != machine && sm->name() != machine->name()) continue;
            status = AttributedList<OxMachine, Status>::attribute_at(cur);
            break;
        }
        m->state = status ? string(status->stateName()) : string("IDLE");
    }
    if (node && node->machines().list().count() != 0) {
        // The usage is looked up with the machine object itself, not by name as the state is
        // above. Create_OXQ_NODE therefore passes machines taken from this same node's list.
        if (NodeMachineUsage* usage = node->machines().attribute_of(machine)) {
            const StepVars* vars = step ? step->stepVars() : nullptr;
            // The vip is taken over only when the step's variables name one; without a step it
            // stays empty even if the usage holds a value.
            if (vars && !vars->vip_.empty()) m->vip = usage->vip_;
            for (const BitArray& cpus : usage->cpus()) {
                auto cpu = std::make_unique<_oxq_task_cpu>();
                cpu->text = cpus.toString();
                m->cpus.push_back(std::move(cpu));
            }
        }
    }
    return m;
}

// Name and speed are those of the step's first machine, while both usages are the step's own
// fields. A step without machines gives null, even if it has usage figures. The step itself must
// not be null.
std::unique_ptr<_oxq_usage> Create_OXQ_USAGE(Step* step) {
    Step::machine_cursor_t cur = nullptr;
    OxMachine* first = step->getFirstMachine(cur);
    if (!first) return nullptr;
    auto u = std::make_unique<_oxq_usage>();
    u->machine_name = first->name();
    u->machine_speed = first->get_machine_speed();
    u->starter_rusage = copy_rusage(step->starter_rusage_);
    u->step_rusage = copy_rusage(step->step_rusage_);
    return u;
}

// The node argument is kept as a plain back pointer, so the node record must live at least as long
// as the task record.
std::unique_ptr<_oxq_task> Create_OXQ_TASK(Task* task, _oxq_node* node) {
    if (!task) return nullptr;
    auto t = std::make_unique<_oxq_task>();
    t->name = task->name_;
    t->master = task->master_;
    if (TaskVars* vars = task->taskVars()) {
        t->executable = vars->executable_;
        t->exec_args = vars->arguments_;
    }
    std::vector<string> seen;
    ContextList<OxResourceReq>::cursor_t cur = nullptr;
    for (int i = 0, count = task->resourceReqs().count(); i < count; ++i) {
        OxResourceReq* req = task->resourceReqs().list().next(cur);
        if (!req) continue;
        string item = req->name();
        item += '(';
        if (is_memory_resource(req->name().c_str())) {
            string amount;
            item += AbbreviatedByteFormat2(amount, req->amount());
        } else {
            item += string(req->amount());
        }
        item += ')';
        // Duplicates are judged on the formatted text, so two memory amounts of the same resource
        // that abbreviate to the same text are listed once.
        add_item(t->resources, seen, item);
    }
    t->node = node;
    return t;
}

// The record must hold just the step's earlier nodes when this is called, since the task ids
// continue from their instances. Create_OXQ_STEP keeps to this by pushing each node only after it
// is built.
std::unique_ptr<_oxq_node> Create_OXQ_NODE(Node* node, _oxq_step* record, Step* step) {
    if (!node) return nullptr;
    auto n = std::make_unique<_oxq_node>();
    n->name = node->name_;
    n->node_min = node->min_instances_;
    n->node_max = node->max_instances_;
    n->requirements = node->requirements_;
    n->preferences = node->preferences_;
    AttributedListBase::cursor_t mcur = nullptr;
    for (int i = 0, count = node->machines().list().count(); i < count; ++i)
        n->machines.push_back(Create_OXQ_MACH(node->machines().next(mcur), step, node));
    ContextList<Task>::cursor_t tcur = nullptr;
    // A null task still takes its place in the vector, which keeps positions equal to those in the
    // node's task list.
    for (int i = 0, count = node->tasks().count(); i < count; ++i)
        n->tasks.push_back(Create_OXQ_TASK(node->tasks().list().next(tcur), n.get()));
    // If the earlier nodes hold 4 and 2 instances, this node's ids start at 6; without a step
    // record they start at 0.
    int first_id = 0;
    if (record)
        for (const auto& earlier : record->nodes)
            if (earlier) first_id += instances_of(*earlier);
    // Must come after the task records are made, because the instances are stored in them.
    add_task_instances(node, *n, first_id);
    n->step = record;
    n->resources = node_resources_text(node);
    return n;
}

std::unique_ptr<_oxq_step> Create_OXQ_STEP(Step* step, _oxq_job* job) {
    if (!step) return nullptr;
    auto s = std::make_unique<_oxq_step>();
    s->step.reset(step);
    s->job = job;
    // Read from the job record, so Create_OXQ_JOB sets the job number before it builds any step.
    s->job_number = job ? job->job_number : 0;
    s->step_number = step->number_;
    if (Job* j = step->job()) {
        const string& id = j->id();
        // Finds the last dot, so that a host name with dots stays whole: "a.b.12" gives the host
        // "a.b". An id without a dot is taken as the host unchanged.
        const int dot = [&] {
            int at = -1;
            for (int i = 0; i < id.length(); ++i)
                if (id[i] == '.') at = i;
            return at;
        }();
        s->host = dot < 0 ? id : id.substr(0, dot);
    }
    s->step_name = step->name_;
    s->step_type = step->job_type_;
    for (const AdapterReq& a : adapter_requirements(step->stepVars())) {
        auto r = std::make_unique<_oxq_adapter_req>();
        r->network = a.name;
        r->protocol = a.comm;
        // Every subsystem other than user space is recorded as mode 0.
        r->mode = a.subsystem == AdapterReq::kUserSpace ? 1 : 0;
        r->usage = a.sharing;
        r->instances = a.instances;
        a.format(r->text);
        s->adapter_reqs.push_back(std::move(r));
    }
    s->dispatch_time = step->dispatch_time_;
    s->eligibility_time = step->eligibility_time_;
    s->completion_date = step->completion_date_;
    s->completion_code = step->completion_code_;
    s->state = step->query_state_;
    s->sysprio = step->sysprio_;
    s->class_sysprio = step->class_sysprio_;
    s->group_sysprio = step->group_sysprio_;
    s->user_sysprio = step->user_sysprio_;
    s->q_sysprio = step->last_sysprio_;
    s->previous_q_sysprio = step->previous_sysprio_;
    // Computed against the current time, so the value belongs to the moment the record is built.
    s->user_hold_time = step->userHoldTimeAt(Clock::get().now());

    Step::machine_cursor_t cur = nullptr;
    // These records have names only; the machines' states are in the records under the nodes.
    for (int i = 0, count = step->machines().list().count(); i < count; ++i)
        s->machines.push_back(Create_OXQ_MACH(step->getNextMachine(cur), nullptr, nullptr));

    s->dependency = step->dependency_;
    s->task_geometry = step->task_geometry_;
    s->usage = Create_OXQ_USAGE(step);
    s->reservation_id = step->reservation_id_;

    // Without step variables the fields set in this block keep the record's defaults and limits
    // stays null.
    if (const StepVars* v = step->stepVars()) {
        s->mpich = v->mpich_ ? 1 : 0;
        s->user_priority = v->user_priority_;
        s->node_usage = v->node_usage_;
        s->data_stage_dependency = v->dstg_dependency_;
        s->bulk_transfer = v->bulk_xfer_ ? 1 : 0;
        s->account = v->account_;
        s->limits = Create_OXQ_LIMITS(v);
        // 0 and 1 are codes and every other value is written as its number, so 4 gives "4".
        s->blocking = v->blocking_ == 0   ? string("UNSPECIFIED")
                      : v->blocking_ == 1 ? string("UNLIMITED")
                                          : string(v->blocking_);
        s->checkpoint = v->checkpoint_;
        s->class_name = v->class_name_;
        s->comment = v->comment_;
        s->environment = join(v->environment_);
        s->error_file = v->error_file_;
        // A negative image size is recorded as 0.
        s->image_size = v->image_size_ < 0 ? 0 : v->image_size_;
        s->initial_dir = v->initial_dir_;
        s->shell = v->shell_;
        s->group = v->group_name_;
        s->input_file = v->input_file_;
        s->output_file = v->output_file_;
        s->notification = v->notification_;
        s->notify_user = v->notify_user_;
        s->restart = v->restart_;
        s->hold_until = v->start_date_;
        s->restart_same_nodes = v->restart_same_nodes_;
        s->restart_from_ckpt = v->restart_from_ckpt_;
        s->ckpt_dir = v->ckpt_dir_;
        // Drops one trailing slash: "/ckpt/" becomes "/ckpt". The length test keeps the root
        // directory "/" from becoming empty.
        if (s->ckpt_dir.length() > 1 && s->ckpt_dir[s->ckpt_dir.length() - 1] == '/')
            s->ckpt_dir = s->ckpt_dir.substr(0, s->ckpt_dir.length() - 1);
        s->ckpt_file = v->ckpt_file_;
        s->ckpt_execute_dir = v->ckpt_execute_dir_;
        s->requested_reservation_id = v->reservation_id_;
        s->large_page = v->large_page_;
        s->preemptable = v->preemptable_;
        s->rset = v->rset_name_;
        s->task_affinity = v->task_affinity_;
        s->cpus_per_core = v->cpus_per_core_;
        s->parallel_threads = v->parallel_threads_;
        s->coschedule = (v->flags_ & StepVars::kCoschedule) ? 1 : 0;
        s->smt = v->smt_;
        s->mcm_affinity = mcm_affinity_text(v->mcm_affinity_);
        // Only a VanTrel job carries a VanTrel job id.
        s->vantrel_job = v->vantrel_job_id_.empty() ? 0 : 1;
        if (s->vantrel_job) {
            int error = 0;
            s->vantrel_job_id = atoi32x(v->vantrel_job_id_.c_str(), &error);
            // An id that can't be converted is recorded as -1 while vantrel_job stays 1, so the
            // job is still known as one of this kind.
            if (error) s->vantrel_job_id = -1;
            s->vip = v->vip_;
        }
        s->cluster_option = v->cluster_option_;
    }
    ContextList<Node>::cursor_t ncur = nullptr;
    // The step record is passed along while it is being filled: each node reads the nodes pushed
    // before it to number its tasks, so the nodes must be built in order.
    for (int i = 0, count = step->nodes().count(); i < count; ++i)
        s->nodes.push_back(Create_OXQ_NODE(step->nodes().list().next(ncur), s.get(), step));
    // Comes after the block on the step variables, because step_flags reads the checkpoint, node
    // usage and restart values stored there.
    s->flags = step_flags(*s, *step, step->stepVars());
    s->recurring = "False";
    s->stripe_min_networks = "False";
    if (step->reservation_binding_) s->soft_binding = "(soft)";
    s->preempt_reason = step->preempting_step_id_;
    s->preempt_history = step->preemption_history_;
    return s;
}

// Fills the job's own fields first and then the steps, which get a pointer to this record and read
// its job number. The job's kind comes last, as it is derived from the finished step records.
std::unique_ptr<_oxq_job> Create_OXQ_JOB(Job* job) {
    if (!job) return nullptr;
    auto j = std::make_unique<_oxq_job>();
    j->job.reset(job);
    j->job_number = job->number_;
    j->job_name = job->name();
    j->schedd_host = job->schedd_host_;
    j->submit_host = job->submit_host_;
    j->queue_date = job->queue_date_;
    j->job_queue_key = job->queue_key_;
    // A job without credential keeps the record's default owner, group and ids.
    if (Credential* c = job->credential()) {
        j->owner = c->owner_;
        j->uid = c->uid_;
        j->unix_group = c->group_;
        j->gid = c->gid_;
    }
    JobStep::step_cursor_t cur = nullptr;
    int slot = 0;
    for (Step* step = job->getFirstJobStep(cur); step; step = job->getNextJobStep(cur), ++slot) {
        std::unique_ptr<_oxq_step> s = Create_OXQ_STEP(step, j.get());
        if (!s && Cmd_Debug) dprintfx(1, "Warning: Cannot process step number %d of Job %s\n", slot, job->name().c_str());
        j->steps.push_back(std::move(s));
    }
    // The first step of type 1 or 2 decides the kind: steps of types 0, 2, 1 give 4, not 2. If
    // there is none, job_kind keeps its default.
    for (const auto& s : j->steps) {
        if (!s) continue;
        if (s->step_type == 1) {
            j->job_kind = 2;
            break;
        }
        if (s->step_type == 2) {
            j->job_kind = 4;
            break;
        }
    }
    return j;
}

}  // namespace oxq
