// The job dump of oxsubmit -P.
#include "commands/Submit_cmd_print.h"

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigParse.h"
#include "job/AdapterReq.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepList.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "log/Printer.h"

namespace {

const char* const kJobHeader = "---------- print_job        ----------";
const char* const kCredentialHeader = "---------- print_credential ----------";
const char* const kEnvironmentHeader = "---------- print_environment ---------";
const char* const kStepListHeader = "---------- print_steplist   ----------";
const char* const kStepHeader = "---------- print_step       ----------";
const char* const kAdapterHeader = "---------- print_adapter    ----------";
const char* const kStepVarsHeader = "---------- print_stepvars   ----------";
const char* const kEnvRefHeader = "---------- print_envref     ----------";
const char* const kNodeHeader = "---------- print_node       ----------";
const char* const kTaskHeader = "---------- print_task       ----------";
const char* const kTaskVarsHeader = "---------- print_taskvars   ----------";

// The label padded so that the colon stands in column 27.
std::ostream& label(std::ostream& out, std::string_view text) {
    out << text;
    for (size_t n = text.size(); n < 26; ++n) out << ' ';
    return out << ':';
}

template <class T>
void line(std::ostream& out, std::string_view text, const T& value) {
    label(out, text) << value << '\n';
}

void line(std::ostream& out, std::string_view text, const string& value) {
    label(out, text) << value.view() << '\n';
}

void yes_no(std::ostream& out, std::string_view text, bool value) {
    line(out, text, value ? "TRUE " : "FALSE");
}

// A time as the C library's calendar text, which brings its own newline.
void time_line(std::ostream& out, std::string_view text, int64_t t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    label(out, text) << (ctime_r(&tt, buf) ? buf : "\n");
}

const void* addr(const void* p) {
    return p;
}

const char* name_of(int code, std::initializer_list<const char*> names, const char* other = "") {
    int i = 0;
    for (const char* n : names) {
        if (i++ == code) return n;
    }
    return other;
}

void print_adapter(const AdapterReq& a, std::ostream& out) {
    out << kAdapterHeader << '\n';
    line(out, "AdapterReq::", addr(&a));
    line(out, "AdapterReq::name", a.name);
    line(out, "AdapterReq::comm", a.comm);
    line(out, "AdapterReq::sharing", name_of(a.sharing, {"SHARED", "STEP_SHARED", "NOT_SHARED"}));
    yes_no(out, "AdapterReq::isSHARED", a.sharing == 0);
    yes_no(out, "AdapterReq::isSTEP_SHARED", a.sharing == 1);
    yes_no(out, "AdapterReq::isNOT_SHARED", a.sharing == 2);
    line(out, "AdapterReq::subsystem", name_of(a.subsystem, {"IP", "US"}));
    yes_no(out, "AdapterReq::isIP", a.subsystem == 0);
    line(out, "AdapterReq::isUS", a.subsystem == 1 ? "TRUE" : "FALSE");
    line(out, "AdapterReq::comm_level", name_of(a.commLevel, {"LOW", "AVERAGE", "HIGH"}));
    line(out, "AdapterReq::instances", a.instances);
    out << kAdapterHeader << '\n';
}

void limit_line(std::ostream& out, std::string_view text, const OxLimit& l) {
    label(out, text) << " S = " << l.soft_ << "  H = " << l.hard_ << '\n';
}

string base_name(const string& path) {
    std::string_view p = path.view();
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? path : string(p.substr(slash + 1));
}

string dir_name(const string& path) {
    std::string_view p = path.view();
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return string();
    return slash == 0 ? string("/") : string(p.substr(0, slash));
}

}  // namespace

