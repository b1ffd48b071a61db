// The external scheduler's start request: Start 84 to the central manager with a StartParms record.
#pragma once

#include "client/OxJobCommands.h"
#include "net/StartParms.h"

// ox_start_step's answer when the request was not delivered or not answered (never a reply code of the
// central manager's).
inline constexpr int OX_START_NOT_SENT = -2;

// One Start request per call, over the same connection rules as the job commands.
class OxStartCommand : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    // The central manager's reply code (0 started, a negative refusal code), or OX_START_NOT_SENT (why()).
    int sendTransaction(StartParms& p);
};

// Asks the central manager to start parms.step_id_ on parms.machines_ (one entry per task) with the usages
// the record carries; answers the reply code (0, or the refusal's negative code) or OX_START_NOT_SENT. why,
// when given, receives the reason a request was not sent.
int ox_start_step(StartParms& parms, string* why = nullptr);
