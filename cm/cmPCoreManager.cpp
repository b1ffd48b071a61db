// The central manager's processor-core book of a machine and its cores.
#include "cm/cmPCoreManager.h"

OxPCore* cmPCore::allocPCore() { return new cmPCore; }

PCoreManager* cmPCoreManager::allocPCoreMgr() { return new cmPCoreManager; }
