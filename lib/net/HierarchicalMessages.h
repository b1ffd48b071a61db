// HierarchicalFailure 102 and HierarchicalMessage 103: the notices of messages passed down a tree of
// daemons. No daemon of this system sends them, so a receiver takes the record from a daemon peer, logs
// it and drops it; anyone else is refused.
#pragma once

#include "net/TransAction.h"

class HierarchicalIn : public InboundTransAction {
  public:
    HierarchicalIn(OxStream& stream, Machine* machine, const char* name)
        : InboundTransAction(stream, machine), name_(name) {}
    void do_command() override;

  private:
    const char* name_;
};

class HierarchicalFailureIn : public HierarchicalIn {
  public:
    HierarchicalFailureIn(OxStream& stream, Machine* machine)
        : HierarchicalIn(stream, machine, "HierarchicalFailure") {}
};

class HierarchicalMessageIn : public HierarchicalIn {
  public:
    HierarchicalMessageIn(OxStream& stream, Machine* machine)
        : HierarchicalIn(stream, machine, "HierarchicalMessage") {}
};
