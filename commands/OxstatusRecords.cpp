// oxstatus: machine records, their sort order and the summary of the configured machines.
#include "commands/OxstatusRecords.h"

#include <algorithm>
#include <cctype>

#include "client/OxQuery.h"
#include "commands/CommandFrame.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "util/TextHelpers.h"

namespace oxstatus {

namespace {

// Type codes of the InfiniBand switch adapters.
constexpr int kTypeInfiniBand = 144;
constexpr int kTypeInfiniBandAggregate = 145;

// Flag bits of a resource's display entry.
constexpr int kNotScheduled = 1;
// Each bit stands for one mark in the display name: 1 for "*", 2 for "+", 4 for "<". The values
// are or-ed together and tested singly, so a new flag needs a free power of two.
constexpr int kFromStartd = 2;
constexpr int kGenerated = 4;

// Amounts are plain counts except those of the memory resources, which are held in megabytes.
bool is_memory_resource(const string& name) {
    // Names match without regard to case. A resource not named here is shown as a bare count, so a
    // further resource held in megabytes has to be added to this test.
    return strcasecmpx(name.c_str(), kConsumableMemory) == 0 ||
           strcasecmpx(name.c_str(), kConsumableVirtualMemory) == 0 ||
           strcasecmpx(name.c_str(), kConsumableLargePageMemory) == 0;
}

// An amount of 2048 becomes "2048 mb" for a memory resource and "2048" for others. The cast makes
// the argument match %lld on platforms where int64_t is a plain long.
string amount_text(const string& name, int64_t amount) {
    return is_memory_resource(name) ? string::format("%lld mb", static_cast<long long>(amount))
                                    : string::format("%lld", static_cast<long long>(amount));
}

// The display entry of one resource: its name with the marks, then (available, total); answers the flag
// bits of the marks.
int resource_display(OxResource& r, string& entry, const std::vector<string>& scheduleByResources) {
    int bits = 0;
    // With an empty list no name matches, so every resource that comes through here gets the "*"
    // mark.
    const bool scheduled =
        std::any_of(scheduleByResources.begin(), scheduleByResources.end(),
                    [&](const string& n) { return strcasecmpx(n.c_str(), r.name().c_str()) == 0; });
    if (!scheduled) bits |= kNotScheduled;
    if (r.flags() & OxResource::kTotalFromStartd) bits |= kFromStartd;
    if (r.flags() & OxResource::kGenerated) bits |= kGenerated;
    entry = r.name();
    if (bits & kNotScheduled) entry += "*";
    if (bits & kFromStartd) entry += "+";
    if (bits & kGenerated) entry += "<";
    // The marks precede the bracket in the fixed order "*", "+", "<". A resource "lic" that is not
    // in the list and has its total from the startd, with 3 of 5 available, reads "lic*+(3,5)".
    entry += "(" + amount_text(r.name(), r.available()) + "," + amount_text(r.name(), r.total()) + ")";
    return bits;
}

// The cursor must start as null to begin at the first adapter; a null adapter ends the walk. One
// match of either type is enough.
bool has_infiniband_switch(OxMachine& m) {
    ContextList<OxAdapter>::cursor_t cur = nullptr;
    for (OxAdapter* a = m.adapters().list().next(cur); a; a = m.adapters().list().next(cur))
        if (a->isType(kTypeInfiniBand) || a->isType(kTypeInfiniBandAggregate)) return true;
    return false;
}

}  // namespace

// Builds the blank-separated resource list of one machine. The flags in run are only raised here,
// never cleared, so after several machines they tell whether a mark occurred on at least one of
// them.
string resources_text(OxMachine& m, StatusRun& run) {
    std::vector<string> entries;
    const bool ib = has_infiniband_switch(m);
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = m.resources().getFirstResource(cur); r; r = m.resources().getNextResource(cur)) {
        // RDMA is left out only when the machine has an InfiniBand switch adapter; on other
        // machines it is listed like the rest.
        if (strcasecmpx(r->name().c_str(), "RDMA") == 0 && ib) continue;
        string entry;
        // All three conditions must hold for the cpu count to come from the processor book;
        // otherwise ConsumableCpus takes the general path below. An entry built here carries no
        // marks and raises no flags.
        if (strcasecmpx(r->name().c_str(), kConsumableCpus) == 0 &&
            (m.get_rset_support_type() == 0 || m.get_rset_support_type() == 1) && m.cpuManager()) {
            // The cpus the machine's processor book has, less those its steps use.
            const int64_t total = m.cpuManager()->availCpusBArray().ones();
            // The clamp keeps the available figure from going negative: with 8 cpus in the book
            // and 10 used, the entry shows (0,8).
            const int64_t avail = std::max<int64_t>(0, total - r->used());
            entry = r->name() + "(" + string(avail) + "," + string(total) + ")";
        } else {
            const int bits = resource_display(*r, entry, run.schedule_by_resources_list);
            if (bits & kNotScheduled) run.schedule_by_resources_flag1 = true;
            if (bits & kFromStartd) run.resources_from_startd = true;
            if (bits & kGenerated) run.resource_generated = true;
        }
        // Duplicates are judged by the whole text, so one name appears twice if its amounts or
        // marks differ. The linear search keeps the order in which the machine lists its
        // resources.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    }
    string text;
    for (const string& e : entries) {
        if (!text.empty()) text += " ";
        text += e;
    }
    return text;
}

// One line per MCM, each indented by margin blanks, the first included. Newlines go only between
// lines, so the text has no trailing newline, and a machine without an MCM book gives an empty
// text.
string mcm_text(OxMachine& m, int margin) {
    string text;
    McmManager* book = m.mcmManager();
    if (!book) return text;
    UiLink<OxMcm>* cur = nullptr;
    for (OxMcm* mcm = book->getFirstMCM(cur); mcm; mcm = book->getNextMCM(cur)) {
        if (!text.empty()) text += "\n";
        text += string::margin(margin);
        text += string::format("MCM%d: Cpus %s (%d)", mcm->mcmId(), mcm->cpus().toString().c_str(),
                               mcm->cpus().ones());
    }
    return text;
}

// Codes without a case, such as 5 and 6, read "Unknown". Code 7 is also the one
// CreateMachStatusShort tests to decide schedd_avail, so the two must stay in step.
const char* ScheddStateText(int code) {
    switch (code) {
        case 0:
            return "Avail";
        case 1:
            return "Drained";
        case 2:
            return "Draining";
        case 3:
            return "Flushed";
        case 4:
            return "Flushing";
        case 7:
            return "Down";
        default:
            return "Unknown";
    }
}

// Fills every column from the machine object. The run record is not const because resources_text
// raises the mark flags in it.
void CreateMachStatusShort(OxMachine& m, MACH_STATUS_SHORT& r, const string& clusterName, StatusRun& run) {
    r.name = m.name();
    r.schedd_avail = m.get_schedd_state() == 7 ? 0 : 1;
    r.startd_avail = m.get_startd_state() == "Down" ? 0 : 1;
    r.schedd_state = ScheddStateText(m.get_schedd_state());
    r.inq = m.get_total_jobs();
    r.act = 0;
    // Negative counts are skipped instead of lowering the sum: pending 2, starting -1, running 3
    // and remove-pending 0 give 5.
    for (int n :
         {m.get_pending_jobs(), m.get_starting_jobs(), m.get_running_jobs(), m.get_remove_pending_jobs()})
        if (n > 0) r.act += n;
    r.run = m.get_running_tasks();
    r.startd_state = m.get_startd_state();
    // "Drain" is split by whether tasks still run, so r.run has to be set before this line.
    if (r.startd_state == "Drain") r.startd_state = r.run != 0 ? "Draining" : "Drained";
    r.load_avg = m.get_load_average() < 0 ? 0.0 : m.get_load_average();
    // The cap holds the idle figure to four digits; 12000 is shown as 9999.
    r.idle = std::min(m.get_keyboard_idle(), 9999);
    r.arch = m.get_architecture();
    r.opsys = m.get_opsys();
    r.virt_mem = m.get_swap_space();
    r.real_mem = m.get_real_memory();
    r.exe_disk = m.get_disk();
    // -1 stands for a machine that has no run policy.
    r.max_tasks = m.runpolicy() ? m.runpolicy()->maxStarters() : -1;
    r.cpus = m.get_cpus();
    r.custom_metric = m.get_custom_metric();
    r.resources = resources_text(m, run);
    r.cluster_name = clusterName;
    // The MCM text is made only for support type 0. The reset clears what a reused record may
    // still hold.
    if (m.get_rset_support_type() == 0)
        r.mcm = mcm_text(m, 13);
    else
        r.mcm.reset();
}

// Orders by architecture, then operating system, then name. Records equal in all three answer
// false both ways, as a sort predicate must.
bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b) {
    if (int c = compare(a.arch, b.arch)) return c < 0;
    if (int c = compare(a.opsys, b.opsys)) return c < 0;
    return compare(a.name, b.name) < 0;
}

