// The converters between the bridge's numbers and the Torusline enumerations, and their texts.
#include "torusline/TlTypes.h"

#include "torusline/TlBridgeCodes.h"

using namespace tlcode;

namespace {

// N is deduced from the table passed in, so the bound always matches the table's length. The
// enumeration's value is the index, which means each table below must list its texts in the order
// of the enumerators' values, without gaps.
template <class E, int N>
const char* text_of(E v, const char* const (&names)[N]) {
    int i = static_cast<int>(v);
    // The enumerations have int as their underlying type, so a cast can carry a negative number;
    // both ends are checked before indexing. The result points to a string literal: it stays valid
    // and must not be freed.
    return i >= 0 && i < N ? names[i] : "NAV";
}

}  // namespace

// The state setters of BPs, node cards, switches and wires all go through here. Their records
// start as UP, so an unknown number has to overwrite that with NAV or the component would still
// count as up.
tl_component_state_t rm_to_TlComponentState_t(int rm) {
    switch (rm) {
        case kBridgeUp:
            return TL_COMPONENT_UP;
        case kBridgeDown:
            return TL_COMPONENT_DOWN;
        case kBridgeMissing:
            return TL_COMPONENT_MISSING;
        case kBridgeError:
            return TL_COMPONENT_ERROR;
        default:
            return TL_COMPONENT_NAV;
    }
}

tl_partition_state_t rm_to_TlPartitionState_t(int rm) {
    switch (rm) {
        case kBridgePartFree:
            return TL_PARTITION_FREE;
        case kBridgePartConfiguring:
            return TL_PARTITION_CONFIGURING;
        case kBridgePartReady:
            return TL_PARTITION_READY;
        case kBridgePartBusy:
            return TL_PARTITION_BUSY;
        case kBridgePartDeallocating:
            return TL_PARTITION_DEALLOCATING;
        case kBridgePartError:
            return TL_PARTITION_ERROR;
        default:
            return TL_PARTITION_NAV;
    }
}

int TlPartitionState_t_to_rm(tl_partition_state_t s) {
    switch (s) {
        case TL_PARTITION_FREE:
            return kBridgePartFree;
        case TL_PARTITION_CONFIGURING:
            return kBridgePartConfiguring;
        case TL_PARTITION_READY:
            return kBridgePartReady;
        case TL_PARTITION_BUSY:
            return kBridgePartBusy;
        case TL_PARTITION_DEALLOCATING:
            return kBridgePartDeallocating;
        case TL_PARTITION_ERROR:
            return kBridgePartError;
        // Takes NAV and any value outside the enumeration. An unknown bridge number therefore does
        // not survive a round trip: it comes in as NAV and goes out as kBridgePartNav.
        default:
            return kBridgePartNav;
    }
}

tl_switch_dimension_t rm_to_TlSwitchDimension_t(int rm) {
    switch (rm) {
        case kBridgeDimX:
            return TL_DIM_X;
        case kBridgeDimY:
            return TL_DIM_Y;
        case kBridgeDimZ:
            return TL_DIM_Z;
        default:
            return TL_DIM_NAV;
    }
}

int TlSwitchDimension_t_to_rm(tl_switch_dimension_t d) {
    switch (d) {
        case TL_DIM_X:
            return kBridgeDimX;
        case TL_DIM_Y:
            return kBridgeDimY;
        case TL_DIM_Z:
            return kBridgeDimZ;
        default:
            // Unlike the partition state, the result here is plain -1, so a caller has to check
            // for it before passing the number on.
            return -1;
    }
}

tl_port_t rm_to_TlPort_t(int rm) {
    // The subtraction needs the six port codes to be consecutive and in the order of tl_port_t:
    // kBridgePortS0 + 2 gives 2, which is TL_PORT_S2.
    return rm >= kBridgePortS0 && rm <= kBridgePortS5 ? static_cast<tl_port_t>(rm - kBridgePortS0)
                                                      : TL_PORT_NAV;
}

int TlPort_t_to_rm(tl_port_t p) {
    // The inverse shift. TL_PORT_NAV is 6, just past TL_PORT_S5, so it fails the range test and
    // gives -1.
    return p >= TL_PORT_S0 && p <= TL_PORT_S5 ? static_cast<int>(kBridgePortS0) + static_cast<int>(p) : -1;
}

tl_quarter_t rm_to_TlQuarter_t(int rm) {
    // Same shift as for the ports, relying on consecutive quarter codes; kBridgeQ1 + 3 gives
    // TL_Q4.
    return rm >= kBridgeQ1 && rm <= kBridgeQ4 ? static_cast<tl_quarter_t>(rm - kBridgeQ1) : TL_NO_QUARTER;
}

// Never yields TL_PREFER_TORUS, which exists only on this side.
tl_connection_t rm_to_TlConnection_t(int rm) {
    switch (rm) {
        case kBridgeMesh:
            return TL_MESH;
        case kBridgeTorus:
            return TL_TORUS;
        default:
            return TL_CONNECTION_NAV;
    }
}

int TlConnection_t_to_rm(tl_connection_t c) {
    return c == TL_MESH ? kBridgeMesh : kBridgeTorus;
}

int rm_to_TlCnodeMemoryMB(int rm) {
    switch (rm) {
        case kBridgeMemory512:
            return 512;
        case kBridgeMemory1024:
            return 1024;
        case kBridgeMemory2048:
            return 2048;
        case kBridgeMemory4096:
            return 4096;
        default:
            // Also the initial value of TlBP::cnode_memory_mb_, so an unknown code looks the same
            // as a memory size not yet read.
            return 0;
    }
}

const char* enum_to_string(tl_component_state_t v) {
    static const char* const kNames[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_partition_state_t v) {
    static const char* const kNames[] = {"FREE",         "CONFIGURING", "READY", "BUSY",
                                         "DEALLOCATING", "ERROR",       "NAV"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_switch_dimension_t v) {
    static const char* const kNames[] = {"X", "Y", "Z", "NAV"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_port_t v) {
    static const char* const kNames[] = {"S0", "S1", "S2", "S3", "S4", "S5", "NAV"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_quarter_t v) {
    static const char* const kNames[] = {"Q1", "Q2", "Q3", "Q4", "NO_QUARTER"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_connection_t v) {
    // NAV stands before PREFER_TORUS because their values are 2 and 3.
    static const char* const kNames[] = {"MESH", "TORUS", "NAV", "PREFER_TORUS"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_partition_type_t v) {
    // The enumeration has no NAV member, so the text "NAV" appears here only for a value outside 0
    // to 4.
    static const char* const kNames[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_node_mode_t v) {
    static const char* const kNames[] = {"COPROCESSOR", "VIRTUAL_NODE"};
    return text_of(v, kNames);
}
const char* enum_to_string(tl_job_state_t v) {
    // TL_JOB_NAV has no entry: its value 6 equals the table's length, so text_of supplies "NAV"
    // itself.
    static const char* const kNames[] = {"IDLE", "STARTING", "RUNNING", "TERMINATED", "ERROR", "DYING"};
    return text_of(v, kNames);
}

tl_job_state_t rm_to_TlJobState_t(int rm) {
    // The numbers agree on both sides, so a range check and a cast suffice: 5 becomes
    // TL_JOB_DYING, while -1 and 7 become TL_JOB_NAV.
    return rm >= TL_JOB_IDLE && rm < TL_JOB_NAV ? static_cast<tl_job_state_t>(rm) : TL_JOB_NAV;
}
