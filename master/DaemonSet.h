// The master's daemon set: the restart budget and the programs run for users.
#pragma once

#include "thread/IntervalTimer.h"

// Lowers the daemons' restart counts, one step per run (every 3600000 / RESTARTS_PER_HOUR ms).
class RestartTimer : public IntervalTimer {
public:
    ~RestartTimer() override { stop(); }
    // Skeleton: the restart counts come with the daemon set.
    void IntervalAction() override {}
};

// A program the master runs for a user.
class MasterUserProcess {
public:
    virtual ~MasterUserProcess() = default;
};
