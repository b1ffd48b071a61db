// The central manager's processor book of a machine.
#include "cm/cmCpuManager.h"

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager; }
