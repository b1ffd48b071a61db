// oxstatus: the long and adapter listings, and the cluster listings -C and -F.
#include "commands/OxstatusLong.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "client/OxQuery.h"
#include "client/OxQueryClasses.h"
#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "commands/OxstatusListings.h"
#include "config/HostUser.h"
#include "job/RSetReq.h"
#include "log/Catalogue.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/TextFormat.h"
#include "machine/OxAdapter.h"
#include "machine/OxMachine.h"
#include "machine/OxRunpolicy.h"
#include "util/TextHelpers.h"

namespace oxstatus {

namespace {

// Prints the detailed listings. For machines and adapters, a Create routine flattens an OxMachine
// into a record of ready texts and the matching Display routine prints that record, or a divider
// line when it gets null. ProcessClusterInfo asks schedds one after another through a single query
// object and prints the clusters as each answer arrives. ProcessClusterResourceInfo collects all
// floating resources before it prints any, because sorting and column widths depend on the whole
// set, and it draws its table with the dispRecs shared with the other listings.
// CreateMachStatusLong appends to several text fields, so it needs a fresh record each time.
constexpr int kMargin = 22;

string time_text(int64_t t) {
    char buffer[kNlsTimeSize];
    return string(NLS_Time_r(buffer, static_cast<time_t>(t)));
}

string kb_text(int64_t v) {
    return string::format("%lld kb", static_cast<long long>(v));
}
string mb_text(int64_t v) {
    return string::format("%lld mb", static_cast<long long>(v));
}

string bytes_text(int64_t v) {
    string out;
    AbbreviatedByteFormat2(out, v);
    return out;
}

// The expression of a statement text "NAME = expression".
string expression_of(const string& statement) {
    std::string_view v = statement.view();
    const size_t eq = v.find('=');
    // A text without "=" is taken to be the expression already. Otherwise the cut is at the first
    // "=", so later ones survive: "START = (a == b)" gives "(a == b)".
    if (eq == std::string_view::npos) return statement;
    v.remove_prefix(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    // A string_view need not end in a null byte, so it is copied into a std::string before c_str()
    // is used.
    return string(std::string(v).c_str());
}

string class_entry(const string& name, int n) {
    // Each entry brings its own trailing blank, so class lists are built by plain appending:
    // "small(4) large(2) ".
    return string::format("%s(%d) ", name.c_str(), n);
}

// Removes blanks at the front, and blanks and newlines at the end. Newlines inside the text stay,
// which keeps a multi-line MCM text intact.
string strip(const string& text) {
    std::string_view v = text.view();
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.remove_suffix(1);
    return string(std::string(v).c_str());
}

bool is_aggregate(OxAdapter& a) {
    return dynamic_cast<OxAdapterManager*>(&a) != nullptr;
}

}  // namespace

string VectorStringToChar3(const std::vector<string>& texts, bool withMargin) {
    string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The margin of 22 is the length of a label such as "Adapter             = ", so
        // continuation lines start under the first value. Without the margin nothing is put
        // between the texts, and the caller has to supply its own line ends.
        if (i > 0 && withMargin) {
            out += "\n";
            out += string::margin(kMargin);
        }
        out += texts[i];
    }
    return out;
}

// Gives "name(type,interface,address,READY)", or NOT READY. A switch adapter has its network id
// and window count between the address and the readiness. Both listings drop duplicates by
// comparing this text, so two adapters that differ in none of these parts show up once.
string adapter_text(OxAdapter& a) {
    string text = a.adapterName();
    text += "(";
    text += a.networkType();
    text += ",";
    text += a.interfaceName();
    text += ",";
    text += a.interfaceAddress();
    if (auto* sw = dynamic_cast<OxSwitchAdapter*>(&a)) {
        text += string::format(",%lld,%d", static_cast<long long>(sw->networkId()), sw->windowCount());
    }
    text += a.ready() ? ",READY)" : ",NOT READY)";
    return text;
}

// Builds a list of "network:state" pairs, one per switch network, where 1 means that at least one
// adapter on it is ready. The candidate pointers are borrowed from the machine and used only
// during this call.
string MachineConnectivityInfo(OxMachine& m) {
    std::vector<OxAdapter*> candidates;
    bool aggregate = false;
    ContextList<OxAdapter>::cursor_t cur = nullptr;
    // A full pass of its own: whether plain list entries count depends on there being an aggregate
    // anywhere in the list, even at its end.
    for (OxAdapter* a = m.adapters().list().next(cur); a; a = m.adapters().list().next(cur))
        if (is_aggregate(*a)) aggregate = true;
    // A null cursor starts the walk from the beginning again.
    cur = nullptr;
    for (OxAdapter* a = m.adapters().list().next(cur); a; a = m.adapters().list().next(cur)) {
        // Without an aggregate every adapter is a candidate. With one, only the members of the
        // managers are, and adapters standing beside them in the list are passed over.
        if (!aggregate) {
            candidates.push_back(a);
        } else if (auto* manager = dynamic_cast<OxAdapterManager*>(a)) {
            manager->traverse([&](OxAdapter& member) {
                candidates.push_back(&member);
                return true;
            });
        }
    }
    // The adapter's port state is its readiness.
    std::vector<std::pair<uint64_t, int>> networks;
    for (OxAdapter* a : candidates) {
        // The type test comes before the cast; an adapter that also reports the plain type is left
        // out even if it is a switch adapter.
        if (!a->isType(kTypeSwitchAdapter) || a->isType(kTypePlainAdapter)) continue;
        auto* sw = dynamic_cast<OxSwitchAdapter*>(a);
        if (!sw) continue;
        const uint64_t id = static_cast<uint64_t>(sw->networkId());
        // Exactly 1 counts as connected here, whereas adapter_text shows READY for any nonzero
        // value.
        const int connected = a->ready() == 1 ? 1 : 0;
        auto it =
            std::find_if(networks.begin(), networks.end(), [&](const auto& n) { return n.first == id; });
        // A network is entered at its first adapter and can afterwards only change from 0 to 1.
        // With a down and a ready adapter on network 1 and a down one on network 2, the result is
        // "1:1,2:0". The vector keeps the order in which the networks were met.
        if (it == networks.end())
            networks.emplace_back(id, connected);
        else if (connected)
            it->second = 1;
    }
    string text;
    for (const auto& [id, connected] : networks) {
        if (!text.empty()) text += ",";
        text += string::format("%llu:%d", static_cast<unsigned long long>(id), connected);
    }
    return text;
}

void CreateMachStatusLong(OxMachine& m, MACH_STATUS_LONG& r, const StatusCluster& cluster, StatusRun& run) {
    // The plain fields are assigned, but classes, steps, pool, features and reservations are built
    // with +=, so values left in r from an earlier machine would run into the new ones.
    r.name = m.name();
    r.arch = m.get_architecture();
    r.opsys = m.get_opsys();
    r.sysprio = cluster.sysprio;
    r.machprio = cluster.machprio;
    r.virtual_memory = kb_text(std::max<int64_t>(0, m.get_swap_space()));
    r.disk = kb_text(m.get_disk());
    // Capped at 9999; a negative load two lines below is shown as 0.
    r.keyboard_idle = std::min(m.get_keyboard_idle(), 9999);
    r.tmp = kb_text(m.get_tmp());
    r.load_avg = m.get_load_average() < 0 ? 0.0 : m.get_load_average();

    // A machine without a run policy (a schedd alone, or a startd that never reported) has no starters
    // and no classes: -1 as the short record shows, and empty class and expression lines.
    OxRunpolicy* policy = m.runpolicy();
    const string& rawState = m.get_startd_state();
    // "Down" is the one raw state that counts as an absent startd. It suppresses the class lists
    // and the configuration time, but not the expressions or running steps, which come from the
    // policy.
    const bool startd = rawState != "Down";
    if (policy) {
        // A negative limit means no limit. INT_MAX lets the minimum with a class limit below
        // simply yield the class limit.
        const int S = policy->maxStarters() < 0 ? INT_MAX : policy->maxStarters();
        int used = 0;
        ContextList<OxRunclass>::cursor_t cur = nullptr;
        for (OxRunclass* c = policy->runclasses().list().next(cur); c;
             c = policy->runclasses().list().next(cur))
            used += c->startersInUse();
        // Starters still free on the whole machine. The bound at 0 covers a machine that runs more
        // than its limit, for instance after the limit was lowered.
        const int F = std::max(0, S - used);
        // Compares the raw state, in which draining is the single word "Drain"; the split into
        // "Draining" and "Drained" is made further down and only for display.
        const bool available = startd && rawState != "Suspend" && rawState != "Drain" && rawState != "Flush";
        std::vector<string> steps;
        cur = nullptr;
        for (OxRunclass* c = policy->runclasses().list().next(cur); c;
             c = policy->runclasses().list().next(cur)) {
            if (startd) {
                // A class cannot offer more than the machine does: a class limit of 10 on a
                // machine with 8 starters is shown as 8. A limit of 0 leaves the class out.
                const int n = std::min(c->maxStarters(), S);
                if (n != 0) r.configured_classes += class_entry(c->name(), n);
            }
            if (available && !c->drained()) {
                // Free places of the class, bounded by the free places of the machine. With S 8
                // and 5 in use, F is 3; a class with limit 6 and 1 in use has 5 free but is shown
                // with 3. The classes share F, so their numbers cannot be added up.
                const int n = std::min(std::max(0, c->maxStarters() - c->startersInUse()), F);
                if (n != 0) r.available_classes += class_entry(c->name(), n);
            }
            if (startd && c->drained()) {
                // A drained class that still has starters in use is listed as draining, and moves
                // to the drained list when the last one ends.
                string& list = c->startersInUse() != 0 ? r.draining_classes : r.drained_classes;
                list += c->name();
                list += " ";
            }
            // A step may hold starters in several classes; the search keeps it from being listed
            // twice and preserves the order of first appearance. This runs whatever the state of
            // the startd.
            for (int i = 0; i < c->stepIds().size(); ++i)
                if (std::find(steps.begin(), steps.end(), c->stepIds()[i]) == steps.end())
                    steps.push_back(c->stepIds()[i]);
        }
        for (const string& id : steps) {
            if (!r.running_steps.empty()) r.running_steps += " ";
            r.running_steps += id;
        }
        // Shown as the policy holds it, so an unlimited machine prints a negative number here
        // although S was INT_MAX above. The data-staging limit on the next line is converted
        // instead.
        r.max_starters = policy->maxStarters();
        r.max_dstg_starters = policy->dstgMaxStarters() < 0 ? INT_MAX : policy->dstgMaxStarters();
        r.prestarted_starters = policy->prestartedStarters();
        r.start = expression_of(policy->startExpr());
        r.suspend = expression_of(policy->suspendExpr());
        r.continue_expr = expression_of(policy->continueExpr());
        r.vacate = expression_of(policy->vacateExpr());
        r.kill = expression_of(policy->killExpr());
        r.machine_mode = policy->machineMode();
    } else {
        r.max_starters = -1;
        r.max_dstg_starters = INT_MAX;
        r.prestarted_starters = 0;
    }

    for (int i = 0; i < m.get_pool_list().size(); ++i) r.pool += string::format("%d ", m.get_pool_list()[i]);
    r.connectivity = MachineConnectivityInfo(m);
    std::vector<string> adapters;
    ContextList<OxAdapter>::cursor_t acur = nullptr;
    // Takes the adapters as listed on the machine, aggregates included, without going down into
    // their members; the adapter listing does that.
    for (OxAdapter* a = m.adapters().list().next(acur); a; a = m.adapters().list().next(acur)) {
        const string t = adapter_text(*a);
        if (std::find(adapters.begin(), adapters.end(), t) == adapters.end()) adapters.push_back(t);
    }
    r.adapters = VectorStringToChar3(adapters, true);
    for (int i = 0; i < m.get_feature_list().size(); ++i) {
        r.features += m.get_feature_list()[i];
        r.features += " ";
    }
    r.total_memory = mb_text(std::max<int64_t>(0, m.get_total_real_memory()));
    r.memory = mb_text(std::max<int64_t>(0, m.get_real_memory()));
    r.free_real_memory = mb_text(m.get_free_real_memory());
    const int64_t pageSize = m.get_large_page_size();
    // A size of 0 or less means that no large page size is known.
    r.large_page_size = pageSize <= 0 ? string("undefined") : bytes_text(pageSize);
    // Clamped so that an unknown size makes both products below 0 instead of negative. It is 64
    // bits wide because the products pass the int range easily: 200 pages of 16777216 bytes are
    // 3355443200.
    const int64_t size = std::max<int64_t>(0, pageSize);
    r.large_page_memory = bytes_text(m.get_large_page_count() < 0 ? 0 : size * m.get_large_page_count());
    r.free_large_page_memory = bytes_text(m.get_large_page_free() < 0 ? 0 : size * m.get_large_page_free());
    r.pages_freed = m.get_pages_freed();
    r.pages_scanned = m.get_pages_scanned();
    r.pages_paged_in = m.get_pages_paged_in();
    r.pages_paged_out = m.get_pages_paged_out();
    r.resources = resources_text(m, run);
    r.startd_avail = startd ? 1 : 0;
    // With the startd down, 0 is formatted in place of the configuration time.
    r.config_time_stamp = time_text(startd ? m.get_startd_configtime() : 0);
    r.cpus = m.get_cpus();
    r.rset_support_type = enum_to_string(static_cast<RSetSupportType>(m.get_rset_support_type()));
    // Filled only for this support type; DisplayLongFormat tests the same word before it prints
    // the line. The strip removes the indentation and line end that would otherwise follow the
    // label.
    if (r.rset_support_type == "RSET_MCM_AFFINITY") r.mcms = strip(mcm_text(m, kMargin));
    r.speed = m.get_machine_speed();
    r.subnet = m.get_subnet();
    r.master_mach_priority = m.get_master_mach_priority() ? 1.0 : 0.0;
    r.custom_metric = m.get_custom_metric();
    // Has to be set before the state below, which reads it.
    r.running_tasks = m.get_running_tasks();
    r.state = rawState;
    // A draining machine that still runs tasks is "Draining"; with none left it is "Drained".
    if (r.state == "Drain") r.state = r.running_tasks != 0 ? "Draining" : "Drained";
    r.entered_current_state = time_text(m.get_startd_enteredstate());
    // The number 7 is the only schedd state shown as not available.
    r.schedd_avail = m.get_schedd_state() == 7 ? 0 : 1;
    r.schedd_state = ScheddStateText(m.get_schedd_state());
    r.schedd_running = m.get_running_jobs();
    r.pending = m.get_pending_jobs();
    r.starting = m.get_starting_jobs();
    r.idle = m.get_idle_jobs();
    r.unexpanded = m.get_unexpanded_jobs();
    r.held = m.get_held_jobs();
    r.removed = m.get_removed_jobs();
    r.remove_pending = m.get_remove_pending_jobs();
    r.completed = m.get_completed_jobs();
    r.total_jobs = m.get_total_jobs();
    r.reservation_permitted = m.get_reservation_permitted() != 0 ? "T" : "F";
    const Vector<string>& reservations = m.get_reservation_list();
    // Joined with blanks between the entries, unlike the pool and feature lists, which end in a
    // blank.
    for (int i = 0; i < reservations.size(); ++i) {
        if (i) r.reservations += " ";
        r.reservations += reservations[i];
    }
    // Values 1 and 3 both count as enabled; any value other than 0, 1 and 3 is reported as not
    // supported.
    switch (m.get_smt_state()) {
        case 0:
            r.smt = "Disabled";
            break;
        case 1:
        case 3:
            r.smt = "Enabled";
            break;
        default:
            r.smt = "Not Supported";
            break;
    }
    // Any value other than 1 and 2 reads as "NONE", so an unexpected one does not leave the line
    // empty.
    switch (m.get_provision_node()) {
        case 1:
            r.provision_node = "FULL";
            break;
        case 2:
            r.provision_node = "SHARE";
            break;
        default:
            r.provision_node = "NONE";
            break;
    }
    r.time_stamp = time_text(m.get_time_stamp());
}

void DisplayLongFormat(const MACH_STATUS_LONG* p) {
    // Null asks for the divider line, not for an empty record.
    if (!p) {
        dprintfx(0x83, 15, 74,
                 "===============================================================================\n");
        return;
    }
    const MACH_STATUS_LONG& r = *p;
    // The label is part of the format. The default texts pad it to 22 columns, the same as
    // kMargin, so a change in label width has to be made in both places. Name and Machine show the
    // same value.
    dprintfx(0x83, 15, 8, "Name                = %1$s\n", r.name.c_str());
    dprintfx(0x83, 15, 9, "Machine             = %1$s\n", r.name.c_str());
    dprintfx(0x83, 15, 10, "Arch                = %1$s\n", r.arch.c_str());
    dprintfx(0x83, 15, 11, "OpSys               = %1$s\n", r.opsys.c_str());
    dprintfx(0x83, 15, 12, "SYSPRIO             = %1$s\n", r.sysprio.c_str());
    dprintfx(0x83, 15, 13, "MACHPRIO            = %1$s\n", r.machprio.c_str());
    dprintfx(0x83, 15, 116, "VirtualMemory       = %1$s\n", r.virtual_memory.c_str());
    dprintfx(0x83, 15, 117, "Disk                = %1$s\n", r.disk.c_str());
    dprintfx(0x83, 15, 16, "KeyboardIdle        = %1$d\n", r.keyboard_idle);
    dprintfx(0x83, 15, 118, "Tmp                 = %1$s\n", r.tmp.c_str());
    dprintfx(0x83, 15, 18, "LoadAvg             = %1$f\n", r.load_avg);
    dprintfx(0x83, 15, 19, "ConfiguredClasses   = %1$s\n", r.configured_classes.c_str());
    dprintfx(0x83, 15, 20, "AvailableClasses    = %1$s\n", r.available_classes.c_str());
    dprintfx(0x83, 15, 21, "DrainingClasses     = %1$s\n", r.draining_classes.c_str());
    dprintfx(0x83, 15, 22, "DrainedClasses      = %1$s\n", r.drained_classes.c_str());
    dprintfx(0x83, 15, 23, "Pool                = %1$s\n", r.pool.c_str());
    dprintfx(0x83, 15, 92, "FabricConnectivity  = %1$s\n", r.connectivity.c_str());
    dprintfx(0x83, 15, 24, "Adapter             = %1$s\n", r.adapters.c_str());
    dprintfx(0x83, 15, 25, "Feature             = %1$s\n", r.features.c_str());
    dprintfx(0x83, 15, 26, "Max_Starters        = %1$d\n", r.max_starters);
    dprintfx(0x83, 15, 245, "Max_Dstg_Starters   = %1$d\n", r.max_dstg_starters);
    dprintfx(0x83, 15, 131, "Prestarted_Starters = %1$d\n", r.prestarted_starters);
    dprintfx(0x83, 15, 130, "Total Memory        = %1$s\n", r.total_memory.c_str());
    dprintfx(0x83, 15, 119, "Memory              = %1$s\n", r.memory.c_str());
    dprintfx(0x83, 15, 120, "FreeRealMemory      = %1$s\n", r.free_real_memory.c_str());
    dprintfx(0x83, 15, 127, "LargePageSize       = %1$s\n", r.large_page_size.c_str());
    dprintfx(0x83, 15, 128, "LargePageMemory     = %1$s\n", r.large_page_memory.c_str());
    dprintfx(0x83, 15, 129, "FreeLargePageMemory = %1$s\n", r.free_large_page_memory.c_str());
    // The cast makes the argument match "%lld", because int64_t is plain long on some platforms.
    dprintfx(0x83, 15, 121, "PagesFreed          = %1$lld\n", static_cast<long long>(r.pages_freed));
    dprintfx(0x83, 15, 122, "PagesScanned        = %1$lld\n", static_cast<long long>(r.pages_scanned));
    dprintfx(0x83, 15, 123, "PagesPagedIn        = %1$lld\n", static_cast<long long>(r.pages_paged_in));
    dprintfx(0x83, 15, 124, "PagesPagedOut       = %1$lld\n", static_cast<long long>(r.pages_paged_out));
    dprintfx(0x83, 15, 98, "ConsumableResources = %1$s\n", r.resources.c_str());
    dprintfx(0x83, 15, 28, "ConfigTimeStamp     = %1$s\n", r.config_time_stamp.c_str());
    dprintfx(0x83, 15, 29, "Cpus                = %1$d\n", r.cpus);
    // Printed with a fixed text instead of a catalogue message, as are the MCM lines below.
    dprintfx(3, "RSetSupportType     = %s\n", r.rset_support_type.c_str());
    if (r.rset_support_type == "RSET_MCM_AFFINITY") {
        dprintfx(3, "Mcms                = ");
        dprintfx(3, "%s\n", r.mcms.c_str());
    }
    dprintfx(0x83, 15, 30, "Speed               = %1$f\n", r.speed);
    dprintfx(0x83, 15, 31, "Subnet              = %1$s\n", r.subnet.c_str());
    dprintfx(0x83, 15, 32, "MasterMachPriority  = %1$f\n", r.master_mach_priority);
    dprintfx(0x83, 15, 33, "CustomMetric        = %1$d\n", r.custom_metric);
    dprintfx(0x83, 15, 34, "StartdAvail         = %1$d\n", r.startd_avail);
    dprintfx(0x83, 15, 35, "State               = %1$s\n", r.state.c_str());
    dprintfx(0x83, 15, 36, "EnteredCurrentState = %1$s\n", r.entered_current_state.c_str());
    dprintfx(0x83, 15, 37, "START               = %1$s\n", r.start.c_str());
    dprintfx(0x83, 15, 38, "SUSPEND             = %1$s\n", r.suspend.c_str());
    dprintfx(0x83, 15, 39, "CONTINUE            = %1$s\n", r.continue_expr.c_str());
    dprintfx(0x83, 15, 40, "VACATE              = %1$s\n", r.vacate.c_str());
    dprintfx(0x83, 15, 41, "KILL                = %1$s\n", r.kill.c_str());
    dprintfx(0x83, 15, 82, "Machine Mode        = %1$s\n", r.machine_mode.c_str());
    dprintfx(0x83, 15, 231, "Running Tasks       = %1$d\n", r.running_tasks);
    dprintfx(0x83, 15, 43, "ScheddAvail         = %1$d\n", r.schedd_avail);
    dprintfx(0x83, 15, 44, "ScheddState         = %1$s\n", r.schedd_state.c_str());
    dprintfx(0x83, 15, 45, "ScheddRunning       = %1$d\n", r.schedd_running);
    dprintfx(0x83, 15, 46, "Pending             = %1$d\n", r.pending);
    dprintfx(0x83, 15, 47, "Starting            = %1$d\n", r.starting);
    dprintfx(0x83, 15, 48, "Idle                = %1$d\n", r.idle);
    dprintfx(0x83, 15, 49, "Unexpanded          = %1$d\n", r.unexpanded);
    dprintfx(0x83, 15, 50, "Held                = %1$d\n", r.held);
    dprintfx(0x83, 15, 51, "Removed             = %1$d\n", r.removed);
    dprintfx(0x83, 15, 52, "RemovedPending      = %1$d\n", r.remove_pending);
    dprintfx(0x83, 15, 53, "Completed           = %1$d\n", r.completed);
    dprintfx(0x83, 15, 54, "TotalJobs           = %1$d\n", r.total_jobs);
    dprintfx(0x83, 15, 132, "Running Steps       = %1$s\n", r.running_steps.c_str());
    dprintfx(0x83, 15, 133, "ReservationPermitted= %1$s\n", r.reservation_permitted.c_str());
    dprintfx(0x83, 15, 134, "Reservations        = %1$s\n", r.reservations.c_str());
    dprintfx(0x83, 15, 211, "SMT                 = %1$s\n", r.smt.c_str());
    dprintfx(0x83, 15, 253, "ProvisionNode       = %1$s\n", r.provision_node.c_str());
    dprintfx(0x83, 15, 55, "TimeStamp           = %1$s\n", r.time_stamp.c_str());
}

// Each adapter becomes one block of lines, its own first and then, for an aggregate, one per
// member.
void CreateAdapterStatusLong(OxMachine& m, ADAPTER_STATUS_LONG& r) {
    r.name = m.name();
    std::vector<string> texts;
    ContextList<OxAdapter>::cursor_t cur = nullptr;
    for (OxAdapter* a = m.adapters().list().next(cur); a; a = m.adapters().list().next(cur)) {
        // Adapters without a name are left out, and with them the members of an unnamed aggregate.
        if (a->adapterName().empty()) continue;
        string text = adapter_text(*a);
        text += "\n";
        if (auto* manager = dynamic_cast<OxAdapterManager*>(a)) {
            manager->traverse([&](OxAdapter& member) {
                text += adapter_text(member);
                text += "\n";
                return true;
            });
        }
        // Compares whole blocks, so two aggregates with the same first line but different members
        // are both kept.
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
    // No margin: every block already ends in a newline.
    r.adapters = VectorStringToChar3(texts, false);
}

void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 15, 74,
                 "===============================================================================\n");
        return;
    }
    dprintfx(3, "%s\n", r->name.c_str());
    // The blocks end in a newline and the format adds another, which leaves a blank line after the
    // machine. The message for no adapters brings its own blank line.
    if (!r->adapters.empty())
        dprintfx(3, "%s\n", r->adapters.c_str());
    else
        dprintfx(0x83, 15, 250, "No adapter found\n\n");
}

