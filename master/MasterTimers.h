// The master's interval timers of the manager fail-over and of the active schedd list.
#pragma once

#include "thread/IntervalTimer.h"

class Master;

// The fail-over family timers: each firing runs the family's timer action (Master::failoverTimerAction).
class FailoverTimer : public IntervalTimer {
public:
    FailoverTimer(Master& master, int family) : master_(master), family_(family) {}
    ~FailoverTimer() override { stop(); }
    void IntervalAction() override;

private:
    Master& master_;
    int family_;
};

class CMRTimer : public FailoverTimer {
public:
    explicit CMRTimer(Master& master) : FailoverTimer(master, 0) {}
};

class RESDRTimer : public FailoverTimer {
public:
    explicit RESDRTimer(Master& master) : FailoverTimer(master, 1) {}
};

class RegMgrRTimer : public FailoverTimer {
public:
    explicit RegMgrRTimer(Master& master) : FailoverTimer(master, 2) {}
};

// One request for the active schedd list per firing, the interval doubling up to 600 s.
class ScheddHostTimer : public IntervalTimer {
public:
    explicit ScheddHostTimer(Master& master) : master_(master) {}
    ~ScheddHostTimer() override { stop(); }
    void IntervalAction() override;
    bool lock_needed() override { return true; }

private:
    Master& master_;
};
