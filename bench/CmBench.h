// What the central-manager benches share: a machine queue that drops its orders, and the start-up hooks of
// an in-process daemon.
#pragma once

#include <string>

#include "cm/cm.h"
#include "machine/MachineQueue.h"
#include "net/TransAction.h"

// Drops the orders it is given: no daemon is there to take them.
class DropQueue : public MachineQueue {
  public:
    explicit DropQueue(Machine* m) : MachineQueue("bench drop queue", m) {}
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
