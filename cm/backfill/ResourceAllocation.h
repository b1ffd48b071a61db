// Timed allocations of the backfill plan: resources held from a future time point on (top dogs,
// data-staging windows, reservation occurrences).
#pragma once

#include <cstdint>

#include "util/ResourceAmount.h"

class ResourceUpdatingContainer;
class cmStep;

// Something that will hold resources from the time point virtualSpace on. Every allocation of a cycle
// sits in cm::resource_allocation_list, which does not own it; the time-point operations renumber
// virtualSpace when they shift indexes (a point that an allocation names is never moved or removed).
class ResourceAllocation {
  public:
    ResourceAllocation() = default;
    ResourceAllocation(const ResourceAllocation&) = delete;
    ResourceAllocation& operator=(const ResourceAllocation&) = delete;
    virtual ~ResourceAllocation() = default;

    virtual int64_t expectedEndTime() = 0;
    virtual int64_t getStartTime() { return startTime; }
    virtual void setStartTime(int64_t t) { startTime = t; }
    // A new availability event for the allocation, with method PreemptResourcesTracker::TERMINATE; the caller
    // owns it.
    virtual ResourceUpdatingContainer* createResourceUpdatingContainer() = 0;

    int virtualSpace = -1;  // index of the time point at which the allocation starts
    int64_t startTime = 0;  // seconds
};

// The reserved earliest start of a step that cannot start now. Holds a reference on its step and is
// the step's top dog (cmStep::topDog) until it is destroyed.
class TopDog : public ResourceAllocation {
  public:
    // Takes a reference on the step and becomes its top dog; start 0, not persistent.
    explicit TopDog(cmStep* step);
    // Clears the step's top dog (when it is this one) and drops the step's reference.
    ~TopDog() override;

    cmStep* step() const { return step_; }
    // cmStep::expectedEndTime from the start.
    int64_t expectedEndTime() override;
    // A top-dog event on this top dog.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // Makes the top dog part of the cycle: the allocation list, its step's machines' top-dog lists, its
    // class's top-dog count (once per coscheduled set), its event in the cycle's availability space, the
    // step's top dog. The demand is charged by the caller. REQUIRES: "Update Queues" held for write.
    void recordUsage();
    // Takes it out of all of those again; its demand stays in the books (the caller gives it back).
    void removeUsage();
    // removeUsage, then removes the top dog's time point when no other allocation names it.
    void preempt();

    ResourceAmount<int> amount{AMOUNT_USED};  // 0 at every time point; no rule reads it
    int64_t computedAt = 0;                   // time of V0 of the cycle that computed it
    bool persistent = false;                  // survives into the next cycle (set by scale-across)

  private:
    cmStep* step_;
};

// cm::resource_allocation_list: appends the allocation; takes it out (the last entry takes its place), true
// when it was there. REQUIRES: "Update Queues" held for write.
void addToAllocationList(ResourceAllocation* a);
bool takeOutOfAllocationList(ResourceAllocation* a);
