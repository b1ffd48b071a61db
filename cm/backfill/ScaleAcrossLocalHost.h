// What the backfill scheduler of a LOCAL cluster asks of the layer that speaks to the MAIN (cm/transactions):
// running the MAIN's orders for a scale-across step, and answering the orders that come after the step was
// handled. The daemon installs the host while it exists; without one no order is served.
#pragma once

#include "util/Installed.h"

class Hard;
class cmStep;

class ScaleAcrossLocalHost : public Installed<ScaleAcrossLocalHost> {
  public:
    // Serves the step's orders until the MAIN moves on or the step's timer runs out.
    // REQUIRES: the negotiator's backfill cycle, the step's lock held as a promotable read lock.
    virtual void runOrders(Hard& hard, cmStep* step) = 0;
    // Answers the orders that still arrive for the step with empty answers.
    virtual void answerLateOrders(Hard& hard, cmStep* step) = 0;

  protected:
    ~ScaleAcrossLocalHost() = default;
};
