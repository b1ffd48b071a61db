// Fair share in the central manager: the share figures and the table of user and group records.
#pragma once

#include "util/String.h"

class OxConfig;

// Stand-in: the fair-share table, its records and its decay do not do their work yet; this keeps the
// cluster-wide figures that the configuration pass derives.
class cmFairShare {
public:
    // Processors and Torusline compute nodes counted by the startd reports, and the figures derived from them;
    // changed and read here under the "fair-share figures" lock.
    static int number_of_processors;
    static int number_of_TL_cnodes;
    static double cpu_per_share;
    static double cnode_seconds_per_share;

    // The platform's fair-share settings as the configuration gives them.
    static bool isOn(const OxConfig& config);
    // Recomputes the share figures and logs them; who names the caller ("cm::config", "cm::reconfig").
    static void updateShareFigures(const OxConfig& config, const char* who);

    // Adds a machine's processors to the total and recomputes the CPU seconds per share; caller names the
    // caller in the log.
    static void addProcessors(int cpus, const string& machine, const char* caller);

    // Creates the daemon's table once (it lives until the process ends).
    static void createTable(const char* name);
    static const string& tableName();
};
