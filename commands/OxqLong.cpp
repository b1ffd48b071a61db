// oxq's long listing of one step.
#include "commands/OxqLong.h"

#include <pwd.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <string>

#include "client/ListingFormats.h"
#include "commands/DisplayRecord.h"
#include "commands/OxqDiagnosis.h"
#include "commands/OxqFormat.h"
#include "commands/OxqListing.h"
#include "commands/OxqTorusline.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/Log.h"
#include "log/TextFormat.h"
#include "machine/OxMachine.h"
#include "torusline/TlTypes.h"

namespace oxq {

// These are borrowed pointers in the order that DisplayStepHTreePreorder reads as a tree. The
// machines belong to a step record or to a temporary list, so the vector must be emptied before
// those owners go.
std::vector<_oxq_mach*> step_all_machines;
// The tree walk reads its fan-out from here and not from an argument, so it has to be set before
// DisplayStepHTreePreorder is called.
int hic_fan_out = 0;

namespace {

// The texts that one line formats live until the next line of the same kind: every line prints at once.
const char* stamp(int64_t when) {
    // Each call overwrites the buffer, so two stamps cannot be used within one print call.
    static char buffer[kNlsTimeSize];
    // A time never set prints as the date its value gives, as every stamp does.
    return NLS_Time_r(buffer, static_cast<time_t>(when));
}

// This lets a line with a "%1$s" placeholder show either a number or an empty text. The longest
// int, -2147483648, needs 11 characters and the terminator.
const char* number(int value) {
    static char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

// The key is filled with zeros to six digits, so 42 gives "000042"; a longer number is not cut.
const char* queue_key(int value) {
    static char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%06d", value);
    return buffer;
}

// Three ints of up to 11 characters, two 'x' and the terminator need 36 bytes, so the 48 are
// enough. The sizes 8, 8 and 16 give "8x8x16".
const char* shape(int x, int y, int z) {
    static char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%dx%dx%d", x, y, z);
    return buffer;
}

const char* yes_no(int value) {
    return value ? "yes" : "no";
}

// A value outside 0 to 4 leaves the line with its label and an empty text.
const char* notification_text(int n) {
    switch (n) {
        case 0:
            return "Always";
        case 1:
            return "Error";
        case 2:
            return "Start";
        case 3:
            return "Never";
        case 4:
            return "Complete";
        default:
            return "";
    }
}

// The caller chooses the text for other values: "Unknown" for a request and an empty text for an
// allocation. Callers pass -1 when there is no source record, which also ends up there.
const char* wiring(int connection, const char* other) {
    switch (connection) {
        case 0:
            return "MESH";
        case 1:
            return "TORUS";
        case 3:
            return "PREFER TORUS";
        default:
            return other;
    }
}

// Values beyond the int range are clamped instead of wrapped: 3000000000 becomes 2147483647.
int i64toi32(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

using LimitField = int64_t _oxq_limits::*;
using LimitField32 = int _oxq_limits::*;

// A step without a limits record prints empty values. Otherwise the formatter writes into one
// static string, which is valid until the next limit is formatted, so one print call can show only
// one limit.
const char* limit_text(const _oxq_limits* lim, int64_t value, string& (*format)(string&, int64_t)) {
    static string text;
    if (!lim) return "";
    format(text, value);
    return text.c_str();
}
const char* time_limit(const _oxq_limits* lim, LimitField f) {
    // The member pointer is applied only when lim is not null, since the argument is evaluated
    // before limit_text can test it.
    return limit_text(lim, lim ? lim->*f : 0, FormatTimeLimit);
}
// This overload takes the limits that are stored as int and widens them, so both kinds reach the
// same formatter.
const char* time_limit(const _oxq_limits* lim, LimitField32 f) {
    return limit_text(lim, lim ? int64_t{lim->*f} : 0, FormatTimeLimit);
}
const char* byte_limit(const _oxq_limits* lim, LimitField f) {
    return limit_text(lim, lim ? lim->*f : 0, FormatByteLimit);
}
const char* unit_limit(const _oxq_limits* lim, LimitField f) {
    return limit_text(lim, lim ? lim->*f : 0, FormatUnitLimit);
}

// The checkpoint file's directory prefix: the directory and a '/', unless the file is absolute.
string ckpt_prefix(const _oxq_step& s) {
    string prefix;
    // An absolute checkpoint file makes the directory irrelevant. An empty file name does not, so
    // the directory alone is then printed.
    if (s.ckpt_dir.empty() || (!s.ckpt_file.empty() && s.ckpt_file[0] == '/')) return prefix;
    prefix = s.ckpt_dir;
    // The slash is added only when missing: "/ckpt" and "/ckpt/" both give "/ckpt/". The directory
    // is not empty here, so the index is valid.
    if (prefix[prefix.length() - 1] != '/') prefix += '/';
    return prefix;
}

// The comparison ignores case. Only these three names have their amount printed as a byte size;
// other resources show a plain number.
bool is_memory_resource(const char* name) {
    return strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name, "ConsumableLargePageMemory") == 0;
}

// " name(amount)" per requirement in list order, without the outer blanks; duplicates stay.
string resources_text(ResourceReqList& list) {
    std::string text;
    ContextList<OxResourceReq>::cursor_t cur = nullptr;
    // A null cursor starts the walk at the head of the list, and next() gives null at its end.
    for (OxResourceReq* r = list.list().next(cur); r; r = list.list().next(cur)) {
        text += ' ';
        text += r->name().c_str();
        text += '(';
        if (is_memory_resource(r->name().c_str())) {
            string amount;
            text += AbbreviatedByteFormat3(amount, r->amount()).c_str();
        } else {
            // The amount prints as an unsigned decimal number, for example "ConsumableCpus(2)".
            text += std::to_string(static_cast<uint64_t>(r->amount()));
        }
        text += ')';
    }
    // Each entry was written with a blank in front, so the first one is cut away here: "
    // ConsumableCpus(2)" has 18 characters, from is 1 and the remaining length is 17. An empty
    // list returns an empty string.
    const size_t from = text.find_first_not_of(' ');
    if (from == std::string::npos) return string();
    return string(text.substr(from, text.find_last_not_of(' ') - from + 1).c_str());
}

// The step's master task: the one marked so; a step that is not parallel runs its first task as its
// master.
Task* master_task(Step* step) {
    Task* first = nullptr;
    ContextList<Node>::cursor_t ncur = nullptr;
    for (Node* n = step->nodes().list().next(ncur); n; n = step->nodes().list().next(ncur)) {
        ContextList<Task>::cursor_t tcur = nullptr;
        for (Task* t = n->tasks().list().next(tcur); t; t = n->tasks().list().next(tcur)) {
            // A marked task wins at once, on whichever node it is found; the first task is only
            // remembered for the fallback below.
            if (t->master_) return t;
            if (!first) first = t;
        }
    }
    // A parallel step with no marked task has no master, so null is returned and its resources
    // print empty.
    return step->job_type_ == Step::kJobParallel ? nullptr : first;
}

// The search runs through the nodes in list order and takes the first task that is not marked
// master; null means that all are masters or that there are none.
Task* any_non_master_task(Step* step) {
    ContextList<Node>::cursor_t ncur = nullptr;
    for (Node* n = step->nodes().list().next(ncur); n; n = step->nodes().list().next(ncur)) {
        ContextList<Task>::cursor_t tcur = nullptr;
        for (Task* t = n->tasks().list().next(tcur); t; t = n->tasks().list().next(tcur))
            if (!t->master_) return t;
    }
    return nullptr;
}

string task_resources(const _oxq_step& s) {
    Step* step = s.step.get();
    if (!step) return string();
    // For a general parallel step the resources shown are those of an ordinary task. The other
    // step types use the master task, or what master_task takes in its place.
    Task* task = s.step_type == 1 ? any_non_master_task(step) : master_task(step);
    return task ? resources_text(task->resourceReqs()) : string();
}

string node_resources(const _oxq_step& s) {
    Step* step = s.step.get();
    if (!step) return string();
    ContextList<Node>::cursor_t cur = nullptr;
    // The first node speaks for the whole step; the requirements of further nodes are not shown on
    // this line.
    Node* first = step->nodes().list().next(cur);
    return first ? resources_text(first->resourceReqs()) : string();
}

string step_type_text(const _oxq_step& s) {
    string text;
    switch (s.step_type) {
        case 0:
            text = "Serial";
            break;
        case 1:
            text = s.mpich ? "MPICH Parallel" : "General Parallel";
            break;
        case 2:
            text = "PVM3";
            break;
        case 4:
            text = "Torus Line";
            break;
        // An unlisted type gives an empty text, to which the interactive suffix may still be
        // added.
        default:
            break;
    }
    if (s.flags & kOxqInteractive) text += " (Interactive)";
    return text;
}

// Steps carry no network usages yet: the line prints its label with an empty value.
string network_usages(Step*) {
    string text;
    FormatNetworkUsage({}, text);
    return text;
}

// The diagnosis's first reason for the step, "\n" when it has none.
string negotiator_message(const _oxq_step& s) {
    return GetNegotiatorMessage(s.step.get());
}

// The step's state on a machine as the node section and the host tree show it.
const char* machine_state(const _oxq_mach& m) {
    if (m.state.empty()) return "";
    // Only this one state is renamed for display; others pass through unchanged. The last return
    // points into the machine record, which must outlive the print call.
    if (m.state == "SOME_RUNNING") return "RUNNING";
    return m.state.c_str();
}

void DisplayMachineFamily(const _oxq_step& s) {
    // The request comes from the step variables, the allocation from the library step.
    StepVars* vars = s.step ? s.step->stepVars() : nullptr;
    const Step* step = s.step.get();
    // Sizes of 0 or less print as an empty value, so a request or allocation that is not there
    // does not look like a size of 0.
    dprintfx(0x83, 14, 697, "     Size Requested: %1$s\n",
             vars && vars->tl_size_ > 0 ? number(vars->tl_size_) : "");
    dprintfx(0x83, 14, 698, "     Size Allocated: %1$s\n",
             step && step->tl_size_ > 0 ? number(step->tl_size_) : "");
    // The x size alone decides whether a shape is shown; y and z are then printed as they are.
    dprintfx(
        0x83, 14, 699, "    Shape Requested: %1$s\n",
        vars && vars->tl_shape_x_ > 0 ? shape(vars->tl_shape_x_, vars->tl_shape_y_, vars->tl_shape_z_) : "");
    dprintfx(
        0x83, 14, 700, "    Shape Allocated: %1$s\n",
        step && step->tl_shape_x_ > 0 ? shape(step->tl_shape_x_, step->tl_shape_y_, step->tl_shape_z_) : "");
    dprintfx(0x83, 14, 701, "   Wiring Requested: %1$s\n",
             wiring(vars ? vars->tl_connection_ : -1, "Unknown"));
    dprintfx(0x83, 14, 702, "   Wiring Allocated: %1$s\n", wiring(step ? step->tl_connection_ : -1, ""));
    dprintfx(0x83, 14, 704, "             Rotate: %1$s\n",
             vars && (vars->flags_ & StepVars::kTlRotate) ? "True" : "False");
    // A missing library step is shown as the state with the value 0.
    dprintfx(0x83, 14, 709, "  Torus Line Status: %1$s\n",
             enum_to_string(static_cast<tl_job_state_t>(step ? step->tl_job_state_ : 0)));
    dprintfx(0x83, 14, 705, "  Torus Line Job Id: %1$s\n",
             step && step->tl_job_id_ > 0 ? number(step->tl_job_id_) : "");
    dprintfx(0x83, 14, 708, "Partition Requested: %1$s\n", vars ? vars->tl_partition_.c_str() : "");
    dprintfx(0x83, 14, 706, "Partition Allocated: %1$s\n", step ? step->tl_partition_id_.c_str() : "");
    dprintfx(0x83, 14, 816, "  TL Partition Type: %1$s\n",
             enum_to_string(static_cast<tl_partition_type_t>(vars ? vars->tl_partition_type_ : 0)));
    // The state is read through step without a null test of its own, so this relies on
    // tl_holds_partition being true only for a step that has its library step.
    dprintfx(0x83, 14, 795, " TL Partition State: %1$s\n",
             tl_holds_partition(s)
                 ? enum_to_string(static_cast<tl_partition_state_t>(step->tl_partition_state_))
                 : "");
    dprintfx(0x83, 14, 799, "Base Partition List: %1$s\n", step ? tl_join(step->tl_bps_).c_str() : "");
    dprintfx(0x83, 14, 798, "     IONodes Per BP: %1$s\n", step ? tl_join(step->tl_ionodes_).c_str() : "");
    dprintfx(0x83, 14, 751, "    TL Requirements: %1$s\n", vars ? vars->tl_requirements_.c_str() : "");
    dprintfx(0x83, 14, 707, "         Error Text: %1$s\n", step ? step->tl_error_text_.c_str() : "");
}

}  // namespace

std::vector<ClusterHosts> scale_across_hosts(Step* step) {
    // The machines of all clusters come in one flat list; the counts tell how many of them belong
    // to each name in turn.
    std::vector<ClusterHosts> clusters;
    if (!step) return clusters;
    Vector<string>& names = step->scale_across_clusters_;
    Vector<int>& counts = step->scale_across_host_counts_;
    AttributedList<OxMachine, Status>& machines = step->scale_across_machines_;
    Step::machine_cursor_t cur = nullptr;
    // The cursor is shared by all clusters, so each one continues where the one before it stopped.
    OxMachine* m = machines.first(cur);
    // The names and the counts go pairwise until either ends; a count beyond the machines received
    // takes what there is.
    for (int i = 0; i < names.size() && i < counts.size(); ++i) {
        ClusterHosts c;
        c.cluster = names[i].c_str();
        // With counts 2 and 3 and only four machines, the first cluster gets two and the second
        // the remaining two. Once m is null, later clusters get an empty list.
        for (int k = 0; k < counts[i] && m; ++k, m = machines.next(cur)) {
            // The attribute belongs to the machine at the cursor, so it must be read before the
            // loop step moves the cursor on.
            const Status* status = AttributedList<OxMachine, Status>::attribute_at(cur);
            c.machines.emplace_back(m->name().c_str(), status ? status->stateName() : "");
        }
        // A cluster with no machines is kept too, because DisplayScaleAcrossTrees names such
        // clusters in its closing line.
        clusters.push_back(std::move(c));
    }
    return clusters;
}

namespace {

// The node, task and machine section of a parallel (type 1) or PVM (type 2) step.
void DisplayNodes(const _oxq_step& s, bool scale_across) {
    dprintfx(0x83, 14, 366,
             "--------------------------------------------------------------------------------\n");
    // A step without nodes ends after the opening rule, without a closing rule or a tree.
    if (s.nodes.empty()) return;
    // An empty value and "UNSPECIFIED" both mean that the node minimum and maximum are shown
    // instead of the blocking lines.
    const bool blocking = !s.blocking.empty() && s.blocking != "UNSPECIFIED";
    const bool pvm = s.step_type == 2;
    for (const auto& slot : s.nodes) {
        if (!slot) continue;
        const _oxq_node& n = *slot;
        dprintfx(0x83, 14, 129, "Node\n");
        dprintfx(0x83, 14, 130, "----\n");
        NewLine();
        dprintfx(0x83, 14, 131, "   Name            : %1$s\n", n.name.c_str());
        dprintfx(0x83, 14, 132, "   Requirements    : %1$s\n", n.requirements.c_str());
        dprintfx(0x83, 14, 133, "   Preferences     : %1$s\n", n.preferences.c_str());
        // Both layouts read node_max: with blocking it prints as the total of tasks, otherwise as
        // the node maximum.
        if (blocking) {
            dprintfx(0x83, 14, 363, "   Blocking        : %1$s\n", s.blocking.c_str());
            dprintfx(0x83, 14, 364, "   Total Tasks     : %1$d\n", n.node_max);
        } else {
            dprintfx(0x83, 14, 134, "   Node minimum    : %1$d\n", n.node_min);
            dprintfx(0x83, 14, 135, "   Node maximum    : %1$d\n", n.node_max);
        }
        dprintfx(0x83, 14, 136, "   Node actual     : %1$d\n", static_cast<int>(n.machines.size()));
        // The label still appears when no machine is allocated; otherwise the first machine's line
        // carries it.
        if (n.machines.empty()) dprintfx(0x83, 14, 139, "   Allocated Hosts :\n");
        bool first = true;
        for (const auto& mslot : n.machines) {
            if (!mslot) continue;
            _oxq_mach& m = *mslot;
            // The name is copied so that the VIP suffix shows up only on this line and not in the
            // tree, which prints m.name.
            string host = m.name;
            if (!pvm && schedd_query && !m.vip.empty() && s.vantrel_job) {
                host += "(VIP=";
                host += m.vip;
                host += ")";
            }
            // The machines of all nodes are gathered in node order, so the tree at the end covers
            // the whole step. With schedd_query off nothing is gathered and no tree is drawn.
            if (!pvm && schedd_query) step_all_machines.push_back(&m);
            string cpus;
            // For PVM steps the CPU list is the fixed text "-1", whatever the machine record
            // holds.
            if (pvm)
                cpus = "-1";
            else
                FormatCpuList(&m.cpus, static_cast<int>(m.cpus.size()), cpus);
            // States are shown only with schedd_query; otherwise the two colons stand next to each
            // other in the line.
            const char* state = schedd_query ? machine_state(m) : "";
            if (first)
                dprintfx(0x83, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", host.c_str(), state,
                         cpus.c_str());
            else
                dprintfx(0x83, 14, 138, "                   + %1$s:%2$s:%3$s\n", host.c_str(), state,
                         cpus.c_str());
            // This is cleared after the first machine that is present, so a null slot at the front
            // does not use up the label.
            first = false;
        }
        // PVM and scale-across steps show their nodes and hosts but no task details.
        if (pvm || scale_across) continue;
        // The suffix lives for one node: the master task sets it, and its own task instances use
        // it below.
        string vip_suffix;
        for (const auto& tslot : n.tasks) {
            if (!tslot) continue;
            const _oxq_task& t = *tslot;
            NewLine();
            const bool master = t.master == 1;
            if (master) {
                dprintfx(0x83, 14, 308, "   Master Task\n");
                dprintfx(0x83, 14, 309, "   -----------\n");
                NewLine();
                dprintfx(0x83, 14, 143, "      Executable   : %1$s\n", t.executable.c_str());
                dprintfx(0x83, 14, 144, "      Exec Args    : %1$s\n", t.exec_args.c_str());
                if (schedd_query && !s.vip.empty() && s.vantrel_job) {
                    vip_suffix = "VIP=";
                    vip_suffix += s.vip;
                }
            } else {
                dprintfx(0x83, 14, 140, "   Task\n");
                dprintfx(0x83, 14, 141, "   ----\n");
                NewLine();
            }
            dprintfx(0x83, 14, 145, "      Num Task Inst: %1$s\n",
                     number(static_cast<int>(t.instances.size())));
            // A task without instances still prints its label once, with an empty value.
            if (t.instances.empty()) dprintfx(0x83, 14, 146, "      Task Instance: %1$s\n", "");
            for (const auto& inst : t.instances) {
                string text = FormatTaskInstance(inst.get());
                // Each instance of the master gets the suffix and a comma. When the step has no
                // vip the suffix is empty and only the comma is added.
                if (master && schedd_query && s.vantrel_job) {
                    text += vip_suffix;
                    text += ",";
                }
                dprintfx(0x83, 14, 146, "      Task Instance: %1$s\n", text.c_str());
            }
        }
    }
    // PVM steps added nothing to step_all_machines, so there is nothing to draw or clear.
    if (pvm) return;
    if (!scale_across || !query_main) {
        dprintfx(0x83, 14, 366,
                 "--------------------------------------------------------------------------------\n");
        // A fan-out of 0 means no tree here, unlike in DisplayScaleAcrossTrees, which puts a
        // default in its place.
        hic_fan_out = s.fan_out;
        if (hic_fan_out > 0 && !step_all_machines.empty()) DisplayStepHTreePreorder(0, 0, 1, nullptr);
        // The pointers lead into the step's records, and the next step must start with an empty
        // list, so they are dropped whether or not a tree was drawn.
        step_all_machines.clear();
        return;
    }
    // Reached only for a scale-across step on the main cluster; the machines collected above are
    // discarded there and replaced by the lists of each cluster.
    DisplayScaleAcrossTrees(scale_across_hosts(s.step.get()), s.fan_out);
}

}  // namespace

// Prints a node, then each of its branches in full. The children of index i are i + k * stride for
// k from 1 to the fan-out, and the stride grows by the fan-out at each level. With fan-out 2,
// index 0 leads to 1 and 2, index 1 to 3 and 5, and index 2 to 4 and 6, so each machine appears
// once. Callers start with index 0 and stride 1.
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster) {
    if (index < 0 || index >= static_cast<int>(step_all_machines.size())) return;
    // Index 0 occurs only at the root, so the heading prints once per tree; this is also why the
    // recursive calls can pass a null cluster.
    if (index == 0) {
        if (cluster) {
            dprintfx(0x83, 14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", cluster);
        } else {
            dprintfx(0x83, 14, 774, "Job Step Status on Allocated Hosts \n");
            dprintfx(0x83, 14, 775, "----------------------------------\n\n");
        }
    }
    const _oxq_mach* m = step_all_machines[static_cast<size_t>(index)];
    // A null entry prints as an empty name and state, and the walk goes on to its children.
    dprintfx(0x83, 14, 776, "    %1$s:%2$s\n", m ? m->name.c_str() : "", m ? machine_state(*m) : "");
    // Without a positive fan-out only the root is printed.
    if (hic_fan_out <= 0) return;
    // A child's index past the machines ends its branch; an index that would overflow is past them too.
    for (int k = 1; k <= hic_fan_out; ++k) {
        // The sum is formed in 64 bits: index, k and stride are ints, so their product and sum
        // fit, and the bounds test below sees the true value.
        const int64_t child = int64_t{index} + int64_t{k} * stride;
        const int64_t next_stride = int64_t{stride} * hic_fan_out;
        // Child indexes rise with k, so once one is past the end the remaining ones are too, and
        // the loop may stop.
        if (child >= static_cast<int64_t>(step_all_machines.size())) break;
        // The child is below the machine count, so narrowing it is harmless. The stride is capped
        // at INT_MAX, which still lies beyond any list whose indexes fit an int.
        DisplayStepHTreePreorder(static_cast<int>(child), depth + 1,
                                 static_cast<int>(std::min<int64_t>(next_stride, INT_MAX)), nullptr);
    }
}

void DisplayScaleAcrossTrees(const std::vector<ClusterHosts>& clusters, int fan_out) {
    dprintfx(0x83, 14, 366,
             "--------------------------------------------------------------------------------\n");
    // A step without a fan-out of its own uses the default, so the trees are drawn in any case.
    hic_fan_out = fan_out != 0 ? fan_out : kGlobalFanout;
    // Pointers to the step's own machines may be left from DisplayNodes; without this they would
    // head the first cluster's tree.
    step_all_machines.clear();
    string missing;
    for (const ClusterHosts& c : clusters) {
        // Clusters without hosts get no tree. Their names are collected, separated by ", ", for
        // the single line at the end.
        if (c.machines.empty()) {
            if (!missing.empty()) missing += ", ";
            missing += c.cluster.c_str();
            continue;
        }
        // These records exist only while one cluster is drawn. They own what step_all_machines
        // points to.
        std::vector<std::unique_ptr<_oxq_mach>> temporary;
        for (const auto& [name, state] : c.machines) {
            auto m = std::make_unique<_oxq_mach>();
            m->name = name.c_str();
            // A host that came without a state is shown as IDLE instead of with an empty text.
            m->state = state.empty() ? string("IDLE") : string(state.c_str());
            // Moving the unique_ptr afterwards does not move the record itself, so this pointer
            // stays valid.
            step_all_machines.push_back(m.get());
            temporary.push_back(std::move(m));
        }
        DisplayStepHTreePreorder(0, 0, 1, c.cluster.c_str());
        // This must happen before temporary goes out of scope at the end of the turn, or the
        // vector would keep pointers to destroyed records.
        step_all_machines.clear();
    }
    if (!missing.empty())
        dprintfx(0x83, 14, 820, "\nNo hosts received from the following clusters: %1$s\n", missing.c_str());
}

// The first argument is ignored. query_type takes the listing's flags, and the value 2
// (kFlagsSchedd) adds the environment and the usage detail. job is needed only for the cluster
// files.
void DisplayStepLong(int, const _oxq_step* step, int query_type, Job* job) {
    if (!step || !step->job) return;
    const _oxq_step& s = *step;
    const _oxq_job& j = *s.job;
    // The library step may be null; the helpers that receive s or lib have to cope with that.
    Step* lib = s.step.get();
    const bool scale_across = lib && lib->scaleAcross();
    // The vector may be empty and its first slot may be null as well, so the lines below test
    // first_node, first_task and first_machine before use.
    const _oxq_node* first_node = s.nodes.empty() ? nullptr : s.nodes.front().get();
    const _oxq_task* first_task =
        first_node && !first_node->tasks.empty() ? first_node->tasks.front().get() : nullptr;
    const _oxq_mach* first_machine = s.machines.empty() ? nullptr : s.machines.front().get();
    // Serial and torus line steps show command, arguments and requirements in the main part,
    // because DisplayNodes is not called for them.
    const bool serial_like = s.step_type == 0 || s.step_type == 4;
    const bool ended =
        s.state == 8 || s.state == 9 || s.state == 10 || s.state == 12 || s.state == 13 || s.state == 14;
    // States 9 and 13 (rejected, not run) are missing here on purpose of the layout: they print a
    // completion date but an empty completion code.
    const bool coded = s.state == 8 || s.state == 10 || s.state == 12 || s.state == 14;
    int active = 0, idle = 0;
    // The text is copied, because GetStepStatus keeps its result in shared storage that a later
    // call overwrites.
    const std::string status_text = GetStepStatus(s.state, s.flags, 1, &active, &idle, s.preempt_reason);
    const char* status = status_text.c_str();
    const string prefix = ckpt_prefix(s);
    const _oxq_limits* lim = s.limits.get();
    // This one string is the work buffer of several formatters below. Each line prints before the
    // next reuses it, so it must not serve two arguments of one call.
    string text;
    dprintfx(0x83, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", s.host.c_str(), s.job_number,
             s.step_number);
    dprintfx(0x83, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", s.host.c_str(), s.job_number,
             s.step_number);
    dprintfx(0x83, 14, 11, "           Job Name: %1$s\n", j.job_name.c_str());
    dprintfx(0x83, 14, 12, "          Step Name: %1$s\n", s.step_name.c_str());
    dprintfx(0x83, 14, 13, "  Structure Version: %1$d\n", j.version);
    dprintfx(0x83, 14, 14, "              Owner: %1$s\n", j.owner.c_str());
    dprintfx(0x83, 14, 15, "         Queue Date: %1$s\n", stamp(j.queue_date));
    dprintfx(0x83, 14, 16, "             Status: %1$s\n", status);
    // Stand-in: no reservations exist yet; the lines show the ids the step carries.
    dprintfx(0x83, 14, 625, "     Reservation ID: %1$s %2$s\n", s.reservation_id.c_str(),
             s.reservation_id.empty() ? "" : s.soft_binding.c_str());
    // The binding is shown only next to an id; without one both values are empty.
    dprintfx(0x83, 14, 626, "  Requested Res. ID: %1$s %2$s\n", s.requested_reservation_id.c_str(),
             s.requested_reservation_id.empty() ? "" : s.soft_binding.c_str());
    dprintfx(0x83, 14, 806, "          Recurring: %1$s\n", s.recurring.c_str());
    dprintfx(0x83, 14, 664, " Scheduling Cluster: %1$s\n", j.scheduling_cluster.c_str());
    dprintfx(0x83, 14, 665, " Submitting Cluster: %1$s\n", j.submitting_cluster.c_str());
    dprintfx(0x83, 14, 680, "    Sending Cluster: %1$s\n", j.sending_cluster.c_str());
    dprintfx(0x83, 14, 666, "  Requested Cluster: %1$s\n", j.requested_cluster.c_str());
    dprintfx(0x83, 14, 667, "     Schedd History: %1$s\n", j.schedd_history.c_str());
    dprintfx(0x83, 14, 668, "   Outbound Schedds: %1$s\n", j.outbound_schedds.c_str());
    dprintfx(0x83, 14, 669, "    Submitting User: %1$s\n", j.submitting_user.c_str());
    dprintfx(0x83, 14, 830, "   Eligibility Time: %1$s\n", stamp(s.eligibility_time));
    dprintfx(0x83, 14, 17, "      Dispatch Time: %1$s\n", stamp(s.dispatch_time));
    if ((s.flags & (kOxqDstgInbound | kOxqDstgOutbound)) && first_task)
        dprintfx(0x83, 14, 807, "Data Staging Script: %1$s\n", first_task->executable.c_str());
    // For a step that has not ended the date stays empty, since stamp would turn an unset value
    // into a date.
    dprintfx(0x83, 14, 19, "    Completion Date: %1$s\n", ended ? stamp(s.completion_date) : "");
    dprintfx(0x83, 14, 20, "    Completion Code: %1$s\n", coded ? number(s.completion_code) : "");
    dprintfx(0x83, 14, 696, "        Favored Job: %1$s\n", (s.flags & kOxqFavored) ? "Yes" : "No");
    dprintfx(0x83, 14, 21, "      User Priority: %1$d\n", s.user_priority);
    dprintfx(0x83, 14, 22, "       user_sysprio: %1$d\n", s.user_sysprio);
    dprintfx(0x83, 14, 23, "      class_sysprio: %1$d\n", s.class_sysprio);
    dprintfx(0x83, 14, 24, "      group_sysprio: %1$d\n", s.group_sysprio);
    // With schedd_query the three labels are printed without values; the numbers appear only in
    // the other branch.
    if (schedd_query) {
        dprintfx(0x83, 14, 596, "    System Priority:\n");
        dprintfx(0x83, 14, 597, "          q_sysprio: \n");
        dprintfx(0x83, 14, 639, " Previous q_sysprio: \n");
    } else {
        dprintfx(0x83, 14, 25, "    System Priority: %1$d\n", s.sysprio);
        dprintfx(0x83, 14, 307, "          q_sysprio: %1$d\n", s.q_sysprio);
        dprintfx(0x83, 14, 640, " Previous q_sysprio: %1$d\n", s.previous_q_sysprio);
    }
    dprintfx(0x83, 14, 26, "      Notifications: %1$s\n", notification_text(s.notification));
    // The stored size is multiplied by 1024 before formatting, so 2048 is passed on as 2097152.
    dprintfx(0x83, 14, 28, " Virtual Image Size: %1$s\n",
             AbbreviatedByteFormat2(text, s.image_size * 1024).c_str());
    dprintfx(0x83, 14, 602, "         Large Page: %1$s\n",
             s.large_page == 1   ? "Y"
             : s.large_page == 2 ? "M"
                                 : "N");
    dprintfx(0x83, 14, 750, "         Coschedule: %1$s\n", yes_no(s.coschedule));
    // This has three outcomes: 0 is "no", 1 is "yes" and any other value is "as_is".
    dprintfx(0x83, 14, 753, "       SMT required: %1$s\n", s.smt == 0 ? "no" : s.smt == 1 ? "yes" : "as_is");
    dprintfx(0x83, 14, 755, "        VanTrel Job: %1$s\n", yes_no(s.vantrel_job));
    if (s.vantrel_job) dprintfx(0x83, 14, 756, "      VanTrel JobID: %1$d\n", s.vantrel_job_id);
    // Only 3 and 5 have texts of their own; every other value reads as "no".
    dprintfx(0x83, 14, 432, "     Checkpointable: %1$s\n",
             s.checkpoint == 3   ? "yes"
             : s.checkpoint == 5 ? "interval"
                                 : "no");
    dprintfx(0x83, 14, 421, "    Ckpt Start Time: %1$s\n", stamp(s.ckpt_start_time));
    dprintfx(0x83, 14, 422, "Good Ckpt Time/Date: %1$s\n", stamp(s.good_ckpt_time));
    dprintfx(0x83, 14, 423, "   Ckpt Elapse Time: %1$d seconds\n", s.ckpt_elapse_time);
    dprintfx(0x83, 14, 424, "Fail Ckpt Time/Date: %1$s\n", stamp(s.fail_ckpt_time));
    dprintfx(0x83, 14, 425, "    Ckpt Accum Time: %1$d seconds\n", s.ckpt_accum_time);
    // Both branches print the same path, built from prefix and file; only the label and the
    // message number differ.
    if (s.vantrel_job)
        dprintfx(0x83, 14, 754, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), s.ckpt_file.c_str());
    else
        dprintfx(0x83, 14, 426, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), s.ckpt_file.c_str());
    dprintfx(0x83, 14, 682, "   Ckpt Execute Dir: %1$s\n", s.ckpt_execute_dir.c_str());
    dprintfx(0x83, 14, 517, "  Restart From Ckpt: %1$s\n", yes_no(s.restart_from_ckpt));
    dprintfx(0x83, 14, 427, " Restart Same Nodes: %1$s\n", yes_no(s.restart_same_nodes));
    dprintfx(0x83, 14, 30, "            Restart: %1$s\n", yes_no(s.restart));
    dprintfx(0x83, 14, 627, "        Preemptable: %1$s\n", yes_no(s.preemptable));
    dprintfx(0x83, 14, 628, " Preempt Wait Count: %1$d\n", s.preempt_wait_count);
    dprintfx(0x83, 14, 31, "     Hold Job Until: %1$s\n", stamp(s.hold_until));
    dprintfx(0x83, 14, 800, "     User Hold Time: %1$s\n", FormatTimeLimit(text, s.user_hold_time).c_str());
    dprintfx(0x83, 14, 711, "               RSet: %1$s\n", s.rset.c_str());
    dprintfx(0x83, 14, 712, "Mcm Affinity Option: %1$s\n", s.mcm_affinity.c_str());
    dprintfx(0x83, 14, 789, "      Task Affinity: %1$s\n", s.task_affinity.c_str());
    dprintfx(0x83, 14, 790, "      Cpus Per Core:  %1$d\n", s.cpus_per_core);
    dprintfx(0x83, 14, 797, "   Parallel Threads:  %1$d\n", s.parallel_threads);
    if (serial_like) {
        dprintfx(0x83, 14, 32, "                Cmd: %1$s\n",
                 first_task ? first_task->executable.c_str() : "");
        dprintfx(0x83, 14, 33, "               Args: %1$s\n",
                 first_task ? first_task->exec_args.c_str() : "");
    }
    // The label is printed in every case, but the environment only for query type 2.
    dprintfx(0x83, 14, 34, "                Env: %1$s\n", query_type == 2 ? s.environment.c_str() : "");
    dprintfx(0x83, 14, 35, "                 In: %1$s\n", s.input_file.c_str());
    dprintfx(0x83, 14, 36, "                Out: %1$s\n", s.output_file.c_str());
    dprintfx(0x83, 14, 37, "                Err: %1$s\n", s.error_file.c_str());
    dprintfx(0x83, 14, 38, "Initial Working Dir: %1$s\n", s.initial_dir.c_str());
    dprintfx(0x83, 14, 39, "         Dependency: %1$s\n", s.dependency.c_str());
    dprintfx(0x83, 14, 40, "Data Stg Dependency: %1$s\n", s.data_stage_dependency.c_str());
    if (!s.task_geometry.empty())
        dprintfx(0x83, 14, 361, "      Task_geometry: %1$s\n", s.task_geometry.c_str());
    // The string returned here is a temporary that lives until the end of the statement, so its
    // c_str() is valid for the print call.
    dprintfx(0x83, 14, 362, "          Resources: %1$s\n", task_resources(s).c_str());
    dprintfx(0x83, 14, 777, "     Node Resources: %1$s\n", node_resources(s).c_str());
    if (serial_like) {
        dprintfx(0x83, 14, 41, "       Requirements: %1$s\n",
                 first_node ? first_node->requirements.c_str() : "");
        dprintfx(0x83, 14, 42, "        Preferences: %1$s\n",
                 first_node ? first_node->preferences.c_str() : "");
    }
    dprintfx(0x83, 14, 43, "          Step Type: %1$s\n", step_type_text(s).c_str());
    // A serial step prints the two processor lines with empty values; other types leave them out.
    if (s.step_type == 0) {
        dprintfx(0x83, 14, 44, "     Min Processors: %1$s\n", "");
        dprintfx(0x83, 14, 45, "     Max Processors: %1$s\n", "");
    }
    if (s.step_type == 4) DisplayMachineFamily(s);
    // On the main cluster a scale-across step leaves out this line; its cluster list is printed
    // further down.
    if (s.step_type == 0 && !(scale_across && query_main))
        dprintfx(0x83, 14, 46, "     Allocated Host: %1$s\n",
                 first_machine ? first_machine->name.c_str() : "");
    // The slice flag is tested first, so it wins when both flags are set.
    dprintfx(0x83, 14, 342, "         Node Usage: %1$s\n",
             (s.flags & kOxqSliceNotShared) ? "slice_not_shared"
             : (s.flags & kOxqNotShared)    ? "not_shared"
                                            : "shared");
    dprintfx(0x83, 14, 47, "    Submitting Host: %1$s\n", j.submit_host.c_str());
    dprintfx(0x83, 14, 656, "        Schedd Host: %1$s\n", j.schedd_host.c_str());
    dprintfx(0x83, 14, 670, "      Job Queue Key: %1$s\n", schedd_query ? queue_key(j.job_queue_key) : "");
    dprintfx(0x83, 14, 48, "        Notify User: %1$s\n", s.notify_user.c_str());
    dprintfx(0x83, 14, 49, "              Shell: %1$s\n", s.shell.c_str());
    dprintfx(0x83, 14, 50, "     Oxbarrow Group: %1$s\n", s.group.c_str());
    dprintfx(0x83, 14, 51, "              Class: %1$s\n", s.class_name.c_str());

