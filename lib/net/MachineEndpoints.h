// Where the daemons of a machine are reached: the `address` its stanza gives (default the machine's name)
// and, per daemon, the port its stanza gives, else the port the configuration's keyword gives every machine.
// Several machines simulated on one host (OxbarHostname) are told apart this way: each gets the host's
// address and ports of its own. Every connection to another machine's daemon, from a daemon or a command,
// asks machine_endpoint where to go.
#pragma once

#include <map>
#include <string>

#include "util/String.h"

class OxConfig;

// The daemons a stanza can place, with the stanza key and the keyword each port stands for.
enum class EndpointDaemon {
    kMaster,       // master_port, MASTER_STREAM_PORT
    kMasterDgram,  // master_dgram_port, MASTER_DGRAM_PORT
    kSchedd,       // schedd_port, SCHEDD_STREAM_PORT
    kStartd,       // startd_port, STARTD_STREAM_PORT
    kNegotiator,   // negotiator_port, NEGOTIATOR_STREAM_PORT
    kCollector,    // collector_port, NEGOTIATOR_COLLECTOR_PORT
};

// One machine stanza's endpoints (0: not given), or the configured ports.
struct MachineEndpoint {
    string address;  // empty: the machine's name
    int masterPort = 0;
    int masterDgramPort = 0;
    int scheddPort = 0;
    int startdPort = 0;
    int negotiatorPort = 0;
    int collectorPort = 0;

    int port(EndpointDaemon daemon) const;
};

// What a configuration says: the ports of its keywords (the keywords' defaults when none was read) and the
// machine stanzas that set an address or a port, by machine name.
struct MachineEndpoints {
    MachineEndpoint configured{string(), 9616, 9617, 9605, 9611, 9614, 9612};
    std::map<std::string, MachineEndpoint> machines;
};

MachineEndpoints machine_endpoints_of(const OxConfig& config);
// Replaces the process's table (at every reading of the configuration).
void set_machine_endpoints(MachineEndpoints table);

struct DaemonEndpoint {
    string address;
    int port = 0;
    bool stanzaPort = false;  // the machine's stanza gave the port (not the keyword)
};

// Where the daemon of machine is reached: the stanza's address, else the machine's name; the stanza's port
// for that daemon, else the configured one.
DaemonEndpoint machine_endpoint(const string& machine, EndpointDaemon daemon);
// The host to connect to for machine (the address part of machine_endpoint).
string machine_address(const string& machine);
