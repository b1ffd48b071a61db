// The checkpoint update record: its fields, its registration and the dispatch of its event.
#include "job/CkptUpdateData.h"

#include "job/ContextFactory.h"

namespace {
// Carries one checkpoint event to a step: the field table lets Context's routing fill the members,
// and processData then calls the virtual handler that belongs to event_.
const ContextRegistration<CkptUpdateData> kRegisterCkptUpdate{kTypeCkptUpdate};
}  // namespace

const FieldTable& CkptUpdateData::field_table() {
    using C = CkptUpdateData;
    static const FieldTable table("CkptUpdateData", &Context::field_table(),
                                  {
                                      field<&C::event_>(kSpecCkptEvent, "Event"),
                                      field<&C::step_id_>(kSpecCkptStepId, "StepId"),
                                      field<&C::ckpt_start_time_>(kSpecCkptStartTime, "CkptStartTime"),
                                      field<&C::ckpt_end_time_>(kSpecCkptEndTime, "CkptEndTime"),
                                      field<&C::message_>(kSpecCkptMessage, "Message"),
                                  });
    return table;
}

CkptUpdateData::~CkptUpdateData() = default;

int CkptUpdateData::processData(Step* step) {
    // event_ is a plain int filled from the stream, so it can hold a number outside the enum; 7,
    // for example, falls to the default and gives -1 without a handler being called. The default
    // of requestCkpt gives 1, the other three 0.
    switch (event_) {
        case kCkptStart:
            return processCkptStart(step);
        case kCkptEnd:
            return processCkptEnd(step);
        case kCkptStartFail:
            return processCkptStartFail(step);
        case kRequestCkpt:
            return requestCkpt(step);
        default:
            return -1;
    }
}
