// ox_get_data: the data of the objects of a query answer by numeric data code, one table per object kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/OxFairShare.h"
#include "client/OxQuery.h"
#include "client/OxQueryClasses.h"
#include "client/OxQueryReservations.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/ModelTypes.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "job/ResourceReqList.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "machine/ClusterRecord.h"
#include "machine/MachineFields.h"
#include "machine/OxAdapter.h"
#include "machine/OxMachine.h"
#include "machine/OxRunpolicy.h"
#include "machine/Reservation.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

namespace {

// Where the first/next codes of an object stand: the index of the sub-list item handed out last.
struct Cursor {
    // Before any walk the index is -1, so a next code used without a first code adds one and hands
    // out item 0, the same item the first code gives.
    int index = -1;
};

// Guards g_cursors and is also held while a list is walked to the remembered index. std::mutex is
// not recursive, so nothing called under it may take it again; ox_forget_cursors in particular
// must not be reached from inside a lookup.
std::mutex g_cursor_mutex;
// Keyed by the object's address alone, without holding the object. An entry left behind by a
// destroyed object would be taken over by a new one at the same address, which is why
// ox_forget_cursors exists.
std::unordered_map<const void*, Cursor> g_cursors;

// Creates the entry, with index -1, when the object has none. Call it with g_cursor_mutex held.
// The reference stays valid when other objects are added, since unordered_map does not move its
// elements, but not after an erase of this key.
Cursor& cursor_of(const void* object) { return g_cursors[object]; }

// The result of one lookup: the code was known (stored) or not.
constexpr int kStored = 0;
// Also returned when memory for a text or list cannot be had, so -1 from ox_get_data does not
// always mean that the code is wrong. In these cases the caller's variable is left untouched.
constexpr int kUnknown = -1;

// The data code alone fixes the type behind the caller's pointer; nothing here can check it. The
// variable must be an int for codes answered by put, an int64_t for put64 and a double for
// put_double.
int put(void* out, int v) {
    *static_cast<int*>(out) = v;
    return kStored;
}
// Writes eight bytes. A caller that passes the address of a plain four-byte int gets the
// neighbouring four bytes overwritten, so moving a code from put to put64 changes the interface
// for its callers.
int put64(void* out, int64_t v) {
    *static_cast<int64_t*>(out) = v;
    return kStored;
}
int put_double(void* out, double v) {
    *static_cast<double*>(out) = v;
    return kStored;
}
// Hands out the pointer strdupx returned and not one into the object's string, so a later change
// of the object does not reach the caller's text. An empty string still gives a pointer to an
// empty text, not null.
int put_text(void* out, const string& text) {
    char* copy = strdupx(text.c_str());
    if (!copy) return kUnknown;
    *static_cast<char**>(out) = copy;
    return kStored;
}
// Builds a null-terminated array of separately allocated texts. Two texts take three pointers, the
// last one null; an empty vector gives an array holding only the null, so callers can loop without
// testing the array pointer itself.
int put_texts(void* out, const std::vector<string>& texts) {
    // The zero fill of calloc does two jobs: it supplies the closing null, and it keeps the array
    // terminated at each moment while it is being filled, which the clean-up below depends on.
    auto** list = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (!list) return kUnknown;
    for (size_t i = 0; i < texts.size(); ++i) {
        list[i] = strdupx(texts[i].c_str());
        if (!list[i]) {
            // Frees the texts copied so far together with the array. If the third copy fails,
            // entries 0 and 1 are set and entry 2 is null, so the release ends there.
            free_strings(list);
            return kUnknown;
        }
    }
    *static_cast<char***>(out) = list;
    return kStored;
}
// The library's own Vector is indexed by int; its texts are copied into a std::vector first so
// that allocation and failure handling stay in the one overload above.
int put_texts(void* out, const Vector<string>& texts) {
    std::vector<string> v;
    v.reserve(texts.size());
    for (int i = 0; i < texts.size(); ++i) v.push_back(texts[i]);
    return put_texts(out, v);
}
// The object is lent: no copy is made and no reference is added here, so the pointer is good only
// as long as the answer that holds the object. A null object is stored as well and still counts as
// kStored.
int put_object(void* out, const void* object) {
    *static_cast<const void**>(out) = object;
    return kStored;
}

// The item at index of a context list (null past the end).
template <class T>
T* item_at(ContextList<T>& list, int index) {
    // Walks from the head on each call, because only an index is remembered between calls and
    // never a list position. A list that changes between two calls therefore cannot leave a stale
    // position behind; the price is that a full walk takes quadratic time.
    typename ContextList<T>::cursor_t cur = nullptr;
    T* e = nullptr;
    for (int i = 0; i <= index; ++i) {
        // Index 0 passes here once and index 2 three times. A negative index does not enter the
        // loop, and e stays null.
        e = list.list().next(cur);
        if (!e) return nullptr;
    }
    return e;
}

// First (first true) or next item of an object's sub-list.
template <class T, class Get>
int sub_item(const void* owner, bool first, void* out, Get get) {
    // Taken before the index is read and kept until the item is stored, so two threads walking the
    // same object each get a consistent step, though they share one index and split the items
    // between them.
    std::lock_guard<std::mutex> l(g_cursor_mutex);
    // There is one cursor per object, not one per kind of sub-list. A step's machines and nodes
    // share it, so one walk has to be finished before the other is begun.
    Cursor& c = cursor_of(owner);
    // For a list of two items, first gives index 0, next gives 1, and a further next gives 2,
    // which is past the end.
    c.index = first ? 0 : c.index + 1;
    // The end of the list shows as a null object with the result kStored; callers must test the
    // pointer, not the return value.
    return put_object(out, get(c.index));
}

// The step's machine at index (null past the end or for a negative index), cur left on its association.
OxMachine* machine_at(Step* step, int index, Step::machine_cursor_t& cur) {
    // Reset here so that the walk starts at the first machine whatever the caller's cursor held.
    // After a hit it stands on the machine's entry, and the status lookup in step_data reads the
    // attribute from there.
    cur = nullptr;
    OxMachine* m = nullptr;
    for (int i = 0; i <= index; ++i) {
        m = step->getNextMachine(cur);
        if (!m) return nullptr;
    }
    return index < 0 ? nullptr : m;
}

// Puts one blank between items and none at the ends: "A=1" and "B=2" become "A=1 B=2", and an
// empty vector becomes an empty text. Blanks inside an item are not marked, so the result cannot
// always be split back.
string joined(const Vector<string>& v) {
    string out;
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += " ";
        out += v[i];
    }
    return out;
}

