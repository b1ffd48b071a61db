// oxq: the job-queue query command. Its option scan and checks, the job query to the central manager
// per cluster, and the hand-over of each answer to the listing the options chose.
#pragma once

#include "util/Vector.h"

namespace oxq {

// Appends the field codes a standard listing asks for (with -p, the preemption form's as well).
void add_standard_specifications(Vector<int>& codes, bool preempt);

// The whole command; never returns (exits with the status it stored).
[[noreturn]] void oxq_main(int count, char** words);

void usage(int fail);
[[noreturn]] void extended_usage();

}  // namespace oxq
