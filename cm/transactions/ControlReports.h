// The daemon control reports: schedd resets and shutdowns, startd shutdowns, the clean-machine list, the
// daemons a master runs, and the request to dump the preemption state.
#pragma once

#include <vector>

#include "cm/CollectorCmd.h"
#include "net/OxUserCommand.h"
#include "net/TransAction.h"

class cmStep;

// ScheddReset 22 and RemoteScheddReset 180: the schedd is up and sends its jobs again.
class ScheddResetCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

// ScheddShutdown 24: the schedd goes down.
class ScheddShutdownCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

// StartdShutdown 27: the startd goes down; the schedds of its steps are not told.
class StartdShutdownCommand : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

// CleanMachCmd 21: a list of machines whose work must be cleaned up, each taken down. A daemon report:
// only a daemon peer of a configured machine may send it, and only about its own machine.
class CleanMachCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Taps the negotiator thread, which starts a cycle when one is wanted.
    ~CleanMachCommand() override;
    void do_command() override;
};

// SendDaemonsRunsHere 169: the master of a machine says whether it runs a startd and a schedd there.
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// DaemonInfo 82: an administrator asks for the preemption state in the daemon's log.
class DaemonInfoInboundTransaction : public OxUserCommand {
public:
    using OxUserCommand::OxUserCommand;
    void do_command() override;
};
