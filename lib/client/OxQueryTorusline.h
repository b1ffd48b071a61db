// The Torusline query (kind 9, transaction 150): the central manager answers with one Torusline machine
// record, the whole machine (QUERY_ALL), its named BPs (QUERY_BASE_PARTITION, "all" for every BP) or a
// machine that holds only the named partitions (QUERY_PARTITION).
#pragma once

#include "client/OxQuery.h"

class TlMachine;

class OxQueryTorusline : public OxQueryBase {
  public:
    OxQueryTorusline();
    // One kind per query: the flag (QUERY_ALL, QUERY_BASE_PARTITION or QUERY_PARTITION) replaces an earlier
    // one; the BP or partition names go in the record's base-partition or partition list. -1 for another
    // flag, or for BPs or partitions without names.
    int setRequest(int flag, char** list, int filter, int commandType) override;
    // The machine (count 1), or null: -6 when the central manager answered that it has no model to send
    // (Torusline off or not active, or its load failed), the central manager's refusal code when it sent
    // one (-17 not authorized), -2 when it broke off or closed unanswered.
    TlMachine* getObjs(int daemon, const char* host, int* count, int* status);
    TlMachine* nextObj();

  protected:
    int readOwnAnswer(OxStream& stream, const string& target) override;
};
