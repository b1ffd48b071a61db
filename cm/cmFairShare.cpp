// Fair share in the central manager: the share figures.
#include "cm/cmFairShare.h"

#include <cfloat>

#include "config/OxConfig.h"
#include "log/Log.h"

namespace {
constexpr uint64_t kFairShareFlag = 0x2000000000ULL;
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
}  // namespace

int cmFairShare::number_of_processors = 0;
int cmFairShare::number_of_TL_cnodes = 0;
double cmFairShare::cpu_per_share = DBL_MAX;
double cmFairShare::cnode_seconds_per_share = DBL_MAX;

bool cmFairShare::isOn(const OxConfig& config) { return config.get_int(Kw::FAIR_SHARE_TOTAL_SHARES) > 0; }

void cmFairShare::updateShareFigures(const OxConfig& config, const char* who) {
    int interval = config.get_int(Kw::FAIR_SHARE_INTERVAL);
    int shares = config.get_int(Kw::FAIR_SHARE_TOTAL_SHARES);
    double total = 0;
    double cpu = share_of(number_of_processors, interval, shares, &total);
    if (cpu != cpu_per_share)
        dprintfx(kFairShareFlag,
                 "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; total_effective_cpu "
                 "= %.9g seconds.\n",
                 who, cpu_per_share, cpu, total);
    cpu_per_share = cpu;
    double cnode = share_of(number_of_TL_cnodes, interval, shares, &total);
    if (cnode != cnode_seconds_per_share)
        dprintfx(kFairShareFlag,
                 "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cnode_seconds = %.9g seconds.\n",
                 who, cnode_seconds_per_share, cnode, total);
    cnode_seconds_per_share = cnode;
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", who,
             number_of_processors, cpu_per_share);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_TL_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", who,
             number_of_TL_cnodes, cnode_seconds_per_share);
}

void cmFairShare::createTable(const char* name) {
    if (g_table_name.empty()) g_table_name = name;
}

const string& cmFairShare::tableName() { return g_table_name; }
