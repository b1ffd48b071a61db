// A step held with its registered machines, for the threads that send the step's record.
#include "cm/orders/StepMachineHold.h"

#include <algorithm>
#include <functional>

#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/AttributedList.h"
#include "job/Node.h"

namespace {

// Calls fn with each registered machine of the step's and its nodes' machine lists (a machine may come more
// than once). REQUIRES: the step's lock held.
template <class Fn>
void for_each_registered(cmStep* step, Fn fn) {
    auto walk = [&](AttributedListBase& list) {
        AttributedListBase::cursor_t cur = nullptr;
        for (AttributedAssociation* a = list.list().next(cur); a; a = list.list().next(cur)) {
            auto* m = dynamic_cast<cmMachine*>(a->object());
            if (m && m->registered()) fn(m);
        }
    };
    walk(step->machines());
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes().list().next(nc); n; n = step->nodes().list().next(nc)) walk(n->machines());
}

}  // namespace

StepMachineHold::StepMachineHold(cmStep* step, Mode mode) : step_(step) {
    // A caller that routes a whole job holds "Update Queues" already.
    Semaphore* queues = cmQueues::the() ? &cmQueues::the()->updateQueuesLock() : nullptr;
    if (queues && queues->held_by_me()) queues = nullptr;
    if (queues) queues->pr();
    step_->lock().pr();
    for_each_registered(step_, [&](cmMachine* m) {
        for (const auto& held : machines_)
            if (held.get() == m) return;
        machines_.emplace_back(m);
    });
    step_->lock().v();
    locks_ = MultiLock(
        machines_, [](cmMachine& m) { return m.number(); },
        [](cmMachine& m) -> Semaphore& { return m.lock(); }, MultiLock::Mode::kRead);
    if (mode == Mode::kWrite)
        step_->lock().p();
    else
        step_->lock().pr();
    if (queues) queues->v();
    std::sort(machines_.begin(), machines_.end(),
              [](const auto& a, const auto& b) { return std::less<const cmMachine*>()(a.get(), b.get()); });
}

StepMachineHold::~StepMachineHold() {
    step_->lock().v();
    locks_.unlock();
}

bool StepMachineHold::holds(const cmMachine* m) const {
    auto it = std::lower_bound(
        machines_.begin(), machines_.end(), m,
        [](const auto& held, const cmMachine* p) { return std::less<const cmMachine*>()(held.get(), p); });
    return it != machines_.end() && it->get() == m;
}

bool StepMachineHold::anyRegistered(cmStep* step) {
    bool any = false;
    for_each_registered(step, [&](cmMachine*) { any = true; });
    return any;
}
