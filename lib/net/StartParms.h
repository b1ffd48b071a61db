// The record of the external scheduler's Start request (84): the step, its machines one entry per task, and
// the adapter or network usages the step is to get.
#pragma once

#include <cstdint>

#include "net/CmdParms.h"

// Context sub-type of the record (the request records' block 190-199).
inline constexpr int kTypeStartParms = 198;

// Field codes (wire numbers: only add).
inline constexpr OX_Specification kSpecStartStepId = OX_Specification(101801);
inline constexpr OX_Specification kSpecStartMachines = OX_Specification(101802);
inline constexpr OX_Specification kSpecStartProtocols = OX_Specification(101803);
inline constexpr OX_Specification kSpecStartSubsystems = OX_Specification(101804);
inline constexpr OX_Specification kSpecStartDevices = OX_Specification(101805);
inline constexpr OX_Specification kSpecStartInts = OX_Specification(101806);
inline constexpr OX_Specification kSpecStartLongs = OX_Specification(101807);
inline constexpr OX_Specification kSpecStartNetworkIds = OX_Specification(101808);
inline constexpr OX_Specification kSpecStartNetworkTypes = OX_Specification(101809);
inline constexpr OX_Specification kSpecStartWindows = OX_Specification(101810);
inline constexpr OX_Specification kSpecStartInstances = OX_Specification(101811);
inline constexpr OX_Specification kSpecStartExclusive = OX_Specification(101812);

// Start 84. Two usage forms: the adapter-usage form (devices, protocols, subsystems: one block of equal
// length per machine entry) and the network-usage form (network ids with their types, protocols,
// subsystems, windows, instances and exclusive, entry i describing usage i; used whenever the network-id
// list is not empty). With neither the central manager chooses the usages.
class StartParms : public CmdParms {
    OX_FIELDS(StartParms)

    explicit StartParms(int cmdType = 0) : CmdParms(cmdType) {}
    OX_Type sub_type() const override { return OX_Type(kTypeStartParms); }

    string step_id_;
    Vector<string> machines_{0, 5};
    Vector<string> protocols_{0, 5};
    Vector<string> subsystems_{0, 5};  // "IP"/"US" (adapter form), "ip"/"us" (network form); any case
    Vector<string> devices_{0, 5};
    Vector<int> ints_{0, 5};           // not read by the central manager
    Vector<int64_t> longs_{0, 5};      // not read by the central manager
    Vector<int64_t> network_ids_{0, 5};  // unsigned 64-bit ids carried in their bits
    Vector<string> network_types_{0, 5};  // "switch", "multilink" or "ethernet"; any case
    Vector<int> windows_{0, 5};
    Vector<int> instances_{0, 5};
    Vector<int> exclusive_{0, 5};
};