// ---- -C ----

namespace {

// Reads one string value and releases the buffer that the query library handed out, so callers
// deal only with the copy. *present tells an unanswered code from an answered one whose text is
// empty.
string mc_text(OX_element* obj, int code, bool* present) {
    char* value = nullptr;
    string out;
    *present = ox_get_data(obj, code, &value) == 0;
    if (*present && value) out = value;
    // Also reached when nothing was returned; free() accepts null.
    std::free(value);
    return out;
}

void print_mcluster(OX_element* obj) {
    bool ok = false;
    int n = 0;
    // Indexed with n != 0, so any nonzero answer reads as "True" and the index stays within the
    // two entries.
    const char* tf[] = {"False", "True"};
    // Every line depends on its own code being answered, so a schedd that leaves one out costs
    // that line alone.
    string name = mc_text(obj, OX_MClusterName, &ok);
    if (ok) dprintfx(0x83, 15, 138, "%1$s: type = cluster\n", name.c_str());
    if (ox_get_data(obj, OX_MClusterLocal, &n) == 0) dprintfx(0x83, 15, 148, "\tLocal = %1$s\n", tf[n != 0]);
    if (ox_get_data(obj, OX_MClusterInboundScheddPort, &n) == 0)
        dprintfx(0x83, 15, 139, "\tinbound_schedd_port = %1$d\n", n);
    // Our schedds carry no secure port, security mechanism or cipher list: codes 3911 to 3913 are not
    // answered and their lines not printed.
    struct TextLine {
        // The data code to ask for, and the catalogue message whose default text is format. Both
        // have to name the same line of output.
        int code, number;
        const char* format;
    };
    static const TextLine kLines[] = {
        {OX_MClusterInboundHosts, 140, "\tinbound_hosts = %1$s\n"},
        {OX_MClusterOutboundHosts, 141, "\toutbound_hosts = %1$s\n"},
        {OX_MClusterIncludeUsers, 142, "\tinclude_users = %1$s\n"},
        {OX_MClusterExcludeUsers, 143, "\texclude_users = %1$s\n"},
        {OX_MClusterIncludeGroups, 144, "\tinclude_groups = %1$s\n"},
        {OX_MClusterExcludeGroups, 145, "\texclude_groups = %1$s\n"},
        {OX_MClusterIncludeClasses, 146, "\tinclude_classes = %1$s\n"},
        {OX_MClusterExcludeClasses, 147, "\texclude_classes = %1$s\n"},
    };
    for (const TextLine& l : kLines) {
        const string text = mc_text(obj, l.code, &ok);
        // Unlike the flags and the port, a list that is answered but empty is left out.
        if (ok && !text.empty()) dprintfx(0x83, 15, l.number, l.format, text.c_str());
    }
    if (ox_get_data(obj, OX_MClusterMainScaleAcross, &n) == 0)
        dprintfx(0x83, 15, 243, "\tmain_scale_across_cluster  = %1$s\n", tf[n != 0]);
    if (ox_get_data(obj, OX_MClusterAllowScaleAcrossJobs, &n) == 0)
        dprintfx(0x83, 15, 244, "\tallow_scale_across_jobs = %1$s\n", tf[n != 0]);
    NewLine();
}

}  // namespace

