// The startd's control orders: Drain 45, Suspend 48, DrainClass 85 and ResumeClass 86 from its master, and
// the test that tells its master's orders from the central manager's.
#pragma once

#include "peers/Startd.h"

// Whether the order came from the master that started this startd: its process on the local socket. The
// master's orders are passed on to the central manager; the central manager's own are only applied.
bool order_from_own_master(const InboundTransAction& t);
// Passes an order with no body on to the central manager when it came from this startd's master.
void startd_forward(Startd& startd, const InboundTransAction& t, int code);

// Drain 45: the startd takes no more work; the state "Drain" is reported and the order passed on.
class StartdDrain : public StartdOrder {
  public:
    using StartdOrder::StartdOrder;
    void apply(Startd& startd) override;
    AllCommands code() const override { return DRAIN; }
};

// Suspend 48: the running steps are stopped (SIGSTOP) until a resume; the state "Suspend" is reported.
class StartdSuspend : public StartdOrder {
  public:
    using StartdOrder::StartdOrder;
    void apply(Startd& startd) override;
    AllCommands code() const override { return SUSPEND; }
};

// DrainClass 85 and ResumeClass 86: the named classes (or every class) take no more work, or take it again.
// The record is the control request's; only a daemon peer of this machine may send them.
class StartdClassOrder : public InboundTransAction {
  public:
    StartdClassOrder(OxStream& stream, Machine* machine, bool drain)
        : InboundTransAction(stream, machine), drain_(drain) {}
    void do_command() override;

  private:
    bool drain_;
};

class StartdDrainClass : public StartdClassOrder {
  public:
    StartdDrainClass(OxStream& stream, Machine* machine) : StartdClassOrder(stream, machine, true) {}
};

class StartdResumeClass : public StartdClassOrder {
  public:
    StartdResumeClass(OxStream& stream, Machine* machine) : StartdClassOrder(stream, machine, false) {}
};