int job_data(Job* job, int code, void* out) {
    // May be null. The uid and gid codes then answer -1 and the group code an empty text, all
    // still as kStored.
    Credential* cred = job->credential();
    switch (code) {
        case OX_JobVersion: return put(out, 10);
        case OX_JobNumber: return put(out, job->number_);
        case OX_JobName: return put_text(out, job->name());
        case OX_JobId: return put_text(out, job->id());
        case OX_JobScheddHost: return put_text(out, job->schedd_host_);
        case OX_JobSubmitHost: return put_text(out, job->submit_host_);
        case OX_JobQueueDate: return put64(out, job->queue_date_);
        case OX_JobOwner: return put_text(out, job->owner());
        case OX_JobUid: return put(out, cred ? cred->uid_ : -1);
        case OX_JobUnixGroup: return put_text(out, cred ? cred->group_ : string());
        case OX_JobGid: return put(out, cred ? cred->gid_ : -1);
        case OX_JobStepCount: return put(out, job->stepList().size());
        case OX_JobQueueKey: return put(out, job->queue_key_);
        case OX_JobGetFirstStep:
        case OX_JobGetNextStep:
            // The lambda only fetches by index; sub_item moves the cursor and holds the lock
            // around the call. The cursor belongs to the job, so walking a step's nodes inside a
            // loop over the steps does not disturb the outer loop.
            return sub_item<Step>(job, code == OX_JobGetFirstStep, out,
                                  [job](int i) { return item_at(job->stepList().steps(), i); });
        default: return kUnknown;
    }
}

