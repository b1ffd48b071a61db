// One daemon of this machine as the master keeps it: its program, its process and its restarts.
#pragma once

#include "util/String.h"

// Skeleton: the daemon processes come with the daemon set.
class DaemonProcess {
public:
    virtual ~DaemonProcess() = default;
    virtual const char* name() const { return ""; }
};