// Only a negative status other than OX_QUERY_NO_OBJECTS counts as a failure and sets return code
// 1. Every other status, zero included, prints the plain message and leaves the return code alone.
void ReportNoMachineStatus(int status, const StatusRun& run) {
    if (status < 0 && status != OX_QUERY_NO_OBJECTS) {
        if (status == OX_QUERY_NOT_AUTHORIZED)
            dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                     MyName, MyName);
        else
            dprintfx(
                0x83, 15, 112,
                "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                MyName, "Oxbar_negotiator", run.activeCM.c_str());
        set_rc(1);
        ox_error(nullptr, 1);
    } else {
        dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    }
}

// Has to run before the first resources_text call that uses this run; until then the list lacks
// the cluster's names and their resources would be marked "*".
void GetScheduleByResourcesList(const StatusCluster& cluster, StatusRun& run) {
    run.schedule_by_resources_list = cluster.scheduleByResources;
}

bool machine_name_equal(const string& a, const string& b) {
    return strcasecmpx(a.c_str(), b.c_str()) == 0;
}

// Makes the list that incoming machine records are later matched against, in the order of the
// cluster's machine list.
std::vector<MACH_STATUS_SUMMARY> CreateMachStatusSummary(const StatusCluster& cluster, const OxConfig* config,
                                                         const StatusRun& run) {
    std::vector<MACH_STATUS_SUMMARY> entries;
    entries.reserve(cluster.machines.size());
    for (const string& name : cluster.machines) {
        MACH_STATUS_SUMMARY e;
        // For a remote cluster the configuration is not consulted: names are taken as given, and
        // the submit-only mark comes from the cluster's own list.
        if (run.cluster_is_remote) {
            e.name = name;
            e.submit_only = std::any_of(cluster.submitOnly.begin(), cluster.submitOnly.end(),
                                        [&](const string& s) { return machine_name_equal(s, name); });
            entries.push_back(e);
            continue;
        }
        Stanza* stanza =
            config ? config->find_stanza(name, kStanzaMachine, "CreateMachStatusSummary") : nullptr;
        // A machine without a stanza gets no entry, so if it does report, UpdateMachStatusSummary
        // puts it among those not on the list. A null config has this effect for every machine of
        // a local cluster.
        if (!stanza) {
            if (run.Cmd_Debug) dprintfx(1, "Cannot locate machine %s in configuration file.\n", name.c_str());
            continue;
        }
        e.name = stanza->name();
        e.submit_only = stanza->get_bool(SKey::submit_only) ? 1 : 0;
        // Gives back the reference from find_stanza under the same label, once the name and the
        // flag have been read. The stanza must not be used after this.
        stanza->rel_ref("CreateMachStatusSummary");
        entries.push_back(e);
    }
    return entries;
}