// Answers the codes whose values live in the step's StepVars. It is the last stop for step codes,
// so a code that neither switch lists ends in the default here.
int step_vars_data(StepVars* v, int code, void* out) {
    // Stands in when the step has no StepVars, so known codes give default values instead of
    // failing. One instance serves all calls and threads, so the cases below must only read from
    // v.
    static StepVars kEmpty;
    if (!v) v = &kEmpty;
    switch (code) {
        case OX_StepMpich: return put(out, v->mpich_);
        case OX_StepNodeUsage: return put(out, v->node_usage_);
        case OX_StepDataStageDependency: return put_text(out, v->dstg_dependency_);
        case OX_StepBulkTransfer: return put(out, v->bulk_xfer_ ? 1 : 0);
        case OX_StepAccount: return put_text(out, v->account_);
        case OX_StepBlocking: return put(out, v->blocking_);
        case OX_StepCheckpoint: return put(out, v->checkpoint_);
        case OX_StepClassName: return put_text(out, v->class_name_);
        case OX_StepComment: return put_text(out, v->comment_);
        case OX_StepEnvironment: return put_text(out, joined(v->environment_));
        case OX_StepErrorFile: return put_text(out, v->error_file_);
        // A negative image size is reported as 0, so callers never see a value below zero.
        case OX_StepImageSize: return put64(out, v->image_size_ < 0 ? 0 : v->image_size_);
        case OX_StepInitialDir: return put_text(out, v->initial_dir_);
        case OX_StepShell: return put_text(out, v->shell_);
        case OX_StepGroup: return put_text(out, v->group_name_);
        case OX_StepInputFile: return put_text(out, v->input_file_);
        case OX_StepOutputFile: return put_text(out, v->output_file_);
        case OX_StepNotification: return put(out, v->notification_);
        case OX_StepNotifyUser: return put_text(out, v->notify_user_);
        case OX_StepRestart: return put(out, v->restart_);
        case OX_StepHoldUntil: return put64(out, v->start_date_);
        case OX_StepCkptDir: return put_text(out, v->ckpt_dir_);
        case OX_StepCkptFile: return put_text(out, v->ckpt_file_);
        case OX_StepCkptExecuteDir: return put_text(out, v->ckpt_execute_dir_);
        case OX_StepRestartSameNodes: return put(out, v->restart_same_nodes_);
        case OX_StepRestartFromCkpt: return put(out, v->restart_from_ckpt_);
        case OX_StepRequestedReservationId: return put_text(out, v->reservation_id_);
        case OX_StepLargePage: return put(out, v->large_page_);
        case OX_StepPreemptable: return put(out, v->preemptable_);
        case OX_StepRset: return put_text(out, v->rset_name_);
        case OX_StepTaskAffinity: return put_text(out, v->task_affinity_);
        case OX_StepCpusPerCore: return put(out, v->cpus_per_core_);
        case OX_StepParallelThreads: return put(out, v->parallel_threads_);
        case OX_StepCoschedule: return put(out, (v->flags_ & StepVars::kCoschedule) ? 1 : 0);
        case OX_StepSmt: return put(out, v->smt_);
        case OX_StepVip: return put_text(out, v->vip_);
        // The id is kept as text but handed out as a number. The converted value is used only if
        // the text is not empty and atoi32x reported no error; otherwise the answer is -1. The
        // text "17" gives 17, an empty text gives -1.
        case OX_StepVantrelJobId: {
            int id = -1;
            int err = 0;
            const int n = atoi32x(v->vantrel_job_id_.c_str(), &err);
            if (!v->vantrel_job_id_.empty() && err == 0) id = n;
            return put(out, id);
        }
        case OX_StepClusterOption: return put_text(out, v->cluster_option_);
        case OX_StepUserPriority: return put(out, v->user_priority_);
        case OX_StepTotalTasks: return put(out, v->total_tasks_);
        case OX_StepTasksPerNode: return put(out, v->tasks_per_node_);
        case OX_StepWallClockHard: return put64(out, v->wall_clock_limit_.hard_);
        case OX_StepWallClockSoft: return put64(out, v->wall_clock_limit_.soft_);
        default: return kUnknown;
    }
}

