// The multicluster query (18 from a status tool): the schedd answers with one record per cluster stanza of
// its administration file, then the ending integer. Anyone may ask: the stanzas hold no secret.
#pragma once

#include "net/TransAction.h"

class ScheddMClusterQuery : public InboundTransAction {
  public:
    ScheddMClusterQuery(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
