// What a step keeps of the backfill scheduler: its placement solution (cm/Solution.h).
#pragma once

#include "cm/Solution.h"
