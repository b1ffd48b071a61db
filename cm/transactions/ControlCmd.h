// The machine orders and the cycle request: Drain 45, Resume 46, Flush 47, DrainClass 85, ResumeClass 86 and
// RunScheduler 134.
#pragma once

#include "cm/transactions/UserCommand.h"

class cmMachine;

// The base of the five machine orders. They act on the record of the machine that sent them, and only root
// or the Oxbar user on that machine (a daemon peer of a configured machine) may send them.
class MachineOrderCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;

  protected:
    // The peer machine when the peer may give the order, else null (the refusal is logged).
    cmMachine* orderingMachine(const char* order);
    void lockMachine(cmMachine* m, const char* who);
    void unlockMachine(cmMachine* m, const char* who);
};

// Drain 45: the machine's startd is draining.
class DrainInboundTransaction : public MachineOrderCommand {
  public:
    using MachineOrderCommand::MachineOrderCommand;
    void do_command() override;
};

// Resume 46: the startd takes work again; a suspended or flushed startd is also sent the resume order.
class ResumeInboundTransaction : public MachineOrderCommand {
  public:
    using MachineOrderCommand::MachineOrderCommand;
    void do_command() override;
    // The state a resumed startd is in by its counts: "Idle", "Running" or "Busy".
    static const char* resumedState(int startdRunning, int tasksInUse, int maxTasks);
};

// Flush 47: the order is passed on to the machine's startd; the record is not changed.
class FlushInboundTransaction : public MachineOrderCommand {
  public:
    using MachineOrderCommand::MachineOrderCommand;
    void do_command() override;
};

// DrainClass 85 and ResumeClass 86: named classes (or every class) of the machine stop or go on taking work.
class DrainClassInboundTransaction : public MachineOrderCommand {
  public:
    using MachineOrderCommand::MachineOrderCommand;
    void do_command() override;
};

class ResumeClassInboundTransaction : public MachineOrderCommand {
  public:
    using MachineOrderCommand::MachineOrderCommand;
    void do_command() override;
};

// RunScheduler 134: an administrator asks for a negotiation cycle. Answers one XDR int: 0 accepted, -4 the
// negotiator interval is not 0, -7 the requester is not an administrator.
class RunSchedulerInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;
};
