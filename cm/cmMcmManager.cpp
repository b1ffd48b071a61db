// The central manager's multi-chip-module book of a machine and its modules.
#include "cm/cmMcmManager.h"

OxMcm* cmMcm::allocMcm() { return new cmMcm; }

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager; }