int print_job(Job* job, std::ostream& out) {
    if (Printer* p = Printer::defPrinter()) p->catalog("oxbar.cat", "oxparse", 0);
    out << kJobHeader << '\n';
    line(out, "Job::", addr(job));
    line(out, "Job::number", job->number_);
    line(out, "Job::name()", job->name());
    line(out, "Job::scheddHost", job->schedd_host_);
    line(out, "Job::submitHost", job->submit_host_);
    time_line(out, "Job::queued", job->queue_date_);
    time_line(out, "Job::completed", 0);  // a submitted job has not completed
    yes_no(out, "Job::isBatch", true);    // every job of a command file is a batch job
    yes_no(out, "Job::isInteractive", false);
    print_credential(job->credential(), out);
    print_environment(job, out);
    print_steplist(&job->stepList(), out);
    line(out, "Job::stepCount", job->stepList().size());
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) print_step(s, out);
    out << kJobHeader << '\n';
    return 0;
}

int print_credential(Credential* c, std::ostream& out) {
    out << kCredentialHeader << '\n';
    line(out, "Credential::", addr(c));
    if (c) {
        line(out, "Credential::uname", c->owner_);
        line(out, "Credential::uid", static_cast<unsigned>(c->uid_));
        line(out, "Credential::gname", c->group_);
        line(out, "Credential::gid", static_cast<unsigned>(c->gid_));
    }
    // The locations of tokens this platform never carries: never their contents.
    line(out, "Credential::afsToken", addr(nullptr));
    line(out, "Credential::dce_env", addr(nullptr));
    out << kCredentialHeader << '\n';
    return 0;
}

int print_environment(Job* job, std::ostream& out) {
    out << kEnvironmentHeader << '\n';
    // The job's environment entries are its steps' environments, in step order; a step without one
    // holds none.
    std::vector<const void*> entries;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        StepVars* v = s->stepVars();
        if (v && v->environment_.size() > 0) entries.push_back(&v->environment_);
    }
    for (int i = 0; i < job->stepList().size(); ++i)
        line(out, "Job::Environment", static_cast<size_t>(i) < entries.size() ? entries[i] : addr(nullptr));
    out << kEnvironmentHeader << '\n';
    return 0;
}

int print_steplist(StepList* list, std::ostream& out) {
    out << kStepListHeader << '\n';
    line(out, "StepList::", addr(list));
    line(out, "StepList::stepCount", list->size());
    // Steps of a command file run in order of their dependencies: the list is sequential.
    yes_no(out, "StepList::isIndependent(T)", false);
    yes_no(out, "StepList::isSequential(F)", true);
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = list->getFirstJobStep(cur); s; s = list->getNextJobStep(cur))
        line(out, "StepList::jobstep", addr(s));
    out << kStepListHeader << '\n';
    return 0;
}

