// The user and administrator commands, the external scheduler's start command, job modification and the
// queries.
#pragma once

#include "cm/transactions/ClassQueryCmd.h"
#include "cm/transactions/ControlCmd.h"
#include "cm/transactions/JobCmd.h"
#include "cm/transactions/ModifyCmd.h"
#include "cm/transactions/QueryCmd.h"
#include "cm/transactions/StartCommand.h"
