// Availability events of the backfill plan.
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/Hard.h"

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "util/VirtualSpaces.h"

namespace {
constexpr const char* kStepTag = "ResourceUpdatingCMStepContainer";

// Applies the step's demand (an entry's extra demand when entry is given) on points first..last,
// restoring the table's operation range. The demand is gathered at the event's first move and set from
// demand afterwards.
void applyOnRange(cmStep* step, StartingCMStepContainer* entry,
                  PreemptResourcesTracker::_backfill_preempt_method method, GatheredDemand& demand, int first,
                  int last, bool giveBack) {
    // Exactly one of step and entry is meant to be given. An entry whose step is gone, or a null
    // step without an entry, changes nothing, and the table's range has not been touched yet.
    if (entry ? !entry->step : !step) return;
    VirtualSpaces* vs = virtual_spaces();
    // The operation range is shared state of the table, and a caller may be in the middle of a
    // walk with a range of its own; both ends are saved here and put back after the move.
    const int savedCurrent = vs->currentSpace;
    const int savedLast = vs->lastSpace;
    vs->currentSpace = first;
    vs->lastSpace = last;
    // Only the subject's machines are locked, not the subject itself: the space is moved while the
    // searched step's lock is held, and a second step lock beside it would nest two step locks in no fixed
    // order. "Update Queues", held for write by every caller, keeps the subject's machines from changing.
    PreemptResourcesTracker::moveVirtualResourcesOfEvent(step, entry, method, demand, giveBack);
    vs->currentSpace = savedCurrent;
    vs->lastSpace = savedLast;
}
}  // namespace

// With points at 1000, 1100 and 1200, an end of 1150 gives 1, an end of 1200 also gives 1 because
// that point already reaches the end, and an end of 5000 gives 2.
int ResourceUpdatingContainer::lastPointBefore(int64_t end) {
    return virtual_spaces()->computeLastInterferingVirtualSpace(end);
}

