// The central manager's interval timers.
#pragma once

#include "thread/IntervalTimer.h"

// Sums every machine's transaction counters and logs the totals.
class ShowThreadCount : public IntervalTimer {
public:
    ~ShowThreadCount() override { stop(); }
    void IntervalAction() override;
};

// Stand-in: the collection of stale scheduler-made Torusline partitions does not do its work yet.
class CleanTlPartitions : public IntervalTimer {
public:
    ~CleanTlPartitions() override { stop(); }
    // The cleanup reads the cluster's Torusline settings.
    bool lock_needed() override { return true; }
    void IntervalAction() override;
};

// Stand-in: polling the LOCAL central managers does not do its work yet.
class MonitorLocalCMs : public IntervalTimer {
public:
    ~MonitorLocalCMs() override { stop(); }
    void IntervalAction() override {}
};
