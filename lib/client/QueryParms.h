// The request record of every query: what to select, whose lists, and the data the tool wants.
#pragma once

#include "net/CmdParms.h"

inline constexpr OX_Specification kSpecQueryFlags = OX_Specification(101101);
inline constexpr OX_Specification kSpecQueryDataFilter = OX_Specification(101102);
inline constexpr OX_Specification kSpecQueryUsers = OX_Specification(101103);
inline constexpr OX_Specification kSpecQueryHosts = OX_Specification(101104);
inline constexpr OX_Specification kSpecQueryGroups = OX_Specification(101105);
inline constexpr OX_Specification kSpecQueryClasses = OX_Specification(101106);
inline constexpr OX_Specification kSpecQuerySteps = OX_Specification(101107);
inline constexpr OX_Specification kSpecQueryJobs = OX_Specification(101108);
inline constexpr OX_Specification kSpecQueryBasePartitions = OX_Specification(101109);
inline constexpr OX_Specification kSpecQueryReservations = OX_Specification(101110);
inline constexpr OX_Specification kSpecQueryPartitions = OX_Specification(101111);
inline constexpr OX_Specification kSpecQueryOtherList = OX_Specification(101112);
inline constexpr OX_Specification kSpecQueryInt1 = OX_Specification(101113);
inline constexpr OX_Specification kSpecQueryInt2 = OX_Specification(101114);
inline constexpr OX_Specification kSpecQueryInt3 = OX_Specification(101115);
inline constexpr OX_Specification kSpecQueryInt4 = OX_Specification(101116);
inline constexpr OX_Specification kSpecQueryFlags2 = OX_Specification(101117);
inline constexpr OX_Specification kSpecQuerySpecifications = OX_Specification(101118);

// Bits of the second flag word.
enum : int {
    kQueryRefreshClassLimit = 0x1,  // refresh each sent step's class-limit mark
    kQueryJobCommandFile = 0x2,     // a schedd's answer carries each job's command file lines (oxq -x -d)
};

class QueryParms : public CmdParms {
    OX_FIELDS(QueryParms)

    explicit QueryParms(int cmdType = 0);
    ~QueryParms() override;
    OX_Type sub_type() const override { return OX_Type(kTypeQueryParms); }

    int query_flags_ = 0;  // OX_QueryFlags
    int data_filter_ = 0;  // OX_DataFilter: carried and logged, answers are not narrowed
    Vector<string> users_{0, 5};
    Vector<string> hosts_{0, 5};
    Vector<string> groups_{0, 5};
    Vector<string> classes_{0, 5};
    Vector<string> steps_{0, 5};
    Vector<string> jobs_{0, 5};
    Vector<string> base_partitions_{0, 5};
    Vector<string> reservations_{0, 5};
    Vector<string> partitions_{0, 5};
    Vector<string> other_list_{0, 5};
    int int1_ = -1;
    int int2_ = -1;
    int int3_ = -1;
    int int4_ = -1;
    int flags2_ = 0;
    // The field codes the tool wants (OX_Specification); carried and logged, the answer is not narrowed.
    Vector<int> specifications_{0, 5};
};
