// The user and administrator commands, the external scheduler's start command, job modification and the
// queries.
#pragma once

#include "cm/ClassQueryCmd.h"
#include "cm/ControlCmd.h"
#include "cm/JobCmd.h"
#include "cm/ModifyCmd.h"
#include "cm/QueryCmd.h"
#include "cm/StartCommand.h"
