// The master's small transactions: ConfigStats 13, ProtocolReset 36, RawCfgCmd 79, DisableSavelog 121 and
// DeregisterHostCmd 224, and its SendDaemonsRunsHere 169 notice to the central manager. The inbound ones are
// served only to root or the Oxbar user of a configured machine.
#pragma once

#include "net/TransAction.h"
#include "util/String.h"

// The base: refuses (logs, status 0) a peer that is not a daemon of a configured machine.
class MasterHousekeepingCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;

  protected:
    bool accepted(const char* name);
    const char* from() const;
};

// ConfigStats 13: the change times the configuration in force was read at (-1: not from a database, -2: the
// database cannot tell its own). A master behind the database or Oxbar.cfg reads its configuration again
// first.
class OxConfigStatsInboundTx : public MasterHousekeepingCommand {
  public:
    using MasterHousekeepingCommand::MasterHousekeepingCommand;
    void do_command() override;
};

// RawCfgCmd 79: the configuration rows of the database (-1: not from a database, -2: it cannot be read),
// then the sender is registered as a host that takes its configuration from the database.
class InboundRawConfiguratorTransAction : public MasterHousekeepingCommand {
  public:
    using MasterHousekeepingCommand::MasterHousekeepingCommand;
    void do_command() override;
};

// DeregisterHostCmd 224: the sender's registration is removed.
class DeregisterHostCommandIn : public MasterHousekeepingCommand {
  public:
    using MasterHousekeepingCommand::MasterHousekeepingCommand;
    void do_command() override;
};

// ProtocolReset 36: one integer and one string, passed on unchanged to each daemon that runs here.
class MasterProtocolResetCommand : public MasterHousekeepingCommand {
  public:
    using MasterHousekeepingCommand::MasterHousekeepingCommand;
    void do_command() override;
};

// DisableSavelog 121: a daemon could not save a log; the administrators are told once per configuration.
class DisableSavelogCommandIn : public MasterHousekeepingCommand {
  public:
    using MasterHousekeepingCommand::MasterHousekeepingCommand;
    void do_command() override;
};

// SendDaemonsRunsHere 169: whether a startd and a schedd run on this machine.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
  public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
        : OutboundTransAction(169, 1), startd_(startd), schedd_(schedd) {}
    void do_command() override;
    // A central manager that cannot be reached learns it from the machines' own reports.
    int reInit(int failures) override { return failures < 3 ? 1 : 0; }

  private:
    int startd_;
    int schedd_;
};
