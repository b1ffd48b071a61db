// The central manager's processor-core book of a machine and its cores.
#pragma once

#include "machine/PCoreManager.h"

// Stand-in: does not do its work yet (the core's task counts); it is the class every core built inside
// the daemon has.
class cmPCore : public OxPCore {
public:
    // The allocator the daemon registers with OxPCore::registerAlloc.
    static OxPCore* allocPCore();
};

// Stand-in: does not do its work yet (the core books and affinity tests); it is the class every core book
// built inside the daemon has.
class cmPCoreManager : public PCoreManager {
public:
    // The allocator the daemon registers with PCoreManager::registerAlloc.
    static PCoreManager* allocPCoreMgr();
};
