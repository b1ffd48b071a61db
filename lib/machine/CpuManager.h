// The processor book of a machine: which cpus it has (the books of use come with the affinity subsystem).
#pragma once

#include "job/Context.h"
#include "job/ContextList.h"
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

// The numbered parts of a machine's processors (its cores, its modules) in the order they were built.
template <class Part>
class CpuPartBook : public Context {
public:
    ContextList<Part>& parts() { return parts_; }
    // Appends a part built by Part's registered allocator, numbered id, with the cpus first to
    // first + count - 1; answers it.
    Part* addPart(int id, int firstCpu, int cpuCount) {
        Part* part = Part::allocate();
        part->setPartId(id);
        Vector<int> cpus;
        for (int k = 0; k < cpuCount; ++k) cpus.insert(firstCpu + k);
        part->setCpuList(cpus);
        parts_.insert_last(part);
        return part;
    }
    // The part numbered id, or null.
    Part* findPart(int id) const {
        UiLink<Part>* cur = nullptr;
        while (Part* p = parts_.list().next(cur))
            if (p->partId() == id) return p;
        return nullptr;
    }
    // A walk in list order; null at the end.
    Part* firstPart(UiLink<Part>*& cur) const {
        cur = nullptr;
        return parts_.list().next(cur);
    }
    Part* nextPart(UiLink<Part>*& cur) const { return parts_.list().next(cur); }

    // The machine that holds the book (not a reference: the machine owns the book).
    OxMachine* machine() const { return machine_; }
    void setMachine(OxMachine* m) { machine_ = m; }

protected:
    CpuPartBook() = default;

    ContextList<Part> parts_;

private:
    OxMachine* machine_ = nullptr;
};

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
