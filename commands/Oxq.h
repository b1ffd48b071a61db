// oxq: the job-queue query command. Its option scan and checks, the job query to the central manager
// per cluster, and the hand-over of each answer to the listing the options chose.
#pragma once

#include "util/String.h"
#include "util/Vector.h"

class OxConfig;

namespace oxq {

// Appends the field codes a standard listing asks for (with -p, the preemption form's as well; with -b, the
// steps' Torusline allocation).
void add_standard_specifications(Vector<int>& codes, bool preempt, bool family = false);

// Whether the cluster named is one of the multicluster's other clusters and its scale-across MAIN one: its
// cluster stanza is not the local one and says main_scale_across_cluster. False without a configuration.
bool remote_main_cluster(const OxConfig* config, const string& name);

// The whole command; never returns (exits with the status it stored).
[[noreturn]] void oxq_main(int count, char** words);

void usage(int fail);
[[noreturn]] void extended_usage();

}  // namespace oxq
