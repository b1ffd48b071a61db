// The master's daemon set: starting, ending and checking the daemons of this machine.
#include "master/DaemonSet.h"

#include "master/DaemonProcess.h"
#include "master/Master.h"

// Skeleton: the daemon set is built in its own change; until then the master starts no daemon.
void Master::terminateDaemons() {}

void Master::terminateUserProcesses() {}

int Master::validateRunnableDaemons() { return 0; }
