// The chief header of the step record (cm/records): its name for the code above cm/records.
#pragma once

#include "cm/records/cmStep.h"
