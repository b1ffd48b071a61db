// The processor book of a machine: which cpus it has and which of them are used now, at each backfill time
// point and by the step under test.
#pragma once

#include <vector>

#include "job/Context.h"
#include "job/ContextList.h"
#include "machine/MachineFields.h"
#include "util/BitArray.h"
#include "util/ResourceAmountDiscrete.h"
#include "util/String.h"
#include "util/Vector.h"

class OxMachine;

// True when the machine (which may be null) accounts its cpus as the consumable ConsumableCpus.
bool consumable_cpus_enabled(OxMachine* machine);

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
    // The machine whose book holds the part (not a reference), or null for a part outside a book.
    OxMachine* machine() const { return machine_; }
    void setMachine(OxMachine* m) { machine_ = m; }
    // Takes over what the central manager counts on the part from the part it replaces.
    virtual void takeCounts(const OxCpuPart& /*old*/) {}

protected:
    OxCpuPart() = default;

private:
    int part_id_ = 0;
    OxMachine* machine_ = nullptr;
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
        part->setMachine(machine_);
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
    bool isConsumableCpusEnabled() const { return consumable_cpus_enabled(machine_); }
    void setMachine(OxMachine* m) {
        machine_ = m;
        adoptParts_();
    }

    // Parts that arrive with the machine learn their machine, and a part that replaces one of the same
    // number and cpus takes over its counts: a report that sends the whole list again must not forget the
    // tasks that run on the machine.
    int decode(OX_Specification spec, OxStream& stream) override {
        if (spec != partsField()) return Context::decode(spec, stream);
        std::vector<Part*> before = hold_();
        int rc = Context::decode(spec, stream);
        adoptParts_(before);
        return rc;
    }
    // Sending changes nothing: a book is sent under its machine's lock for reading, by several threads.
    int routeFastPath(OxStream& stream) override {
        if (!stream.decoding()) return Context::routeFastPath(stream);
        std::vector<Part*> before = hold_();
        int rc = Context::routeFastPath(stream);
        adoptParts_(before);
        return rc;
    }

protected:
    CpuPartBook() = default;

    // The field code of the parts list.
    virtual OX_Specification partsField() const = 0;

    void adoptParts_() {
        std::vector<Part*> none;
        adoptParts_(none);
    }

    ContextList<Part> parts_;

private:
    // The parts held now, each with a reference of the caller's, so that a decode that lets them go
    // cannot delete them yet.
    std::vector<Part*> hold_() {
        std::vector<Part*> held;
        UiLink<Part>* cur = nullptr;
        while (Part* p = parts_.list().next(cur)) {
            p->get_ref("CpuPartBook::hold_");
            held.push_back(p);
        }
        return held;
    }
    // Gives every part its machine, hands the counts of the parts in before to their replacements, and
    // drops the references on before.
    void adoptParts_(std::vector<Part*>& before) {
        UiLink<Part>* cur = nullptr;
        while (Part* p = parts_.list().next(cur)) {
            p->setMachine(machine_);
            for (Part* old : before)
                if (old != p && old->partId() == p->partId() && old->cpus() == p->cpus()) {
                    p->takeCounts(*old);
                    break;
                }
        }
        for (Part* old : before) old->rel_ref("CpuPartBook::hold_");
        before.clear();
    }

    OxMachine* machine_ = nullptr;
};

// A machine's cpus travel with the machine (its startd reports them); the book of used cpus is the
// central manager's and never travels. The operations on it belong to the daemon's subclass.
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

    // The machine's cpus: bit i set when cpu i belongs to the machine; its size is the cpu count.
    const BitArray& availCpusBArray() const { return cpus(); }
    // The book of used cpus: real, per time point, requirements.
    const ResourceAmountDiscrete& usedCpus() const { return used_cpus_; }
    ResourceAmountDiscrete& usedCpus() { return used_cpus_; }
    // A copy of the book of used cpus.
    ResourceAmountDiscrete usedCpusBArray() const { return used_cpus_; }
    // True when the owning machine accounts its cpus as the consumable ConsumableCpus.
    bool isConsumableCpusEnabled() const;

    // The machine that holds the book (not a reference: the machine owns the book).
    OxMachine* machine() const { return machine_; }
    void setMachine(OxMachine* m) { machine_ = m; }

private:
    OxMachine* machine_ = nullptr;
    ResourceAmountDiscrete used_cpus_;
};