// Step fields are tried first and codes not listed here go on to step_vars_data. A code handled in
// both places, such as the requested reservation id, gets the answer of this switch first.
int step_data(Step* step, int code, void* out) {
    const string& id = step->id();
    switch (code) {
        case OX_StepJobNumber: {
            Job* job = step->job();
            return put(out, job ? job->number_ : 0);
        }
        case OX_StepNumber: return put(out, step->number_);
        case OX_StepId: return put_text(out, id);
        case OX_StepHost: {
            Job* job = step->job();
            // With string() as the other branch the expression yields a temporary, and binding it
            // to a const reference keeps it alive to the end of this block. The view below points
            // into it, so this must not become a reference that outlives the block.
            const string& jid = job ? job->id() : string();
            const std::string_view v = jid.view();
            // Cuts at the last dot, because the host name may contain dots itself: "node1.site.42"
            // gives "node1.site". An id without a dot is returned whole, and a step without a job
            // gives an empty text.
            const size_t dot = v.rfind('.');
            return put_text(out, string(dot == std::string_view::npos ? v : v.substr(0, dot)));
        }
        case OX_StepName: return put_text(out, step->name_);
        case OX_StepType: return put(out, step->job_type_);
        case OX_StepJobKind: return put(out, 0);
        case OX_StepDispatchTime: return put64(out, step->dispatch_time_);
        case OX_StepEligibilityTime: return put64(out, step->eligibility_time_);
        case OX_StepCompletionDate: return put64(out, step->completion_date_);
        case OX_StepCompletionCode: return put(out, step->completion_code_);
        case OX_StepState: return put(out, step->queryState());
        case OX_StepSysprio: return put(out, step->sysprio_);
        // Evaluated at the current time, so two queries of the same unchanged step can give
        // different values.
        case OX_StepUserHoldTime: return put64(out, step->userHoldTimeAt(Clock::get().now()));
        case OX_StepClassSysprio: return put(out, step->class_sysprio_);
        case OX_StepGroupSysprio: return put(out, step->group_sysprio_);
        case OX_StepUserSysprio: return put(out, step->user_sysprio_);
        case OX_StepQSysprio: return put(out, step->last_sysprio_);
        case OX_StepPreviousQSysprio: return put(out, step->previous_sysprio_);
        case OX_StepMachineCount: return put(out, step->machines().count());
        case OX_StepDependency: return put_text(out, step->dependency_);
        case OX_StepTaskGeometry: return put_text(out, step->task_geometry_);
        case OX_StepNodeCount: return put(out, step->nodes().count());
        case OX_StepReservationId: return put_text(out, step->reservation_id_);
        case OX_StepRecurring: return put(out, step->recurring_step_);
        case OX_StepRequestedReservationId:
            // What the daemons filed as asked; a step they have not seen carries its job file's word.
            if (!step->requested_reservation_id_.empty()) return put_text(out, step->requested_reservation_id_);
            return step_vars_data(step->stepVars(), code, out);
        case OX_StepFlags: return put(out, step->flags_);
        case OX_StepUserHold: return put(out, (step->flags_ & Step::kFlagUserHold) ? 1 : 0);
        case OX_StepSystemHold:
            // A move hold counts as a system hold too. A step with only kFlagMoveHold set answers
            // 1 here and 1 for OX_StepMoveJobHold, so a 1 from this code alone does not tell the
            // two apart.
            return put(out, (step->flags_ & (Step::kFlagSystemHold | Step::kFlagMoveHold)) ? 1 : 0);
        case OX_StepMoveJobHold: return put(out, (step->flags_ & Step::kFlagMoveHold) ? 1 : 0);
        case OX_StepFavored: return put(out, (step->flags_ & Step::kFlagFavored) ? 1 : 0);
        case OX_StepQueuePosition: return put(out, step->queuePosition());
        case OX_StepEstimatedStartTime: return put64(out, static_cast<int64_t>(step->estimatedStartTime()));
        case OX_StepMessages: {
            string text;
            step->getMessages(text);
            return put_text(out, text);
        }
        case OX_StepOwner: {
            Job* job = step->job();
            return put_text(out, job ? job->owner() : string());
        }
        case OX_StepGetFirstMachine:
        case OX_StepGetNextMachine: {
            // Does the work of sub_item by hand, since machines are reached through getNextMachine
            // and a machine cursor and not through item_at. The index rules are the same,
            // including null with kStored at the end.
            std::lock_guard<std::mutex> l(g_cursor_mutex);
            Cursor& c = cursor_of(step);
            c.index = code == OX_StepGetFirstMachine ? 0 : c.index + 1;
            Step::machine_cursor_t cur = nullptr;
            return put_object(out, machine_at(step, c.index, cur));
        }
        case OX_StepMachineState: {
            std::lock_guard<std::mutex> l(g_cursor_mutex);
            Step::machine_cursor_t cur = nullptr;
            // Refers to the machine handed out last, so it belongs right after a first or next
            // machine code. The condition must run before attribute_at, because machine_at is what
            // places cur. With no walk begun, or one past its end, there is no machine and the
            // text is "IDLE".
            const Status* st = machine_at(step, cursor_of(step).index, cur)
                                   ? AttributedList<OxMachine, Status>::attribute_at(cur)
                                   : nullptr;
            return put_text(out, st ? string(st->stateName()) : string("IDLE"));
        }
        case OX_StepGetFirstNode:
        case OX_StepGetNextNode:
            return sub_item<Node>(step, code == OX_StepGetFirstNode, out,
                                  [step](int i) { return item_at(step->nodes(), i); });
        // Safe for a step without StepVars, as a null pointer is accepted there.
        default: return step_vars_data(step->stepVars(), code, out);
    }
}

