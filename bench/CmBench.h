// What the central-manager benches share: a machine queue that drops its orders, and the start-up hooks of
// an in-process daemon.
#pragma once

#include <string>
#include <vector>

#include "cm/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "machine/MachineQueue.h"
#include "net/TransAction.h"

// Drops the orders it is given at once: no daemon is there to take them, or its answer does not matter.
class DropQueue : public MachineQueue {
  public:
    explicit DropQueue(Machine* m, const char* name = "bench drop queue") : MachineQueue(name, m) {}
    int enqueue(OutboundTransAction* t) override {
        t->get_ref("MachineQueue");
        t->enqueued(this);
        t->dequeued();
        t->rel_ref("MachineQueue");
        return 0;
    }
    int drain() override { return 0; }
    void purged(OutboundTransAction*) override {}
    int pending() const override { return 0; }
};

// allocateConfig and initialize with "-C dir"; reading the configuration is left to the caller.
inline void init_bench_cm(cm& daemon, const std::string& dir) {
    std::string d = dir;
    char prog[] = "Oxbar_negotiator";
    char opt[] = "-C";
    char* argv[] = {prog, opt, d.data(), nullptr};
    daemon.allocateConfig();
    daemon.initialize(3, argv);
}

// Takes the steps out of the daemon's queues (the caller holds what the daemon's queues need).
inline void dequeue_bench_steps(cm& daemon, const std::vector<cmStep*>& steps) {
    daemon.lockQueues("bench");
    for (cmStep* s : steps) {
        s->lock().p();
        cm::dequeue_step(s);
        s->dequeue_usergroup();
        s->lock().v();
    }
    daemon.unlockQueues("bench");
}

// Takes the machines off the daemon's server list.
inline void unserve_bench_machines(cm& daemon, const std::vector<cmMachine*>& machines) {
    daemon.machines().serverpath.lock().p();
    for (cmMachine* m : machines) {
        m->lock().p();
        daemon.machines().serverpath.do_dequeue(m);
        m->setStatus(cmMachine::kOnServerpath, false);
        m->lock().v();
    }
    daemon.machines().serverpath.lock().v();
}