int print_step(Step* step, std::ostream& out) {
    StepVars* v = step->stepVars();
    const int mode = step->job_type_;
    const int sharing = v ? v->node_usage_ : 0;
    out << kStepHeader << '\n';
    line(out, "Step::", addr(step));
    line(out, "Step::name", step->name_);
    line(out, "Step::number", step->number_);
    line(out, "Step::mode", name_of(mode, {"SERIAL", "PARALLEL", "PVM", "NQS", "TORUSLINE"}));
    yes_no(out, "Step::isSerial", mode == 0);
    yes_no(out, "Step::isParallel", mode == 1);
    yes_no(out, "Step::isTorusline", mode == 4);
    yes_no(out, "Step::isPVM", mode == 2);
    yes_no(out, "Step::isNQS", mode == 3);
    line(out, "Step::dependency", step->dependency_);
    line(out, "Step::prio - JCL", v ? v->user_priority_ : 0);
    line(out, "Step::userSysprio", step->user_sysprio_);
    line(out, "Step::groupSysprio", step->group_sysprio_);
    line(out, "Step::classSysprio", step->class_sysprio_);
    line(out, "Step::sysprio", step->sysprio_);
    line(out, "Step::tracker", "");
    line(out, "Step::trackerArgs", "");
    line(out, "Step::umask", "");
    line(out, "Step::sharing",
         name_of(sharing, {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"}));
    yes_no(out, "Step::isShared", sharing == 0);
    yes_no(out, "Step::isSharedStep", sharing == 1);
    yes_no(out, "Step::isNotSharedStep", sharing == 2);
    yes_no(out, "Step::isNotShared", sharing == 3);
    yes_no(out, "Step::isSliceNotShared", sharing == 4);
    out << '\n';
    static const struct {
        int bit;
        const char* name;
    } kFlags[] = {{0x8, "SYSTEM_HOLD"},
                  {0x10, "USER_HOLD"},
                  {0x1000, "BULKXFER"},
                  {0x10000, "IMMEDIATE"},
                  {0x20000, "NO_ALLOCATE"}};
    for (const auto& f : kFlags) {
        if (step->flags_ & f.bit) line(out, "Step::flags()", f.name);
    }
    out << '\n';
    print_adapter_requirements(step, out);
    const int hold =
        ((step->flags_ & Step::kFlagUserHold) ? 1 : 0) | ((step->flags_ & Step::kFlagSystemHold) ? 2 : 0);
    if (v) print_stepvars(v, hold, out);
    line(out, "Step::nodeCount", step->nodes().count());
    Node* node = nullptr;
    ContextList<Node>::cursor_t cur = nullptr;
    while ((node = step->nodes().list().next(cur))) print_node(node, out);
    out << kStepHeader << '\n';
    return 0;
}

int print_adapter_requirements(Step* step, std::ostream& out) {
    for (const AdapterReq& a : adapter_requirements(step->stepVars())) print_adapter(a, out);
    return 0;
}

int print_stepvars(StepVars* v, int hold, std::ostream& out) {
    out << kStepVarsHeader << '\n';
    line(out, "StepVars::", addr(v));
    line(out, "StepVars::disk", 0);
    line(out, "StepVars::imageSize", v->image_size_);
    line(out, "StepVars::userPriority", v->user_priority_);
    line(out, "StepVars::account", v->account_);
    line(out, "StepVars::comment", v->comment_);
    line(out, "StepVars::group", v->group_name_);
    line(out, "StepVars::jobClass", v->class_name_);
    line(out, "StepVars::shell", v->shell_);
    line(out, "StepVars::initialDir", v->initial_dir_);
    line(out, "StepVars::inputFile", v->input_file_);
    line(out, "StepVars::outputFile", v->output_file_);
    line(out, "StepVars::errorFile", v->error_file_);
    time_line(out, "Stepvars::startdate", v->start_date_);
    line(out, "StepVars::checkpoint",
         name_of(v->checkpoint_, {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO", "CHECKPOINT_YES",
                                  "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"}));
    line(out, "StepVars::ckptDir", v->ckpt_dir_);
    line(out, "StepVars::ckptExecuteDir", v->ckpt_execute_dir_);
    line(out, "StepVars::ckptExecDirSrc", v->ckpt_execute_dir_.empty() ? "NOT_SET" : "FROM_JOB");
    line(out, "StepVars::ckptFile", v->ckpt_file_);
    yes_no(out, "StepVars::restart_from_ckpt", v->restart_from_ckpt_ != 0);
    yes_no(out, "StepVars::restart_on_same_nodes", v->restart_same_nodes_ != 0);
    line(out, "StepVars::hold",
         name_of(hold, {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"}));
    line(out, "StepVars::notification",
         name_of(v->notification_, {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START", "NOTIFY_NEVER",
                                    "NOTIFY_COMPLETE", "NOTIFY_REF"}));
    line(out, "StepVars::notifyUser", v->notify_user_);
    line(out, "StepVars::restart", v->restart_ ? "YES" : "NO");
    line(out, "StepVars::cluster_option", v->cluster_option_);
    limit_line(out, "StepVars::ckptTimeLimit", v->ckpt_time_limit_);
    limit_line(out, "StepVars::coreLimit", v->core_limit_);
    limit_line(out, "StepVars::cpuLimit", v->cpu_limit_);
    limit_line(out, "StepVars::dataLimit", v->data_limit_);
    limit_line(out, "StepVars::asLimit", v->as_limit_);
    limit_line(out, "StepVars::nprocLimit", v->nproc_limit_);
    limit_line(out, "StepVars::memlockLimit", v->memlock_limit_);
    limit_line(out, "StepVars::locksLimit", v->locks_limit_);
    limit_line(out, "StepVars::nofileLimit", v->nofile_limit_);
    limit_line(out, "StepVars::fileLimit", v->file_limit_);
    limit_line(out, "StepVars::rssLimit", v->rss_limit_);
    limit_line(out, "StepVars::stackLimit", v->stack_limit_);
    limit_line(out, "StepVars::stepCpuLimit", v->job_cpu_limit_);
    limit_line(out, "StepVars::wallClockLimit", v->wall_clock_limit_);
    // Stand-in: the step variables carry no machine order yet; every step orders by MACHPRIO.
    line(out, "StepVars::machine_order", "MACHPRIO");
    if (v->blocking_ == 0)
        line(out, "StepVars::blocking", "UNSPECIFIED");
    else if (v->blocking_ == 1)
        line(out, "StepVars::blocking", "UNLIMITED");
    else
        line(out, "StepVars::blocking", v->blocking_);
    line(out, "StepVars::tlRequirements", v->tl_requirements_);
    out << kEnvRefHeader << '\n';
    line(out, "StepVars::EnvRef", addr(&v->environment_));
    line(out, "EnvRef::Vector<string>", addr(&v->environment_));
    for (const string& e : v->environment_) out << "EnvRef::" << e.view() << '\n';
    out << kEnvRefHeader << '\n';
    out << kStepVarsHeader << '\n';
    return 0;
}

int print_node(Node* node, std::ostream& out) {
    out << kNodeHeader << '\n';
    line(out, "Node::", addr(node));
    line(out, "Node::name", node->name_);
    line(out, "Node::minInstances", node->min_instances_);
    line(out, "Node::maxInstances", node->max_instances_);
    line(out, "Node::preferences", node->preferences_);
    line(out, "Node::requirements", node->requirements_);
    line(out, "Node::taskCount", node->tasks().count());
    Task* task = nullptr;
    ContextList<Task>::cursor_t cur = nullptr;
    while ((task = node->tasks().list().next(cur))) print_task(task, out);
    out << kNodeHeader << '\n';
    return 0;
}

int print_task(Task* task, std::ostream& out) {
    out << kTaskHeader << '\n';
    line(out, "Task::", addr(task));
    yes_no(out, "Task::isMaster", task->master_ == 1);
    line(out, "Task::parallelType", name_of(task->master_, {"UNSPECIFIED", "MASTER", "PARALLEL"}));
    line(out, "Task::numTasks", task->instances_);
    if (task->taskVars()) print_taskvars(task->taskVars(), out);
    out << kTaskHeader << '\n';
    return 0;
}

int print_taskvars(TaskVars* tv, std::ostream& out) {
    out << kTaskVarsHeader << '\n';
    line(out, "TaskVars::", addr(tv));
    line(out, "TaskVars::executable", tv->executable_);
    line(out, "TaskVars::execArgs", tv->arguments_);
    line(out, "TaskVars::execBase", base_name(tv->executable_));
    line(out, "TaskVars::execPath", dir_name(tv->executable_));
    line(out, "TaskVars::taskExec..", "");
    line(out, "TaskVars::taskExecArgs", "");
    line(out, "TaskVars::taskExecBase", "");
    line(out, "TaskVars::taskExecPath", "");
    line(out, "TaskVars::execSize", 0);
    out << kTaskVarsHeader << '\n';
    return 0;
}
