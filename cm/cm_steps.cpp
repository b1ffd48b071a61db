// What the schedd state and its orders use of the step queues and of job arrival.
#include "cm/cm.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"

namespace {
constexpr uint64_t kHandlersFlag = D_HANDLERS;
constexpr int kTypeInteger = 29;
constexpr int kTypeContext = 17;
}  // namespace

// Stand-in: a job is kept as it arrived; whether its schedd host is a known machine and the job maps
// of a remote send-all (181) are not looked at yet.
int cm::receive_steps(OxStream& stream, Vector<cmJob*>& jobs, int code) {
    (void)code;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e)) {
            dprintfx(1, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e->type() == kTypeContext && static_cast<int>(e->sub_type()) == kTypeJob) {
            auto* job = dynamic_cast<cmJob*>(e);
            if (!job) {
                Element::discard(e);
                dprintfx(1, "Cannot receive Job from schedd\n");
                return 0;
            }
            wantNegotiation();
            job->get_ref("cm::receive_steps");
            jobs[jobs.size()] = job;
            dprintfx(kHandlersFlag, "@@@ JobNew jobid %s\n", job->id().c_str());
            continue;
        }
        const bool end = e->type() == kTypeInteger;
        Element::discard(e);
        if (!end) {
            dprintfx(1, "Encountered unrecognized element type attempting to receive Job from schedd\n");
            return 0;
        }
        return 1;
    }
}
