// The multicluster transactions: job moves, Meta messages and the LOCAL clusters' contacts.
#pragma once

#include "cm/orders/StandInCommand.h"

class OxMCluster;

// Stand-ins: the multicluster transactions do not do their work yet.
OX_STAND_IN_COMMAND(MoveJobInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(MetaInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(DistributeFailInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(PollingLocalCMInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(LocalCMResetInboundTransaction, kHeld);
OX_STAND_IN_COMMAND(LocalCMShutdownInboundTransaction, kHeld);

// Stand-in: the platform has no multicluster record yet, so every cluster is a single cluster (neither
// MAIN nor LOCAL) and the contacts, announcements and shutdown orders of a multicluster are skipped.
inline OxMCluster* cm_multicluster_record() { return nullptr; }
