// The master's orders to its daemons.
#include "log/Log.h"
#include "master/Master.h"

// Stand-in until the daemon orders land: brings the daemon set in line with the configuration; a daemon
// that must run here and cannot ends the master with status 1.
void Master::moveDaemons() {
    if (shuttingDown()) return;
    DaemonSet::Runnable runnable;
    std::vector<DaemonProcess*> stopped;
    daemonSet.runnableDaemons(runnable);
    const int rc = daemonSet.startStopReconfig(runnable, stopped);
    DaemonSet::waitAndRelease(stopped);
    if (rc < 0) {
        dprintfx(1, "Oxbarrow will be terminated.\n");
        beginShutdown(1);
    }
}
