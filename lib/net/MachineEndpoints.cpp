// The machines' endpoints from their stanzas and the port keywords.
#include "net/MachineEndpoints.h"

#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

namespace {

// "machine endpoints": the table, copied in and out under it.
Semaphore& table_lock() {
    static Semaphore* lock = new Semaphore("machine endpoints", kRankLeaf);
    return *lock;
}

MachineEndpoints& table() {
    static auto* t = new MachineEndpoints;
    return *t;
}

}  // namespace

int MachineEndpoint::port(EndpointDaemon daemon) const {
    switch (daemon) {
        case EndpointDaemon::kMaster:
            return masterPort;
        case EndpointDaemon::kMasterDgram:
            return masterDgramPort;
        case EndpointDaemon::kSchedd:
            return scheddPort;
        case EndpointDaemon::kStartd:
            return startdPort;
        case EndpointDaemon::kNegotiator:
            return negotiatorPort;
        case EndpointDaemon::kCollector:
            return collectorPort;
    }
    return 0;
}

MachineEndpoints machine_endpoints_of(const OxConfig& config) {
    static constexpr const char* kTag = "machine_endpoints_of";
    MachineEndpoints out;
    MachineEndpoint& c = out.configured;
    c.masterPort = config.get_int(Kw::MASTER_STREAM_PORT);
    c.masterDgramPort = config.get_int(Kw::MASTER_DGRAM_PORT);
    c.scheddPort = config.get_int(Kw::SCHEDD_STREAM_PORT);
    c.startdPort = config.get_int(Kw::STARTD_STREAM_PORT);
    c.negotiatorPort = config.get_int(Kw::NEGOTIATOR_STREAM_PORT);
    c.collectorPort = config.get_int(Kw::NEGOTIATOR_COLLECTOR_PORT);
    for (const string& name : config.stanza_names(kStanzaMachine)) {
        if (name == "default") continue;
        Stanza* st = config.find_stanza(name, kStanzaMachine, kTag);
        if (!st) continue;
        MachineEndpoint e;
        e.address = st->get_string(SKey::address);
        e.masterPort = st->get_int(SKey::master_port);
        e.masterDgramPort = st->get_int(SKey::master_dgram_port);
        e.scheddPort = st->get_int(SKey::schedd_port);
        e.startdPort = st->get_int(SKey::startd_port);
        e.negotiatorPort = st->get_int(SKey::negotiator_port);
        e.collectorPort = st->get_int(SKey::collector_port);
        st->rel_ref(kTag);
        if (!e.address.empty() || e.masterPort || e.masterDgramPort || e.scheddPort || e.startdPort ||
            e.negotiatorPort || e.collectorPort)
            out.machines[name.c_str()] = e;
    }
    return out;
}

void set_machine_endpoints(MachineEndpoints fresh) {
    table_lock().p();
    std::swap(table(), fresh);
    table_lock().v();
}

DaemonEndpoint machine_endpoint(const string& machine, EndpointDaemon daemon) {
    DaemonEndpoint out;
    out.address = machine;
    table_lock().pr();
    const MachineEndpoints& t = table();
    out.port = t.configured.port(daemon);
    auto it = t.machines.find(machine.c_str());
    if (it != t.machines.end()) {
        if (!it->second.address.empty()) out.address = it->second.address;
        if (const int own = it->second.port(daemon); own > 0) {
            out.port = own;
            out.stanzaPort = true;
        }
    }
    table_lock().v();
    return out;
}

string machine_address(const string& machine) {
    return machine_endpoint(machine, EndpointDaemon::kMaster).address;
}
