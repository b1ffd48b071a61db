// The master's command table: the transactions it serves, by command code.
#pragma once

#include "net/TransAction.h"

class CommandTable;
class CtlParms;

// The size of the master's table: codes 0 to 235.
constexpr int kMasterCommandCodes = 236;

// Fills the master's entries into table (the master's initialize installs it).
void fill_master_commands(CommandTable& table);

namespace master {

// Control 71: an administrator's request to shut down, recycle, reconfigure, drain, resume, flush or suspend
// the daemons of this machine. The requester is the connection's authenticated user; the name the record
// carries is never trusted. Answer: 0 accepted, -1 refused (not an administrator, or a code that names no
// sub-command), then the end of the record; the sub-command runs after the answer.
class ControlCommand : public InboundTransAction {
public:
    ControlCommand(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

    // Whether the authenticated user `name` may give control requests: under ZKSEC nobody (the master does
    // not run with it), otherwise a name of OXBAR_ADMIN, compared exactly.
    static bool requesterIsAdministrator(const string& name);

private:
    // Runs the accepted sub-command. params keeps the handler's reference.
    void run(CtlParms* params);
};

}  // namespace master
