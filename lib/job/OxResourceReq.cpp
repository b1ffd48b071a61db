// OxResourceReq: the resource requirement record.
#include "job/OxResourceReq.h"

#include "job/ContextFactory.h"

namespace {
// Routes a resource requirement as its name, which is the key, and its amount. The level set by
// set_mpl_id() has no entry in the field table, so it stays local to the process.
const ContextRegistration<OxResourceReq> kRegisterOxResourceReq{kTypeResourceReq};
}  // namespace

const FieldTable& OxResourceReq::field_table() {
    static const FieldTable table("OxResourceReq", &Context::field_table(),
                                  {
                                      field<&OxResourceReq::name_>(kSpecResourceReqName, "Name").key(),
                                      field<&OxResourceReq::amount_>(kSpecResourceReqAmount, "Amount"),
                                  });
    return table;
}
