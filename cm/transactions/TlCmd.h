// The Torusline query.
#pragma once

#include "cm/transactions/UserCommand.h"

// The state of the Torusline machine for the status command: the whole machine, the BPs named, or the
// partitions named. It holds the process-wide control lock.
class QueryTorusline : public UserCommand {
  public:
    QueryTorusline(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~QueryTorusline() override = default;

    void do_command() override;

    // From the request: its kind (QUERY_ALL, QUERY_BASE_PARTITION or QUERY_PARTITION) and the names of
    // the BPs or partitions asked for.
    int flags_ = 0;
    Vector<string> names_{0, 5};
};
