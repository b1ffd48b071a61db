// The external scheduler's start request.
#include "client/OxStart.h"

#include <unistd.h>

#include "net/AllCommands.h"
#include "net/Authentication.h"

int OxStartCommand::sendTransaction(StartParms& p) {
    if (p.userName().empty()) p.setUserName(user_name_of(::getuid()));
    int answer = 0;
    if (exchangeAnswer(START, &p, &answer) != kSent) return OX_START_NOT_SENT;
    return answer;
}

int ox_start_step(StartParms& parms, string* why) {
    OxStartCommand command("ox_start_step");
    if (command.verifyConfig() != 0) {
        if (why) *why = "the configuration cannot be read";
        return OX_START_NOT_SENT;
    }
    const int rc = command.sendTransaction(parms);
    if (rc == OX_START_NOT_SENT && why) *why = command.why();
    return rc;
}
