// The user command base: its lists, the step scans, the routing of answers and the ending integer.
#include "cm/UserCommand.h"

#include "cm/cmStep.h"
#include "job/Element.h"

// Supplies the user command base's default behaviour: the host filter accepts a step, the scans
// and the release of references leave their vector alone, and both routings answer 1.
UserCommand::UserCommand(OxStream& stream, Machine* machine) : OxUserCommand(stream, machine) {}

UserCommand::~UserCommand() {
    // The two lists go first, then the array of lists from its last entry down to entry 0.
    elementList_.clear();
    intList_.clear();
    for (int i = kListCount - 1; i >= 0; --i) lists_[i].clear();
}

// Stores the name in the command, so requesterName_ holds it only after this call.
void UserCommand::take_requester() { requesterName_ = requesterName(); }

int UserCommand::passes_host_filter(cmStep*) { return 1; }

void UserCommand::scan_userlist(Vector<cmStep*>*) {}
void UserCommand::scan_hostlist(Vector<cmStep*>*) {}
void UserCommand::scan_cmdjoblist(Vector<cmStep*>*) {}
void UserCommand::scan_cmdsteplist(Vector<cmStep*>*) {}
void UserCommand::scan_joblist(Vector<cmStep*>*) {}
void UserCommand::scan_classlist(Vector<cmStep*>*) {}
void UserCommand::scan_grouplist(Vector<cmStep*>*) {}
int UserCommand::route_steplist(Vector<cmStep*>*) { return 1; }
int UserCommand::route_joblist(Vector<cmStep*>*) { return 1; }
void UserCommand::release_refs(Vector<cmStep*>*) {}
void UserCommand::send_ending_integer() {}
