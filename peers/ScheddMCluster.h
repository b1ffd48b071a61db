// The multicluster query (18 from a status tool): the schedd answers with one record per cluster stanza of
// its administration file, then the ending integer. Anyone may ask: the stanzas hold no secret.
#pragma once

#include "net/TransAction.h"

class ScheddMClusterQuery : public InboundTransAction {
  public:
    ScheddMClusterQuery(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// RemoteCMContact 104 from another member's central manager: the requesting cluster (string), a flag word,
// a text and a value; answered with this cluster's name, its central manager's host and port. Only a daemon
// peer (root or the Oxbar user) on a host of another member is answered.
class ScheddRemoteCMContact : public InboundTransAction {
  public:
    ScheddRemoteCMContact(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// Whether the sender of a cluster code is a daemon peer on a host of another member cluster (its central
// manager's machine, or one of its inbound or outbound hosts); else one log line naming what, and false.
bool from_member_cluster(const InboundTransAction& t, const char* what);
