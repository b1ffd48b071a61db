// A machine group instance as a startd reports it ahead of its machine: the name of the instance and the
// swap space the startd measured.
#pragma once

#include "job/Context.h"
#include "machine/MachineFields.h"
#include "util/String.h"

// Context sub-type and field codes of the record (the block after the processor books).
inline constexpr int kTypeMachineGroupInstance = 184;
inline constexpr OX_Specification kSpecMgiName = machine_spec::code(25701);
inline constexpr OX_Specification kSpecMgiSwapSpace = machine_spec::code(25702);

// Stand-in: carries only what a startd reports (the instance's name, empty until the central manager names
// it, and the swap space, -1 when none was measured); membership and similarity come with machine groups.
class OxMachineGroupInstance : public Context {
    OX_FIELDS(OxMachineGroupInstance)

    OxMachineGroupInstance() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeMachineGroupInstance); }

    const string& name() const { return name_; }
    void setName(const string& n) { name_ = n; }
    // Kilobytes; -1 when not reported.
    int64_t swapSpace() const { return swap_space_; }
    void setSwapSpace(int64_t kb) { swap_space_ = kb; }

private:
    string name_;
    int64_t swap_space_ = -1;
};
