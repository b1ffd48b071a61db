// The central manager's Torusline machine family: the bridge manager, the machine models and the
// partition manager.
#pragma once

#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/Partition.h"
#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/cmTlMachine.h"
