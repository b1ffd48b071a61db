// oxq -w: the workload statistics of running steps.
#include "commands/OxqRgmStat.h"

#include <memory>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "client/RgmStat.h"
#include "commands/CommandFrame.h"
#include "config/OxConfig.h"
#include "job/Job.h"
#include "job/Step.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "machine/OxCluster.h"
#include "machine/OxMachine.h"

namespace oxq {

namespace {

// Compared with a step's query_state_ in ProcessJobsForRgmStat: steps in another state are passed
// over before their machines are asked.
constexpr int kRunning = 3;

void no_status() { dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

// Prints and raises the exit code but returns, so that ProcessJobsForRgmStat can go on to the next
// machine after one startd fails.
void receive_failed(const char* host) {
    dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Oxbar_startd", host);
    set_rc(1);
}

void not_enforced(const char* host) {
    dprintfx(0x83, 14, 408, "%1$s", host);
    dprintfx(3, ":\n");
    dprintfx(0x83, 14, 442, "\tConsumable Resources are not being enforced.\n");
}

// The statistics query, made with the standard-error printer the default; null after an error it explained.
std::unique_ptr<OxQueryRgmStat> make_query() {
    // The catch below falls through instead of returning, so out_printer is put back on both
    // paths; an early return from it would leave severe_printer the default for later output.
    Printer::setDefPrinter(severe_printer);
    std::unique_ptr<OxQueryRgmStat> q;
    try {
        q = std::make_unique<OxQueryRgmStat>();
    } catch (const OxError& e) {
        e.explain(1);
    }
    Printer::setDefPrinter(out_printer);
    return q;
}

// The first object is the result, while count and status come back through the pointers. Without a
// null_printer the exchange runs on out_printer, which is also what is set afterwards, whatever
// the default was before.
template <class Q>
auto ask(Q& query, int daemon, const char* host, int* count, int* status) {
    Printer::setDefPrinter(null_printer ? null_printer : out_printer);
    auto* first = query.getObjs(daemon, host, count, status);
    Printer::setDefPrinter(out_printer);
    return first;
}

}  // namespace

// A process object, configuration or cluster that is absent counts as not enforced.
bool resource_usage_enforced() {
    ApiProcess* p = ApiProcess::theApiProcess;
    OxConfig* config = p ? p->config() : nullptr;
    OxCluster* cluster = config ? config->cluster() : nullptr;
    return cluster && !cluster->settings().enforce_resource_usage.empty();
}

// Labels are printed only after the null test, so a null record leaves no half-written block.
int DisplayRgmStatInfo(const char* host, const RgmStat* stat) {
    if (!stat) return -1;
    dprintfx(0x83, 14, 408, "%1$s", host);
    dprintfx(3, ":\n");
    dprintfx(0x83, 14, 445, "\tResource: CPU\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", stat->cpu_snapshot_);
    dprintfx(0x83, 14, 447, "\t\ttotal: %1$lld\n", static_cast<long long>(stat->cpu_total_));
    dprintfx(0x83, 14, 448, "\tResource: Real Memory\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", stat->real_snapshot_);
    dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n", static_cast<long long>(stat->real_high_water_));
    dprintfx(0x83, 14, 802, "\tResource: Virtual Memory\n");
    dprintfx(0x83, 14, 803, "\t\tsnapshot: %1$lld\n", static_cast<long long>(stat->virtual_snapshot_));
    dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n", static_cast<long long>(stat->virtual_high_water_));
    dprintfx(0x83, 14, 805, "\tResource: Large Page Memory\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", stat->large_page_snapshot_);
    return 0;
}

// Needs at least one entry in both lists: only hosts[0] is asked, and messages name only steps[0].
// The result is also -1 when the query object cannot be made.
int ProcessRgmStat(char** hosts, char** steps) {
    auto query = make_query();
    if (!query) return -1;
    query->setRequest(QUERY_STEPID, steps, OX_ALL_DATA, 0);
    int count = 0, status = 0;
    RgmStat* stat = ask(*query, OX_STARTD, hosts[0], &count, &status);
    // Not running and not enforced are answers, not failures, and may come without a record. They
    // are taken here, ahead of the test for negative statuses, so they never end as a failed
    // receive.
    if (stat || status == OxQueryRgmStat::kNotRunningHere || status == OxQueryRgmStat::kNotEnforced) {
        if (status == OxQueryRgmStat::kNotEnforced) {
            not_enforced(hosts[0]);
        } else if (status == OxQueryRgmStat::kNotRunningHere) {
            dprintfx(0x83, 14, 408, "%1$s", hosts[0]);
            dprintfx(3, ":\n");
            dprintfx(0x83, 14, 443, "\tStep %1$s is not currently running.\n", steps[0]);
        } else if (status == 0) {
            // A null stat gets this far only with one of the two statuses handled above, so here
            // there is a record to print.
            dprintfx(0x83, 14, 444, "===== Job Step %1$s =====\n", steps[0]);
            DisplayRgmStatInfo(hosts[0], stat);
        }
        return 0;
    }
    // OX_QUERY_NO_OBJECTS is left out because an empty answer is no error: it goes on to no_status
    // and returns 0.
    if (status < 0 && status != OX_QUERY_NO_OBJECTS) {
        receive_failed(hosts[0]);
        return -1;
    }
    no_status();
    return 0;
}

// The caller must have set the request on jobs, since none is set here. One stats query serves all
// steps, with a new request per step and one getObjs per machine. A startd that fails sets the
// exit code to 1, yet the result stays 0.
int ProcessJobsForRgmStat(OxQueryJobs* jobs) {
    if (!jobs) {
        set_rc(1);
        return -1;
    }
    auto stats = make_query();
    if (!stats) return -1;
    int count = 0, status = 0;
    Job* job = ask(*jobs, OX_CM, nullptr, &count, &status);
    if (!job) {
        no_status();
        return 0;
    }
    bool anyRunning = false;
    for (int i = 0; i < count && job; ++i, job = jobs->nextObj()) {
        JobStep::step_cursor_t cur = nullptr;
        for (Step* step = job->getFirstJobStep(cur); step; step = job->getNextJobStep(cur)) {
            if (step->query_state_ != kRunning) continue;
            anyRunning = true;
            dprintfx(0x83, 14, 444, "===== Job Step %1$s =====\n", step->id().c_str());
            // The request takes a list ended by null, so a single id needs two slots.
            char* ids[2] = {const_cast<char*>(step->id().c_str()), nullptr};
            stats->setRequest(QUERY_STEPID, ids, OX_ALL_DATA, 0);
            Step::machine_cursor_t mc = nullptr;
            for (OxMachine* m = step->getFirstMachine(mc); m; m = step->getNextMachine(mc)) {
                const string name = m->name();
                int n = 0, st = 0;
                RgmStat* stat = ask(*stats, OX_STARTD, name.c_str(), &n, &st);
                // The tests run from success to failure. A result that matches none of them, such
                // as a null record with an unlisted status, is reported as a failed receive, and
                // the loop continues.
                if (stat && st == 0) DisplayRgmStatInfo(name.c_str(), stat);
                else if (!stat && n == 0 && st == OX_QUERY_NO_OBJECTS) no_status();
                else if (st == OxQueryRgmStat::kNotEnforced) not_enforced(name.c_str());
                else if (st == OxQueryRgmStat::kNotRunningHere) {
                    dprintfx(0x83, 14, 408, "%1$s", name.c_str());
                    dprintfx(3, ":\n");
                    dprintfx(0x83, 14, 443, "\tStep %1$s is not currently running.\n", step->id().c_str());
                } else receive_failed(name.c_str());
                // The record just printed belongs to this machine's answer; stat must not be used
                // past this point, and the same query then asks the next machine.
                stats->freeObjs();
            }
            stats->setCount(0);
        }
    }
    // Jobs may arrive with no step running; without this the command would print nothing at all.
    if (!anyRunning) no_status();
    return 0;
}

}  // namespace oxq
