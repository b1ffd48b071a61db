// The central manager's multi-chip-module book of a machine and its modules.
#pragma once

#include "machine/McmManager.h"

// Stand-in: does not do its work yet (the module's task and adapter books); it is the class every module
// built inside the daemon has.
class cmMcm : public OxMcm {
public:
    // The allocator the daemon registers with OxMcm::registerAlloc.
    static OxMcm* allocMcm();
};

// Stand-in: does not do its work yet (the affinity books and tests); it is the class every module book
// built inside the daemon has.
class cmMcmManager : public McmManager {
public:
    // The allocator the daemon registers with McmManager::registerAlloc.
    static McmManager* allocMcmMgr();
};
