// Names of the resource-set types.
#include "job/RSetReq.h"

const char* enum_to_string(RSetSupportType type) {
    switch (type) {
        case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
        case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
        case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
        case RSET_NONE: return "RSET_NONE";
    }
    return "RSET_UNKNOWN";
}
