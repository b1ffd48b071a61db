// Fair share in the central manager: the share figures.
#include "cm/cmFairShare.h"

#include <cfloat>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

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
// Recomputes one figure and logs its change ("FAIRSHARE: who: cpu_per_share has changed from ...").
void update_share(const char* who, int units, int interval_hours, int total_shares, double* figure,
                  const char* name, const char* total_name) {
    double total = 0;
    const double value = share_of(units, interval_hours, total_shares, &total);
    if (value != *figure)
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; %s = %.9g seconds.\n",
                 who, name, *figure, value, total_name, total);
    *figure = value;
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
    update_share(who, number_of_processors, interval, shares, &cpu_per_share, "cpu_per_share",
                 "total_effective_cpu");
    update_share(who, number_of_TL_cnodes, interval, shares, &cnode_seconds_per_share, "cnode_seconds_per_share",
                 "total_effective_cnode_seconds");
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", who,
             number_of_processors, cpu_per_share);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_TL_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", who,
             number_of_TL_cnodes, cnode_seconds_per_share);
}

void cmFairShare::addProcessors(int cpus, const string& machine, const char* caller) {
    const int before = number_of_processors;
    number_of_processors += cpus;
    dprintfx(kFairShareFlag,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             caller, before, number_of_processors, machine.c_str(), cpus);
    if (const OxConfig* config = OxConfig::current()) updateShareFigures(*config, caller);
}

void cmFairShare::createTable(const char* name) {
    if (g_table_name.empty()) g_table_name = name;
}

const string& cmFairShare::tableName() { return g_table_name; }
