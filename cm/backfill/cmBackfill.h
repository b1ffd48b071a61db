// What a step keeps of the backfill scheduler: its placement solution (cm/Solution.h) and its top dog
// (cm/ResourceAllocation.h).
#pragma once

#include "cm/backfill/ResourceAllocation.h"
#include "cm/records/Solution.h"
