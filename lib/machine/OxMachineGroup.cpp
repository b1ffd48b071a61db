// Machine groups and their instances.
#include "machine/OxMachineGroup.h"

#include <algorithm>
#include <map>

#include "job/ContextFactory.h"
#include "machine/OxMachine.h"

namespace {

// Keeps one group per name in a process-wide registry and, in each group, a list of hardware
// instances on which the group holds references. A caller gets its group from OxMachineGroup::get,
// looks there for a similar instance and, when none is found, can name and file its own. Each of
// these calls takes the group's lock on its own, so nothing stays locked between them. An instance
// keeps its member machines as plain pointers under a separate lock.
const ContextRegistration<OxMachineGroupInstance> kRegisterInstance{kTypeMachineGroupInstance};

// Every group by name, one reference each, for the life of the process.
struct GroupRegistry {
    Semaphore lock{"machine groups", kRankLeaf};
    std::map<string, OxMachineGroup*> by_name;
};

// Built on the first call and never deleted, so code that runs during process exit can still reach
// it.
GroupRegistry& registry() {
    static GroupRegistry* r = new GroupRegistry;  // groups outlive every machine
    return *r;
}

// Scoped hold on any of the semaphores here: p() for a change, pr() for a read. The destructor's
// v() gives back either kind on every return path.
class MemberHold {
public:
    MemberHold(Semaphore& lock, bool write) : lock_(lock) {
        if (write)
            lock_.p();
        else
            lock_.pr();
    }
    ~MemberHold() { lock_.v(); }
    MemberHold(const MemberHold&) = delete;
    MemberHold& operator=(const MemberHold&) = delete;

private:
    Semaphore& lock_;
};

}  // namespace

// ---- OxMachineGroupInstance ----

const FieldTable& OxMachineGroupInstance::field_table() {
    static const FieldTable table("OxMachineGroupInstance", &Context::field_table(),
                                  {
                                      field<&OxMachineGroupInstance::name_>(kSpecMgiName, "MgiName"),
                                      field<&OxMachineGroupInstance::swap_space_>(kSpecMgiSwapSpace, "MgiSwapSpace"),
                                      field<&OxMachineGroupInstance::arch_>(kSpecMgiArch, "MgiArch"),
                                      field<&OxMachineGroupInstance::cpus_>(kSpecMgiCpus, "MgiCpus"),
                                      field<&OxMachineGroupInstance::real_memory_>(kSpecMgiRealMemory,
                                                                                   "MgiRealMemory"),
                                  });
    return table;
}

OxMachineGroupInstance::OxMachineGroupInstance() : members_lock_("memberMachinesLock", kRankLeaf) {}

// The base is default-built instead of copied, so the copy starts with its own context state, its
// own lock and an empty member list.
OxMachineGroupInstance::OxMachineGroupInstance(const OxMachineGroupInstance& from)
    : Context(),
      name_(from.name_),
      swap_space_(from.swap_space_),
      arch_(from.arch_),
      cpus_(from.cpus_),
      real_memory_(from.real_memory_),
      members_lock_("memberMachinesLock", kRankLeaf) {}

OxMachineGroupInstance::~OxMachineGroupInstance() = default;

// Exact equality: 8 cpus with 32768 MB and 8 cpus with 32767 MB are two classes. The name plays no
// part.
bool OxMachineGroupInstance::isSimilar(const OxMachineGroupInstance& other) const {
    return arch_ == other.arch_ && cpus_ == other.cpus_ && real_memory_ == other.real_memory_;
}

int OxMachineGroupInstance::size() const {
    MemberHold h(members_lock_, false);
    return int(members_.size());
}

void OxMachineGroupInstance::addMachine(OxMachine* m) {
    if (!m) return;
    MemberHold h(members_lock_, true);
    // A machine that reports again is kept once, so size() counts machines and not reports.
    if (std::find(members_.begin(), members_.end(), m) == members_.end()) members_.push_back(m);
}

void OxMachineGroupInstance::removeMachine(OxMachine* m) {
    MemberHold h(members_lock_, true);
    members_.erase(std::remove(members_.begin(), members_.end(), m), members_.end());
}

// ---- OxMachineGroup ----

OxMachineGroup::OxMachineGroup(const string& name) : name_(name), lock_("machine group", kRankLeaf) {}

OxMachineGroup::~OxMachineGroup() {
    for (OxMachineGroupInstance* inst : instances_) inst->rel_ref("OxMachineGroup");
}

OxMachineGroup* OxMachineGroup::get(const string& name) {
    GroupRegistry& r = registry();
    MemberHold h(r.lock, true);
    // Indexing adds a null entry for an unknown name. g refers to that entry, so the assignment
    // below also files the new group.
    OxMachineGroup*& g = r.by_name[name];
    if (!g) {
        g = new OxMachineGroup(name);
        g->get_ref("machine group registry");
    }
    g->get_ref("OxMachineGroup::get");
    return g;
}

OxMachineGroupInstance* OxMachineGroup::find_similar_machine_group_instance(const OxMachineGroupInstance& inst) {
    MemberHold h(lock_, false);
    for (OxMachineGroupInstance* cand : instances_)
        if (cand != &inst && cand->isSimilar(inst)) {
            // The reference is taken while the lock is held; otherwise a concurrent delete could
            // drop the last one before the caller has its own.
            cand->get_ref("OxMachineGroup::find_similar_machine_group_instance");
            return cand;
        }
    return nullptr;
}

void OxMachineGroup::generate_machine_group_instance_name(OxMachineGroupInstance& inst) {
    MemberHold h(lock_, true);
    // In group "default" the names run "default.1", "default.2" and so on; a number is not used
    // again after its instance is deleted.
    inst.setName(string::format("%s.%d", name_.c_str(), next_number_++));
}

void OxMachineGroup::add_machine_group_instance(OxMachineGroupInstance* inst) {
    if (!inst) return;
    MemberHold h(lock_, true);
    // Compares pointers, not similarity. Filing the same instance twice must not take a second
    // reference, since a delete drops just one.
    if (std::find(instances_.begin(), instances_.end(), inst) != instances_.end()) return;
    instances_.push_back(inst);
    inst->get_ref("OxMachineGroup");
}

void OxMachineGroup::delete_machine_group_instance(OxMachineGroupInstance* inst) {
    bool found = false;
    {
        MemberHold h(lock_, true);
        auto it = std::find(instances_.begin(), instances_.end(), inst);
        if (it != instances_.end()) {
            instances_.erase(it);
            found = true;
        }
    }
    // Released after the lock is given back, because dropping the last reference may run the
    // instance's destructor.
    if (found) inst->rel_ref("OxMachineGroup");
}

int OxMachineGroup::instanceCount() const {
    MemberHold h(lock_, false);
    return int(instances_.size());
}
