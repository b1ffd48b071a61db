// The schedd's control orders.
#include "peers/ScheddControl.h"

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "net/CtlParms.h"
#include "net/Security.h"
#include "stream/OxStream.h"

// Drain and Resume share this body and differ only in drain_. Since centralManagerOrder is false
// for them, the sender test is the comparison here: the connection's machine must be this schedd's
// own host.
void ScheddDrainOrder::exchange(Schedd& schedd) {
    const char* name = drain_ ? "Drain" : "Resume";
    if (!machine() || machine()->name() != schedd.hostName()) {
        dprintfx(D_ALWAYS, "%s refused: only this machine's master drains and resumes the schedd.\n", name);
        status_ = 0;
        return;
    }
    stream()->decode();
    // The record must be read to its end before drained_ changes, so a broken order leaves the
    // schedd as it was.
    if (!(status_ = stream()->skiprecord())) {
        dprintfx(D_ALWAYS, "%s from %s: cannot read the order.\n", name, from());
        return;
    }
    schedd.setDrained(drain_);
    dprintfx(D_ALWAYS, "Got %s order from %s: the schedd %s.\n", name, from(),
             drain_ ? "takes no new jobs" : "takes new jobs again");
}

void ScheddPurge::do_command() {
    auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer);
    auto* parms = new CtlParms;
    // This reference keeps parms alive; each way out of the method gives it back once under the
    // same tag.
    parms->get_ref("ScheddPurge");
    stream()->decode();
    status_ = parms->route(*stream());
    if (status_) status_ = stream()->skiprecord();
    if (!status_ || !schedd) {
        dprintfx(D_ALWAYS, "Schedd: Cannot receive command parameters, command not executed.\n");
        parms->rel_ref("ScheddPurge");
        return;
    }
    // Who asks is who the connection authenticated, never the record's name.
    const PeerIdentity& peer = stream()->peerIdentity();
    const string user = peer.authenticated ? peer.userName : string();
    const bool accepted =
        isAdministrator(user) && parms->command == CtlParms::PURGE && !parms->classes.empty();
    stream()->encode();
    // The answer goes out before any step is terminated, so 0 tells the caller that the purge was
    // accepted, not that the steps have ended.
    status_ = send_ack(accepted ? 0 : -1);
    if (!accepted) {
        dprintfx(D_ALWAYS, "Purge from user %s refused: %s.\n", user.c_str(),
                 isAdministrator(user) ? "it names no machine" : "only an Oxbarrow administrator may purge");
        parms->rel_ref("ScheddPurge");
        return;
    }
    // For a purge the classes field carries machine names. The step ids are collected first and
    // each is then terminated by id.
    std::vector<std::string> machines;
    for (const string& m : parms->classes) machines.emplace_back(m.c_str());
    const std::vector<std::string> steps = schedd->run().stepsOn(machines);
    dprintfx(D_ALWAYS, "Got PURGE command from \"%s\": %zu steps on %zu machines are vacated.\n",
             user.c_str(), steps.size(), machines.size());
    for (const std::string& id : steps) schedd->run().terminate(id.c_str(), 1, user);
    parms->rel_ref("ScheddPurge");
}
