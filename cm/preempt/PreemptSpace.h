// The preemption search space: an availability space whose events are the steps a blocked step may
// preempt (top dogs that interfere with it, steps waiting in the collection, running steps), each allowed
// by the class rules. Moving its index forward gives the first candidates' resources back to the virtual
// books; the inherited fit test then tells whether the step fits.
#pragma once

#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
  public:
    ClusterAvailabilityPreemptSpace(Hard* scheduler, cmStep* step);
    ~ClusterAvailabilityPreemptSpace() override;

    // Builds the candidates for the space's step. REQUIRES: the dispatcher's preemption hold (the
    // collection for write, global_steppath for read), the step's lock as read_to_promote, "Update
    // Queues" for write; the operation range's last point set by the caller.
    void retrieveResourceContainers() override;
    // Every event's line under debug flag 0x100000.
    void printResourceContainers();

    // The events in order, as the heuristic reorders them.
    std::vector<ResourceUpdatingContainer*> candidates() const;
    // Puts the events in the given order (a permutation of candidates()).
    void reorder(const std::vector<ResourceUpdatingContainer*>& order);
};
