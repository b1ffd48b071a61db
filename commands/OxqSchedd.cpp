// oxq -x: the schedd query path.
#include "commands/OxqSchedd.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "commands/CommandFrame.h"
#include "commands/DisplayRecord.h"
#include "commands/Oxq.h"
#include "commands/OxqListing.h"
#include "config/HostUser.h"
#include "job/FieldCodes.h"
#include "job/Job.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "machine/OxMachine.h"

namespace oxq {

namespace {

// Schedd state of the machines that getActiveScheddList leaves out.
constexpr int kScheddDown = 7;

// Callers rely on this not returning: they go on as if the answer were good. With no process
// object the message carries an empty host name.
[[noreturn]] void cm_failed() {
    const string host = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->centralManagerHost() : string();
    dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Oxbar_negotiator", host.c_str());
    set_rc(1);
    command_exit();
}

// A query object made with the standard-error printer the default; an error thrown meanwhile ends the command.
template <class Q>
std::unique_ptr<Q> make_query() {
    // The result is never null, so callers use it unchecked. The catch puts out_printer back
    // itself because command_exit does not return to the line that does so below.
    Printer::setDefPrinter(severe_printer);
    std::unique_ptr<Q> q;
    try {
        q = std::make_unique<Q>();
    } catch (const OxError& e) {
        Printer::setDefPrinter(out_printer);
        e.explain(1);
        set_rc(1);
        command_exit();
    }
    Printer::setDefPrinter(out_printer);
    return q;
}

// Asks quietly: the listing's printer stays silent while the library talks to a daemon.
template <class Q>
auto ask(Q& query, int daemon, const char* host, int* count, int* status) {
    Printer::setDefPrinter(null_printer ? null_printer : out_printer);
    auto* first = query.getObjs(daemon, host, count, status);
    Printer::setDefPrinter(out_printer);
    return first;
}

// Keeps the order of first appearance: a.1, a.2, a.1 gives a.1, a.2.
void add_unique(std::vector<string>& list, const string& name) {
    for (const string& have : list)
        if (have == name) return;
    list.push_back(name);
}

// The pointer goes into the vector, so a later push_back may invalidate it; callers fetch it anew
// for each id.
ScheddRecord* record_of(std::vector<ScheddRecord>& records, const string& host) {
    for (ScheddRecord& r : records)
        if (r.host == host) return &r;
    return nullptr;
}

// The job part "host.job" of a step identifier "host.job.step".
string job_of_step(const string& step) {
    // The last dot is the one to cut at, because host names may hold dots themselves:
    // "n1.dom.12.0" gives "n1.dom.12". Text without a dot comes back whole.
    const std::string text(step.c_str());
    const size_t dot = text.rfind('.');
    return dot == std::string::npos ? step : string(text.substr(0, dot).c_str());
}

// A null list gives an empty result, so callers may pass an option that was not given.
std::vector<string> names_of(char** list) {
    std::vector<string> out;
    for (int i = 0; list && list[i]; ++i) out.emplace_back(list[i]);
    return out;
}

// Builds a char** list ended by null from names; two names give three pointers. All the strings
// are stored before the first pointer is taken, since growth of storage could move them. The
// result points into both vectors, which the caller must keep alive and unchanged while it is in
// use.
char** c_list(std::vector<std::string>& storage, std::vector<char*>& pointers, const std::vector<string>& names) {
    storage.clear();
    pointers.clear();
    for (const string& n : names) storage.emplace_back(n.c_str());
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

}  // namespace

// Returns -1 when the central manager has no machines to name, 0 for another empty answer without
// an error, else the size of names, which counts entries already there on entry. Other negative
// statuses end the command. If every schedd is down, an empty list stays empty and the result is
// 0.
int getActiveScheddList(Vector<string>& names) {
    auto query = make_query<OxQueryMachines>();
    if (query->setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0) < 0) {
        if (Cmd_Debug) dprintfx(3, "OxQueryMachines::setRequest() failed. error code = %d\n", -1);
        InternalErrors();
    }
    int count = 0, status = 0;
    OxMachine* m = ask(*query, OX_CM, nullptr, &count, &status);
    if (!m) {
        if (status < 0 && status != OX_QUERY_NO_OBJECTS) cm_failed();
        return status == OX_QUERY_NO_OBJECTS ? -1 : 0;
    }
    std::set<std::string> seen;
    for (int i = 0; i < count && m; ++i, m = query->nextObj()) {
        // A machine the central manager lists twice is asked once.
        if (m->get_schedd_state() != kScheddDown && seen.insert(m->name().c_str()).second) names.insert(m->name());
    }
    return names.size();
}

// Without ids there is one record per host, with empty job and step lists, and the local host
// stands in for an empty host list. With ids, hosts is ignored and the ids are grouped by schedd:
// if s1 holds job a.1 and s2 holds b.2, then jobs a.1 and b.2 with step a.1.0 give s1 {a.1; a.1.0}
// and s2 {b.2}.
std::vector<ScheddRecord> CreateScheddRecords(char** jobs, char** steps, const std::vector<string>& hosts) {
    std::vector<ScheddRecord> records;
    const bool ids = (jobs && *jobs) || (steps && *steps);
    if (!ids) {
        std::vector<string> list = hosts;
        if (list.empty()) list.push_back(OfficialHostname());
        for (const string& h : list) records.push_back({h, {}, {}});
        return records;
    }
    // Which schedd holds each job, as the central manager knows it.
    auto query = make_query<OxQueryJobs>();
    query->setScheddForm(true);
    query->setHandOver(true);
    if (jobs && *jobs) query->setRequest(QUERY_JOBID, jobs, OX_ALL_DATA, 0);
    if (steps && *steps) query->setRequest(QUERY_STEPID, steps, OX_ALL_DATA, 0);
    // Only the job id and its schedd host are read from the answer, so no other fields are named.
    for (int code : {kSpecJobId, kSpecJobScheddHost}) query->specifications().insert(code);
    int count = 0, status = 0;
    Job* job = ask(*query, OX_CM, nullptr, &count, &status);
    if (!job && status < 0 && status != OX_QUERY_NO_OBJECTS) cm_failed();
    std::vector<std::pair<string, string>> owners;  // (job id, schedd)
    // Both texts are copied into the pair, so nothing below depends on the jobs or on the query,
    // which is dropped next.
    for (int i = 0; i < count && job; ++i, job = query->nextObj()) owners.emplace_back(job->id(), job->schedd_host_);
    query.reset();

    // The pointer stays good because owners no longer grows.
    auto schedd_of = [&](const string& id) -> const string* {
        for (const auto& [jobId, schedd] : owners)
            if (jobId == id) return &schedd;
        return nullptr;
    };
    for (const string& id : names_of(jobs)) {
        const string* schedd = schedd_of(id);
        // An id missing from the central manager's answer is dropped without a message. If all
        // are, the record list is empty and query_schedds ends with its no-status line.
        if (!schedd) continue;
        ScheddRecord* r = record_of(records, *schedd);
        if (!r) {
            records.push_back({*schedd, {}, {}});
            r = &records.back();
        }
        add_unique(r->jobs, id);
    }
    for (const string& id : names_of(steps)) {
        // The owners are keyed by job id, so a step is found through its job part.
        const string* schedd = schedd_of(job_of_step(id));
        if (!schedd) continue;
        // This may find a record made by the job loop above; job and step ids of one schedd then
        // share a record, and it is asked once.
        ScheddRecord* r = record_of(records, *schedd);
        if (!r) {
            records.push_back({*schedd, {}, {}});
            r = &records.back();
        }
        add_unique(r->steps, id);
    }
    return records;
}

// Settles which schedds to ask, queries them one after another, and prints one closing line for
// all. Ids given by the user decide the schedds when job_list is set; otherwise the named hosts
// do, or the active schedds if no host list was given.
void query_schedds(const ScheddPass& pass) {
    std::vector<ScheddRecord> records;
    if (pass.job_list) {
        records = CreateScheddRecords(pass.job_ids, pass.step_ids, {});
    } else {
        std::vector<string> hosts = names_of(pass.hosts);
        // Tests the pointer, not the copied list: a host list that is given but empty skips the
        // central manager, and CreateScheddRecords then falls back to the local host.
        if (!pass.hosts) {
            Vector<string> active;
            if (getActiveScheddList(active) <= 0) {
                dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
                command_exit();
            }
            for (int i = 0; i < active.size(); ++i) hosts.push_back(active[i]);
        }
        records = CreateScheddRecords(nullptr, nullptr, hosts);
    }

    for (const ScheddRecord& r : records) {
        auto query = make_query<OxQueryJobs>();
        // The listing takes its own reference on a job it keeps: one decoded job at a time suffices.
        query->setHandOver(true);
        // Declared outside the two ifs so that the pointer lists last through the query, with
        // separate pairs because a record can carry both jobs and steps.
        std::vector<std::string> jobStore, stepStore;
        std::vector<char*> jobPtrs, stepPtrs;
        if (!r.jobs.empty()) query->setRequest(QUERY_JOBID, c_list(jobStore, jobPtrs, r.jobs), OX_ALL_DATA, 0);
        if (!r.steps.empty()) query->setRequest(QUERY_STEPID, c_list(stepStore, stepPtrs, r.steps), OX_ALL_DATA, 0);
        // User, class and reservation filters apply only to a record without ids. They may be
        // combined; QUERY_ALL is requested only when none of the three is given.
        if (r.jobs.empty() && r.steps.empty()) {
            if (pass.users) query->setRequest(QUERY_USER, pass.users, OX_ALL_DATA, 0);
            if (pass.classes) query->setRequest(QUERY_CLASS, pass.classes, OX_ALL_DATA, 0);
            if (pass.reservations) query->setRequest(QUERY_RESERVATION_ID, pass.reservations, OX_ALL_DATA, 0);
            if (!pass.users && !pass.classes && !pass.reservations) query->setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
        }
        if (pass.form == kModeJcf) query->parms().flags2_ |= kQueryJobCommandFile;
        if (pass.standard_specs) {
            add_standard_specifications(query->specifications(), false);
            // The Job CPU column: the step's usage figures, which the standard list does not name.
            for (int code : {kSpecRusageUserSeconds, kSpecRusageUserMicroseconds, kSpecRusageSystemSeconds,
                             kSpecRusageSystemMicroseconds})
                query->specifications().insert(code);
        }
        // The standard listing holds its rows until the answer is whole: it decodes the jobs as they arrive.
        const bool streamed = pass.form == kModeStandard;
        query->setStreamed(streamed);
        int count = 0, status = 0;
        Job* first = ask(*query, OX_SCHEDD, r.host.c_str(), &count, &status);
        // A schedd that cannot be reached, or breaks off, is told, and the others are still asked.
        auto failed = [&] {
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Oxbar_schedd", r.host.c_str());
            set_rc(1);
        };
        // An empty answer, OX_QUERY_NO_OBJECTS, is no failure and passes without a message.
        if (!first && status < 0 && status != OX_QUERY_NO_OBJECTS) {
            failed();
        } else if (first && streamed) {
            // While jobs are still arriving the count is not final, so INT_MAX takes its place and
            // answerWhole lets the listing tell a finished answer from a broken one. A false
            // result is reported like a schedd that could not be reached.
            if (!DisplayJobInfo(first, INT_MAX, [&] { return query->nextObj(); }, nullptr, 0, pass.form, kFlagsSchedd,
                                [&] { return query->answerWhole(); }))
                failed();
        } else if (first && count > 0) {
            DisplayJobInfo(first, count, [&] { return query->nextObj(); }, nullptr, 0, pass.form, kFlagsSchedd);
        }
        query->setCount(0);
        query->freeObjs();
    }

    // The step totals are shared counters that the loop does not reset between schedds, so they
    // are read only after the last one. The job command file form prints no totals, but still gets
    // the no-status line when no step was counted.
    if (TotalJobSteps_oxqx < 1) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    } else if (pass.form != kModeJcf) {
        NewLine();
        // Only the wording differs, "in queue" or "in query"; both messages take the same six
        // figures.
        if (query_all_jobs)
            dprintfx(0x83, 14, 511,
                     "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                     TotalJobSteps_oxqx, WaitingJobSteps_oxqx, PendingJobSteps_oxqx, RunningJobSteps_oxqx,
                     HeldJobSteps_oxqx, PreemptedJobSteps_oxqx);
        else
            dprintfx(0x83, 14, 595,
                     "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                     TotalJobSteps_oxqx, WaitingJobSteps_oxqx, PendingJobSteps_oxqx, RunningJobSteps_oxqx,
                     HeldJobSteps_oxqx, PreemptedJobSteps_oxqx);
    }
    query_status_lines.clear();
}

}  // namespace oxq
