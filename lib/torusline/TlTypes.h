// The Torusline enumerations of the machine model and the converters from and to the bridge's own numbers
// (torusline/TlBridgeCodes.h). State 0 is FREE (or up) on both sides; a bridge number the converters do not
// know becomes the enumeration's "not available" value.
#pragma once

enum tl_component_state_t : int {  // BPs, node cards, switches and wires
    TL_COMPONENT_UP = 0,
    TL_COMPONENT_DOWN = 1,
    TL_COMPONENT_MISSING = 2,
    TL_COMPONENT_ERROR = 3,
    TL_COMPONENT_NAV = 4,
};
enum tl_partition_state_t : int {
    TL_PARTITION_FREE = 0,
    TL_PARTITION_CONFIGURING = 1,
    TL_PARTITION_READY = 2,  // booted
    TL_PARTITION_BUSY = 3,
    TL_PARTITION_DEALLOCATING = 4,
    TL_PARTITION_ERROR = 5,
    TL_PARTITION_NAV = 6,
};
enum tl_switch_dimension_t : int { TL_DIM_X = 0, TL_DIM_Y = 1, TL_DIM_Z = 2, TL_DIM_NAV = 3 };
enum tl_port_t : int {
    TL_PORT_S0 = 0,
    TL_PORT_S1 = 1,
    TL_PORT_S2 = 2,
    TL_PORT_S3 = 3,
    TL_PORT_S4 = 4,
    TL_PORT_S5 = 5,
    TL_PORT_NAV = 6,
};
enum tl_quarter_t : int { TL_Q1 = 0, TL_Q2 = 1, TL_Q3 = 2, TL_Q4 = 3, TL_NO_QUARTER = 4 };
enum tl_connection_t : int { TL_MESH = 0, TL_TORUS = 1, TL_CONNECTION_NAV = 2, TL_PREFER_TORUS = 3 };
enum tl_partition_type_t : int {
    TL_HPC = 0,
    TL_HTC_SMP = 1,
    TL_HTC_DUAL = 2,
    TL_HTC_VN = 3,
    TL_HTC_LINUX_SMP = 4,
};
enum tl_node_mode_t : int { TL_COPROCESSOR = 0, TL_VIRTUAL_NODE = 1 };
// The state of a control-system job; the bridge's job-state numbers are these.
enum tl_job_state_t : int {
    TL_JOB_IDLE = 0,
    TL_JOB_STARTING = 1,
    TL_JOB_RUNNING = 2,
    TL_JOB_TERMINATED = 3,
    TL_JOB_ERROR = 4,
    TL_JOB_DYING = 5,
    TL_JOB_NAV = 6,
};

tl_component_state_t rm_to_TlComponentState_t(int rm);
tl_partition_state_t rm_to_TlPartitionState_t(int rm);
int TlPartitionState_t_to_rm(tl_partition_state_t s);
tl_switch_dimension_t rm_to_TlSwitchDimension_t(int rm);
int TlSwitchDimension_t_to_rm(tl_switch_dimension_t d);
tl_port_t rm_to_TlPort_t(int rm);
int TlPort_t_to_rm(tl_port_t p);
tl_quarter_t rm_to_TlQuarter_t(int rm);
tl_connection_t rm_to_TlConnection_t(int rm);
// PREFER_TORUS and NAV are requests, not settings: they are sent as TORUS.
int TlConnection_t_to_rm(tl_connection_t c);
// The compute-node memory of a bridge memory code, in MB (0 for a code the converter does not know).
int rm_to_TlCnodeMemoryMB(int rm);
tl_job_state_t rm_to_TlJobState_t(int rm);

// The texts of the enumerations ("FREE", "READY", "X", "S2", "TORUS", "HTC_VN", ...); "NAV" for a value out
// of range.
const char* enum_to_string(tl_component_state_t v);
const char* enum_to_string(tl_partition_state_t v);
const char* enum_to_string(tl_switch_dimension_t v);
const char* enum_to_string(tl_port_t v);
const char* enum_to_string(tl_quarter_t v);
const char* enum_to_string(tl_connection_t v);
const char* enum_to_string(tl_partition_type_t v);
const char* enum_to_string(tl_node_mode_t v);
const char* enum_to_string(tl_job_state_t v);
