// Machine groups and their instances: the machines of a group that report the same hardware.
#pragma once

#include <cstdint>
#include <vector>

#include "job/Context.h"
#include "machine/MachineFields.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"
#include "util/String.h"

class OxMachine;

// What a startd reports of its hardware class, sent ahead of its machine record. Machines of one group with
// similar instances share one instance. The swap space travels with it; the receiver moves it to the machine
// (and sets it to -1 here), since it is not part of the similarity.
class OxMachineGroupInstance : public Context {
    OX_FIELDS(OxMachineGroupInstance)

    OxMachineGroupInstance();
    // A copy of the reported values (not the members).
    explicit OxMachineGroupInstance(const OxMachineGroupInstance& from);
    ~OxMachineGroupInstance() override;

    OX_Type sub_type() const override { return OX_Type(kTypeMachineGroupInstance); }

    const string& name() const { return name_; }
    void setName(const string& n) { name_ = n; }
    int64_t swapSpace() const { return swap_space_; }
    void setSwapSpace(int64_t v) { swap_space_ = v; }
    const string& arch() const { return arch_; }
    void setArch(const string& a) { arch_ = a; }
    int cpus() const { return cpus_; }
    void setCpus(int n) { cpus_ = n; }
    int64_t realMemory() const { return real_memory_; }
    void setRealMemory(int64_t mb) { real_memory_ = mb; }

    // Same hardware class: architecture, cpus and real memory.
    bool isSimilar(const OxMachineGroupInstance& other) const;

    // Members, under "memberMachinesLock" (a leaf: taken under a machine's lock). The instance holds no
    // references on its members: a machine leaves its instance before it goes.
    int size() const;
    void addMachine(OxMachine* m);
    void removeMachine(OxMachine* m);
    Semaphore& memberMachinesLock() const { return members_lock_; }

private:
    string name_;
    int64_t swap_space_ = -1;
    string arch_;
    int cpus_ = 0;
    int64_t real_memory_ = 0;
    mutable Semaphore members_lock_;
    std::vector<OxMachine*> members_;
};

// A set of machines scheduled alike. Every machine belongs to one; without a configured grouping that is
// the group "default". A group holds a reference on each of its instances.
class OxMachineGroup : public RefCounted {
public:
    explicit OxMachineGroup(const string& name);
    ~OxMachineGroup() override;

    const string& name() const { return name_; }

    // The group of that name with a reference for the caller, created when unknown.
    static OxMachineGroup* get(const string& name);

    // An instance of the group similar to inst, with a reference for the caller; null when none.
    OxMachineGroupInstance* find_similar_machine_group_instance(const OxMachineGroupInstance& inst);
    // Gives inst a name unique in the group: "<group>.<n>".
    void generate_machine_group_instance_name(OxMachineGroupInstance& inst);
    // Files inst (the group takes a reference) or takes it out (dropping the group's reference).
    void add_machine_group_instance(OxMachineGroupInstance* inst);
    void delete_machine_group_instance(OxMachineGroupInstance* inst);
    int instanceCount() const;

protected:
    const char* ref_name() const override { return name_.c_str(); }

private:
    string name_;
    mutable Semaphore lock_;
    std::vector<OxMachineGroupInstance*> instances_;
    int next_number_ = 1;
};
