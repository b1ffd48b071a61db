// The Torusline inventory dump of the scheduling model (written whatever the debug flags, detail lines
// under 0x10000000000).
#pragma once

#include "util/ResourceAmount.h"
#include "util/String.h"

class cmTlMachine;
class cmTlPartitionManager;

// A book's real value, then "," and its value at each time point V0, V1, ...
string tlBookText(const ResourceAmount<int>& book);
// The partitions of the manager's table, then every BP (with its quarters, node cards and I/O nodes when
// it holds small partitions), the switches not up and the wires in use. A null machine logs an error.
void tlPrintInventory(cmTlMachine* m);
void tlPrintPartitionInventory(cmTlPartitionManager* manager);
