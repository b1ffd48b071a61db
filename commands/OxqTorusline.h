// oxq's machine-family values of a step: the Torusline allocation its library step carries, as the
// standard -b form, the TL, PT, TB and TS categories and the long listing show it.
#pragma once

#include "commands/OxqRecords.h"
#include "util/String.h"
#include "util/Vector.h"

namespace oxq {

// A Torusline step (type 4) whose library step holds a partition record.
bool tl_holds_partition(const _oxq_step& s);
// The first two characters of the control-system job's state, and of the partition's state; empty unless
// the step holds a partition.
string tl_job_state_code(const _oxq_step& s);
string tl_partition_state_code(const _oxq_step& s);
// The allocated partition's name (empty for other steps and when it has none).
string tl_partition_name(const _oxq_step& s);
// The allocated size in c-nodes in decimal; empty for other steps, and with zero_empty when it is 0.
string tl_size_text(const _oxq_step& s, bool zero_empty = true);
// The list joined by ",".
string tl_join(const Vector<string>& list);

}  // namespace oxq
