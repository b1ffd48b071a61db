// Text helpers of the listing commands that read the library's objects: reservation ids cut to a column,
// consumable memory amounts, the consumables a step uses, and the job's cluster files.
#pragma once

#include <cstdint>

#include "util/String.h"

class Job;
class Step;

// The reservation id fitted into width characters. An id that fits comes back whole; a longer one loses
// its host's domain first ("host.domain.12.r" to "host.12.r"), then as much of the host as it must, the
// last host character kept replaced by '-'; a number part that alone does not fit is cut at width, its
// last character '-'. A width of 0 or below gives the id whole.
string trunc_reservation_id(const char* id, int width);

// An amount of consumable memory as the platform keeps it (bytes), abbreviated ("512 mb").
string& AbbreviatedByteFormat3(string& out, int64_t amount);

// The total of the named consumable (compared without regard to case) that the step's tasks and nodes ask
// for on the machines assigned to it: each task's amount times its instances there, each node's amount per
// machine instance. 0 for a step without machines.
int64_t accountingTotalConsumableUsed(Step* step, const char* name);

// The job's cluster file lines. Stand-in: jobs carry no cluster files yet, so it prints nothing.
void DisplayClusterFiles(Job* job);
