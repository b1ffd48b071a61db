// Stand-in until the placement lands: no placement is found.
#include "cm/Hard.h"
#include "cm/Solution.h"

Accumulator* Hard::schedule_step(cmStep*, int) { return nullptr; }
