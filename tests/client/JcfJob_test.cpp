/*
 * Checks the way of a job from command file text to a Job, and from there through the encoded
 * submission record to a second Job rebuilt from it. build() parses and converts a text with a
 * fixed clock, host, directory and environment, so that expected values can be written out;
 * encoded() and decoded() carry the result through a memory stream, and Rebuilt runs the rebuild.
 * One keyword table drives both the conversion test and the round trip, while two further tables
 * hold bad texts and bad records with the start of the message each must give. Jobs are reference
 * counted: the helpers take a reference named "test" and the destructors of Built and Rebuilt drop
 * it.
 */
#include "client/JcfJob.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <ostream>
#include <string>

#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "stream/OxStream.h"

namespace {

// 2026-03-04 05:06:07 local time.
int64_t sample_now() {
    // The braces zero the fields that are not set below. tm_year counts from 1900 and tm_mon from
    // 0, so 126 and 2 mean March 2026.
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    // A negative value makes mktime work out itself whether daylight saving time applies; 0 would
    // shift the result by an hour on a summer date.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// Takes the year and month as people write them and shifts them for struct tm: 2026, 5 becomes
// tm_year 126, tm_mon 4. It uses the same local time zone as sample_now(), so the startdate cases
// hold in any zone.
int64_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// Writable arrays and not literals, because an environ-style vector is made of char* without
// const. The null pointer in kEnviron ends the list.
char kEnvA[] = "HOME=/home/alice";
char kEnvB[] = "PATH=/bin";
char* kEnviron[] = {kEnvA, kEnvB, nullptr};

// A parsed and converted job; the errors of both steps in errors.
struct Built {
    // Stays null until build() runs, which is why the destructor tests it.
    Job* job = nullptr;
    std::vector<string> errors;
    bool ok = false;
    ~Built() {
        // Gives back the reference that build() took. Pointers to steps, nodes and tasks got from
        // this job must not be used after the Built is gone.
        if (job) job->rel_ref("test");
    }
};

// Fills b in place. The reference is taken before anything can fail, so the destructor of Built
// has one to drop on either way out. A parse failure returns early with ok still false; a
// conversion failure sets it from the result. Both stages write to the same error list, so a test
// need not know which of them refused the text.
void build(const std::string& text, Built* b) {
    JobCommandFile jcf;
    b->job = Job::allocate();
    b->job->get_ref("test");
    if (!parse_job_command_file(text, "job.cmd", &jcf, &b->errors)) return;
    JcfJobOptions o;
    o.submitDir = "/home/alice/work";
    o.submitHost = "node1";
    // A fixed clock lets a startdate without a day or a year be compared with a known date.
    o.now = sample_now();
    o.environ = kEnviron;
    b->ok = jcf_to_job(jcf, o, b->job, &b->errors);
}

Step* first_step(Job* job) {
    // A null cursor starts the walk at the head of the list; the call moves it on, so each new
    // walk needs a fresh one.
    JobStep::step_cursor_t cur = nullptr;
    return job->getFirstJobStep(cur);
}
Node* first_node(Step* s) {
    ContextList<Node>::cursor_t cur = nullptr;
    return s->nodes().list().next(cur);
}
// Goes through the first node without testing it, so the step must have one. A step built from a
// command file does: the defaults test counts exactly one node.
Task* first_task(Step* s) {
    ContextList<Task>::cursor_t cur = nullptr;
    return first_node(s)->tasks().list().next(cur);
}
std::string str(const string& s) {
    return std::string(s.view());
}
// The hard limit comes first, as in the command file: "1:00:00,30:00" reads back as "3600,1800". A
// single value fills both halves, so 600 gives "600,600", and unlimited gives "-1,-1".
std::string limit(const OxLimit& l) {
    return std::to_string(l.hard_) + "," + std::to_string(l.soft_);
}
// Writes a blank after each entry, the last one too, so the expected strings in the table end in a
// blank. An empty list gives an empty string.
std::string resources(ResourceReqList& list) {
    std::string out;
    ContextList<OxResourceReq>::cursor_t cur = nullptr;
    for (OxResourceReq* r = list.list().next(cur); r; r = list.list().next(cur))
        out += str(r->name()) + "=" + std::to_string(r->amount()) + " ";
    return out;
}

// One keyword line and the value it must leave behind. Both tests of JcfJobKeywordTest use the
// same rows, so get must work on a freshly built step as well as on a rebuilt one.
struct KeywordCase {
    const char* name;
    const char* line;  // one directive after "#OX "
    // Turns the field into text, so that strings, numbers, flags and lists fit one table and one
    // comparison.
    std::function<std::string(Step*, StepVars*)> get;
    std::string want;
};

void PrintTo(const KeywordCase& c, std::ostream* os) {
    *os << c.name;
}

class JcfJobKeywordTest : public testing::TestWithParam<KeywordCase> {};

TEST_P(JcfJobKeywordTest, KeywordReachesItsField) {
    const KeywordCase& c = GetParam();
    Built b;
    // The directive stands alone between the shell line and a command, so all other fields of the
    // step have their defaults.
    build(std::string("#!/bin/sh\n#OX ") + c.line + "\necho hi\n", &b);
    // Must stop the test here: after a failed conversion the job may have no step to read. The
    // message guards against an empty error list before it takes the first entry.
    ASSERT_TRUE(b.ok) << (b.errors.empty() ? "" : b.errors[0].c_str());
    Step* s = first_step(b.job);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.get(s, s->stepVars()), c.want);
}

using S = Step*;
using V = StepVars*;

// Some expected values are derived. A hold is read through the mask 0x18: user gives 16, and
// usersys gives 24, both bits. Sizes in limits are in bytes, so 2 gb is 2 * 1024 * 1024 * 1024 =
// 2147483648, while image_size counts kilobytes and 2 mb gives 2048. Start dates are compared as a
// difference that must be 0; a missing day or year comes from the sample clock, so "12/24 18:00"
// falls in 2026.
const KeywordCase kKeywords[] = {
    {"StepName", "step_name = prep", [](S s, V) { return str(s->name_); }, "prep"},
    {"Executable", "executable = /usr/bin/make",
     [](S s, V) { return str(first_task(s)->taskVars()->executable_); }, "/usr/bin/make"},
    {"Arguments", "arguments = -C /tmp -j 4",
     [](S s, V) { return str(first_task(s)->taskVars()->arguments_); }, "-C /tmp -j 4"},
    {"Environment", "environment = COPY_ALL; A=1; PATH = /usr/bin",
     [](S, V v) {
         // COPY_ALL brings in both entries of kEnviron. PATH then replaces the copied value in its
         // old place and A=1 goes to the end, although the line names A before PATH.
         std::string out;
         for (const string& e : v->environment_) out += str(e) + ";";
         return out;
     },
     "HOME=/home/alice;PATH=/usr/bin;A=1;"},
    {"Input", "input = in.txt", [](S, V v) { return str(v->input_file_); }, "in.txt"},
    {"Output", "output = out.txt", [](S, V v) { return str(v->output_file_); }, "out.txt"},
    {"Error", "error = err.txt", [](S, V v) { return str(v->error_file_); }, "err.txt"},
    {"Initialdir", "initialdir = /scratch", [](S, V v) { return str(v->initial_dir_); }, "/scratch"},
    {"Shell", "shell = /bin/bash", [](S, V v) { return str(v->shell_); }, "/bin/bash"},
    {"Class", "class = small", [](S, V v) { return str(v->class_name_); }, "small"},
    {"Group", "group = physics", [](S, V v) { return str(v->group_name_); }, "physics"},
    {"AccountNo", "account_no = 42-7", [](S, V v) { return str(v->account_); }, "42-7"},
    {"Comment", "comment = a long night", [](S, V v) { return str(v->comment_); }, "a long night"},
    {"Notification", "notification = never", [](S, V v) { return std::to_string(v->notification_); }, "3"},
    {"NotifyUser", "notify_user = bob@example.org", [](S, V v) { return str(v->notify_user_); },
     "bob@example.org"},
    {"HoldUser", "hold = user", [](S s, V) { return std::to_string(s->flags_ & 0x18); }, "16"},
    {"HoldUsersys", "hold = usersys", [](S s, V) { return std::to_string(s->flags_ & 0x18); }, "24"},
    {"UserPriority", "user_priority = 80", [](S, V v) { return std::to_string(v->user_priority_); }, "80"},
    {"StartdateFull", "startdate = 2026-05-06 07:08",
     [](S, V v) { return std::to_string(v->start_date_ - local(2026, 5, 6, 7, 8, 0)); }, "0"},
    {"StartdateTimeOnly", "startdate = 10:20:30",
     [](S, V v) { return std::to_string(v->start_date_ - local(2026, 3, 4, 10, 20, 30)); }, "0"},
    {"StartdateMonthDay", "startdate = 12/24 18:00",
     [](S, V v) { return std::to_string(v->start_date_ - local(2026, 12, 24, 18, 0, 0)); }, "0"},
    {"StartdateShortYear", "startdate = 01/02/27 03:04:05",
     [](S, V v) { return std::to_string(v->start_date_ - local(2027, 1, 2, 3, 4, 5)); }, "0"},
    {"JobTypeParallel", "job_type = parallel", [](S s, V) { return std::to_string(s->job_type_); }, "1"},
    {"JobTypeTorusline", "job_type = torusline", [](S s, V) { return std::to_string(s->job_type_); }, "4"},
    {"NodeRange", "node = 2,5",
     [](S s, V) {
         // The two numbers land in the minimum and maximum of the one node entry; no list of five
         // nodes is made.
         return std::to_string(first_node(s)->min_instances_) + "," +
                std::to_string(first_node(s)->max_instances_);
     },
     "2,5"},
    {"TasksPerNode", "tasks_per_node = 4",
     [](S s, V v) {
         // The value must reach two places, the step variables and the instance count of the task.
         return std::to_string(v->tasks_per_node_) + "," + std::to_string(first_task(s)->instances_);
     },
     "4,4"},
    {"TotalTasks", "total_tasks = 12", [](S, V v) { return std::to_string(v->total_tasks_); }, "12"},
    {"NodeUsageNotShared", "node_usage = not_shared", [](S, V v) { return std::to_string(v->node_usage_); },
     "3"},
    {"NodeUsageSlice", "node_usage = slice_not_shared", [](S, V v) { return std::to_string(v->node_usage_); },
     "4"},
    {"BlockingUnlimited", "blocking = unlimited", [](S, V v) { return std::to_string(v->blocking_); }, "1"},
    {"BlockingFactor", "blocking = 3", [](S, V v) { return std::to_string(v->blocking_); }, "3"},
    {"TaskGeometry", "task_geometry = {(0,1) (3,2)}", [](S s, V) { return str(s->task_geometry_); },
     "{(0,1) (3,2)}"},
    {"Requirements", "requirements = (Memory >= 8192)",
     [](S s, V) { return str(first_node(s)->requirements_); }, "(Memory >= 8192)"},
    {"Preferences", "preferences = (Arch == \"x86_64\")",
     [](S s, V) { return str(first_node(s)->preferences_); }, "(Arch == \"x86_64\")"},
    {"Dependency", "dependency = (prep == 0)",
     [](S s, V) { return str(s->dependency_) + (s->flags_ & Step::kFlagHasDependency ? " flagged" : ""); },
     "(prep == 0) flagged"},
    {"Resources", "resources = ConsumableCpus(2) ConsumableMemory(512 mb)",
     [](S s, V) { return resources(first_task(s)->resourceReqs()); },
     "ConsumableCpus=2 ConsumableMemory=536870912 "},
    {"NodeResources", "node_resources = Licenses(3)",
     [](S s, V) { return resources(first_node(s)->resourceReqs()); }, "Licenses=3 "},
    {"DstgResources", "dstg_resources = ConsumableMemory(1 gb)",
     [](S, V v) { return str(v->dstg_resources_); }, "ConsumableMemory(1 gb)"},
    {"ImageSize", "image_size = 2 mb", [](S, V v) { return std::to_string(v->image_size_); }, "2048"},
    {"WallClockLimit", "wall_clock_limit = 1:00:00,30:00",
     [](S, V v) { return limit(v->wall_clock_limit_) + " " + limit(v->requested_wall_clock_limit_); },
     "3600,1800 3600,1800"},
    {"JobCpuLimit", "job_cpu_limit = 600", [](S, V v) { return limit(v->job_cpu_limit_); }, "600,600"},
    {"CpuLimit", "cpu_limit = unlimited", [](S, V v) { return limit(v->cpu_limit_); }, "-1,-1"},
    {"CkptTimeLimit", "ckpt_time_limit = 5:00", [](S, V v) { return limit(v->ckpt_time_limit_); }, "300,300"},
    {"DataLimit", "data_limit = 2 gb,1 gb", [](S, V v) { return limit(v->data_limit_); },
     "2147483648,1073741824"},
    {"CoreLimit", "core_limit = 0", [](S, V v) { return limit(v->core_limit_); }, "0,0"},
    {"FileLimit", "file_limit = 10 mb", [](S, V v) { return limit(v->file_limit_); }, "10485760,10485760"},
    {"StackLimit", "stack_limit = 8 mb", [](S, V v) { return limit(v->stack_limit_); }, "8388608,8388608"},
    {"RssLimit", "rss_limit = 1 gb", [](S, V v) { return limit(v->rss_limit_); }, "1073741824,1073741824"},
    {"AsLimit", "as_limit = 4 gb", [](S, V v) { return limit(v->as_limit_); }, "4294967296,4294967296"},
    {"MemlockLimit", "memlock_limit = 64 kb", [](S, V v) { return limit(v->memlock_limit_); }, "65536,65536"},
    {"NprocLimit", "nproc_limit = 100,50", [](S, V v) { return limit(v->nproc_limit_); }, "100,50"},
    {"LocksLimit", "locks_limit = 20", [](S, V v) { return limit(v->locks_limit_); }, "20,20"},
    {"NofileLimit", "nofile_limit = 1024", [](S, V v) { return limit(v->nofile_limit_); }, "1024,1024"},
    {"CheckpointInterval", "checkpoint = interval", [](S, V v) { return std::to_string(v->checkpoint_); },
     "5"},
    {"CheckpointYes", "checkpoint = yes", [](S, V v) { return std::to_string(v->checkpoint_); }, "3"},
    {"CkptDir", "ckpt_dir = /ckpt", [](S, V v) { return str(v->ckpt_dir_); }, "/ckpt"},
    {"CkptFile", "ckpt_file = state", [](S, V v) { return str(v->ckpt_file_); }, "state"},
    {"Restart", "restart = no", [](S, V v) { return std::to_string(v->restart_); }, "0"},
    {"RestartFromCkpt", "restart_from_ckpt = yes",
     [](S, V v) { return std::to_string(v->restart_from_ckpt_); }, "1"},
    {"RestartOnSameNodes", "restart_on_same_nodes = yes",
     [](S, V v) { return std::to_string(v->restart_same_nodes_); }, "1"},
    {"Network", "network = MPI,sn_single,not_shared,US,HIGH,instances=2",
     [](S, V v) { return str(v->network_); }, "MPI,sn_single,not_shared,US,HIGH,instances=2"},
    {"Coschedule", "coschedule = yes",
     [](S, V v) { return std::to_string(v->flags_ & StepVars::kCoschedule); }, "32"},
    {"ReservationId", "reservation_id = node1.3.r", [](S, V v) { return str(v->reservation_id_); },
     "node1.3.r"},
    {"Preemptable", "preemptable = no", [](S, V v) { return std::to_string(v->preemptable_); }, "0"},
    {"ClusterOption", "cluster_option = scale_across",
     [](S, V v) {
         // The option is kept as text and also sets a flag bit, 512; both must be there.
         return str(v->cluster_option_) + " " + std::to_string(v->flags_ & StepVars::kScaleAcross);
     },
     "scale_across 512"},
    {"LargePage", "large_page = M", [](S, V v) { return std::to_string(v->large_page_); }, "2"},
    {"Smt", "smt = yes", [](S, V v) { return std::to_string(v->smt_); }, "1"},
    {"Rset", "rset = rset_mcm_affinity", [](S, V v) { return str(v->rset_name_); }, "rset_mcm_affinity"},
    {"McmAffinityOptions", "mcm_affinity_options = mcm_mem_req mcm_distribute",
     [](S, V v) {
         // The codes keep the order in which the options were written, so the list reads 4 and
         // then 1 and is not sorted.
         std::string out;
         for (int code : v->mcm_affinity_) out += std::to_string(code) + " ";
         return out;
     },
     "4 1 "},
    {"TaskAffinity", "task_affinity = cpu(2)", [](S, V v) { return str(v->task_affinity_); }, "cpu(2)"},
    {"CpusPerCore", "cpus_per_core = 2", [](S, V v) { return std::to_string(v->cpus_per_core_); }, "2"},
    {"ParallelThreads", "parallel_threads = 8", [](S, V v) { return std::to_string(v->parallel_threads_); },
     "8"},
    {"MachineOrder", "machine_order = cpus", [](S, V) { return std::string("accepted"); }, "accepted"},
    {"Bulkxfer", "bulkxfer = yes",
     [](S s, V v) { return std::to_string(v->bulk_xfer_) + " " + std::to_string(s->flags_ & 0x1000); },
     "1 4096"},
    {"TlSize", "tl_size = 128", [](S, V v) { return std::to_string(v->tl_size_); }, "128"},
    {"TlShape", "tl_shape = 2x3x4",
     [](S, V v) {
         // The three sizes are joined without a separator, which is clear only while each has one
         // digit: 2x3x4 gives "234".
         return std::to_string(v->tl_shape_x_) + std::to_string(v->tl_shape_y_) +
                std::to_string(v->tl_shape_z_);
     },
     "234"},
    {"TlConnection", "tl_connection = prefer_torus", [](S, V v) { return std::to_string(v->tl_connection_); },
     "2"},
    {"TlPartition", "tl_partition = R00-M0", [](S, V v) { return str(v->tl_partition_); }, "R00-M0"},
    {"TlRotateFalse", "tl_rotate = false",
     [](S, V v) { return std::to_string(v->flags_ & StepVars::kTlRotate); }, "0"},
    {"TlRequirements", "tl_requirements = (Memory >= 1024)", [](S, V v) { return str(v->tl_requirements_); },
     "(Memory >= 1024)"},
    {"TlPartitionType", "tl_partition_type = HTC_VN",
     [](S, V v) { return std::to_string(v->tl_partition_type_); }, "3"},
    {"TlUserList", "tl_user_list = alice bob", [](S, V v) { return str(v->tl_user_list_); }, "alice bob"},
};

// This covers every TEST_P of the fixture, including the round trip defined further down, so a new
// row is tested both ways. The row names become part of the test names and must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Keywords, JcfJobKeywordTest, testing::ValuesIn(kKeywords),
                         [](const testing::TestParamInfo<KeywordCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(JcfJob, DefaultsOfAStepWithoutKeywords) {
    Built b;
    build("#!/bin/sh\necho hi\n", &b);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(str(b.job->name_), "");  // the schedd names it by its id
    EXPECT_EQ(str(b.job->submit_host_), "node1");
    Step* s = first_step(b.job);
    StepVars* v = s->stepVars();
    // A step without step_name is named by its number, and numbers start at 0.
    EXPECT_EQ(str(s->name_), "0");
    EXPECT_EQ(s->job_type_, Step::kJobSerial);
    // Comes from submitDir in the options that build() sets, and not from HOME in the sample
    // environment.
    EXPECT_EQ(str(v->initial_dir_), "/home/alice/work");
    EXPECT_EQ(str(v->input_file_), "/dev/null");
    EXPECT_EQ(str(v->output_file_), "/dev/null");
    EXPECT_EQ(str(v->error_file_), "/dev/null");
    EXPECT_EQ(str(v->shell_), "/bin/sh");
    EXPECT_EQ(v->user_priority_, 50);
    // The one flag that is on without a keyword, so "tl_rotate = false" has to clear it. The
    // record test below relies on this default too.
    EXPECT_EQ(v->flags_ & StepVars::kTlRotate, StepVars::kTlRotate);
    EXPECT_EQ(s->nodes().count(), 1);
    EXPECT_EQ(first_node(s)->min_instances_, 1);
    EXPECT_EQ(first_task(s)->instances_, 1);
    // A step without an executable runs the file itself.
    EXPECT_EQ(str(first_task(s)->taskVars()->executable_), "job.cmd");
}

// The first step sets class and executable, the second sets neither. The class carries over to it
// but the executable does not, so the second step falls back to the command file itself. The
// dependency of the second step must not reach back to the first.
TEST(JcfJob, StepsInheritTheJobAndKeepTheirOwnNames) {
    Built b;
    build(
        "#OX job_name = nightly\n#OX class = small\n#OX step_name = prep\n#OX executable = /bin/true\n"
        "#OX end_step\n#OX step_name = run\n#OX dependency = (prep == 0)\n#OX end_step\n",
        &b);
    ASSERT_TRUE(b.ok) << b.errors[0].c_str();
    EXPECT_EQ(str(b.job->name_), "nightly");
    // All eight lines of the text are kept, the end_step lines as well.
    EXPECT_EQ(b.job->jcf_lines_.size(), 8);
    JobStep::step_cursor_t cur = nullptr;
    Step* prep = b.job->getFirstJobStep(cur);
    // Goes on from the cursor that getFirstJobStep left, so the two calls must share it and keep
    // this order.
    Step* run = b.job->getNextJobStep(cur);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(prep->number_, 0);
    EXPECT_EQ(run->number_, 1);
    EXPECT_EQ(str(run->name_), "run");
    EXPECT_EQ(str(run->stepVars()->class_name_), "small");
    EXPECT_EQ(str(first_task(run)->taskVars()->executable_), "job.cmd");
    EXPECT_EQ(str(prep->dependency_), "");
}

struct BadCase {
    const char* name;
    const char* text;
    const char* error;  // the start of the first error
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class JcfJobBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(JcfJobBadTest, BadValueIsRefusedWithItsLine) {
    const BadCase& c = GetParam();
    Built b;
    build(c.text, &b);
    EXPECT_FALSE(b.ok);
    // Exactly one error: a bad value must not set off follow-up messages. It is an ASSERT because
    // the next line reads the first entry.
    ASSERT_EQ(b.errors.size(), 1u);
    // rfind with start position 0 can match only at the very beginning, so this tests for a prefix
    // and leaves the rest of the message free to change.
    EXPECT_EQ(std::string(b.errors[0].view()).rfind(c.error, 0), 0u) << b.errors[0].c_str();
}

const BadCase kBad[] = {
    {"Environment", "#!/bin/sh\n#OX environment = A=1; 9X=2\n",
     "job.cmd:2: environment = A=1; 9X=2: expected"},
    {"EnvironmentWord", "#OX environment = COPY_SOME\n", "job.cmd:1: environment"},
    {"NetworkFields", "#OX class = a\n#OX network = MPI,sn_single\n", "job.cmd:2: network"},
    {"NetworkSharing", "#OX network = MPI,sn_single,private,US\n", "job.cmd:1: network"},
    {"NetworkInstances", "#OX network = MPI,sn_single,shared,IP,instances=0\n", "job.cmd:1: network"},
    {"TaskGeometryGap", "#OX task_geometry = {(0,1) (3)}\n", "job.cmd:1: task_geometry"},
    {"TaskGeometryTwice", "#OX task_geometry = {(0,1) (1)}\n", "job.cmd:1: task_geometry"},
    {"TaskGeometryBraces", "#OX task_geometry = (0,1)\n", "job.cmd:1: task_geometry"},
    {"Requirements", "#OX requirements = (Memory >= \n", "job.cmd:1: requirements"},
    {"Dependency", "#OX dependency = prep == \n", "job.cmd:1: dependency"},
    {"Resources", "#OX resources = ConsumableCpus(\n", "job.cmd:1: resources"},
    {"Smt", "#OX smt = maybe\n", "job.cmd:1: smt"},
    {"McmOption", "#OX mcm_affinity_options = mcm_fast\n", "job.cmd:1: mcm_affinity_options"},
    {"StartdateDay", "#OX startdate = 02/30 10:00\n", "job.cmd:1: startdate"},
    {"TwoStepsOfOneName", "#OX step_name = a\n#OX end_step\n#OX step_name = a\n#OX end_step\n",
     "job.cmd:3: a second step named \"a\""},
    // An inherited bad value is reported once, at its own line.
    {"InheritedOnce", "#OX network = x\n#OX end_step\n#OX end_step\n", "job.cmd:1: network"},
};

INSTANTIATE_TEST_SUITE_P(Values, JcfJobBadTest, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// ---- a submitted record rebuilt as the schedd does ----

// The job in its submission form, as the schedd receives it.
std::vector<char> encoded(Job* job) {
    OxMemoryStream w;
    // Has to be the same flag that decoded() sets on its stream, so that both sides agree on what
    // the record contains.
    w.setRouteFlag(Job::kRouteWithJobCommandFile);
    // The stream routes a reference to an Element pointer, so the job is first held in a variable
    // of that type.
    Element* e = job;
    Element* const& ref = e;
    EXPECT_TRUE(w.route(ref));
    // Closes the record; the bytes are taken only after that.
    EXPECT_TRUE(w.endofrecord(TRUE));
    return w.bytes();
}

// Returns null when decoding fails or yields something other than a Job. Otherwise the caller gets
// a reference named "test" and has to drop it; storing the result in Rebuilt::sent does that.
Job* decoded(const std::vector<char>& bytes) {
    // The stream reads from the caller's bytes, which live until the full call ends even when they
    // come straight from encoded().
    OxMemoryStream r(bytes.data(), bytes.size());
    r.setRouteFlag(Job::kRouteWithJobCommandFile);
    Element* e = nullptr;
    if (!Element::route_decode(r, e) || !e) return nullptr;
    auto* job = dynamic_cast<Job*>(e);
    if (job) job->get_ref("test");
    return job;
}

// The record sent (a reference of its own, "test"), and the job rebuilt from it with its faults.
struct Rebuilt {
    // Null until the test stores a decoded record. The target job exists from the start, so the
    // destructor tests only this one.
    Job* sent = nullptr;
    Job* job = Job::allocate();
    std::vector<string> faults;
    bool ok = false;
    Rebuilt() { job->get_ref("test"); }
    ~Rebuilt() {
        if (sent) sent->rel_ref("test");
        job->rel_ref("test");
    }
    // Dereferences sent, so a test must assert that it is not null before it calls this.
    void run() { ok = jcf_job_from_record(*sent, job, &faults); }
};

// Every keyword of a command file survives the rebuild: the rebuilt job encodes as the one oxsubmit made,
// byte for byte (the submitting host aside, which the schedd sets).
TEST_P(JcfJobKeywordTest, KeywordSurvivesTheSchedd) {
    const KeywordCase& c = GetParam();
    Built b;
    // The keyword goes into the second step, behind a plain step named a, so the rebuild has to
    // get past the first step and keep the two apart.
    build(std::string("#!/bin/sh\n#OX step_name = a\n#OX end_step\n#OX ") + c.line +
              "\n#OX end_step\necho hi\n",
          &b);
    ASSERT_TRUE(b.ok) << (b.errors.empty() ? "" : b.errors[0].c_str());
    // Taken before the rebuild and kept, as it serves twice: as the input to decoded() and as the
    // bytes the rebuilt job must match.
    const std::vector<char> sent = encoded(b.job);
    Rebuilt r;
    r.sent = decoded(sent);
    ASSERT_NE(r.sent, nullptr);
    r.run();
    ASSERT_TRUE(r.ok) << r.faults[0].c_str();
    JobStep::step_cursor_t cur = nullptr;
    // Called only to place the cursor; the step under test is the next one.
    r.job->getFirstJobStep(cur);
    Step* s = r.job->getNextJobStep(cur);
    ASSERT_NE(s, nullptr);
    // The byte comparison below would not say which field went wrong; this check names the
    // keyword's own value first.
    EXPECT_EQ(c.get(s, s->stepVars()), c.want);
    r.job->submit_host_ = b.job->submit_host_;
    EXPECT_TRUE(encoded(r.job) == sent);
}

// Builds a job with two keywords, overwrites fields that no command file can set, and sends it.
// The rebuilt job must show the two keyword values and defaults for everything else, so a
// submitter cannot gain priority, state or identity by way of the record.
TEST(JcfJobFromRecord, AdministratorsFieldsTakeTheirDefaults) {
    Built b;
    build("#!/bin/sh\n#OX hold = user\n#OX user_priority = 70\necho hi\n", &b);
    ASSERT_TRUE(b.ok);
    Step* s = first_step(b.job);
    // What oxfavorjob, oxmodify -s and the daemons set, and what no command file says.
    s->flags_ |= Step::kFlagFavored | Step::kFlagSysprioFixed | Step::kFlagModifyHold | Step::kFlagMoveHold;
    // The largest int, far from the 0 that the rebuilt step must show. The other values below
    // differ from their defaults as well, so a field copied by mistake cannot pass unnoticed.
    s->sysprio_ = s->last_sysprio_ = 2147483647;
    s->class_sysprio_ = s->group_sysprio_ = s->user_sysprio_ = 99;
    s->state_ = s->query_state_ = Step::RUNNING;
    s->dispatch_time_ = s->completion_date_ = s->eligibility_time_ = 1700000000;
    s->job_key_ = 7;
    s->start_count_ = 3;
    s->reservation_id_ = "node1.1.r";
    s->stepVars()->flags_ |= StepVars::kDistributed | StepVars::kDstgInbound;
    s->stepVars()->vip_ = "10.0.0.1";
    s->stepVars()->wall_clock_limit_.hard_adjusted_ = 1;
    first_task(s)->master_ = 1;
    b.job->number_ = 99;
    b.job->queue_date_ = 5;
    b.job->credential()->owner_ = "root";
    b.job->credential()->uid_ = 0;
    Rebuilt r;
    // The changes above were made on the built job before this call, so they travel in the encoded
    // record like the rest of the step.
    r.sent = decoded(encoded(b.job));
    ASSERT_NE(r.sent, nullptr);
    r.run();
    ASSERT_TRUE(r.ok) << r.faults[0].c_str();
    Step* got = first_step(r.job);
    // Compares the whole word and not one bit: the hold from the command file stays, and the four
    // flags added by hand must all be gone.
    EXPECT_EQ(got->flags_, Step::kFlagUserHold);
    EXPECT_EQ(got->sysprio_, 0);
    EXPECT_EQ(got->last_sysprio_, 0);
    EXPECT_EQ(got->class_sysprio_ + got->group_sysprio_ + got->user_sysprio_, 0);
    EXPECT_EQ(got->state(), Step::IDLE);
    EXPECT_EQ(got->queryState(), Step::IDLE);
    // One sum stands for the three times, each of which was set to 1700000000 before.
    EXPECT_EQ(got->dispatch_time_ + got->completion_date_ + got->eligibility_time_, 0);
    EXPECT_EQ(got->job_key_, Step::kNoJobKey);
    EXPECT_EQ(got->start_count_, 0);
    EXPECT_EQ(str(got->reservation_id_), "");
    // Again the whole word: the two added flags are dropped, and what is left is the rotate flag
    // that a step has by default.
    EXPECT_EQ(got->stepVars()->flags_, StepVars::kTlRotate);
    EXPECT_EQ(str(got->stepVars()->vip_), "");
    EXPECT_EQ(got->stepVars()->wall_clock_limit_.hard_adjusted_, 0);
    // Kept, because user_priority is a keyword, unlike the sysprio fields checked above.
    EXPECT_EQ(got->stepVars()->user_priority_, 70);
    EXPECT_EQ(first_task(got)->master_, 0);
    EXPECT_EQ(r.job->number_, 0);
    EXPECT_EQ(r.job->queue_date_, 0);
    // The owner sent was "root"; the rebuild leaves the name empty and does not take it from the
    // record.
    EXPECT_EQ(str(r.job->owner()), "");
}

// The submitter's umask, which no keyword gives, is kept as sent: the schedd hands it on to the tasks.
TEST(JcfJobFromRecord, TheSubmittersUmaskIsKept) {
    // An ordinary octal mask and both ends of the permitted range: 0777 is 511, the highest value,
    // and 0 must not be mistaken for a mask that was never set. Each pass builds its own job and
    // rebuild.
    for (int mask : {077, 0, 0777}) {
        Built b;
        build("#!/bin/sh\necho hi\n", &b);
        ASSERT_TRUE(b.ok);
        first_step(b.job)->stepVars()->umask_ = mask;
        Rebuilt r;
        r.sent = decoded(encoded(b.job));
        ASSERT_NE(r.sent, nullptr);
        r.run();
        ASSERT_TRUE(r.ok) << r.faults[0].c_str();
        EXPECT_EQ(first_step(r.job)->stepVars()->umask_, mask);
    }
}

// A change made to a good step after the conversion, which puts a value into the record that the
// keyword checks never saw.
struct RecordCase {
    const char* name;
    std::function<void(Step*, StepVars*)> change;
    const char* fault;  // the start of the first fault
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class JcfJobRecordTest : public testing::TestWithParam<RecordCase> {};

// A value no command file could give is refused with its step and keyword, as oxsubmit refuses it.
TEST_P(JcfJobRecordTest, ValueOutOfItsKeywordsRangeIsAFault) {
    const RecordCase& c = GetParam();
    Built b;
    build("#!/bin/sh\n#OX class = small\n#OX step_name = a\n#OX end_step\n#OX step_name = b\n#OX end_step\n",
          &b);
    // The job has to be good before the change, so that the fault found later comes from the
    // change alone.
    ASSERT_TRUE(b.ok);
    JobStep::step_cursor_t cur = nullptr;
    b.job->getFirstJobStep(cur);
    // The change goes to the second step, number 1, so the message must name "Step 1" and cannot
    // pass by always naming the first.
    Step* second = b.job->getNextJobStep(cur);
    c.change(second, second->stepVars());
    Rebuilt r;
    r.sent = decoded(encoded(b.job));
    ASSERT_NE(r.sent, nullptr);
    r.run();
    EXPECT_FALSE(r.ok);
    // Unlike the test of bad texts, this one allows more than one fault; only the first is
    // compared.
    ASSERT_FALSE(r.faults.empty());
    EXPECT_EQ(std::string(r.faults[0].view()).rfind(c.fault, 0), 0u) << r.faults[0].c_str();
}

// The messages show the stored value, which may look unlike the source: octal 01000 is 512, one
// above the limit of 511. Checkpoint 4 lies between permitted codes, so it takes a list of values
// and not a range to refuse it. Setting only the node maximum to 0 leaves the minimum at its
// default and gives "node = 1,0". The geometry {(0) (2)} leaves out task 1.
const RecordCase kRecords[] = {
    {"UserPriorityAbove", [](S, V v) { v->user_priority_ = 1000000; },
     "Step 1: user_priority = 1000000 is out of range (0 to 100)."},
    {"UserPriorityBelow", [](S, V v) { v->user_priority_ = -2147483647; },
     "Step 1: user_priority = -2147483647 is out of range (0 to 100)."},
    {"JobType", [](S s, V) { s->job_type_ = Step::kJobPvm; }, "Step 1: job_type = 2 is not one of 0, 1, 4."},
    {"Notification", [](S, V v) { v->notification_ = 5; }, "Step 1: notification = 5 is out of range"},
    {"Checkpoint", [](S, V v) { v->checkpoint_ = 4; }, "Step 1: checkpoint = 4 is not one of 3, 2, 5."},
    {"NodeUsage", [](S, V v) { v->node_usage_ = 1; }, "Step 1: node_usage = 1 is not one of"},
    {"TotalTasks", [](S, V v) { v->total_tasks_ = -3; }, "Step 1: total_tasks = -3 is out of range (1 to"},
    {"TaskInstances", [](S s, V) { first_task(s)->instances_ = 0; }, "Step 1: tasks_per_node = 0 is out"},
    {"NodeInstances", [](S s, V) { first_node(s)->max_instances_ = 0; }, "Step 1: node = 1,0: expected"},
    {"SoftAboveHard",
     [](S, V v) {
         // Each value is fine alone; the fault lies in the pair, as 20 is above 10.
         v->cpu_limit_.hard_ = 10;
         v->cpu_limit_.soft_ = 20;
     },
     "Step 1: cpu_limit = 10,20: the soft limit is above the hard limit."},
    {"NegativeAmount", [](S s, V) { first_task(s)->resourceReqs().add("ConsumableCpus", -4); },
     "Step 1: resources: "},
    {"Environment", [](S, V v) { v->environment_.insert(string("LD_PRELOAD")); },
     "Step 1: environment: \"LD_PRELOAD\" is not NAME=value."},
    {"Requirements", [](S s, V) { first_node(s)->requirements_ = "(Memory >="; }, "Step 1: requirements: "},
    {"TaskGeometry", [](S s, V) { s->task_geometry_ = "{(0) (2)}"; }, "Step 1: task_geometry: "},
    {"ClusterOption", [](S, V v) { v->cluster_option_ = "sideways"; }, "Step 1: cluster_option = sideways"},
    {"TwoNodes", [](S s, V) { s->nodes().insert_last(new Node()); }, "Step 1: 2 nodes: "},
    {"StepName", [](S s, V) { s->name_ = "a"; }, "Step 1: a second step named \"a\"."},
    {"UmaskAbove", [](S, V v) { v->umask_ = 01000; }, "Step 1: umask = 512 is out of range (0 to 511)."},
    {"UmaskBelow", [](S, V v) { v->umask_ = -1; }, "Step 1: umask = -1 is out of range (0 to 511)."},
};

INSTANTIATE_TEST_SUITE_P(Values, JcfJobRecordTest, testing::ValuesIn(kRecords),
                         [](const testing::TestParamInfo<RecordCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
