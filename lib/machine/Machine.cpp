// The machine registry by name.
#include "machine/Machine.h"

#include <map>

namespace {

Machine* alloc_plain_machine(const char* name);

struct Registry {
    Semaphore lock{"MachineSync", kRankLeaf};
    std::map<string, Machine*> by_name;  // one reference each, never given back
};

Registry& registry() {
    static Registry* r = new Registry;  // lives to the end of the process, like the records it holds
    return *r;
}

class PlainMachine : public Machine {
public:
    explicit PlainMachine(const char* name) : Machine(name) {}
};

Machine* alloc_plain_machine(const char* name) { return new PlainMachine(name); }

}  // namespace

Machine::AllocFcn Machine::_allocFcn = alloc_plain_machine;

Machine::Machine(const char* name) : name_(name), protocol_lock_("protocol lock", kRankLeaf) {}

Machine::~Machine() = default;

Machine* Machine::get_machine(const char* name) {
    if (!name || !*name) return nullptr;
    Registry& r = registry();
    r.lock.p();
    auto it = r.by_name.find(string(name));
    Machine* m;
    if (it != r.by_name.end()) {
        m = it->second;
    } else {
        m = (_allocFcn ? _allocFcn : alloc_plain_machine)(name);
        m->get_ref("Machine registry");
        r.by_name.emplace(m->name(), m);
    }
    m->get_ref("Machine::get_machine");
    r.lock.v();
    return m;
}

Machine* Machine::find_machine(const char* name) { return find_machine(name, 1); }

Machine* Machine::find_machine(const char* name, int takeReference) {
    if (!name || !*name) return nullptr;
    Registry& r = registry();
    r.lock.pr();
    Machine* m = nullptr;
    auto it = r.by_name.find(string(name));
    if (it != r.by_name.end()) {
        m = it->second;
        if (takeReference) m->get_ref("Machine::find_machine");
    }
    r.lock.v();
    return m;
}

void Machine::forEachMachine(const std::function<void(Machine*)>& fn) {
    Registry& r = registry();
    r.lock.pr();
    for (auto& [name, m] : r.by_name) fn(m);
    r.lock.v();
}

Semaphore& Machine::machineSync() { return registry().lock; }

int Machine::getLastKnownVersion() const {
    protocol_lock_.pr();
    int v = last_known_version_;
    protocol_lock_.v();
    return v;
}

void Machine::setLastKnownVersion(int version) {
    protocol_lock_.p();
    last_known_version_ = version;
    protocol_lock_.v();
}
