// A cluster's share of a scale-across step as a scheduling value on this cluster: the offer a LOCAL makes
// of its own solution for the step, the cut of that solution to the share the MAIN assigned, and the
// printable form of a share.
#pragma once

#include "machine/MetaMessages.h"
#include "util/String.h"

class Accumulator;
class cmStep;

class MetaResources {
  public:
    // The offer of solution: its machines grouped by the tasks each runs, one part per tasks-per-node value
    // (the value is the part's node set id), in the order the values first occur; attached to the
    // solution, which holds the only reference. Null for a step that names its hosts or gives a task
    // geometry: no offer can stand for them.
    static MetaResourceAllocation* createMap(cmStep* step, Accumulator* solution);

    // The solution to start the step with on this cluster: the machines of offered's offer that share asks
    // for, taken out of the offer in offer order, with share attached; one reference for the caller. A part
    // of the share that the offer cannot serve is logged and adds no machine, so the caller compares the
    // task count with the share's. Null for a step that names its hosts or gives a task geometry, or when
    // offered carries no offer.
    static Accumulator* trim(MetaResourceAllocation& share, cmStep* step, Accumulator* offered);

    // The printable form of allocation into out (returned); prefix is extended by "\t>>>" for the parts and
    // keeps the longer value.
    static string& format(MetaResourceAllocation& allocation, string& out, string& prefix);
};
