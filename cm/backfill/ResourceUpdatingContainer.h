// Availability events of the backfill plan: one thing that frees or takes resources at a known time (a
// running step ending, a top dog, a data-staging window, a group of coscheduled steps).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "util/String.h"

class SchedWindowAllocation;
class StartingCMStepContainer;
class TopDog;
class cmStep;

// The availability spaces keep events in end-time order and apply or undo them on the virtual books
// while they walk through time. "Increase" gives the event's demand back to the books, "decrease" takes
// it again; an inactive event changes nothing. REQUIRES (the applying forms): "Update Queues" held for
// write; they lock the subject step's machines, not the step.
class ResourceUpdatingContainer {
  public:
    enum Type : int {
        kList = 0,
        kStep = 1,
        kStartingStep = 2,
        kTopDog = 3,
        kReservation = 4,
        kSchedWindow = 5,
    };

    ResourceUpdatingContainer() = default;
    ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
    ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;
    virtual ~ResourceUpdatingContainer() = default;

    // When the event begins to hold resources.
    virtual int64_t getStartTime() = 0;
    // When it frees them; the spaces order events by this time.
    virtual int64_t getExpectedEndTime() = 0;
    // Over the event's whole span: from its first point (0 for a running step, else its allocation's
    // point) to the last point before its expected end (0 when that is V0, the last point when no
    // point reaches the end).
    virtual void increaseVirtualResources() = 0;
    virtual void decreaseVirtualResources() = 0;
    // On the time points first..last; the table's operation range is restored afterwards.
    virtual void increaseVirtualResources(int first, int last) = 0;
    virtual void decreaseVirtualResources(int first, int last) = 0;
    virtual string name() = 0;
    virtual int type() = 0;
    // One log line describing the event (debug flag 0x100000).
    virtual void dprintfMe() = 0;

    bool active = true;

  protected:
    // The subject's demand as its first move gathered it.
    GatheredDemand demand_;
    // The last point before end: 0 when that is V0, the last point when no point reaches end.
    static int lastPointBefore(int64_t end);
};

// Type 1: a step that holds resources now (Pending, Starting, Running, ...) until its expected end.
// Holds a reference on the step.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingCMStepContainer(cmStep* step, int64_t start, int64_t end,
                                    PreemptResourcesTracker::_backfill_preempt_method method);
    ~ResourceUpdatingCMStepContainer() override;

    cmStep* step() const { return step_; }
    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    void setExpectedEndTime(int64_t end) { end_ = end; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return kStep; }
    void dprintfMe() override;

    PreemptResourcesTracker::_backfill_preempt_method method;

  private:
    cmStep* step_;
    int64_t end_;
    int64_t start_;
};

// Type 2: a step that waits in the start-after-preemption collection: its entry's extra demand (what it
// needs beyond what its victims still hold) from V0 to its expected end (the entry is not owned).
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* entry, int64_t start, int64_t end,
                                            PreemptResourcesTracker::_backfill_preempt_method method);

    StartingCMStepContainer* startingContainer() const { return entry_; }
    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return kStartingStep; }
    void dprintfMe() override;

    PreemptResourcesTracker::_backfill_preempt_method method;

  private:
    StartingCMStepContainer* entry_;
    int64_t start_;
    int64_t end_;
};

// Type 3: a top dog's reserved run, from its start point to its expected end (the top dog is not owned).
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingTopDogContainer(TopDog* topDog, PreemptResourcesTracker::_backfill_preempt_method method);

    TopDog* topDog() const { return top_dog_; }
    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override;
    // The end of step s if it started at the top dog's start.
    int64_t getExpectedEndTime(cmStep* s);
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return kTopDog; }
    void dprintfMe() override;

    PreemptResourcesTracker::_backfill_preempt_method method;

  private:
    TopDog* top_dog_;
};

// Type 5: a data-staging window's planned run (the allocation is not owned); its end is fixed when the
// event is made.
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* allocation, int64_t end,
                                                   PreemptResourcesTracker::_backfill_preempt_method method);

    SchedWindowAllocation* allocation() const { return allocation_; }
    // The window's start; now when the allocation has no window.
    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override;
    int type() override { return kSchedWindow; }
    void dprintfMe() override;

    PreemptResourcesTracker::_backfill_preempt_method method;

  private:
    cmStep* subject() const;
    SchedWindowAllocation* allocation_;
    int64_t end_;
};

// Type 0: the events of coscheduled steps applied as one (made by the preemption search space); owns its
// members and forwards each operation to them in order while the list is active.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingContainerList(int64_t start, int64_t end) : start_(start), end_(end) {}

    void add(std::unique_ptr<ResourceUpdatingContainer> member) { members_.push_back(std::move(member)); }
    const std::vector<std::unique_ptr<ResourceUpdatingContainer>>& members() const { return members_; }
    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override { return string("ResourceUpdatingContainerList"); }
    int type() override { return kList; }
    void dprintfMe() override;

  private:
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> members_;
    int64_t start_;
    int64_t end_;
};