void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, StatusSummary& summary) {
    auto lower = [](const string& name) {
        std::string key(name.view());
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values other than EOF.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    };
    // The index is built on the first call and stores positions in summary.machines. That vector
    // must be complete by then and must not be reordered or shortened afterwards.
    if (summary.byName.empty())
        for (size_t i = 0; i < summary.machines.size(); ++i)
            summary.byName.emplace(lower(summary.machines[i].name), i);
    const auto it = summary.byName.find(lower(r.name));
    if (it == summary.byName.end()) {
        summary.notOnList.push_back(r.name);
        return;
    }
    MACH_STATUS_SUMMARY& e = summary.machines[it->second];
    // The fields are overwritten, not added up, so a second record for the same machine replaces
    // the first.
    e.present = 1;
    e.schedd_avail = r.schedd_avail;
    e.startd_avail = r.startd_avail;
    e.inq = r.inq;
    e.run = r.run;
}

void AppendToArchOpsysSummary(const MACH_STATUS_SHORT& r, std::vector<ARCH_OPSYS_SUMMARY>& groups) {
    // The front element is always the group for machines that report neither architecture nor
    // operating system; the code below relies on it being there.
    if (groups.empty()) groups.push_back({"Unknown Arch", 0, 0, 0});
    ARCH_OPSYS_SUMMARY* group = &groups.front();
    // One known part is enough for a group of its own: arch "R6000" with an empty opsys is counted
    // under "R6000/".
    if (!r.arch.empty() || !r.opsys.empty()) {
        const string key = r.arch + "/" + r.opsys;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const ARCH_OPSYS_SUMMARY& g) { return g.name == key; });
        if (it == groups.end()) {
            groups.push_back({key, 0, 0, 0});
            // The pointer is taken again after push_back, since growth of the vector may have
            // moved the elements it pointed to.
            group = &groups.back();
        } else {
            group = &*it;
        }
    }
    group->machines += 1;
    group->jobs += r.inq;
    group->running += r.run;
}

