// The multicluster query (18 from a status tool): the schedd answers with one record per cluster stanza of
// its administration file, then the ending integer. Anyone may ask: the stanzas hold no secret.
// First contact (104 from another member's central manager): the schedd, as its cluster's inbound schedd,
// answers where its own central manager listens.
#pragma once

#include "net/TransAction.h"
#include "util/String.h"

class ScheddMClusterQuery : public InboundTransAction {
  public:
    ScheddMClusterQuery(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// RemoteCMContact 104. Request: the requesting cluster's name (string), a flag word (int), a text (string), a
// value (int); end of record. Answer: this cluster's name (string), its central manager's host (string) and
// stream port (int); end of record. Only a daemon (root or the Oxbar user) of another member of the
// multicluster is answered; the schedd closes the connection without an answer while it knows no central
// manager or port (the asker tries again later).
class ScheddRemoteCMContact : public InboundTransAction {
  public:
    ScheddRemoteCMContact(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// Whether the sender of a cluster code is a daemon peer on a host of another member cluster (its central
// manager's machine, or one of its inbound or outbound hosts); else one log line naming what, and false.
bool from_member_cluster(const InboundTransAction& t, const char* what);
// The name of the other member cluster the sender is a daemon of, as from_member_cluster judges it; empty
// (and nothing logged) when it is none.
string member_cluster_of(const InboundTransAction& t);
