// The hierarchical notices: taken and dropped.
#include "net/HierarchicalMessages.h"

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "stream/OxStream.h"

void HierarchicalIn::do_command() {
    const char* from = machine() ? machine()->name().c_str() : "an unknown machine";
    dprintfx(D_HANDLERS, "@@@ %s from %s\n", name_, from);
    if (!peerIsDaemon() || !machine()) {
        dprintfx(D_ALWAYS, "%s from user %s is refused: only a daemon of a configured machine sends it.\n",
                 name_, stream()->userName().c_str());
        status_ = 0;
        return;
    }
    stream()->decode();
    status_ = stream()->skiprecord();
    dprintfx(D_ALWAYS, "%s from %s dropped: no hierarchical communication is configured.\n", name_, from);
}