// Expects the records of all machines to have been entered already, because a listed machine whose
// present field is unset is reported as absent.
void DisplaySummary(const StatusSummary& s, const StatusCluster& cluster, const StatusRun& run) {
    int machines = 0, jobs = 0, running = 0;
    for (const ARCH_OPSYS_SUMMARY& g : s.groups) {
        // The reserved first group is printed only if some machine fell into it; skipping it at
        // zero machines does not change the totals.
        if (g.name == "Unknown Arch" && g.machines == 0) continue;
        dprintfx(0x83, 15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n",
                 g.name.c_str(), g.machines, g.jobs, g.running);
        machines += g.machines;
        jobs += g.jobs;
        running += g.running;
    }
    dprintfx(0x83, 15, 233, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n",
             machines, jobs, running);
    dprintfx(0x83, 15, 6, "%1$s\n", "");

    // When an alternate serves, both hosts are named and the scheduler line is not printed.
    if (run.activeCM != run.CentralManager) {
        dprintfx(0x83, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n",
                 run.CentralManager.c_str());
        dprintfx(0x83, 33, 105, "Alternate Central Manager is serving from %s\n", run.activeCM.c_str());
        dprintfx(0x83, 15, 6, "%1$s\n", "");
    } else {
        dprintfx(0x83, 15, 77, "The Central Manager is defined on %1$s\n\n", run.activeCM.c_str());
        if (cluster.toruslineEnabled)
            dprintfx(0x83, 15, 182, "The %1$s scheduler with Torus Line support is in use\n\n",
                     cluster.schedulerType.c_str());
        else
            dprintfx(0x83, 15, 126, "The %1$s scheduler is in use\n\n", cluster.schedulerType.c_str());
    }
    if (run.negotiatorIntervalDisabled)
        dprintfx(0x83, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
    if (!run.clusterName.empty()) {
        dprintfx(0x83, 15, 150, "Cluster name is %1$s\n", run.clusterName.c_str());
        dprintfx(0x83, 15, 6, "%1$s\n", "");
    }
    if (cluster.toruslineEnabled) {
        if (cluster.toruslineActive)
            dprintfx(0x83, 15, 180, "Torus Line is present\n");
        else
            dprintfx(0x83, 15, 181, "Torus Line is absent\n");
    }

    std::vector<const MACH_STATUS_SUMMARY*> submitOnly, absent;
    // Submit-only is tested first, so such a machine is never listed as absent. The active central
    // manager is exempt as well. The pointers refer into s.machines, which stays unchanged here.
    for (const MACH_STATUS_SUMMARY& e : s.machines) {
        if (e.submit_only)
            submitOnly.push_back(&e);
        else if (!e.present && !machine_name_equal(e.name, run.activeCM))
            absent.push_back(&e);
    }
    if (!submitOnly.empty()) {
        if (submitOnly.size() == 1)
            dprintfx(0x83, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(0x83, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const MACH_STATUS_SUMMARY* e : submitOnly) dprintfx(0x83, 15, 6, "%1$s\n", e->name.c_str());
        dprintfx(0x83, 15, 6, "%1$s\n", "");
    }
    if (!absent.empty()) {
        if (absent.size() == 1)
            dprintfx(0x83, 15, 80, "The following machine is absent\n");
        else
            dprintfx(0x83, 15, 81, "The following %1$d machines are marked absent\n",
                     static_cast<int>(absent.size()));
        for (const MACH_STATUS_SUMMARY* e : absent) dprintfx(0x83, 15, 6, "%1$s\n", e->name.c_str());
        dprintfx(0x83, 15, 6, "%1$s\n", "");
    } else {
        // Printed whenever the absent list is empty, so submit-only machines and the active
        // central manager do not prevent it even if they sent no record.
        dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
    }
    if (!s.notOnList.empty()) {
        dprintfx(0x83, 15, 6, "%1$s\n", "");
        if (s.notOnList.size() == 1)
            dprintfx(0x83, 15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(0x83, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(s.notOnList.size()));
        for (const string& n : s.notOnList) dprintfx(0x83, 15, 6, "%1$s\n", n.c_str());
    }
}

}  // namespace oxstatus
