// The query request record: its fields and its registration.
#include "client/QueryParms.h"

#include "job/ContextFactory.h"

namespace {
// Gives the query request its type code and its field list. The constant here is constructed
// during static initialization, without a call from elsewhere, and field_table() pairs each member
// with its specification code and a printable name, on top of the fields of CmdParms.
const ContextRegistration<QueryParms> kRegisterQueryParms{kTypeQueryParms};
}  // namespace

// The static table is built on the first call and the same reference is returned afterwards.
// CmdParms::field_table() is called while it is built, so the base table exists first, whatever
// order the source files are initialized in.
const FieldTable& QueryParms::field_table() {
    using Q = QueryParms;
    // A member of the class is part of this table only through a row here, so a new one needs its
    // own code and row.
    static const FieldTable table("QueryParms", &CmdParms::field_table(),
                                  {
                                      field<&Q::query_flags_>(kSpecQueryFlags, "QueryFlags"),
                                      field<&Q::data_filter_>(kSpecQueryDataFilter, "DataFilter"),
                                      field<&Q::users_>(kSpecQueryUsers, "Users"),
                                      field<&Q::hosts_>(kSpecQueryHosts, "Hosts"),
                                      field<&Q::groups_>(kSpecQueryGroups, "Groups"),
                                      field<&Q::classes_>(kSpecQueryClasses, "Classes"),
                                      field<&Q::steps_>(kSpecQuerySteps, "Steps"),
                                      field<&Q::jobs_>(kSpecQueryJobs, "Jobs"),
                                      field<&Q::base_partitions_>(kSpecQueryBasePartitions, "BasePartitions"),
                                      field<&Q::reservations_>(kSpecQueryReservations, "Reservations"),
                                      field<&Q::partitions_>(kSpecQueryPartitions, "Partitions"),
                                      field<&Q::other_list_>(kSpecQueryOtherList, "OtherList"),
                                      field<&Q::int1_>(kSpecQueryInt1, "Int1"),
                                      field<&Q::int2_>(kSpecQueryInt2, "Int2"),
                                      field<&Q::int3_>(kSpecQueryInt3, "Int3"),
                                      field<&Q::int4_>(kSpecQueryInt4, "Int4"),
                                      field<&Q::flags2_>(kSpecQueryFlags2, "Flags2"),
                                      field<&Q::specifications_>(kSpecQuerySpecifications, "Specifications"),
                                  });
    return table;
}

// Only the command type is passed on; the selection lists start without names, and int1_ to int4_
// start at -1 rather than 0.
QueryParms::QueryParms(int cmdType) : CmdParms(cmdType) {}

QueryParms::~QueryParms() = default;
