// The order in which the queue code nests step locks.
#pragma once

#include <vector>

class cmStep;

// A reposition, a promotion or a rescan takes a second step's lock inside the one being filed. Such
// nested step locks are always taken in step-id order, as MultiLock takes them: when the next lock
// orders before one already held, the held ones are given up and all are taken again in order. What the
// queues change on a step changes under "Update Queues" too, which every caller holds, so the short gap
// lets only readers in (a query routing the step).
namespace step_lock_order {

// Records for its extent that the calling thread holds the step's lock for writing (the REQUIRES of the
// queue operations).
class Held {
public:
    explicit Held(cmStep* step);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    cmStep* step_;
};

// Takes the step's lock for writing in id order with those recorded as held; false (nothing taken) when
// the thread holds it already.
bool lock(cmStep* step);
// Releases a lock that lock() took.
void unlock(cmStep* step);

// For its extent the steps' locks are held for writing, taken in id order together with the step locks
// the thread holds already: held ones are given up and taken again when a new one orders before them. A
// step's hold is read from its lock, so a hold the caller did not record counts, and a recorded one given
// up by a Gap does not; every lock of the set is recorded as held for the extent (the queue code nests
// under it). Locks taken here are released at the end; those held before stay held.
class Ordered {
public:
    explicit Ordered(const std::vector<cmStep*>& steps);
    ~Ordered();
    Ordered(const Ordered&) = delete;
    Ordered& operator=(const Ordered&) = delete;

private:
    std::vector<cmStep*> taken_;
    std::vector<cmStep*> recorded_;
};

// For its extent the step locks recorded as held are given up, and then taken again in id order: around
// a machine's step trees, whose machine lock ranks before a step's. Within it they count as not held.
class Gap {
public:
    Gap();
    ~Gap();
    Gap(const Gap&) = delete;
    Gap& operator=(const Gap&) = delete;

private:
    std::vector<cmStep*> released_;
    std::vector<cmStep*> record_;
};

}  // namespace step_lock_order