// ---- type 1: a step holding resources now ----

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(
    cmStep* step, int64_t start, int64_t end, PreemptResourcesTracker::_backfill_preempt_method m)
    : method(m), step_(step), end_(end), start_(start) {
    // The event keeps a bare pointer to the step and uses it in each move and log line, so this
    // reference has to last until the destructor.
    step_->get_ref(kStepTag);
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() {
    step_->rel_ref(kStepTag);
}

// The span begins at 0 because the step holds its resources already. The last point is looked up
// on each call, so points added since the last move are covered; a new end time set between a
// decrease and its increase can make the two cover different points.
void ResourceUpdatingCMStepContainer::increaseVirtualResources() {
    increaseVirtualResources(0, lastPointBefore(end_));
}

void ResourceUpdatingCMStepContainer::decreaseVirtualResources() {
    decreaseVirtualResources(0, lastPointBefore(end_));
}

// The test of active sits in this form only, since the whole-span form ends up here. The true
// means give back.
void ResourceUpdatingCMStepContainer::increaseVirtualResources(int first, int last) {
    if (active) applyOnRange(step_, nullptr, method, demand_, first, last, true);
}

// Shares demand_ with the increase: whichever runs first has it gathered, and later moves reuse
// it, so taking and giving back use the same amounts.
void ResourceUpdatingCMStepContainer::decreaseVirtualResources(int first, int last) {
    if (active) applyOnRange(step_, nullptr, method, demand_, first, last, false);
}

string ResourceUpdatingCMStepContainer::name() {
    return step_->id();
}

void ResourceUpdatingCMStepContainer::dprintfMe() {
    dprintfx(0x100000, "BF PR: end time of %s (r) is at %d\n", step_->id().c_str(), static_cast<int>(end_));
}

// ---- type 2: a step waiting in the start-after-preemption collection ----

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(
    StartingCMStepContainer* entry, int64_t start, int64_t end,
    PreemptResourcesTracker::_backfill_preempt_method m)
    : method(m), entry_(entry), start_(start), end_(end) {}

// Starts at 0 like a running step, but what is moved is the entry's extra demand, not the step's
// full one.
void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources() {
    increaseVirtualResources(0, lastPointBefore(end_));
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources() {
    decreaseVirtualResources(0, lastPointBefore(end_));
}

// The null step together with an entry makes applyOnRange work on the entry; once the entry has no
// step, the move does nothing.
void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources(int first, int last) {
    if (active) applyOnRange(nullptr, entry_, method, demand_, first, last, true);
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources(int first, int last) {
    if (active) applyOnRange(nullptr, entry_, method, demand_, first, last, false);
}

// Gives an empty string when the entry or its step is null, so dprintfMe can log such an event
// too.
string ResourceUpdatingStartingCMStepContainer::name() {
    return entry_ && entry_->step ? entry_->step->id() : string();
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(0x100000, "BF PR: end time of %s (s) is at %d\n", name().c_str(), static_cast<int>(end_));
}

// ---- type 3: a top dog ----

ResourceUpdatingTopDogContainer::ResourceUpdatingTopDogContainer(
    TopDog* topDog, PreemptResourcesTracker::_backfill_preempt_method m)
    : method(m), top_dog_(topDog) {}

// Start and end are read from the top dog on each call, not copied. A change of its startTime
// therefore also changes the end time by which a space has ordered this event.
int64_t ResourceUpdatingTopDogContainer::getStartTime() {
    return top_dog_->getStartTime();
}

int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime() {
    return top_dog_->expectedEndTime();
}

int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* s) {
    return s->expectedEndTime(top_dog_->startTime);
}

// The first point is the top dog's current virtualSpace, so it follows any renumbering of the
// points. It is -1 until set and must be set before this form is used. A top dog at point 2 whose
// end falls just after point 4 covers points 2 to 4.
void ResourceUpdatingTopDogContainer::increaseVirtualResources() {
    increaseVirtualResources(top_dog_->virtualSpace, lastPointBefore(getExpectedEndTime()));
}

void ResourceUpdatingTopDogContainer::decreaseVirtualResources() {
    decreaseVirtualResources(top_dog_->virtualSpace, lastPointBefore(getExpectedEndTime()));
}

// Moves the full demand of the top dog's step, as for a running step; only the span differs.
void ResourceUpdatingTopDogContainer::increaseVirtualResources(int first, int last) {
    if (active) applyOnRange(top_dog_->step(), nullptr, method, demand_, first, last, true);
}

void ResourceUpdatingTopDogContainer::decreaseVirtualResources(int first, int last) {
    if (active) applyOnRange(top_dog_->step(), nullptr, method, demand_, first, last, false);
}

string ResourceUpdatingTopDogContainer::name() {
    return top_dog_->step()->id();
}

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(0x100000, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name().c_str(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

// ---- type 5: a data-staging window ----

ResourceUpdatingSchedWindowAllocationContainer::ResourceUpdatingSchedWindowAllocationContainer(
    SchedWindowAllocation* allocation, int64_t end, PreemptResourcesTracker::_backfill_preempt_method m)
    : method(m), allocation_(allocation), end_(end) {}

// Null when the allocation has no window; moves then do nothing and name() falls back to a fixed
// text.
cmStep* ResourceUpdatingSchedWindowAllocationContainer::subject() const {
    SchedWindow* w = allocation_->window();
    return w ? w->step() : nullptr;
}

int64_t ResourceUpdatingSchedWindowAllocationContainer::getStartTime() {
    return allocation_->windowStartTime();
}

// Mixes a start point that follows the allocation with an end time fixed at construction, so a
// window moved later keeps its old end here.
void ResourceUpdatingSchedWindowAllocationContainer::increaseVirtualResources() {
    increaseVirtualResources(allocation_->virtualSpace, lastPointBefore(end_));
}

void ResourceUpdatingSchedWindowAllocationContainer::decreaseVirtualResources() {
    decreaseVirtualResources(allocation_->virtualSpace, lastPointBefore(end_));
}

// The step is looked up on each call, while demand_ stays as the first move gathered it.
void ResourceUpdatingSchedWindowAllocationContainer::increaseVirtualResources(int first, int last) {
    if (active) applyOnRange(subject(), nullptr, method, demand_, first, last, true);
}

void ResourceUpdatingSchedWindowAllocationContainer::decreaseVirtualResources(int first, int last) {
    if (active) applyOnRange(subject(), nullptr, method, demand_, first, last, false);
}

string ResourceUpdatingSchedWindowAllocationContainer::name() {
    cmStep* s = subject();
    return s ? s->id() : string("No Name");
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
    dprintfx(0x100000, "BF PR: end time of %s (SW) is at %d; start time is at %d\n", name().c_str(),
             static_cast<int>(end_), static_cast<int>(getStartTime()));
}

// ---- type 0: coscheduled steps as one ----

void ResourceUpdatingContainerList::increaseVirtualResources() {
    if (!active) return;
    // Each member works out its own span: members that end after points 3 and 5 are given back up
    // to 3 and up to 5. A member that is itself inactive is still skipped by its own test.
    for (auto& m : members_) m->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!active) return;
    for (auto& m : members_) m->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::increaseVirtualResources(int first, int last) {
    if (!active) return;
    // Here the range goes to each member unchanged and is not cut at the member's own end, so the
    // caller must pick points that suit them all.
    for (auto& m : members_) m->increaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int first, int last) {
    if (!active) return;
    for (auto& m : members_) m->decreaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::dprintfMe() {
    // Logs the members only, with no line for the list itself, and does so even when the list is
    // inactive.
    for (auto& m : members_) m->dprintfMe();
}
