// The master's orders to its daemons.
#include "master/Master.h"

// Skeleton: the daemon orders are built in their own change; until then no daemon is started.
void Master::moveDaemons() {}
