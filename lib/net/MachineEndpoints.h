// Where the daemons of a machine are reached when its stanza says so: the `address` to connect to (default
// the machine's name) and per-daemon ports that replace the configured ones for that machine. Several
// machines simulated on one host (OxbarHostname) are told apart this way: each gets the host's address
// and ports of its own.
#pragma once

#include <map>
#include <string>

#include "util/String.h"

class OxConfig;

struct MachineEndpoint {
    string address;           // empty: the machine's name
    int masterPort = 0;       // master_port (0: MASTER_STREAM_PORT)
    int masterDgramPort = 0;  // master_dgram_port (0: MASTER_DGRAM_PORT)
    int scheddPort = 0;       // schedd_port (0: SCHEDD_STREAM_PORT)
    int startdPort = 0;       // startd_port (0: STARTD_STREAM_PORT)
    int negotiatorPort = 0;   // negotiator_port (0: NEGOTIATOR_STREAM_PORT)
    int collectorPort = 0;    // collector_port (0: NEGOTIATOR_COLLECTOR_PORT)
};

// The machine stanzas that set any of them, by machine name.
std::map<std::string, MachineEndpoint> machine_endpoints_of(const OxConfig& config);
// Replaces the process's table (a reconfiguration).
void set_machine_endpoints(std::map<std::string, MachineEndpoint> table);
// The entry of a machine; false when its stanza sets none.
bool machine_endpoint(const string& machine, MachineEndpoint* out);
// The host to connect to for machine, and a port: the stanza's when it sets one, else dflt.
string machine_address(const string& machine);
int machine_port(const string& machine, int MachineEndpoint::*port, int dflt);