    // Limits, accounting and usage.
    dprintfx(0x83, 14, 429, "    Ckpt Hard Limit: %1$s\n", time_limit(lim, &_oxq_limits::ckpt_hard));
    // Each limit names its field by member pointer, and its helper decides the unit: time, bytes
    // or a plain count. With no limits record all of these lines print empty.
    dprintfx(0x83, 14, 431, "    Ckpt Soft Limit: %1$s\n", time_limit(lim, &_oxq_limits::ckpt_soft));
    dprintfx(0x83, 14, 53, "     Cpu Hard Limit: %1$s\n", time_limit(lim, &_oxq_limits::cpu_hard));
    dprintfx(0x83, 14, 55, "     Cpu Soft Limit: %1$s\n", time_limit(lim, &_oxq_limits::cpu_soft));
    dprintfx(0x83, 14, 57, "    Data Hard Limit: %1$s\n", byte_limit(lim, &_oxq_limits::data_hard));
    dprintfx(0x83, 14, 59, "    Data Soft Limit: %1$s\n", byte_limit(lim, &_oxq_limits::data_soft));
    dprintfx(0x83, 14, 779, "      As Hard Limit: %1$s\n", byte_limit(lim, &_oxq_limits::as_hard));
    dprintfx(0x83, 14, 780, "      As Soft Limit: %1$s\n", byte_limit(lim, &_oxq_limits::as_soft));
    dprintfx(0x83, 14, 781, "   Nproc Hard Limit: %1$s\n", unit_limit(lim, &_oxq_limits::nproc_hard));
    dprintfx(0x83, 14, 782, "   Nproc Soft Limit: %1$s\n", unit_limit(lim, &_oxq_limits::nproc_soft));
    dprintfx(0x83, 14, 783, " Memlock Hard Limit: %1$s\n", byte_limit(lim, &_oxq_limits::memlock_hard));
    dprintfx(0x83, 14, 784, " Memlock Soft Limit: %1$s\n", byte_limit(lim, &_oxq_limits::memlock_soft));
    dprintfx(0x83, 14, 785, "   Locks Hard Limit: %1$s\n", unit_limit(lim, &_oxq_limits::locks_hard));
    dprintfx(0x83, 14, 786, "   Locks Soft Limit: %1$s\n", unit_limit(lim, &_oxq_limits::locks_soft));
    dprintfx(0x83, 14, 787, "  Nofile Hard Limit: %1$s\n", unit_limit(lim, &_oxq_limits::nofile_hard));
    dprintfx(0x83, 14, 788, "  Nofile Soft Limit: %1$s\n", unit_limit(lim, &_oxq_limits::nofile_soft));
    dprintfx(0x83, 14, 61, "    Core Hard Limit: %1$s\n", byte_limit(lim, &_oxq_limits::core_hard));
    dprintfx(0x83, 14, 63, "    Core Soft Limit: %1$s\n", byte_limit(lim, &_oxq_limits::core_soft));
    dprintfx(0x83, 14, 65, "    File Hard Limit: %1$s\n", byte_limit(lim, &_oxq_limits::file_hard));
    dprintfx(0x83, 14, 67, "    File Soft Limit: %1$s\n", byte_limit(lim, &_oxq_limits::file_soft));
    dprintfx(0x83, 14, 69, "   Stack Hard Limit: %1$s\n", byte_limit(lim, &_oxq_limits::stack_hard));
    dprintfx(0x83, 14, 71, "   Stack Soft Limit: %1$s\n", byte_limit(lim, &_oxq_limits::stack_soft));
    dprintfx(0x83, 14, 73, "     Rss Hard Limit: %1$s\n", byte_limit(lim, &_oxq_limits::rss_hard));
    dprintfx(0x83, 14, 75, "     Rss Soft Limit: %1$s\n", byte_limit(lim, &_oxq_limits::rss_soft));
    dprintfx(0x83, 14, 77, "Step Cpu Hard Limit: %1$s\n", time_limit(lim, &_oxq_limits::step_cpu_hard));
    dprintfx(0x83, 14, 79, "Step Cpu Soft Limit: %1$s\n", time_limit(lim, &_oxq_limits::step_cpu_soft));
    dprintfx(0x83, 14, 81, "Wall Clk Hard Limit: %1$s\n", time_limit(lim, &_oxq_limits::wall_clock_hard));
    dprintfx(0x83, 14, 83, "Wall Clk Soft Limit: %1$s\n", time_limit(lim, &_oxq_limits::wall_clock_soft));
    dprintfx(0x83, 14, 84, "            Comment: %1$s\n", s.comment.c_str());
    dprintfx(0x83, 14, 85, "            Account: %1$s\n", s.account.c_str());
    dprintfx(0x83, 14, 86, "         Unix Group: %1$s\n", j.unix_group.c_str());
    if (DCE_is_inuse) dprintfx(0x83, 14, 416, "      DCE Principal: %1$s\n", j.dce_principal.c_str());
    if (s.step_type == 1 && schedd_query)
        dprintfx(0x83, 14, 87, " User Space Windows: %1$d\n", s.user_space_windows);
    // The format has no newline of its own: the message brings it, and is just "\n" when there is
    // no reason to show.
    dprintfx(0x83, 14, 90, "Negotiator Messages: %1$s", negotiator_message(s).c_str());
    dprintfx(0x83, 14, 621, "      Bulk Transfer: %1$s\n", s.bulk_transfer >= 1 ? "Yes" : "No");
    dprintfx(0x83, 14, 209, "Adapter Requirement: %1$s\n",
             FormatAdapterReqList(&s.adapter_reqs, static_cast<int>(s.adapter_reqs.size())));
    // The line prints an int, so the 64-bit total is clamped first.
    dprintfx(0x83, 14, 417, "          Step Cpus: %1$d\n",
             i64toi32(accountingTotalConsumableUsed(lib, "ConsumableCpus")));
    dprintfx(
        0x83, 14, 500, "Step Virtual Memory: %1$s\n",
        AbbreviatedByteFormat3(text, accountingTotalConsumableUsed(lib, "ConsumableVirtualMemory")).c_str());
    dprintfx(0x83, 14, 501, "   Step Real Memory: %1$s\n",
             AbbreviatedByteFormat3(text, accountingTotalConsumableUsed(lib, "ConsumableMemory")).c_str());
    dprintfx(0x83, 14, 804, "Step Large Page Mem: %1$s\n",
             AbbreviatedByteFormat3(text, accountingTotalConsumableUsed(lib, "ConsumableLargePageMemory"))
                 .c_str());
    DisplayClusterFiles(job);
    // Usage detail needs both query type 2 and a usage record; a step without one simply lacks
    // this block.
    if (query_type == 2 && s.usage) {
        dprintfx(0x83, 14, 91, "--------------- Detail for %s.%d.%d ---------------\n", s.host.c_str(),
                 s.job_number, s.step_number);
        dprintfx(0x83, 14, 92, "       Running Host: %1$s\n", s.usage->machine_name.c_str());
        dprintfx(0x83, 14, 93, "      Machine Speed: %1$f\n", s.usage->machine_speed);
        display_rusage_starter(&s.usage->starter_rusage);
        display_rusage_step(&s.usage->step_rusage);
    }
    dprintfx(0x83, 14, 801, "     Cluster Option: %1$s\n", s.cluster_option.c_str());
    dprintfx(0x83, 14, 828, "     Network Usages: %1$s\n", network_usages(lib).c_str());
    dprintfx(0x83, 14, 829, "Stripe Min Networks: %1$s\n", s.stripe_min_networks.c_str());

    // Here lib cannot be null, since scale_across is true only when it is set.
    if (scale_across && query_main) {
        string names;
        if (lib) {
            for (int i = 0; i < lib->scale_across_clusters_.size(); ++i) {
                names += lib->scale_across_clusters_[i];
                // A blank follows every name, so the list ends with one too.
                names += " ";
            }
        }
        dprintfx(0x83, 14, 811, "       Cluster List: %1$s\n", names.c_str());
        // Without schedd_query the listing of such a step ends here, before the node section.
        // DisplayScaleAcrossTrees is therefore reached only with schedd_query set.
        if (!schedd_query) return;
    }
    // Only general parallel and PVM steps have a node section; the other types showed their host
    // and command above.
    if (s.step_type == 1 || s.step_type == 2) DisplayNodes(s, scale_across);
}

}  // namespace oxq
