// The checkpoint update record (CkptUpdate 93): one checkpoint event of a step, applied to the step by
// processData, which calls the event's handler.
#pragma once

#include <cstdint>

#include "job/Context.h"
#include "util/String.h"

class Step;

// Context sub-type 84.
inline constexpr int kTypeCkptUpdate = 84;

// Field codes (wire numbers: only add).
inline constexpr OX_Specification kSpecCkptEvent = OX_Specification(108401);
inline constexpr OX_Specification kSpecCkptStepId = OX_Specification(108402);
inline constexpr OX_Specification kSpecCkptStartTime = OX_Specification(108403);
inline constexpr OX_Specification kSpecCkptEndTime = OX_Specification(108404);
inline constexpr OX_Specification kSpecCkptMessage = OX_Specification(108405);

// A daemon derives its own record and overrides the handlers it acts on; the base's change nothing.
class CkptUpdateData : public Context {
    OX_FIELDS(CkptUpdateData)

    // The events.
    enum Event : int { kCkptStart = 0, kCkptEnd = 1, kCkptStartFail = 2, kRequestCkpt = 3 };

    CkptUpdateData() = default;
    ~CkptUpdateData() override;
    OX_Type sub_type() const override { return OX_Type(kTypeCkptUpdate); }

    // Calls the handler of the record's event on the step (REQUIRES: the step's lock held for writing);
    // the handler's result, or -1 for an event the record does not know.
    int processData(Step* step);

    virtual int processCkptStart(Step*) { return 0; }
    virtual int processCkptEnd(Step*) { return 0; }
    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }

    int event_ = kCkptStart;
    string step_id_;
    int ckpt_start_time_ = 0;  // seconds
    int ckpt_end_time_ = 0;    // seconds
    string message_;
};
