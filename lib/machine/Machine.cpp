// The machine registry by name, machine references and the last known protocol version.
#include "machine/Machine.h"

#include <map>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/MachineFields.h"
#include "machine/OxMachine.h"

namespace {

constexpr const char* kRegistryTag = "Machine registry";

// "machineNamePath": every record by name, one reference each, never given back.
struct MachineNamePath {
    Semaphore lock{"MachineSync", kRankMachineSync};
    std::map<string, Machine*> by_name;
};

MachineNamePath& machineNamePath() {
    static MachineNamePath* path = new MachineNamePath;  // lives to the end of the process, like its records
    return *path;
}

Machine* alloc_ox_machine(const char* name) { return new OxMachine(name); }

Machine* allocate_with_hook(const char* name) {
    Machine::AllocFcn fn = Machine::_allocFcn ? Machine::_allocFcn : alloc_ox_machine;
    return fn(name);
}

string lock_name(const char* name) { return string("machine ") + (name ? name : ""); }

}  // namespace

Machine::AllocFcn Machine::_allocFcn = alloc_ox_machine;

const FieldTable& Machine::field_table() {
    static const FieldTable table(
        "Machine", &Context::field_table(),
        {accessor<&Machine::routedName, &Machine::receiveName>(kSpecMachineName, "Name").key()});
    return table;
}

Machine::Machine(const char* name)
    : Context(lock_name(name).c_str(), kRankMachine),
      name_(name ? name : ""),
      protocol_lock_("protocol lock", kRankLeaf) {}

Machine::~Machine() = default;

void Machine::receiveName(const string& name) {
    if (name == name_) return;
    if (!registered_) {
        name_ = name;
        return;
    }
    dprintfx(D_ALWAYS, "%s: machine %s keeps its name; the name %s it was sent is dropped.\n",
             dprintf_command(), name_.c_str(), name.c_str());
}

int Machine::route(OxStream& s) {
    if (!s.decoding() || !registered_) return Context::route(s);
    report_refused_ = false;
    int code = 0;
    if (!s.route(code)) return 0;
    if (code != kSpecMachineName) {
        report_refused_ = true;
        dprintfx(D_ALWAYS, "%s: a report for machine %s is refused: it does not begin with the machine's name.\n",
                 dprintf_command(), name_.c_str());
        return 0;
    }
    string sent;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (e->type() == OX_STRING) e->to_string(sent);
    const bool is_string = e->type() == OX_STRING;
    e->deallocate();
    if (!is_string || sent != name_) {
        report_refused_ = true;
        dprintfx(D_ALWAYS, "%s: a report naming machine %s is refused for machine %s.\n", dprintf_command(),
                 sent.c_str(), name_.c_str());
        return 0;
    }
    for (;;) {
        if (!s.route(code)) return 0;
        if (code == kSpecEndOfContext) return 1;
        if (!decode(OX_Specification(code), s)) return 0;
    }
}

Machine* Machine::get_machine(const char* name) {
    if (!name || !*name) return nullptr;
    MachineNamePath& path = machineNamePath();
    path.lock.p();
    auto it = path.by_name.find(string(name));
    Machine* m = nullptr;
    if (it != path.by_name.end()) {
        m = it->second;
    } else {
        m = allocate_with_hook(name);
        if (!m) {
            path.lock.v();
            OXEXCEPT("lib/machine/Machine", "The machine allocator built no record for %s.", name);
            return nullptr;
        }
        // A subclass that names itself otherwise is still filed under the name asked for.
        m->name_ = name;
        m->registered_ = true;
        m->get_ref(kRegistryTag);
        path.by_name.emplace(m->name_, m);
    }
    m->get_ref("Machine::get_machine");
    path.lock.v();
    return m;
}

Machine* Machine::find_machine(const char* name) {
    if (!name || !*name) return nullptr;
    MachineNamePath& path = machineNamePath();
    path.lock.pr();
    Machine* m = nullptr;
    auto it = path.by_name.find(string(name));
    if (it != path.by_name.end()) {
        m = it->second;
        m->get_ref("Machine::find_machine");
    }
    path.lock.v();
    return m;
}

void Machine::forEachMachine(const std::function<void(Machine*)>& fn) {
    MachineNamePath& path = machineNamePath();
    path.lock.pr();
    for (auto& [name, m] : path.by_name) fn(m);
    path.lock.v();
}

int Machine::machineCount() {
    MachineNamePath& path = machineNamePath();
    path.lock.pr();
    int n = static_cast<int>(path.by_name.size());
    path.lock.v();
    return n;
}

Semaphore& Machine::machineSync() { return machineNamePath().lock; }

Machine* Machine::allocate_detached(const char* name) {
    Machine* m = allocate_with_hook("");
    if (m && name) m->name_ = name;
    return m;
}

int Machine::getLastKnownVersion() const {
    static constexpr const char* kWho = "int Machine::getLastKnownVersion()";
    protocol_lock_.pr_traced(kWho);
    int v = last_known_version_;
    protocol_lock_.v_traced(kWho);
    return v;
}

void Machine::setLastKnownVersion(int version) {
    protocol_lock_.p();
    last_known_version_ = version;
    protocol_lock_.v();
}

uint64_t Machine::ref_trace_flags() const { return D_START_EXPR; }
