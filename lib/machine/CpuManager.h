// The processor book of a machine: which cpus it has (the books of use come with the affinity subsystem).
#pragma once

#include "job/Context.h"
#include "machine/MachineFields.h"
#include "util/BitArray.h"
#include "util/String.h"
#include "util/Vector.h"

class OxMachine;

// Routed as the list of the machine's cpu numbers; a received number outside 0 to kMaxCpus - 1 is dropped.
class CpuSetField {
public:
    static constexpr int kMaxCpus = 1 << 16;

    const BitArray& cpus() const { return cpus_; }
    // Sets the machine's cpus to 0 .. n-1 (none for n below 1).
    void setCpuCount(int n);
    Vector<int> cpuList() const;
    void setCpuList(const Vector<int>& cpus);

protected:
    BitArray cpus_;
};

// The field of a record C (a Context that is a CpuSetField): the cpu numbers as an integer array.
template <class C>
FieldDesc cpu_set_field(OX_Specification code, const char* name) {
    FieldDesc d;
    d.code = code;
    d.name = name;
    d.kind = FieldKind::IntVector;
    d.get = [](const Context& c, void* out) {
        *static_cast<Vector<int>*>(out) = static_cast<const C&>(c).cpuList();
    };
    d.set = [](Context& c, const void* in) {
        static_cast<C&>(c).setCpuList(*static_cast<const Vector<int>*>(in));
    };
    return d;
}

// A numbered part of a machine's processors (a core, a multi-chip module): its number and its cpus.
class OxCpuPart : public Context, public CpuSetField {
    OX_FIELDS(OxCpuPart)

    int partId() const { return part_id_; }
    void setPartId(int id) { part_id_ = id; }

protected:
    OxCpuPart() = default;

private:
    int part_id_ = 0;
};

// Builds a part with the registered allocator of T, numbers it, gives it cpus first .. first+count-1 and
// appends it to list; answers it.
template <class T, class List>
T* add_cpu_part(List& list, int id, int firstCpu, int cpuCount) {
    T* part = T::allocate();
    part->setPartId(id);
    Vector<int> cpus;
    for (int k = 0; k < cpuCount; ++k) cpus.insert(firstCpu + k);
    part->setCpuList(cpus);
    list.insert_last(part);
    return part;
}

// Skeleton: carries only what is routed now (the machine's cpu set), not yet the books of use or fit tests.
class CpuManager : public Context, public CpuSetField {
    OX_FIELDS(CpuManager)

    // A daemon registers its subclass's allocator; every cpu manager the platform builds is then of it.
    using Alloc = CpuManager* (*)();
    // Answers the allocator it replaces; null restores the platform's class.
    static Alloc registerAlloc(Alloc fn);
    // A new cpu manager from the registered allocator (reference count 0).
    static CpuManager* allocate();

    CpuManager() = default;
    ~CpuManager() override = default;

    OX_Type sub_type() const override { return OX_Type(kTypeCpuManager); }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // The cpu set as ranges: "0-3,8".
    string& to_string(string& out) const override;

    // The machine's cpus: bit i set when cpu i belongs to the machine.
    const BitArray& availCpusBArray() const { return cpus(); }

    // The machine that holds the book (not a reference: the machine owns the book).
    OxMachine* machine() const { return machine_; }
    void setMachine(OxMachine* m) { machine_ = m; }

private:
    OxMachine* machine_ = nullptr;
};
