// Fair share in the central manager: the share figures.
#include "cm/cmFairShare.h"

#include <cfloat>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

namespace {
constexpr uint64_t kFairShareFlag = D_FAIRSHARE;
string g_table_name;

// Total effective seconds over the fair-share interval, and the seconds of one share.
double share_of(int units, int interval_hours, int total_shares, double* total) {
    *total = static_cast<double>(units) * static_cast<double>(interval_hours) * 1200.0;
    if (total_shares == 0) {
        *total = 0;
        return DBL_MAX;
    }
    return *total / static_cast<double>(total_shares);
}
// One figure recomputed: the old value, the new one and the total it came from (logged by the caller once the
// figures' lock is given up).
struct ShareChange {
    double old_value;
    double value;
    double total;
};
ShareChange update_share(int units, int interval_hours, int total_shares, double* figure) {
    ShareChange c{*figure, 0, 0};
    c.value = share_of(units, interval_hours, total_shares, &c.total);
    *figure = c.value;
    return c;
}
void log_share(const char* who, const ShareChange& c, const char* name, const char* total_name) {
    if (c.value != c.old_value)
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; %s = %.9g seconds.\n",
                 who, name, c.old_value, c.value, total_name, c.total);
}

// "fair-share figures": the counts and figures below, which the startd reports of several machines change
// at once (each machine's own queue thread). A leaf: the log lines are written after it is given up.
Semaphore& figures_lock() {
    static Semaphore lock("fair-share figures", kRankLeaf);
    return lock;
}

}  // namespace

int cmFairShare::number_of_processors = 0;
int cmFairShare::number_of_TL_cnodes = 0;
double cmFairShare::cpu_per_share = DBL_MAX;
double cmFairShare::cnode_seconds_per_share = DBL_MAX;

bool cmFairShare::isOn(const OxConfig& config) { return config.get_int(Kw::FAIR_SHARE_TOTAL_SHARES) > 0; }

void cmFairShare::updateShareFigures(const OxConfig& config, const char* who) {
    const int interval = config.get_int(Kw::FAIR_SHARE_INTERVAL);
    const int shares = config.get_int(Kw::FAIR_SHARE_TOTAL_SHARES);
    figures_lock().p();
    const ShareChange cpu = update_share(number_of_processors, interval, shares, &cpu_per_share);
    const ShareChange cnode = update_share(number_of_TL_cnodes, interval, shares, &cnode_seconds_per_share);
    const int processors = number_of_processors;
    const int cnodes = number_of_TL_cnodes;
    figures_lock().v();
    log_share(who, cpu, "cpu_per_share", "total_effective_cpu");
    log_share(who, cnode, "cnode_seconds_per_share", "total_effective_cnode_seconds");
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", who, processors,
             cpu.value);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_TL_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", who,
             cnodes, cnode.value);
}

void cmFairShare::addProcessors(int cpus, const string& machine, const char* caller) {
    figures_lock().p();
    const int before = number_of_processors;
    number_of_processors += cpus;
    const int after = number_of_processors;
    figures_lock().v();
    dprintfx(kFairShareFlag,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             caller, before, after, machine.c_str(), cpus);
    if (const OxConfig* config = OxConfig::current()) updateShareFigures(*config, caller);
}

void cmFairShare::createTable(const char* name) {
    if (g_table_name.empty()) g_table_name = name;
}

const string& cmFairShare::tableName() { return g_table_name; }
