// The machines' endpoints from their stanzas.
#include "net/MachineEndpoints.h"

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

std::map<std::string, MachineEndpoint>& table() {
    static auto* t = new std::map<std::string, MachineEndpoint>;
    return *t;
}

}  // namespace

std::map<std::string, MachineEndpoint> machine_endpoints_of(const OxConfig& config) {
    static constexpr const char* kTag = "machine_endpoints_of";
    std::map<std::string, MachineEndpoint> out;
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
            out[name.c_str()] = e;
    }
    return out;
}

void set_machine_endpoints(std::map<std::string, MachineEndpoint> fresh) {
    table_lock().p();
    table().swap(fresh);
    table_lock().v();
}

bool machine_endpoint(const string& machine, MachineEndpoint* out) {
    table_lock().pr();
    auto it = table().find(machine.c_str());
    const bool found = it != table().end();
    if (found) *out = it->second;
    table_lock().v();
    return found;
}

string machine_address(const string& machine) {
    MachineEndpoint e;
    if (machine_endpoint(machine, &e) && !e.address.empty()) return e.address;
    return machine;
}

int machine_port(const string& machine, int MachineEndpoint::*port, int dflt) {
    MachineEndpoint e;
    if (machine_endpoint(machine, &e) && e.*port > 0) return e.*port;
    return dflt;
}
