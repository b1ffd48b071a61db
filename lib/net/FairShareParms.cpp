// The FairShareOrder request record.
#include "net/FairShareParms.h"

#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {
const ContextRegistration<OxFairShareParms> kRegisterFairShareParms{kTypeFairShareParms};
}  // namespace

const FieldTable& OxFairShareParms::field_table() {
    using P = OxFairShareParms;
    static const FieldTable table("OxFairShareParms", &CmdParms::field_table(),
                                  {
                                      field<&P::order_>(kSpecFairShareOrder, "Order"),
                                      field<&P::savedir_given_>(kSpecFairShareSaveDirGiven, "SaveDirGiven"),
                                      field<&P::file_>(kSpecFairShareFile, "File"),
                                  });
    return table;
}

void OxFairShareParms::printData(const char* caller) const {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: fair_share_request: operation=%d, savedir given=%d, file=%s\n", caller,
             order_, savedir_given_, file_.c_str());
}
