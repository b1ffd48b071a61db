// The calls of the Torusline control-system bridge: one list (TL_BRIDGE_CALLS) from which the simulated
// bridge defines its exports and TlManager its "_p" pointers. Includes nothing of the project: the simulated
// bridge shares it.
#pragma once

#include <cstdio>

extern "C" {

// Every record of the bridge (machine, BP, node card, I/O node, switch, wire, port, lists, partition, job) is
// an opaque handle; rm_get_data and rm_set_data know the record by its handle.
struct rm_element;
typedef struct rm_element rm_element_t;
typedef rm_element_t rm_TL_t;
typedef rm_element_t rm_BP_t;
typedef rm_element_t rm_nodecard_t;
typedef rm_element_t rm_nodecard_list_t;
typedef rm_element_t rm_ionode_t;
typedef rm_element_t rm_switch_t;
typedef rm_element_t rm_wire_t;
typedef rm_element_t rm_port_t;
typedef rm_element_t rm_partition_t;
typedef rm_element_t rm_partition_list_t;
typedef rm_element_t rm_job_list_t;
typedef rm_element_t rm_job_t;

// The three integers of a size or location item.
struct rm_size3D {
    int x, y, z;
};

// One setting of a switch (items 6006/6007): the signal enters at from_port and leaves at to_port. Read, the
// partition id is malloc'ed (the caller frees it); written, the bridge copies it.
struct rm_connection {
    int to_port;
    int from_port;
    char* part_id;
    int part_state;
};

}  // extern "C"

// X(name, parameter list, argument list). rm_get_data's out receives, by the item: an int, an rm_size3D, an
// unsigned char, a handle (rm_element_t*), a malloc'ed text (char*), or an rm_connection. rm_set_data's value
// points to the same kinds (a text as a const char*, a record as its handle: the bridge copies it).
#define TL_BRIDGE_CALLS(X)                                                                     \
    X(rm_get_TL, (rm_TL_t * *tl), (tl))                                                        \
    X(rm_free_TL, (rm_TL_t * tl), (tl))                                                        \
    X(rm_get_data, (rm_element_t * h, int code, void* out), (h, code, out))                    \
    X(rm_set_data, (rm_element_t * h, int code, void* value), (h, code, value))                \
    X(rm_get_nodecards, (const char* bpId, rm_nodecard_list_t** list), (bpId, list))           \
    X(rm_free_nodecard_list, (rm_nodecard_list_t * list), (list))                              \
    X(rm_get_jobs, (int mask, rm_job_list_t** list), (mask, list))                             \
    X(rm_free_job_list, (rm_job_list_t * list), (list))                                        \
    X(rm_get_partitions, (int mask, rm_partition_list_t** list), (mask, list))                 \
    X(rm_free_partition_list, (rm_partition_list_t * list), (list))                            \
    X(rm_get_partition, (const char* id, rm_partition_t** p), (id, p))                         \
    X(rm_free_partition, (rm_partition_t * p), (p))                                            \
    X(rm_new_partition, (rm_partition_t * *p), (p))                                            \
    X(rm_add_partition, (rm_partition_t * p), (p))                                             \
    X(rm_modify_partition, (const char* id, int field, const char* value), (id, field, value)) \
    X(rm_remove_partition, (const char* id), (id))                                             \
    X(rm_add_part_user, (const char* id, const char* user), (id, user))                        \
    X(rm_remove_part_user, (const char* id, const char* user), (id, user))                     \
    X(rm_new_BP, (rm_BP_t * *bp), (bp))                                                        \
    X(rm_free_BP, (rm_BP_t * bp), (bp))                                                        \
    X(rm_new_nodecard, (rm_nodecard_t * *nc), (nc))                                            \
    X(rm_free_nodecard, (rm_nodecard_t * nc), (nc))                                            \
    X(rm_new_ionode, (rm_ionode_t * *ion), (ion))                                              \
    X(rm_free_ionode, (rm_ionode_t * ion), (ion))                                              \
    X(rm_new_switch, (rm_switch_t * *sw), (sw))                                                \
    X(rm_free_switch, (rm_switch_t * sw), (sw))                                                \
    X(pm_create_partition, (const char* id), (id))                                             \
    X(pm_destroy_partition, (const char* id), (id))                                            \
    X(setSayMessageParams, (FILE * stream, int level), (stream, level))

// The simulator's own entries, which a real bridge lacks. tlsim_load reads a model file (replacing the model
// it had): 0; -1 when the file cannot be read; else the number of the first bad line, which is not applied
// (nor any after it). tlsim_last_error gives the text of the last failure ("<file>:<line>: <why>"; empty
// after a success), valid on the calling thread until its next call.
#define TL_SIM_LOAD_SYMBOL "tlsim_load"
#define TL_SIM_ERROR_SYMBOL "tlsim_last_error"
typedef int (*tlsim_load_fn)(const char* model);
typedef const char* (*tlsim_last_error_fn)(void);

#define TL_BRIDGE_DECLARE(name, params, args) extern "C" int name params;
#define TL_BRIDGE_TYPEDEF(name, params, args) typedef int(*name##_fn) params;
TL_BRIDGE_CALLS(TL_BRIDGE_TYPEDEF)
