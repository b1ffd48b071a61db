// The chief header of the machine record (cm/records): its name for the code above cm/records.
#pragma once

#include "cm/records/cmMachine.h"