void ProcessClusterInfo(const std::vector<string>& hosts, const string& localCluster,
                        const string& remoteCluster) {
    // Tested before anything is asked: without a local cluster name there is no multicluster to
    // query, not even a remote one.
    if (localCluster.empty()) {
        dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        return;
    }
    const bool remote = !remoteCluster.empty();
    const string clusterName = remote ? remoteCluster : localCluster;
    // The query is released through ox_deallocate on every way out of the function.
    std::unique_ptr<OxQueryBase, int (*)(OxQueryBase*)> query(ox_query(OX_QUERY_MCLUSTERS), &ox_deallocate);
    if (!query) InternalErrors();

    std::vector<string> schedds = hosts;
    // Taken before the list is filled from the library below; afterwards the two cases could no
    // longer be told apart.
    const bool fromLibrary = schedds.empty();
    if (fromLibrary) {
        if (!remote) {
            // Without outbound schedds the local machine's own schedd is asked.
            if (getLocalOutboundScheddList(clusterName, schedds) != 0) schedds.push_back(OfficialHostname());
        } else {
            string text;
            getRemoteInboundScheddList(clusterName, schedds, text);
        }
    }
    for (const string& schedd : schedds) {
        dprintfx(0x83, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName,
                 schedd.c_str(), clusterName.c_str());
        // The one query object serves all schedds, so the objects of the previous answer are
        // dropped before the next request.
        ox_free_objs(query.get());
        if (ox_set_request(query.get(), QUERY_ALL, nullptr, OX_ALL_DATA) != 0) InternalErrors();
        int count = 0, status = 0;
        OX_element* obj = ox_get_objs(query.get(), OX_SCHEDD, schedd.c_str(), &count, &status);
        // A missing object is an error only with a negative status other than OX_QUERY_NO_OBJECTS;
        // that one is handled below as a schedd without a multicluster.
        if (!obj && status < 0 && status != OX_QUERY_NO_OBJECTS) {
            dprintfx(
                0x83, 15, 135,
                "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster "
                "\"%3$s\".\n",
                MyName, schedd.c_str(), clusterName.c_str());
            set_rc(1);
            ox_error(nullptr, 1);
            // Skips the break at the end of the loop, so after a failed schedd the next one is
            // tried even when the list came from the library. The exit status stays marked as
            // failed.
            continue;
        }
        if (!obj || count == 0) {
            dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            ox_error(nullptr, 1);
        } else {
            // Only a request for a remote cluster is checked: the schedd asked may belong to
            // another cluster than the one named.
            bool print = true;
            if (remote) {
                bool ok = false;
                const string first = mc_text(obj, OX_MClusterName, &ok);
                int local = 0;
                // The result is not tested: if the code is not answered, local stays 0 and the
                // name check does not apply.
                ox_get_data(obj, OX_MClusterLocal, &local);
                // When the first cluster returned is the schedd's own and has another name, the
                // answer describes the wrong cluster, so neither its clusters nor the version are
                // printed.
                if (local && first != clusterName) {
                    dprintfx(0x83, 15, 157,
                             "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster "
                             "\"%4$s\".\n\n",
                             MyName, schedd.c_str(), first.c_str(), clusterName.c_str());
                    print = false;
                }
            }
            if (print)
                for (OX_element* o = obj; o; o = ox_next_obj(query.get())) print_mcluster(o);
            // The downcast holds because the query was created for OX_QUERY_MCLUSTERS.
            auto* mq = static_cast<OxQueryMClusters*>(query.get());
            if (print && remote && !mq->version().empty()) {
                dprintfx(0x83, 15, 234, "\n%1$s schedd gateway Version:\n", clusterName.c_str());
                dprintfx(0x83, 15, 235, "%1$s:   %2$s\n", schedd.c_str(), mq->version().c_str());
            }
        }
        // Comes after the version has been read and the last object printed; obj must not be used
        // past this point.
        ox_free_objs(query.get());
        // The first schedd of the library's list that answered ends the walk; every host named is asked.
        if (fromLibrary) break;
    }
    // Reached with an empty list only when the library knew no schedd, in which case the loop
    // above did nothing.
    if (schedds.empty())
        dprintfx(0x83, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName,
                 clusterName.c_str());
}

