// What the backfill scheduler asks of the Meta exchange with the other clusters' central managers, so that
// it need not know the transactions: the daemon installs the implementation (cm/transactions) while it
// exists.
#pragma once

#include <vector>

#include "util/Installed.h"

class MetaData;
class OxMCluster;
class cmStep;

// the()'s null means no exchange (the scheduler used outside a daemon): nothing is asked or sent, and each
// cluster counts as refusing.
class MetaExchange : public Installed<MetaExchange> {
  public:
    // Asks each cluster for its answer to order about step (its scheduling entry becomes SENT; a cluster
    // that cannot be queued to fails at once). The caller armed the step's timer.
    virtual void requestAnswers(cmStep* step, MetaData* order, const std::vector<OxMCluster*>& clusters) = 0;
    // Queues one MetaCmd carrying messages, in order (a reference each), to the cluster's central manager:
    // true when queued.
    virtual bool sendMeta(OxMCluster* cluster, const std::vector<MetaData*>& messages) = 0;
    // The same to the MAIN's central manager (from a LOCAL): true when queued.
    virtual bool sendToMain(const std::vector<MetaData*>& messages) = 0;

  protected:
    ~MetaExchange() = default;
};