// "name(amount)" of each requirement, joined by blanks; an item equal to one already taken is left out
// (whole items are compared, so "Cpus(2)" is kept beside "ConsumableCpus(2)").
string resource_text(const ResourceReqList& reqs) {
    std::vector<string> items;
    typename ContextList<OxResourceReq>::cursor_t cur = nullptr;
    for (OxResourceReq* r = reqs.list().next(cur); r; r = reqs.list().next(cur)) {
        // The cast matches the argument to %lld on platforms where int64_t is a plain long. The
        // amount is part of the compared text, so "Cpus(2)" and "Cpus(3)" both stay.
        string item = string::format("%s(%lld)", r->name().c_str(), static_cast<long long>(r->amount()));
        bool seen = false;
        for (const string& i : items) seen = seen || i == item;
        // Keeps the first of equal items in its place: Cpus(2), Memory(5), Cpus(2) gives "Cpus(2)
        // Memory(5)".
        if (!seen) items.push_back(item);
    }
    string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += " ";
        out += items[i];
    }
    return out;
}

int node_data(Node* node, int code, void* out) {
    switch (code) {
        case OX_NodeName: return put_text(out, node->name_);
        case OX_NodeMin: return put(out, node->min_instances_);
        case OX_NodeMax: return put(out, node->max_instances_);
        case OX_NodeRequirements: return put_text(out, node->requirements_);
        case OX_NodePreferences: return put_text(out, node->preferences_);
        case OX_NodeMachineCount: return put(out, node->machines().count());
        case OX_NodeTaskCount: return put(out, node->tasks().count());
        case OX_NodeResources: return put_text(out, resource_text(node->resourceReqs()));
        case OX_NodeGetFirstTask:
        case OX_NodeGetNextTask:
            return sub_item<Task>(node, code == OX_NodeGetFirstTask, out,
                                  [node](int i) { return item_at(node->tasks(), i); });
        default: return kUnknown;
    }
}

int task_data(Task* task, int code, void* out) {
    // Can be null; executable and arguments are then empty texts, while the fields of the task
    // itself are answered as usual.
    TaskVars* vars = task->taskVars();
    switch (code) {
        case OX_TaskName: return put_text(out, task->name_);
        case OX_TaskMaster: return put(out, task->master_);
        case OX_TaskExecutable: return put_text(out, vars ? vars->executable_ : string());
        case OX_TaskExecArgs: return put_text(out, vars ? vars->arguments_ : string());
        case OX_TaskInstanceCount: return put(out, task->instances_);
        case OX_TaskResources: return put_text(out, resource_text(task->resourceReqs()));
        default: return kUnknown;
    }
}

