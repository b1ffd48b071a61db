// The master's interval timers of the manager fail-over and of the active schedd list.
#pragma once

#include "thread/IntervalTimer.h"

// Stand-in: the manager fail-over is not built yet; its timers run no action.
class CMRTimer : public IntervalTimer {
public:
    ~CMRTimer() override { stop(); }
    void IntervalAction() override {}
};

// Stand-in: the manager fail-over is not built yet; its timers run no action.
class RegMgrRTimer : public IntervalTimer {
public:
    ~RegMgrRTimer() override { stop(); }
    void IntervalAction() override {}
};

// Stand-in: the manager fail-over is not built yet; its timers run no action.
class RESDRTimer : public IntervalTimer {
public:
    ~RESDRTimer() override { stop(); }
    void IntervalAction() override {}
};

// Stand-in: the active schedd list is not built yet; its refresh does nothing.
class ScheddHostTimer : public IntervalTimer {
public:
    ~ScheddHostTimer() override { stop(); }
    void IntervalAction() override {}
};
