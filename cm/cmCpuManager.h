// The central manager's processor book of a machine.
#pragma once

#include "machine/CpuManager.h"

// Stand-in: does not do its work yet (the real and virtual books of used cpus, the fit tests); it is the
// class every cpu manager built inside the daemon has.
class cmCpuManager : public CpuManager {
public:
    // The allocator the daemon registers with CpuManager::registerAlloc.
    static CpuManager* allocCpuMgr();
};
