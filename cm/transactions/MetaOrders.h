// The LOCAL cluster's side of a scale-across step: the MAIN's orders (scheduling aid, the largest share
// at proposed starts, the assignment of a share, the start) served from inside this cluster's backfill
// cycle when its negotiator reaches the step, and the answers sent back to the MAIN's central manager.
#pragma once

#include <cstdint>

#include "cm/backfill/ScaleAcrossLocalHost.h"
#include "machine/MetaMessages.h"

class Hard;
class cmStep;

class MetaOrders : public ScaleAcrossLocalHost {
  public:
    // The reference time of every delta in the orders and answers; the time of V0 when a step's orders
    // start being served, moved by a scheduling aid that measures from the MAIN's instant.
    int64_t T_NOW = 0;

    // The order loop of one step. REQUIRES: the backfill cycle; the step's lock held as a promotable
    // read lock.
    void runOrders(Hard& hard, cmStep* step) override;
    // Answers orders that arrive after the step was handled: empty offers and aids; others are logged.
    void answerLateOrders(Hard& hard, cmStep* step) override;

    void get_scale_across_scheduling_aid_local(Hard& hard, cmStep* step, MetaOrderSchedulingAid* order);
    void schedule_scale_across_step_local(Hard& hard, cmStep* step, MetaOrderScheduleMaxSubStep* order,
                                          int& virtual_space);
    void assign_scale_across_step_local(Hard& hard, cmStep* step, MetaOrderAssignResources* order,
                                        int& virtual_space, bool& future_resources);
    void start_scale_across_step_local(Hard& hard, cmStep* step, MetaOrderStartStep* order);

    // Sends answer about step to the MAIN's central manager, wrapped for the step; nothing without a MAIN.
    static void sendToMain(cmStep* step, MetaData* answer);

  private:
    // Takes the step's messages one by one and hands each to serve (released after it); waits while the
    // daemon is synchronised on the step and gives up when the step's timer runs out.
    template <class Serve>
    void orderLoop(cmStep* step, Serve serve);
};
