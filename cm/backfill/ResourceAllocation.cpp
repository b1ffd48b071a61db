// Timed allocations of the backfill plan: the top dog's record and removal, and a step's top-dog marks.
#include "cm/backfill/ResourceAllocation.h"

#include <algorithm>
#include <ctime>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {
constexpr const char* kTopDogTag = "TopDog";

// Takes out every occurrence of x and keeps the order of the rest; x itself is not deleted.
template <class T>
void eraseAll(std::vector<T*>& v, T* x) {
    v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

}  // namespace

void addToAllocationList(ResourceAllocation* a) {
    cmPlan* plan = cmPlan::the();
    plan->resource_allocation_list.insert(a);
    // A reservation allocation is also filed under its key. takeOutOfAllocationList computes the
    // key afresh, so it must still come out the same as long as the allocation is listed.
    if (auto* ra = dynamic_cast<ReservationAllocation*>(a))
        plan->reservation_allocations.emplace(reservation_allocation_key(ra), ra);
}

bool takeOutOfAllocationList(ResourceAllocation* a) {
    cmPlan* plan = cmPlan::the();
    if (auto* ra = dynamic_cast<ReservationAllocation*>(a)) {
        // Several allocations may share a key, so the pointer decides which entry goes.
        auto [first, last] = plan->reservation_allocations.equal_range(reservation_allocation_key(ra));
        for (auto it = first; it != last; ++it)
            if (it->second == ra) {
                plan->reservation_allocations.erase(it);
                break;
            }
    }
    SimpleVector<ResourceAllocation*>& list = plan->resource_allocation_list;
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == a) {
            // Filling the gap from the end changes the order: removing B from A B C D leaves A D
            // C, so indexes taken earlier no longer hold.
            list[i] = list[list.size() - 1];
            list.resize(list.size() - 1);
            return true;
        }
    return false;
}

TopDog::TopDog(cmStep* step) : step_(step) {
    step_->get_ref(kTopDogTag);
    step_->setPersistentTopDog(this);
}

TopDog::~TopDog() {
    // A later TopDog for the same step takes over the pointer in its constructor; the test keeps
    // this destructor from wiping the newer one.
    if (step_->persistentTopDog() == this) step_->setPersistentTopDog(nullptr);
    // Comes last because the step may go away with this reference.
    step_->rel_ref(kTopDogTag);
}

int64_t TopDog::expectedEndTime() {
    return step_->expectedEndTime(startTime);
}

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this, PreemptResourcesTracker::TERMINATE);
}

void TopDog::recordUsage() {
    cmPlan* plan = cmPlan::the();
    addToAllocationList(this);
    for_each_node_machine(step_,
                          [this](Node*, cmMachine* m, NodeMachineUsage*) { m->topDogList.push_back(this); });
    // removeUsage repeats this test before it counts down, so the answer must be the same both
    // times or the class's count drifts.
    if (ClassRec* c = step_->classRec(); c && cmPlan::topDogCounts(step_)) ++c->top_dog_count;
    const VirtualSpaces* vs = virtual_spaces();
    for (int p = 0; p < vs->numSpaces; ++p) {
        // Brings each space to 0 on its own: a 3 is lowered by 3, a -2 is raised by 2.
        const int current = amount.getVirtual(p);
        if (current > 0)
            amount.decreaseVirtual(current, p, p);
        else if (current < 0)
            amount.increaseVirtual(-current, p, p);
    }
    plan->getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
    step_->setPersistentTopDog(this);
}

void TopDog::removeUsage() {
    takeOutOfAllocationList(this);
    for_each_node_machine(step_,
                          [this](Node*, cmMachine* m, NodeMachineUsage*) { eraseAll(m->topDogList, this); });
    if (ClassRec* c = step_->classRec(); c && cmPlan::topDogCounts(step_)) --c->top_dog_count;
    ClusterAvailabilityVSpace* space = cmPlan::the()->availability_space;
    // -1 stands both for no space and for a space without this top dog's event; either way only
    // the log line follows, and the lists, the count and the step's pointer are still put right.
    const int i = space ? space->findTopDogContainer(this) : -1;
    if (i < 0) {
        dprintfx(1, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", step_->id().c_str());
    } else {
        space->removeResourceContainer(i);
        dprintfx(0x20000, "BF PR: %s (td) removed from CAS\n", step_->id().c_str());
    }
    if (step_->persistentTopDog() == this) step_->setPersistentTopDog(nullptr);
}

void TopDog::preempt() {
    // Must come first: while this top dog is still in the allocation list, its own entry names the
    // time point, which would then not count as empty.
    removeUsage();
    if (Hard::isEmptyVirtualSpace(virtualSpace)) Hard::removeVirtualSpace(virtualSpace);
}

// ---- a step's top-dog marks ----

void cmStep::setTopDogData(TopDog* topdog) {
    // The mark is set even for a null topdog, which then gives start time 0 and no pointer.
    top_dog_ = 1;
    // A top dog that is not persistent leaves the pointer null, although the step is marked as a
    // top dog.
    persistent_top_dog_ = topdog && topdog->persistent ? topdog : nullptr;
    estimatedStartTime(static_cast<time_t>(topdog ? topdog->startTime : 0));
}

void cmStep::clearTopDogData() {
    top_dog_ = 0;
    persistent_top_dog_ = nullptr;
    estimatedStartTime(0);
}

// Compares the new top dog with the mark and start time the step still has, so it has to run
// before setTopDogData overwrites them.
void cmStep::printTopDogData(TopDog* topdog) {
    if (!topdog || !dprintf_flag_is_set(0x100000)) return;
    time_t start = static_cast<time_t>(topdog->startTime);
    char text[64];
    // The text of ctime_r ends in a newline, which is why the formats below have none.
    if (!ctime_r(&start, text)) text[0] = '\0';
    if (!top_dog_) {
        dprintfx(0x100000, "TD: Step %s is a new top dog. Start time is %s", id_.c_str(), text);
        return;
    }
    // With an old estimate of 1000 and a new start of 940, d is -60 and the log says "decreased by
    // 60 seconds".
    int d = static_cast<int>(topdog->startTime - int64_t(estimatedStartTime()));
    if (d == 0)
        dprintfx(0x100000, "TD: Step %s remains a top dog, no change in start time. Start time is %s",
                 id_.c_str(), text);
    else if (d < 0)
        dprintfx(0x100000,
                 "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s",
                 id_.c_str(), -d, text);
    else
        dprintfx(0x100000,
                 "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s",
                 id_.c_str(), d, text);
}