int machine_data(OxMachine* m, int code, void* out) {
    switch (code) {
        case OX_MachineName: return put_text(out, m->name());
        case OX_MachineArch: return put_text(out, m->get_architecture());
        case OX_MachineOpSys: return put_text(out, m->get_opsys());
        case OX_MachineScheddState: return put(out, m->get_schedd_state());
        case OX_MachineStartdState: return put_text(out, m->get_startd_state());
        case OX_MachineTotalJobs: return put(out, m->get_total_jobs());
        case OX_MachineIdleJobs: return put(out, m->get_idle_jobs());
        case OX_MachinePendingJobs: return put(out, m->get_pending_jobs());
        case OX_MachineStartingJobs: return put(out, m->get_starting_jobs());
        case OX_MachineRunningJobs: return put(out, m->get_running_jobs());
        case OX_MachineRemovePendingJobs: return put(out, m->get_remove_pending_jobs());
        case OX_MachineHeldJobs: return put(out, m->get_held_jobs());
        case OX_MachineRunningTasks: return put(out, m->get_running_tasks());
        case OX_MachineLoadAverage: return put_double(out, m->get_load_average());
        case OX_MachineKeyboardIdle: return put(out, m->get_keyboard_idle());
        case OX_MachineSwapSpace: return put64(out, m->get_swap_space());
        case OX_MachineRealMemory: return put64(out, m->get_real_memory());
        case OX_MachineDisk: return put64(out, m->get_disk());
        case OX_MachineMaxStarters: {
            // A machine without a run policy answers -1, which a caller has to tell from a real
            // count of starters.
            OxRunpolicy* policy = m->runpolicy();
            return put(out, policy ? policy->maxStarters() : -1);
        }
        case OX_MachineCpus: return put(out, m->get_cpus());
        case OX_MachineCustomMetric: return put(out, m->get_custom_metric());
        case OX_MachineSubmitOnly: return put(out, m->get_submit_only());
        case OX_MachineRsetSupportType: return put(out, m->get_rset_support_type());
        case OX_MachineSpeed: return put_double(out, m->get_machine_speed());
        case OX_MachineFeatures: return put_texts(out, m->get_feature_list());
        case OX_MachineStepList: return put_texts(out, m->get_step_list());
        case OX_MachineTimeStamp: return put64(out, m->get_time_stamp());
        case OX_MachineGetFirstAdapter:
        case OX_MachineGetNextAdapter:
            return sub_item<OxAdapter>(m, code == OX_MachineGetFirstAdapter, out,
                                       [m](int i) { return item_at(m->adapters(), i); });
        default: return kUnknown;
    }
}

int adapter_data(OxAdapter* a, int code, void* out) {
    switch (code) {
        case OX_AdapterName: return put_text(out, a->adapterName());
        case OX_AdapterType: return put(out, static_cast<int>(a->sub_type()));
        case OX_AdapterNetworkType: return put_text(out, a->networkType());
        case OX_AdapterNetworkId: {
            // All adapter kinds arrive here as OxAdapter, but only a switch adapter has a network
            // id. For the others the cast gives null and the answer is 0, not an unknown code.
            auto* sw = dynamic_cast<OxSwitchAdapter*>(a);
            return put64(out, sw ? sw->networkId() : 0);
        }
        case OX_AdapterReady: return put(out, a->ready());
        case OX_AdapterWindowCount: return put(out, a->windowsInUse());
        default: return kUnknown;
    }
}

int cluster_data(ClusterRecord* c, int code, void* out) {
    switch (code) {
        case OX_ClusterGetFirstResource:
        case OX_ClusterGetNextResource:
            return sub_item<ClusterResource>(c, code == OX_ClusterGetFirstResource, out,
                                             [c](int i) { return item_at(c->resources_, i); });
        case OX_ClusterName: return put_text(out, c->name_);
        case OX_ClusterCentralManagers: return put_texts(out, c->central_managers_);
        case OX_ClusterServingCM: return put_text(out, c->serving_cm_);
        case OX_ClusterMachineList: return put_texts(out, c->machines_);
        case OX_ClusterSubmitOnlyMachines: return put_texts(out, c->submit_only_);
        case OX_ClusterNegotiatorInterval: return put(out, c->negotiator_interval_);
        case OX_ClusterScheduleByResources: return put_texts(out, c->schedule_by_resources_);
        case OX_ClusterSchedulerType: return put_text(out, c->scheduler_type_);
        case OX_ClusterTlSupport: return put(out, c->tl_support_);
        case OX_ClusterTlActive: return put(out, c->tl_active_);
        case OX_ClusterAdmins: return put_texts(out, c->admins_);
        case OX_ClusterSysprio: return put_text(out, c->sysprio_);
        case OX_ClusterMachprio: return put_text(out, c->machprio_);
        default: return kUnknown;
    }
}

int cluster_resource_data(ClusterResource* r, int code, void* out) {
    switch (code) {
        case OX_ClusterResourceName: return put_text(out, r->name_);
        case OX_ClusterResourceAvailable: return put64(out, r->available_);
        case OX_ClusterResourceTotal: return put64(out, r->total_);
        default: return kUnknown;
    }
}

// ---- reservations ----

// The occurrences to come that 3829 lists at most.
constexpr int kListedOccurrences = 100;

