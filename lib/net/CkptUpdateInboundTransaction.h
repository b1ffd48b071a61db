// The base of the handler of CkptUpdate 93: reading the checkpoint update record.
#pragma once

#include "net/TransAction.h"

class CkptUpdateData;

class CkptUpdateInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;

    // Reads the request (the record as one context element, then the end of the record) into data, which
    // must be of the record's sub-type: 0 when it was read, -1 otherwise. Sends no answer: the sender learns
    // nothing from the central manager about a checkpoint event.
    int receiveData(CkptUpdateData* data);
};
