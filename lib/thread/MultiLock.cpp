// MultiLock: taking and releasing a set of equal-rank locks in index order.
#include "thread/MultiLock.h"

#include "thread/SemInternal.h"

// Takes locks front to back and records each in held_ once it is taken, so that unlock, move
// assignment and destruction release exactly those, in reverse.
MultiLock& MultiLock::operator=(MultiLock&& other) noexcept {
    if (this != &other) {
        unlock();
        held_ = std::move(other.held_);
        other.held_.clear();
        mode_ = other.mode_;
    }
    return *this;
}

void MultiLock::take(std::vector<Semaphore*> in_order) {
    ThreadLocks::IndexOrder scope;
    // Room is made first, so push_back cannot fail on memory with a lock taken but unrecorded.
    held_.reserve(in_order.size());
    for (Semaphore* lock : in_order) {
        if (mode_ == Mode::kRead)
            lock->pr();
        else
            lock->p();
        held_.push_back(lock);
    }
}

void MultiLock::unlock() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->v();
    held_.clear();
}