// The extra element keeps the allocation from having size zero and leaves a 0 at the end. That 0
// is no reliable end mark, as 0 can be a value such as the first occurrence id; the length has to
// come from the list's own rule or from a count code.
int put_ints(void* out, const std::vector<int>& v) {
    auto* a = static_cast<int*>(std::calloc(v.size() + 1, sizeof(int)));
    if (!a) return kUnknown;
    for (size_t i = 0; i < v.size(); ++i) a[i] = v[i];
    *static_cast<int**>(out) = a;
    return kStored;
}
std::vector<int> ints(const Vector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}
bool cancelled(const Reservation& r, int n) {
    for (int i = 0; i < r.cancelled_occurrences_.size(); ++i)
        if (r.cancelled_occurrences_[i] == n) return true;
    return false;
}

// Lists the ids of occurrences still to come and closes with -1, which cannot be an occurrence id.
// A reservation that does not recur gives just the -1. With current occurrence 3, occurrence 4
// cancelled and the expiration between 5 and 6, the result is 3, 5, -1.
std::vector<int> oids_to_come(Reservation* r) {
    std::vector<int> out;
    if (r->isRecurring()) {
        const RecurringSchedule& s = r->recurringSchedule();
        Reservation* cur = r->current();
        // Starts at the current occurrence when that is a separate object with a valid id; if
        // current() is the reservation itself or the id is negative, counting starts at 0.
        int n = cur != r && cur->occurrence_id_ >= 0 ? cur->occurrence_id_ : 0;
        int64_t t = s.timeAtIndex(n);
        // Three things end the listing: the schedule has no further time, a hundred ids are
        // listed, or the time lies past the expiration. An occurrence exactly at the expiration is
        // still listed, and -1 means no expiration. Cancelled ones do not use up the hundred.
        while (t != RecurringSchedule::kNone && static_cast<int>(out.size()) < kListedOccurrences &&
               (r->expiration_ == -1 || t <= r->expiration_)) {
            if (!cancelled(*r, n)) out.push_back(n);
            // Searching from t + 1 leaves the occurrence just handled behind. The number is raised
            // with each new time, also after a cancelled occurrence, because ids count those too;
            // skipping it would shift all later ids.
            t = s.nextOccurrence(t + 1);
            ++n;
        }
    }
    out.push_back(-1);
    return out;
}

int reservation_data(Reservation* r, int code, void* out) {
    switch (code) {
        case OX_ReservationId:
            return put_text(out, r->reservation_id_);
        case OX_ReservationStartTime:
            return put64(out, r->start_time_);
        case OX_ReservationDuration:
            // Integer division drops the remainder: 5400 gives 90, and 119 gives 1.
            return put(out, r->duration_ / 60);
        case OX_ReservationMachines:
            return put_texts(out, r->reserved_nodes_);
        case OX_ReservationJobs:
            return put_texts(out, r->bound_step_ids_);
        case OX_ReservationModeShared:
            return put(out, (r->mode_ & RESERVATION_SHARED) ? 1 : 0);
        case OX_ReservationModeRemoveOnIdle:
            return put(out, (r->mode_ & RESERVATION_REMOVE_ON_IDLE) ? 1 : 0);
        case OX_ReservationStatus:
            return put(out, r->state_);
        case OX_ReservationOwner:
            return put_text(out, r->owner_);
        case OX_ReservationGroup:
            return put_text(out, r->group_);
        case OX_ReservationCreateTime:
            return put64(out, r->creation_time_);
        case OX_ReservationModifiedBy:
            return put_text(out, r->last_modified_by_);
        case OX_ReservationModifyTime:
            return put64(out, r->modification_time_);
        case OX_ReservationUsers:
            return put_texts(out, r->users_);
        case OX_ReservationGroups:
            return put_texts(out, r->groups_);
        case OX_ReservationTlCnodes:
            return put(out, r->tl_cnodes_);
        case OX_ReservationTlConnection:
            return put(out, r->tl_connection_);
        case OX_ReservationTlShape: {
            std::vector<int> shape = ints(r->tl_shape_);
            // Brings the shape to exactly three numbers, so callers can read three without asking
            // for a length. A stored shape of 4 and 2 gives 4, 2, 0, an empty one three zeros, and
            // further numbers are cut off.
            shape.resize(3, 0);
            return put_ints(out, shape);
        }
        case OX_ReservationTlBasePartitions:
            return put_texts(out, r->tl_base_partitions_);
        case OX_ReservationTlPartition:
            return put_text(out, r->tl_partition_);
        case OX_ReservationExpiration:
            return put64(out, r->expiration_);
        case OX_ReservationCancelledOids:
            // Carries no end mark of its own; the caller reads its length with
            // OX_ReservationCancelledOidCount.
            return put_ints(out, ints(r->cancelled_occurrences_));
        case OX_ReservationCancelledOidCount:
            return put(out, r->cancelled_occurrences_.size());
        case OX_ReservationRecurrence:
            return put_text(out, r->recurringSchedule().text());
        case OX_ReservationRecurrenceZone:
            return put_text(out, r->recurringSchedule().zone());
        case OX_ReservationBindingMethod:
            // Unlike the other mode codes this gives the bits themselves, not 0 or 1, so callers
            // compare with the RESERVATION_ binding constants. It is 0 when neither is set.
            return put(out, r->mode_ & (RESERVATION_FIRM_BINDING | RESERVATION_SOFT_BINDING));
        case OX_ReservationOids:
            return put_ints(out, oids_to_come(r));
        case OX_ReservationJobOids:
            return put_ints(out, ints(r->bound_step_occurrences_));
        case OX_ReservationProvision:
            return put(out, r->provision_flag_ ? 1 : 0);
        default:
            return kUnknown;
    }
}

}  // namespace

