// Availability spaces: the cluster's future as availability events in end-time order, with a current
// index whose moves apply or undo the events on the virtual books, and a fit test of one step.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/backfill/ResourceUpdatingContainer.h"

class Accumulator;
class Hard;
class ClusterAvailabilitySpace;
class SchedWindowAllocation;
class TopDog;
class cmStep;

// A position in a space: index -1 is before the first event.
struct ClusterAvailabilitySpaceIter {
    int index = -1;
    ClusterAvailabilitySpace* space = nullptr;

    // Moves the space to the index and answers whether its step fits there.
    bool operator*();
};

class ClusterAvailabilitySpace {
  public:
    static constexpr int kNoBestIndex = 100000000;

    explicit ClusterAvailabilitySpace(Hard* scheduler) : scheduler_(scheduler) {}
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;
    // Drops the best solution and destroys the events.
    virtual ~ClusterAvailabilitySpace();

    // Builds the events, then the current index is -1.
    virtual void initialize();
    // Forward: the events after the current index up to the new one give their demand back over their
    // whole span; backward: the events after the new index up to the current one take it again.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
    // Only records the index.
    virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter it) { current_index_ = it.index; }
    virtual void setStep(cmStep* step) { step_ = step; }
    virtual cmStep* getStep() { return step_; }
    // Back to index -1.
    virtual void reset();
    // Drops the best solution; no best index.
    virtual void resetSchedulingState();
    // Whether the step fits at the current index (Hard::schedule_step at the current time point); the
    // first fit at the smallest index becomes the best solution, which the space keeps a reference on.
    virtual bool solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer* e);

    // From it.index on, the first event whose expected end plus duration is later than limit; the event
    // count when none.
    ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter it, int64_t duration,
                                                  int64_t limit);
    ClusterAvailabilitySpaceIter iterAt(int index) { return ClusterAvailabilitySpaceIter{index, this}; }

    int eventCount() const { return event_count_; }
    bool isEmpty() const { return empty_ != 0; }
    ResourceUpdatingContainer* event(int i) const { return events_[static_cast<size_t>(i)].get(); }
    int currentIndex() const { return current_index_; }
    int lastTested() const { return last_tested_; }
    int bestIndex() const { return best_index_; }
    int64_t bestTime() const { return best_time_; }
    // The best solution; the space keeps its reference.
    Accumulator* bestSolution() const { return best_solution_; }

  protected:
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> events_;
    int empty_ = 1;
    cmStep* step_ = nullptr;
    int current_index_ = -1;
    int last_tested_ = -1;
    int best_index_ = kNoBestIndex;
    int64_t best_time_ = 0;
    Accumulator* best_solution_ = nullptr;
    Hard* scheduler_;
    int event_count_ = 0;
};

// The top-dog search's space: every running step, starting step and allocation of the cycle. Its
// current index drives the moving time point (the table's currentSpace) through the time points, so the
// point's books always hold what is free at its time. One per cycle (cm::getClusterAvailabilityVSpace).
// REQUIRES (all operations): "Update Queues" held for write.
class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilityVSpace(Hard* scheduler) : ClusterAvailabilitySpace(scheduler) {}
    ~ClusterAvailabilityVSpace() override;

    // Moves the index and the moving point to the event's end (newTime -1) or to newTime.
    void setCurrentIndex(ClusterAvailabilitySpaceIter it) override { setCurrentIndex(it, -1); }
    void setCurrentIndex(ClusterAvailabilitySpaceIter it, int64_t newTime);
    // Builds the events from the steps that hold resources and the cycle's allocations. The caller holds
    // the collection lock (write) and, when the space has a step, that step's lock (promotable read);
    // both are held again in those modes on return, global_steppath having been read in between.
    void retrieveResourceContainers() override;
    // Empties the future-event vector only.
    void freeAllocatedData() override;
    // Inserts the event (the space owns it) after the events that end no later than it; the current
    // index is not adjusted.
    void addResourceContainer(ResourceUpdatingContainer* e) override;
    // Removes and destroys event i; 1, or 0 for an index outside the events. The index is not adjusted.
    int removeResourceContainer(int i);

    // Index of the first event of that kind whose subject is the argument; -1 when none.
    int findCMStepContainer(cmStep* step);
    int findStartingCMStepContainer(cmStep* step);
    int findTopDogContainer(TopDog* topDog);
    int findSchedWindowAllocationContainer(SchedWindowAllocation* allocation);
    // Index of the last event whose expected end is at or before t; -1 when none.
    int computeIndexAtTime(int64_t t);
    // Every event's line, then the totals (debug flag 0x100000).
    void printResourceContainers();

    const std::vector<ResourceUpdatingContainer*>& futureEvents() const { return future_events_; }

  private:
    // The moving point c passes the time points between its time and t (renumbering the allocations
    // of each passed point) and lands after the points of equal time; answers its new index.
    int movePointTo_(int c, int64_t t);

    std::vector<ResourceUpdatingContainer*> future_events_;  // events starting after V0 (not owned)
    int running_count_ = 0;
    int unique_end_count_ = 0;
};
