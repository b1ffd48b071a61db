// Stand-in until data-staging scheduling lands: a step of a data-staging job is scheduled as any other.
#include "cm/DstgSchedHelper.h"

DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep*) { return kScheduleNormally; }
