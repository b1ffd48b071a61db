// The order in which the queue code nests step locks.
#include "cm/records/StepLockOrder.h"

#include <algorithm>
#include <vector>

#include "cm/records/cmStep.h"
#include "thread/Semaphore.h"
#include "util/TextHelpers.h"

namespace step_lock_order {
namespace {

// The step locks this thread holds through the queue code, in the order recorded (a step may appear
// more than once: a filing calls the queue operations of the same step nested).
thread_local std::vector<cmStep*> t_held;

bool before(const cmStep* a, const cmStep* b) {
    const int c = strcmpx(a->id().c_str(), b->id().c_str());
    return c != 0 ? c < 0 : a < b;
}

bool holds(const cmStep* step) { return std::find(t_held.begin(), t_held.end(), step) != t_held.end(); }

void forget(cmStep* step) {
    auto it = std::find(t_held.rbegin(), t_held.rend(), step);
    if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

}  // namespace

Held::Held(cmStep* step) : step_(step) { t_held.push_back(step); }

Held::~Held() { forget(step_); }

// The held steps, each once, in id order.
std::vector<cmStep*> heldInOrder() {
    std::vector<cmStep*> held = t_held;
    std::sort(held.begin(), held.end(), before);
    held.erase(std::unique(held.begin(), held.end()), held.end());
    return held;
}

bool lock(cmStep* step) {
    if (holds(step)) return false;
    std::vector<cmStep*> held = heldInOrder();
    if (held.empty() || before(held.back(), step)) {
        step->lock().p();
        t_held.push_back(step);
        return true;
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->lock().v();
    held.insert(std::upper_bound(held.begin(), held.end(), step, before), step);
    for (cmStep* s : held) s->lock().p();
    t_held.push_back(step);
    return true;
}

void unlock(cmStep* step) {
    step->lock().v();
    forget(step);
}

Ordered::Ordered(const std::vector<cmStep*>& steps) {
    auto heldByMe = [](cmStep* s) { return s->lock().held_by_me(HeldFor::kWrite); };
    std::vector<cmStep*> held;
    for (cmStep* s : t_held)
        if (heldByMe(s)) held.push_back(s);
    for (cmStep* s : steps) {
        if (!s) continue;
        if (heldByMe(s))
            held.push_back(s);
        else
            taken_.push_back(s);
    }
    std::sort(held.begin(), held.end(), before);
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::sort(taken_.begin(), taken_.end(), before);
    taken_.erase(std::unique(taken_.begin(), taken_.end()), taken_.end());
    if (!taken_.empty()) {
        if (held.empty() || before(held.back(), taken_.front())) {
            for (cmStep* s : taken_) s->lock().p();
        } else {
            for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->lock().v();
            std::vector<cmStep*> all = held;
            all.insert(all.end(), taken_.begin(), taken_.end());
            std::sort(all.begin(), all.end(), before);
            for (cmStep* s : all) s->lock().p();
        }
    }
    for (cmStep* s : held)
        if (!holds(s)) recorded_.push_back(s);
    recorded_.insert(recorded_.end(), taken_.begin(), taken_.end());
    for (cmStep* s : recorded_) t_held.push_back(s);
}

Ordered::~Ordered() {
    for (auto it = recorded_.rbegin(); it != recorded_.rend(); ++it) forget(*it);
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) (*it)->lock().v();
}

// The record is set aside with the locks, so that a gap nested inside (the queue code of another step
// that this thread locks within the gap) gives up only what is held at that point.
Gap::Gap() : released_(heldInOrder()), record_(std::move(t_held)) {
    t_held.clear();
    for (auto it = released_.rbegin(); it != released_.rend(); ++it) (*it)->lock().v();
}

Gap::~Gap() {
    for (cmStep* s : released_) s->lock().p();
    t_held.insert(t_held.begin(), record_.begin(), record_.end());
}

}  // namespace step_lock_order
