// The request for a negotiation cycle.
#include "client/OxRunScheduler.h"

#include <unistd.h>

#include "client/ApiProcess.h"
#include "client/OxJobCommands.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/CmdParms.h"

namespace {

class OxRunSchedulerCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    int sendTransaction(CmdParms& p) { return send(RUN_SCHEDULER, p, OX_CM); }
};

}  // namespace

int ox_run_scheduler(int, OxError** error) {
    OxRunSchedulerCommand cmd("ox_run_scheduler");
    if (cmd.verifyConfig() != 0) return api_failure(error, -2, "The configuration could not be read.");
    CmdParms parms(0);
    parms.setUserName(user_name_of(::getuid()));
    const int rc = cmd.sendTransaction(parms);
    if (rc == OxCmRequest::kSent) return 0;
    switch (cmd.lastAnswer()) {
        case -4:
            return api_failure(error, -4,
                               "The central manager runs negotiation cycles on request only when its "
                               "NEGOTIATOR_MAX_CYCLE_DELAY is 0.");
        case -7:
            return api_failure(error, -7, "Only an Oxbarrow administrator may ask for a negotiation cycle.");
        default:
            break;
    }
    return api_failure(error, -2,
                       string::format("The central manager could not be reached: %s", cmd.why().c_str()));
}