// Removes the remembered positions of an object about to go away, and for a job also those of its
// steps and their nodes. It has to run while the object and its lists are still intact, since the
// job's lists are walked to find the addresses.
void ox_forget_cursors(Element* object) {
    if (!object || object->type() != OX_CONTEXT) return;
    std::lock_guard<std::mutex> l(g_cursor_mutex);
    // A listing that walks no steps by data code leaves no cursors: nothing to look for.
    if (g_cursors.empty()) return;
    std::vector<const void*> keys{object};
    if (auto* job = dynamic_cast<Job*>(object)) {
        JobStep::step_cursor_t sc = nullptr;
        for (Step* s = job->getFirstJobStep(sc); s; s = job->getNextJobStep(sc)) {
            keys.push_back(s);
            typename ContextList<Node>::cursor_t nc = nullptr;
            for (Node* n = s->nodes().list().next(nc); n; n = s->nodes().list().next(nc)) keys.push_back(n);
        }
    }
    // Erasing an address that has no entry does nothing, so the list may hold steps and nodes that
    // were never walked.
    for (const void* k : keys) g_cursors.erase(k);
}

// Picks the table by the object's sub-type and leaves the code to it. The static casts depend on
// sub_type() naming the real class; a new kind needs its own case here, with a cast to the
// matching type.
int ox_get_data(OX_element* object, int code, void* value) {
    if (!object || !value) return kUnknown;
    auto* e = static_cast<Element*>(object);
    // Only contexts go further. This check comes before the sub-type is used, because the casts
    // below are chosen by that number alone.
    if (e->type() != OX_CONTEXT) return kUnknown;
    switch (static_cast<int>(e->sub_type())) {
        case kTypeJob: return job_data(static_cast<Job*>(e), code, value);
        case kTypeStep: return step_data(static_cast<Step*>(e), code, value);
        case kTypeNode: return node_data(static_cast<Node*>(e), code, value);
        case kTypeTask: return task_data(static_cast<Task*>(e), code, value);
        case kTypeOxMachine: return machine_data(static_cast<OxMachine*>(e), code, value);
        case kTypePlainAdapter:
        case kTypeSwitchAdapter:
        case kTypeAdapterManager: return adapter_data(static_cast<OxAdapter*>(e), code, value);
        case kTypeClusterRecord: return cluster_data(static_cast<ClusterRecord*>(e), code, value);
        case kTypeClusterResource: return cluster_resource_data(static_cast<ClusterResource*>(e), code, value);
        case kTypeFairShareAnswer: return fair_share_data(static_cast<FairShareAnswer*>(e), code, value);
        case kTypeReservation: return reservation_data(static_cast<Reservation*>(e), code, value);
        // Class and multicluster objects are answered there, and it also gives the -1 for kinds
        // that no table knows.
        default: return ox_get_class_data(e, code, value);
    }
}
