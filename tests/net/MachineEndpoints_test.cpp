// Where a machine's daemons are reached, read from a configuration: each daemon's stanza port, else its
// port keyword; the stanza's address, else the machine's name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/OxConfig.h"
#include "config/OxbarCfg.h"
#include "net/MachineEndpoints.h"

namespace {

// Writes a global and an admin configuration to a temporary folder, reads them into an OxConfig
// and compares the endpoints looked up afterwards with tables of expected values. The lookup takes
// only a machine and a daemon, so its answers rest on process-wide state: set_machine_endpoints
// must run before each table is checked. The last step installs an empty set, which shows the
// defaults and leaves none of these ports behind for later tests.
struct Case {
    const char* machine;
    EndpointDaemon daemon;
    const char* address;
    int port;
    bool stanzaPort;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const DaemonEndpoint ep = machine_endpoint(c.machine, c.daemon);
        const int d = static_cast<int>(c.daemon);
        // Built as std::string so that EXPECT_EQ compares characters; two plain char pointers
        // would be compared by address.
        EXPECT_EQ(std::string(ep.address.c_str()), c.address) << c.machine << " daemon " << d;
        EXPECT_EQ(ep.port, c.port) << c.machine << " daemon " << d;
        EXPECT_EQ(ep.stanzaPort, c.stanzaPort) << c.machine << " daemon " << d;
    }
}

TEST(MachineEndpointsTest, StanzaPortsReplaceTheKeywordsPortsForTheirMachineOnly) {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/ox_endpoints_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string dir = tmpl;
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete before read() opens it.
    std::ofstream(dir + "/Oxbar_config")
        << "ADMIN_FILE = " << dir << "/Oxbar_admin\n"
        << "MASTER_STREAM_PORT = 8001\nMASTER_DGRAM_PORT = 8002\n"
           "SCHEDD_STREAM_PORT = 8003\nSTARTD_STREAM_PORT = 8004\n"
           "NEGOTIATOR_STREAM_PORT = 8005\nNEGOTIATOR_COLLECTOR_PORT = 8006\n";
    std::ofstream(dir + "/Oxbar_admin") << "sim: type = machine\n     address = 127.0.0.5\n"
                                           "     master_port = 7001\n     master_dgram_port = 7002\n"
                                           "     schedd_port = 7003\n     startd_port = 7004\n"
                                           "     negotiator_port = 7005\n     collector_port = 7006\n"
                                           "manager: type = machine\n     negotiator_port = 7105\n"
                                           "plain: type = machine\n";
    OxbarCfg oc;
    oc.path = "Oxbar.cfg";
    oc.userid = oc.groupid = "oxbar";
    oc.config = (dir + "/Oxbar_config").c_str();
    auto* cfg = new OxConfig;
    cfg->get_ref("test");
    string err;
    ASSERT_EQ(0, cfg->read(oc, &err)) << err.c_str();
    // The lookups below run after the configuration's reference is given back, so the installed
    // endpoints have to stand without it.
    set_machine_endpoints(machine_endpoints_of(*cfg));
    cfg->rel_ref("test");
    (void)std::system(("rm -rf '" + dir + "'").c_str());

    using D = EndpointDaemon;
    // For example, manager's stanza has only negotiator_port: its negotiator gets 7105 with
    // stanzaPort true, while its collector falls back to 8006 from NEGOTIATOR_COLLECTOR_PORT with
    // stanzaPort false.
    expect_cases({
        {"sim", D::kMaster, "127.0.0.5", 7001, true},
        {"sim", D::kMasterDgram, "127.0.0.5", 7002, true},
        {"sim", D::kSchedd, "127.0.0.5", 7003, true},
        {"sim", D::kStartd, "127.0.0.5", 7004, true},
        {"sim", D::kNegotiator, "127.0.0.5", 7005, true},
        {"sim", D::kCollector, "127.0.0.5", 7006, true},
        // One port of its own: the others and the address are the cluster's.
        {"manager", D::kNegotiator, "manager", 7105, true},
        {"manager", D::kCollector, "manager", 8006, false},
        {"manager", D::kSchedd, "manager", 8003, false},
        {"plain", D::kMaster, "plain", 8001, false},
        {"plain", D::kMasterDgram, "plain", 8002, false},
        {"plain", D::kStartd, "plain", 8004, false},
        {"unlisted", D::kNegotiator, "unlisted", 8005, false},
    });

    // No configuration read: the keywords' defaults.
    set_machine_endpoints({});
    // Even sim, which had an address and six ports above, is back to its own name and the default
    // ports.
    expect_cases({
        {"sim", D::kMaster, "sim", 9616, false},
        {"sim", D::kMasterDgram, "sim", 9617, false},
        {"sim", D::kSchedd, "sim", 9605, false},
        {"sim", D::kStartd, "sim", 9611, false},
        {"sim", D::kNegotiator, "sim", 9614, false},
        {"sim", D::kCollector, "sim", 9612, false},
    });
}

}  // namespace