// ---- -F ----

void ProcessClusterResourceInfo(void* cluster, StatusRun& run) {
    std::vector<string> sbr;
    {
        char** list = nullptr;
        // If the list is not available, sbr stays empty and every resource below is marked with
        // "*".
        if (ox_get_data(cluster, OX_ClusterScheduleByResources, &list) == 0 && list)
            for (char** p = list; *p; ++p) sbr.emplace_back(*p);
        free_strings(list);
    }
    run.schedule_by_resources_list = sbr;
    std::vector<CLUSTER_RES> entries;
    bool marked = false;
    OX_element* res = nullptr;
    // The cluster object keeps the position: the first code starts the walk, the next code at the
    // end of the loop moves on, and a nonzero result or a null resource ends it.
    int rc = ox_get_data(cluster, OX_ClusterGetFirstResource, &res);
    while (rc == 0 && res) {
        char* name = nullptr;
        int64_t available = 0, total = 0;
        // All three values are needed. One failure ends the command's listing with status 1 before
        // any row is printed, so no partial table appears.
        if (ox_get_data(res, OX_ClusterResourceName, &name) != 0 || !name ||
            ox_get_data(res, OX_ClusterResourceAvailable, &available) != 0 ||
            ox_get_data(res, OX_ClusterResourceTotal, &total) != 0) {
            // Needed here because name may have been received before one of the amounts failed.
            std::free(name);
            dprintfx(
                0x83, 15, 109,
                "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                "manager.\n",
                MyName);
            set_rc(1);
            return;
        }
        CLUSTER_RES e;
        const string n(name);
        std::free(name);
        // Resource names match without regard to case, so "Licenses" in the list covers
        // "licenses".
        const bool listed = std::any_of(
            sbr.begin(), sbr.end(), [&](const string& s) { return strcasecmpx(s.c_str(), n.c_str()) == 0; });
        const size_t len = n.length();
        // The "*" takes a place in the 30 of the column: up to 29 characters stay whole, while
        // longer names keep 28 and end in "-*". With -W the name is never cut.
        if (!listed) {
            marked = true;
            e.name = len < 30 || run.W_option ? n + "*"
                                              : string(std::string(n.view().substr(0, 28)).c_str()) + "-*";
        } else {
            // Without a mark a name of exactly 30 still fits; one of 31 becomes 29 characters and
            // "-".
            e.name =
                len > 30 && !run.W_option ? string(std::string(n.view().substr(0, 29)).c_str()) + "-" : n;
        }
        e.available = static_cast<uint64_t>(available);
        e.total = static_cast<uint64_t>(total);
        entries.push_back(e);
        rc = ox_get_data(cluster, OX_ClusterGetNextResource, &res);
    }
    if (entries.empty()) {
        dprintfx(0x83, 15, 106,
                 "%1$s: No floating consumable resource is defined in this Oxbarrow cluster.\n", MyName);
        return;
    }
    // The total is the larger amount: it decides the width of both amount columns.
    for (const CLUSTER_RES& e : entries)
        if (e.total > 10000000000000ULL || e.available > 10000000000000ULL) run.F_resource_larger = true;
    // Sorts by the name as displayed, after cutting and marking. Names that became equal through
    // cutting keep the order in which they were received.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CLUSTER_RES& a, const CLUSTER_RES& b) { return compare(a.name, b.name) < 0; });
    // Has to follow the loop that sets F_resource_larger, which it reads for the amount widths,
    // and to precede the widening, which it would undo.
    init_default_disp_recs(run);
    if (run.W_option)
        for (const CLUSTER_RES& e : entries) resize_disp_rec(&dispRecs[17], e.name.c_str());
    auto cell = [](string& line, DISPLAY_RECORD* rec, const char* text) {
        string field;
        print_with_width(field, rec, text, 0);
        if (!line.empty()) line += " ";
        line += field;
    };
    string header;
    for (int i = 17; i <= 19; ++i) {
        const char* text = disp_rec_header(&dispRecs[i]);
        // Done for all three columns before the separator and rows are built, so a long translated
        // header widens them as well.
        resize_disp_rec(&dispRecs[i], text);
        cell(header, &dispRecs[i], text);
    }
    dprintfx(0x83, 15, 6, "%1$s\n", header.c_str());
    const char* unit = catalogue_text(catd ? catd : kNoCatalogue, 15, 212, OX_CATMSG(15, 212, "-"));
    string separator;
    for (int i = 17; i <= 19; ++i) {
        string part;
        print_separator(part, &dispRecs[i], unit);
        if (!separator.empty()) separator += " ";
        separator += part;
    }
    dprintfx(0x83, 15, 6, "%1$s\n", separator.c_str());
    for (const CLUSTER_RES& e : entries) {
        string line;
        cell(line, &dispRecs[17], e.name.c_str());
        cell(line, &dispRecs[18],
             string::format("%-llu", static_cast<unsigned long long>(e.available)).c_str());
        cell(line, &dispRecs[19], string::format("%-llu", static_cast<unsigned long long>(e.total)).c_str());
        dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
    }
    // The footnote appears only when at least one name above carries the "*".
    if (marked) {
        NewLine();
        dprintfx(0x83, 15, 110,
                 "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
}

}  // namespace oxstatus
